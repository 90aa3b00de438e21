#!/usr/bin/env bash
# Checks the stage rules of .ci/run with its own functions and a budget of a few seconds: a stage
# passes only when it ends in time with success and prints no sanitizer report; one cut at the
# budget, one that cannot start, one that fails and one that prints a report all fail the run.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source .ci/run
set +e
status=0
expect() {  # expect <0|1> <what> <stage args...>
  local want="$1" what="$2"
  shift 2
  stage "$@" >/dev/null 2>&1
  local got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL: $what: stage returned $got, expected $want"
    status=1
  fi
}
budget=$((SECONDS + 600))
expect 0 "a stage that succeeds" ok bash -c 'echo fine'
expect 1 "a stage that fails" failing bash -c 'exit 3'
expect 1 "an address report, exit status 0" asan-report bash -c 'echo "==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x1"'
expect 1 "a leak report, exit status 0" lsan-report bash -c 'echo "==7==ERROR: LeakSanitizer: detected memory leaks"'
expect 1 "an undefined-behaviour report, exit status 0" ubsan-report bash -c 'echo "a.cpp:3:5: runtime error: signed integer overflow"'
expect 1 "a thread report, exit status 0" tsan-report bash -c 'echo "WARNING: ThreadSanitizer: data race (pid=7)"'
budget=$((SECONDS + 2))
expect 1 "a stage cut at the budget after an early report" cut bash -c 'echo "==7==ERROR: AddressSanitizer: x"; sleep 60'
budget=$((SECONDS + 2))
expect 1 "a stage cut at the budget" cut-quiet bash -c 'sleep 60'
budget=$SECONDS
expect 1 "a stage that cannot start: the budget is spent" late bash -c 'true'
# A loaded machine may take a second more to stop a cut stage: its time is not what is checked.
[[ "${summary[*]}" =~ "cut: "[0-9]+" s, CUT" && "${summary[*]}" =~ "cut-quiet: "[0-9]+" s, CUT" && "${summary[*]}" == *"late: not run"* ]] ||
  { echo "FAIL: the summary does not name the cut and unstarted stages: ${summary[*]}"; status=1; }
if (finish) >/dev/null 2>&1; then
  echo "FAIL: the run passes after failed, cut and unstarted stages"
  status=1
fi
failures=()
failed_logs=()
summary=()
budget=$((SECONDS + 600))
expect 1 "a stage with a failed test" failed-test bash -c 'echo "tests/door_test.cpp:42: Failure"; echo "Expected equality of these values:"; echo "  relay"; echo "[  FAILED  ] Door.OpensOnGrant"; echo "[       OK ] Door.Closes"; exit 8'
out=$( (finish) 2>&1 )
[[ "$out" == *"ci:     [  FAILED  ] Door.OpensOnGrant"* && "$out" != *"Door.Closes"* ]] ||
  { echo "FAIL: the summary does not name the failed test alone: $out"; status=1; }
[[ "$out" == *"ci:     | tests/door_test.cpp:42: Failure"* && "$out" == *"ci:     | Expected equality of these values:"* ]] ||
  { echo "FAIL: the summary does not show where the assertion failed and what it printed: $out"; status=1; }
failures=()
failed_logs=()
summary=()
if ! (finish) >/dev/null 2>&1; then
  echo "FAIL: the run fails with no failed stage"
  status=1
fi
[ "$status" -eq 0 ] && echo "stages: every rule holds"
exit $status
