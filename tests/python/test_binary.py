"""The installed binaries, read from their ELF tables: the extension exports its entry point and
nothing else, carries its own SQLite, and neither it nor the interposer needs a library beyond
the C and C++ run times."""

import importlib.resources
import struct

import pytest

from quillmarsh import _quillmarsh as qm

SHT_DYNAMIC = 6
SHT_DYNSYM = 11
DT_NEEDED = 1
SHN_UNDEF = 0
STB_GNU_UNIQUE = 10

# What every Linux system has, and what a manylinux wheel may rely on.
RUN_TIMES = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2"}


class Elf:
    """The dynamic tables of a 64-bit little-endian ELF file."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        assert self.data[:6] == b"\x7fELF\x02\x01", f"{path} is not a 64-bit little-endian ELF file"
        (shoff,) = struct.unpack_from("<Q", self.data, 0x28)
        shentsize, shnum = struct.unpack_from("<HH", self.data, 0x3A)
        # (type, offset, size, link, entry size) of each section
        self.sections = []
        for i in range(shnum):
            fields = struct.unpack_from("<IIQQQQIIQQ", self.data, shoff + i * shentsize)
            self.sections.append((fields[1], fields[4], fields[5], fields[6], fields[9]))

    def _text(self, table, offset):
        start = self.sections[table][1] + offset
        return self.data[start : self.data.index(b"\0", start)].decode()

    def _entries(self, kind, layout):
        for type_, offset, size, link, entsize in self.sections:
            if type_ == kind:
                for at in range(offset, offset + size, entsize):
                    yield link, struct.unpack_from(layout, self.data, at)

    def dynamic_symbols(self):
        """(name, binding, defined) of each dynamic symbol."""
        return [
            (self._text(link, name), info >> 4, shndx != SHN_UNDEF)
            for link, (name, info, _, shndx, _, _) in self._entries(SHT_DYNSYM, "<IBBHQQ")
        ]

    def needed(self):
        return {
            self._text(link, value)
            for link, (tag, value) in self._entries(SHT_DYNAMIC, "<qQ")
            if tag == DT_NEEDED
        }


def package_file(name):
    return str(importlib.resources.files("quillmarsh") / name)


def test_the_extension_exports_its_entry_point_only():
    symbols = Elf(qm.__file__).dynamic_symbols()
    assert [name for name, _, defined in symbols if defined] == ["PyInit__quillmarsh"]
    # A GNU-unique symbol would be shared with every other library that defines it.
    assert [name for name, binding, _ in symbols if binding == STB_GNU_UNIQUE] == []


@pytest.mark.parametrize("path", [qm.__file__, package_file("qm-interpose")])
def test_the_binaries_need_only_the_c_and_cpp_run_times(path):
    assert Elf(path).needed() <= RUN_TIMES


def test_the_extension_carries_sqlite_and_shares_none_of_it():
    # Linked in, not looked up: no SQLite symbol in the dynamic table, defined or wanted...
    symbols = Elf(qm.__file__).dynamic_symbols()
    assert [name for name, _, _ in symbols if "sqlite" in name.lower()] == []
    # ...and the library itself inside, its file header text with it.
    with open(qm.__file__, "rb") as f:
        assert b"SQLite format 3" in f.read()
