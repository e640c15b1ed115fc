"""``python -m quillmarsh``: ``doctor`` (:mod:`quillmarsh.doctor`), ``keygen PATH`` and the
``ledger`` commands (verify, show, export) and ``approve`` (a parked gate's decision)."""

from __future__ import annotations

import sys

USAGE = (
    "usage: python -m quillmarsh doctor | keygen PATH\n"
    "       python -m quillmarsh ledger (verify|show|export|serve) STORE ...\n"
    "       python -m quillmarsh approve STORE RUN --key KEYFILE --as IDENTITY [--deny]\n"
    "  doctor  say whether process tools will run confined here, and how\n"
    "  keygen  write a new signing key to PATH (mode 0600) and print its public key\n"
    "  ledger  verify, show, export or serve as a web page the runs a ledger store holds\n"
    "  approve decide, as a person with their key, on the gate a parked run waits at\n"
)


def main(argv: list[str]) -> int:
    if argv[:1] == ["ledger"]:
        from quillmarsh._ledger import main as ledger_main

        return ledger_main(argv[1:])
    if argv[:1] == ["approve"]:
        from quillmarsh._approve import main as approve_main

        return approve_main(argv[1:])
    if argv[:1] == ["keygen"] and len(argv) == 2:
        from quillmarsh._keys import keygen

        try:
            sys.stdout.write(keygen(argv[1]) + "\n")
        except OSError as error:
            sys.stderr.write(f"quillmarsh keygen: {error}\n")
            return 1
        return 0
    if argv != ["doctor"]:
        sys.stderr.write(USAGE)
        return 64 if argv not in ([], ["-h"], ["--help"]) else 0  # EX_USAGE
    from quillmarsh.doctor import doctor

    return doctor()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
