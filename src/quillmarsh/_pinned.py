"""The working directory's code as a child of a run imports it: from the pack the run made when
it started its first child, never from the directory itself.

The pool hands every child the same sealed memfd (its descriptor named by QUILLMARSH_CODE_PACK;
the interposer has checked its seals and that it names this working directory). ``install``
puts a path hook first that claims the working directory and every path under it: a module
there is compiled from its source in the pack, a package's ``__path__`` stays under the
directory, and a directory that is not in the pack holds nothing. No byte-code is read or
written, and nothing a tool writes into the directory during the run is imported by another
child of the run. Modules keep their paths as ``__file__``.

A package's data files come from the pack too: ``importlib.resources`` (and ``pkgutil.get_data``)
read them from it, and ``open`` of one of them by its path (beside ``__file__``), which the
sandbox does not let a child read from the directory itself, is answered from it, for reading.

The pack's layout (sandbox/code_dir.cpp): ``QMCODE02``, the directory's size, the entry count
and the names' size, the directory, one 32-byte record per entry (kind, name size, name offset,
data offset, data size), the names, the data.
"""

from __future__ import annotations

import importlib.machinery
import os
import struct
import sys
import time
from importlib.machinery import ModuleSpec

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
    from typing import Any
    from types import CodeType, ModuleType

VARIABLE = "QUILLMARSH_CODE_PACK"
# The host's import path, joined with os.pathsep, that a child looks in after its own.
PATH_VARIABLE = "QUILLMARSH_IMPORT_PATH"
_HEAD = struct.Struct("<8sIIQ")
_RECORD = struct.Struct("<B3xIQQQ")
_MODULE, _PACKAGE, _DIRECTORY, _LINK, _DATA = (ord(c) for c in "mpdlf")
# What reading a pinned file by its path serves: sources and data files.
_FILES = (_MODULE, _DATA)


# The interpreter's own finders, which look in no directory a tool can write (PathFinder looks
# through the path hooks, the first of which is the pack's).
_STANDARD = {
    importlib.machinery.BuiltinImporter,
    importlib.machinery.FrozenImporter,
    importlib.machinery.PathFinder,
}


def _read(fd: int, size: int, offset: int) -> bytes:
    data = os.pread(fd, size, offset)
    while len(data) < size:
        more = os.pread(fd, size - len(data), offset + len(data))
        if not more:
            raise ImportError("the pack of the working directory's code ended early")
        data += more
    return data


class Pack:
    """The pack's entries, by their path under the directory; sources are read on demand."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        magic, dir_size, count, names_size = _HEAD.unpack(_read(fd, _HEAD.size, 0))
        if magic != b"QMCODE02":
            raise ImportError("the pack of the working directory's code is not one")
        rest = _read(fd, dir_size + count * _RECORD.size + names_size, _HEAD.size)
        self.dir = rest[:dir_size].decode("utf-8", "surrogateescape")
        names = rest[dir_size + count * _RECORD.size :]
        # The interpreter's installation where it lies in the directory (a virtual environment
        # made in the project): not in the pack, shown to the child as it is.
        self.live = tuple(
            {
                os.path.realpath(p) + "/"
                for p in (
                    sys.prefix,
                    sys.exec_prefix,
                    sys.base_prefix,
                    sys.base_exec_prefix,
                    os.path.dirname(os.path.dirname(sys.executable)),
                )
                if p and os.path.realpath(p).startswith(self.dir + "/")
            }
        )
        self.entries: dict[str, tuple[int, int, int]] = {}
        for kind, name_size, name_at, data_at, data_size in _RECORD.iter_unpack(
            rest[dir_size : dir_size + count * _RECORD.size]
        ):
            name = names[name_at : name_at + name_size].decode("utf-8", "surrogateescape")
            self.entries[name] = (kind, data_at, data_size)

    def data(self, name: str) -> bytes:
        _kind, at, size = self.entries[name]
        return _read(self.fd, size, at)

    def pinned(self, path: object) -> bytes | None:
        """What the pack holds of the file at `path` (a source or a data file), or None."""
        try:
            path = os.fspath(path)  # type: ignore[call-overload]
        except TypeError:
            return None
        if isinstance(path, bytes):
            path = os.fsdecode(path)
        if not isinstance(path, str):
            return None
        relative = self.relative(os.path.abspath(path))
        if relative is None or self.entries.get(relative, (0,))[0] not in _FILES:
            return None
        return self.data(relative)

    def relative(self, path: str) -> str | None:
        """`path` under the directory ("" for the directory itself), or None outside it or in
        the interpreter's installation there; a path that leads there through a link (a linked
        home) counts as under it."""
        for candidate in (path, os.path.realpath(path)):
            if (candidate + "/").startswith(self.live):
                return None
            if candidate == self.dir:
                return ""
            if candidate.startswith(self.dir + "/"):
                return candidate[len(self.dir) + 1 :]
        return None


class _Loader:
    """Loads a module of the pack: compiled from its source, no byte-code cached."""

    def __init__(self, pack: Pack, name: str) -> None:
        self.pack = pack
        self.name = name  # the source's path under the directory

    def create_module(self, spec: ModuleSpec) -> ModuleType | None:
        return None

    def get_code(self, fullname: str) -> CodeType:
        origin = os.path.join(self.pack.dir, self.name)
        return compile(self.pack.data(self.name), origin, "exec", dont_inherit=True)

    def exec_module(self, module: ModuleType) -> None:
        import linecache
        from importlib.util import decode_source

        origin = os.path.join(self.pack.dir, self.name)
        source = self.pack.data(self.name)
        # Tracebacks quote the source that runs, not what the directory holds now (or what the
        # sandbox does not let this child read): an entry without an mtime is never re-checked.
        text = decode_source(source)
        linecache.cache[origin] = (len(text), None, text.splitlines(True), origin)
        code = compile(source, origin, "exec", dont_inherit=True)
        exec(code, module.__dict__)  # noqa: S102 - importing is the job

    def is_package(self, fullname: str) -> bool:
        return self.name.endswith("/__init__.py") or self.name == "__init__.py"

    def get_source(self, fullname: str) -> str:
        from importlib.util import decode_source

        return decode_source(self.pack.data(self.name))

    def get_filename(self, fullname: str) -> str:
        return os.path.join(self.pack.dir, self.name)

    def get_data(self, path: str) -> bytes:
        data = self.pack.pinned(path)
        if data is None:
            raise OSError(f"{path} is not among the working directory's pinned files")
        return data

    def get_resource_reader(self, fullname: str) -> _Resources | None:
        if not self.is_package(fullname):
            return None
        return _Resources(_PackPath(self.pack, os.path.dirname(self.name)))


class _PackPath:
    """A file or directory of the pack, as `importlib.resources` walks a package's data."""

    def __init__(self, pack: Pack, relative: str) -> None:
        self.pack = pack
        self.relative = relative

    @property
    def name(self) -> str:
        return self.relative.rpartition("/")[2]

    def __repr__(self) -> str:
        return f"<pinned {os.path.join(self.pack.dir, self.relative)}>"

    def __str__(self) -> str:
        return os.path.join(self.pack.dir, self.relative)

    def _kind(self) -> int | None:
        return self.pack.entries.get(self.relative, (None,))[0]

    def is_dir(self) -> bool:
        return self._kind() in (_PACKAGE, _DIRECTORY) or self.relative == ""

    def is_file(self) -> bool:
        return self._kind() in _FILES

    def iterdir(self) -> Iterator[_PackPath]:
        if not self.is_dir():
            raise NotADirectoryError(20, "Not a directory", str(self))
        prefix = self.relative + "/" if self.relative else ""
        for name in self.pack.entries:
            if name.startswith(prefix) and "/" not in name[len(prefix) :]:
                yield _PackPath(self.pack, name)

    def joinpath(self, *descendants: str) -> _PackPath:
        parts = [self.relative] if self.relative else []
        for descendant in descendants:
            parts.extend(p for p in str(descendant).split("/") if p and p != ".")
        return _PackPath(self.pack, "/".join(parts))

    __truediv__ = joinpath

    def read_bytes(self) -> bytes:
        if not self.is_file():
            raise FileNotFoundError(2, "No such file among the pinned files", str(self))
        return self.pack.data(self.relative)

    def read_text(self, encoding: str | None = None, errors: str | None = None) -> str:
        import io

        with io.TextIOWrapper(io.BytesIO(self.read_bytes()), encoding, errors) as text:
            return text.read()

    def open(self, mode: str = "r", *args: object, **kwargs: object) -> object:
        import io

        if mode not in ("r", "rb", "rt"):
            raise PermissionError(1, "a pinned file is read-only", str(self))
        data = io.BytesIO(self.read_bytes())
        return data if "b" in mode else io.TextIOWrapper(data, *args, **kwargs)  # type: ignore[arg-type]


class _Resources:
    """A package's resource reader: its files from the pack."""

    def __init__(self, root: _PackPath) -> None:
        self.root = root

    def files(self) -> _PackPath:
        return self.root

    def open_resource(self, resource: str) -> object:
        return self.root.joinpath(resource).open("rb")

    def resource_path(self, resource: str) -> str:
        raise FileNotFoundError(resource)

    def is_resource(self, path: str) -> bool:
        return self.root.joinpath(path).is_file()

    def contents(self) -> list[str]:
        return [item.name for item in self.root.iterdir()]


def _answer_reads_from(pack: Pack) -> None:
    """Makes `open` answer a read of a pinned file by its path from the pack, where the file
    itself cannot be opened (it is not in the child's view, or the filter forbids it); a file a
    grant lets the child open is read as it is."""
    import builtins
    import io

    real_open = io.open

    def open(  # it stands in for the built-in
        file: object,
        mode: str = "r",
        buffering: int = -1,
        encoding: str | None = None,
        errors: str | None = None,
        newline: str | None = None,
        closefd: bool = True,
        opener: object = None,
    ) -> object:
        try:
            return real_open(file, mode, buffering, encoding, errors, newline, closefd, opener)  # type: ignore[call-overload]
        except (FileNotFoundError, PermissionError):
            if isinstance(file, int) or not isinstance(mode, str) or set(mode) - set("rbt"):
                raise
            data = pack.pinned(file)
            if data is None:
                raise
        fd = os.memfd_create("quillmarsh-pinned", os.MFD_CLOEXEC)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view) :]
            os.lseek(fd, 0, os.SEEK_SET)
            opened = real_open(fd, mode, buffering, encoding, errors, newline)
        except BaseException:
            os.close(fd)
            raise
        raw: Any = getattr(getattr(opened, "buffer", opened), "raw", opened)
        try:
            raw.name = os.fspath(file)  # type: ignore[call-overload]
        except (AttributeError, TypeError):
            pass
        return opened

    open.__doc__ = real_open.__doc__
    builtins.open = open  # type: ignore[assignment]
    io.open = open  # type: ignore[assignment]


class _Finder:
    """The path-entry finder of one directory at or under the working directory."""

    def __init__(self, pack: Pack, relative: str) -> None:
        self.pack = pack
        self.prefix = relative + "/" if relative else ""

    def find_spec(self, fullname: str, target: object = None) -> ModuleSpec | None:
        entries = self.pack.entries
        base = self.prefix + fullname.rpartition(".")[2]
        kind = entries.get(base, (None,))[0]
        if kind in (_PACKAGE, _DIRECTORY):
            where = os.path.join(self.pack.dir, base)
            if kind == _PACKAGE and base + "/__init__.py" in entries:
                loader = _Loader(self.pack, base + "/__init__.py")
                origin = loader.get_filename(fullname)
                spec = ModuleSpec(fullname, loader, origin=origin)  # type: ignore[arg-type]
                spec.submodule_search_locations = [where]
                spec.has_location = True
                return spec
            spec = ModuleSpec(fullname, None)  # a namespace portion
            spec.submodule_search_locations = [where]
            return spec
        module = base + ".py"
        if entries.get(module, (None,))[0] == _MODULE:
            loader = _Loader(self.pack, module)
            origin = loader.get_filename(fullname)
            spec = ModuleSpec(fullname, loader, origin=origin)  # type: ignore[arg-type]
            spec.has_location = True
            return spec
        for name in (base, module):
            if entries.get(name, (None,))[0] == _LINK:
                target = self.pack.data(name).decode("utf-8", "surrogateescape")
                raise ImportError(
                    f"{os.path.join(self.pack.dir, name)} is a symbolic link to {target}, and a "
                    "child imports nothing through a link in its working directory; put the code "
                    "itself there, or install it (`pip install -e`)",
                    name=fullname,
                )
        return None

    def invalidate_caches(self) -> None:
        pass


def extend_path(here: str) -> None:
    """Appends the host's import path (but the working directory) and then the working
    directory to this child's `sys.path`, each entry once."""
    for entry in os.environ.pop(PATH_VARIABLE, "").split(os.pathsep):
        if entry and entry != here and entry not in sys.path:
            sys.path.append(entry)
    if here not in sys.path:
        sys.path.append(here)


def install() -> bool:
    """Serves the working directory's imports from the pack this process was handed, if any."""
    value = os.environ.pop(VARIABLE, None)
    if value is None:
        return False
    pack = Pack(int(value))

    def hook(path: str) -> _Finder:
        relative = pack.relative(path)
        if relative is None:
            raise ImportError("not under the working directory")
        return _Finder(pack, relative)

    sys.path_hooks.insert(0, hook)
    _answer_reads_from(pack)
    for path in list(sys.path_importer_cache):
        if pack.relative(path) is not None:
            del sys.path_importer_cache[path]
    # Finders that look by path themselves (an editable install's) are answered from the pack
    # too wherever what they found lies in the working directory.
    finders: list[object] = list(sys.meta_path)
    wrapped = [
        finder
        if finder in _STANDARD or not hasattr(finder, "find_spec")
        else _Redirect(pack, finder)
        for finder in finders
    ]
    sys.meta_path[:] = wrapped  # type: ignore[assignment]
    return True


class _Redirect:
    """A meta path finder whose specs for modules in the working directory come from the
    pack instead (or from nowhere, when the pack does not hold them)."""

    def __init__(self, pack: Pack, inner: object) -> None:
        self.pack = pack
        self.inner = inner

    def find_spec(self, fullname: str, path: object = None, target: object = None) -> object:
        spec = self.inner.find_spec(fullname, path, target)  # type: ignore[attr-defined]
        origin = getattr(spec, "origin", None)
        if not isinstance(origin, str):
            return spec
        where = os.path.dirname(origin)
        if spec.submodule_search_locations is not None and os.path.basename(origin).startswith(
            "__init__."
        ):
            where = os.path.dirname(where)
        relative = self.pack.relative(where)
        if relative is None:
            return spec
        return _Finder(self.pack, relative).find_spec(fullname)

    def invalidate_caches(self) -> None:
        if hasattr(self.inner, "invalidate_caches"):
            self.inner.invalidate_caches()

    def __getattr__(self, name: str) -> object:
        return getattr(self.inner, name)


def _absolute_once(paths: list[str]) -> list[str]:
    seen: dict[str, None] = {}
    for path in paths:
        seen.setdefault(os.path.abspath(path), None)
    return list(seen)


# The last import path made absolute: the entries it was made from, the working directory when
# one of them was relative (nothing otherwise), and the result.
_import_path_seen: tuple[list[str], str | None, list[str]] = ([], None, [])


def host_import_path() -> list[str]:
    """This (host) interpreter's `sys.path` entries, made absolute, each once, in order: where
    a child looks too, after its own."""
    global _import_path_seen
    entries = [p for p in sys.path if isinstance(p, str) and p]
    relative = any(not p.startswith("/") for p in entries)
    here = os.getcwd() if relative else None
    seen, seen_here, made = _import_path_seen
    if entries != seen or here != seen_here:
        made = _absolute_once(entries)
        _import_path_seen = (entries, here, made)
    return list(made)


def host_user_base() -> str | None:
    """The base of this (host) interpreter's user site (`pip install --user`) when it imports
    from it, for a child to import from it too."""
    import site

    user_site = getattr(site, "USER_SITE", None)
    if site.ENABLE_USER_SITE and isinstance(user_site, str) and user_site in sys.path:
        return site.getuserbase()
    return None


# The names in `sys.modules` when the editable installs' finders were last looked for, and the
# finders' names among them: a run asks every time, and walking every module name in Python
# costs far more than comparing the names in C while none was added or removed.
_finders_seen: tuple[set[object], list[str]] = (set(), [])


def _editable_finder_names() -> list[str]:
    global _finders_seen
    seen, finders = _finders_seen
    if sys.modules.keys() != seen:
        names = list(sys.modules)
        finders = [
            n
            for n in names
            if isinstance(n, str) and n.startswith("__editable__") and n.endswith("_finder")
        ]
        _finders_seen = (set(names), finders)
    return finders


def host_editable_roots() -> list[str]:
    """What the host's editable installs' finders map names and namespaces to."""
    roots: list[str] = []
    for name in _editable_finder_names():
        module = sys.modules.get(name)
        if module is None:
            continue
        mapping = getattr(module, "MAPPING", None)
        if isinstance(mapping, dict):
            roots.extend(p for p in mapping.values() if isinstance(p, str))
        namespaces = getattr(module, "NAMESPACES", None)
        if isinstance(namespaces, dict):
            for paths in namespaces.values():
                if isinstance(paths, (list, tuple)):
                    roots.extend(p for p in paths if isinstance(p, str))
    return _absolute_once(roots)


def _site_directories() -> list[str]:
    """The site directories a child's interpreter processes `.pth` files in as it starts: its
    installation's (as `site` names them for its prefixes, which are the host's), and the user
    site where the host imports from it."""
    import site

    found: list[str] = []
    getsitepackages = getattr(site, "getsitepackages", None)
    if getsitepackages is not None:
        found.extend(getsitepackages())
    if host_user_base() is not None:
        found.append(site.getusersitepackages())
    return _absolute_once(found)


# What each site directory's `.pth` files name, kept with the identity and times of the
# directory and of each file read, so that a file added, removed, replaced or edited since is
# read again: a run looks at them before it starts its children, and a run every millisecond
# would otherwise list the site directory and read every file each time. A look taken within
# _PTH_SETTLE_NS of a change is not kept: a file system's clock ticks coarsely, so a second
# change in the same tick could leave the same times.
_PTH_SETTLE_NS = 2_000_000_000
_Stamp = tuple[int, int, int, int, int]
_pth_kept: dict[str, tuple[_Stamp, list[tuple[str, _Stamp]], list[str]]] = {}


def _stamp(info: os.stat_result) -> _Stamp:
    return (info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns)


def _pth_lines(directory: str) -> list[str]:
    """The directory lines of the `.pth` files in `directory` (kept while nothing changed)."""
    try:
        here = _stamp(os.stat(directory))
    except OSError:
        return []
    kept = _pth_kept.get(directory)
    if kept is not None and kept[0] == here:
        try:
            if all(_stamp(os.stat(path)) == stamp for path, stamp in kept[1]):
                return kept[2]
        except OSError:
            pass
    try:
        names = sorted(n for n in os.listdir(directory) if n.endswith(".pth"))
    except OSError:
        return []
    files: list[tuple[str, _Stamp]] = []
    lines: list[str] = []
    for name in names:
        path = os.path.join(directory, name)
        try:
            with open(path, "rb") as file:
                stamp = _stamp(os.fstat(file.fileno()))
                text = file.read().decode("utf-8", "surrogateescape")
        except (OSError, ValueError):
            files.append((path, (-1, -1, -1, -1, -1)))  # unreadable: never matches, tried again
            continue
        files.append((path, stamp))
        for line in text.splitlines():
            if not line.strip() or line.startswith("#"):
                continue
            if line.startswith(("import ", "import\t")):
                continue
            lines.append(os.path.join(directory, line.rstrip()))
    settled = time.time_ns() - _PTH_SETTLE_NS
    if (
        all(stamp and max(stamp[3], stamp[4]) < settled for _, stamp in files)
        and max(here[3], here[4]) < settled
    ):
        _pth_kept[directory] = (here, files, lines)
    else:
        _pth_kept.pop(directory, None)
    return lines


def host_pth_roots() -> list[str]:
    """Every directory a `.pth` file of a site directory names, whether it exists or not: a
    child's interpreter adds each one that exists when it starts to its import path (and
    imports `sitecustomize` from it), so one made after the host started is read all the same.
    Lines that `site` executes (`import ...`) name no directory; their code lies in the site
    directory itself."""
    roots: list[str] = []
    for directory in _site_directories():
        roots.extend(_pth_lines(directory))
    return _absolute_once(roots)
