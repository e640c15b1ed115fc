"""The quoted form of texts, checked against a reading of the rule written over `unicodedata`."""

import random
import subprocess
import unicodedata

UNPRINTABLE = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}
# Other_Grapheme_Extend code points (PropList.txt).
OTHER_GRAPHEME_EXTEND = (
    {0x09BE, 0x09D7, 0x0B3E, 0x0B57, 0x0BBE, 0x0BD7, 0x0CC2, 0x0CD5, 0x0CD6, 0x0D3E, 0x0D57}
    | {0x0DCF, 0x0DDF, 0x1B35, 0x200C, 0x302E, 0x302F, 0xFF9E, 0xFF9F, 0x1133E, 0x11357}
    | {0x114B0, 0x114BD, 0x115AF, 0x11930, 0x1D165, *range(0x1D16E, 0x1D173)}
    | set(range(0xE0020, 0xE0080))
)
NAMED = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}


def expected_quoted(text: str) -> str:
    out = []
    for ch in text:
        cp = ord(ch)
        cat = unicodedata.category(ch)
        if ch in NAMED:
            out.append(NAMED[ch])
        elif (
            cat in ("Mn", "Me") or cp in OTHER_GRAPHEME_EXTEND or (cat in UNPRINTABLE and ch != " ")
        ):
            out.append(f"\\u{{{cp:x}}}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def run_probe(probe, inputs: list[bytes]) -> list[str]:
    stdin = "".join(b.hex() + "\n" for b in inputs).encode()
    result = subprocess.run([probe("quote_probe")], input=stdin, capture_output=True, check=True)
    return result.stdout.decode("utf-8").split("\n")[:-1]


def test_every_code_point(probe):
    chunks = []
    for start in range(0, 0x110000, 0x1000):
        chunk = "".join(
            chr(cp) for cp in range(start, start + 0x1000) if not 0xD800 <= cp <= 0xDFFF
        )
        chunks.append(chunk)
    got = run_probe(probe, [c.encode("utf-8") for c in chunks])
    assert len(got) == len(chunks)
    for chunk, line in zip(chunks, got):
        assert line == expected_quoted(chunk)


def test_ill_formed_bytes_read_as_replacement_characters(probe):
    rng = random.Random(20240611)
    alphabet = [0x00, 0x22, 0x41, 0x5C, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1]
    alphabet += [0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF]
    inputs = [bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 12))) for _ in range(3000)]
    got = run_probe(probe, inputs)
    assert got == [expected_quoted(b.decode("utf-8", "replace")) for b in inputs]
