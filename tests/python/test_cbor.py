"""Canonical CBOR cross-checked against cbor2: random nested values go through the C++ probe."""

import math
from collections.abc import Mapping
import random
import struct
import subprocess

import cbor2
import pytest


def run_probe(exe, data: bytes) -> subprocess.CompletedProcess:
    return subprocess.run([exe], input=data, capture_output=True, timeout=30)


def canonical(exe, data: bytes) -> bytes:
    result = run_probe(exe, data)
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout


def random_text(rng: random.Random) -> str:
    alphabet = 'ab"\\\t\x00\x7f\u00fc\u6c34\U00010151\ufffd'
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(6)))


def readable(n: int) -> bool:
    """False for the bignums of at most 16 bytes that fall outside the signed 128-bit range."""
    return not (2**127 <= n < 2**128 or -(2**128) <= n < -(2**127))


def random_int(rng: random.Random) -> int:
    while True:
        bits = rng.choice([3, 8, 16, 32, 64, 65, 100, 127, 128, 140])
        n = rng.randrange(-(2**bits), 2**bits)
        if readable(n):
            return n


def random_float(rng: random.Random) -> float:
    choice = rng.randrange(4)
    if choice == 0:
        return rng.choice([0.0, -0.0, 1.5, 0.1, 65504.0, 65520.0, math.inf, -math.inf, 2.0**-24])
    if choice == 1:  # a value a half holds exactly
        return struct.unpack("<e", struct.pack("<H", rng.randrange(0x7C00)))[0]
    if choice == 2:  # a value a single holds exactly
        return struct.unpack("<f", struct.pack("<I", rng.randrange(0x7F800000)))[0]
    f = struct.unpack("<d", rng.randbytes(8))[0]
    return f if not math.isnan(f) else 1.0


def random_key(rng: random.Random, text_keys_only: bool):
    if text_keys_only:
        return random_text(rng) + rng.choice(["", "x", "yy", "zzz" * 10])
    return rng.choice([random_text, random_int, lambda r: r.randbytes(r.randrange(4))])(rng)


def random_value(rng: random.Random, depth: int, text_keys_only: bool):
    kinds = ["int", "float", "text", "bytes", "simple"]
    if depth < 5:
        kinds += ["list", "dict", "dict", "tag"]
    kind = rng.choice(kinds)
    if kind == "int":
        return random_int(rng)
    if kind == "float":
        return random_float(rng)
    if kind == "text":
        return random_text(rng)
    if kind == "bytes":
        return rng.randbytes(rng.randrange(20))
    if kind == "simple":
        return rng.choice([None, True, False])
    if kind == "tag":
        # Tags cbor2 reads back as themselves (no semantic tag it would interpret).
        return cbor2.CBORTag(
            rng.choice([7, 40, 1000, 2**40]), random_value(rng, depth + 1, text_keys_only)
        )
    if kind == "list":
        return [random_value(rng, depth + 1, text_keys_only) for _ in range(rng.randrange(6))]
    return {
        random_key(rng, text_keys_only): random_value(rng, depth + 1, text_keys_only)
        for _ in range(rng.randrange(8))
    }


def same(a, b) -> bool:
    """Structural equality with floats compared bit for bit and key order ignored."""
    if isinstance(a, float) or isinstance(b, float):
        return type(a) is type(b) and struct.pack("<d", a) == struct.pack("<d", b)
    # cbor2 may read maps as frozendict and arrays as tuples (where they must be hashable).
    if isinstance(a, (list, tuple)):
        return isinstance(b, (list, tuple)) and len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, Mapping):
        return isinstance(b, Mapping) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, cbor2.CBORTag):
        return isinstance(b, cbor2.CBORTag) and a.tag == b.tag and same(a.value, b.value)
    return type(a) is type(b) and a == b


def assert_maps_in_bytewise_order(data: bytes) -> None:
    """Every map in `data` lists its keys by the bytes of their canonical encodings."""

    def walk(v):
        if isinstance(v, Mapping):
            encoded = [cbor2.dumps(k, canonical=True) for k in v]
            assert encoded == sorted(encoded)
            for x in v.values():
                walk(x)
        elif isinstance(v, (list, tuple)):
            for x in v:
                walk(x)
        elif isinstance(v, cbor2.CBORTag):
            walk(v.value)

    walk(cbor2.loads(data))


@pytest.mark.parametrize("seed", range(20))
def test_random_values_read_back_and_are_sorted_bytewise(probe, seed):
    rng = random.Random(seed)
    value = [random_value(rng, 0, text_keys_only=False) for _ in range(40)]
    out = canonical(probe("cbor_probe"), cbor2.dumps(value))
    assert same(cbor2.loads(out), value)
    assert_maps_in_bytewise_order(out)
    # Canonical bytes are a fixed point.
    assert canonical(probe("cbor_probe"), out) == out


@pytest.mark.parametrize("seed", range(20))
def test_text_keyed_values_match_cbor2_canonical(probe, seed):
    # With text keys only, cbor2's length-first rule and the bytewise rule give the same order,
    # so the whole encoding (shortest heads, floats and bignums included) must agree.
    rng = random.Random(1000 + seed)
    value = [random_value(rng, 0, text_keys_only=True) for _ in range(40)]
    assert canonical(probe("cbor_probe"), cbor2.dumps(value)) == cbor2.dumps(value, canonical=True)


def test_bytewise_order_differs_from_length_first(probe):
    # 1000 (3 bytes) before "a" (2 bytes), and 24 before -1: heads decide, not lengths.
    value = {"a": 1, 1000: 2, -1: 3, 24: 4}
    out = canonical(probe("cbor_probe"), cbor2.dumps(value))
    assert list(cbor2.loads(out)) == [24, 1000, -1, "a"]


def test_indefinite_and_long_forms_read(probe):
    # {_ "b": [_ 1], "a": (_ "x", "y")} with a long head for 1.
    data = bytes.fromhex("bf 6162 9f 1801 ff 6161 7f 6178 6179 ff ff")
    out = canonical(probe("cbor_probe"), data)
    assert out == cbor2.dumps({"a": "xy", "b": [1]}, canonical=True)


def test_nan_is_written_as_a_half(probe):
    assert canonical(probe("cbor_probe"), cbor2.dumps(math.nan)) == bytes.fromhex("f97e00")


@pytest.mark.parametrize("n", [2**127 - 1, -(2**127), 2**128, -(2**128) - 1, 2**64, -(2**64) - 1])
def test_integers_at_the_edges_of_the_128_bit_range(probe, n):
    assert cbor2.loads(canonical(probe("cbor_probe"), cbor2.dumps(n))) == n


@pytest.mark.parametrize("n", [2**127, 2**128 - 1, -(2**127) - 1, -(2**128)])
def test_short_bignums_outside_the_128_bit_range_fail(probe, n):
    result = run_probe(probe("cbor_probe"), cbor2.dumps(n))
    assert result.returncode == 1
    assert result.stderr.decode() == (
        'could not decode canonical CBOR: Semantic(Some(0), "integer too large")\n'
    )


@pytest.mark.parametrize(
    "data, prefix",
    [
        (b"", "could not decode canonical CBOR: Io("),
        (bytes.fromhex("5b1000000000000000"), "could not decode canonical CBOR: Io("),
        (bytes.fromhex("ff"), "could not decode canonical CBOR: Syntax(0)"),
        (bytes.fromhex("62c080"), "could not decode canonical CBOR: Semantic(Some(0), "),
        (bytes([0x81] * 257 + [0]), "could not decode canonical CBOR: RecursionLimitExceeded"),
    ],
)
def test_failures(probe, data, prefix):
    result = run_probe(probe("cbor_probe"), data)
    assert result.returncode == 1
    assert result.stderr.decode().startswith(prefix)
