"""ToolManifest and CheckerManifest: defaults, properties, validation order and messages."""

import re

import pytest

from quillmarsh import _quillmarsh as qm

TIERS = "inproc, process, wasm, microvm"


def test_tool_defaults_and_repr():
    tool = qm.ToolManifest("read_src", "1.0.0", ["fs:read:/src/**"])
    assert (tool.name, tool.version, tool.grants) == ("read_src", "1.0.0", ["fs:read:/src/**"])
    assert (tool.pure, tool.journalled, tool.gil_bound) == (True, False, False)
    assert (tool.isolation, tool.description) == ("process", "")
    assert tool.input_schema == '{"properties":{},"type":"object"}'
    assert repr(tool) == "ToolManifest(name='read_src', version=1.0.0, grants=1, pure=true)"


def test_tool_fields_as_given():
    tool = qm.ToolManifest(
        "t",
        "1.0.0-beta+7",
        ["net:get:b", "fs:read", "net:get:b", "fs:read"],
        pure=False,
        journalled=True,
        isolation="wasm",
        description="does t",
        input_schema=' {"b": 1, "a": [1, 2]} ',
    )
    assert tool.version == "1.0.0-beta+7"
    assert tool.grants == ["fs:read", "net:get:b"]
    assert (tool.pure, tool.journalled, tool.isolation) == (False, True, "wasm")
    assert tool.description == "does t"
    assert tool.input_schema == '{"a":[1,2],"b":1}'
    assert repr(tool) == "ToolManifest(name='t', version=1.0.0-beta+7, grants=2, pure=false)"


@pytest.mark.parametrize(
    "isolation, recorded",
    [("process", False), ("inproc", True), ("wasm", False), ("microvm", False)],
)
def test_gil_bound_is_recorded_only_in_process(isolation, recorded):
    tool = qm.ToolManifest("t", "1.0.0", [], isolation=isolation, gil_bound=True)
    assert tool.gil_bound is recorded


def test_any_json_value_is_a_schema():
    assert qm.ToolManifest("t", "1.0.0", [], input_schema="[1, 2]").input_schema == "[1,2]"
    assert qm.ToolManifest("t", "1.0.0", [], input_schema=None).input_schema == (
        '{"properties":{},"type":"object"}'
    )
    deep = "[" * 128 + "]" * 128
    assert qm.ToolManifest("t", "1.0.0", [], input_schema=deep).input_schema == deep


TOOL_ERRORS = [
    (dict(version="1.0"), ValueError, re.compile(r"^`1\.0` is not a version: .")),
    (dict(version="1.0", grants=[""]), ValueError, re.compile(r"^`1\.0` is not a version: ")),
    (
        dict(grants=["fs", "x:y"], isolation="bad"),
        ValueError,
        re.compile(r"^expected `domain:action\[:resource\]`, found"),
    ),
    (dict(grants=[""]), ValueError, "a grant atom cannot be empty"),
    (
        dict(isolation="Process"),
        ValueError,
        f"`Process` is not an isolation tier; it is one of {TIERS}",
    ),
    (dict(input_schema="{"), ValueError, re.compile(r"^the input schema is not JSON: .")),
    (dict(input_schema="{} x"), ValueError, re.compile(r"^the input schema is not JSON: ")),
    (
        dict(input_schema="[" * 129 + "]" * 129),
        ValueError,
        re.compile(r"^the input schema is not JSON: "),
    ),
    (dict(input_schema="\ufeff{}"), ValueError, re.compile(r"^the input schema is not JSON: ")),
    (dict(grants="fs:read"), TypeError, re.compile(r"'grants'.*Can't extract `str` to `Vec`")),
    (dict(pure=1), TypeError, re.compile("'pure'")),
    (dict(journalled=None), TypeError, re.compile("'journalled'")),
    (dict(gil_bound="yes"), TypeError, re.compile("'gil_bound'")),
    (dict(isolation=None), TypeError, re.compile("'isolation'")),
    (dict(input_schema={}), TypeError, re.compile("'input_schema'")),
    (dict(name=3), TypeError, re.compile("'name'")),
    (dict(version=None), TypeError, re.compile("'version'")),
]


@pytest.mark.parametrize("change, error, message", TOOL_ERRORS)
def test_tool_errors(change, error, message):
    args = {"name": "t", "version": "1.0.0", "grants": ["fs:read"], **change}
    with pytest.raises(error) as info:
        qm.ToolManifest(**args)
    assert type(info.value) is error
    if isinstance(message, str):
        assert str(info.value) == message
    else:
        assert message.search(str(info.value)), str(info.value)


def test_tool_takes_three_positional_arguments():
    with pytest.raises(TypeError):
        qm.ToolManifest("t", "1.0.0", [], True)
    with pytest.raises(TypeError, match="'grants'"):
        qm.ToolManifest("t", "1.0.0")


def test_checker_manifest():
    checker = qm.CheckerManifest("lint", "2.1.0", description="runs the linter")
    assert (checker.name, checker.version) == ("lint", "2.1.0")
    assert repr(checker) == "CheckerManifest(name='lint', version=2.1.0)"
    assert not hasattr(checker, "description")
    with pytest.raises(TypeError, match="'description'"):
        qm.CheckerManifest("lint", "1.0.0", description=3)
    with pytest.raises(ValueError, match=r"^`1` is not a version: "):
        qm.CheckerManifest("lint", "1")
    with pytest.raises(TypeError):
        qm.CheckerManifest("lint", "1.0.0", "desc")


def test_text_signatures():
    assert qm.ToolManifest.__text_signature__ == (
        '(name, version, grants, *, pure=True, journalled=False, isolation="process", '
        'description="", input_schema=None, gil_bound=False)'
    )
    assert qm.CheckerManifest.__text_signature__ == '(name, version, *, description="")'
