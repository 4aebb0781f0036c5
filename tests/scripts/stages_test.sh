#!/usr/bin/env bash
# The test run's stage runner (scripts/lib/stages.sh) on small stage lists:
# the table, the logs, what a failure shows, and the exit status.
set -uo pipefail
source "$(dirname "$0")/../../scripts/lib/stages.sh"
# Run from CI too, which sets it; the cases below choose it themselves.
unset KY_CI
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

failures=0
expect() {  # DESCRIPTION PATTERN FILE: an extended regular expression on one line of FILE
  grep -Eq -- "$2" "$3" || { echo "FAIL - $1: no line matches /$2/ in:"; sed 's/^/    /' "$3"; failures=$((failures + 1)); }
}
refuse() {  # DESCRIPTION PATTERN FILE
  ! grep -Eq -- "$2" "$3" || { echo "FAIL - $1: a line matches /$2/ in:"; sed 's/^/    /' "$3"; failures=$((failures + 1)); }
}
status_is() {  # DESCRIPTION EXPECTED ACTUAL
  [ "$2" = "$3" ] || { echo "FAIL - $1: exit status $3, expected $2"; failures=$((failures + 1)); }
}

# A passing stage, one that skips itself, a failing one with a long log, and
# one after it.
status=0
run_stages logs "run-alone %s" \
  "first    echo first-output" \
  "skipper  echo nothing to do; exit 77" \
  "broken   seq 1 100; echo broken-error >&2; exit 3" \
  "after    touch after-ran" >out 2>&1 || status=$?
status_is "a failing stage fails the run" 1 "$status"
expect "each stage's start, with the time since the run began" '^\[ +0:0[0-9]\] 1/4 first: echo first-output$' out
expect "each stage's end and its time" '^\[ +0:0[0-9]\] 3/4 broken: FAILED \(3\) in 0:0[0-9]$' out
expect "a stage's output goes to its log" '^first-output$' logs/first.log
refuse "and not to the terminal" '^first-output$' out
expect "the end of the failing stage's log, standard error included" '^    broken-error$' out
expect "the log's last 40 lines" '^    62$' out
refuse "and no more" '^    61$' out
expect "how to run the failing stage alone" '^--- run this stage alone: run-alone broken$' out
[ ! -e after-ran ] || { echo "FAIL - a stage after the failing one ran"; failures=$((failures + 1)); }
# The table: one row per stage, in order, then the total.
sed -n '/^stage /,$p' out | awk '{ print $1, $2, $3 }' | sed 's/ *$//' >table
cat >expected <<'TABLE'
stage time result
first 0:00 ok
skipper 0:00 skipped
broken 0:00 FAILED
after - not
total 0:00
TABLE
diff expected table >/dev/null || { echo "FAIL - the table:"; diff expected table; failures=$((failures + 1)); }
expect "the table names each log" '^broken +0:0[0-9] +FAILED \(3\) +logs/broken\.log$' out

# Shown as it comes too, the stage's own status still counts, whatever the
# caller's shell options.
status=0
(set +o pipefail; KY_STAGES_VERBOSE=1 run_stages logs "%s" "shown  echo shown-output; exit 5") >out 2>&1 || status=$?
status_is "a failing stage whose output is shown fails the run" 1 "$status"
expect "its output on the terminal" '^shown-output$' out
expect "and its status" '^\[ +0:0[0-9]\] 1/1 shown: FAILED \(5\)' out
expect "and in its log" '^shown-output$' logs/shown.log

# Stages that pass or skip themselves pass the run.
status=0
run_stages logs "%s" "one  true" "two  exit 77" >out 2>&1 || status=$?
status_is "passing and skipped stages pass the run" 0 "$status"
# In CI a skipped stage fails the run, and the table says it did not run.
status=0
KY_CI=1 run_stages logs "%s" "one  true" "two  exit 77" "three  touch three-ran" >out 2>&1 || status=$?
status_is "a skipped stage fails the run in CI" 1 "$status"
expect "the table shows it skipped" '^two +0:0[0-9] +skipped \(a failure in CI\) +logs/two\.log$' out
expect "and the later stages not run" '^three +- +not run' out
[ ! -e three-ran ] || { echo "FAIL - a stage after the skipped one ran in CI"; failures=$((failures + 1)); }

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "stage runner: all checks passed"
