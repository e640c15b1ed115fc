"""Signing keys kept in files: ``keygen``, reading a seed file, and the key a run signs with."""

from __future__ import annotations

import os
import stat
from typing import Any

from quillmarsh import _quillmarsh

#: The environment variable naming the seed file runs sign with when the dispatcher names none.
SIGNING_KEY_VARIABLE = "QUILLMARSH_SIGNING_KEY"
_SEED_SIZE = 32


def keygen(path: str | os.PathLike[str]) -> str:
    """Writes a new signing key's seed to ``path`` (made with mode 0600; an existing file is
    refused, never overwritten) and returns its public key in hex."""
    seed = os.urandom(_SEED_SIZE)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        fd = os.open(path, flags, 0o600)
    except FileExistsError:
        raise FileExistsError(
            f"{os.fspath(path)} already exists; keygen never overwrites a key: name a new file"
        ) from None
    try:
        os.fchmod(fd, 0o600)  # whatever the umask left
        os.write(fd, (seed.hex() + "\n").encode())
        os.fsync(fd)
    finally:
        os.close(fd)
    return _quillmarsh._signing_public_key(seed)


def read_seed(path: str | os.PathLike[str]) -> bytes:
    """The seed held by the key file ``path``: 64 hex digits. Refused (``PermissionError``)
    unless the file is a regular file of the caller's own that nobody else may read or write."""
    name = os.fspath(path)
    try:
        # Never waits: a FIFO or a device opened without O_NONBLOCK may block for good, and
        # what is opened is judged by its descriptor below.
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError as error:
        raise OSError(error.errno, f"cannot read the signing key file {name}: {error.strerror}")
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise PermissionError(
                f"the signing key file {name} is not a regular file but {_kind(info.st_mode)}; "
                "name the file `python -m quillmarsh keygen` wrote"
            )
        if info.st_uid != os.getuid():
            raise PermissionError(
                f"the signing key file {name} belongs to uid {info.st_uid}, not to this user "
                f"(uid {os.getuid()}); keep the key in a file of your own"
            )
        if info.st_mode & 0o077:
            raise PermissionError(
                f"the signing key file {name} may be read or changed by others (mode "
                f"{stat.S_IMODE(info.st_mode):04o}); make it its owner's alone: chmod 600 {name}"
            )
        text = os.read(fd, 4096).decode("ascii", "replace").strip()
    finally:
        os.close(fd)
    try:
        seed = bytes.fromhex(text)
    except ValueError:
        seed = b""
    if len(seed) != _SEED_SIZE:
        raise ValueError(
            f"the signing key file {name} does not hold a key: it should hold 64 hex digits, "
            "as `python -m quillmarsh keygen` writes"
        )
    return seed


def _kind(mode: int) -> str:
    """What a file that is not a regular file is, in words."""
    kinds = (
        (stat.S_ISFIFO, "a FIFO"),
        (stat.S_ISDIR, "a directory"),
        (stat.S_ISCHR, "a character device"),
        (stat.S_ISBLK, "a block device"),
        (stat.S_ISSOCK, "a socket"),
    )
    return next((word for test, word in kinds if test(mode)), "another kind of file")


def seed_of(key: Any) -> bytes:
    """The seed a ``signing_key`` argument gives: 32 bytes as they are, or a key file's."""
    if isinstance(key, (bytes, bytearray)):
        if len(key) != _SEED_SIZE:
            raise ValueError(f"a signing key's seed is {_SEED_SIZE} bytes, not {len(key)}")
        return bytes(key)
    if isinstance(key, (str, os.PathLike)):
        return read_seed(key)
    raise TypeError(
        "`signing_key` must be the path of a key file (as `python -m quillmarsh keygen` "
        f"writes), a 32-byte seed, or None, not {type(key).__name__}"
    )


def run_seed(dispatcher: Any) -> bytes | None:
    """The seed a run over ``dispatcher`` signs with: its ``signing_key``, else the file
    QUILLMARSH_SIGNING_KEY names; None when neither names one (the run makes its own)."""
    seed = getattr(dispatcher, "_signing_seed", None)
    if isinstance(seed, bytes):
        return seed
    path = os.environ.get(SIGNING_KEY_VARIABLE)
    if path:
        return read_seed(path)
    return None
