#!/usr/bin/env bash
# Restores a real pg_dump through `pgvaulter-decrypt ... | psql --single-transaction
# -v ON_ERROR_STOP=1` into a throwaway PostgreSQL cluster, then checks that a
# damaged backup and one cut off at a record boundary leave the target
# database untouched: psql must fail, so that its transaction is rolled back.
#
#   restore_psql_test.sh BUILD_DIR
#
# Needs the PostgreSQL server binaries, pg_dump, psql and node with the
# packages of tests/tools installed (`npm ci` there).
set -euo pipefail

BUILD=${1:?usage: restore_psql_test.sh BUILD_DIR}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
TOOLS=$ROOT/tests/tools
DECRYPT=$BUILD/bin/pgvaulter-decrypt
KEYGEN=$BUILD/bin/pgvaulter-keygen

failures=0
check() { # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

if [[ ! -f $TOOLS/node_modules/@noble/post-quantum/package.json ]]; then
  echo "FAILED: $TOOLS/node_modules is missing: run \`npm ci\` in tests/tools" >&2
  exit 1
fi

# shellcheck source=../../tests/lib/pgcluster.sh
source "$ROOT/tests/lib/pgcluster.sh"
pgc_start
# After pgc_start, whose own trap this one replaces.
WORK=$(mktemp -d /tmp/pgvaulter-restore-XXXXXX)
trap 'pgc_stop; rm -rf "$WORK"' EXIT

pgc_psql postgres -c 'CREATE DATABASE source'
pgc_psql source <<'SQL'
CREATE TABLE customer (id int PRIMARY KEY, name text NOT NULL, note text);
INSERT INTO customer
  SELECT i, 'customer ' || i, repeat(md5(i::text), 3) FROM generate_series(1, 20000) AS i;
CREATE FUNCTION customer_count() RETURNS bigint LANGUAGE sql AS $$ SELECT count(*) FROM customer $$;
SQL
pg_dump -h "$PGC_HOST" -p "$PGC_PORT" -U "$PGC_USER" --no-owner -d source >"$WORK/dump.sql"

mkdir "$WORK/keys"
"$KEYGEN" --out-dir "$WORK/keys" >/dev/null
KEYS=(--pq-key "$WORK/keys/mlkem768.key.pem" --classical-key "$WORK/keys/x25519.key.pem")
node "$TOOLS/independent_encrypt.mjs" --pq-pub "$WORK/keys/mlkem768.pub.pem" \
  --classical-pub "$WORK/keys/x25519.pub.pem" --in "$WORK/dump.sql" --out "$WORK/good.pqenc"

size=$(stat -c %s "$WORK/dump.sql")
records=$(((size + 65535) / 65536))
echo "dump: $size bytes in $records records"
if ((records < 4)); then echo "FAILED: the dump is too small for this test" >&2; exit 1; fi

header=1231
full=$((5 + 65536 + 16))
# A ciphertext byte of record 2 with every bit flipped: writing a fixed value
# instead would leave the copy intact whenever the byte already held it.
damage_at=$((header + 2 * full + 500))
byte=$(od -An -tu1 -j "$damage_at" -N1 "$WORK/good.pqenc")
cp "$WORK/good.pqenc" "$WORK/damaged.pqenc"
printf "\\x$(printf '%02x' $((byte ^ 0xff)))" |
  dd of="$WORK/damaged.pqenc" bs=1 seek="$damage_at" conv=notrunc status=none
if cmp -s "$WORK/good.pqenc" "$WORK/damaged.pqenc"; then
  echo "FAILED: the damaged copy is the same as the backup" >&2
  exit 1
fi
# Cut right after record 2: every record that remains is authentic, the final
# record is missing, and the plaintext ends at an arbitrary point of the dump.
head -c $((header + 3 * full)) "$WORK/good.pqenc" >"$WORK/cut.pqenc"

# restore BACKUP DB: runs the pipeline, sets decrypt_status and psql_status.
restore() {
  pgc_psql postgres -c "CREATE DATABASE $2"
  set +e
  "$DECRYPT" "${KEYS[@]}" "$1" 2>"$WORK/$2.err" |
    psql -X -q --single-transaction -v ON_ERROR_STOP=1 -h "$PGC_HOST" -p "$PGC_PORT" \
      -U "$PGC_USER" -d "$2" >/dev/null 2>"$WORK/$2.psql.err"
  local statuses=("${PIPESTATUS[@]}")
  set -e
  decrypt_status=${statuses[0]}
  psql_status=${statuses[1]}
}
tables() { pgc_psql "$1" -Atc "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"; }

restore "$WORK/good.pqenc" intact
check "a sound backup restores (decrypt exit 0)" test "$decrypt_status" -eq 0
check "a sound backup restores (psql exit 0)" test "$psql_status" -eq 0
check "every row arrived" test "$(pgc_psql intact -Atc 'SELECT customer_count()')" -eq 20000
check "no message on a sound restore" test ! -s "$WORK/intact.err"

for case in damaged cut; do
  restore "$WORK/$case.pqenc" "$case"
  check "$case: pgvaulter-decrypt exits 1" test "$decrypt_status" -eq 1
  check "$case: pgvaulter-decrypt says why" grep -q "^pgvaulter-decrypt: .*record" "$WORK/$case.err"
  check "$case: psql fails" test "$psql_status" -ne 0
  check "$case: nothing was committed" test "$(tables "$case")" -eq 0
done
grep -q "authentication failed: record 2" "$WORK/damaged.err" || { echo "FAILED: damaged: $(cat "$WORK/damaged.err")"; failures=$((failures + 1)); }
grep -q "record 3 at offset .*: final record missing" "$WORK/cut.err" || { echo "FAILED: cut: $(cat "$WORK/cut.err")"; failures=$((failures + 1)); }

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all restore checks passed"
