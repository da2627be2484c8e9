#!/usr/bin/env bash
# Sourced by the scripts that run on the test bed: one way to report a
# check, to skip, to run a command that might hang, and to clean up, also
# when interrupted.
#   harness_begin CLEANUP   CLEANUP (a function) runs once, when the script
#                           ends for any reason: SIGINT and SIGTERM end it
#   check NAME COMMAND...   passes if COMMAND succeeds
#   pass NAME; fail NAME    for checks that need more than one command
#   harness_end             the counts; exits 0 if all passed, 1 otherwise
#   skip WHY                exits 77 (ctest's SKIP_RETURN_CODE)
#   note_skip WHY           the same message; the script goes on
#   bounded SECONDS COMMAND...
# The scripts run under set -euo pipefail; so must everything here.

HARNESS_PASSED=0
HARNESS_FAILED=0
HARNESS_CHILD=
HARNESS_CLEANUP=

pass() {
    echo "PASS: $1"
    HARNESS_PASSED=$((HARNESS_PASSED + 1))
}

fail() {
    echo "FAIL: $1"
    HARNESS_FAILED=$((HARNESS_FAILED + 1))
}

check() {
    local name=$1
    shift
    if "$@"; then pass "$name"; else fail "$name"; fi
}

# A run in which nothing passed proves nothing, whatever else it says.
harness_end() {
    echo "$HARNESS_PASSED passed, $HARNESS_FAILED failed"
    [ "$HARNESS_FAILED" -eq 0 ] && [ "$HARNESS_PASSED" -gt 0 ] && exit 0
    exit 1
}

note_skip() { echo "SKIPPED: $*"; }
skip() {
    note_skip "$@"
    exit 77
}

# bounded SECONDS COMMAND...: COMMAND (a program, not a shell function) with
# its status, stopped with SIGTERM after SECONDS and killed 10 s later, so
# that no test hangs. It runs in the background and is waited for: bash
# runs a trap only once the foreground command is done, but at once when
# the signal comes during wait. timeout(1) gives COMMAND a process group of
# its own and passes a SIGTERM it gets on to that group, which is how the
# clean-up stops COMMAND and everything it started.
bounded() {
    local seconds=$1 rc=0
    shift
    timeout -k 10 "$seconds" "$@" &
    HARNESS_CHILD=$!
    wait "$HARNESS_CHILD" || rc=$?
    HARNESS_CHILD=
    return "$rc"
}

harness_exit() {
    set +e  # every step of the clean-up is tried, whatever the one before did
    trap '' INT TERM  # and a second Ctrl-C does not cut it short
    if [ -n "$HARNESS_CHILD" ]; then
        kill -TERM "$HARNESS_CHILD" 2>/dev/null
        wait "$HARNESS_CHILD" 2>/dev/null
    fi
    [ -z "$HARNESS_CLEANUP" ] || "$HARNESS_CLEANUP"
}

harness_begin() {
    HARNESS_CLEANUP=$1
    trap harness_exit EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}
