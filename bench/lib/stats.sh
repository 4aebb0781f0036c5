# shellcheck shell=bash
# The statistics of the benchmark suites' tables (sourced).

# Prints the median of numbers given one per line.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Prints the largest of numbers given one per line.
largest() { sort -n | tail -n 1; }
# Prints A / B with D decimals.
ratio() { awk -v a="$1" -v b="$2" -v d="$3" 'BEGIN { printf "%.*f", d, a / b }'; }
