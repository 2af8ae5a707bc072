#!/usr/bin/env bash
# Settings against a real PostgreSQL reached over TCP with SSL off: the SSL
# mode the service environment demands must hold unless a setting names one.
# Usage: settings_e2e.sh BIN_DIR
set -uo pipefail
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../lib/pgcluster.sh"
source "$HERE/../lib/assert.sh"

PGC_TCP=1 pgc_start || exit 1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pgvaulter-settings.XXXXXX")
trap 'pgc_stop; rm -rf "$WORK"' EXIT
cd "$WORK"
mkdir -p keys backups
"$BIN/pgvaulter-keygen" --out-dir keys >/dev/null || fail "keygen"
[[ $(pgc_psql postgres -At -c 'SHOW ssl') == off ]] || fail "the cluster must run without SSL"

export APP_PG_HOST=127.0.0.1 APP_PG_PORT=$PGC_PORT APP_PG_USER=$PGC_USER APP_PG_DATABASE=postgres
export APP_PQ_PUBLIC_KEY_PATH=$WORK/keys/mlkem768.pub.pem
export APP_CLASSICAL_PUBLIC_KEY_PATH=$WORK/keys/x25519.pub.pem
export APP_BACKUP_DIR=$WORK/backups APP_BACKUP_RETENTION_DAYS=0
unset PGSSLMODE APP_PG_SSLMODE

# pg_dump itself refuses the connection under an inherited require ...
PGSSLMODE=require pg_dump -h 127.0.0.1 -p "$PGC_PORT" -U "$PGC_USER" postgres >/dev/null 2>&1 &&
  fail "pg_dump connected without SSL under PGSSLMODE=require"

# ... and so must a backup: no default may weaken what the environment asks.
for mode in require verify-full; do
  PGSSLMODE=$mode "$BIN/pgvaulter" backup 2>"inherited-$mode.log"
  expect_status $? 1 "PGSSLMODE=$mode inherited" "inherited-$mode.log"
  expect_match "$(grep 'msg="backup failed"' "inherited-$mode.log")" 'error="pg_dump failed with exit code 1: pg_dump: error: ' "PGSSLMODE=$mode: pg_dump's refusal"
done
expect_eq "$(ls -A backups)" "" "no backup under a refused SSL mode"

# A mode set by a flag, a variable or the file is the one pg_dump gets.
PGSSLMODE=require "$BIN/pgvaulter" backup --pg-sslmode=disable 2>flag.log
expect_status $? 0 "--pg-sslmode=disable over an inherited require" flag.log
expect_eq "$(ls backups | grep -c '\.dump\.pqenc$')" 1 "the backup of the flag's run"
rm -f backups/*
printf 'pg:\n  sslmode: require\n' >config.yaml
"$BIN/pgvaulter" backup 2>file.log
expect_status $? 1 "sslmode require from the file" file.log
rm config.yaml
"$BIN/pgvaulter" backup 2>none.log
expect_status $? 0 "no SSL mode anywhere: libpq's default" none.log
expect_eq "$(ls backups | grep -c '\.dump\.pqenc$')" 1 "the backup of the run without a mode"

finish
