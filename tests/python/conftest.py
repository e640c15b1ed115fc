"""Shared fixtures: the built extension and the C++ probes used for reference cross-checks.

Every test's temporary directory lies outside /tmp (under $QM_TEST_TMP, else /var/tmp): a child's
view has a private /tmp of its own, so a fixture there would show a tool an empty directory, or
let it list what the view would otherwise hide."""

import os
import pathlib
import shutil
import tempfile

import pytest
from run_support import purelib, skip_or_fail_in_ci

# Where the session's base directory lies when no --basetemp is given.
SCRATCH = os.environ.get("QM_TEST_TMP", "/var/tmp")


def pytest_configure(config):
    if config.option.basetemp is None:
        config.option.basetemp = tempfile.mkdtemp(prefix="quillmarsh-pytest-", dir=SCRATCH)
        config.made_basetemp = config.option.basetemp


def pytest_unconfigure(config):
    made = getattr(config, "made_basetemp", None)
    if made:
        shutil.rmtree(made, ignore_errors=True)


@pytest.fixture(scope="session")
def probe():
    build = os.environ.get("QM_BUILD_DIR")
    if not build:
        pytest.skip("QM_BUILD_DIR is not set: the C++ probes are not built")

    def path(name: str) -> str:
        exe = pathlib.Path(build) / name
        if not exe.exists():
            pytest.skip(f"probe {name} is not built in {build}")
        return str(exe)

    return path


NOBODY = 65534


def package_environment(interpreter, where, wheel):
    """A virtual environment of `interpreter` at `where` holding this package from `wheel`, and
    this environment's other packages (pytest, bubblewrap, setuptools) on its path after its
    own; its interpreter."""
    import subprocess
    import sys

    subprocess.run([interpreter, "-m", "venv", "--without-pip", str(where)], check=True)
    python = str(where / "bin" / "python")
    subprocess.run(
        [sys.executable, "-m", "pip", "--python", python, "install", "-q", "--no-deps", wheel],
        check=True,
        capture_output=True,
    )
    ours = next(p for p in sys.path if p.endswith("site-packages"))
    pathlib.Path(purelib(python), "outer.pth").write_text(ours + "\n")
    return python


def wheel_of_this_package():
    """The repository's wheel of this package (tools/setup.sh builds it), or a skip (a failure
    under CI=true)."""
    wheels = sorted((pathlib.Path(__file__).parents[2] / "dist").glob("quillmarsh-*.whl"))
    if not wheels:
        skip_or_fail_in_ci("no wheel of this package in dist/ (tools/setup.sh builds one)")
    return wheels[-1]


@pytest.fixture(scope="session")
def package_python(tmp_path_factory):
    """The interpreter of a virtual environment of this interpreter's installation, holding this
    package from its wheel: a place to install other packages into."""
    import sys

    wheel = wheel_of_this_package()
    return package_environment(sys._base_executable, tmp_path_factory.mktemp("env") / "venv", wheel)


@pytest.fixture(scope="session")
def as_nobody():
    """Runs a command as the user nobody (no groups), in an environment it can read: a virtual
    environment of an interpreter of this one's version that nobody can run, holding this
    package from the repository's wheel, and this environment's other packages (pytest,
    bubblewrap) on its path after its own. Only root can switch users: skipped otherwise, and
    failed under CI=true, whose suite must run as root."""
    import subprocess
    import sys

    if os.geteuid() != 0:
        skip_or_fail_in_ci(
            f"only root can run a command as nobody, and this suite runs as uid {os.geteuid()}"
        )
    if not shutil.which("setpriv"):
        skip_or_fail_in_ci("no setpriv to run a command as nobody (util-linux)")
    wheel = wheel_of_this_package()
    switch = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    candidates = [sys._base_executable, f"/usr/bin/{version}", f"/usr/local/bin/{version}"]
    # Whether nobody may run it, by its real user: every directory on the way searchable.
    runnable = [
        c
        for c in candidates
        if subprocess.run([*switch, "/bin/sh", "-c", 'test -x "$0"', c], check=False).returncode
        == 0
    ]
    if not runnable:
        skip_or_fail_in_ci(f"no {version} interpreter that nobody can run")
    # Out of pytest's own temporary directory, which only its user may enter.
    home = pathlib.Path(tempfile.mkdtemp(prefix="qm-nobody-", dir=SCRATCH))
    os.chmod(home, 0o755)
    python = package_environment(runnable[0], home / "venv", wheel)
    work = home / "work"
    work.mkdir()
    os.chown(work, NOBODY, NOBODY)

    def run(args, **kwargs):
        env = {"PATH": "/usr/bin:/bin", "HOME": str(work), "LANG": "C.UTF-8"}
        env.update(kwargs.pop("env", {}))
        return subprocess.run(
            [*switch, python, *args],
            env=env,
            capture_output=True,
            text=True,
            check=False,
            **kwargs,
        )

    run.work = work
    run.python = python
    yield run
    shutil.rmtree(home, ignore_errors=True)


USER_TOOLS = """
import quillmarsh


def echo(text: str) -> str:
    return f"echo({text})"


def upper(text: str) -> str:
    return text.upper()


def merge(texts: list[str]) -> str:
    return "+".join(sorted(texts))


# The names of the `nap` calls that saw `stop_requested()`, in this interpreter.
STOPPED = []


def nap(text: str) -> str:
    # Sleeps `text` seconds, or until told to stop, looking every 20 ms.
    import time

    until = time.monotonic() + float(text)
    while time.monotonic() < until:
        if quillmarsh.stop_requested():
            STOPPED.append(quillmarsh.current_call().name)
            return "stopped"
        time.sleep(0.02)
    return "slept"


def listing(text: str) -> list[str]:
    return [part for part in text.split(",") if part]


def mixed(text: str) -> list[object]:
    return [text, 1]


def joined(texts: list[str]) -> str:
    return "|".join(texts)


def spend(text: str) -> str:
    tokens_in, tokens_out = (int(part) for part in text.split(","))
    quillmarsh.report_usage(tokens_in=tokens_in, tokens_out=0)
    quillmarsh.report_usage(tokens_in=0, tokens_out=tokens_out)
    return f"spent {text}"
"""


@pytest.fixture
def user_tools(tmp_path, monkeypatch):
    """The module `qm_user_tools` in a working directory of its own, importable by this
    interpreter and by child interpreters (whose working directory is the host's)."""
    import sys

    (tmp_path / "qm_user_tools.py").write_text(USER_TOOLS)
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    sys.modules.pop("qm_user_tools", None)
    import qm_user_tools

    yield qm_user_tools
    sys.modules.pop("qm_user_tools", None)


# The confinement tests' fixtures (tests/python/test_confinement_*.py), here so that every file of
# them finds them; imported last, since their module imports from this one.
from confinement_support import mechanism, site, swap_site  # noqa: F401


@pytest.fixture
def keys(tmp_path):
    """Two key files, alice's and mallory's, and their public keys: the approvers of the gate
    tests, one named by the policy and one not."""
    from quillmarsh import _keys

    made = {}
    for who in ("alice", "mallory"):
        path = tmp_path / f"{who}.key"
        made[who] = (path, _keys.keygen(path))
    return made
