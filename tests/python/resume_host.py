"""The host a resume test starts (and kills): `python resume_host.py run STORE INPUT [IMPURE]`
runs the six-step flow once; `python resume_host.py resume STORE RUN [IMPURE [retry]]` resumes
the run. The report goes to stdout as JSON; a refusal's type and message as {"raised", "message"}
with the InDoubt's fields."""

import json
import sys

import resume_support as rs

import quillmarsh
from quillmarsh import _quillmarsh as qm

what, store, name = sys.argv[1:4]
impure = tuple(sys.argv[4].split(",")) if len(sys.argv) > 4 and sys.argv[4] else ()
retry = len(sys.argv) > 5 and sys.argv[5] == "retry"
with rs.dispatcher(impure) as d:
    try:
        if what == "run":
            report = qm.run_blocking(
                rs.six_steps(), rs.registry(impure), name, dispatcher=d, ledger=store
            )
        else:
            report = quillmarsh.resume(
                name, rs.registry(impure), ledger=store, dispatcher=d, retry_in_doubt=retry
            )
    except Exception as raised:  # noqa: BLE001 - the test reads it
        fields = {k: getattr(raised, k, None) for k in ("node", "tool", "call")}
        print(json.dumps({"raised": type(raised).__name__, "message": str(raised), **fields}))
        sys.exit(3)
print(json.dumps({k: report[k] for k in ("run", "succeeded", "output", "failure", "signer")}))
