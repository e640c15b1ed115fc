"""What ``Dispatcher.add_tool`` checks of a tool before serving it: its grant templates, its
secrets and whether a child interpreter could import it."""

from __future__ import annotations

import inspect
import os
import re
import sys
import warnings
from collections.abc import Callable, Mapping

from quillmarsh import _quillmarsh
from quillmarsh._quillmarsh import ToolManifest


_SECRET_NAME = re.compile(r"[A-Za-z0-9_.-]{1,128}")
# The shortest value served as a secret (the engine's own bound).
_SECRET_MIN_BYTES = 4


def _no_such_secret(secrets: Mapping[str, object], name: str) -> str:
    """Why ``secrets`` serves nothing as ``name``, and the way out."""
    served = ", ".join(f"`{n}`" for n in sorted(secrets)) or "none"
    return (
        f"this dispatcher serves no secret named `{name}` (secrets served: {served}); pass it "
        f"as `Dispatcher(secrets={{{name!r}: ...}})`"
    )


def _checked_secrets(
    secrets: Mapping[str, str | Callable[[], str]] | None,
) -> dict[str, str | Callable[[], str]]:
    """The dispatcher's secrets, each name one a ``secret:read`` atom can carry."""
    if secrets is None:
        return {}
    if not isinstance(secrets, Mapping):
        raise TypeError(
            f"secrets must be a mapping of names to values, not {type(secrets).__name__}"
        )
    checked: dict[str, str | Callable[[], str]] = {}
    for name, source in secrets.items():
        if not isinstance(name, str) or not _SECRET_NAME.fullmatch(name):
            raise ValueError(
                f"secret name {name!r} cannot be granted: a name is 1 to 128 letters, digits, "
                "`_`, `-` and `.`, as `secret:read:NAME` carries it"
            )
        if not (isinstance(source, str) and source) and not callable(source):
            raise TypeError(
                f"the secret `{name}` must be a non-empty str or a function returning one, not "
                f"{type(source).__name__}"
            )
        if isinstance(source, str):
            _serve(name, source)
        checked[name] = source
    return checked


def _serve(name: str, value: str) -> None:
    """Masks ``value`` wherever the engine writes from now on (its output, failure texts,
    reports, stores, forwarded lines and log records show ``***``); a value shorter than
    ``_SECRET_MIN_BYTES`` bytes is refused, naming the secret, never showing the value: masking
    it would mask ordinary text."""
    if len(value.encode("utf-8", "surrogatepass")) < _SECRET_MIN_BYTES:
        raise ValueError(
            f"the secret `{name}` is shorter than {_SECRET_MIN_BYTES} bytes, too short to be "
            "masked in what the engine writes; serve a longer value"
        )
    _quillmarsh._serve_secret(value)


def _describe(fn: Callable[..., object]) -> str:
    return f"`{getattr(fn, '__qualname__', None) or type(fn).__qualname__}`"


def _is_async(fn: Callable[..., object]) -> bool:
    """Whether calling ``fn`` gives a coroutine or an async generator rather than a result."""
    for candidate in (fn, getattr(fn, "__call__", None)):  # noqa: B004 - a callable object
        if inspect.iscoroutinefunction(candidate) or inspect.isasyncgenfunction(candidate):
            return True
    return False


def _named_parameters(tool: str, fn: Callable[..., object]) -> list[str]:
    """The parameters of ``fn`` a call can name, in order: every one that is neither ``*args``
    nor ``**kwargs``. The first receives the step's input."""
    try:
        parameters = inspect.signature(fn).parameters
    except (TypeError, ValueError) as unreadable:
        raise ValueError(
            f"tool `{tool}`: the engine reads the signature of {_describe(fn)} to pass it the "
            f"step's input, and it cannot be read ({unreadable}): serve a function that wraps it"
        ) from unreadable
    variadic = (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)
    return [name for name, p in parameters.items() if p.kind not in variadic]


def _check_templates(
    tool: str, named: list[str], fn: Callable[..., object], templates: Mapping[str, str]
) -> None:
    """Refuses a template the engine would never fill: the step would then ask for nothing and
    its grant check would pass whatever the tool touches. ``named`` are the parameters a call
    can name, the first receiving the step's input."""
    stray = [key for key in templates if key not in named]
    if not stray:
        return
    keys = ", ".join(f"`{key}`" for key in stray)
    if not named:
        receives = f"{_describe(fn)} has no parameter a call can name"
    else:
        receives = (
            f"{_describe(fn)} takes {', '.join(f'`{n}`' for n in named)}; key the template by "
            "the parameter it is filled from"
        )
    raise ValueError(
        f"tool `{tool}`: a grant template keyed by {keys} is never filled, so the step would "
        f"ask for no authority: {receives}"
    )


def _warn_of_unrequested_fs(manifest: ToolManifest, templates: Mapping[str, str]) -> None:
    """Warns of ``fs:`` grants of a tool for a child interpreter that no template asks for.

    A step holds only the atoms its tools' filled templates ask for; the manifest's grants bound
    what the step may hold, and the plan shows them, but a child is handed a directory only for
    an atom the step holds. A grant counts as asked for when some ``fs:`` template has its
    action, or either action is a wildcard or a placeholder."""
    if manifest.isolation != "process":
        return
    asked = [_split_atom(template) for template in templates.values()]
    unasked = [
        grant
        for grant in manifest.grants
        if (held := _split_atom(grant))[0] == "fs"
        and not any(_may_ask_for(template, held) for template in asked)
    ]
    if not unasked:
        return
    grants = ", ".join(f"`{grant}`" for grant in unasked)
    given = ", ".join(f"`{t}`" for t in templates.values()) or "none"
    it = "it" if len(unasked) == 1 else "them"
    warnings.warn(
        f"tool `{manifest.name}` runs in a child interpreter and its manifest grants {grants}, "
        f"but no template asks for {it} (templates: {given}): a step holds only what its "
        f"tools' templates ask for, so the child is handed no directory for {it}, and its file "
        "accesses there fail: in a view built from its grants "
        "with FileNotFoundError (nothing else is in the view), or, where a read grant brought "
        "the directory in, with PermissionError or OSError EROFS (a read-only filesystem) for a "
        "write; under the interposer's filter alone with PermissionError; add a template for "
        'the parameter that receives the path, such as {"path": "fs:read:{path}"}',
        UserWarning,
        stacklevel=3,
    )


def _split_atom(text: str) -> tuple[str, str]:
    """The domain and action of a grant atom's or template's text."""
    domain, _, rest = text.partition(":")
    return domain, rest.partition(":")[0]


def _may_ask_for(template: tuple[str, str], grant: tuple[str, str]) -> bool:
    def open_(part: str) -> bool:
        return "*" in part or "{" in part

    (t_domain, t_action), (_, g_action) = template, grant
    return (t_domain == "fs" or open_(t_domain)) and (
        t_action == g_action or open_(t_action) or open_(g_action)
    )


def _check_importable(tool: str, fn: Callable[..., object]) -> None:
    """Refuses a tool for a child interpreter that the child could not find: it imports the
    tool's module by name, in this process's working directory, and looks the tool up there by
    its qualified name."""
    module = getattr(fn, "__module__", None)
    qualname = getattr(fn, "__qualname__", None)
    prefix = f"tool `{tool}` runs in a child interpreter, which imports tools by module name"
    if not isinstance(module, str) or not isinstance(qualname, str):
        raise ValueError(f"{prefix}, and {_describe(fn)} has no module or qualified name")
    if module == "__main__":
        raise ValueError(
            f"{prefix}, and `{qualname}` is defined in `__main__` (the script being run), which "
            "the child cannot import: move it into a module of its own"
        )
    if any(part.startswith("<") for part in qualname.split(".")):
        raise ValueError(
            f"{prefix} and looks them up there by qualified name, and `{module}.{qualname}` "
            "cannot be looked up in its module: define it at the module's top level"
        )
    directory = os.getcwd()
    target = f"`{module}.{qualname}`"
    try:
        failure = _child_import_failure(directory, module, qualname)
    except RuntimeError as unrun:  # the sandbox's own refusal, a limit it names among them
        reason, chain = _lead_with_reason(str(unrun))
        raise ValueError(
            f"tool `{tool}` cannot be served: {reason}. Run `python -m quillmarsh doctor` to see "
            f"what this machine offers a confined child. In detail: {prefix}, and no child "
            f"confined as the tool's own calls are could run in {directory} to import {target}: "
            f"{chain}"
        ) from None
    if failure is not None:
        raise ValueError(
            f"tool `{tool}` cannot be served: {_import_advice(directory, failure)}. In detail: "
            f"{prefix}, and a child started in {directory}, confined as the tool's own calls "
            f"are, could not import {target}: {failure}"
        )


# Where the reason a user can act on stands in the engine's accounts of a child that did not
# run: the last words of a worker that died, after the pool's detail and how it ended; and the
# sandbox's own refusal, after the tier that refused.
_REASONS = (
    re.compile(
        r".*the worker serving it broke: it closed its output(?: and [^:]*)?: (?P<reason>.+)",
        re.DOTALL,
    ),
    re.compile(r"the [\w-]+ tier refuses to run [^:]*: (?P<reason>.+)", re.DOTALL),
)


def _lead_with_reason(text: str) -> tuple[str, str]:
    """The reason a user can act on within an engine's failure text, and the text it came in
    (the whole text twice when it holds no such reason)."""
    for pattern in _REASONS:
        if found := pattern.fullmatch(text):
            return found["reason"].rstrip(". "), text
    return text, text


# How a child's import error names the module it did not find.
_NOT_FOUND = re.compile(r"ModuleNotFoundError: No module named '(?P<name>[^']+)'")


def _import_advice(directory: str, failure: str) -> str:
    """What is wrong, in a user's terms, when a child could not import a tool (its exception
    being ``failure``), and what to do: this interpreter is asked where it would import the
    missing module from, so that installing is advised only where it is not installed."""
    missing = _NOT_FOUND.match(failure)
    if missing is None:
        return (
            f"its module raised {failure} when a child imported it. Make the module import "
            "cleanly on its own, without anything this program sets up before it is imported"
        )
    top = missing["name"].partition(".")[0]
    found = _host_finds(top)
    if found is None:
        return (
            f"no module named `{top}` is in {directory} or installed in this environment. Put "
            "the module in that directory, or install it in this environment (`pip install`, "
            "or `pip install -e` for a package whose sources live elsewhere: its top-level "
            "package is made readable to the child wherever it is)"
        )
    real = os.path.realpath(found)
    here = os.path.realpath(directory)
    # Found in the working directory as no source (byte-code, an extension, or a package whose
    # module is one), outside a virtual environment made there (which a child is shown whole).
    installed = real.startswith(os.path.realpath(sys.prefix) + os.sep)
    if real.startswith(here + os.sep) and not real.endswith(".py") and not installed:
        return (
            f"this interpreter imports `{top}` from {found}, in the working directory, but a "
            f"child is served only the Python sources there (a run pins them), so "
            f"`{missing['name']}`, an extension module or byte-code without its source, does "
            "not import in a child. Install it in this environment (`pip install`, so that it "
            "lies in the environment's site-packages, not the working directory), or run from "
            "another directory"
        )
    through = f" (a link to {real})" if real != found else ""
    return (
        f"this interpreter imports `{top}` from {found}{through}, but a confined child does not "
        f"find `{missing['name']}` there, so installing it again will not help. A child sees "
        f"{directory} and this interpreter's import path as it is when the child starts: "
        "keep the code inside them (not behind a link to elsewhere), readable to this user"
    )


def _host_finds(name: str) -> str | None:
    """Where this interpreter would import the top-level module ``name`` from now, by its
    import path and finders (not the modules already imported), or None when it would not."""
    for finder in sys.meta_path:
        find = getattr(finder, "find_spec", None)
        if find is None:
            continue
        try:
            spec = find(name, None)
        except Exception:  # a finder's own fault: it finds nothing
            continue
        if spec is None:
            continue
        if spec.origin not in (None, "built-in", "frozen", "namespace"):
            return str(spec.origin)
        locations = list(spec.submodule_search_locations or ())
        return str(locations[0]) if locations else str(spec.origin or name)
    return None


# The tools a child was seen to import, by working directory. Only a tool found is remembered:
# one missing may yet be written.
_FOUND: dict[str, set[tuple[str, str]]] = {}


def _child_import_failure(directory: str, module: str, qualname: str) -> str | None:
    """None when a child interpreter, started in ``directory`` and confined as the engine
    confines a tool's calls (never less), imports the tool; else the text of what failed."""
    found = _FOUND.setdefault(directory, set())
    if (module, qualname) in found:
        return None
    failure = _quillmarsh._check_child_import(module, qualname)
    if failure is None:
        found.add((module, qualname))
    return failure
