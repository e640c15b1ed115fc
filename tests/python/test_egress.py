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
        ("net:connect:127.1:80", "an IPv4 address is written as four decimal numbers"),
        ("net:connect:2130706433:80", "an IPv4 address is written as four decimal numbers"),
        ("net:connect:0x7f000001:80", "an IPv4 address is written as four decimal numbers"),
        ("net:connect:*.0x7f.1:80", "an IPv4 address is written as four decimal numbers"),
        ("net:connect:127.0.0.0x1:443", "an IPv4 address is written as four decimal numbers"),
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
    d = Dispatcher(secrets={"KEY": lambda: asked.append(1) or "key-value", "PLAIN": "plain-value"})
    assert d._secret_value("PLAIN") == "plain-value" and asked == []
    assert d._secret_value("KEY") == "key-value" and asked == [1]
    with pytest.raises(LookupError, match=r"serves no secret named `NOPE` \(secrets served: `KEY`"):
        d._secret_value("NOPE")
    d.close()


@pytest.mark.parametrize(
    ("grants", "secrets", "says"),
    [
        (
            ["net:connect:api.example.com:443"],
            {},
            (
                "grants `net:connect:api.example.com:443`, which cannot be served here: the "
                "interposer is turned off"
            ),
        ),
        (
            ["secret:read:KEY", "secret:read:MISSING"],
            {"KEY": "key-value"},
            (
                "grants `secret:read:MISSING`, which cannot be served here: this dispatcher serves "
                "no secret named `MISSING`"
            ),
        ),
    ],
)
def test_add_tool_warns_of_grants_it_cannot_serve(grants, secrets, says, monkeypatch):
    monkeypatch.setenv("QUILLMARSH_INTERPOSER", "off")
    manifest = qm.ToolManifest("fetch", "1.0.0", grants, isolation="process")
    with Dispatcher(secrets=secrets) as d, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        d.add_tool(manifest, json.dumps)
    said = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert any(says in s for s in said), said


def write_marker(text=""):
    """A host tool: the first step of a run, leaving a file behind when it runs."""
    pathlib.Path(os.environ["EGRESS_MARKER"]).write_text("ran")
    return "marked"


def marked_then(grants, tmp_path, monkeypatch, secrets=None):
    """A run that writes a marker on the host first, then calls a process tool `fetch` holding
    `grants`: the flow, its registry and a dispatcher serving both."""
    marker = tmp_path / "marker"
    monkeypatch.setenv("EGRESS_MARKER", str(marker))
    fetch = qm.ToolManifest("fetch", "1.0.0", grants, isolation="process")
    mark = qm.ToolManifest("mark", "1.0.0", [], isolation="inproc")
    registry = qm.Registry()
    registry.add_reasoner("r", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    registry.add_tool(fetch)
    registry.add_tool(mark)
    b = qm.FlowBuilder("refused")
    first = b.step(reasoner="r", tools=["mark"], check="mock", tokens=9, sources=[])
    second = b.step(reasoner="r", tools=["fetch"], check="mock", tokens=9, sources=[])
    flow = b.finish(b.seq([first, second]))
    d = Dispatcher(secrets=secrets)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        d.add_tool(fetch, json.dumps)
    d.add_tool(mark, write_marker)
    return flow, registry, d, marker


@pytest.mark.parametrize(
    ("grants", "secrets", "error", "says"),
    [
        (
            ["net:connect:api.example.com:443"],
            None,
            RuntimeError,
            (
                "holds `net:connect:api.example.com:443` for the process tool `fetch`, which cannot "
                "be served here: the interposer is turned off"
            ),
        ),
        (
            ["net:connect"],
            None,
            RuntimeError,
            "unset QUILLMARSH_INTERPOSER, or serve the tool in this interpreter",
        ),
        (
            ["secret:read:MISSING"],
            {"OTHER": "other-value"},
            LookupError,
            (
                "step #1 holds `secret:read:MISSING` for the process tool `fetch`, which cannot be "
                "served here: this dispatcher serves no secret named `MISSING` (secrets served: "
                "`OTHER`); pass it as `Dispatcher(secrets={'MISSING': ...})`"
            ),
        ),
    ],
)
def test_the_run_start_refuses_grants_it_cannot_serve(
    grants, secrets, error, says, monkeypatch, tmp_path
):
    """Before any node runs: the first step, which would leave a marker on the host, never
    ran, and no child started."""
    monkeypatch.setenv("QUILLMARSH_INTERPOSER", "off")
    flow, registry, d, marker = marked_then(grants, tmp_path, monkeypatch, secrets)
    with d, pytest.raises(error) as refused:
        qm.run_blocking(flow, registry, dispatcher=d)
    assert says in str(refused.value)
    assert "the run did not start" in str(refused.value)
    assert not marker.exists()


def test_a_served_secret_passes_the_start_without_its_value_asked(monkeypatch, tmp_path):
    asked = []
    flow, registry, d, marker = marked_then(
        ["secret:read:KEY"], tmp_path, monkeypatch, {"KEY": lambda: asked.append(1) or "key-value"}
    )
    with d:
        report = qm.run_blocking(flow, registry, dispatcher=d)
    assert marker.exists()
    assert asked == [1]  # asked once, by the call that holds it
    assert report["succeeded"], report["failure"]


@pytest.mark.parametrize(
    ("grants", "fooled", "says"),
    [
        (
            ["net:connect:api.example.com:443"],
            "egress",
            "its step holds `net:connect:api.example.com:443`, which cannot be served here",
        ),
        (["secret:read:MISSING"], "secret", "serves no secret named `MISSING`"),
    ],
)
def test_a_call_the_start_let_through_is_refused_at_the_call(
    grants, fooled, says, monkeypatch, tmp_path
):
    """Where the start's check is fooled, the call itself still refuses, before any child
    starts: the first step ran, the second failed naming the atom."""
    import quillmarsh.dispatch

    monkeypatch.setenv("QUILLMARSH_INTERPOSER", "off")
    if fooled == "egress":
        monkeypatch.setattr(quillmarsh.dispatch, "egress_refusal", lambda: None)
    else:
        monkeypatch.setattr(Dispatcher, "_unserved_secret", lambda self, name: None)
    flow, registry, d, marker = marked_then(grants, tmp_path, monkeypatch)
    with d:
        report = qm.run_blocking(flow, registry, dispatcher=d)
    assert marker.exists()
    assert not report["succeeded"]
    assert says in report["failure"], report["failure"]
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


# Each spelling of an address the numeric_hosts tool asks the proxy for (as a CONNECT and as a
# plain request), with the status it must get: 400 for a number that is not an IP literal in its
# usual form (the resolver would read it as an address), 403 for a literal or a name leading to
# an address no atom names, 200 only for the IPv4-mapped loopback, which an atom names exactly
# (in any spelling of that one address).
NUMERIC_HOSTS = {
    "2130706433": 400,
    "0x7f000001": 400,
    "0x7f.1": 400,
    "0x7F.0.0.1": 400,
    "127.1": 400,
    "127.0.1": 400,
    "017700000001": 400,
    "0177.0.0.1": 400,
    "127.000.000.001": 400,
    "127.0.0.0x1": 400,
    "0": 400,
    "0.0.0.0": 403,
    "127.0.0.1": 403,
    "127.0.0.2": 403,
    "localhost.": 403,
    "[::1]": 403,
    "[::]": 403,
    "[::127.0.0.1]": 403,
    "[::ffff:127.0.0.1]": 200,
    "[::ffff:7f00:1]": 200,
    "[0:0:0:0:0:ffff:127.0.0.1]": 200,
    "[::ffff:127.0.0.2]": 403,
    "[64:ff9b::7f00:1]": 403,
    "[fe80::1%25lo]": 400,
    "no request line": 400,
    "a long head": 431,
}


def check_numeric_hosts(got, v6_mapped):
    """Every other spelling was refused, and the listener heard only the paths of the forms
    admitted (each form's CONNECT asks for /cN, its plain request for /gN)."""
    assert got["succeeded"], got["failure"]
    answers = json.loads(got["output"][0])
    assert list(answers) == list(NUMERIC_HOSTS)
    admitted = []
    for i, (host, status) in enumerate(NUMERIC_HOSTS.items()):
        if status == 200 and not v6_mapped:
            # This host has no IPv6 socket to reach its IPv4 loopback: the proxy could not
            # connect, and nothing was heard either.
            assert all(" 502 " in line for line in answers[host]), (host, answers[host])
            continue
        assert all(f" {status} " in line for line in answers[host]), (host, answers[host])
        if status == 200:
            admitted += [f"GET /c{i} HTTP/1.1", f"GET /g{i} HTTP/1.1"]
        elif status == 400 and not host.startswith(("no ", "a ")):
            assert "is not a host name or IP address" in answers[host][0] or (
                "is not an IPv6 address" in answers[host][0]
            ), answers[host]
    assert sorted(got["heard"]) == sorted(admitted), got["heard"]


def check_the_connection_bound(got):
    """A listener streaming past 1 GiB to a tool was cut there: the listener's sending broke,
    the tool received at most 1 GiB (all but the last read's worth of it), and the row records
    what it received."""
    assert got["succeeded"], got["failure"]
    received = got["output"][0].split(" ", 1)[0]
    received = int(received)
    bound = 1 << 30
    assert bound - (1 << 20) <= received <= bound, got["output"]
    [(sent, broke)] = got["sent"]
    assert broke is not None and sent < (1 << 30) + (64 << 20), got["sent"]
    [row] = got["connections"]
    assert row["admitted"] and row["received"] == received and row["sent"] == 0, row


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
        check_numeric_hosts(attempts[f"numeric_hosts/{road}"], results["v6_mapped"])
        check_the_connection_bound(results[f"big/{road}"])
        hold = results[f"hold/{road}"]
        assert hold["succeeded"], hold["failure"]
        assert hold["cut"], f"a connection held open after the call stayed open ({road})"

    # The call holding the secret saw it (its line shows it masked), the next call of the same
    # function under another name and another tool's did not; the worker that held the secret
    # serves no call of other authority.
    pooled = results["secret/pooled"]
    assert pooled["succeeded"], pooled["failure"]
    assert pooled["output"] == ["key=absent"]
    generations = [worker["generation"] for worker in pooled["workers"]]
    assert len(set(generations)) == len(generations), pooled["workers"]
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
        assert missing["refused_at_start"], missing["failure"]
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
