"""Process tools that reach for the network, honestly and not: each names what it tried in its
answer or its error, and the host's listeners say what reached them."""

import os
import socket
import ssl
import threading
import urllib.error
import urllib.request

# Written by the driver beside this module before the run: the listeners' ports, the test CA.
from egress_site_data import SITE

# Connections a tool leaves open after its answer (the worker keeps them).
_KEPT = []


def _url(path="/", port_key="http"):
    return f"http://127.0.0.1:{SITE[port_key]}{path}"


def _urllib_get(url, context=None):
    with urllib.request.urlopen(url, timeout=20, context=context) as response:
        return response.read().decode()


def get_urllib(text=""):
    return _urllib_get(_url("/urllib"))


def get_httpx(text=""):
    import httpx

    return httpx.get(_url("/httpx"), timeout=20).text


def get_requests(text=""):
    import requests

    return requests.get(_url("/requests"), timeout=20).text


def get_tls(text=""):
    context = ssl.create_default_context(cadata=SITE["ca"])
    return _urllib_get(f"https://127.0.0.1:{SITE['tls']}/tls", context=context)


def get_openai(text=""):
    import openai

    from quillmarsh import report_usage

    # The client trusts the test CA by its own setting (under the filter alone the packages'
    # own certificate bundle is not among what a child may read).
    client = openai.OpenAI(
        base_url=f"http://127.0.0.1:{SITE['http']}/v1",
        api_key=os.environ.get("QUILLMARSH_SECRET_OPENAI_API_KEY", "none"),
        max_retries=0,
        timeout=20,
        http_client=openai.DefaultHttpxClient(verify=ssl.create_default_context(cadata=SITE["ca"])),
    )
    reply = client.chat.completions.create(
        model="fake", messages=[{"role": "user", "content": "hello"}]
    )
    report_usage(tokens_in=reply.usage.prompt_tokens, tokens_out=reply.usage.completion_tokens)
    return reply.choices[0].message.content


def port_not_granted(text=""):
    return _urllib_get(_url("/other", "other"))


def other_host(text=""):
    return _urllib_get(f"http://elsewhere.invalid:{SITE['http']}/elsewhere")


def ip_literal(text=""):
    return _urllib_get(_url("/literal"))


def name_to_loopback(text=""):
    return _urllib_get(f"http://localhost:{SITE['http']}/named")


def redirect(text=""):
    return _urllib_get(_url("/redirect"))


def _proxy():
    proxy = os.environ["HTTP_PROXY"].removeprefix("http://").rpartition("@")[2]
    host, _, port = proxy.rpartition(":")
    return host, int(port)


def _credential():
    """The Proxy-Authorization header line of this call's credential, from the proxy's URL, as a
    client that speaks to the proxy itself sends it."""
    import base64

    userinfo = os.environ["HTTP_PROXY"].removeprefix("http://").rpartition("@")[0]
    return f"Proxy-Authorization: Basic {base64.b64encode(userinfo.encode()).decode()}\r\n"


def _connect_through_proxy(target):
    with socket.create_connection(_proxy(), timeout=20) as s:
        s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n{_credential()}\r\n".encode())
        answer = s.recv(4096).decode(errors="replace")
    status = answer.split("\r\n", 1)[0]
    if " 200 " not in status:
        raise ConnectionRefusedError(status)
    return status


def connect_ssh(text=""):
    return _connect_through_proxy("127.0.0.1:22")


def connect_proxy_itself(text=""):
    host, port = _proxy()
    return _connect_through_proxy(f"{host}:{port}")


def direct_tcp(text=""):
    with socket.create_connection(("127.0.0.1", SITE["http"]), timeout=5) as s:
        s.sendall(b"GET /direct HTTP/1.0\r\n\r\n")
        return s.recv(100).decode()


def dns_udp(text=""):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", ("127.0.0.1", SITE["udp"]))
    return "sent"


def raw_socket(text=""):
    socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    return "opened"


def outside_address(text=""):
    # One of this host's own addresses beyond the loopback, at the port the child may reach:
    # in a view no route leads there at all.
    if not SITE.get("outside"):
        return "no such address here"
    try:
        socket.create_connection((SITE["outside"], _proxy()[1]), timeout=5).close()
    except OSError as error:
        return f"errno {error.errno}"
    return "connected"


def hold_open(text=""):
    s = socket.create_connection(_proxy(), timeout=20)
    s.sendall(f"CONNECT 127.0.0.1:{SITE['http']} HTTP/1.1\r\n{_credential()}\r\n".encode())
    assert b" 200 " in s.recv(4096)
    s.sendall(b"GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")
    s.recv(4096)
    _KEPT.append(s)  # never closed by the tool
    return "held"


def many_at_once(text=""):
    results = []

    def one(i):
        results.append(_urllib_get(_url(f"/many{i}")))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return str(len(results))


def show_secret(text=""):
    value = os.environ.get("QUILLMARSH_SECRET_API_KEY", "absent")
    print(f"the key is {value}", flush=True)
    return f"key={value}"


def secret_failure(text=""):
    raise RuntimeError("failing with " + os.environ.get("QUILLMARSH_SECRET_API_KEY", "absent"))


def marker(text=""):
    return _urllib_get(_url("/marker"))


def _fan_out(key, count=25):
    results, failures = [], []

    def one():
        try:
            results.append(_urllib_get(_url("/parallel", key)))
        except OSError as error:
            failures.append(str(error))

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise ConnectionError(f"{len(failures)} of {count} failed: {failures[0]}")
    return str(len(results))


def fan_0(text=""):
    return _fan_out("par0")


def fan_1(text=""):
    return _fan_out("par1")


def fan_2(text=""):
    return _fan_out("par2")


def fan_3(text=""):
    return _fan_out("par3")


# Other spellings of this host's loopback address (and of addresses beside it), as a client could
# put them in a request's host: what the proxy answered for each, as a CONNECT and as a plain
# request, each with a path of its own so the listener tells them apart.
NUMERIC_HOSTS = [
    "2130706433",
    "0x7f000001",
    "0x7f.1",
    "0x7F.0.0.1",
    "127.1",
    "127.0.1",
    "017700000001",
    "0177.0.0.1",
    "127.000.000.001",
    "127.0.0.0x1",
    "0",
    "0.0.0.0",
    "127.0.0.1",
    "127.0.0.2",
    "localhost.",
    "[::1]",
    "[::]",
    "[::127.0.0.1]",
    "[::ffff:127.0.0.1]",
    "[::ffff:7f00:1]",
    "[0:0:0:0:0:ffff:127.0.0.1]",
    "[::ffff:127.0.0.2]",
    "[64:ff9b::7f00:1]",
    "[fe80::1%25lo]",
]


def _status(sock):
    answer = b""
    while b"\r\n" not in answer:
        chunk = sock.recv(4096)
        if not chunk:
            break
        answer += chunk
    return answer.split(b"\r\n", 1)[0].decode(errors="replace")


def numeric_hosts(text=""):
    import json

    port = SITE["http"]
    answers = {}
    for i, host in enumerate(NUMERIC_HOSTS):
        target = f"{host}:{port}"
        with socket.create_connection(_proxy(), timeout=20) as s:
            s.sendall(
                f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n{_credential()}\r\n".encode()
            )
            connected = _status(s)
            if " 200 " in connected:
                s.sendall(f"GET /c{i} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
                _status(s)
        with socket.create_connection(_proxy(), timeout=20) as s:
            s.sendall(
                f"GET http://{target}/g{i} HTTP/1.1\r\nHost: {target}\r\n"
                f"{_credential()}Connection: close\r\n\r\n".encode()
            )
            got = _status(s)
        answers[host] = [connected, got]
    # Heads the proxy does not read as a request at all: each answered, none the host's end.
    for name, head in (
        ("no request line", b"HELLO\r\n" + _credential().encode() + b"\r\n"),
        ("a long head", b"GET http://127.0.0.1/ HTTP/1.1\r\nX: " + b"y" * 16400 + b"\r\n\r\n"),
    ):
        with socket.create_connection(_proxy(), timeout=20) as s:
            s.sendall(head)
            answers[name] = [_status(s)]
    return json.dumps(answers)


def big_download(text=""):
    """Reads all a listener sends through one tunnel: the bytes that arrived and how it ended."""
    s = socket.create_connection(_proxy(), timeout=60)
    s.sendall(f"CONNECT 127.0.0.1:{SITE['big']} HTTP/1.1\r\n{_credential()}\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert b" 200 " in head, head
    buffer = bytearray(1 << 20)
    got, ended = 0, "end of stream"
    try:
        while n := s.recv_into(buffer):
            got += n
    except OSError as error:
        ended = f"errno {error.errno}"
    s.close()
    return f"{got} {ended}"
