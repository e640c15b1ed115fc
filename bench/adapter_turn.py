"""The model adapter's own work per turn: `openai_reasoner` building a chat-completions request
from a served reasoner's request and reading the answer back, with a stand-in client that returns
a ready answer at once (no server, no network, no client library's own work).

The request is a 10-tool step at its third turn (two earlier turns of two calls each, with
their results and the checker's reasons); the answer is either two tool calls with arguments of
several JSON types or a text. The goal: under 200 us a turn. Prints the median of REPEATS rounds
of TURNS turns each, for both answers.

Run (after tools/setup.sh): .venv/bin/python bench/adapter_turn.py [TURNS [REPEATS]]
"""

import statistics
import sys
import time
from types import SimpleNamespace

TURNS = 2000
REPEATS = 7


def tool_spec(i):
    return {
        "name": f"tool_{i}",
        "description": f"The tool number {i}, which reads a file and says what it holds.",
        "input_schema": {
            "type": "object",
            "properties": {"path": {"type": "string"}, "limit": {"type": "integer"}},
            "required": ["path"],
        },
    }


def earlier_turn(n):
    calls = [
        {
            "name": f"tool_{i}",
            "arguments": {"path": f"/data/{n}/{i}.txt", "limit": 10},
            "result": "x" * 200,
        }
        for i in range(2)
    ]
    return {
        "turn": n,
        "calls": calls,
        "answer": None,
        "verdict": "fail",
        "reason": "not yet grounded",
    }


def answer(tool_calls):
    if tool_calls:
        calls = [
            SimpleNamespace(
                id=f"c{i}",
                type="function",
                function=SimpleNamespace(
                    name=f"tool_{i}",
                    arguments='{"path": "/data/a.txt", "limit": 5, "deep": {"x": [1, true]}}',
                ),
            )
            for i in range(2)
        ]
        message = SimpleNamespace(role="assistant", content=None, tool_calls=calls)
    else:
        message = SimpleNamespace(role="assistant", content="The answer.", tool_calls=None)
    usage = SimpleNamespace(prompt_tokens=1200, completion_tokens=40)
    return SimpleNamespace(choices=[SimpleNamespace(message=message)], usage=usage)


class StandInClient:
    def __init__(self, ready):
        self.chat = SimpleNamespace(completions=SimpleNamespace(create=lambda **body: ready))


def main():
    turns = int(sys.argv[1]) if len(sys.argv) > 1 else TURNS
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else REPEATS
    import quillmarsh
    from quillmarsh._usage import Meter, metered

    request = {
        "input": ["Which files mention the tides?"],
        "tools": [tool_spec(i) for i in range(10)],
        "history": [earlier_turn(1), earlier_turn(2)],
        "node": 0,
        "turn": 3,
        "run": "run:bench",
    }
    for label, calls in (("tool calls", True), ("text", False)):
        reason = quillmarsh.openai_reasoner(StandInClient(answer(calls)), "m")
        rounds = []
        for _ in range(repeats + 1):
            started = time.perf_counter()
            for _ in range(turns):
                metered(Meter(), reason, request)
            rounds.append((time.perf_counter() - started) / turns)
        median = statistics.median(rounds[1:])
        print(f"{label:>10}: {median * 1e6:7.1f} us a turn (goal < 200 us)")


if __name__ == "__main__":
    main()
