#!/usr/bin/env bash
# Builds one libFuzzer harness with clang++ (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a bounded time over its seeds,
# its dictionary and every input that once failed.
# Usage: run_fuzz.sh <source folder> <work folder> <harness> <seconds>
# A harness tests/fuzz/NAME_fuzz.cpp names the product sources it calls on a
# line "// fuzz-sources: a.cpp b.cpp", the libraries on "// fuzz-libs: -lx" and
# its libFuzzer options on "// fuzz-options: -max_len=N".
set -euo pipefail
src=$1
mkdir -p "$2/$3"
work=$(cd "$2/$3" && pwd)
name=$3
seconds=$4
harness=$src/tests/fuzz/${name}_fuzz.cpp
[ -f "$harness" ] || { echo "no harness $harness" >&2; exit 2; }

header_line() { sed -n "s|^// $1: *||p" "$harness" | head -n 1; }
read -r -a sources <<<"$(header_line fuzz-sources)"
read -r -a libs <<<"$(header_line fuzz-libs)"
read -r -a options <<<"$(header_line fuzz-options)"

mkdir -p "$work/corpus" "$work/crashes"
paths=()
for s in "${sources[@]}"; do paths+=("$src/$s"); done
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -fno-omit-frame-pointer -I "$src" "$harness" "${paths[@]}" "${libs[@]}" -o "$work/${name}_fuzz"

inputs=("$work/corpus")
for d in "$src/tests/fuzz/seeds/$name" "$src/tests/fuzz/regressions/$name"; do
  [ -d "$d" ] && inputs+=("$d")
done
dict=()
[ -f "$src/tests/fuzz/dict/$name.dict" ] && dict=(-dict="$src/tests/fuzz/dict/$name.dict")

cd "$work"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A failing input is written to crashes/: copy it to tests/fuzz/regressions/NAME/.
"./${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/crashes/" "${dict[@]}" "${options[@]}" "${inputs[@]}"
