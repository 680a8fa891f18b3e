#!/usr/bin/env bash
# run_fuzzers.sh FUZZER_DIR SECONDS [keep-corpus] - runs the fuzzer of every entry point for SECONDS seconds
# each; with keep-corpus, the inputs that reached new code are merged into the seed corpus afterwards.
#
# Each fuzzer starts from the seed corpus fuzz/corpus/<entry point>/ (inputs that reach the deep paths, kept
# from earlier runs) and from the inputs kept in fuzz/regressions/<entry point>/ (they must all pass again),
# and grows a fresh corpus in a temporary directory, which is also the working directory: the magnitude
# fitter writes its debug log into the current directory. An input that breaks a promise (crash, sanitizer report,
# leak, timeout of 10 s, more than 2 GB) is written to fuzz/regressions/<entry point>/ by libFuzzer, where
# the ordinary tests replay it from then on; rename it after what broke. Exits with 1 if any fuzzer found
# something, printing the end of its log.
set -euo pipefail
fuzzer_dir=$(cd "$1" && pwd)
seconds=$2
keep_corpus=${3:-}
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
total=0
for fuzzer in "$fuzzer_dir"/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  entry=${fuzzer##*/fuzz_}
  regressions=$repo/fuzz/regressions/$entry
  seeds=$repo/fuzz/corpus/$entry
  mkdir -p "$regressions" "$seeds" "$work/corpus/$entry"
  log=$work/$entry.log
  if ! (cd "$work" && "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
        -print_final_stats=1 -artifact_prefix="$regressions/" "$work/corpus/$entry" "$seeds" "$regressions") \
        >"$log" 2>&1; then
    status=1
    echo "=== $entry: the fuzzer found an input that breaks a promise (kept in $regressions) ==="
    tail -n 80 "$log"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  corpus=$(find "$work/corpus/$entry" -type f | wc -l)
  echo "$entry: ${runs:-?} executions in $seconds s, corpus of $corpus inputs"
  total=$((total + ${runs:-0}))
  if [ "$keep_corpus" = keep-corpus ]; then
    (cd "$work" && "$fuzzer" -merge=1 -max_len=8192 "$seeds" "$work/corpus/$entry" >/dev/null 2>&1)
    echo "  seed corpus now $(find "$seeds" -type f | wc -l) inputs"
  fi
done
echo "all entry points: $total executions"
exit $status
