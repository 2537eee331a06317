#!/usr/bin/env bash
# Runs the benchmark programs and the comparisons that go with them. Not part of CI's test
# run: benchmarks need a quiet machine. Usage: scripts/run-benchmarks.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seconds() { local start end; start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N); echo "$end - $start" | bc -l; }

echo "== MD5: md5digest against md5sum on the same 1 GiB file"
head -c $((1 << 30)) /dev/urandom > "$work/big.bin"
cat "$work/big.bin" > /dev/null
ours=$(seconds "$build/library/md5/md5digest" "$work/big.bin")
theirs=$(seconds md5sum "$work/big.bin")
printf 'md5digest %.3f s, md5sum %.3f s, throughput ratio %.2f (goal >= 0.90)\n' "$ours" "$theirs" "$(echo "$theirs / $ours" | bc -l)"
rm -f "$work/big.bin"

for program in "$build"/benchmarks/*Benchmark; do
    [ -x "$program" ] || continue
    echo "== $(basename "$program")"
    "$program" --benchmark_min_time=0.2
done
