# Sourced by the fuzzing scripts. The targets that write files (the log
# reader, the extraction on a real folder) spend most of their time in the
# disk's writeback; in a memory-backed folder they run some 25 times faster
# (log_reader: 270 runs/s on ext4, 7,000 on tmpfs). fuzz_scratch names such a
# folder for the targets' temporary files (TMPDIR), or the usual temporary
# folder where there is none, and removes it when the script ends.
fuzz_scratch=$(mktemp -d -p /dev/shm ky-fuzz.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$fuzz_scratch"' EXIT
