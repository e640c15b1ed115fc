"""Runs spread over worker processes as the guide's recipes do: a ProcessPoolExecutor whose
initializer builds each worker's registry and dispatcher (spawn and fork), and Celery workers that
receive the flow as JSON and send engine exceptions back as JSON."""

import base64
import os
import pathlib
import signal
import subprocess
import sys

import pytest
from run_support import skip_or_fail_in_ci

import quillmarsh
from quillmarsh import _quillmarsh as qm

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_the_process_pool_recipe_runs_flows_sent_as_bytes(method):
    done = subprocess.run(
        [sys.executable, "process_pool.py", method],
        cwd=EXAMPLES,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    lines = done.stdout.splitlines()
    assert [line.split(" in ")[0].strip() for line in lines[:-1]] == [
        f"{5 + i} words" for i in range(8)
    ]
    assert lines[-1].startswith("8 runs in ") and lines[-1].endswith(f"({method})")


CELERY_APP = """
import os, sys
sys.path.insert(0, {examples!r})
import celery_tasks
import quillmarsh as qm

app = celery_tasks.app
folder = os.environ["QM_CELERY_DIR"]
app.conf.update(
    broker_url="filesystem://",
    broker_transport_options={{
        "data_folder_in": folder + "/queue",
        "data_folder_out": folder + "/queue",
        "control_folder": folder + "/control",
    }},
    result_backend="file://" + folder + "/results",
)
answer = celery_tasks.answer


@app.task
def does_not_compile():
    b = qm.FlowBuilder("typo")
    b.step(reasoner="writr", tools=[], check="lint", tokens=10, sources=[])
    b.finish(0).plan(qm.Registry())
"""


def test_celery_workers_run_flows_and_send_engine_exceptions_back_as_themselves(tmp_path):
    try:
        import celery  # noqa: F401
    except ImportError:
        skip_or_fail_in_ci("celery is not installed")
    for part in ("queue", "results", "control"):
        (tmp_path / part).mkdir()
    (tmp_path / "qm_celery_app.py").write_text(CELERY_APP.format(examples=str(EXAMPLES)))
    env = {**os.environ, "QM_CELERY_DIR": str(tmp_path)}
    worker = subprocess.Popen(
        [sys.executable, "-m", "celery", "-A", "qm_celery_app", "worker", "-P", "prefork"]
        + ["-c", "1", "--loglevel=WARNING", "--without-heartbeat", "--without-gossip"],
        cwd=tmp_path,
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    os.environ["QM_CELERY_DIR"] = str(tmp_path)
    sys.path.insert(0, str(tmp_path))
    try:
        import qm_celery_app as app

        flow = base64.b64encode(app.celery_tasks.worker_flows.build_flow().to_bytes()).decode()
        report = app.answer.delay(flow, "three words here").get(timeout=120)
        assert report["succeeded"] and report["output"] == ["3 words"]
        assert report["pid"] not in (os.getpid(), worker.pid)  # a pool process of the worker
        with pytest.raises(quillmarsh.QuillMarshError) as failed:
            app.does_not_compile.delay().get(timeout=120)
        assert type(failed.value) is qm.CompileError
    finally:
        sys.path.remove(str(tmp_path))
        sys.modules.pop("qm_celery_app", None)
        del os.environ["QM_CELERY_DIR"]
        worker.send_signal(signal.SIGTERM)
        try:
            worker.wait(timeout=60)
        except subprocess.TimeoutExpired:
            worker.kill()
            worker.wait()
        worker.stderr.close()
