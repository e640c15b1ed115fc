"""The qm-interpose program shipped in the package: it refuses rather than run unconfined."""

import importlib.resources
import os
import subprocess

import pytest


def interposer():
    return str(importlib.resources.files("quillmarsh") / "qm-interpose")


def test_the_package_ships_it():
    assert os.access(interposer(), os.X_OK)


def test_it_refuses_without_its_variables():
    done = subprocess.run(
        [interposer(), "/bin/true"], capture_output=True, env={"PATH": "/usr/bin:/bin"}, check=False
    )
    assert done.returncode == 126
    assert done.stderr == (
        b"qm-interpose: refusing to run the command: QUILLMARSH_CONFINE_READ is not set\n"
    )


def test_it_runs_a_command_inside_its_roots(tmp_path):
    (tmp_path / "in.txt").write_text("inside")
    env = {
        "PATH": "/usr/bin:/bin",
        "QUILLMARSH_CONFINE_READ": str(tmp_path),
        "QUILLMARSH_CONFINE_WRITE": "",
        "QUILLMARSH_CONFINE_CONNECT": "",
    }
    done = subprocess.run(
        [interposer(), "/bin/cat", str(tmp_path / "in.txt"), "/etc/hostname"],
        capture_output=True,
        env=env,
        check=False,
    )
    if done.returncode == 126:
        assert b"this kernel has no Landlock" in done.stderr
        pytest.skip("this kernel has no Landlock")
    assert done.stdout == b"inside"
    assert b"Permission denied" in done.stderr
