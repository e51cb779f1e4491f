#!/bin/bash
# Runs the benchmarks against a fresh temporary tree; needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DSELVIN_BENCH=ON >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
tree=$(mktemp -d)
chmod 755 "$tree"
head -c 1024 /dev/urandom >"$tree/k.bin"
chmod 644 "$tree/k.bin"
port=18$((RANDOM % 900 + 100))
build/selvin -p "$port" -h 127.0.0.1 -d "$tree" >/dev/null 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$tree"' EXIT
for _ in $(seq 100); do
  if build/bench/latency "$port" /k.bin 1 >/dev/null 2>&1; then break; fi
  sleep 0.1
done
build/bench/latency "$port" /k.bin 3000
build/bench/listing_bench 10000 100000
