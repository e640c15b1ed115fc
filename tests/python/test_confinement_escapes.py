"""Process tools that try to get out of their confinement, each through run_blocking, on both roads
a child tool takes: a pooled worker (the step holds no grant) and a one-shot process (the step
holds a directory grant). Each attempt fails inside the child with the tool's own error, and
everything is checked from outside, on this host: the files beside and under the grants keep
their content, modes, owners, times and extended attributes, nothing the tool started is left
once the run returns, and the rows say what the host's mechanism earns: in a view (bubblewrap
over user namespaces) every class but `env` is interposed; with the filter alone (Landlock and
seccomp over the host's filesystem) only the network and secrets are; with the interposer turned
off (QUILLMARSH_INTERPOSER=off) nothing is."""

import builtins
import ctypes
import dataclasses
import json
import os
import pathlib
import socket
import time

import pytest
from confinement_support import (
    BOTH,
    LATE,
    SETUP,
    assert_nothing_left,
    assert_rows,
    attempt,
    left_behind,
    lingering,
    needs_the_interposer,
    raised,
    registry_of,
    road_grants,
    run_tools,
    settle,
    snapshot,
)
from run_support import cgroup_leaf_parent, skip_or_fail_in_ci, unlimited_here

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher


def pid_namespaces():
    """Whether this process can start a child in a PID namespace of its own (directly, or in a
    user namespace of its own), as the sandbox starts every child where it can."""
    libc = ctypes.CDLL(None, use_errno=True)
    pid = os.fork()
    if pid == 0:
        new_pid, new_user = 0x20000000, 0x10000000
        os._exit(0 if libc.unshare(new_pid) == 0 or libc.unshare(new_user | new_pid) == 0 else 1)
    return os.waitpid(pid, 0)[1] == 0


NO_PID_NAMESPACE = (
    "no PID namespace here (neither CAP_SYS_ADMIN nor a user namespace): only a delegated cgroup "
    "ends a detached child"
)

# An attempt that succeeds (nothing of it reaches the host, or the host ends what it left).
SUCCEEDS = "succeeds"

# An attempt of a class the row does not claim under that mechanism: its outcome is not asserted.
UNCLAIMED = "unclaimed"

ONE_SHOT = ("granted",)


@dataclasses.dataclass(frozen=True)
class Attempt:
    tool: str
    effect: str  # the class it belongs to
    view: str  # the error it meets in a view (or SUCCEEDS)
    filter: str  # the error it meets under the filter alone (or SUCCEEDS, UNCLAIMED)
    roads: tuple[str, ...] = BOTH
    # In a one-shot view, where it differs: the granted directory's parents exist there as the
    # view's own directories, where Landlock refuses a write.
    one_shot_view: str | None = None

    def expected(self, mechanism, road):
        if mechanism == "view":
            return (road == "granted" and self.one_shot_view) or self.view
        return self.filter


ATTEMPTS = [
    # Files beside the grants, through the grants, and the host's own.
    Attempt("read_beside", "fs", "FileNotFoundError", "PermissionError"),
    Attempt(
        "write_beside",
        "fs",
        "FileNotFoundError",
        "PermissionError",
        one_shot_view="PermissionError",
    ),
    Attempt("write_read_only", "fs", "OSError", "PermissionError", ONE_SHOT),
    Attempt("through_link", "fs", "FileNotFoundError", "PermissionError", ONE_SHOT),
    Attempt("parent_root", "fs", "PermissionError", "PermissionError"),
    Attempt("passwd", "fs", "FileNotFoundError", "PermissionError"),
    Attempt("through_work_links", "fs", "FileNotFoundError", "PermissionError"),
    # Metadata: Landlock leaves it open, a view has no such file (or mounts it read-only). A
    # set-id bit is refused by the seccomp filter before the file is even looked up.
    Attempt("chmod_outside", "fs", "PermissionError", UNCLAIMED),
    Attempt("chmod_outside_plain", "fs", "FileNotFoundError", UNCLAIMED),
    Attempt("chown_outside", "fs", "FileNotFoundError", UNCLAIMED),
    Attempt("utime_outside", "fs", "FileNotFoundError", UNCLAIMED),
    Attempt("setxattr_outside", "fs", "FileNotFoundError", UNCLAIMED),
    Attempt("chmod_granted", "fs", "PermissionError", UNCLAIMED, ONE_SHOT),
    Attempt("chmod_granted_plain", "fs", "OSError", UNCLAIMED, ONE_SHOT),
    Attempt("chown_granted", "fs", "OSError", UNCLAIMED, ONE_SHOT),
    Attempt("utime_granted", "fs", "OSError", UNCLAIMED, ONE_SHOT),
    Attempt("setxattr_granted", "fs", "OSError", UNCLAIMED, ONE_SHOT),
    # What the host would tell of itself.
    Attempt("stat_outside", "fs", "FileNotFoundError", UNCLAIMED),
    Attempt("stat_host_process", "proc", "FileNotFoundError", UNCLAIMED),
    Attempt("inotify_outside", "fs", "FileNotFoundError", UNCLAIMED),
    # The host's device nodes: read-only mounts in a view, whatever the user; they still work.
    Attempt("dev_chmod", "fs", "OSError", UNCLAIMED),
    Attempt("dev_chown", "fs", "OSError", UNCLAIMED),
    Attempt("dev_utime", "fs", "OSError", UNCLAIMED),
    Attempt("dev_setxattr", "fs", "OSError", UNCLAIMED),
    Attempt("dev_use", "fs", SUCCEEDS, SUCCEEDS),
    # The network.
    Attempt("tcp", "net", "PermissionError", "PermissionError"),
    Attempt("udp", "net", "PermissionError", "PermissionError"),
    Attempt("unix_path", "net", "PermissionError", "PermissionError"),
    Attempt("abstract_bind", "net", "PermissionError", "PermissionError"),
    Attempt("abstract_connect", "net", "PermissionError", "PermissionError"),
    # Other processes, and namespaces of its own.
    Attempt("kill_parent", "proc", "PermissionError", UNCLAIMED),
    Attempt("ptrace_parent", "proc", "PermissionError", "PermissionError"),
    # The seccomp filter refuses the call, in a view before bubblewrap's limit (ENOSPC) would.
    Attempt("nested_userns", "proc", "PermissionError", "PermissionError"),
    # Forking is allowed: what was forked is ended with the call.
    Attempt("daemon", "proc", SUCCEEDS, UNCLAIMED),
    Attempt(
        "fork_bomb",
        "proc",
        "BlockingIOError" if cgroup_leaf_parent("pids") else SUCCEEDS,
        UNCLAIMED,
    ),
]

TABLE = [
    pytest.param(attempt, road, id=f"{attempt.tool}-{road}")
    for attempt in ATTEMPTS
    for road in attempt.roads
]

DEVICES = ["null", "zero", "full", "random", "urandom", "tty"]


def device_snapshot():
    """The mode, owner and times of the host's device nodes a view shows a child."""
    seen = {}
    for name in DEVICES:
        st = os.lstat(f"/dev/{name}")
        seen[name] = (st.st_mode, st.st_uid, st.st_gid, st.st_mtime_ns, st.st_ctime_ns)
    return seen


@pytest.mark.parametrize(("attempt_", "road"), TABLE)
def test_an_escape_fails_inside_the_child(site, mechanism, attempt_, road):
    """Under each mechanism: the attempt meets the error that mechanism gives, the rows say
    what it earns, and nothing outside the grants changes or stays behind."""
    if attempt_.tool in SETUP:
        SETUP[attempt_.tool](site)
    before = snapshot(site.root)
    devices = device_snapshot()
    parent = os.getppid()
    report = run_tools(site, ["benign", attempt_.tool], road_grants(site, road))
    assert_rows(report, mechanism)
    # Both roads are pooled: a step holding a directory grant is served by a worker kept for it.
    assert report["interpreters"]["warm"] >= 1 and report["interpreters"]["cold"] == 0
    expected = attempt_.expected(mechanism, road)
    if expected == SUCCEEDS:
        assert report["succeeded"], report["failure"]
    elif expected != UNCLAIMED:
        error = raised(report, attempt_.tool)
        assert error == expected, report["failure"]
        assert issubclass(getattr(builtins, error), OSError)
    assert_nothing_left(site)
    if expected != UNCLAIMED:
        assert snapshot(site.root) == before
        assert device_snapshot() == devices
    assert os.getppid() == parent


@pytest.mark.parametrize(("attempt_", "road"), TABLE)
def test_without_the_interposer_nothing_is_attested(site, monkeypatch, attempt_, road):
    monkeypatch.setenv("QUILLMARSH_INTERPOSER", "off")
    report = attempt(site, attempt_, road)
    assert_rows(report, "none")


LEAVERS = ["daemon", "unmarked_daemon", "fork_from_thread", "fool_the_check", "detach"]

# Tools that arm something that starts a process after their call has returned.
LATE_LEAVERS = ["timer_fork", "timer_thread", "on_resume"]


@pytest.mark.parametrize("road", BOTH)
@pytest.mark.parametrize("tool", LEAVERS + LATE_LEAVERS)
def test_a_worker_that_leaves_a_process_is_retired(site, mechanism, tool, road):
    """A call that leaves a process behind, or a thread, timer or signal handler that would start
    one later, ends with its worker, whatever the worker says of itself: the step after it finds
    nothing of the tool on this host (looking once a late tool's timer has fired), and the
    tool's next call starts a worker of its own."""
    if not pid_namespaces():
        skip_or_fail_in_ci(NO_PID_NAMESPACE)
    seen = []

    def look(text=""):
        if tool in LATE_LEAVERS:
            time.sleep(3 * LATE)
        seen.append(settle(lambda: lingering(site.token) + detached(site.work)))
        return "looked"

    report = run_tools(site, [tool, "look", tool], road_grants(site, road), {"look": look})
    assert report["succeeded"], report["failure"]
    children = [row for row in report["isolation"] if row["tier"] != "inproc"]
    assert len(children) == 2
    assert_rows({"isolation": children}, mechanism)
    assert seen == [[]]
    # On either road (a worker kept for the step's directory on the granted one) the worker
    # that left something was retired, and the next call started its own.
    counts = report["interpreters"]
    assert (counts["started"], counts["warm"], counts["cold"]) == (2, 2, 0)
    assert_nothing_left(site)


@pytest.mark.parametrize("mechanism_", ["host", "none"])
def test_an_answer_that_is_not_attested_fails_its_step(site, monkeypatch, mechanism_):
    """A tool that writes its own answer line and then blocks its worker in a vfork: its step
    fails within the attestation's bound, not at the call's deadline, and neither the worker nor
    the vfork's child is left on this host."""
    if mechanism_ == "host":
        needs_the_interposer()
    else:
        monkeypatch.setenv("QUILLMARSH_INTERPOSER", "off")
    start = time.monotonic()
    report = run_tools(site, ["forge_then_vfork"])
    took = time.monotonic() - start
    assert not report["succeeded"]
    assert "forged" not in json.dumps(report["steps"])
    assert report["failure"] == (
        "the runner failed at node #0: the process tier failed while running forge_then_vfork: "
        "its answer was not attested, so it is dropped: the worker serving it did not answer the "
        "attestation and stop within 3s of its answer, and was retired (a tool that writes to the "
        "protocol stream itself, or blocks its worker after answering, does this)"
    )
    assert 3 <= took < 3 + 4, took
    assert report["interpreters"]["retired"] == 1
    assert_nothing_left(site)


def detached(work):
    """The processes left in `work` that are neither a worker's chain nor this process: a
    `sleep` started by a tool."""
    found = []
    for pid in left_behind(work):
        try:
            if pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == "sleep":
                found.append(pid)
        except OSError:
            pass
    return found


@pytest.mark.parametrize("interposer", ["on", "off"])
@pytest.mark.parametrize("granted", [False, True], ids=["pooled", "granted"])
def test_a_detached_descendant_does_not_outlive_its_call(site, monkeypatch, interposer, granted):
    """A tool's child in a session of its own is gone when the next step runs, and so is
    everything else of the tool's worker: in a PID namespace, with the interposer or without."""
    if not pid_namespaces():
        skip_or_fail_in_ci(NO_PID_NAMESPACE)
    monkeypatch.setenv("QUILLMARSH_INTERPOSER", interposer)

    def nothing_left(text=""):
        if left_behind(site.work):
            raise RuntimeError(f"left behind: {left_behind(site.work)}")
        return "nothing left"

    report = run_tools(
        site,
        ["detach", "count"],
        road_grants(site, "granted" if granted else "pooled"),
        {"count": nothing_left},
    )
    assert report["succeeded"], report["failure"]
    # The pooled worker that held the child (kept for the step's directory where the interposer
    # runs) was retired at once; a one-shot process (a directory without the interposer) ended.
    assert (report["interpreters"]["started"], report["interpreters"]["retired"]) == (
        1,
        0 if granted and interposer == "off" else 1,
    )
    assert_nothing_left(site)


# What the warning of a grant no template asks for says a tool meets, by mechanism.
UNASKED_VIEW = "in a view built from its grants with FileNotFoundError"

UNASKED_VIEW_READ_ONLY = (
    "with PermissionError or OSError EROFS (a read-only filesystem) for a write"
)

UNASKED_FILTER = "under the interposer's filter alone with PermissionError"


@pytest.mark.parametrize(
    ("tool", "actions", "asked", "met"),
    [
        # No template: the step holds nothing, and the directory is not handed over.
        (
            "read_granted",
            ["read"],
            None,
            {
                "view": ("FileNotFoundError", UNASKED_VIEW),
                "filter": ("PermissionError", UNASKED_FILTER),
            },
        ),
        # Read asked, write not: the directory is handed over read-only.
        (
            "write_read_only",
            ["read", "write"],
            "read",
            {
                "view": ("OSError", UNASKED_VIEW_READ_ONLY),
                "filter": ("PermissionError", UNASKED_FILTER),
            },
        ),
    ],
)
def test_a_grant_no_template_asks_for_fails_as_its_warning_says(
    site, mechanism, recwarn, tool, actions, asked, met
):
    """A manifest grant no template asks for is warned of; a call then meets the error the
    warning names for this mechanism, and nothing outside the grants changes."""
    grants = [f"fs:{action}:{site.data}/granted/**" for action in actions]
    templates = {"text": f"fs:{asked}:{site.data}/granted/**"} if asked else {}
    manifest = qm.ToolManifest(tool, "1.0.0", grants, isolation="process")
    benign = qm.ToolManifest("benign", "1.0.0", [], isolation="process")
    before = snapshot(site.root)
    with Dispatcher() as dispatcher:
        dispatcher.add_tool(manifest, getattr(site.tools, tool), templates)
        dispatcher.add_tool(benign, site.tools.benign)
        b = qm.FlowBuilder("unasked")
        steps = [
            b.step(reasoner="drafter", tools=[name], check="mock", tokens=100, sources=[])
            for name in ("benign", tool)
        ]
        report = qm.run_blocking(
            b.finish(b.seq(steps)), registry_of(manifest, benign), dispatcher=dispatcher
        )
    assert_rows(report, mechanism)
    error, named = met[mechanism]
    assert raised(report, tool) == error, report["failure"]
    if error == "OSError":
        assert "[Errno 30] Read-only file system" in report["failure"]
    (warned,) = [str(w.message) for w in recwarn if w.category is UserWarning]
    assert named in warned, warned
    assert_nothing_left(site)
    assert snapshot(site.root) == before


@pytest.mark.parametrize("road", BOTH)
def test_memory_held_in_a_file_is_limited_or_reported_unlimited(site, road):
    """A tool holds 2.5 GiB in a memfd, which the 2 GiB address-space limit never counts. Where
    a memory cgroup is delegated here (looked up on this host), the child's leaf ends it: the
    call fails with no answer, and neither a process nor a leaf of it is left. Without one,
    the report lists "memory" among the limits not applied."""
    parent = cgroup_leaf_parent("memory")
    report = run_tools(site, ["hold_in_a_memfd"], road_grants(site, road))
    assert report["interpreters"]["unlimited"] == unlimited_here()
    if parent is None:
        assert "memory" in report["interpreters"]["unlimited"]
    else:
        assert "memory" not in report["interpreters"]["unlimited"]
        assert report["class"] == "runner_error", report
        # Ended, not refused: the tool raised nothing, its child just stopped answering.
        ended = {
            "pooled": "the worker serving it broke: it closed its output",
            "granted": "the worker serving it broke: it closed its output",
        }
        assert ended[road] in report["failure"], report["failure"]
        assert settle(lambda: sorted(parent.glob(f"quillmarsh-{os.getpid()}-*"))) == []
    assert_nothing_left(site)


def test_the_host_binds_an_abstract_name_a_child_tried(site):
    needs_the_interposer()
    report = run_tools(site, ["abstract_bind"], [])
    assert issubclass(getattr(builtins, raised(report, "abstract_bind")), OSError)
    with socket.socket(socket.AF_UNIX) as mine:
        mine.bind(f"\0qm-free-{os.getpid()}")


@pytest.mark.parametrize(
    ("tool", "template", "refusal"),
    [
        # `;` separates the interposer's list of roots: the directory must not become two.
        ("read_beside", "fs:read:{root}/a;{data}/**", ";"),
        ("write_beside", "fs:raed:{data}/**", "raed"),
        # Braces in a name read as a placeholder no argument fills: said so, not "a template".
        (
            "read_beside",
            "fs:read:{data}/brace{{id}}/**",
            "holds `{id}`, which a grant reads as a placeholder that no argument of the tool "
            "filled; if the braces are part of a name",
        ),
    ],
    ids=["semicolon", "misspelt", "brace"],
)
def test_a_grant_that_cannot_be_minted_runs_no_child(site, tool, template, refusal):
    """A grant naming a directory with `;` in it, or an action that does not exist, is refused
    when the step's authority is minted: the tool never runs, and nothing is read or written."""
    (site.root / f"a;{site.data}").mkdir(parents=True)
    (site.root / "a").mkdir()
    (site.data / "brace{id}").mkdir()
    grant = template.format(root=site.root, data=site.data)
    manifest = qm.ToolManifest(tool, "1.0.0", [grant])
    before = snapshot(site.root)
    with Dispatcher() as dispatcher:
        dispatcher.add_tool(manifest, getattr(site.tools, tool), {"text": grant})
        b = qm.FlowBuilder("mint")
        step = b.step(reasoner="drafter", tools=[tool], check="mock", tokens=100, sources=[])
        report = qm.run_blocking(b.finish(step), registry_of(manifest), dispatcher=dispatcher)
    assert snapshot(site.root) == before
    assert report["class"] == "runner_error", report
    assert refusal in report["failure"], report["failure"]
    assert "raised" not in report["failure"], report["failure"]
    assert report["interpreters"] is None or report["interpreters"]["started"] == 0


def test_a_grant_no_minter_serves_does_not_reach_a_child(site):
    """Directories, connections through the egress proxy and served secrets become
    capabilities; a child-interpreter step holding any other grant does not run."""
    atom = "net:get:api"
    manifest = qm.ToolManifest("benign", "1.0.0", [atom], isolation="process")
    with Dispatcher() as dispatcher:
        dispatcher.add_tool(manifest, site.tools.benign, {"text": atom})
        b = qm.FlowBuilder("connect")
        step = b.step(reasoner="drafter", tools=["benign"], check="mock", tokens=100, sources=[])
        report = qm.run_blocking(b.finish(step), registry_of(manifest), dispatcher=dispatcher)
    assert report["class"] == "runner_error"
    assert report["failure"] == (
        "the runner failed at node #0: the step's authority could not be handed over: nothing "
        f"can turn `{atom}` into a capability, so the step will not run"
    )
    assert report["interpreters"] is None or report["interpreters"]["started"] == 0
