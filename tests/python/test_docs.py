"""The guide in docs/ runs as written: its code blocks execute in order, in one namespace.

A line ending in `# -> value` states what the expression on its left evaluates to; each such
expression is compared with the value, and each must actually be reached (one inside an `except`
clause whose exception never came would otherwise pass unseen). A python block followed by a
text block introduced by "which prints" must print that text (up to trailing empty lines).
"""

import ast
import contextlib
import io
import os
import pathlib
import re
import sys
import tempfile

import pytest

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.MULTILINE | re.DOTALL)
ARROW = re.compile(r"#\s*->\s*(.+?)\s*$")


def code_blocks(text: str):
    """Each python block with its first line and, if the guide shows its output, that text."""
    blocks = []
    matches = list(FENCE.finditer(text))
    for i, m in enumerate(matches):
        if m.group(1) != "python":
            continue
        line = text.count("\n", 0, m.start(2)) + 1
        printed = None
        if i + 1 < len(matches) and matches[i + 1].group(1) == "text":
            between = text[m.end() : matches[i + 1].start()]
            if between.strip().rstrip(":").endswith("which prints"):
                printed = matches[i + 1].group(2)
        blocks.append((line, m.group(2), printed))
    return blocks


class Expectations(ast.NodeTransformer):
    """Wraps every expression statement that carries a `# -> value` in a call of `__expect__`."""

    def __init__(self, lines: list[str], first_line: int):
        self.lines = lines
        self.first_line = first_line
        self.expected: dict[int, str] = {}

    def visit_Expr(self, node: ast.Expr):
        found = ARROW.search(self.lines[node.end_lineno - 1])
        if not found:
            return node
        where = self.first_line + node.end_lineno - 1
        self.expected[where] = found.group(1)
        call = ast.Call(
            func=ast.Name("__expect__", ast.Load()),
            args=[node.value, ast.Constant(found.group(1)), ast.Constant(where)],
            keywords=[],
        )
        return ast.copy_location(ast.Expr(call), node)


def docs_files():
    return sorted(DOCS.glob("*.md"))


@pytest.mark.parametrize("doc", docs_files(), ids=lambda p: p.name)
def test_every_code_block_runs_and_shows_its_values(doc, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the guide writes its .qm files into the working folder
    # The guide puts the folders of the modules it writes on `sys.path`: they are taken off again
    # afterwards, so that no later test's runs find a scratch folder among the host's import paths.
    monkeypatch.setattr(sys, "path", list(sys.path))
    # The modules it imports from there are forgotten too, with whatever they hold.
    scratch = tempfile.gettempdir()
    before = set(sys.modules)
    try:
        run_blocks(doc)
    finally:
        for name in set(sys.modules) - before:
            where = getattr(sys.modules[name], "__file__", None) or ""
            if where.startswith(scratch + os.sep):
                del sys.modules[name]


def run_blocks(doc):
    namespace: dict = {}
    checked: set[int] = set()

    def expect(value, expected_text: str, where: int):
        expected = eval(expected_text, namespace)
        assert value == expected, f"{doc.name}:{where}: {value!r} != {expected!r}"
        checked.add(where)

    namespace["__expect__"] = expect
    blocks = code_blocks(doc.read_text(encoding="utf-8"))
    assert blocks, f"{doc.name} has no python blocks"
    expected_lines: set[int] = set()
    for first_line, source, printed in blocks:
        tree = ast.parse(source)
        transformer = Expectations(source.splitlines(), first_line)
        tree = ast.fix_missing_locations(transformer.visit(tree))
        expected_lines |= transformer.expected.keys()
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(tree, f"{doc.name}:{first_line}", "exec"), namespace)
        if printed is not None:
            # A text block cannot show a trailing empty line; everything before it must match.
            shown = out.getvalue().rstrip("\n")
            assert shown == printed.rstrip("\n"), f"{doc.name}:{first_line} printed otherwise"
    assert checked == expected_lines, f"never reached: {sorted(expected_lines - checked)}"


def test_the_arrow_reader_catches_a_wrong_value_and_an_unreached_line():
    text = "```python\nx = 1\nx + 1  # -> 2\n```\n\n```python\nx  # -> 3\n```\n"
    blocks = code_blocks(text)
    assert [b[0] for b in blocks] == [2, 7]
    transformer = Expectations(blocks[1][1].splitlines(), blocks[1][0])
    transformer.visit(ast.parse(blocks[1][1]))
    assert transformer.expected == {7: "3"}
    # An arrow inside an except clause is recorded even though nothing raises.
    source = "try:\n    pass\nexcept ValueError as e:\n    str(e)  # -> 'x'\n"
    transformer = Expectations(source.splitlines(), 1)
    transformer.visit(ast.parse(source))
    assert transformer.expected == {4: "'x'"}
