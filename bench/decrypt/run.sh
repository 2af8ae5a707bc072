#!/bin/sh
# Decryption throughput and memory of pgvaulter-decrypt against raw
# AES-256-GCM in the same run.
#
# For each size it writes one encrypted file with pgvaulter's encryptor (keys
# from pgvaulter-keygen), waits until it is on disk and reads it once so that
# it sits in the page cache, clean, then
# alternates REPS times:
# - the baseline, the cipher work of that file and nothing else: the AES-GCM
#   code pgvaulter-decrypt picks (or the one GCM names) opens, tags checked,
#   as many distinct 64 KiB records as the file has, each under its own
#   nonce, laid out as in a file in one buffer that is flushed from the
#   caches after sealing, so that they come from memory as the file's bytes
#   do; no file and no system call in the timed part; on one thread, as
#   pgvaulter-decrypt opens its records on one thread;
# - `pgvaulter-decrypt FILE > /dev/null` under /usr/bin/time: wall time and
#   peak RSS of the whole process (key loading, reading the file, opening
#   every record, writing the plaintext). It reads the file ahead on one
#   thread per CPU it may use beyond the decrypting one (up to three), so the
#   CPUs the run is given (taskset) count: the target compares the whole
#   run against the single-threaded cipher work.
# The medians of the interleaved runs are compared. The fixed cost of a run,
# measured on a file with an empty plaintext, is shown apart so that the
# per-byte throughput can be read for small files too.
#
#   bench/decrypt/run.sh [BUILD_DIR]
#
# Environment: SIZES_MIB (default "100 1024"), REPS (default 7), BENCH_DIR
# (where the files go; default a new directory under /tmp, removed at the end),
# GCM ("openssl" or "vaes": the baseline's AES-GCM code; by default the one
# pgvaulter-decrypt picks on this machine).
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
SIZES_MIB=${SIZES_MIB:-"100 1024"}
REPS=${REPS:-7}
GCM=${GCM:-}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD" pgvaulter_bench_decrypt pgvaulter-decrypt pgvaulter-keygen >/dev/null
BIN=$BUILD/bin
DIR=${BENCH_DIR:-$(mktemp -d /tmp/pgv-decrypt-bench-XXXXXX)}
mkdir -p "$DIR"
trap '[ -n "${BENCH_DIR:-}" ] || rm -rf "$DIR"' EXIT

mkdir -p "$DIR/keys"
rm -f "$DIR"/keys/*.pem
"$BIN/pgvaulter-keygen" --out-dir "$DIR/keys" >/dev/null
KEYS="--pq-key $DIR/keys/mlkem768.key.pem --classical-key $DIR/keys/x25519.key.pem"

# min prints the smallest of its arguments.
min() { printf '%s\n' "$@" | sort -g | head -n 1; }
# median prints the median of its arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

# timed FILE: runs pgvaulter-decrypt on FILE to /dev/null and prints
# "SECONDS PEAK_RSS_KIB"; the wall time is measured in nanoseconds around the
# whole run.
timed() {
  t0=$(date +%s%N)
  # shellcheck disable=SC2086
  rss=$(/usr/bin/time -f '%M' "$BIN/pgvaulter-decrypt" $KEYS "$1" 2>&1 >/dev/null)
  t1=$(date +%s%N)
  echo "$(((t1 - t0) / 1000)) $rss" | awk '{ printf "%.6f %s\n", $1 / 1e6, $2 }'
}

# The fixed cost of a run (process start, key loading, decapsulation, the
# header), from a file with an empty plaintext, to tell it apart from the
# per-byte cost.
"$BIN/pgvaulter_bench_decrypt" make "$DIR/keys/mlkem768.pub.pem" "$DIR/keys/x25519.pub.pem" 0 "$DIR/empty.pqenc"
fixed=""
i=0
while [ "$i" -lt "$REPS" ]; do
  fixed="$fixed $(timed "$DIR/empty.pqenc" | cut -d' ' -f1)"
  i=$((i + 1))
done
# shellcheck disable=SC2086
f=$(min $fixed)

printf '%-9s %9s %9s %9s %12s %9s %12s\n' size "AES MB/s" "run MB/s" "run/AES" "net MB/s" "net/AES" "peak RSS KiB"
for mib in $SIZES_MIB; do
  bytes=$((mib * 1024 * 1024))
  file=$DIR/bench-$mib.pqenc
  "$BIN/pgvaulter_bench_decrypt" make "$DIR/keys/mlkem768.pub.pem" "$DIR/keys/x25519.pub.pem" "$bytes" "$file"
  # Written back first, so that no writeback of it runs beside the timed runs.
  sync "$file"
  cat "$file" >/dev/null
  base="" dec="" rss=""
  i=0
  while [ "$i" -lt "$REPS" ]; do
    # Alternate the two so that both see the same state of the machine.
    base="$base $("$BIN/pgvaulter_bench_decrypt" baseline "$bytes" $GCM | sed 's/.*seconds=\([^ ]*\).*/\1/')"
    out=$(timed "$file")
    dec="$dec ${out% *}"
    rss="$rss ${out#* }"
    i=$((i + 1))
  done
  # shellcheck disable=SC2086
  b=$(median $base)
  # shellcheck disable=SC2086
  d=$(median $dec)
  # shellcheck disable=SC2086
  r=$(printf '%s\n' $rss | sort -g | tail -n 1)
  awk -v mib="$mib" -v b="$b" -v d="$d" -v f="$f" -v r="$r" -v bytes="$bytes" 'BEGIN {
    bt = bytes / b / 1e6; dt = bytes / d / 1e6; nt = bytes / (d - f) / 1e6;
    printf "%-9s %9.0f %9.0f %8.1f%% %12.0f %8.1f%% %12d\n", mib " MiB", bt, dt, 100 * dt / bt,
      nt, 100 * nt / bt, r
  }'
  rm -f "$file"
done
awk -v f="$f" 'BEGIN { printf "fixed cost of a run (empty plaintext): %.1f ms\n", 1000 * f }'
echo "AES: $("$BIN/pgvaulter_bench_decrypt" baseline 65536 $GCM | sed 's/.*backend=//') AES-256-GCM opening distinct 64 KiB records from memory (not cached), median of $REPS;"
echo "run: pgvaulter-decrypt FILE >/dev/null from the page cache, wall time, median of $REPS;"
echo "net: the same with the fixed cost taken off; target: at least 90% of AES."
echo "peak RSS: the largest of the $REPS runs of each size."
