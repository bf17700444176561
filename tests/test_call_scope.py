"""The scope of each entry call: the per-thread lock count, and the temporary references a call
registers, which live until its scope closes and are released in the order they were made."""

from __future__ import annotations

import os
import signal
import sys
import threading

import pytest


@pytest.fixture
def log() -> list:
    return []


class Logged:
    """Appends its name to a log when it is freed."""

    def __init__(self, name: str, log: list) -> None:
        self.name = name
        self.log = log

    def __del__(self) -> None:
        self.log.append(self.name)


def held_only_by_the_scope(probe, objects: list, callback, then_fault: bool = False):
    """Calls hold_temporaries (or fault_holding); the callback first empties objects, so that
    from then on the scope's temporaries are the objects' only references."""

    def during():
        objects.clear()
        return callback()

    return (probe.fault_holding if then_fault else probe.hold_temporaries)(objects, during)


def test_an_entry_at_top_level_has_one_scope_open_and_no_temporaries(probe):
    assert probe.scope_state() == (1, 0)


def test_temporaries_live_until_their_scope_closes(probe, log):
    seen_during = held_only_by_the_scope(probe, [Logged("only", log)], lambda: list(log))
    assert seen_during == []
    assert log == ["only"]


@pytest.mark.parametrize("nested", [False, True], ids=["outermost", "nested"])
def test_temporaries_are_released_in_the_order_they_were_registered(probe, log, nested):
    names = ["first", "second", "third", "fourth"]

    def release_them():
        held_only_by_the_scope(probe, [Logged(name, log) for name in names], lambda: None)
        return list(log)

    if nested:
        released_inside = held_only_by_the_scope(probe, [Logged("outer", log)], release_them)
        assert released_inside == names
        assert log == [*names, "outer"]
    else:
        assert release_them() == names


def inner_call(probe, outcome: str, objects: list):
    if outcome == "fault":
        return held_only_by_the_scope(probe, objects, lambda: None, then_fault=True)
    if outcome == "error":
        return held_only_by_the_scope(probe, objects, lambda: 1 / 0)
    return held_only_by_the_scope(probe, objects, probe.scope_state)


@pytest.mark.parametrize("outcome", ["success", "error", "fault"])
def test_a_nested_scope_releases_only_its_own_temporaries(probe, log, outcome):
    def outer_work():
        inner_objects = [Logged("inner", log)]
        try:
            inner = inner_call(probe, outcome, inner_objects)
        except BaseException as failure:  # noqa: BLE001 - its type is the outcome
            inner = type(failure).__name__
        return inner, list(log), probe.scope_state()

    inner, released_by_inner, outer_state = held_only_by_the_scope(probe, [Logged("outer", log)], outer_work)
    assert inner == {"success": (3, 2), "error": "ZeroDivisionError", "fault": "NativeFault"}[outcome]
    assert released_by_inner == ["inner"]
    assert outer_state == (2, 1)
    assert log == ["inner", "outer"]
    assert probe.scope_state() == (1, 0)


@pytest.mark.parametrize("outcome", ["success", "error", "fault"])
def test_a_call_leaves_the_lock_count_and_temporaries_as_they_were(probe, outcome):
    held = object()
    references = sys.getrefcount(held)
    before = probe.scope_state()
    for _ in range(50):
        try:
            if outcome == "fault":
                probe.fault_holding([held, held], lambda: None)
            else:
                probe.hold_temporaries([held, held], (lambda: 1 / 0) if outcome == "error" else (lambda: None))
        except BaseException as failure:  # noqa: BLE001 - its type is the outcome
            assert type(failure).__name__ == {"error": "ZeroDivisionError", "fault": "NativeFault"}[outcome]
    assert probe.scope_state() == before == (1, 0)
    assert sys.getrefcount(held) == references


class Reentering:
    """Logs its name and the scope state when freed, then enters the probe again, registering
    temporaries of its own: two logged ones, with (below depth) another Reentering between them."""

    def __init__(self, probe, name: str, log: list, depth: int) -> None:
        self.probe, self.name, self.log, self.depth = probe, name, log, depth

    def __del__(self) -> None:
        self.log.append((self.name, self.probe.scope_state()))
        inner = [Logged(f"{self.name}.1", self.log), Logged(f"{self.name}.2", self.log)]
        if self.depth > 0:
            inner.insert(1, Reentering(self.probe, f"{self.name}.r", self.log, self.depth - 1))
        held_only_by_the_scope(self.probe, inner, lambda: None)


@pytest.mark.parametrize("nested", [False, True], ids=["outermost", "nested"])
def test_releasing_a_temporary_may_run_code_that_registers_and_releases_its_own(probe, log, nested):
    shared = object()
    references = sys.getrefcount(shared)

    def release():
        held = [Logged("1", log), shared, Reentering(probe, "r", log, depth=1), shared, Logged("2", log)]
        held_only_by_the_scope(probe, held, lambda: None)

    if nested:
        held_only_by_the_scope(probe, [Logged("outer", log)], release)
    else:
        release()
    # While a __del__ runs, the closing scope is still counted, and the temporaries it has not
    # released yet are still held (one more for each enclosing scope when nested).
    depth = int(nested)
    assert log == [
        "1",
        ("r", (2 + depth, 2 + depth)),
        "r.1",
        ("r.r", (3 + depth, 3 + depth)),
        "r.r.1",
        "r.r.2",
        "r.2",
        "2",
        *(["outer"] if nested else []),
    ]
    assert probe.scope_state() == (1, 0)
    assert sys.getrefcount(shared) == references


@pytest.mark.parametrize("nesting", ["outermost", "nested"])
def test_closing_a_scope_allocates_nothing(run_child, nesting):
    # From inside the call, every allocation of operator new fails: closing the scope, which
    # releases the temporaries, would end the process if it needed one.
    child = run_child("scope_closed_without_memory.py", nesting, new_shim=True)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "0 (1, 0)\nTrue\n"


def test_each_thread_has_its_own_lock_count_and_temporaries(probe, log):
    main_holds = threading.Event()
    other_done = threading.Event()
    seen = {}

    def other_thread() -> None:
        seen["main holds"] = main_holds.wait(30)
        seen["other during"] = held_only_by_the_scope(probe, [Logged("other", log)], probe.scope_state)
        seen["released by other"] = list(log)
        other_done.set()

    def main_work():
        main_holds.set()
        seen["other done"] = other_done.wait(30)
        return probe.scope_state()

    thread = threading.Thread(target=other_thread)
    thread.start()
    main_during = held_only_by_the_scope(probe, [Logged("main", log)], main_work)
    thread.join()
    # Each thread made its call while the other was inside its own.
    assert seen == {"main holds": True, "other during": (2, 1), "released by other": ["other"], "other done": True}
    assert main_during == (2, 1)
    assert log == ["other", "main"]


def test_a_call_made_as_its_thread_ends_after_its_storage_was_freed_writes_no_freed_memory(run_child):
    # Another library's thread-exit destructor, run after the runtime's freed the thread's
    # storage for temporaries, makes calls on that thread: they need storage anew.
    child = run_child("call_at_thread_exit.py", new_shim=True)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "[(2, 2)] 0\n"


def test_a_new_threads_storage_for_temporaries_that_cannot_be_made_ends_the_process_with_its_report(run_child):
    # Native memory running out ends the process, reported as the exception it is, on a thread
    # whose storage is yet to be made as on any other.
    child = run_child("thread_storage_not_made.py", new_shim=True)
    assert child.returncode == -signal.SIGABRT, (child.returncode, child.stderr)
    assert child.stdout == ""
    assert child.stderr == (
        "qelt: fatal runtime error: a foreign C++ exception (std::bad_alloc) reached a native entry; "
        "foreign exceptions cannot be caught there, aborting\n"
    )


# --- What needs an open scope ---

# Each of these must not compile: only an entry opens a scope, and what registers a temporary,
# raises an error or settles an outcome takes the proof that one is open.
OUTSIDE_A_SCOPE = {
    "making the proof of an open scope": "qelt::OpenScope scope{};",
    "opening a call scope": "qelt::CallScope scope{};",
    "registering a temporary": "static_cast<void>(qelt::register_temporary(qelt::Ref()));",
    "raising an error": "qelt::PendingError::created(qelt::Ref()).raise();",
    "materialising an error": (
        "qelt::PendingError error = qelt::PendingError::created(qelt::Ref()); static_cast<void>(error.materialise());"
    ),
    "settling an outcome": (
        "auto work = [] { return qelt::Result<qelt::Ref>(qelt::Ref()); }; static_cast<void>(qelt::run_trapped(work));"
    ),
}
# The same operations where the entry hands the proof on: this must compile, so that each
# refusal above is the scope's doing and not a broken build line.
INSIDE_A_SCOPE = """
    static_cast<void>(qelt::run_trapped_in_call_scope([](const qelt::OpenScope& scope) -> qelt::Result<qelt::Ref> {
      static_cast<void>(qelt::register_temporary(scope, qelt::Ref()));
      qelt::PendingError error = qelt::PendingError::created(qelt::Ref());
      static_cast<void>(error.materialise(scope));
      auto work = [] { return qelt::Result<qelt::Ref>(qelt::Ref()); };
      static_cast<void>(qelt::run_trapped(scope, work));
      std::move(error).raise(scope);
      return qelt::Ref();
    }));
"""


# Each of these must not compile either: the proof is handed on by reference and never copied,
# moved or pointed to, so nothing of it outlives the call it was handed to. Each stands on one
# line inside an entry, where the proof is at hand.
IN_AN_ENTRY = (
    "static_cast<void>(qelt::run_trapped_in_call_scope([](const qelt::OpenScope& scope) -> qelt::Result<qelt::Ref> {{"
    " {} return qelt::Ref(); }}));"
)
# Each with what the compiler names for its refusal: the deleted copy constructor, or the
# optional's emplace, which a type that cannot be copied does not have.
KEEPING_THE_PROOF = {
    "keeping it in an optional": ("std::optional<qelt::OpenScope> kept; kept.emplace(scope);", "emplace"),
    "copying it": ("const qelt::OpenScope copy(scope);", "deleted"),
    "moving it": ("const qelt::OpenScope moved(std::move(scope));", "deleted"),
    "capturing it by copy": (
        "auto later = [scope] { static_cast<void>(qelt::register_temporary(scope, qelt::Ref())); };",
        "deleted",
    ),
    "handing it on by value": ("auto take = [](qelt::OpenScope) {}; take(scope);", "deleted"),
    "putting it on the heap": ("delete new qelt::OpenScope(scope);", "deleted"),
    "keeping its address": ("static const qelt::OpenScope* kept = &scope; static_cast<void>(kept);", "deleted"),
}


def test_what_needs_an_open_scope_compiles_inside_an_entry(compile_snippet):
    compiled = compile_snippet(INSIDE_A_SCOPE)
    assert compiled.returncode == 0, compiled.stderr


@pytest.mark.parametrize("body", OUTSIDE_A_SCOPE.values(), ids=OUTSIDE_A_SCOPE.keys())
def test_what_needs_an_open_scope_does_not_compile_outside_one(compile_snippet, snippet_line, body):
    compiled = compile_snippet(body)
    assert compiled.returncode != 0
    # Refused at the snippet's own line, not somewhere in the headers it includes.
    assert snippet_line in compiled.stderr, compiled.stderr


def test_a_proof_handed_on_by_reference_compiles_in_an_entry(compile_snippet):
    compiled = compile_snippet(IN_AN_ENTRY.format("const qelt::OpenScope& handed = scope; static_cast<void>(handed);"))
    assert compiled.returncode == 0, compiled.stderr


@pytest.mark.parametrize(("statement", "refused_for"), KEEPING_THE_PROOF.values(), ids=KEEPING_THE_PROOF.keys())
def test_the_proof_of_an_open_scope_cannot_be_kept(compile_snippet, snippet_line, statement, refused_for):
    compiled = compile_snippet(IN_AN_ENTRY.format(statement))
    assert compiled.returncode != 0
    assert snippet_line in compiled.stderr, compiled.stderr
    assert refused_for in compiled.stderr, compiled.stderr


# What a kept proof is used for, and the operation that the abort names.
KEPT_PROOF_USES = {"register": "register_temporary", "raise": "PendingError::raise", "settle": "run_trapped"}


# Where the proof is used: in a call nested deeper than the one that kept it, or in the call
# that enclosed the one that kept it. (Used by a later call at the same depth, a kept reference
# may find that call's own proof in the same place, and the use goes unnoticed.)
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer reports the kept proof itself, a stack-use-after-return, before the check reads it",
)
@pytest.mark.parametrize("where", ["deeper", "after-inner"])
@pytest.mark.parametrize("use", KEPT_PROOF_USES)
def test_a_proof_used_after_its_scope_closed_ends_the_process_naming_the_operation(probe, run_child, use, where):
    if not probe.debug_checks():
        pytest.skip("the probe was built without QELT_DEBUG_CHECKS")
    child = run_child("scope_proof_kept.py", use, where)
    assert child.returncode == -signal.SIGABRT, child.stderr
    assert child.stdout == ""
    assert child.stderr == (
        f"qelt: {KEPT_PROOF_USES[use]} was handed the proof of a call scope that is no longer open, "
        "or not the innermost on this thread; aborting\n"
    )
