#!/usr/bin/env bash
# Fails when a C++ file differs from .clang-format or a Python file from ruff's formatting.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
.venv/bin/ruff format --check --quiet .
