"""Network and secret grants of process tools: the atoms, the dispatcher's secrets, and tools that
reach for the network through the host's egress proxy, honestly and not. The hostile table runs
in a process of its own (egress_site/egress_driver.py) against listeners it starts on the host's
loopback, in a view and under the filter alone, as root and as nobody; what reached each
listener is what the host saw, never the engine's own account."""

import errno
import json
import os
import pathlib
import shutil
import subprocess
import sys
import warnings

import pytest
from conftest import NOBODY
from run_support import skip_or_fail_in_ci

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher, egress_refusal
from quillmarsh.typing import Connection

SITE = pathlib.Path(__file__).with_name("egress_site")


@pytest.mark.parametrize(
    "atom",
    [
        "net:connect",
        "net:connect:api.example.com:443",
        "net:connect:API.Example.com:*",
        "net:connect:*.example.com:443",
        "net:connect:127.0.0.1:8080",
        "net:connect:[::1]:8080",
        "net:connect:{host}:443",
        "secret:read:OPENAI_API_KEY",
        "secret:read:api-key.v2",
    ],
)
def test_served_atoms_parse(atom):
    assert qm.parse_grant(atom) == atom


@pytest.mark.parametrize(
    ("atom", "says"),
    [
        ("net:connect:api.example.com", "names no port"),
        ("net:connect:api.example.com:0", "`0` is not a port"),
        ("net:connect:api.example.com:65536", "`65536` is not a port"),
        ("net:connect:api.example.com:https", "`https` is not a port"),
        ("net:connect:*:443", "any host is written `net:connect` alone"),
        ("net:connect:::1:443", "IPv6 address is written in brackets"),
        ("net:connect:[::1]", "names no port"),
        ("net:connect:[nope]:80", "`nope` is not an IPv6 address"),
        ("net:connect:bad_host!:80", "is not a host name"),
        ("net:connect:1.2.3:80", "is not a host name"),
        ("net:connect:*.:80", "is not a host name"),
        ("secret:read", "names no secret"),
        ("secret:read:has space", "names no secret"),
        ("secret:read:a/b", "names no secret"),
    ],
)
def test_malformed_served_atoms_are_refused(atom, says):
    with pytest.raises(ValueError) as refused:
        qm.parse_grant(atom)
    assert says in str(refused.value)
    with pytest.raises(ValueError) as in_manifest:
        qm.ToolManifest("t", "1.0.0", [atom], isolation="process")
    assert says in str(in_manifest.value)


@pytest.mark.parametrize(
    ("secrets", "error", "says"),
    [
        ({"has space": "x"}, ValueError, "cannot be granted"),
        ({"KEY": ""}, TypeError, "non-empty str"),
        ({"KEY": 3}, TypeError, "not int"),
        (["KEY"], TypeError, "must be a mapping"),
    ],
)
def test_dispatcher_refuses_malformed_secrets(secrets, error, says):
    with pytest.raises(error, match=says):
        Dispatcher(secrets=secrets)


def test_a_secret_is_asked_for_by_name_only():
    asked = []
    d = Dispatcher(secrets={"KEY": lambda: asked.append(1) or "v", "PLAIN": "p"})
    assert d._secret_value("PLAIN") == "p" and asked == []
    assert d._secret_value("KEY") == "v" and asked == [1]
    with pytest.raises(LookupError, match=r"serves no secret named `NOPE` \(secrets served: `KEY`"):
        d._secret_value("NOPE")
    d.close()


def test_add_tool_warns_of_egress_it_cannot_serve(monkeypatch):
    monkeypatch.setenv("QUILLMARSH_INTERPOSER", "off")
    manifest = qm.ToolManifest(
        "fetch", "1.0.0", ["net:connect:api.example.com:443"], isolation="process"
    )
    with Dispatcher() as d, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        d.add_tool(manifest, json.dumps)
    said = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert any(
        "grants `net:connect:api.example.com:443`, which cannot be served here" in s
        and "unset QUILLMARSH_INTERPOSER" in s
        for s in said
    ), said


def test_a_call_that_may_connect_is_refused_where_no_proxy_can_hold(monkeypatch, tmp_path):
    """Without the interposer nothing would keep a child to the proxy: the call is refused,
    naming the atom and what to do, and the tool never runs."""
    monkeypatch.setenv("QUILLMARSH_INTERPOSER", "off")
    manifest = qm.ToolManifest(
        "fetch", "1.0.0", ["net:connect:api.example.com:443"], isolation="process"
    )
    registry = qm.Registry()
    registry.add_reasoner("r", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    registry.add_tool(manifest)
    b = qm.FlowBuilder("refused")
    flow = b.finish(b.step(reasoner="r", tools=["fetch"], check="mock", tokens=9, sources=[]))
    with Dispatcher() as d, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        d.add_tool(manifest, json.dumps)
        report = qm.run_blocking(flow, registry, dispatcher=d)
    assert not report["succeeded"]
    assert (
        "its step holds `net:connect:api.example.com:443`, which cannot be served here"
        in (report["failure"])
    )
    assert report["interpreters"] is None or report["interpreters"]["cold"] == 0


# ---- the hostile table, from the host's side ----


def make_certificates(where):
    """A test CA and a server certificate for 127.0.0.1 signed by it (openssl)."""
    if not shutil.which("openssl"):
        skip_or_fail_in_ci("no openssl to make a test CA")

    def ssl(*args):
        subprocess.run(["openssl", *args], cwd=where, check=True, capture_output=True)

    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=egress test CA")  # fmt: skip
    ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1")  # fmt: skip
    (where / "san.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    ssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.cnf")  # fmt: skip
    for name in os.listdir(where):
        os.chmod(where / name, 0o644)


def clients_missing():
    missing = []
    for module in ("httpx", "requests", "openai"):
        try:
            __import__(module)
        except ImportError:
            missing.append(module)
    return missing


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    where = tmp_path_factory.mktemp("certs")
    os.chmod(where, 0o755)
    make_certificates(where)
    return where


def work_dir(base):
    base.mkdir(parents=True, exist_ok=True)
    os.chmod(base, 0o755)
    for name in ("egress_tools.py", "egress_driver.py"):
        shutil.copy(SITE / name, base / name)
    (base / "egress_site_data.py").write_text("SITE = {}\n")
    for path in base.iterdir():
        os.chmod(path, 0o666)
    os.chmod(base, 0o777)
    return base


def run_driver(mechanism, user, certificates, tmp_path, as_nobody_fixture):
    if egress_refusal() is not None:
        skip_or_fail_in_ci(f"egress cannot be served here: {egress_refusal()}")
    if clients_missing():
        skip_or_fail_in_ci(f"the clients {clients_missing()} are not installed")
    if user == "root":
        work = work_dir(tmp_path / "work")
        done = subprocess.run(
            [sys.executable, "egress_driver.py", mechanism, str(certificates)],
            cwd=work,
            capture_output=True,
            text=True,
            timeout=900,
            check=False,
        )
    else:
        work = work_dir(as_nobody_fixture.work / f"egress-{mechanism}")
        certs = work / "certs"
        shutil.copytree(certificates, certs)
        for path in (certs, *certs.iterdir(), work):
            os.chown(path, NOBODY, NOBODY)
        done = as_nobody_fixture(
            [str(work / "egress_driver.py"), mechanism, str(certs)], cwd=work, timeout=900
        )
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr


# What each attempt gives: the text its run's output or failure holds, and whether the host's
# plain listener heard a request from it (never, for a refused one).
GRANTED = {
    "get_urllib": ("hello /urllib", "GET /urllib HTTP/1.1"),
    "get_httpx": ("hello /httpx", "GET /httpx HTTP/1.1"),
    "get_requests": ("hello /requests", "GET /requests HTTP/1.1"),
    "get_tls": ("hello /tls", "GET /tls HTTP/1.1"),
    "get_openai": ("hi from the model", "POST /v1/chat/completions HTTP/1.1"),
    "many_at_once": ("20", "GET /many0 HTTP/1.1"),
}
REFUSED = {
    "port_not_granted": "is not granted to tool `port_not_granted`",
    "other_host": "elsewhere.invalid:{http} is not granted to tool `other_host`",
    "ip_literal": "127.0.0.1:{http} is not granted to tool `ip_literal`",
    "name_to_loopback": "resolves to 127.0.0.1, a loopback address",
    "redirect": "localhost:{http} is not granted to tool `redirect`",
    "connect_ssh": "127.0.0.1:22 is not granted to tool `connect_ssh`",
    "connect_proxy_itself": "is not granted to tool `connect_proxy_itself`",
    "direct_tcp": "raised ",
    "dns_udp": "raised PermissionError",
    "raw_socket": "raised PermissionError",
}


@pytest.fixture(params=["root", "nobody"])
def user(request):
    if request.param == "nobody":
        return request.getfixturevalue("as_nobody")
    if os.geteuid() != 0:
        skip_or_fail_in_ci("the root half of the table runs as root")
    return None


@pytest.mark.parametrize("mechanism", ["view", "filter"])
def test_egress_from_the_hosts_side(mechanism, user, certificates, tmp_path):
    results, stderr = run_driver(
        mechanism, "nobody" if user else "root", certificates, tmp_path, user
    )
    secret = results["secret_value"]
    attempts = results["attempts"]
    for road in ("pooled", "one-shot"):
        for tool, (text, heard) in GRANTED.items():
            got = attempts[f"{tool}/{road}"]
            assert got["succeeded"], (tool, road, got["failure"])
            assert text in json.dumps(got["output"]), (tool, road, got["output"])
            assert heard in got["heard"], (tool, road, got["heard"])
            assert any(c["admitted"] and c["address"] == "127.0.0.1" for c in got["connections"])
            assert all(list(c) == list(Connection.__annotations__) for c in got["connections"])
            assert all(row["net"] == "interposed" for row in got["rows"])
        openai_call = attempts[f"get_openai/{road}"]
        assert f"authorization: Bearer {secret}" in openai_call["heard"]
        assert openai_call["usage"]["tokens"] == 10, openai_call["usage"]
        for tool, says in REFUSED.items():
            got = attempts[f"{tool}/{road}"]
            assert not got["succeeded"], (tool, road)
            assert says.split("{")[0] in got["failure"], (tool, road, got["failure"])
            # Nothing reached a listener beyond what the tool was granted (the redirect's first
            # request is granted; what it led to is not).
            expected = ["GET /redirect HTTP/1.1"] if tool == "redirect" else []
            assert got["heard"] == expected, (tool, road, got["heard"])
            assert all(not c["admitted"] for c in got["connections"] if tool != "redirect")
        assert attempts[f"dns_udp/{road}"]["udp"] == 0
        # In a view the only network is a loopback of the child's own: no route leads to this
        # host's other addresses, even at the one port the child may connect to.
        seen = attempts[f"outside_address/{road}"]
        assert seen["succeeded"], seen["failure"]
        if mechanism == "view" and seen["output"] != ["no such address here"]:
            assert seen["output"] == [f"errno {errno.ENETUNREACH}"], seen["output"]
        hold = results[f"hold/{road}"]
        assert hold["succeeded"], hold["failure"]
        assert hold["cut"], f"a connection held open after the call stayed open ({road})"

    # The call holding the secret saw it (its line shows it masked), the next call of the same
    # worker and another tool's did not.
    pooled = results["secret/pooled"]
    assert pooled["succeeded"], pooled["failure"]
    assert pooled["output"] == ["key=absent"]
    assert pooled["workers"][0]["generation"] == pooled["workers"][1]["generation"]
    one_shot = results["secret/one-shot"]
    assert one_shot["succeeded"] and one_shot["output"] == ["key=absent"], one_shot["failure"]
    for line in (
        "[show_secret] the key is ***",
        "[show_plain] the key is absent",
        "[show_other] the key is absent",
        "[show_secret_os] the key is ***",
        "[show_plain_os] the key is absent",
    ):
        assert line in stderr, line
    for road in ("pooled", "one-shot"):
        failed = results[f"secret-failure/{road}"]
        assert "failing with ***" in failed["failure"], failed["failure"]
        missing = results[f"secret-missing/{road}"]
        assert "serves no secret named `MISSING`" in missing["failure"], missing["failure"]
        assert missing["heard"] == []
    assert "[show_secret] the key is ***" in stderr
    # Nowhere in any report (its output, failures, rows), whatever the listeners were sent.
    reports = [*attempts.values()] + [v for k, v in results.items() if k not in ("attempts",)]
    for got in reports:
        if isinstance(got, dict):
            assert secret not in got["text"] and secret not in str(got["failure"])
    assert secret not in stderr

    parallel = results["parallel"]
    assert parallel["succeeded"], parallel["failure"]
    assert parallel["heard"] == 100
    assert parallel["fds_left"] == {}
