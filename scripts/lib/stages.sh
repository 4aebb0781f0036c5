# shellcheck shell=bash
# Runs stages one after the other, each with its whole output in its own log,
# says where the run is, and ends with one table: stage, time, result, log.
#   run_stages LOG_DIR ALONE "NAME COMMAND" ...
# COMMAND (the rest of the line after NAME) runs under bash in the current
# folder. A command that exits with 77 skipped itself (nothing to do there):
# the table says "skipped", and with KY_CI=1 (set by .ci/run) that fails the
# run, since a stage CI did not run proved nothing.
# The first failing stage ends the run, since the later ones build on it: the
# last lines of its log are shown with the command that runs it alone (ALONE,
# a printf format given the stage's name: "scripts/test %s"), and the later
# stages are listed as not run. Returns 0 when no stage failed, 1 otherwise.
# KY_STAGES_VERBOSE=1 also shows each stage's output as it comes.

stages_clock() {  # SECONDS
  printf '%d:%02d' $(($1 / 60)) $(($1 % 60))
}

run_stages() {  # LOG_DIR ALONE STAGE...
  local log_dir=$1 alone=$2
  shift 2
  local count=$# index=0 start=$SECONDS failed="" line name command log began status took result
  local -a rows=()
  # The stage's status, not tee's, when its output is shown too.
  local -
  set -o pipefail
  mkdir -p "$log_dir"
  for line in "$@"; do
    index=$((index + 1))
    name=${line%% *}
    command=${line#"$name"}
    command=${command#"${command%%[! ]*}"}
    log=$log_dir/$name.log
    if [ -n "$failed" ]; then
      rows+=("$name|-|not run|")
      continue
    fi
    printf '[%6s] %d/%d %s: %s\n' "$(stages_clock $((SECONDS - start)))" "$index" "$count" "$name" "$command"
    began=$SECONDS
    status=0
    if [ "${KY_STAGES_VERBOSE:-0}" = 1 ]; then
      if ! bash -c "$command" 2>&1 | tee "$log"; then status=${PIPESTATUS[0]}; fi
    else
      bash -c "$command" >"$log" 2>&1 || status=$?
    fi
    took=$(stages_clock $((SECONDS - began)))
    case $status in
      0) result=ok ;;
      77) result=skipped; [ "${KY_CI:-0}" != 1 ] || result="skipped (a failure in CI)" ;;
      *) result="FAILED ($status)" ;;
    esac
    printf '[%6s] %d/%d %s: %s in %s\n' "$(stages_clock $((SECONDS - start)))" "$index" "$count" "$name" "$result" "$took"
    rows+=("$name|$took|$result|$log")
    if [ "$status" != 0 ] && { [ "$status" != 77 ] || [ "${KY_CI:-0}" = 1 ]; }; then
      failed=$name
      echo "--- last lines of $log:"
      tail -n 40 "$log" | sed 's/^/    /'
      echo "--- run this stage alone: $(printf "$alone" "$name")"
    fi
  done

  echo
  {
    echo "stage|time|result|log"
    printf '%s\n' "${rows[@]}"
    echo "total|$(stages_clock $((SECONDS - start)))||"
  } | awk -F'|' '
    { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > width[i]) width[i] = length($i) } }
    END {
      for (r = 1; r <= NR; r++) {
        line = ""
        for (i = 1; i <= 4; i++) line = line sprintf("%-" width[i] + 2 "s", cell[r, i])
        sub(/ +$/, "", line)
        print line
      }
    }'
  [ -z "$failed" ]
}
