"""The confinement tests once more as the user nobody."""

import pathlib

# Every file of the confinement tests but this one.
CONFINEMENT_TESTS = sorted(
    str(path)
    for path in pathlib.Path(__file__).parent.glob("test_confinement_*.py")
    if path.name != pathlib.Path(__file__).name
)


def test_the_tables_hold_for_an_unprivileged_user(as_nobody):
    """The confinement tests, run once more by the user nobody (all but the editable install,
    which installs a package): the view is built from user namespaces of its own, and the
    tables hold there too."""
    assert as_nobody(["-c", "import os; print(os.geteuid())"]).stdout == "65534\n"
    done = as_nobody(
        ["-m", "pytest", "-p", "no:cacheprovider", f"--basetemp={as_nobody.work}/tests"]
        + [*CONFINEMENT_TESTS, "-q", "-k", "not unprivileged and not editable"],
        cwd=as_nobody.work,
    )
    summary = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else done.stderr
    failed = [line for line in done.stdout.splitlines() if line.startswith("FAILED")]
    assert done.returncode == 0, "\n".join(failed) or done.stdout[-4000:] + done.stderr[-4000:]
    assert " passed" in summary and "skipped" not in summary, summary
