"""A PostgreSQL server of a test's own (Debian's `postgresql`: initdb and pg_ctl as an
unprivileged user in a directory of its own, reached over its Unix socket), with the settings a
test asks for, and the means to stall it (SIGSTOP to every process of it) and resume it."""

import glob
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import uuid

from run_support import skip_or_fail_in_ci

NOBODY = 65534
SCRATCH = os.environ.get("QM_TEST_TMP", "/var/tmp")


class Server:
    def __init__(self, *settings):
        found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
        if not found:
            skip_or_fail_in_ci("no PostgreSQL server to test against (Debian: postgresql)")
        self.bindir = pathlib.Path(found[-1]).parent
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="qm-pg-", dir=SCRATCH))
        os.chmod(self.home, 0o755)
        self.as_user = []
        if os.geteuid() == 0:
            # The server refuses to run as root.
            os.chown(self.home, NOBODY, NOBODY)
            self.as_user = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        made = self._run(
            str(self.bindir / "initdb"), "-D", str(self.home / "data"), "-U", "qm", "--auth=trust"
        )
        if made.returncode != 0:
            skip_or_fail_in_ci(f"initdb could not make a cluster: {made.stderr.strip()}")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        options = " ".join(
            [f"-k {self.home} -p {self.port} -c listen_addresses='' -c log_connections=on"]
            + [f"-c {setting}" for setting in settings]
        )
        started = self._run(
            str(self.bindir / "pg_ctl"), "-D", str(self.home / "data"), "-o", options, "-l",
            str(self.log), "-w", "start",
        )  # fmt: skip
        if started.returncode != 0:
            log = self.log.read_text() if self.log.exists() else ""
            skip_or_fail_in_ci(f"the PostgreSQL server did not start: {started.stderr} {log}")

    @property
    def log(self):
        return self.home / "log"

    def _run(self, *args):
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": str(self.home)}
        return subprocess.run(
            [*self.as_user, *args], env=env, capture_output=True, text=True, check=False,
            cwd=self.home,
        )  # fmt: skip

    def url(self, database="postgres"):
        return f"postgresql:///{database}?host={self.home}&port={self.port}&user=qm"

    def database(self):
        """The URL of a new, empty database on the server."""
        name = "qm_" + uuid.uuid4().hex[:12]
        psql(self.url(), f"CREATE DATABASE {name}")
        return self.url(name)

    def connections_made(self):
        """How many connections the server has accepted so far."""
        return self.log.read_text().count("connection authorized")

    def processes(self):
        return cluster_processes(self.home)

    def stall(self):
        signal_cluster(self.home, signal.SIGSTOP)

    def resume(self):
        signal_cluster(self.home, signal.SIGCONT)

    def stop(self):
        self.resume()
        self._run(str(self.bindir / "pg_ctl"), "-D", str(self.home / "data"), "-m", "immediate",
                  "stop")  # fmt: skip
        shutil.rmtree(self.home, ignore_errors=True)


def cluster_processes(home):
    """The processes of the server kept in `home`: its postmaster and every child of it."""
    postmaster = int((pathlib.Path(home) / "data" / "postmaster.pid").read_text().split()[0])
    children = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            fields = pathlib.Path(stat).read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == postmaster:
            children.append(int(stat.split("/")[2]))
    return [postmaster, *children]


def signal_cluster(home, signum):
    for pid in cluster_processes(home):
        try:
            os.kill(pid, signum)
        except ProcessLookupError:
            pass  # a backend that ended meanwhile


def psql(url, sql):
    done = subprocess.run(
        ["psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", "-d", url, "-c", sql],
        capture_output=True,
        text=True,
        check=False,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    return [line.split("|") for line in done.stdout.splitlines()]
