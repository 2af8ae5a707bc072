#!/usr/bin/env bash
# The S3 target against a real RADOS Gateway on loopback: the sink, listing,
# pruning and stalls (s3_rgw_test), then the programs end to end against a
# real PostgreSQL: backup and restore from s3://, listing, refusals, a
# gateway killed in the middle of an upload, the daemon, a large backup's
# memory.
# Usage: s3_rgw.sh BUILD_DIR
set -uo pipefail
BUILD=$(cd "$1" && pwd)
BIN=$BUILD/bin
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../lib/rgw.sh"
source "$HERE/../lib/pgcluster.sh"
source "$HERE/../lib/assert.sh"

DAEMON=
cleanup() {
  [[ -n $DAEMON ]] && kill -KILL "$DAEMON" 2>/dev/null
  rgw_stop; pgc_stop; rm -rf "$WORK"
}
rgw_start || exit 1
pgc_start || { rgw_stop; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pgvaulter-s3.XXXXXX")
trap cleanup EXIT  # after pgc_start, which sets a trap of its own
BUCKET=pgvaulter-test
export RGW_BUCKET=$BUCKET RGW_PID=$(rgw_gateway_pid)
rgw_s3 PUT "/$BUCKET" || exit 1

# --- 1. the sink itself
"$BUILD/tests/pgvaulter_tests_s3_rgw_test" --gtest_filter="${GTEST_FILTER:-RGWTest.*}" >"$WORK/gtest.log" 2>&1
expect_status $? 0 "sink, listing, pruning and stalls against the gateway" "$WORK/gtest.log"

# --- 2. backup of a real database into the bucket, restored from s3://
cd "$WORK"
mkdir keys && "$BIN/pgvaulter-keygen" --out-dir keys >/dev/null || fail "keygen"
pgc_psql postgres -c "CREATE DATABASE corvane"
pgbench -q -i -s 1 -h "$PGC_HOST" -p "$PGC_PORT" -U "$PGC_USER" corvane >/dev/null 2>&1
pgc_psql corvane <<'SQL'
CREATE TABLE awkward (id serial PRIMARY KEY, label text, payload bytea);
INSERT INTO awkward (label, payload) VALUES ('Grüße 世界', '\xdeadbeef'), (NULL, NULL),
  ('long', decode(repeat('ab', 5000), 'hex'));
SQL
export APP_PG_HOST=$PGC_HOST APP_PG_PORT=$PGC_PORT APP_PG_USER=$PGC_USER APP_PG_DATABASE=corvane
export APP_PQ_PUBLIC_KEY_PATH=$WORK/keys/mlkem768.pub.pem
export APP_CLASSICAL_PUBLIC_KEY_PATH=$WORK/keys/x25519.pub.pem
export APP_S3_ENDPOINT=$RGW_ENDPOINT APP_S3_BUCKET=$BUCKET
export AWS_ACCESS_KEY_ID=$RGW_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$RGW_SECRET_KEY
unset APP_BACKUP_DIR

checksum() {  # checksum DB TABLE
  pgc_psql "$1" -At -c "SELECT count(*) || ' ' || coalesce(md5(string_agg(t::text, '|' ORDER BY t::text)), '-') FROM $2 t"
}
restore_into() {  # restore_into URL DB
  pgc_psql postgres -c "CREATE DATABASE $2"
  "$BIN/pgvaulter-decrypt" --s3-endpoint "$RGW_ENDPOINT" --pq-key keys/mlkem768.key.pem \
    --classical-key keys/x25519.key.pem "$1" 2>"restore-$2.log" |
    PGOPTIONS='-c client_min_messages=warning' pgc_psql "$2" --single-transaction >/dev/null
}
# keys QUERY: the <Key> values of a bucket listing; a failed request is a
# failed check, never an empty list.
keys() {
  local body
  body=$(rgw_s3 GET "/$BUCKET?$1") || { fail "listing ?$1 failed"; echo "LISTING-FAILED"; return; }
  grep -o '<Key>[^<]*</Key>' <<<"$body" | sed 's/<[^>]*>//g'
}
objects() { keys "list-type=2&prefix=corvane-"; }
uploads() { keys "prefix=corvane-&uploads="; }

"$BIN/pgvaulter" backup 2>backup1.log
expect_status $? 0 "backup to S3" backup1.log
KEY=$(objects | head -1)
expect_match "$KEY" '^corvane-[0-9]{8}-[0-9]{6}\.dump\.pqenc$' "one backup object"
size=$(rgw_s3 HEAD "/$BUCKET/$KEY" -I | tr -d '\r' | awk 'tolower($1)=="content-length:"{print $2}')
expect_match "$(grep 'msg="backup completed"' backup1.log)" "byte_count=$size\$" "byte count is the object's size"
restore_into "s3://$BUCKET/$KEY" restored
expect_status "${PIPESTATUS[0]}" 0 "restore from s3://" "restore-restored.log"
for t in pgbench_accounts pgbench_branches pgbench_tellers pgbench_history awkward; do
  expect_eq "$(checksum restored $t)" "$(checksum corvane $t)" "table $t identical"
done
grep -qF "$RGW_SECRET_KEY" backup1.log && fail "the secret appears in the log"

"$BIN/pgvaulter" list >list.out 2>list.log
expect_status $? 0 "list" list.log
expect_match "$(sed -n 2p list.out)" "^$KEY +$size +[0-9]+s$" "list shows the backup with size and age"

# The same listing for the backup directory: backups only, newest first.
mkdir local
printf 'aa' >local/corvane-20250101-000000.dump.pqenc
printf 'bbbb' >local/corvane-20250102-000000.dump.pqenc
touch -d '2025-01-01 00:00:00 UTC' local/corvane-20250101-000000.dump.pqenc
touch -d '2025-01-02 00:00:00 UTC' local/corvane-20250102-000000.dump.pqenc
touch local/corvane-20250103-000000.dump.pqenc.tmp local/notes.txt
ln -s corvane-20250102-000000.dump.pqenc local/corvane-20250104-000000.dump.pqenc
APP_S3_BUCKET= APP_BACKUP_DIR=$WORK/local "$BIN/pgvaulter" list >list-local.out 2>list-local.log
expect_status $? 0 "list of the backup directory" list-local.log
expect_eq "$(tail -n +2 list-local.out | awk '{print $1, $2}' | paste -sd,)" \
  "corvane-20250102-000000.dump.pqenc 4,corvane-20250101-000000.dump.pqenc 2" "local listing"

"$BIN/pgvaulter-decrypt" --s3-endpoint "$RGW_ENDPOINT" --pq-key keys/mlkem768.key.pem \
  --classical-key keys/x25519.key.pem "s3://$BUCKET/corvane-nothing.dump.pqenc" >/dev/null 2>nokey.log
expect_status $? 1 "decrypt of a missing object" nokey.log
grep -q 'NoSuchKey' nokey.log || fail "missing object not named: $(cat nokey.log)"

# --- 3. a taken name is refused, the object kept
echo "precious" >precious
now=$(date -u +%s)
for i in 0 1 2 3 4 5; do
  rgw_s3 PUT "/$BUCKET/corvane-$(date -u -d "@$((now + i))" +%Y%m%d-%H%M%S).dump.pqenc" --data-binary @precious >/dev/null
done
"$BIN/pgvaulter" backup 2>taken.log
expect_status $? 1 "backup onto a taken name" taken.log
expect_match "$(tail -1 taken.log)" "^backup object already exists: s3://$BUCKET/corvane-[0-9-]+\.dump\.pqenc$" "refusal message"
taken=$(grep -o "s3://$BUCKET/corvane-[0-9-]*\.dump\.pqenc" taken.log | tail -1)
expect_eq "$(rgw_s3 GET "/${taken#s3://}")" "precious" "the existing object is untouched"
expect_eq "$(uploads)" "" "no upload left behind"
for i in 0 1 2 3 4 5; do
  rgw_s3 DELETE "/$BUCKET/corvane-$(date -u -d "@$((now + i))" +%Y%m%d-%H%M%S).dump.pqenc" >/dev/null
done

# --- 4. refused credentials and a missing bucket fail at once, with S3's code
AWS_SECRET_ACCESS_KEY=wrong$RGW_SECRET_KEY "$BIN/pgvaulter" backup 2>creds.log
expect_status $? 1 "wrong credentials" creds.log
grep -q 'SignatureDoesNotMatch' creds.log || fail "wrong credentials not named: $(tail -1 creds.log)"
grep -qF "$RGW_SECRET_KEY" creds.log && fail "the secret appears in the log"
APP_S3_BUCKET=pgvaulter-missing "$BIN/pgvaulter" backup 2>nobucket.log
expect_status $? 1 "missing bucket" nobucket.log
grep -q 'NoSuchBucket' nobucket.log || fail "missing bucket not named: $(tail -1 nobucket.log)"

# --- 5. the gateway killed in the middle of an upload
# About 300 MB of dump (also the large backup of step 7): seconds of upload.
pgc_psql postgres -c "CREATE DATABASE large"
pgc_psql large -c "CREATE TABLE big AS SELECT i, repeat(md5(i::text), 30) AS pad FROM generate_series(1, 300000) i"
before=$(objects | sort)
APP_PG_DATABASE=large APP_S3_PART_SIZE=5242880 "$BIN/pgvaulter" backup 2>killed.log &
pid=$!
for _ in $(seq 200); do [[ -n $(uploads) ]] && break; sleep 0.05; done
kill -KILL "$(rgw_gateway_pid)"
wait "$pid"
expect_status $? 1 "backup with the gateway killed" killed.log
grep -q 'gave up after 5 attempts' killed.log || fail "no retries reported: $(tail -1 killed.log)"
rgw_restart_gateway || exit 1
export RGW_PID=$(rgw_gateway_pid)
expect_eq "$(objects | sort)" "$before" "no object under the final key"
leftover=$(uploads)
[[ -n $leftover ]] && pass "the interrupted upload is still open ($leftover)"
# Two days on, pruning aborts it (the stored clock skew of the test).
RGW_SWEEP=1 "$BUILD/tests/pgvaulter_tests_s3_rgw_test" --gtest_filter='RGWSweep.*' >sweep.log 2>&1
expect_status $? 0 "pruning aborts the leftover upload" sweep.log
expect_eq "$(uploads)" "" "no upload left after pruning"

# --- 6. the daemon backs up to S3 on its schedule, and its metrics say so
before=$(objects | wc -l)
"$BIN/pgvaulter" run --backup-cron "@every 1s" --healthz-port 0 --shutdown-timeout 5s 2>daemon.log &
DAEMON=$!
n=$before
for _ in $(seq 100); do n=$(objects | wc -l); ((n >= before + 2)) && break; sleep 0.1; done
# An object is listed a moment before its run has checked it and finished.
for _ in $(seq 50); do (($(grep -c 'backup job completed' daemon.log) >= 2)) && break; sleep 0.1; done
addr=$(sed -nE 's/.*msg="?daemon started"? .*healthz_addr=([^ ]+).*/\1/p; s/.* INFO daemon started .*healthz_addr=([^ ]+).*/\1/p' daemon.log | head -1)
successes=$(curl -fsS --max-time 5 "http://$addr/metrics" 2>/dev/null |
  sed -n 's/^pgvaulter_backups_total{result="success"} \([0-9.e+]*\)$/\1/p')
completed=$(grep -c 'backup job completed' daemon.log)
kill -TERM "$DAEMON"; wait "$DAEMON"
expect_status $? 0 "daemon shut down by SIGTERM" daemon.log
DAEMON=
((n >= before + 2)) && pass "the daemon stored scheduled backups in the bucket" ||
  fail "the daemon stored $((n - before)) backup(s): $(tail -3 daemon.log)"
grep -q 'backup job failed' daemon.log && fail "a scheduled backup failed: $(grep 'job failed' daemon.log | head -1)"
[[ -n $successes ]] && awk -v s="$successes" -v c="$completed" 'BEGIN { exit !(s >= 2 && s <= c) }' &&
  pass "metrics count the scheduled S3 backups ($successes successes, $completed completed records)" ||
  fail "metrics at $addr: success count '$successes' against $completed completed records"

# --- 7. a large backup in several parts within its memory bound
APP_PG_DATABASE=large APP_S3_PREFIX=large/ \
  /usr/bin/time -f 'maxrss_kb=%M' -o large.rss "$BIN/pgvaulter" backup 2>large.log
expect_status $? 0 "300 MB backup" large.log
rss=$(sed -n 's/^maxrss_kb=//p' large.rss)
bytes=$(sed -n 's/.*msg="backup completed".*byte_count=\([0-9]*\).*/\1/p' large.log)
limit=$(( (3 * 16 + 24) * 1024 ))  # the default part size
echo "large backup: $bytes bytes, peak RSS $rss KiB (limit $limit KiB)"
((bytes > 290000000)) || fail "large backup is only $bytes bytes"
((rss < limit)) && pass "peak RSS $rss KiB below 3 x part size + 24 MiB" || fail "peak RSS $rss KiB over $limit KiB"

finish
