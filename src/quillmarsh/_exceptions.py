"""Pickling and copying of the engine's exceptions.

The exception types live in ``quillmarsh._quillmarsh`` and name it as their module, so pickle
and serializers that rebuild an exception from its module and name find them. Each of their
instances is reduced to ``rebuild`` below, which finds its type on ``quillmarsh._quillmarsh`` by
name (and reads pickles made when the types named another module); its message and the
attributes the engine set on it (``failure_class``, ``diagnostics``, ...) come back as they were.
Subclasses defined elsewhere pickle as any exception does.
"""

from __future__ import annotations

import copyreg
from collections.abc import Callable

from quillmarsh import _quillmarsh


def _engine_types() -> list[type[_quillmarsh.QuillMarshError]]:
    found = (getattr(_quillmarsh, name) for name in _quillmarsh.__all__)
    return [t for t in found if isinstance(t, type) and issubclass(t, _quillmarsh.QuillMarshError)]


def rebuild(name: str, args: tuple[object, ...]) -> _quillmarsh.QuillMarshError:
    """The exception type ``name`` of the engine, called with ``args``."""
    kind = getattr(_quillmarsh, name, None)
    if not (isinstance(kind, type) and issubclass(kind, _quillmarsh.QuillMarshError)):
        raise TypeError(f"`{name}` is not an exception type of quillmarsh")
    return kind(*args)


def _reduce(
    error: _quillmarsh.QuillMarshError,
) -> tuple[
    Callable[..., _quillmarsh.QuillMarshError], tuple[object, ...], dict[str, object] | None
]:
    return rebuild, (type(error).__name__, error.args), vars(error) or None


def register() -> None:
    """Makes pickle and copy reduce the engine's exceptions through ``rebuild``."""
    for kind in _engine_types():
        copyreg.pickle(kind, _reduce)
