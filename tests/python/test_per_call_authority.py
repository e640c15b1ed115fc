"""Each call of a turn is handed its own tool's authority only: a served reasoner calls two
process tools in one turn, and each call's child reports what it holds (its directories, its
secrets), reads the other call's directory and makes a request through its proxy. Run as a
program of its own (per_call_driver.py), in a view and under the filter alone, as root and as
nobody; what reached the listener is what the host saw."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest
from confinement_support import MECHANISM, NO_VIEW, needs_the_interposer
from conftest import NOBODY
from run_support import skip_or_fail_in_ci

DRIVER = pathlib.Path(__file__).with_name("per_call_driver.py")


@pytest.fixture(params=["root", "nobody"])
def user(request):
    if request.param == "nobody":
        return request.getfixturevalue("as_nobody")
    return None


@pytest.fixture(params=["view", "filter"])
def mechanism(request):
    needs_the_interposer()
    if request.param == "view" and MECHANISM != "view":
        skip_or_fail_in_ci(f"{NO_VIEW}: no view on this host")
    return request.param


def run_driver(mechanism, user, base):
    """Runs the driver in a working directory of its own under `base`, with the data beside it;
    its JSON."""
    work, data = base / f"per-call-{mechanism}", base / f"per-call-data-{mechanism}"
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(data, ignore_errors=True)
    work.mkdir()
    for name in ("a", "b"):
        (data / name).mkdir(parents=True)
        (data / name / "in.txt").write_text(f"in {name}")
    shutil.copy(DRIVER, work / DRIVER.name)
    args = [str(work / DRIVER.name), mechanism, str(data)]
    if user is None:
        done = subprocess.run(
            [sys.executable, *args],
            cwd=work,
            env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "PYTHONDONTWRITEBYTECODE": "1"},
            capture_output=True,
            text=True,
            timeout=600,
            check=False,
        )
    else:
        for path in [work, data, *data.rglob("*"), *work.rglob("*")]:
            os.chown(path, NOBODY, NOBODY)
        done = user(args, cwd=work, timeout=600, env={"PYTHONDONTWRITEBYTECODE": "1"})
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout), data


def test_each_call_of_a_turn_holds_its_own_authority_only(mechanism, user, tmp_path):
    base = user.work if user else tmp_path
    assert not base.resolve().is_relative_to("/tmp"), f"{base} lies under /tmp"
    got, data = run_driver(mechanism, user, base)
    a, b = str(data / "a"), str(data / "b")
    denied = {"PermissionError", "FileNotFoundError"}

    # A file tool and a network tool holding a secret.
    case = got["file+network"]
    assert case["succeeded"], case["failure"]
    reader, fetch = case["probes"]
    assert reader["dirs"] == [a] and reader["secrets"] == [] and not reader["proxy"], reader
    assert reader["reads"]["a"] == "in a" and reader["reads"]["b"] in denied, reader
    assert reader["request"] != "ok", reader
    assert fetch["dirs"] == [] and fetch["secrets"] == ["QUILLMARSH_SECRET_TRACKER_KEY"], fetch
    assert fetch["proxy"] and fetch["request"] == "ok", fetch
    assert {fetch["reads"]["a"], fetch["reads"]["b"]} <= denied, fetch
    # Only the network tool's request reached the host.
    assert case["heard"] == ["/fetch"], case["heard"]
    port = [c for c in case["calls"][0] if c["tool"] == "fetch"][0]["held"][0]
    assert case["calls"] == [
        [
            {"tool": "read_dir", "held": [f"fs:read:{a}/**"]},
            {"tool": "fetch", "held": [port, "secret:read:TRACKER_KEY"]},
        ]
    ], case["calls"]
    assert port.startswith("net:connect:127.0.0.1:")

    # Two calls of one file tool on different directories.
    case = got["two-dirs"]
    assert case["succeeded"], case["failure"]
    first, second = case["probes"]
    assert first["dirs"] == [a] and first["reads"]["a"] == "in a", first
    assert first["reads"]["b"] in denied, first
    assert second["dirs"] == [b] and second["reads"]["b"] == "in b", second
    assert second["reads"]["a"] in denied, second
    assert case["heard"] == [], case["heard"]
    assert [c["held"] for c in case["calls"][0]] == [[f"fs:read:{a}/**"], [f"fs:read:{b}/**"]]

    # A tool holding a secret beside one holding nothing.
    case = got["secret+plain"]
    assert case["succeeded"], case["failure"]
    keyed, plain = case["probes"]
    assert keyed["secrets"] == ["QUILLMARSH_SECRET_TRACKER_KEY"], keyed
    assert plain["secrets"] == [] and plain["dirs"] == [] and not plain["proxy"], plain
    assert [c["held"] for c in case["calls"][0]] == [["secret:read:TRACKER_KEY"], []]
    assert not any(c["secret_shown"] for c in got.values() if "secret_shown" in c)


def test_another_local_process_cannot_use_a_running_calls_proxy(mechanism, user, tmp_path):
    """While a call waits on its own request, another local process (the user nobody, or
    another process of nobody's) tries the call's proxy without the call's credential and with
    a made-up one: under the filter (the proxy on the host's loopback) each gets 407, is
    recorded as a refused connection of the call, and reaches nothing; in a view there is no
    such port on the host at all."""
    base = user.work if user else tmp_path
    got, _ = run_driver(mechanism, user, base)
    case = got["outsider"]
    assert case["succeeded"], case["failure"]
    tried = case["tried"]
    assert tried and len(tried) == 2, tried
    if mechanism == "filter":
        assert all(
            t.startswith("HTTP/1.1 407 quillmarsh: this proxy serves one call") for t in tried
        )
        refused = [c for c in case["connections"] if not c["admitted"]]
        assert len(refused) == 2, case["connections"]
    else:
        assert not any(" 200 " in t for t in tried), tried
    assert [c for c in case["connections"] if c["admitted"]], case["connections"]
    # The listener heard the call's own request only, never the outsider's.
    assert [p for p in case["heard"] if not p.startswith("/outsider-")] == [], case["heard"]
