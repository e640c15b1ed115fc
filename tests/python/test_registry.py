"""Registry: declarations, reasoner prices and their rules, the dispatcher, the borrow rules."""

import re

import pytest

from quillmarsh import _quillmarsh as qm

HALF_PRICE = (
    "pricing a reasoner needs all three of `usd_per_million_in`, `usd_per_million_out`, and "
    "`as_of`: a half-declared price would be believed and would be wrong"
)
NOT_A_DATE = "that is not a date: that is not a calendar date"


def test_new_registry_and_counts():
    r = qm.Registry()
    assert repr(r) == "Registry(tools=0, reasoners=0, checkers=0)"
    assert r.dispatcher is None
    tool = qm.ToolManifest("t", "1.0.0", [])
    r.add_tool(tool)
    r.add_tool(manifest=tool)
    r.add_tool(qm.ToolManifest("t", "2.0.0", []))
    r.add_checker(qm.CheckerManifest("c", "1.0.0"))
    r.add_reasoner("a")
    r.add_reasoner(
        "b",
        "2.0.0",
        usd_per_million_in="3",
        usd_per_million_out="1.5e1",
        as_of=(2024, 2, 29),
        max_output=4096,
    )
    assert repr(r) == "Registry(tools=1, reasoners=2, checkers=1)"
    with pytest.raises(TypeError):
        qm.Registry(1)
    assert qm.Registry.__text_signature__ == "()"


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(usd_per_million_in="1"),
        dict(usd_per_million_out="1"),
        dict(as_of=(2024, 1, 1)),
        dict(usd_per_million_in="1", usd_per_million_out="1"),
        dict(usd_per_million_in="1", as_of=(2024, 1, 1), max_output=10),
    ],
)
def test_half_a_price_is_refused(kwargs):
    with pytest.raises(ValueError) as info:
        qm.Registry().add_reasoner("r", **kwargs)
    assert str(info.value) == HALF_PRICE


@pytest.mark.parametrize(
    "date, good",
    [
        ((2024, 2, 29), True),
        ((2000, 2, 29), True),
        ((0, 1, 1), True),
        ((65535, 12, 31), True),
        ((2023, 2, 29), False),
        ((2100, 2, 29), False),
        ((2024, 13, 1), False),
        ((2024, 4, 31), False),
        ((2024, 1, 0), False),
        ((2024, 0, 1), False),
    ],
)
def test_price_dates(date, good):
    r = qm.Registry()
    call = lambda: r.add_reasoner("r", usd_per_million_in="1", usd_per_million_out="2", as_of=date)
    if good:
        call()
    else:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == NOT_A_DATE


REASONER_ERRORS = [
    (dict(version="1.0"), ValueError, re.compile(r"^`1\.0` is not a version: .")),
    (dict(version="1.0", usd_per_million_in="1"), ValueError, re.compile("is not a version")),
    (
        dict(usd_per_million_in="", usd_per_million_out="1", as_of=(2024, 1, 1)),
        ValueError,
        "`` is not an amount: Invalid decimal: empty",
    ),
    (
        dict(usd_per_million_in="1", usd_per_million_out="x", as_of=(2024, 1, 1)),
        ValueError,
        re.compile(r"^`x` is not an amount: ."),
    ),
    (
        dict(usd_per_million_in="x", usd_per_million_out="1", as_of=(2023, 2, 29)),
        ValueError,
        NOT_A_DATE,
    ),
    (
        dict(usd_per_million_in=1.5, usd_per_million_out="1", as_of=(2024, 1, 1)),
        TypeError,
        re.compile("'usd_per_million_in'"),
    ),
    (dict(as_of=[2024, 1, 1]), TypeError, re.compile("'as_of'")),
    (dict(as_of=(2024, 1)), ValueError, "expected tuple of length 3, but got tuple of length 2"),
    (dict(as_of=(2024, 256, 1)), OverflowError, re.compile("'as_of'")),
    (dict(as_of=(65536, 1, 1)), OverflowError, re.compile("'as_of'")),
    (dict(as_of=(2024, "1", 1)), TypeError, re.compile("'as_of'")),
    (dict(max_output=2**32), OverflowError, re.compile("'max_output'")),
    (dict(max_output=-1), OverflowError, re.compile("'max_output'")),
    (dict(max_output="1"), TypeError, re.compile("'max_output'")),
    (dict(version=1), TypeError, re.compile("'version'")),
]


@pytest.mark.parametrize("kwargs, error, message", REASONER_ERRORS)
def test_reasoner_errors(kwargs, error, message):
    r = qm.Registry()
    with pytest.raises(error) as info:
        r.add_reasoner("r", **kwargs)
    assert type(info.value) is error
    if isinstance(message, str):
        assert str(info.value) == message
    else:
        assert message.search(str(info.value)), str(info.value)
    assert repr(r) == "Registry(tools=0, reasoners=0, checkers=0)"


def test_prices_of_any_sign_and_scientific_notation():
    r = qm.Registry()
    r.add_reasoner("r", usd_per_million_in="-1", usd_per_million_out="0", as_of=(2024, 1, 1))
    r.add_reasoner("s", usd_per_million_in="2.5E-1", usd_per_million_out="1e3", as_of=(2024, 1, 1))
    r.add_reasoner("t", max_output=5)  # without a price it is not recorded
    assert repr(r) == "Registry(tools=0, reasoners=3, checkers=0)"


def test_manifest_of_the_wrong_class():
    r = qm.Registry()
    with pytest.raises(TypeError, match="'manifest' must be ToolManifest, not CheckerManifest"):
        r.add_tool(qm.CheckerManifest("c", "1.0.0"))
    with pytest.raises(TypeError, match="'manifest'"):
        r.add_checker(qm.ToolManifest("t", "1.0.0", []))
    with pytest.raises(TypeError):
        r.add_tool()


def test_dispatcher():
    r = qm.Registry()
    d = object()
    r.dispatcher = d
    assert r.dispatcher is d
    r.dispatcher = None
    assert r.dispatcher is None


def test_borrow_rules():
    r = qm.Registry()

    class Reads:
        def __del__(self):
            Reads.seen = repr(r)

    class Changes:
        def __del__(self):
            try:
                r.add_reasoner("late")
            except RuntimeError as error:
                Changes.error = str(error)

    # A finaliser of the dispatcher being replaced runs once the registry is free again.
    r.dispatcher = Reads()
    r.dispatcher = None
    assert Reads.seen == "Registry(tools=0, reasoners=0, checkers=0)"
    r.dispatcher = Changes()
    r.dispatcher = None
    assert not hasattr(Changes, "error")
    assert repr(r) == "Registry(tools=0, reasoners=1, checkers=0)"


class Index:
    """An integer-like object: converting it runs `action`, then gives `value`."""

    def __init__(self, action, value=1):
        self.action, self.value = action, value

    def __index__(self):
        self.action()
        return self.value


def one_step_flow():
    b = qm.FlowBuilder("f")
    b.step(reasoner="r", tools=[], check="c", tokens=1, sources=[])
    return b.finish(0)


@pytest.mark.parametrize(
    "during, message",
    [
        (lambda r: r.add_reasoner("other"), "Already borrowed"),
        (lambda r: r.add_tool(qm.ToolManifest("t", "1.0.0", [])), "Already borrowed"),
        (lambda r: r.add_checker(qm.CheckerManifest("c", "1.0.0")), "Already borrowed"),
        (lambda r: setattr(r, "dispatcher", object()), "Already borrowed"),
        (lambda r: repr(r), "Already mutably borrowed"),
        (lambda r: r.dispatcher, "Already mutably borrowed"),
        (lambda r: one_step_flow().plan(r), "Already mutably borrowed"),
    ],
)
def test_a_registry_being_changed_refuses_other_calls(during, message):
    r = qm.Registry()
    # Converting max_output runs Python code while add_reasoner holds the registry.
    with pytest.raises(RuntimeError) as info:
        r.add_reasoner("r", max_output=Index(lambda: during(r)))
    assert str(info.value) == message
    assert repr(r) == "Registry(tools=0, reasoners=0, checkers=0)"
    assert r.dispatcher is None


def test_integer_like_arguments_are_converted():
    r = qm.Registry()
    r.add_reasoner(
        "r",
        usd_per_million_in="1",
        usd_per_million_out="2",
        as_of=(Index(lambda: None, 2024), 2, Index(lambda: None, 29)),
        max_output=Index(lambda: None, 7),
    )
    assert repr(r) == "Registry(tools=0, reasoners=1, checkers=0)"
    with pytest.raises(OverflowError, match="'max_output'"):
        r.add_reasoner("s", max_output=Index(lambda: None, 2**32))
    with pytest.raises(TypeError, match="'max_output'"):
        r.add_reasoner("s", max_output=True)


def test_registry_in_a_cycle_is_collected():
    import gc
    import weakref

    class Dispatcher:
        pass

    r = qm.Registry()
    d = Dispatcher()
    d.registry = r
    r.dispatcher = d
    alive = weakref.ref(d)
    del r, d
    gc.collect()
    assert alive() is None
