"""The engine's own model adapter, `openai_reasoner`, driving a stand-in chat-completions server
on the loopback through the real `openai` client: the request it makes of a turn, the calls and
answers it reads back, what it charges, and which failures it tries again."""

import http.server
import json
import threading
import time

import pytest

import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

openai = pytest.importorskip("openai")


class StandIn(http.server.ThreadingHTTPServer):
    """Answers each chat completion with the next scripted reply (status, body, headers), the last
    one from then on; keeps every request's body."""

    def __init__(self, *replies):
        self.replies, self.requests = list(replies), []
        super().__init__(("127.0.0.1", 0), _Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/v1"


class _Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        server = self.server
        server.requests.append(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
        status, body, headers = server.replies[min(len(server.requests), len(server.replies)) - 1]
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def completion(message, prompt=0, completion_tokens=0):
    return (
        200,
        {
            "id": "c",
            "object": "chat.completion",
            "created": 0,
            "model": "m",
            "choices": [{"index": 0, "finish_reason": "stop", "message": message}],
            "usage": {
                "prompt_tokens": prompt,
                "completion_tokens": completion_tokens,
                "total_tokens": prompt + completion_tokens,
            },
        },
        {},
    )


def calls(*made, prompt=0, completion_tokens=0):
    tool_calls = [
        {"id": f"x{i}", "type": "function", "function": {"name": name, "arguments": arguments}}
        for i, (name, arguments) in enumerate(made)
    ]
    return completion(
        {"role": "assistant", "content": None, "tool_calls": tool_calls}, prompt, completion_tokens
    )


def text(answer, prompt=0, completion_tokens=0):
    return completion({"role": "assistant", "content": answer}, prompt, completion_tokens)


def failure(status, message, usage=None, headers=None):
    body = {"error": {"message": message, "type": "server_error"}}
    if usage:
        body["usage"] = {"prompt_tokens": usage[0], "completion_tokens": usage[1]}
    return (status, body, headers or {})


def lookup(city: str, days: int, metric: bool = True) -> str:
    return json.dumps({"city": city, "days": days, "metric": metric})


LOOKUP = qm.ToolManifest("lookup", "1.0.0", [], isolation="inproc", description="Weather ahead")


def agent(seconds=None):
    registry = qm.Registry()
    registry.add_tool(LOOKUP)
    registry.add_reasoner(
        "m", usd_per_million_in="1", usd_per_million_out="2", as_of=(2025, 1, 1), max_output=500
    )
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    registry.add_checker(qm.CheckerManifest("answered", "1.0.0"))
    b = qm.FlowBuilder("forecast")
    root = b.agent(
        reasoner="m",
        tools=["lookup"],
        check="lint",
        tokens=1000,
        sources=["prompt", "condensate"],
        max_steps=4,
        stop="answered",
    )
    b.set_budget(root, tokens=100_000, seconds=seconds)
    return b.finish(root), registry


def run(server, *, stop=None, seconds=None, max_retries=2, secrets=None):
    flow, registry = agent(seconds)
    client = openai.OpenAI(base_url=server.url, api_key="sk-stand-in")
    with Dispatcher(secrets=secrets) as d:
        d.add_tool(LOOKUP, lookup)
        d.add_reasoner("m", quillmarsh.openai_reasoner(client, "m", max_retries=max_retries))
        d.add_checker(qm.Checker("lint", 1, lambda judged: True))
        d.add_checker(qm.Checker("answered", 1, stop or (lambda judged: True)))
        return qm.run_blocking(flow, registry, "Weather in Oslo?", dispatcher=d)


def test_a_turn_calls_tools_then_answers():
    """The model sees the step's input and its tool; its call runs with JSON arguments of their
    own types; the next turn carries the call, its result and the checker's reason; the text
    answer is the output; every turn's usage is charged."""
    server = StandIn(
        calls(("lookup", '{"city": "Oslo", "days": 3, "metric": false}'), prompt=100,
              completion_tokens=20),
        text("Too short.", prompt=150, completion_tokens=5),
        text("Cold, 3 days.", prompt=170, completion_tokens=6),
    )  # fmt: skip
    verdicts = iter([False, "say how cold", True])

    def stop(judged):
        return next(verdicts) or "no answer yet"

    report = run(server, stop=stop)
    server.shutdown()
    assert report["succeeded"], report["failure"]
    assert report["output"] == ["Cold, 3 days."]
    assert report["spent"]["tokens"] == 100 + 20 + 150 + 5 + 170 + 6
    # $1 and $2 a million tokens, in micro-dollars.
    assert report["spent"]["usd"] == (100 + 150 + 170) * 1 + (20 + 5 + 6) * 2

    first, second, third = server.requests
    assert first["model"] == "m"
    assert first["messages"] == [{"role": "user", "content": "Weather in Oslo?"}]
    [tool] = first["tools"]
    assert tool["function"]["name"] == "lookup"
    assert tool["function"]["description"] == "Weather ahead"
    assert tool["function"]["parameters"]["properties"]["city"] == {"type": "string"}
    called, result, told = second["messages"][1:]
    assert json.loads(called["tool_calls"][0]["function"]["arguments"]) == {
        "city": "Oslo",
        "days": 3,
        "metric": False,
    }
    assert result == {
        "role": "tool",
        "tool_call_id": called["tool_calls"][0]["id"],
        "content": '{"city": "Oslo", "days": 3, "metric": false}',
    }
    assert told["role"] == "user" and "no answer yet" in told["content"]
    assert third["messages"][-2] == {"role": "assistant", "content": "Too short."}
    assert "say how cold" in third["messages"][-1]["content"]


@pytest.mark.parametrize(
    "replies, tries, cls, said",
    [
        # A server error passes on the next try; the usage both report is charged.
        ([failure(500, "overloaded", usage=(40, 0)), text("ok", 60, 2)], 2, None, None),
        ([failure(429, "slow down", headers={"Retry-After": "0"}), text("ok")], 2, None, None),
        # A request the server refuses is not tried again.
        ([failure(400, "bad tool schema")], 1, "runner_error", "400 bad tool schema"),
        ([failure(503, "down")], 3, "runner_error", "did not answer after 3 tries: 503 down"),
    ],
    ids=["500_then_ok", "429_then_ok", "400", "503_every_time"],
)
def test_which_failures_are_tried_again(replies, tries, cls, said):
    server = StandIn(*replies)
    started = time.monotonic()
    report = run(server)
    server.shutdown()
    assert len(server.requests) == tries
    assert report["class"] == cls
    if said:
        assert said in report["failure"]
    else:
        assert report["output"] == ["ok"]
    if replies[0][1].get("usage"):
        assert report["spent"]["tokens"] == 40 + 60 + 2
    # The pauses double from half a second: three tries take at least 0.5 + 1 s in all.
    if tries == 3:
        assert time.monotonic() - started >= 1.0


def test_a_stop_ends_the_pause_before_another_try():
    """A server that asks for a long pause: the node's `seconds` run out during it, and the
    reasoner gives up rather than asking again once the run no longer waits."""
    server = StandIn(failure(503, "busy", headers={"Retry-After": "15"}), text("late"))
    started = time.monotonic()
    report = run(server, seconds=1)
    waited = time.monotonic() - started
    time.sleep(0.5)
    server.shutdown()
    assert report["class"] == "budget_exceeded"
    assert waited < 10
    assert len(server.requests) == 1


def test_a_refusal_names_the_model_and_masks_secrets():
    server = StandIn(failure(401, "key sk-live-0123456789 is not valid"))
    report = run(server, secrets={"MODEL_KEY": "sk-live-0123456789"})
    server.shutdown()
    assert report["class"] == "runner_error"
    assert "model `m` refused the request: 401" in report["failure"]
    assert "sk-live-0123456789" not in report["failure"]


@pytest.mark.parametrize(
    "reply, said",
    [
        (calls(("lookup", "{not json")), "called `lookup` with arguments that are not JSON"),
        (calls(("lookup", "[1, 2]")), "arguments that are a JSON list, not an object"),
        (completion({"role": "assistant", "content": None}), "neither text nor a tool call"),
    ],
    ids=["not_json", "not_an_object", "empty"],
)
def test_an_answer_it_cannot_read_fails_the_step(reply, said):
    server = StandIn(reply)
    report = run(server)
    server.shutdown()
    assert report["class"] == "runner_error"
    assert said in report["failure"]


@pytest.mark.parametrize(
    "args, kwargs, error, said",
    [
        ((object(), "m"), {}, TypeError, "`client` must be an OpenAI client"),
        ((None, ""), {}, TypeError, "`model` must be a non-empty str"),
        ((None, "m"), {"max_retries": -1}, ValueError, "`max_retries` must be an int of 0 or"),
        ((None, "m"), {"messages": []}, TypeError, "messages cannot be passed as request options"),
    ],
)
def test_openai_reasoner_refuses(args, kwargs, error, said):
    client = openai.OpenAI(base_url="http://127.0.0.1:9/v1", api_key="x")
    args = tuple(client if a is None else a for a in args)
    with pytest.raises(error) as raised:
        quillmarsh.openai_reasoner(*args, **kwargs)
    assert said in str(raised.value)
