"""The engine's values travel: every public type through pickle (each protocol), copy and deepcopy
with what it holds; a flow's bytes form and paths of every kind; what refuses to travel says what
to do instead; the exception types found again by their module and name."""

import copy
import importlib
import pathlib
import pickle

import pytest
from test_reference_flow import reference_builder

import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

COPIES = {
    **{f"pickle-{p}": lambda v, p=p: pickle.loads(pickle.dumps(v, p)) for p in range(6)},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


def judge_kindly(judged):
    """A module-level judge: a checker holding it travels by reference."""
    return True


def priced_registry():
    registry = qm.Registry()
    registry.add_tool(
        qm.ToolManifest(
            "read",
            "1.2.0",
            ["fs:read:/src/**"],
            pure=False,
            journalled=True,
            isolation="inproc",
            description="reads",
            input_schema='{"type":"object","properties":{"path":{"type":"string"}}}',
            gil_bound=True,
        )
    )
    registry.add_tool(qm.ToolManifest("write", "1.0.0", ["fs:write:/out/**"]))
    registry.add_tool(qm.ToolManifest("write", "2.0.0-rc.1", ["fs:write:/out/**"]))
    registry.add_reasoner(
        "writer",
        "1.0.0",
        usd_per_million_in="3.25",
        usd_per_million_out="15",
        as_of=(2026, 2, 28),
        max_output=400,
    )
    registry.add_reasoner("planner", "2.0.0")
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    registry.add_policy("release", "1.1.0", approvers={"alice": "ab" * 32, "bob": "cd" * 32})
    helper = qm.FlowBuilder("helper")
    registry.add_flow(
        helper.finish(
            helper.step(reasoner="planner", tools=[], check="lint", tokens=10, sources=["prompt"])
        ),
        "2.0.0",
    )
    return registry


def two_branch_flow():
    b = qm.FlowBuilder("travels", usd="1")
    read = b.step(reasoner="writer", tools=["read"], check="lint", tokens=100, sources=["prompt"])
    write = b.step(reasoner="writer", tools=["write"], check="lint", tokens=100, sources=[])
    return b.finish(b.par([read, write]))


def tool_fields(manifest):
    names = ["name", "version", "grants", "pure", "journalled", "isolation", "description"]
    return [getattr(manifest, n) for n in names + ["input_schema", "gil_bound"]]


def checker_fields(checker):
    return (checker.name, checker.version, checker.grants, checker.judge)


def registry_fields(registry):
    tools, reasoners, checkers, policies, flows = registry._entries()
    return (
        repr(registry),
        [tool_fields(t) for t in tools],
        reasoners,
        [repr(c) for c in checkers],
        policies,
        [(flow.to_bytes(), version) for flow, version in flows],
    )


def plan_fields(plan):
    return (repr(plan), plan.cost_ceiling, plan.explain(), plan.explain("json"))


# (value, what two copies of it must agree on)
VALUES = {
    "Flow": (lambda: reference_builder().finish(15), lambda f: (f.digest(), f.kinds(), f.name)),
    "ToolManifest": (lambda: priced_registry()._entries()[0][0], tool_fields),
    "ToolManifest-defaults": (lambda: qm.ToolManifest("t", "1.0.0", []), tool_fields),
    "CheckerManifest": (lambda: qm.CheckerManifest("lint", "1.0.0-beta"), repr),
    "Checker": (lambda: qm.Checker("lint", 3, judge_kindly, ["fs:read:/src/**"]), checker_fields),
    "Registry": (
        priced_registry,
        lambda r: (registry_fields(r), plan_fields(two_branch_flow().plan(r))),
    ),
    "Registry-empty": (qm.Registry, registry_fields),
    "Plan": (lambda: two_branch_flow().plan(priced_registry()), plan_fields),
}


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("kind", VALUES)
def test_every_value_type_survives_pickle_and_copy(kind, how):
    make, fields = VALUES[kind]
    value = make()
    again = COPIES[how](value)
    assert type(again) is type(value) and again is not value
    assert fields(again) == fields(value)


def test_a_registry_copy_is_a_registry_of_its_own():
    registry = priced_registry()
    again = pickle.loads(pickle.dumps(registry))
    again.add_tool(qm.ToolManifest("extra", "1.0.0", []))
    assert repr(registry) == "Registry(tools=2, reasoners=2, checkers=1)"
    assert repr(again) == "Registry(tools=3, reasoners=2, checkers=1)"
    # Each version of a name travels, in order.
    assert [(t.name, t.version) for t in again._entries()[0]] == [
        ("extra", "1.0.0"),
        ("read", "1.2.0"),
        ("write", "1.0.0"),
        ("write", "2.0.0-rc.1"),
    ]


def test_a_flow_is_its_qm_bytes(tmp_path):
    flow = reference_builder().finish(15)
    saved = tmp_path / "f.qm"
    flow.save(saved)
    data = flow.to_bytes()
    assert data == saved.read_bytes()
    for form in (data, bytearray(data), memoryview(data)):
        assert qm.Flow.from_bytes(form).digest() == flow.digest()
    assert qm.Flow.from_bytes(data=data).kinds() == flow.kinds()


@pytest.mark.parametrize(
    "data, error, message",
    [
        (b"NOTAQMFILE-and-more", ValueError, "^not a .qm file: expected it to start with "),
        (b"QLLMARS", ValueError, "^truncated .qm file: a header needs 10 bytes, found 7$"),
        ("QLLMARSH", TypeError, "'data' must be a bytes-like object .*, not str$"),
        (None, TypeError, "'data' must be a bytes-like object .*, not NoneType$"),
    ],
)
def test_bytes_that_are_no_flow_are_refused(data, error, message):
    with pytest.raises(error, match=message):
        qm.Flow.from_bytes(data)


class Place:
    """An os.PathLike of the user's own."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize(
    "form",
    [str, pathlib.Path, lambda p: str(p).encode(), lambda p: Place(str(p))],
    ids=["str", "Path", "bytes", "PathLike"],
)
def test_save_and_load_take_any_path(tmp_path, form):
    flow = reference_builder().finish(15)
    path = tmp_path / "x.qm"
    flow.save(form(path))
    assert qm.Flow.load(form(path)).digest() == flow.digest()
    assert qm.Flow.load(path=form(path)).name == "reference"


@pytest.mark.parametrize(
    "path, error, message",
    [
        (1, TypeError, "'path' must be str, bytes or os.PathLike, not int$"),
        (Place(3), TypeError, "__fspath__"),
        ("a\0b", ValueError, "embedded null byte"),
    ],
)
def test_what_is_no_path_is_refused(path, error, message):
    with pytest.raises(error, match=message):
        qm.Flow.load(path)
    with pytest.raises(error, match=message):
        reference_builder().finish(15).save(path)


def test_what_cannot_travel_says_what_to_do_instead():
    with Dispatcher() as dispatcher:
        with pytest.raises(TypeError, match="build one Dispatcher .* in each worker process"):
            pickle.dumps(dispatcher)
        with pytest.raises(TypeError, match="build one Dispatcher"):
            copy.copy(dispatcher)
        registry = priced_registry()
        registry.dispatcher = dispatcher
        with pytest.raises(TypeError, match="build one Dispatcher"):
            pickle.dumps(registry)
    for judge in [lambda judged: True, local_judge()]:
        with pytest.raises(pickle.PicklingError, match="travels by reference"):
            pickle.dumps(qm.Checker("lint", 1, judge))


def local_judge():
    def judge(judged):
        return True

    return judge


ENGINE_EXCEPTIONS = [
    n
    for n in qm.__all__
    if isinstance(getattr(qm, n), type) and issubclass(getattr(qm, n), Exception)
]


@pytest.mark.parametrize("name", ENGINE_EXCEPTIONS)
def test_an_exception_type_is_found_by_its_module_and_name(name):
    kind = getattr(qm, name)
    # What serializers that carry an exception as text (module, name, message) do to rebuild it.
    found = getattr(importlib.import_module(kind.__module__), kind.__qualname__)
    assert found is kind
    rebuilt = found("message")
    assert isinstance(rebuilt, quillmarsh.QuillMarshError)
    assert isinstance(pickle.loads(pickle.dumps(rebuilt)), kind)
