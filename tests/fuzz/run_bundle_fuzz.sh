#!/usr/bin/env bash
# Builds the bundle reader's fuzz harness with clang++ (libFuzzer and
# AddressSanitizer) and runs it for a bounded time.
# Usage: run_bundle_fuzz.sh <source folder> <work folder> <seconds>
set -euo pipefail
src=$1
work=$2
seconds=$3
mkdir -p "$work/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$src" "$src/tests/fuzz/extension_bundle_fuzz.cpp" \
  "$src/plugins/extension_bundle_read.cpp" "$src/plugins/extension_bundle_path.cpp" \
  -o "$work/extension_bundle_fuzz"

# Seeds: an empty bundle and one with two entries.
printf 'PFLX1\0\0\0\0\0\0\0' >"$work/corpus/empty.pflx"
printf 'PFLX1\0\0\0\2\0\0\0\15\0manifest.json\2\0\0\0{}\17\0data/rules.json\2\0\0\0[]' \
  >"$work/corpus/two_entries.pflx"

cd "$work"
./extension_bundle_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 corpus
