#!/usr/bin/env bash
# End-to-end cost of one `pgvaulter backup` against a real PostgreSQL cluster,
# next to what a backup cannot beat and what people do without pgvaulter.
#
# For each dataset (a pgbench database of each scale in SCALES, then the
# mixed table unless MIXED=0) it loads a fresh database into a throwaway
# cluster, then runs these, interleaved (each round in an order rotated by
# one), REPS times each:
#
#   dump       pg_dump --format=plain > /dev/null    (the limit: no backup can
#                                                     be faster than the dump)
#   age        pg_dump --format=plain | age -r KEY > FILE
#   age+fsync  the same, then `sync FILE` (the file made durable, as pgvaulter
#              does; shows how much of the gap to the dump is the fsync)
#   pgvaulter  pgvaulter backup ... (hybrid encryption, fsync'd atomic file)
#   zstd       pg_dump --format=plain | zstd -3 -T0 > FILE
#   zstd+age   pg_dump --format=plain | zstd -3 -T0 | age -r KEY > FILE
#   pgv+zstd   pgvaulter backup --backup-compression zstd ...
#
# pgbench's own tables compress far better than real data (the filler column
# is blank), so the mixed table (random text, e-mail-like strings, JSON
# documents, numbers and times; about 300 MB of dump with the default
# MIXED_ROWS=1200000)
# shows the compressed modes on data that does not flatter them.
#
# Then, REPS times each on the compressed files of the same dataset, a
# restore into a fresh database:
#
#   restore zstd   zstd -dc FILE | psql
#   restore pgv    pgvaulter-decrypt ... FILE | psql
#
# and prints the medians of wall time, own CPU seconds and peak RSS. "Own" is
# the one process named in the row: pg_dump for dump, age for the age rows,
# zstd for zstd, zstd and age together (CPU and RSS added) for zstd+age, and
# the pgvaulter process without its pg_dump child for the pgvaulter rows; the
# figures come from /proc (see proc_meter.cc), not from getrusage, which would
# add the child in. The first run of every mode that writes a file is
# decrypted (or decompressed) and checked against the plain dump, so the rows
# measure backups that restore.
# Page-cache writeback is flushed (sync) between runs, outside the timing.
#
#   bench/backup_throughput/run.sh [BUILD_DIR]
#
# Environment: SCALES (default "50"; "10 100" checks that memory stays flat,
# 100 is about a 1 GB dump), MIXED (default 1: also the mixed table),
# MIXED_ROWS (default 1200000), REPS (default 3), RESTORE (default 1: the
# restore rows), BENCH_DIR (where the cluster and the files go; default a new
# directory under /tmp, removed at the end).
# BASE_BUILD (a second build, say of an earlier commit, whose pgvaulter runs
# as one more interleaved row, "base", to compare two versions in one run).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
SCALES=${SCALES:-50}
MIXED=${MIXED:-1}
MIXED_ROWS=${MIXED_ROWS:-1200000}
REPS=${REPS:-3}
RESTORE=${RESTORE:-1}
for tool in pgbench age age-keygen pg_dump psql zstd sha256sum mkfifo; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool not found on PATH" >&2; exit 1; }
done
if [[ ! -f "$BUILD/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD" pgvaulter pgvaulter-keygen pgvaulter-decrypt pgvaulter_bench_proc_meter >/dev/null
BIN=$BUILD/bin
BASE_BUILD=${BASE_BUILD:-}
if [[ -n $BASE_BUILD ]]; then
  ninja -C "$BASE_BUILD" pgvaulter >/dev/null
fi
METER=$BIN/pgvaulter_bench_proc_meter

DIR=${BENCH_DIR:-$(mktemp -d /tmp/pgv-backup-bench-XXXXXX)}
mkdir -p "$DIR"
# The server runs as an unprivileged user and must reach its cluster inside.
chmod 755 "$DIR"
OUT=$DIR/out
RUNS=$DIR/runs.txt
mkdir -p "$OUT"
: >"$RUNS"

export TMPDIR=$DIR
# shellcheck source=tests/lib/pgcluster.sh
source "$ROOT/tests/lib/pgcluster.sh"
cleanup() {
  pgc_stop
  [[ -n "${BENCH_DIR:-}" ]] || rm -rf "$DIR"
}
pgc_start || { [[ -n "${BENCH_DIR:-}" ]] || rm -rf "$DIR"; exit 1; }
trap cleanup EXIT

rm -rf "$DIR/keys"
mkdir -p "$DIR/keys"
"$BIN/pgvaulter-keygen" --out-dir "$DIR/keys" >/dev/null
age-keygen -o "$DIR/keys/age.key" 2>/dev/null
AGE_RECIPIENT=$(age-keygen -y "$DIR/keys/age.key")

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
DB=bench
export PGHOST=$PGC_HOST PGPORT=$PGC_PORT PGUSER=$PGC_USER PGDATABASE=$DB

# now prints the wall clock in seconds without starting a process.
now() { echo "${EPOCHREALTIME/,/.}"; }
field() { sed -n "s/^/ /; s/.* $1=\([^ ]*\).*/\1/p"; }

# Each run_MODE leaves its start and end wall-clock times in T0 and T1.
run_dump() {
  T0=$(now)
  "$METER" "$DIR/meter.txt" pg_dump --format=plain >/dev/null
  T1=$(now)
}

run_age() {
  T0=$(now)
  pg_dump --format=plain | "$METER" "$DIR/meter.txt" age -r "$AGE_RECIPIENT" >"$DIR/dump.sql.age"
  T1=$(now)
}

run_age_fsync() {
  T0=$(now)
  pg_dump --format=plain | "$METER" "$DIR/meter.txt" age -r "$AGE_RECIPIENT" >"$DIR/dump.sql.age"
  sync "$DIR/dump.sql.age"
  T1=$(now)
}

# pgvaulter_backup OUTDIR [FLAGS...]: one metered pgvaulter backup.
pgvaulter_backup() {
  local out=$1
  shift
  # The working directory holds no configuration file, so only these flags count.
  (cd "$DIR" && "$METER" "$DIR/meter.txt" "${PGV_BIN:-$BIN/pgvaulter}" backup --pg-host "$PGC_HOST" \
      --pg-port "$PGC_PORT" --pg-user "$PGC_USER" --pg-database "$DB" --backup-dir "$out" \
      --pq-public-key-path "$DIR/keys/mlkem768.pub.pem" \
      --classical-public-key-path "$DIR/keys/x25519.pub.pem" \
      --backup-retention-days 0 "$@" 2>"$DIR/pgvaulter.log") || {
    cat "$DIR/pgvaulter.log" >&2; return 1; }
}

run_pgvaulter() {
  T0=$(now)
  pgvaulter_backup "$OUT"
  T1=$(now)
}

run_zstd() {
  T0=$(now)
  pg_dump --format=plain | "$METER" "$DIR/meter.txt" zstd -3 -T0 -q -c >"$DIR/dump.sql.zst"
  T1=$(now)
}

# The two metered processes' CPU and peak RSS are added into one report.
run_zstd_age() {
  T0=$(now)
  pg_dump --format=plain | "$METER" "$DIR/meter-zstd.txt" zstd -3 -T0 -q -c |
    "$METER" "$DIR/meter-age.txt" age -r "$AGE_RECIPIENT" >"$DIR/dump.sql.zst.age"
  T1=$(now)
  cat "$DIR/meter-zstd.txt" "$DIR/meter-age.txt" | awk '{
      for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] += kv[2] } }
    END { printf "proc_wall_s=%.3f utime_s=%.2f stime_s=%.2f cpu_s=%.2f hwm_kib=%d samples=%d status=%d\n",
      v["proc_wall_s"] / 2, v["utime_s"], v["stime_s"], v["cpu_s"], v["hwm_kib"], v["samples"], v["status"] }' \
    >"$DIR/meter.txt"
}

run_pgvaulter_zstd() {
  T0=$(now)
  pgvaulter_backup "$OUTZ" --backup-compression zstd
  T1=$(now)
}

run_base() { PGV_BIN=$BASE_BUILD/bin/pgvaulter run_pgvaulter; }

# output_bytes prints the size of the file a run wrote (0 for the dump alone).
output_bytes() {
  case $1 in
    age | age_fsync) stat -c %s "$DIR/dump.sql.age" ;;
    pgvaulter | base) stat -c %s "$OUT"/corvane-*.dump.pqenc ;;
    zstd) stat -c %s "$DIR/dump.sql.zst" ;;
    zstd_age) stat -c %s "$DIR/dump.sql.zst.age" ;;
    pgvaulter_zstd) stat -c %s "$OUTZ"/corvane-*.dump.pqenc ;;
    *) echo 0 ;;
  esac
}

# restore_into DB: a fresh, empty database of that name.
fresh_db() {
  PGOPTIONS=--client-min-messages=warning pgc_psql postgres -c "DROP DATABASE IF EXISTS $1" \
      -c "CREATE DATABASE $1" >/dev/null
}

# Each restore_MODE restores the compressed file of its kind into "restored".
restore_zstd() {
  T0=$(now)
  zstd -dc -q "$DIR/dump.sql.zst" | PGOPTIONS=--client-min-messages=warning \
    psql -X -q -v ON_ERROR_STOP=1 --single-transaction -d restored >/dev/null
  T1=$(now)
}

restore_pgvaulter() {
  T0=$(now)
  "$BIN/pgvaulter-decrypt" --pq-key "$DIR/keys/mlkem768.key.pem" \
      --classical-key "$DIR/keys/x25519.key.pem" "$OUTZ"/corvane-*.dump.pqenc |
    PGOPTIONS=--client-min-messages=warning \
      psql -X -q -v ON_ERROR_STOP=1 --single-transaction -d restored >/dev/null
  T1=$(now)
}

# digest prints the SHA-256 of a plain dump on standard input, leaving out the
# \restrict and \unrestrict lines, whose key pg_dump draws afresh every time.
digest() { grep -av -E '^\\(un)?restrict ' | sha256sum | cut -d' ' -f1; }

# verify_outputs decrypts the files of the last runs of each mode and
# compares them with the plain dump's digest.
verify_outputs() {
  local want=$1 got
  local -a keys=(--pq-key "$DIR/keys/mlkem768.key.pem" --classical-key "$DIR/keys/x25519.key.pem")
  # has MODE: whether this run measures MODE (MODES may name a subset).
  has() { [[ " $MODES " == *" $1 "* ]]; }
  if has age; then
    got=$(age -d -i "$DIR/keys/age.key" "$DIR/dump.sql.age" | digest)
    [[ $got == "$want" ]] || { echo "run.sh: age output does not match the dump" >&2; return 1; }
  fi
  if has pgvaulter; then
    got=$("$BIN/pgvaulter-decrypt" "${keys[@]}" "$OUT"/corvane-*.dump.pqenc | digest)
    [[ $got == "$want" ]] || { echo "run.sh: pgvaulter backup does not decrypt to the dump" >&2; return 1; }
  fi
  if has zstd; then
    got=$(zstd -dc -q "$DIR/dump.sql.zst" | digest)
    [[ $got == "$want" ]] || { echo "run.sh: zstd output does not match the dump" >&2; return 1; }
  fi
  if has zstd_age; then
    got=$(age -d -i "$DIR/keys/age.key" "$DIR/dump.sql.zst.age" | zstd -dc -q | digest)
    [[ $got == "$want" ]] || { echo "run.sh: zstd+age output does not match the dump" >&2; return 1; }
  fi
  if has pgvaulter_zstd; then
    got=$("$BIN/pgvaulter-decrypt" "${keys[@]}" "$OUTZ"/corvane-*.dump.pqenc | digest)
    [[ $got == "$want" ]] || { echo "run.sh: compressed pgvaulter backup does not decrypt to the dump" >&2; return 1; }
  fi
}

# load_mixed fills $DB with the mixed table: per row a name, an e-mail-like
# address, a JSON document, an amount, a time and a note of random words.
load_mixed() {
  pgc_psql "$DB" >/dev/null <<SQL
CREATE TABLE mixed (
  id bigint PRIMARY KEY, name text, email text, doc jsonb, amount numeric(12, 2),
  created timestamptz, note text);
INSERT INTO mixed
SELECT g,
  initcap(substr(md5(g::text || 'a'), 1, 4 + g % 6)) || ' ' || initcap(substr(md5(g::text || 'b'), 1, 5 + g % 8)),
  substr(md5(random()::text), 1, 6 + g % 5) || '.' || (g % 9973) || '@' ||
    (ARRAY['example.org', 'mail.example.com', 'corp.example.net', 'post.example'])[1 + g % 4],
  jsonb_build_object('ref', md5(g::text), 'score', round(random() * 1000),
    'active', g % 3 = 0, 'tags', jsonb_build_array(substr(md5(random()::text), 1, 5),
    substr(md5(random()::text), 1, 7)), 'ratio', round(random()::numeric, 4)),
  round((random() * 100000)::numeric, 2),
  timestamptz '2020-01-01 00:00:00+00' + g * interval '37 seconds',
  (SELECT string_agg(w, ' ') FROM (SELECT (ARRAY['alpha', 'delta', 'order', 'shipped', 'returned',
     'invoice', 'pending', 'paid', 'customer', 'note'])[1 + floor(random() * 10)::int] ||
     substr(md5(random()::text), 1, floor(random() * 4)::int) AS w
   FROM generate_series(1, 4 + g % 9)) words)
FROM generate_series(1, $MIXED_ROWS) g;
SQL
}

MODES=${MODES:-dump age age_fsync pgvaulter zstd zstd_age pgvaulter_zstd}
[[ -z $BASE_BUILD ]] || MODES="$MODES base"
RESTORE_MODES="zstd pgvaulter"
OUTZ=$DIR/outz
mkdir -p "$OUTZ"
DATASETS=$SCALES
[[ $MIXED == 1 ]] && DATASETS="$DATASETS mixed"
declare -A DUMP_MB LOAD_S
for scale in $DATASETS; do
  PGOPTIONS=--client-min-messages=warning pgc_psql postgres -c "DROP DATABASE IF EXISTS $DB" \
      -c "CREATE DATABASE $DB"
  t0=$(now)
  if [[ $scale == mixed ]]; then
    load_mixed
  else
    pgbench -i -q -s "$scale" "$DB" >"$DIR/pgbench.log" 2>&1 || { cat "$DIR/pgbench.log" >&2; exit 1; }
  fi
  pgc_psql "$DB" -c "CHECKPOINT"
  LOAD_S[$scale]=$(awk -v a="$t0" -v b="$(now)" 'BEGIN {printf "%.0f", b - a}')
  # One untimed dump warms the server's buffers and gives the size and digest.
  rm -f "$DIR/size.fifo"
  mkfifo "$DIR/size.fifo"
  wc -c <"$DIR/size.fifo" >"$DIR/size" &
  counter=$!
  digest=$(pg_dump --format=plain | tee "$DIR/size.fifo" | digest)
  wait "$counter"
  DUMP_MB[$scale]=$(awk -v b="$(cat "$DIR/size")" 'BEGIN {printf "%.0f", b / 1e6}')
  read -r -a modes <<<"$MODES"
  for ((rep = 1; rep <= REPS; rep++)); do
    # Each round starts one mode further on, so that no mode always runs
    # first after the load or right after the same neighbour.
    order=()
    for ((i = 0; i < ${#modes[@]}; i++)); do
      order+=("${modes[(i + rep - 1) % ${#modes[@]}]}")
    done
    for mode in "${order[@]}"; do
      # Each file of this rep stays until the rep's check.
      case $mode in
        age*) rm -f "$DIR/dump.sql.age" ;;
        pgvaulter | base) rm -f "$OUT"/* ;;
        zstd) rm -f "$DIR/dump.sql.zst" ;;
        zstd_age) rm -f "$DIR/dump.sql.zst.age" ;;
        pgvaulter_zstd) rm -f "$OUTZ"/* ;;
      esac
      sync
      "run_$mode"
      awk -v s="$scale" -v r="$rep" -v mode="$mode" -v a="$T0" -v b="$T1" \
          -v f="$(output_bytes "$mode")" -v m="$(cat "$DIR/meter.txt")" \
        'BEGIN {printf "scale=%s rep=%s mode=%s wall_s=%.3f file_bytes=%s %s\n", s, r, mode, b - a, f, m}' >>"$RUNS"
    done
    if [[ $rep == 1 ]]; then verify_outputs "$digest"; fi
  done
  if [[ $RESTORE == 1 ]]; then
    for ((rep = 1; rep <= REPS; rep++)); do
      for mode in $RESTORE_MODES; do
        fresh_db restored
        sync
        "restore_$mode"
        awk -v s="$scale" -v r="$rep" -v mode="restore_$mode" -v a="$T0" -v b="$T1" \
          'BEGIN {printf "scale=%s rep=%s mode=%s wall_s=%.3f\n", s, r, mode, b - a}' >>"$RUNS"
      done
    done
    PGOPTIONS=--client-min-messages=warning pgc_psql postgres -c "DROP DATABASE IF EXISTS restored"
  fi
  rm -f "$DIR/dump.sql.age" "$DIR/dump.sql.zst" "$DIR/dump.sql.zst.age" "$OUTZ"/*
done
rm -f "$OUT"/*
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)

median() { sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
rows() { grep "^scale=$1 rep=[0-9]* mode=$2 " "$RUNS"; }

echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), kernel $(uname -r)"
echo "load average (1, 5, 15 min): $LOAD_START at start, $LOAD_END at end"
echo "$(pg_dump --version); age $(age --version); $(zstd --version)"
echo "$REPS runs per mode, interleaved; medians"
printf '%-6s %8s %-10s %8s %15s %8s %10s %10s %14s\n' \
  scale "dump MB" mode "wall s" "wall min-max" "vs dump" "own CPU s" "peak RSS" "file MB"
for scale in $DATASETS; do
  dump_wall=$(rows "$scale" dump | field wall_s | median)
  for mode in $MODES; do
    r=$(rows "$scale" "$mode")
    wall=$(echo "$r" | field wall_s | median)
    lo=$(echo "$r" | field wall_s | sort -g | head -1)
    hi=$(echo "$r" | field wall_s | sort -g | tail -1)
    cpu=$(echo "$r" | field cpu_s | median)
    rss=$(echo "$r" | field hwm_kib | median)
    fmb=$(echo "$r" | field file_bytes | median)
    awk -v s="$scale" -v d="${DUMP_MB[$scale]}" -v m="$mode" -v w="$wall" -v lo="$lo" -v hi="$hi" \
        -v dw="$dump_wall" -v c="$cpu" -v rss="$rss" -v f="$fmb" 'BEGIN {
      sub(/_fsync$/, "+fsync", m); sub(/^zstd_age$/, "zstd+age", m); sub(/^pgvaulter_zstd$/, "pgv+zstd", m)
      printf "%-6s %8s %-10s %8.2f %15s %7.1f%% %10.2f %6d KiB %14s\n", s, d, m, w,
        sprintf("%.2f-%.2f", lo, hi), 100 * w / dw, c, rss, (f > 0 ? sprintf("%.0f", f / 1e6) : "-") }'
  done
done
if [[ $RESTORE == 1 ]]; then
  printf '%-6s %-16s %8s %15s %10s\n' scale restore "wall s" "wall min-max" "vs zstd"
  for scale in $DATASETS; do
    zw=$(rows "$scale" restore_zstd | field wall_s | median)
    for mode in $RESTORE_MODES; do
      r=$(rows "$scale" "restore_$mode")
      w=$(echo "$r" | field wall_s | median)
      lo=$(echo "$r" | field wall_s | sort -g | head -1)
      hi=$(echo "$r" | field wall_s | sort -g | tail -1)
      awk -v s="$scale" -v m="$mode" -v w="$w" -v lo="$lo" -v hi="$hi" -v zw="$zw" 'BEGIN {
        printf "%-6s %-16s %8.2f %15s %9.1f%%\n", s, (m == "zstd" ? "zstd -dc | psql" : "pgv-decrypt|psql"),
          w, sprintf("%.2f-%.2f", lo, hi), 100 * w / zw }'
    done
  done
fi
for scale in $DATASETS; do
  echo "$scale: loaded in ${LOAD_S[$scale]} s"
done

# Targets: wall time within 2 % of the dump alone; own CPU at most 70 % of
# age's; peak
# RSS under 16 MiB at every scale and within 1 MiB between the smallest and
# the largest scale.
for scale in $DATASETS; do
  dw=$(rows "$scale" dump | field wall_s | median)
  pw=$(rows "$scale" pgvaulter | field wall_s | median)
  ac=$(rows "$scale" age | field cpu_s | median)
  pc=$(rows "$scale" pgvaulter | field cpu_s | median)
  awk -v s="$scale" -v dw="$dw" -v pw="$pw" -v ac="$ac" -v pc="$pc" 'BEGIN {
    printf "scale %s: pgvaulter wall %.1f %% of the dump alone (target <= 102 %%: %s); own CPU %.2f s vs age %.2f s, %.0f %% (target <= 70 %%: %s)\n",
      s, 100 * pw / dw, (pw <= 1.02 * dw ? "met" : "NOT met"), pc, ac, 100 * pc / ac, (pc <= 0.70 * ac ? "met" : "NOT met") }'
done
# Targets of the compressed backup: wall within 3 % of the dump alone; file
# within 3 % of zstd -3's; own CPU below zstd's and age's together; peak RSS
# under 64 MiB and within 2 MiB from the first scale to the last; the
# restore within 5 % of zstd -dc | psql.
for scale in $DATASETS; do
  dw=$(rows "$scale" dump | field wall_s | median)
  pw=$(rows "$scale" pgvaulter_zstd | field wall_s | median)
  zf=$(rows "$scale" zstd | field file_bytes | median)
  pf=$(rows "$scale" pgvaulter_zstd | field file_bytes | median)
  zc=$(rows "$scale" zstd_age | field cpu_s | median)
  pc=$(rows "$scale" pgvaulter_zstd | field cpu_s | median)
  awk -v s="$scale" -v dw="$dw" -v pw="$pw" -v zf="$zf" -v pf="$pf" -v zc="$zc" -v pc="$pc" 'BEGIN {
    printf "%s: pgv+zstd wall %.1f %% of the dump alone (target <= 103 %%: %s); file %.1f %% of zstd -3 (target <= 103 %%: %s); own CPU %.2f s vs zstd+age %.2f s (target below: %s)\n",
      s, 100 * pw / dw, (pw <= 1.03 * dw ? "met" : "NOT met"), 100 * pf / zf, (pf <= 1.03 * zf ? "met" : "NOT met"),
      pc, zc, (pc < zc ? "met" : "NOT met") }'
  if [[ $RESTORE == 1 ]]; then
    zr=$(rows "$scale" restore_zstd | field wall_s | median)
    pr=$(rows "$scale" restore_pgvaulter | field wall_s | median)
    awk -v s="$scale" -v zr="$zr" -v pr="$pr" 'BEGIN {
      printf "%s: restore pgvaulter-decrypt | psql %.1f %% of zstd -dc | psql (target <= 105 %%: %s)\n",
        s, 100 * pr / zr, (pr <= 1.05 * zr ? "met" : "NOT met") }'
  fi
done
worstz=$(grep "mode=pgvaulter_zstd " "$RUNS" | field hwm_kib | sort -g | tail -1)
awk -v w="$worstz" 'BEGIN {
  printf "pgv+zstd peak RSS, largest of all runs: %d KiB (target < 65536 KiB: %s)\n", w, (w < 65536 ? "met" : "NOT met") }'
firstz=$(echo "$SCALES" | awk '{print $1}')
lastz=$(echo "$SCALES" | awk '{print $NF}')
if [[ $firstz != "$lastz" ]]; then
  a=$(rows "$firstz" pgvaulter_zstd | field hwm_kib | median)
  b=$(rows "$lastz" pgvaulter_zstd | field hwm_kib | median)
  awk -v a="$a" -v b="$b" -v f="$firstz" -v l="$lastz" 'BEGIN {
    d = b - a; if (d < 0) d = -d;
    printf "pgv+zstd peak RSS scale %s -> %s: %d -> %d KiB, difference %d KiB (target <= 2048 KiB: %s)\n",
      f, l, a, b, d, (d <= 2048 ? "met" : "NOT met") }'
fi
worst=$(grep "mode=pgvaulter " "$RUNS" | field hwm_kib | sort -g | tail -1)
awk -v w="$worst" 'BEGIN {
  printf "pgvaulter peak RSS, largest of all runs: %d KiB (target < 16384 KiB: %s)\n", w, (w < 16384 ? "met" : "NOT met") }'
first=$(echo "$SCALES" | awk '{print $1}')
last=$(echo "$SCALES" | awk '{print $NF}')
if [[ $first != "$last" ]]; then
  a=$(rows "$first" pgvaulter | field hwm_kib | median)
  b=$(rows "$last" pgvaulter | field hwm_kib | median)
  awk -v a="$a" -v b="$b" -v f="$first" -v l="$last" 'BEGIN {
    d = b - a; if (d < 0) d = -d;
    printf "pgvaulter peak RSS scale %s -> %s: %d -> %d KiB, difference %d KiB (target <= 1024 KiB: %s)\n",
      f, l, a, b, d, (d <= 1024 ? "met" : "NOT met") }'
fi
echo "every run (wall_s: whole command; the rest: the measured process alone):"
cat "$RUNS"
