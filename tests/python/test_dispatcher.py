"""The package's Dispatcher: what it serves, and the mistakes it refuses when a tool is added
rather than letting them pass, or fail, only once a run reaches the tool."""

import importlib.util
import json
import subprocess
import sys
import textwrap
import warnings

import pytest

import quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

HOST = qm.ToolManifest("host", "1.0.0", [], isolation="inproc")
CHILD = qm.ToolManifest("child", "1.0.0", [], isolation="process")

CHILD_TOOLS = textwrap.dedent(
    """
    def shout(text):
        return text.upper()

    async def later(text):
        return text * 2
    """
)


def read(path):
    return path


async def fetch(path):
    return path


async def stream(path):
    yield path


def variadic(*args, **kwargs):
    return args


def copy(source, target, *args):
    return source


def nested():
    def inner(text):
        return text

    return inner


def test_the_dispatcher_reads_back_what_it_serves():
    with Dispatcher() as d:

        @d.tool_body(HOST, {"text": "fs:read:{text}"})
        def body(text):
            return text

        assert d.tool("host").fn is body and d.tool("host").templates == {"text": "fs:read:{text}"}
        assert d.checker("lint") is None
        assert d.begin("host", {"text": "x"}).result() == "x"


def test_a_tool_never_added_is_named_with_those_that_were():
    with Dispatcher() as d:
        with pytest.raises(LookupError, match=r"no tool named `read` \(tools added: none\)"):
            d.tool("read")
        d.add_tool(qm.ToolManifest("b", "1.0.0", [], isolation="inproc"), read)
        d.add_tool(qm.ToolManifest("a", "1.0.0", [], isolation="inproc"), read)
        with pytest.raises(LookupError, match=r"no tool named `read` \(tools added: `a`, `b`\)"):
            d.begin("read", {})


def test_a_run_reaching_a_tool_never_added_fails_its_step_with_that_text():
    registry = qm.Registry()
    registry.add_tool(HOST)
    registry.add_tool(qm.ToolManifest("missing", "1.0.0", [], isolation="inproc"))
    registry.add_reasoner("drafter")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    b = qm.FlowBuilder("unserved")
    step = b.step(reasoner="drafter", tools=["missing"], check="mock", tokens=10, sources=[])
    with Dispatcher() as d:
        d.add_tool(HOST, read)
        report = qm.run_blocking(b.finish(step), registry, dispatcher=d)
    assert report["class"] == "runner_error"
    assert report["failure"] == (
        "the runner failed at node #0: LookupError: this dispatcher serves no tool named "
        "`missing` (tools added: `host`)"
    )


@pytest.mark.parametrize(
    "fn, templates, error, text",
    [
        (
            read,
            {"file": "fs:read:{file}"},
            ValueError,
            "tool `host`: a grant template keyed by `file` is never filled, so the step would ask "
            "for no authority: `read` takes `path`; key the template by the parameter it is "
            "filled from",
        ),
        (
            read,
            {"path": "fs:read:{path}", "mode": "fs:write:{path}"},
            ValueError,
            "a grant template keyed by `mode` is never filled",
        ),
        (
            copy,
            {"target": "fs:write:{target}", "args": "fs:read:{args}"},
            ValueError,
            "keyed by `args` is never filled, so the step would ask for no authority: `copy` "
            "takes `source`, `target`",
        ),
        (
            variadic,
            {"path": "fs:read:{path}"},
            ValueError,
            "`variadic` has no parameter a call can name",
        ),
        (fetch, None, TypeError, "tool `host`: `fetch` is a coroutine function"),
        (stream, None, TypeError, "tool `host`: `stream` is a coroutine function"),
        (str, None, ValueError, "tool `host`: the engine reads the signature of `str` to pass"),
    ],
    ids=[
        "other-name",
        "second-key",
        "variadic-key",
        "no-parameter",
        "coroutine",
        "async-generator",
        "no-signature",
    ],
)
def test_a_host_tool_the_engine_would_misread_is_refused(fn, templates, error, text):
    with Dispatcher() as d:
        with pytest.raises(error) as refused:
            d.add_tool(HOST, fn, templates)
        assert text in str(refused.value)
        with pytest.raises(LookupError):
            d.tool("host")


@pytest.mark.parametrize(
    "fn, templates",
    [
        (read, {"path": "fs:read:{path}/**"}),
        # A template on any parameter a call can name, the first or another.
        (copy, {"source": "fs:read:{source}", "target": "fs:write:{target}"}),
        (copy, {"target": "fs:write:{target}"}),
        (variadic, None),
        (lambda: "x", {}),
    ],
    ids=[
        "keyed-by-input",
        "every-parameter",
        "second-parameter",
        "no-templates",
        "empty-templates",
    ],
)
def test_a_host_tool_that_binds_its_templates_is_served(fn, templates):
    with Dispatcher() as d:
        assert d.add_tool(HOST, fn, templates) is fn
        assert d.tool("host").templates == dict(templates or {})


@pytest.fixture
def tools_dir(tmp_path, monkeypatch):
    """A module of child tools in its own directory, importable here (it is on sys.path)."""
    where = tmp_path / "tools"
    where.mkdir()
    (where / "qm_dispatch_tools.py").write_text(CHILD_TOOLS)
    monkeypatch.syspath_prepend(str(where))
    sys.modules.pop("qm_dispatch_tools", None)
    import qm_dispatch_tools

    yield where, qm_dispatch_tools
    sys.modules.pop("qm_dispatch_tools", None)


def test_a_child_tool_the_child_cannot_import_is_refused(tools_dir, tmp_path, monkeypatch):
    where, module = tools_dir
    monkeypatch.chdir(tmp_path)  # the children's working directory, without the module
    # Imported, then no longer on the path this interpreter (and so a child) imports from.
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p != str(where)])
    with Dispatcher() as d:
        with pytest.raises(ValueError) as refused:
            d.add_tool(CHILD, module.shout)
        assert str(refused.value) == (
            f"tool `child` cannot be served: no module named `qm_dispatch_tools` is in {tmp_path} "
            "or installed in this environment. Put the module in that directory, or install it "
            "in this environment (`pip install`, or `pip install -e` for a package whose sources "
            "live elsewhere: its top-level package is made readable to the child wherever it "
            "is). In detail: tool `child` runs in a child interpreter, which imports tools by "
            f"module name, and a child started in {tmp_path}, confined as the tool's own calls "
            "are, could not import `qm_dispatch_tools.shout`: ModuleNotFoundError: No module "
            "named 'qm_dispatch_tools'"
        )
        with pytest.raises(ValueError, match="and `test_dispatcher.nested.<locals>.inner` "):
            d.add_tool(CHILD, nested())


# A module of a child tool that imports something in a child only (this program set it up).
CHILD_ONLY = (
    "import builtins\nif not hasattr(builtins, 'qm_refusal_config'):\n    {imports}\n\n"
    "def tool(text):\n    return text\n"
)

# Modules of child tools, written into the children's working directory, and how add_tool's
# refusal of each begins: what is wrong, then what to do (never "install" what is installed).
REFUSED_IMPORTS = {
    "set_up_by_the_program": (
        "import builtins\nCONFIG = builtins.qm_refusal_config\n\ndef tool(text):\n"
        "    return text\n",
        "tool `child` cannot be served: its module raised AttributeError: module 'builtins' has "
        "no attribute 'qm_refusal_config' when a child imported it. Make the module import "
        "cleanly on its own, without anything this program sets up before it is imported. In "
        "detail: ",
    ),
    "dependency_missing_everywhere": (
        CHILD_ONLY.format(imports="import qm_refusal_absent"),
        "tool `child` cannot be served: no module named `qm_refusal_absent` is in {cwd} or "
        "installed in this environment. Put the module in that directory, or install it in "
        "this environment (`pip install`, ",
    ),
    "working_directory_beyond_the_limit": (
        "def tool(text):\n    return text\n",
        "tool `child` cannot be served: the Python code in the working directory {cwd} is "
        "larger than 64 MiB, the most a child's imports are served from ({cwd}/huge.py is "
        f"{1 << 30} bytes, and {64 << 20} were left); run from another directory, or move large "
        "modules out of this one. ",
    ),
    "dependency_installed_but_unseen": (
        CHILD_ONLY.format(imports="import qm_refusal_unseen"),
        "tool `child` cannot be served: this interpreter imports `qm_refusal_unseen` from "
        "{unseen}/qm_refusal_unseen.py, but a confined child does not find "
        "`qm_refusal_unseen` there, so installing it again will not help.",
    ),
}


class _Hook:
    def __init__(self, where):
        self.where = where

    def find_spec(self, name, path=None, target=None):
        if name != "qm_refusal_unseen":
            return None
        return importlib.util.spec_from_file_location(name, self.where / f"{name}.py")


@pytest.mark.parametrize("case", sorted(REFUSED_IMPORTS))
def test_an_import_refusal_leads_with_what_is_wrong_and_what_to_do(case, tmp_path, monkeypatch):
    source, begins = REFUSED_IMPORTS[case]
    name = f"qm_refusal_{case}"
    (tmp_path / f"{name}.py").write_text(source)
    if case == "working_directory_beyond_the_limit":
        with open(tmp_path / "huge.py", "wb") as huge:  # sparse: a read of it would show
            huge.truncate(1 << 30)
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    # What the program sets up before importing the module, which a child does not have.
    monkeypatch.setattr("builtins.qm_refusal_config", object(), raising=False)
    # An import hook of this program's own finds one more module, where a child does not look.
    unseen = tmp_path / "hooked"
    unseen.mkdir()
    (unseen / "qm_refusal_unseen.py").write_text("")
    monkeypatch.setattr(sys, "meta_path", [_Hook(unseen), *sys.meta_path])
    monkeypatch.delitem(sys.modules, name, raising=False)
    module = __import__(name)
    with Dispatcher() as d, pytest.raises(ValueError) as refused:
        d.add_tool(CHILD, module.tool)
    said = str(refused.value)
    assert said.startswith(begins.format(cwd=tmp_path, unseen=unseen)), said
    # The engine's own account follows, whole, after the sentence that matters.
    assert "In detail: tool `child` runs in a child interpreter" in said, said
    if case == "dependency_installed_but_unseen":
        assert "installing it again will not help" in said and "pip install" not in said, said


@pytest.mark.parametrize(
    "text, reason",
    [
        (
            "the process tier failed while running importable: the worker serving it broke: it "
            "closed its output and ended with exit code 1: qm-interpose: cannot run /x/python: "
            "the link /home \u2192 /export/home",
            "qm-interpose: cannot run /x/python: the link /home \u2192 /export/home",
        ),
        (
            "the process tier failed while running importable: the worker serving it broke: it "
            "closed its output: ModuleNotFoundError: No module named 'x'.",
            "ModuleNotFoundError: No module named 'x'",
        ),
        (
            "the process tier refuses to run importable: the Python code in the working "
            "directory /w is larger than 64 MiB; run from another directory",
            "the Python code in the working directory /w is larger than 64 MiB; run from another "
            "directory",
        ),
        (
            "the process tier failed while running importable: the worker serving it broke: it "
            "closed its output",
            "the process tier failed while running importable: the worker serving it broke: it "
            "closed its output",
        ),
    ],
)
def test_a_childs_own_reason_is_taken_from_the_engines_account(text, reason):
    from quillmarsh.dispatch import _lead_with_reason

    assert _lead_with_reason(text) == (reason, text)


def test_a_child_tool_importable_from_the_working_directory_is_served_and_may_be_async(
    tools_dir, monkeypatch
):
    where, module = tools_dir
    monkeypatch.chdir(where)
    registry = qm.Registry()
    registry.add_tool(CHILD)
    registry.add_reasoner("drafter")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    b = qm.FlowBuilder("child")
    step = b.step(reasoner="drafter", tools=["child"], check="mock", tokens=10, sources=[])
    flow = b.finish(step)
    for fn in (module.shout, module.later):  # the worker runs a coroutine to its end
        with Dispatcher() as d:
            d.add_tool(CHILD, fn)
            report = qm.run_blocking(flow, registry, dispatcher=d)
        assert report["succeeded"], report["failure"]


def test_a_child_tool_from_an_installed_module_is_served(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with Dispatcher() as d:
        import json

        assert d.add_tool(CHILD, json.dumps) is json.dumps


def test_a_child_tool_of_the_script_being_run_is_refused(tmp_path):
    script = tmp_path / "script.py"
    script.write_text(
        textwrap.dedent(
            """
            import quillmarsh as qm
            from quillmarsh.dispatch import Dispatcher

            def shout(text):
                return text.upper()

            manifest = qm.ToolManifest("shout", "1.0.0", [], isolation="process")
            try:
                Dispatcher().add_tool(manifest, shout)
            except ValueError as error:
                print(error)
            """
        )
    )
    done = subprocess.run(
        [sys.executable, str(script)], capture_output=True, text=True, timeout=60, check=True
    )
    assert done.stdout == (
        "tool `shout` runs in a child interpreter, which imports tools by module name, and "
        "`shout` is defined in `__main__` (the script being run), which the child cannot import: "
        "move it into a module of its own\n"
    )


@pytest.mark.parametrize(
    "grants, isolation, templates, unasked",
    [
        (["fs:read:/data/**"], "process", None, ["fs:read:/data/**"]),
        (
            ["fs:read:/data/**", "fs:write:/out/**", "net:connect:example.com:443"],
            "process",
            {"obj": "fs:read:{obj}"},
            ["fs:write:/out/**"],
        ),
        (["fs:read:/data/**"], "process", {"obj": "fs:read:{obj}"}, []),
        (["fs:read:/data/**"], "process", {"obj": "fs:read:/data/**"}, []),
        (["fs:*:/data/**"], "process", {"obj": "fs:read:{obj}"}, []),
        (["net:connect:example.com:443"], "process", None, []),
        (["fs:read:/data/**"], "inproc", None, []),
    ],
    ids=[
        "no-template",
        "one-action-asked",
        "asked",
        "asked-as-written",
        "wildcard-action",
        "not-fs",
        "host-tool",
    ],
)
def test_fs_grants_no_template_asks_for_are_warned_of(grants, isolation, templates, unasked):
    manifest = qm.ToolManifest("files", "1.0.0", grants, isolation=isolation)
    with Dispatcher() as d, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        d.add_tool(manifest, json.dumps, templates)
        assert d.tool("files").fn is json.dumps  # a warning, not a refusal
    # A process's one warning that its children run under the filter is not among these.
    caught = [w for w in caught if w.category is not RuntimeWarning]
    texts = [str(w.message) for w in caught]
    if not unasked:
        assert texts == []
        return
    assert len(texts) == 1 and caught[0].category is UserWarning
    assert caught[0].filename == __file__  # it points at the add_tool call
    named = ", ".join(f"`{grant}`" for grant in unasked)
    it = "it" if len(unasked) == 1 else "them"
    assert texts[0].startswith(
        f"tool `files` runs in a child interpreter and its manifest grants {named}, but no "
        f"template asks for {it} (templates: "
    )
    # The error a tool meets, by mechanism (test_confinement_escapes.py runs it).
    assert texts[0].endswith(
        f"so the child is handed no directory for {it}, and its file accesses there fail: in a "
        "view built from its grants with FileNotFoundError (nothing else is in the view), or, "
        "where a read grant brought the directory in, with PermissionError or OSError EROFS (a "
        "read-only filesystem) for a write; under the interposer's filter alone with "
        'PermissionError; add a template for the parameter that receives the path, such as {"path": '
        '"fs:read:{path}"}'
    )
    for grant in set(grants) - set(unasked):
        assert f"grants `{grant}`" not in texts[0] and f", `{grant}`" not in texts[0]
