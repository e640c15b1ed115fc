"""``python -m quillmarsh doctor``: see :mod:`quillmarsh.doctor`."""

from __future__ import annotations

import sys

USAGE = "usage: python -m quillmarsh doctor\n  doctor  say whether process tools will run confined here, and how\n"


def main(argv: list[str]) -> int:
    if argv != ["doctor"]:
        sys.stderr.write(USAGE)
        return 64 if argv not in ([], ["-h"], ["--help"]) else 0  # EX_USAGE
    from quillmarsh.doctor import doctor

    return doctor()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
