"""The Checker class and the judge call: construction and its refusals, the dict a judge sees,
the answer table, and evidence checked against cbor2 and blake3 (the engine's signing of it is
checked against pynacl in test_run_checker.py, through the same `run_checker`)."""

import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import weakref

import cbor2
import pytest

from quillmarsh import _quillmarsh as qm

blake3 = pytest.importorskip("blake3")


def passing(_):
    return True


# ---- construction -------------------------------------------------------------------------


def test_properties_and_repr():
    checker = qm.Checker("lint", 3, passing, ["proc:exec:/usr/bin/git", "fs:read:/src/**"])
    assert (checker.name, checker.version) == ("lint", 3)
    assert checker.grants == ["fs:read:/src/**", "proc:exec:/usr/bin/git"]
    assert repr(checker) == "Checker(name='lint', version=3)"
    assert qm.Checker(name="bare", version=0, judge=None).grants == []
    with pytest.raises(AttributeError):
        checker.name = "other"


def test_docstrings():
    assert qm.Checker.__doc__.endswith("A decorated checker, held so the engine can run it.")
    assert qm.Checker.name.__doc__ == "The registered name a `CheckerRef` binds to."
    assert qm.Checker.version.__doc__ == (
        "The version recorded in every piece of evidence it produces."
    )
    assert qm.Checker.grants.__doc__ == "The authority it declared, within the checker ceiling."
    method = qm.Checker.evidence_for
    assert method.__text_signature__ == "($self, subject, *, intent='check', seed=7)"
    assert method.__doc__.splitlines()[0] == (
        "Judge a summary and produce signed evidence, exactly as the engine does."
    )


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("lint", 3, passing, "fs:read:**"), TypeError, "Can't extract `str` to `Vec`"),
        (("lint", 3, passing, None), TypeError, "'grants'"),
        (("lint", 3, passing, ["fs:read:**", 7]), TypeError, "'grants' item 1"),
        ((b"lint", 3, passing), TypeError, "'name'"),
        (("lint", "3", passing), TypeError, "'version'"),
        (("lint", -1, passing), OverflowError, "'version'"),
        (("lint", 2**32, passing), OverflowError, "'version'"),
        (("lint", 3, passing, [""]), ValueError, "^a grant atom cannot be empty$"),
        (
            ("lint", 3, passing, ["fs:read:/src/**", "fs:write:/out/x"]),
            ValueError,
            "^checker lint@3 declares `fs:write:/out/x`, which is outside what a checker may hold$",
        ),
        (
            ("lint", 3, passing, ["fs:read:/src/*.py"]),
            ValueError,
            "^cannot prove checker lint@3's grants are within what a checker may hold$",
        ),
    ],
)
def test_construction_refusals(args, error, message):
    with pytest.raises(error, match=message):
        qm.Checker(*args)


def test_construction_arguments():
    with pytest.raises(TypeError):
        qm.Checker("lint", 3)
    with pytest.raises(TypeError):
        qm.Checker("lint", 3, passing, [], "extra")
    assert qm.Checker("lint", 4294967295, passing).version == 4294967295


# ---- the judge dict -----------------------------------------------------------------------


def judged(subject, **kwargs):
    seen = []
    qm.Checker("lint", 1, lambda d: seen.append(d) or True).evidence_for(subject, **kwargs)
    return seen[0]


def test_judge_dict():
    subject = "héllo"  # 5 characters, 6 bytes
    got = judged(subject, intent="review")
    assert list(got.items()) == [
        ("intent", "review"),
        ("schema", "quillmarsh.text.v1.v1"),
        ("tokens", 6),
        ("lossy", True),
        ("slicer", "identity.v1"),
        ("summary", subject),
        ("digest", blake3.blake3(subject.encode()).hexdigest()),
    ]
    assert judged("a\u00e9\u00e9\u00e9\u00e9")["tokens"] == 9
    assert judged("x")["intent"] == "check"


def test_each_call_gets_a_new_dict():
    seen = []

    def judge(d):
        seen.append(d)
        d["intent"] = "tampered"
        return True

    checker = qm.Checker("lint", 1, judge)
    checker.evidence_for("a")
    checker.evidence_for("a")
    assert seen[0] is not seen[1]


# ---- the answer table ---------------------------------------------------------------------


class Answer:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class Unrepresentable:
    def __repr__(self):
        raise RuntimeError("no repr")


class RaisingVerdict:
    def __repr__(self):
        return "RaisingVerdict()"

    @property
    def verdict(self):
        raise KeyError("verdict")


class RaisingReason:
    verdict = "fail"

    @property
    def reason(self):
        raise KeyError("reason")


class BadReprError(Exception):
    def __repr__(self):
        raise RuntimeError("no repr")


def raising(exception):
    def judge(_):
        raise exception

    return judge


def returning(answer):
    return lambda _: answer


@pytest.mark.parametrize(
    "judge, verdict, reason",
    [
        (returning(True), "pass", None),
        (returning(False), "fail", "the checker returned False"),
        (returning("too long"), "fail", "too long"),
        (returning(""), "fail", ""),
        (returning(1), "inconclusive", "the checker returned 1, which is not a verdict"),
        (returning(None), "inconclusive", "the checker returned None, which is not a verdict"),
        (
            returning(Unrepresentable()),
            "inconclusive",
            "the checker returned a value it could not render, which is not a verdict",
        ),
        (
            returning(RaisingVerdict()),
            "inconclusive",
            "the checker returned RaisingVerdict(), which is not a verdict",
        ),
        (returning(Answer(verdict="pass", reason="ignored")), "pass", None),
        (returning(Answer(verdict="fail", reason="bad")), "fail", "bad"),
        (returning(Answer(verdict="inconclusive", reason="unsure")), "inconclusive", "unsure"),
        (returning(Answer(verdict="fail")), "fail", "no reason given"),
        (returning(Answer(verdict="fail", reason=42)), "fail", "no reason given"),
        (returning(Answer(verdict="fail", reason=None)), "fail", "no reason given"),
        (returning(RaisingReason()), "fail", "no reason given"),
        (
            returning(Answer(verdict="PASS", reason="x")),
            "inconclusive",
            "`PASS` is not a verdict; it is pass, fail, or inconclusive",
        ),
        (
            returning(Answer(verdict=" pass", reason="x")),
            "inconclusive",
            "` pass` is not a verdict; it is pass, fail, or inconclusive",
        ),
        (
            returning(Answer(verdict=5)),
            "inconclusive",
            "the verdict could not be read: TypeError: 'verdict' must be str, not int",
        ),
        (raising(ValueError("x")), "inconclusive", "the checker raised ValueError('x')"),
        (
            raising(BadReprError()),
            "inconclusive",
            "the checker raised an exception it could not render",
        ),
    ],
)
def test_answer_table(judge, verdict, reason):
    got = qm.Checker("lint", 2, judge).evidence_for("subject")
    assert got["verdict"] == verdict
    assert got["permits_commit"] == (verdict == "pass")
    assert got["reason"] == reason


def test_a_judge_error_leaves_no_python_error_behind():
    checker = qm.Checker("lint", 2, raising(RuntimeError("boom")))
    assert checker.evidence_for("a")["verdict"] == "inconclusive"
    assert sys.exc_info() == (None, None, None)


@pytest.fixture
def sigint_handled():
    # A process started in the background may inherit SIGINT as ignored; Python then drops a
    # simulated interrupt, so the test installs Python's own handler for its duration.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_an_interrupt_inside_the_judge_is_delivered_after_the_call(sigint_handled):
    # Ctrl-C while a judge runs on the main thread: the judge's verdict is inconclusive, and the
    # interrupt still reaches the program once the call is back in Python.
    checker = qm.Checker("lint", 2, raising(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        checker.evidence_for("a")
        for _ in range(1000):
            pass


# ---- evidence -----------------------------------------------------------------------------


def records(subject, intent="check"):
    proposal = {
        "intent": {"kind": intent, "payload": subject},
        "calls": [],
        "requests": [],
        "origin": {
            "model": "quillmarsh-py",
            "sampling": [],
            "prompt": blake3.blake3(b"checker-test").digest(),
        },
    }
    condensate = {
        "schema": {"name": "quillmarsh.text.v1", "version": 1},
        "payload": {"inline": subject},
        "raw": blake3.blake3(subject.encode()).digest(),
        "cap": len(subject.encode()),
        "lossy": True,
        "slicer": {"name": "identity", "version": 1},
    }
    return [blake3.blake3(cbor2.dumps(r, canonical=True)).digest() for r in (proposal, condensate)]


@pytest.mark.parametrize("answer", [True, "too long", Answer(verdict="inconclusive", reason="?")])
@pytest.mark.parametrize("seed", [0, 7, 255])
def test_evidence_is_bound(answer, seed):
    subject = "the summary ✓"
    got = qm.Checker("lint", 9, returning(answer)).evidence_for(subject, intent="review", seed=seed)
    assert list(got) == [
        "checker",
        "version",
        "permits_commit",
        "verdict",
        "reason",
        "key",
        "inputs",
    ]
    assert (got["checker"], got["version"], got["key"]) == ("lint", 9, "quillmarsh-py-test")
    assert got["inputs"] == sorted(d.hex() for d in records(subject, "review"))
    # The signature is not handed out; the seed changes nothing that is.
    assert qm.Checker("lint", 9, returning(answer)).evidence_for(subject, intent="review") == got


def test_evidence_is_repeatable():
    checker = qm.Checker("lint", 1, passing)
    first = checker.evidence_for("same")
    assert checker.evidence_for("same") == first
    assert checker.evidence_for("same", seed=7) == first  # 7 is the default seed
    assert checker.evidence_for("same", seed=8) == first
    assert checker.evidence_for("other") != first


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"seed": 256}, OverflowError),
        ({"seed": -1}, OverflowError),
        ({"seed": "1"}, TypeError),
        ({"intent": 1}, TypeError),
        ({"subject": b"x"}, TypeError),
        ({"subject": "x", "colour": 1}, TypeError),
    ],
)
def test_evidence_for_argument_errors(kwargs, error):
    kwargs.setdefault("subject", "x")
    with pytest.raises(error):
        qm.Checker("lint", 1, passing).evidence_for(**kwargs)
    with pytest.raises(TypeError):
        qm.Checker("lint", 1, passing).evidence_for("x", "check")


def test_judge_without_a_callable():
    got = qm.Checker("lint", 1, None).evidence_for("x")
    assert got["verdict"] == "inconclusive"
    assert got["reason"] == "the checker raised TypeError(\"'NoneType' object is not callable\")"


# ---- references, threads and exit ----------------------------------------------------------


def test_references_are_released():
    def judge(_):
        return True

    before = sys.getrefcount(judge)
    checker = qm.Checker("lint", 1, judge)
    assert sys.getrefcount(judge) == before + 1
    for _ in range(50):
        checker.evidence_for("x")
    assert sys.getrefcount(judge) == before + 1
    del checker
    assert sys.getrefcount(judge) == before


def test_a_cycle_through_the_judge_is_collected():
    class Judge:
        def __call__(self, _):
            return True

    judge = Judge()
    judge.checker = qm.Checker("lint", 1, judge)
    alive = weakref.ref(judge)
    del judge
    gc.collect()
    assert alive() is None


def test_other_threads_run_while_evidence_is_made():
    # The judge waits for another Python thread, which can only run if the call does not keep
    # the GIL to itself outside the judge.
    ready = threading.Event()

    def judge(_):
        return ready.wait(5)

    worker = threading.Thread(target=ready.set)
    checker = qm.Checker("lint", 1, judge)
    worker.start()
    assert checker.evidence_for("x")["verdict"] == "pass"
    worker.join()


def test_many_threads_share_one_checker():
    checker = qm.Checker("lint", 1, lambda d: d["summary"].startswith("ok"))
    results = []

    def work(i):
        for _ in range(20):
            results.append(checker.evidence_for(f"ok {i}")["verdict"])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == ["pass"] * 160


@pytest.mark.parametrize("judge_sleep", [0.0, 0.002, 0.3])
def test_daemon_threads_judging_at_exit_do_not_crash_the_process(judge_sleep, tmp_path):
    script = textwrap.dedent(
        f"""
        import threading, time
        from quillmarsh import _quillmarsh as qm

        def judge(d):
            time.sleep({judge_sleep})
            return True

        checker = qm.Checker("lint", 1, judge)

        def hammer():
            while True:
                checker.evidence_for("x" * 4096)

        for _ in range(4):
            threading.Thread(target=hammer, daemon=True).start()
        time.sleep(0.2)
        print("exiting")
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60, cwd=tmp_path
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", "")


def test_a_thousand_calls_leak_no_memory_thread_or_descriptor():
    def resident_kib():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * 4

    checker = qm.Checker("lint", 1, lambda d: d["tokens"] < 10)
    for _ in range(100):  # warm up allocator pools and caches
        checker.evidence_for("x" * 64)
    fds, threads, rss = len(os.listdir("/proc/self/fd")), threading.active_count(), resident_kib()
    for _ in range(1000):
        checker.evidence_for("x" * 64)
    # No more than before: what earlier tests started (a pool's workers, a store's mover) may
    # still be letting its descriptors and threads go meanwhile, which is no leak of the checker's.
    assert len(os.listdir("/proc/self/fd")) <= fds
    assert threading.active_count() <= threads
    assert resident_kib() - rss < 1024


def test_an_exit_callback_may_still_use_a_checker(tmp_path):
    # Registered before the module is imported, the callback runs after the engine's own exit
    # hook has closed the interpreter to engine threads; the exiting thread itself may still
    # call in.
    script = textwrap.dedent(
        """
        import atexit
        atexit.register(lambda: print(checker.evidence_for("x")["verdict"]))
        from quillmarsh import _quillmarsh as qm
        checker = qm.Checker("lint", 1, lambda d: True)
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60, cwd=tmp_path
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "pass\n", "")
