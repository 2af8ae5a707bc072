#!/usr/bin/env bash
# `pgvaulter backup` to object storage against what people do by hand,
#
#   pg_dump --format=plain | age -r KEY | aws s3 cp - s3://BUCKET/KEY
#
# in one run, against a throwaway RADOS Gateway (tests/lib/rgw.sh) and a
# throwaway PostgreSQL cluster holding a pgbench database. The two are
# interleaved REPS times; it prints the median wall time of each, the ratio,
# and the peak RSS of the pgvaulter process alone (proc_meter, without its
# pg_dump child) next to its bound of 3 x part size + 24 MiB. Each object is
# deleted after its run, so the gateway's in-memory store holds one at a time.
#
#   bench/s3/run.sh [BUILD_DIR]
#
# Environment: SCALE (pgbench scale, default 50), REPS (default 3). Needs the
# aws command-line client on PATH (Debian: apt-get install awscli).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(realpath -m "${1:-$ROOT/build}")
SCALE=${SCALE:-50}
REPS=${REPS:-3}
PART=$((16 << 20))
for tool in pgbench pg_dump age age-keygen aws; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool not found on PATH" >&2; exit 1; }
done
if [[ ! -f "$BUILD/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD" pgvaulter pgvaulter-keygen pgvaulter_bench_proc_meter >/dev/null
BIN=$BUILD/bin
METER=$BIN/pgvaulter_bench_proc_meter

DIR=$(mktemp -d /tmp/pgv-s3-bench-XXXXXX)
chmod 755 "$DIR"
export TMPDIR=$DIR
source "$ROOT/tests/lib/pgcluster.sh"
source "$ROOT/tests/lib/rgw.sh"
cleanup() { rgw_stop; pgc_stop; rm -rf "$DIR"; }
RGW_STORE_BYTES=$((6 << 30)) rgw_start
pgc_start || { rgw_stop; exit 1; }
trap cleanup EXIT  # after pgc_start, which sets a trap of its own
BUCKET=bench
rgw_s3 PUT "/$BUCKET" >/dev/null

echo "loading pgbench scale $SCALE" >&2
pgc_psql postgres -c "CREATE DATABASE bench"
pgbench -q -i -s "$SCALE" -h "$PGC_HOST" -p "$PGC_PORT" -U "$PGC_USER" bench >/dev/null 2>&1
mkdir "$DIR/keys"
"$BIN/pgvaulter-keygen" --out-dir "$DIR/keys" >/dev/null
age-keygen -o "$DIR/age.key" 2>/dev/null
AGE_RECIPIENT=$(age-keygen -y "$DIR/age.key")

export PGHOST=$PGC_HOST PGPORT=$PGC_PORT PGUSER=$PGC_USER PGDATABASE=bench
export AWS_ACCESS_KEY_ID=$RGW_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$RGW_SECRET_KEY AWS_DEFAULT_REGION=us-east-1
export AWS_EC2_METADATA_DISABLED=true

now() { date +%s.%N; }
manual=() ours=() rss=() size_m=0 size_o=0
for ((r = 1; r <= REPS; r++)); do
  t0=$(now)
  pg_dump --format=plain | age -r "$AGE_RECIPIENT" |
    aws --endpoint-url "$RGW_ENDPOINT" s3 cp - "s3://$BUCKET/manual.sql.age" --only-show-errors
  t1=$(now)
  manual+=("$(echo "$t1 - $t0" | bc)")
  size_m=$(aws --endpoint-url "$RGW_ENDPOINT" s3api head-object --bucket "$BUCKET" --key manual.sql.age \
    --query ContentLength --output text)
  rgw_s3 DELETE "/$BUCKET/manual.sql.age" >/dev/null

  t0=$(now)
  (cd "$DIR" && APP_S3_ENDPOINT=$RGW_ENDPOINT APP_S3_BUCKET=$BUCKET "$METER" "$DIR/meter.txt" \
    "$BIN/pgvaulter" backup --pg-host "$PGC_HOST" --pg-port "$PGC_PORT" --pg-user "$PGC_USER" \
    --pg-database bench --backup-retention-days 0 \
    --pq-public-key-path "$DIR/keys/mlkem768.pub.pem" \
    --classical-public-key-path "$DIR/keys/x25519.pub.pem" 2>"$DIR/backup.log")
  t1=$(now)
  ours+=("$(echo "$t1 - $t0" | bc)")
  rss+=("$(sed -n 's/.*hwm_kib=\([0-9]*\).*/\1/p' "$DIR/meter.txt")")
  size_o=$(sed -n 's/.*msg="backup completed".*byte_count=\([0-9]*\).*/\1/p' "$DIR/backup.log")
  [[ -n $size_o ]] || { cat "$DIR/backup.log" >&2; exit 1; }
  for k in $(rgw_s3 GET "/$BUCKET?list-type=2&prefix=corvane-" | grep -o '<Key>[^<]*</Key>' | sed 's/<[^>]*>//g'); do
    rgw_s3 DELETE "/$BUCKET/$k" >/dev/null
  done
  echo "round $r: manual ${manual[-1]} s, pgvaulter ${ours[-1]} s, pgvaulter peak RSS ${rss[-1]} KiB" >&2
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m=$(median "${manual[@]}"); o=$(median "${ours[@]}"); hw=$(median "${rss[@]}")
limit=$(( (3 * PART >> 10) + 24 * 1024 ))
echo "pgbench scale $SCALE, $REPS rounds, aws $(aws --version 2>&1 | cut -d' ' -f1)"
printf '%-40s %10s %14s\n' "row" "wall_s" "object_bytes"
printf '%-40s %10.2f %14s\n' "pg_dump | age | aws s3 cp -" "$m" "$size_m"
printf '%-40s %10.2f %14s\n' "pgvaulter backup (s3)" "$o" "$size_o"
printf 'wall ratio pgvaulter/manual: %.3f\n' "$(echo "scale=4; $o / $m" | bc)"
echo "pgvaulter peak RSS: $hw KiB (bound 3 x 16 MiB + 24 MiB = $limit KiB)"
