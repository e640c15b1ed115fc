"""BLAKE3 cross-checked against the `blake3` package on random inputs of many lengths."""

import random
import struct
import subprocess

import blake3
import pytest

BLOCK = 64
CHUNK = 1024


def _lengths() -> list[int]:
    lengths = set(range(0, 3 * BLOCK + 2))
    for chunks in (1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100):
        for delta in (-BLOCK - 1, -BLOCK, -1, 0, 1, BLOCK, BLOCK + 1):
            lengths.add(chunks * CHUNK + delta)
    # Around the 256-chunk spans the one-shot hash reduces at once, and runs of them.
    for chunks in (255, 256, 257, 511, 512, 513, 767, 768, 1023, 1024, 1025, 1280):
        for delta in (-1, 0, 1):
            lengths.add(chunks * CHUNK + delta)
    lengths.update({12345, 99999, 1 << 20, (1 << 20) + 1, 3 * (1 << 20) - 7})
    return sorted(n for n in lengths if n >= 0)


LENGTHS = _lengths()


@pytest.fixture(scope="module")
def inputs() -> list[bytes]:
    rng = random.Random(20240611)
    return [rng.randbytes(n) for n in LENGTHS]


def _run(exe: str, args: list[str], data: list[bytes]) -> list[str]:
    stream = b"".join(struct.pack("<Q", len(d)) + d for d in data)
    out = subprocess.run([exe, "--batch", *args], input=stream, capture_output=True, check=True)
    return out.stdout.decode().split()


def _check(got: list[str], data: list[bytes]) -> None:
    assert len(got) == len(data)
    bad = [len(d) for d, h in zip(data, got) if h != blake3.blake3(d).hexdigest()]
    assert bad == [], f"wrong digests for lengths {bad}"


def test_one_shot(probe, inputs):
    _check(_run(probe("blake3_probe"), [], inputs), inputs)


@pytest.mark.parametrize("piece", [1, 13, 64, 1000, 1024, 4097])
def test_incremental_pieces(probe, inputs, piece):
    # Feeding a byte at a time is slow for the largest inputs; they are covered by larger pieces.
    data = [d for d in inputs if piece > 1 or len(d) <= 200_000]
    _check(_run(probe("blake3_probe"), ["--split", str(piece)], data), data)


def test_every_kernel(probe, inputs):
    exe = probe("blake3_probe")
    kernels = subprocess.run([exe, "--kernels"], capture_output=True, text=True, check=True)
    names = kernels.stdout.split()
    assert "portable" in names
    for name in names:
        _check(_run(exe, ["--kernel", name], inputs), inputs)


def test_whole_stdin(probe):
    data = random.Random(7).randbytes(5 * CHUNK + 3)
    out = subprocess.run([probe("blake3_probe")], input=data, capture_output=True, check=True)
    assert out.stdout.decode().strip() == blake3.blake3(data).hexdigest()
