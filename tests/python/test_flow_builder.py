"""FlowBuilder: the lowering of every node method, the builder's rules and its argument errors."""

import re

import cbor2
import pytest

from quillmarsh import _quillmarsh as qm

FINISHED = (
    "this builder has already been finished; a flow's arena is fixed once it is built, so start "
    "a new builder rather than adding to this one"
)
STEP = dict(reasoner="r", tools=["t"], check="c", tokens=10, sources=["prompt"])


def flow_map(flow, tmp_path):
    """The flow map of a flow, read back from its `.qm` file with cbor2."""
    path = tmp_path / "f.qm"
    flow.save(str(path))
    return cbor2.loads(path.read_bytes()[10:])["flow"]


def builder_with_steps(count, name="f"):
    b = qm.FlowBuilder(name)
    for _ in range(count):
        b.step(**STEP)
    return b


def last_kind(b, tmp_path):
    """The kind map of the node added last, finished with that node as the root."""
    return flow_map(b.finish(len(b) - 1), tmp_path)["nodes"][-1]["kind"]


def ref(name):
    return {"name": name, "version": None}


# ---- lowering ----------------------------------------------------------------------------------


def test_step_keeps_tools_in_order_and_sources_as_a_set(tmp_path):
    b = qm.FlowBuilder("f")
    b.step(
        reasoner="r",
        tools=["t2", "t1", "t2"],
        check="c",
        tokens=500,
        sources=["retrieval", "prompt", "notes", "prompt"],
    )
    assert last_kind(b, tmp_path) == {
        "step": {
            "reasoner": ref("r"),
            "tools": [ref("t2"), ref("t1"), ref("t2")],
            "check": ref("c"),
            "ctx": {"budget": 500, "sources": ["prompt", "retrieval", {"other": "notes"}]},
        }
    }


def test_par_seq_ids_and_join(tmp_path):
    b = builder_with_steps(3)
    assert b.par([0, 1]) == 3
    assert b.seq([3, 2]) == 4
    assert b.par([0, 1], join="first") == 5
    assert last_kind(b, tmp_path) == {"par": {"branches": [0, 1], "join": "first"}}


def test_route_arms_labels_and_default(tmp_path):
    b = builder_with_steps(3)
    b.route(router="r", arms=[("x", 0), (["b", "a", "a"], 1), (["only"], 2)], default=None)
    assert last_kind(b, tmp_path) == {
        "route": {
            "router": ref("r"),
            "default": None,
            "arms": [
                {"when": {"label": "x"}, "then": 0},
                {"when": {"any_of": ["a", "b"]}, "then": 1},
                {"when": {"any_of": ["only"]}, "then": 2},
            ],
        }
    }


def test_quorum_counts_its_branches_saturating_at_255(tmp_path):
    b = builder_with_steps(300)
    b.quorum(list(range(300)), k=2)
    kind = last_kind(b, tmp_path)["quorum"]
    assert (kind["n"], kind["k"], len(kind["branches"])) == (255, 2, 300)


def test_sub_attenuation_is_a_set(tmp_path):
    b = qm.FlowBuilder("f")
    b.sub("inner", attenuate=["fs:read:/src/**", "fs:read:/src/**"])
    b.sub("inner")
    nodes = flow_map(b.finish(1), tmp_path)["nodes"]
    assert nodes[0]["kind"]["sub"]["attenuate"] == [
        {"domain": "fs", "action": "read", "resource": "/src/**"}
    ]
    assert nodes[1]["kind"]["sub"]["attenuate"] == []


@pytest.mark.parametrize(
    "call, kind",
    [
        (
            lambda b: b.gate(policy="p", body=0, on_deny=1, seconds=600),
            {
                "gate": {
                    "policy": ref("p"),
                    "body": 0,
                    "on_deny": 1,
                    "timeout": {"secs": 600, "nanos": 0},
                }
            },
        ),
        (
            lambda b: b.recover(0, on="bound_exhausted", fallback=1),
            {"recover": {"body": 0, "on": "bound_exhausted", "fallback": 1}},
        ),
        (
            lambda b: b.loop_(0, cond="c", max_k=0),
            {"loop": {"body": 0, "cond": ref("c"), "max_k": 0}},
        ),
        (
            lambda b: b.repair(1, verifier="v", k=255),
            {"repair": {"body": 1, "verifier": ref("v"), "k": 255}},
        ),
        (lambda b: b.race([0, 1], accept="a"), {"race": {"branches": [0, 1], "accept": ref("a")}}),
        (
            lambda b: b.map_dyn(producer=0, worker=1, max_fanout=65535),
            {"map_dyn": {"producer": 0, "worker": 1, "max_fanout": 65535, "join": "all"}},
        ),
        (
            lambda b: b.agent(
                reasoner="r", tools=[], check="c", tokens=100, sources=[], max_steps=10, stop="done"
            ),
            {
                "agent": {
                    "step": {
                        "reasoner": ref("r"),
                        "tools": [],
                        "check": ref("c"),
                        "ctx": {"budget": 100, "sources": []},
                    },
                    "max_steps": 10,
                    "stop": ref("done"),
                }
            },
        ),
    ],
)
def test_node_fields(tmp_path, call, kind):
    b = builder_with_steps(2)
    call(b)
    assert last_kind(b, tmp_path) == kind


def test_node_budget_and_cap(tmp_path):
    b = builder_with_steps(3)
    b.set_budget(0, usd="1")
    b.set_budget(0, tokens=5)  # replaces the whole budget
    b.set_budget(1, usd="5e-1", seconds=90, calls=3)
    b.set_cap(1, [])
    b.set_cap(2, ["fs:read"])
    with pytest.raises(ValueError, match="^a grant atom cannot be empty$"):
        b.set_cap(2, ["fs:read", ""])
    nodes = flow_map(b.finish(2), tmp_path)["nodes"]
    assert nodes[0]["budget"] == {"tokens": 5, "usd": None, "wall": None, "calls": None}
    assert nodes[0]["declared_grants"] is None and nodes[0]["grants"] == []
    assert nodes[1]["budget"] == {
        "tokens": None,
        "usd": "0.5",
        "wall": {"secs": 90, "nanos": 0},
        "calls": 3,
    }
    assert nodes[1]["declared_grants"] == []
    assert nodes[2]["declared_grants"] == [{"domain": "fs", "action": "read", "resource": ""}]


def test_flow_budget_and_profiles(tmp_path):
    b = qm.FlowBuilder("f", tokens=7, usd="2.50", calls=1, seconds=3, profiles=["b", "A", "b"])
    b.step(**STEP)
    flow = flow_map(b.finish(0), tmp_path)
    assert flow["profiles"] == ["a", "b"]
    assert flow["budget"] == {
        "tokens": 7,
        "usd": "2.5",
        "wall": {"secs": 3, "nanos": 0},
        "calls": 1,
    }


# ---- the builder's rules -----------------------------------------------------------------------


def test_finish_errors_keep_the_arena():
    with pytest.raises(ValueError, match="^a flow must have at least one node$"):
        qm.FlowBuilder("f").finish(0)
    b = builder_with_steps(3)
    with pytest.raises(ValueError, match="^root #3 is not a node in this flow, which has 3$"):
        b.finish(3)
    assert len(b) == 3  # a bad root loses no authored work
    flow = b.finish(2)
    assert len(flow) == 3 and len(b) == 0


def test_child_must_exist_first():
    b = builder_with_steps(2)
    with pytest.raises(ValueError) as info:
        b.seq([0, 2])
    assert str(info.value) == (
        "node 2 has not been added yet; only 2 node(s) exist, and a child must be built "
        "before the node that names it"
    )
    assert len(b) == 2
    b = builder_with_steps(5)
    with pytest.raises(ValueError, match="^node 9 has not been added yet; only 5 node"):
        b.route(router="r", arms=[("x", 0)], default=9)


def test_set_budget_names_a_node():
    b = builder_with_steps(5)
    with pytest.raises(ValueError, match="^there is no node 5; this flow has 5$"):
        b.set_budget(5, tokens=1)


def test_finished_builder():
    b = builder_with_steps(1)
    b.finish(0)
    assert len(b) == 0
    for call in (
        lambda: b.finish(0),
        lambda: b.step(**STEP),
        lambda: b.par([0]),
        lambda: b.set_budget(0, tokens=1),
        lambda: b.set_cap(0, []),
    ):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == FINISHED
    # Conversion and value parsing come before the finished check.
    with pytest.raises(TypeError):
        b.step(reasoner="r", tools=[], check="c", tokens=1)
    with pytest.raises(ValueError, match="is not a join policy"):
        b.par([0], join="any")
    with pytest.raises(ValueError, match="^a grant atom cannot be empty$"):
        b.set_cap(99, [""])


def test_reentrant_argument_is_refused():
    b = builder_with_steps(1)

    class Changes:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i == 0:
                b.step(**STEP)
                return 0
            raise IndexError

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.seq(Changes())

    class Reads(Changes):
        def __getitem__(self, i):
            if i == 0:
                return len(b)
            raise IndexError

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        b.seq(Reads())
    assert len(b) == 1


class Index:
    """An integer-like object: converting it runs `action`, then gives `value`."""

    def __init__(self, action, value=0):
        self.action, self.value = action, value

    def __index__(self):
        self.action()
        return self.value


@pytest.mark.parametrize(
    "call, during, message",
    [
        (lambda b, i: b.finish(i), lambda b: len(b), "Already mutably borrowed"),
        (lambda b, i: b.set_budget(i, tokens=1), lambda b: b.step(**STEP), "Already borrowed"),
        (lambda b, i: b.seq([i]), lambda b: b.set_cap(0, []), "Already borrowed"),
        (lambda b, i: b.step(**{**STEP, "tokens": i}), lambda b: b.finish(0), "Already borrowed"),
    ],
)
def test_reentrant_integer_is_refused(call, during, message):
    b = builder_with_steps(1)
    with pytest.raises(RuntimeError) as info:
        call(b, Index(lambda: during(b)))
    assert str(info.value) == message
    assert len(b) == 1
    assert b.finish(0).digest() == builder_with_steps(1).finish(0).digest()


def test_integer_like_arguments_are_converted():
    b = builder_with_steps(2)
    assert b.seq([Index(lambda: None, 1), 0]) == 2
    assert b.repair(Index(lambda: None, 2), verifier="v", k=Index(lambda: None, 3)) == 3
    with pytest.raises(OverflowError, match="'k'"):
        b.repair(0, verifier="v", k=Index(lambda: None, 256))


@pytest.mark.parametrize(
    "change",
    [list.clear, lambda items: items.append(0), lambda items: items.__setitem__(0, 1)],
    ids=["cleared", "grown", "replaced"],
)
def test_list_changed_while_read_is_refused(change):
    b = builder_with_steps(2)
    children = [0, 1, 0]
    children[1] = Index(lambda: change(children), 1)
    with pytest.raises(RuntimeError) as info:
        b.par(children)
    assert (
        str(info.value) == "FlowBuilder.par() argument 'branches' changed while it was being read"
    )
    assert len(b) == 2


# ---- argument errors ---------------------------------------------------------------------------

AMOUNT_EMPTY = "`` is not an amount: Invalid decimal: empty"
ERROR_CLASSES = (
    "budget_exceeded, grant_denied, tool_failure, evidence_rejected, bound_exhausted, any"
)
LABELS = "a route arm's labels are a string or a list of strings"
JOIN = "is not a join policy; it is all, all_settled, or first"

ERRORS = [
    # constructor
    (lambda b: qm.FlowBuilder("f", usd=""), ValueError, AMOUNT_EMPTY),
    (
        lambda b: qm.FlowBuilder("f", usd="abc"),
        ValueError,
        re.compile(r"^`abc` is not an amount: ."),
    ),
    (
        lambda b: qm.FlowBuilder("f", usd="abc", profiles=["X"]),
        ValueError,
        re.compile(r"^`abc` is not an amount: "),
    ),
    (
        lambda b: qm.FlowBuilder("f", usd="\x00abc"),
        ValueError,
        re.compile(r"^`\x00abc` is not an amount: ."),
    ),
    (
        lambda b: qm.FlowBuilder("f", profiles=["AB"]),
        ValueError,
        "`AB` is not a profile; it is A, B, or C",
    ),
    (
        lambda b: qm.FlowBuilder("f", profiles=[" A"]),
        ValueError,
        "` A` is not a profile; it is A, B, or C",
    ),
    (
        lambda b: qm.FlowBuilder("f", profiles=[""]),
        ValueError,
        "`` is not a profile; it is A, B, or C",
    ),
    (
        lambda b: qm.FlowBuilder("f", profiles="A"),
        TypeError,
        re.compile("'profiles'.*Can't extract `str` to `Vec`"),
    ),
    (lambda b: qm.FlowBuilder("f", profiles=None), TypeError, re.compile("'profiles'")),
    (lambda b: qm.FlowBuilder("f", calls=2**32), OverflowError, re.compile("'calls'")),
    (lambda b: qm.FlowBuilder("f", tokens=-1), OverflowError, re.compile("'tokens'")),
    (lambda b: qm.FlowBuilder("f", tokens=2**64), OverflowError, re.compile("'tokens'")),
    (lambda b: qm.FlowBuilder("f", tokens="5"), TypeError, re.compile("'tokens'")),
    (lambda b: qm.FlowBuilder("f", usd=0.5), TypeError, re.compile("'usd'")),
    (lambda b: qm.FlowBuilder(3), TypeError, re.compile("'name'")),
    (lambda b: qm.FlowBuilder(), TypeError, re.compile("'name'")),
    (lambda b: qm.FlowBuilder("f", 5), TypeError, re.compile("positional")),
    # node methods
    (lambda b: b.par([0, 1], join="First"), ValueError, "`First` " + JOIN),
    (lambda b: b.map_dyn(producer=0, worker=1, max_fanout=1, join="x"), ValueError, "`x` " + JOIN),
    (lambda b: b.par([0, 1], join=None), TypeError, re.compile("'join'")),
    (
        lambda b: b.recover(0, on="tool-failure", fallback=1),
        ValueError,
        f"`tool-failure` is not an error class; it is one of {ERROR_CLASSES}",
    ),
    (
        lambda b: b.sub("inner", attenuate=["fs"]),
        ValueError,
        re.compile(r"^expected `domain:action\[:resource\]`, found"),
    ),
    (lambda b: b.sub("inner", attenuate=None), TypeError, re.compile("'attenuate'")),
    (lambda b: b.route(router="r", arms=[(5, 0)]), ValueError, LABELS),
    (lambda b: b.route(router="r", arms=[(["a", 1], 0)]), ValueError, LABELS),
    (lambda b: b.route(router="r", arms=[["x", 0]]), TypeError, re.compile("'arms'")),
    (lambda b: b.route(router="r", arms="x"), TypeError, re.compile("'arms'")),
    (
        lambda b: b.route(router="r", arms=[("x", 0, 1)]),
        ValueError,
        "expected tuple of length 2, but got tuple of length 3",
    ),
    (lambda b: b.route(router="r", arms=[("x", "0")]), TypeError, re.compile("'arms'")),
    (lambda b: b.quorum([0, 1], k=256), OverflowError, re.compile("'k'")),
    (lambda b: b.repair(0, verifier="v", k=-1), OverflowError, re.compile("'k'")),
    (lambda b: b.loop_(0, cond="c", max_k=65536), OverflowError, re.compile("'max_k'")),
    (
        lambda b: b.agent(
            reasoner="r", tools=[], check="c", tokens=1, sources=[], max_steps=65536, stop="s"
        ),
        OverflowError,
        re.compile("'max_steps'"),
    ),
    (
        lambda b: b.map_dyn(producer=0, worker=1, max_fanout=65536),
        OverflowError,
        re.compile("'max_fanout'"),
    ),
    (lambda b: b.seq([2**32]), OverflowError, re.compile("'children' item 0")),
    (lambda b: b.step(**{**STEP, "tokens": 2**32}), OverflowError, re.compile("'tokens'")),
    (
        lambda b: b.gate(policy="p", body=0, on_deny=1, seconds=2**64),
        OverflowError,
        re.compile("'seconds'"),
    ),
    (lambda b: b.step(**{**STEP, "tools": "t"}), TypeError, re.compile("'tools'")),
    (lambda b: b.step(**{**STEP, "sources": "prompt"}), TypeError, re.compile("'sources'")),
    (lambda b: b.step(**STEP, fallbacks=None), TypeError, re.compile("'fallbacks'")),
    (lambda b: b.step(**{**STEP, "reasoner": None}), TypeError, re.compile("'reasoner'")),
    (lambda b: b.seq("01"), TypeError, re.compile("'children'")),
    (lambda b: b.seq([0.0]), TypeError, re.compile("'children' item 0 must be int, not float")),
    (lambda b: b.seq([True]), TypeError, re.compile("'children'")),
    (lambda b: b.par(None), TypeError, re.compile("'branches'")),
    (lambda b: b.step("r", ["t"], "c", 1, []), TypeError, re.compile("positional")),
    (lambda b: b.seq([0], extra=1), TypeError, re.compile("unexpected keyword argument 'extra'")),
    (lambda b: b.set_budget(0, usd=""), ValueError, AMOUNT_EMPTY),
    (lambda b: b.set_cap(0, "fs:read"), TypeError, re.compile("'grants'")),
    (lambda b: b.set_cap(0, [""]), ValueError, "a grant atom cannot be empty"),
    (lambda b: b.finish(-1), OverflowError, re.compile("'root'")),
    (lambda b: b.finish(None), TypeError, re.compile("'root'")),
]


@pytest.mark.parametrize("call, error, message", ERRORS)
def test_argument_errors(call, error, message):
    b = builder_with_steps(2)
    with pytest.raises(error) as info:
        call(b)
    assert type(info.value) is error
    if isinstance(message, str):
        assert str(info.value) == message
    else:
        assert message.search(str(info.value)), str(info.value)
    assert len(b) == 2


def test_scientific_usd_and_text_signatures():
    qm.FlowBuilder("f", usd="5e-1")
    assert qm.FlowBuilder.__text_signature__ == (
        "(name, *, tokens=None, usd=None, calls=None, seconds=None, profiles=...)"
    )
    assert qm.FlowBuilder.loop_.__text_signature__ == "($self, body, *, cond, max_k)"
    assert qm.FlowBuilder.par.__text_signature__ == '($self, branches, join="all")'
    methods = [name for name in vars(qm.FlowBuilder) if not name.startswith("_")]
    assert methods[:16] == [
        "step",
        "seq",
        "par",
        "route",
        "repair",
        "quorum",
        "race",
        "map_dyn",
        "agent",
        "sub",
        "gate",
        "loop_",
        "recover",
        "set_budget",
        "set_cap",
        "finish",
    ]
