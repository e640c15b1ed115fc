"""Long-term signing keys: `python -m quillmarsh keygen`, `Dispatcher(signing_key=...)` and
QUILLMARSH_SIGNING_KEY, checked with pynacl and the file's own mode."""

import os
import stat
import subprocess
import sys

import pytest
from ledger_support import echo_dispatcher, echo_flow, nacl_signing, registry

import quillmarsh
from quillmarsh import _quillmarsh as qm


def keygen(path):
    return subprocess.run(
        [sys.executable, "-m", "quillmarsh", "keygen", str(path)],
        capture_output=True,
        text=True,
        check=False,
    )


def test_keygen_writes_an_owner_only_key_and_prints_its_public_half(tmp_path):
    path = tmp_path / "team.key"
    done = keygen(path)
    assert done.returncode == 0, done.stderr
    printed = done.stdout.strip()
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    seed = bytes.fromhex(path.read_text().strip())
    assert printed == nacl_signing.SigningKey(seed).verify_key.encode().hex()
    # Never overwritten.
    again = keygen(path)
    assert again.returncode == 1 and "already exists" in again.stderr
    assert bytes.fromhex(path.read_text().strip()) == seed


@pytest.mark.parametrize("how", ["argument", "seed", "environment"])
def test_runs_sign_with_the_key_given(tmp_path, monkeypatch, how):
    path = tmp_path / "team.key"
    public = keygen(path).stdout.strip()
    seed = bytes.fromhex(path.read_text().strip())
    given = {"argument": {"signing_key": path}, "seed": {"signing_key": seed}}.get(how, {})
    if how == "environment":
        monkeypatch.setenv("QUILLMARSH_SIGNING_KEY", str(path))
    db = tmp_path / "runs.db"
    with echo_dispatcher(**given) as d:
        first = qm.run_blocking(echo_flow(2), registry(), "a", dispatcher=d, ledger=db)
        second = qm.run_blocking(echo_flow(2), registry(), "b", dispatcher=d, ledger=db)
    assert first["signer"] == second["signer"] == public
    results = quillmarsh.verify_ledger(db, key=public)
    assert [r["verified"] for r in results] == [True, True]


@pytest.mark.parametrize("mode", [0o640, 0o604, 0o660, 0o602])
def test_a_key_file_others_may_read_or_change_is_refused(tmp_path, monkeypatch, mode):
    path = tmp_path / "team.key"
    keygen(path)
    os.chmod(path, mode)
    with pytest.raises(PermissionError, match="chmod 600"):
        echo_dispatcher(signing_key=path)
    monkeypatch.setenv("QUILLMARSH_SIGNING_KEY", str(path))
    with echo_dispatcher() as d, pytest.raises(PermissionError, match="may be read or changed"):
        qm.run_blocking(echo_flow(1), registry(), "x", dispatcher=d)


def test_a_key_file_that_is_a_link_or_holds_no_key_is_refused(tmp_path):
    path = tmp_path / "team.key"
    keygen(path)
    link = tmp_path / "link.key"
    link.symlink_to(path)
    with pytest.raises(OSError, match="cannot read the signing key file"):
        echo_dispatcher(signing_key=link)
    bad = tmp_path / "bad.key"
    bad.write_text("not hex\n")
    os.chmod(bad, 0o600)
    with pytest.raises(ValueError, match="does not hold a key"):
        echo_dispatcher(signing_key=bad)
    with pytest.raises(ValueError, match="32 bytes, not 3"):
        echo_dispatcher(signing_key=b"abc")
    with pytest.raises(TypeError, match="`signing_key` must be"):
        echo_dispatcher(signing_key=42)


@pytest.mark.parametrize(
    "kind, make",
    [
        ("a FIFO", lambda path: os.mkfifo(path, 0o600)),
        ("a directory", lambda path: os.mkdir(path, 0o700)),
        ("a character device", None),
    ],
)
@pytest.mark.parametrize("how", ["argument", "environment"])
def test_a_key_that_is_not_a_regular_file_is_refused_at_once(tmp_path, kind, make, how):
    # In a child under a timeout: a key read that waits on a FIFO would hang the caller for good.
    path = tmp_path / "team.key"
    if make is None:
        path = "/dev/null"
    else:
        make(path)
    code = (
        "import sys\n"
        "from ledger_support import echo_dispatcher, echo_flow, registry\n"
        "from quillmarsh import _quillmarsh as qm\n"
        "try:\n"
        f"    if {how == 'argument'}:\n"
        f"        echo_dispatcher(signing_key={str(path)!r})\n"
        "    else:\n"
        "        with echo_dispatcher() as d:\n"
        "            qm.run_blocking(echo_flow(1), registry(), 'x', dispatcher=d)\n"
        "except PermissionError as error:\n"
        "    print(error)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(__file__))
    if how == "environment":
        env["QUILLMARSH_SIGNING_KEY"] = str(path)
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env
    )
    assert done.stdout.strip() == (
        f"the signing key file {path} is not a regular file but {kind}; name the file "
        "`python -m quillmarsh keygen` wrote"
    ), done.stderr
