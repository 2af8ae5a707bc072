#!/usr/bin/env bash
# pgvaulter backup against a real PostgreSQL: backup, decrypt, restore and
# compare, then the failure paths of the command with the real programs.
# Usage: backup_e2e.sh BIN_DIR
set -uo pipefail
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../lib/pgcluster.sh"
source "$HERE/../lib/assert.sh"

pgc_start || exit 1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pgvaulter-e2e.XXXXXX")
trap 'pgc_stop; rm -rf "$WORK"' EXIT
cd "$WORK"   # no configuration file here: defaults, variables and flags only
mkdir -p keys backups
"$BIN/pgvaulter-keygen" --out-dir keys >/dev/null || fail "keygen"

pgc_psql postgres -c "CREATE DATABASE corvane"
pgbench -q -i -s 1 -h "$PGC_HOST" -p "$PGC_PORT" -U "$PGC_USER" corvane >/dev/null 2>&1
pgc_psql corvane <<'SQL'
CREATE TABLE awkward (id serial PRIMARY KEY, label text, payload bytea, note text);
INSERT INTO awkward (label, payload, note) VALUES
  ('Grüße 世界 😀', '\xdeadbeef', E'tab\tnew\nline \\ back ''q'''), (NULL, NULL, NULL),
  ('long', decode(repeat('ab', 5000), 'hex'), repeat('x', 100000));
CREATE TABLE e2e_one_time_keys_json (id int, key_json text);
INSERT INTO e2e_one_time_keys_json VALUES (1, '{"k":1}');
SQL

export APP_PG_HOST=$PGC_HOST APP_PG_PORT=$PGC_PORT APP_PG_USER=$PGC_USER APP_PG_DATABASE=corvane
export APP_PQ_PUBLIC_KEY_PATH=$WORK/keys/mlkem768.pub.pem
export APP_CLASSICAL_PUBLIC_KEY_PATH=$WORK/keys/x25519.pub.pem
export APP_BACKUP_DIR=$WORK/backups

decrypt_into() {  # decrypt_into FILE DB
  pgc_psql postgres -c "CREATE DATABASE $2"
  "$BIN/pgvaulter-decrypt" --pq-key keys/mlkem768.key.pem --classical-key keys/x25519.key.pem "$1" |
    PGOPTIONS='-c client_min_messages=warning' pgc_psql "$2" --single-transaction >/dev/null
}
checksum() {  # checksum DB TABLE
  pgc_psql "$1" -At -c "SELECT count(*) || ' ' || coalesce(md5(string_agg(t::text, '|' ORDER BY t::text)), '-') FROM $2 t"
}
present() { [[ -n $(pgc_psql "$1" -At -c "SELECT to_regclass('public.$2')") ]]; }

# --- 1. a good backup restores to an identical database, less the excluded table
# An old backup that pruning must remove after the run.
touch -d '2020-01-01 00:00:00 UTC' backups/corvane-20200101-000000.dump.pqenc
TZ=EET-2 "$BIN/pgvaulter" backup --backup-retention-days 30 2>run1.log
expect_status $? 0 "good backup" run1.log
FILE=$(ls backups/corvane-2*.dump.pqenc | grep -v 20200101 | head -1)
[[ -f "$FILE" ]] || fail "no backup file"
first=$(grep -m1 ' msg=' run1.log)
expect_match "$first" '^time=[0-9T:.+-]+ level=INFO msg="backup started" run_id=[0-9a-f-]{36} start_time=[0-9T:.-]+Z$' "first record"
start=$(sed -E 's/.*start_time=([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2}).*/\1\2\3-\4\5\6/' <<<"$first")
expect_eq "$(basename "$FILE")" "corvane-$start.dump.pqenc" "object name is the UTC start time"
expect_match "$first" 'time=[^ ]+\+02:00 ' "record time in the local zone"
done_line=$(grep 'msg="backup completed"' run1.log)
size=$(stat -c %s "$FILE")
expect_match "$done_line" "byte_count=$size\$" "byte count is the file size"
id1=$(sed -E 's/.*run_id=([0-9a-f-]+).*/\1/' <<<"$first"); id2=$(sed -E 's/.*run_id=([0-9a-f-]+).*/\1/' <<<"$done_line")
expect_eq "$id1" "$id2" "one run ID"
expect_match "$(cat run1.log)" 'INFO prune retention: removed old dump file=corvane-20200101-000000.dump.pqenc age_seconds=[0-9.e+]+' "old backup pruned and logged"
[[ ! -e backups/corvane-20200101-000000.dump.pqenc ]] || fail "old backup still there"
decrypt_into "$FILE" restored1
for t in pgbench_accounts pgbench_branches pgbench_tellers pgbench_history awkward; do
  expect_eq "$(checksum restored1 $t)" "$(checksum corvane $t)" "table $t identical"
done
present restored1 e2e_one_time_keys_json && fail "excluded table restored"

# --- 2. an exclusion list from the flag replaces the default
rm -f backups/*
"$BIN/pgvaulter" backup --pg-exclude-tables pgbench_history 2>run2.log
expect_status $? 0 "backup with exclusions" run2.log
decrypt_into "$(ls backups/*.pqenc)" restored2
present restored2 pgbench_history && fail "pgbench_history should be excluded"
expect_eq "$(checksum restored2 e2e_one_time_keys_json)" "$(checksum corvane e2e_one_time_keys_json)" "default exclusion replaced"

# --- 3. compressed backups, one-off and by the daemon, restore identical
plain_size=$size
flags_of() { od -An -tx1 -j6 -N4 "$1" | tr -d ' \n'; }
rm -f backups/*
"$BIN/pgvaulter" backup --backup-compression zstd 2>run3.log
expect_status $? 0 "compressed backup" run3.log
FILE=$(ls backups/*.pqenc)
expect_eq "$(flags_of "$FILE")" 00000001 "compressed file carries the zstd flag"
zsize=$(stat -c %s "$FILE")
(( zsize * 3 < plain_size )) || fail "compressed backup of $zsize bytes is not much smaller than $plain_size"
expect_match "$("$BIN/pgvaulter-decrypt" --inspect "$FILE")" 'flags: 0x00000001 \(zstd\)' "inspect names the flag"
decrypt_into "$FILE" restored3
for t in pgbench_accounts pgbench_branches pgbench_tellers pgbench_history awkward; do
  expect_eq "$(checksum restored3 $t)" "$(checksum corvane $t)" "compressed: table $t identical"
done
# --verify hashes the decompressed SQL: the same digest as the restore stream.
verify=$("$BIN/pgvaulter-decrypt" --pq-key keys/mlkem768.key.pem --classical-key keys/x25519.key.pem --verify "$FILE")
sql_sha=$("$BIN/pgvaulter-decrypt" --pq-key keys/mlkem768.key.pem --classical-key keys/x25519.key.pem "$FILE" | sha256sum | cut -d' ' -f1)
expect_match "$verify" "^verified records=[0-9]+ compressed_bytes=[0-9]+ plaintext_bytes=[0-9]+ sha256=$sql_sha\$" "verify of a compressed file"

rm -f backups/*
port=$((20000 + RANDOM % 20000))
APP_BACKUP_COMPRESSION=zstd APP_BACKUP_COMPRESSION_LEVEL=5 "$BIN/pgvaulter" run --backup-cron "@every 1s" \
  --healthz-port "$port" --shutdown-timeout 30s 2>daemon.log &
daemon=$!
for ((i = 0; i < 300; i++)); do
  compgen -G 'backups/*.pqenc' >/dev/null && break
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$daemon"; wait "$daemon"
expect_status $? 0 "daemon with compression ends cleanly" daemon.log
grep -q 'backup job failed' daemon.log && fail "a daemon backup failed: $(grep 'backup job failed' daemon.log | head -1)"
FILE=$(ls backups/*.pqenc | head -1)
[[ -f "$FILE" ]] || fail "the daemon stored no backup"
expect_eq "$(flags_of "$FILE")" 00000001 "daemon's file carries the zstd flag"
decrypt_into "$FILE" restored4
for t in pgbench_accounts pgbench_branches pgbench_tellers pgbench_history awkward; do
  expect_eq "$(checksum restored4 $t)" "$(checksum corvane $t)" "daemon, compressed: table $t identical"
done

"$BIN/pgvaulter" backup --backup-compression gzip 2>badcomp.log
expect_status $? 1 "unknown compression" badcomp.log
expect_match "$(tail -1 badcomp.log)" 'backup.compression: unknown compression "gzip"' "refusal names the key"

# --- 4. failure paths
rm -f backups/*
APP_CONFIG_LOCATION=$WORK/nope.yaml "$BIN/pgvaulter" backup 2>bad-config.log
expect_status $? 1 "bad configuration" bad-config.log
expect_match "$(head -1 bad-config.log)" 'msg="backup started"' "started before the config"
expect_match "$(sed -n 2p bad-config.log)" '^time=.* level=ERROR msg="backup failed" run_id=[0-9a-f-]{36} .* byte_count=0 error="load config: config file specified in APP_CONFIG_LOCATION not found' "the run's closing record"
expect_match "$(sed -n 3p bad-config.log)" '^Error: load config: config file specified in APP_CONFIG_LOCATION not found' "entry's error line"
expect_match "$(tail -1 bad-config.log)" '^load config: ' "message again last"

APP_PQ_PUBLIC_KEY_PATH=$WORK/keys/missing.pem "$BIN/pgvaulter" backup 2>nokey.log
expect_status $? 1 "missing key" nokey.log
expect_match "$(tail -1 nokey.log)" '^load PQ public key: read public key file: ' "missing key message"
expect_match "$(grep 'msg="backup failed"' nokey.log)" 'byte_count=0 error="load PQ public key: ' "a key error closes the run"

APP_CLASSICAL_PUBLIC_KEY_PATH=$WORK/keys/mlkem768.pub.pem "$BIN/pgvaulter" backup 2>wrongkey.log
expect_status $? 1 "wrong key" wrongkey.log
expect_match "$(tail -1 wrongkey.log)" '^load classical public key: expected PEM type "X25519 PUBLIC KEY", got "ML-KEM-768 PUBLIC KEY": PEM type does not match scheme$' "wrong key message"

APP_PG_DATABASE=doesnotexist "$BIN/pgvaulter" backup 2>nodb.log
expect_status $? 1 "missing database" nodb.log
failed=$(grep 'msg="backup failed"' nodb.log)
expect_match "$failed" 'byte_count=0 error="pg_dump failed with exit code 1: pg_dump: error: .*doesnotexist.*" pg_dump_stderr=".*doesnotexist.*"$' "backup failed record"
expect_match "$(tail -1 nodb.log)" '^pg_dump failed with exit code 1: pg_dump: error: .*doesnotexist' "pg_dump's own words last"
expect_eq "$(grep -c 'pg_dump failed with exit code 1' nodb.log)" 3 "message three times"
expect_eq "$(ls -A backups)" "" "nothing left, not even .tmp"

APP_BACKUP_DIR=$WORK/missing "$BIN/pgvaulter" backup 2>nodir.log
expect_status $? 1 "missing backup directory" nodir.log
expect_match "$(grep 'backup failed' nodir.log)" "error=\"backup.dir $WORK/missing does not exist\"" "missing directory reported"
[[ ! -e $WORK/missing ]] || fail "backup directory created"

ln -s /nonexistent backups/corvane-19990101-000000.dump.pqenc
"$BIN/pgvaulter" backup --backup-retention-days 7 2>prune.log
expect_status $? 1 "pruning failure" prune.log
expect_match "$(grep -A0 'msg=' prune.log | tail -1)" 'level=ERROR msg="retention pruning failed" error=' "pruning failure record"
grep -q 'msg="backup completed"' prune.log || fail "backup completed before the pruning failure"
expect_eq "$(ls backups | grep -c '^corvane-2.*\.pqenc$')" 1 "new backup kept after pruning failure"

finish
