#!/usr/bin/env bash
# A short run of every libFuzzer target, the test run's fuzzing stage:
#   tests/fuzz/short_run.sh SECONDS
# builds the fuzz preset's targets and runs each for SECONDS from its seeds in
# tests/fuzz/corpus/; what a run finds stays in a scratch folder (the seeds in
# the repository stay as they are), and a crash leaves its reproducer there.
# SECONDS 0 skips fuzzing (exit status 77). scripts/fuzz fuzzes for longer and
# keeps what it finds.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:?usage: tests/fuzz/short_run.sh SECONDS}
if [ "$seconds" -eq 0 ]; then
  echo "fuzzing skipped (0 seconds per target)"
  exit 77
fi

cmake --preset fuzz
# shellcheck source=tests/fuzz/memory_scratch.sh
. tests/fuzz/memory_scratch.sh
# Only the fuzz targets: the tools are built and tested in the asan build.
targets=()
for source in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"

for target in "${targets[@]}"; do
  name=${target%_fuzz}
  budget=$seconds
  # The extraction on a real folder makes a scratch folder per input: a
  # quarter of the time keeps its path checks in every run without letting
  # it weigh on the test run; extraction (in memory) fuzzes the same inputs.
  [ "$name" != extraction_disk ] || budget=$(((seconds + 3) / 4))
  work=$(mktemp -d)
  seeds=tests/fuzz/corpus/$name
  [ -d "$seeds" ] || seeds=""
  echo "--- $name: ${budget}s"
  status=0
  # shellcheck disable=SC2086
  TMPDIR=$fuzz_scratch "build/fuzz/tests/fuzz/$target" -max_total_time="$budget" -max_len=20000 -rss_limit_mb=2048 \
    -artifact_prefix="$work/" "$work" $seeds >"$work/log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$work/log"
    echo "fuzz target $name failed; reproducer in $work" >&2
    exit 1
  fi
  tail -n 3 "$work/log"
  rm -rf "$work"
done
