#!/usr/bin/env bash
# The service benchmark stops what it starts: after a short run no
# simulated kernel of its own is left running.
# Usage: service_bench_test.sh BENCH. Needs root (the simulated kernel is
# root only): exit 77 (skipped) otherwise.
set -u
[ "$(id -u)" = 0 ] || { echo "skipped: the simulated kernel runs as root only"; exit 77; }
bench=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
if ! TMPDIR=$dir "$bench" --benchmark_filter='BM_AgentUnary/clients:1' >"$dir/out" 2>&1; then
  cat "$dir/out"
  exit 1
fi
# An unloaded kernel stops answering at once and ends a moment later.
for _ in $(seq 150); do
  if ! pgrep -f "qxksimd --socket $dir/" >/dev/null; then
    echo "ok: the benchmark left no simulated kernel running"
    exit 0
  fi
  sleep 0.2
done
echo "FAIL: the benchmark left a simulated kernel running:"
pgrep -af "qxksimd --socket $dir/"
for socket in "$dir"/*/k.sock; do
  QXKSIM_SOCKET=$socket "$(dirname "$bench")/../bin/kextunload" -b com.Quovane.iokit.av >/dev/null 2>&1
done
exit 1
