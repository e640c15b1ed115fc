"""The 96-bit decimal cross-checked against Python's `decimal` on random values.

Python computes every result exactly (or, for quotients, to 400 digits with ROUND_05UP, which
keeps the later half-even rounding correct); the 96-bit limits are applied on top of it:
  - a result is rounded, halves to even, at the largest scale (at most the operation's own
    scale, and at most 28) at which its coefficient stays below 2^96;
  - an exact quotient takes the smallest scale, not below max(scale(a) - scale(b), 0), at which
    it is exact (Python's "ideal exponent", clamped at scale 0);
  - parsing keeps the written exponent (a scale), refuses coefficients of 2^96 or more and scales
    above 28, and multiplies out a negative scale.
Deliberate differences from Python: no blanks, underscores, infinities or NaN in texts; results
never carry a positive exponent (scale below 0); at most 28 fractional digits rather than a
precision in digits.
"""

import random
import re
import subprocess
from decimal import ROUND_05UP, ROUND_HALF_EVEN, Context, Decimal, Inexact

BOUND = 2**96
MAX_SCALE = 28
EXACT = Context(prec=400, rounding=ROUND_HALF_EVEN, Emax=10**6, Emin=-(10**6), traps=[])
POSITIONAL = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)")
SCIENTIFIC = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)[eE][+-]?[0-9]+")


def run_probe(probe, lines: list[str]) -> list[str]:
    stdin = "".join(line + "\n" for line in lines).encode()
    result = subprocess.run([probe("decimal_probe")], input=stdin, capture_output=True, check=True)
    return result.stdout.decode().split("\n")[:-1]


def text(d: Decimal) -> str:
    return format(d, "f")


def scale(d: Decimal) -> int:
    return -d.as_tuple().exponent


def coefficient(d: Decimal) -> int:
    return int("".join(map(str, d.as_tuple().digits)))


def unit(t: int) -> Decimal:
    return Decimal((0, (1,), -t))


def fit(x: Decimal, t: int) -> str:
    """x at scale t, or at the largest smaller scale where it fits 96 bits, halves to even."""
    while t >= 0:
        q = x.quantize(unit(t), rounding=ROUND_HALF_EVEN, context=EXACT)
        if coefficient(q) < BOUND:
            return text(q)
        t -= 1
    return "error overflow"


def ref_add(a: Decimal, b: Decimal) -> str:
    return fit(EXACT.add(a, b), max(scale(a), scale(b)))


def ref_sub(a: Decimal, b: Decimal) -> str:
    return fit(EXACT.subtract(a, b), max(scale(a), scale(b)))


def ref_mul(a: Decimal, b: Decimal) -> str:
    return fit(EXACT.multiply(a, b), min(scale(a) + scale(b), MAX_SCALE))


def ref_div(a: Decimal, b: Decimal) -> str:
    if b == 0:
        return "error division_by_zero"
    ctx = Context(prec=400, rounding=ROUND_05UP, Emax=10**6, Emin=-(10**6), traps=[])
    x = ctx.divide(a, b)
    t = MAX_SCALE
    if not ctx.flags[Inexact]:
        needed = max(0, -x.normalize(context=EXACT).as_tuple().exponent) if x != 0 else 0
        if needed <= MAX_SCALE:
            t = max(needed, scale(a) - scale(b), 0)
    return fit(x, t)


def ref_round(a: Decimal, s: int) -> str:
    if s >= scale(a):
        return text(a)
    return text(a.quantize(unit(s), rounding=ROUND_HALF_EVEN, context=EXACT))


def ref_u64(a: Decimal) -> str:
    if a != a.to_integral_value() or not 0 <= a < 2**64:
        return "none"
    return str(int(a))


def ref_micros(a: Decimal) -> str:
    if a == 0:
        return "0 0"
    product = ref_mul(a, Decimal(1000000))
    if product.startswith("error"):
        return "0 none"
    u = ref_u64(Decimal(ref_round(Decimal(product), 0)))
    return f"0 {u}" if u == "none" else f"{u} {u}"


def ref_norm(a: Decimal) -> str:
    sign, c, s = a.as_tuple().sign, coefficient(a), scale(a)
    if c == 0:
        return "0"
    while s > 0 and c % 10 == 0:
        c, s = c // 10, s - 1
    return text(Decimal((sign, tuple(int(ch) for ch in str(c)), -s)))


def ref_parse(t: str, mode: str) -> str:
    pos = POSITIONAL.fullmatch(t) is not None
    sci = SCIENTIFIC.fullmatch(t) is not None
    if not {"str": pos, "sci": sci, "parse": pos or sci}[mode]:
        return "error invalid_text"
    d = Decimal(t)
    sign, c, s = d.as_tuple().sign, coefficient(d), scale(d)
    if c >= BOUND:
        return "error too_large"
    if s > MAX_SCALE:
        return "error scale_too_large"
    if s < 0:
        if c != 0:
            c *= 10 ** min(-s, 30)  # 10^29 already exceeds 2^96
            if c >= BOUND:
                return "error too_large"
        s = 0
    return text(Decimal((sign, tuple(int(ch) for ch in str(c)), -s)))


def random_decimal(rng: random.Random) -> Decimal:
    s = rng.choice([0, 0, 1, 2, 3, 6, 10, 14, 20, 27, 28, 28, rng.randint(0, 28)])
    kind = rng.random()
    if kind < 0.08:
        c = 0
    elif kind < 0.14:
        c = BOUND - 1 - rng.randint(0, 3)
    elif kind < 0.22:
        c = rng.choice([1, 5, 15, 25]) * 10 ** rng.randint(0, 27)
    else:
        c = rng.getrandbits(rng.choice([1, 4, 8, 20, 32, 50, 63, 64, 65, 80, 90, 94, 96]))
    sign = rng.randint(0, 1)
    return Decimal((sign, tuple(int(ch) for ch in str(c)), -s))


def check(probe, cases: list[tuple[str, str]]):
    got = run_probe(probe, [line for line, _ in cases])
    bad = [(line, want, have) for (line, want), have in zip(cases, got) if want != have]
    assert len(got) == len(cases)
    assert not bad, f"{len(bad)} mismatches, first: {bad[:5]}"


REFS = {"add": ref_add, "sub": ref_sub, "mul": ref_mul, "div": ref_div}


def test_arithmetic(probe):
    rng = random.Random(96)
    cases = []
    for _ in range(4000):
        a, b = random_decimal(rng), random_decimal(rng)
        for op, ref in REFS.items():
            cases.append((f"{op} {text(a)} {text(b)}", ref(a, b)))
        cases.append((f"cmp {text(a)} {text(b)}", str((a > b) - (a < b))))
    check(probe, cases)


def test_round_and_convert(probe):
    rng = random.Random(28)
    cases = []
    for _ in range(4000):
        a = random_decimal(rng)
        if rng.random() < 0.3:  # whole numbers and values near the edges of 64 bits
            a = Decimal(rng.choice([0, 1, 2**64 - 1, 2**64, rng.getrandbits(64)])) * rng.choice(
                [1, -1]
            )
            a = a.quantize(unit(rng.randint(0, 9)), context=EXACT)
        s = rng.randint(0, 28)
        cases.append((f"round {text(a)} {s}", ref_round(a, s)))
        cases.append((f"norm {text(a)}", ref_norm(a)))
        cases.append((f"u64 {text(a)}", ref_u64(a)))
        cases.append((f"micros {text(a)}", ref_micros(a)))
        # A micro-dollar amount one step away from a half.
        m = Decimal(rng.getrandbits(rng.choice([8, 40, 64, 65]))) / Decimal(10**6)
        m = EXACT.add(m, Decimal(rng.choice(["0.0000005", "0.00000049", "0.00000051", "0"])))
        cases.append((f"micros {text(m)}", ref_micros(m)))
    check(probe, cases)


def test_parse(probe):
    rng = random.Random(7)
    cases = []
    alphabet = "0123456789.+-eE"
    for _ in range(3000):
        t = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 10)))
        for mode in ("parse", "str", "sci"):
            cases.append((f"{mode} {t}", ref_parse(t, mode)))
    for _ in range(3000):
        digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 34)))
        point = rng.randint(0, len(digits))
        mantissa = rng.choice(["", "-", "+"]) + digits[:point] + "." + digits[point:]
        if rng.random() < 0.3:
            mantissa = mantissa.replace(".", "") if point else mantissa
        t = mantissa
        if rng.random() < 0.6:
            t += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 40))
        for mode in ("parse", "str", "sci"):
            cases.append((f"{mode} {t}", ref_parse(t, mode)))
    check(probe, cases)


def test_printed_text_reads_back(probe):
    rng = random.Random(1)
    values = [random_decimal(rng) for _ in range(3000)]
    check(probe, [(f"str {text(v)}", text(v)) for v in values])
