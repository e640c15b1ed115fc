"""The `.pth` roots a run reads before it starts children, kept between runs: every change to a
site directory's `.pth` files (added, edited in place with its times put back, replaced,
removed) is read again, and a look taken just after a change is not kept at all; the editable
installs' finders, looked for again whenever the modules' names change."""

import os
import sys
import time
import types

import pytest

from quillmarsh import _pinned

OLD = time.time_ns() - 3600 * 10**9  # an hour ago: long settled


@pytest.fixture
def site(tmp_path, monkeypatch):
    """A site directory of its own, the only one the host's site reading sees."""
    directory = tmp_path / "site-packages"
    directory.mkdir()
    monkeypatch.setattr(_pinned, "_site_directories", lambda: [str(directory)])
    monkeypatch.setattr(_pinned, "_pth_kept", {})
    return directory


def settle(*paths):
    for path in paths:
        os.utime(path, ns=(OLD, OLD))


def listings(monkeypatch):
    """Counts the site directory's listings from here on."""
    seen = []
    real = os.listdir

    def counted(path):
        seen.append(path)
        return real(path)

    monkeypatch.setattr(_pinned.os, "listdir", counted)
    return seen


def write(path, text):
    path.write_text(text)
    return path


def add(site):
    write(site / "b.pth", "/added\n")
    settle(site / "b.pth", site)


def edit_in_place(site):
    # The same size, the old times put back: only the change time tells.
    write(site / "a.pth", "/other\n")
    settle(site / "a.pth")


def replace(site):
    write(site / "new.tmp", "/swaps\n")
    os.replace(site / "new.tmp", site / "a.pth")
    settle(site / "a.pth", site)


def remove(site):
    (site / "a.pth").unlink()
    settle(site)


@pytest.mark.parametrize(
    "change, expected",
    [
        (add, ["/first", "/added"]),
        (edit_in_place, ["/other"]),
        (replace, ["/swaps"]),
        (remove, []),
    ],
)
def test_a_change_to_the_pth_files_is_read_again(site, monkeypatch, change, expected):
    # Keep a look however recent the change it saw, and change things a few clock ticks later.
    monkeypatch.setattr(_pinned, "_PTH_SETTLE_NS", 0)
    settle(write(site / "a.pth", "/first\n"), site)
    time.sleep(0.05)
    assert _pinned.host_pth_roots() == ["/first"]
    seen = listings(monkeypatch)
    assert _pinned.host_pth_roots() == ["/first"]
    assert seen == [], "an unchanged site directory is listed again"
    time.sleep(0.05)
    change(site)
    assert _pinned.host_pth_roots() == expected


def test_a_fresh_change_is_not_kept(site, monkeypatch):
    write(site / "a.pth", "/first\n")  # written now: within the file system's clock tick
    seen = listings(monkeypatch)
    assert _pinned.host_pth_roots() == ["/first"]
    assert _pinned.host_pth_roots() == ["/first"]
    assert len(seen) == 2, "a look taken just after a change was kept"
    write(site / "a.pth", "/later\n")
    assert _pinned.host_pth_roots() == ["/later"]


def finder(name, mapping=None, namespaces=None):
    module = types.ModuleType(name)
    if mapping is not None:
        module.MAPPING = mapping
    if namespaces is not None:
        module.NAMESPACES = namespaces
    return module


def add_finder(modules):
    modules["__editable___qmb_0_1_finder"] = finder("b", {"qmb": "/roots/b"})


def drop_finder(modules):
    del modules["__editable___qma_0_1_finder"]


def swap_finder(modules):
    # The same name, another module: the set of names is unchanged.
    modules["__editable___qma_0_1_finder"] = finder("a2", {"qma": "/roots/a2"})


def edit_mapping(modules):
    modules["__editable___qma_0_1_finder"].MAPPING["qmc"] = "/roots/c"


def swap_for_same_count(modules):
    # One module out and another in: as many names as before, not the same ones.
    del modules["__editable___qma_0_1_finder"]
    modules["__editable___qmn_0_1_finder"] = finder("n", None, {"qmn": ["/roots/n"]})


@pytest.mark.parametrize(
    "change, expected",
    [
        (add_finder, ["/roots/a", "/roots/b"]),
        (drop_finder, []),
        (swap_finder, ["/roots/a2"]),
        (edit_mapping, ["/roots/a", "/roots/c"]),
        (swap_for_same_count, ["/roots/n"]),
    ],
)
def test_the_editable_roots_follow_every_change_to_the_modules(monkeypatch, change, expected):
    """The finders' names are looked for again only when the modules' names changed; every
    change a later run could see is seen."""
    modules = dict(sys.modules)
    modules["__editable___qma_0_1_finder"] = finder("a", {"qma": "/roots/a"})
    monkeypatch.setattr(sys, "modules", modules)
    assert _pinned.host_editable_roots() == ["/roots/a"]
    assert _pinned.host_editable_roots() == ["/roots/a"]
    change(modules)
    assert sorted(_pinned.host_editable_roots()) == expected


@pytest.mark.parametrize("relative", [False, True], ids=["absolute", "relative"])
def test_the_import_path_follows_sys_path_and_the_working_directory(
    tmp_path, monkeypatch, relative
):
    """The import path made absolute is kept while the entries are the same; a changed entry,
    and for a relative entry a changed working directory, are seen at once."""
    for name in ("a", "b"):
        (tmp_path / name).mkdir()
    monkeypatch.chdir(tmp_path / "a")
    entry = "lib" if relative else "/opt/lib"
    path = [entry, "", "/opt/lib/../other"]
    monkeypatch.setattr(sys, "path", path)
    first = str(tmp_path / "a" / "lib") if relative else "/opt/lib"
    assert _pinned.host_import_path() == [first, "/opt/other"]
    _pinned.host_import_path().append("/changed by a caller")
    assert _pinned.host_import_path() == [first, "/opt/other"]
    monkeypatch.chdir(tmp_path / "b")
    moved = str(tmp_path / "b" / "lib") if relative else "/opt/lib"
    assert _pinned.host_import_path() == [moved, "/opt/other"]
    path.append("/opt/third")
    assert _pinned.host_import_path() == [moved, "/opt/other", "/opt/third"]
    path[0] = "/opt/first"
    assert _pinned.host_import_path() == ["/opt/first", "/opt/other", "/opt/third"]
