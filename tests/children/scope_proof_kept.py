"""Keeps the proof of a call's scope past the call, then uses it for an operation inside
another call, and prints "used" should that return (test_call_scope.py). A build with debug
checks ends the process before.

    python scope_proof_kept.py register|raise|settle deeper|after-inner

deeper: the proof is kept by a call at the top level and used by one nested in another call.
after-inner: the proof is kept by a call nested in the one that then uses it.
"""

from __future__ import annotations

import sys

import qelt_probe as probe

operation, where = sys.argv[1:]


def use(*before) -> None:
    try:
        probe.use_kept_proof(operation, *before)
    except ValueError:
        pass
    print("used", flush=True)


if where == "deeper":
    probe.keep_scope_proof()
    probe.hold_temporaries([], use)
else:
    use(probe.keep_scope_proof)
