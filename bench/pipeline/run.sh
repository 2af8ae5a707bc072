#!/bin/sh
# Runs the pipeline benchmark beside a plain copy of the same bytes to a file
# and prints a table: median throughput (first byte to durable file), median
# streaming throughput (before the fsync) and peak RSS, for each size. The
# "passthrough" rows run the same pipeline with an encryptor that copies the
# bytes unchanged, to show what the runner and the sink cost on their own;
# the "direct" rows are the copy written with O_DIRECT; the "buffered" rows
# the pipeline with the local sink kept off O_DIRECT (as on a file system
# that refuses it). CPU s is the process's user + system time.
#
#   bench/pipeline/run.sh [BUILD_DIR]
#
# Environment: SIZES_MIB (default "100 1024"), REPS (default 5), BENCH_DIR
# (where the files are written; default a new directory under /tmp).
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
SIZES_MIB=${SIZES_MIB:-"100 1024"}
REPS=${REPS:-5}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD" pgvaulter_bench_pipeline >/dev/null
BIN=$BUILD/bin/pgvaulter_bench_pipeline
DIR=${BENCH_DIR:-$(mktemp -d /tmp/pgv-bench-XXXXXX)}
mkdir -p "$DIR"
OUT=$(mktemp)
trap 'rm -f "$OUT"; [ -n "${BENCH_DIR:-}" ] || rm -rf "$DIR"' EXIT

field() { sed -n "s/^/ /; s/.* $1=\([^ ]*\).*/\1/p"; }

for mib in $SIZES_MIB; do
  bytes=$((mib * 1024 * 1024))
  i=0
  while [ "$i" -lt "$REPS" ]; do
    # Alternate the two modes so that both see the same state of the machine.
    "$BIN" copy "$bytes" "$DIR" >>"$OUT"
    "$BIN" pipeline "$bytes" "$DIR" >>"$OUT"
    "$BIN" passthrough "$bytes" "$DIR" >>"$OUT"
    "$BIN" direct "$bytes" "$DIR" >>"$OUT"
    "$BIN" buffered "$bytes" "$DIR" >>"$OUT"
    "$BIN" serial "$bytes" "$DIR" >>"$OUT"
    "$BIN" sink "$bytes" "$DIR" >>"$OUT"
    "$BIN" nullsink "$bytes" "$DIR" >>"$OUT"
    "$BIN" seal "$bytes" "$DIR" >>"$OUT"
    i=$((i + 1))
  done
done

median() { sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else printf "%.1f\n", (a[NR/2]+a[NR/2+1])/2}'; }
max() { sort -n | tail -1; }

ENC=$(grep 'mode=pipeline' "$OUT" | head -1 | field encryptor)
SINK=$(grep 'mode=pipeline' "$OUT" | head -1 | field sink)
echo "pipeline: encryptor=$ENC sink=$SINK; $REPS runs per mode and size, medians; files in $DIR"
printf '%-9s %12s %9s %13s %12s %9s %8s\n' size mode "MB/s" "stream MB/s" "peak RSS" "vs copy" "CPU s"
for mib in $SIZES_MIB; do
  bytes=$((mib * 1024 * 1024))
  copy=$(grep "mode=copy bytes=$bytes " "$OUT" | field mbps | median)
  for mode in copy pipeline serial buffered passthrough direct sink nullsink seal; do
    rows=$(grep "mode=$mode bytes=$bytes " "$OUT")
    mbps=$(echo "$rows" | field mbps | median)
    smbps=$(echo "$rows" | field stream_mbps | median)
    rss=$(echo "$rows" | field maxrss_kib | max)
    cpu=$(echo "$rows" | field cpu_s | median)
    ratio=$(awk -v a="$mbps" -v b="$copy" 'BEGIN {printf "%.0f %%", 100 * a / b}')
    printf '%-9s %12s %9s %13s %8s KiB %9s %8s\n' "${mib}MiB" "$mode" "$mbps" "$smbps" "$rss" "$ratio" "$cpu"
  done
done

# Targets: memory flat (pipeline peak RSS within 1 MiB between the smallest
# and the largest size) and under 16 MiB; throughput at least 100 % of the copy.
first=$(echo $SIZES_MIB | awk '{print $1}')
last=$(echo $SIZES_MIB | awk '{print $NF}')
rss_first=$(grep "mode=pipeline bytes=$((first * 1024 * 1024)) " "$OUT" | field maxrss_kib | max)
rss_last=$(grep "mode=pipeline bytes=$((last * 1024 * 1024)) " "$OUT" | field maxrss_kib | max)
awk -v a="$rss_first" -v b="$rss_last" -v f="$first" -v l="$last" 'BEGIN {
  d = b - a; if (d < 0) d = -d;
  printf "peak RSS growth %dMiB -> %dMiB: %d KiB (target <= 1024 KiB: %s); largest %d KiB (target < 16384 KiB: %s)\n",
    f, l, b - a, (d <= 1024 ? "met" : "NOT met"), (a > b ? a : b), ((a > b ? a : b) < 16384 ? "met" : "NOT met") }'
for mib in $SIZES_MIB; do
  bytes=$((mib * 1024 * 1024))
  copy=$(grep "mode=copy bytes=$bytes " "$OUT" | field mbps | median)
  pipe=$(grep "mode=pipeline bytes=$bytes " "$OUT" | field mbps | median)
  awk -v a="$pipe" -v b="$copy" -v m="$mib" 'BEGIN {
    printf "throughput %dMiB: pipeline %.0f %% of copy (target >= 100 %%: %s)\n", m, 100 * a / b, (a >= b ? "met" : "NOT met") }'
done
