#!/usr/bin/env bash
# Makes build/bench-venv, the environment that bench/run_compare.py and bench/ledger_compare.py
# read the agent-graph library langgraph (and its SQLite checkpointer) from. It is kept apart from
# .venv so that the package never depends on it.
# Usage: bash bench/bench_venv.sh
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
[ -x build/bench-venv/bin/python ] || "$PYTHON" -m venv build/bench-venv
build/bench-venv/bin/pip install -q --upgrade pip
build/bench-venv/bin/pip install -q langgraph langgraph-checkpoint-sqlite
