#!/usr/bin/env bash
# Shared set-up for the fault scripts: a work directory with keys, a fake
# pg_dump first on PATH, and checks of what a backup directory holds.
# Source it after setting BIN (the directory of the built programs).
#
# The fake pg_dump is steered through the environment, which pgvaulter hands
# down to its child unchanged:
#   FAKE_BYTES   how many bytes of $WORK/dump.src to write (default 140000)
#   FAKE_THEN    what to do afterwards: exitN (default exit0), killSIG,
#                sleepSECONDS (then exit 0), hang (sleep until killed)
#   FAKE_STDERR  a line to print on standard error first
#   FAKE_RECORD  path prefix: write the child's cmdline and environment
#                (NUL-separated, as /proc has them) to PREFIX.cmdline and
#                PREFIX.environ
#   FAKE_PIDFILE where to write the fake's process ID
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$HERE/../lib/assert.sh"

fault_setup() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/pgvaulter-faults.XXXXXX")
  chmod 755 "$WORK"   # the permission cases run pgvaulter as another user
  trap fault_cleanup EXIT
  mkdir -p "$WORK/keys" "$WORK/fake" "$WORK/empty" "$WORK/bin"
  "$BIN/pgvaulter-keygen" --out-dir "$WORK/keys" >/dev/null || { echo "pgvaulter-keygen failed" >&2; exit 1; }
  chmod 755 "$WORK/keys"
  # A copy of the program that any user can run, whatever the build
  # directory's permissions.
  cp "$BIN/pgvaulter" "$WORK/bin/pgvaulter"
  chmod 755 "$WORK/bin" "$WORK/bin/pgvaulter"
  head -c $((12 * 1024 * 1024)) /dev/urandom >"$WORK/dump.src"
  chmod 644 "$WORK/dump.src"
  cat >"$WORK/fake/pg_dump" <<'EOF'
#!/usr/bin/env bash
[[ -n ${FAKE_PIDFILE:-} ]] && echo $$ >"$FAKE_PIDFILE"
if [[ -n ${FAKE_RECORD:-} ]]; then
  cat /proc/$$/cmdline >"$FAKE_RECORD.cmdline"
  cat /proc/$$/environ >"$FAKE_RECORD.environ"
fi
[[ -n ${FAKE_STDERR:-} ]] && echo "$FAKE_STDERR" >&2
head -c "${FAKE_BYTES:-140000}" "$(dirname "$0")/../dump.src" || exit 3
then=${FAKE_THEN:-exit0}
case $then in
  exit*) exit "${then#exit}" ;;
  kill*) kill -s "${then#kill}" $$; sleep 5; exit 4 ;;
  sleep*) sleep "${then#sleep}"; exit 0 ;;
  hang) exec sleep 300 ;;
esac
EOF
  chmod 755 "$WORK/fake" "$WORK/fake/pg_dump"
  export PATH="$WORK/fake:$PATH"
  export APP_PQ_PUBLIC_KEY_PATH=$WORK/keys/mlkem768.pub.pem
  export APP_CLASSICAL_PUBLIC_KEY_PATH=$WORK/keys/x25519.pub.pem
  export APP_PG_HOST=db.invalid APP_PG_USER=backup APP_PG_DATABASE=corvane
  cd "$WORK" || exit 1   # no configuration file here
}

# Hooks a script may add to; run in reverse order on exit.
_CLEANUPS=()
on_exit() { _CLEANUPS+=("$1"); }
fault_cleanup() {
  local i
  for ((i = ${#_CLEANUPS[@]} - 1; i >= 0; i--)); do eval "${_CLEANUPS[i]}"; done
  cd / && { [[ -n ${KEEP_WORK:-} ]] && echo "kept $WORK" || rm -rf "$WORK"; }
}

# skip REASON: the whole test is reported as skipped by CTest.
skip() { echo "SKIP: $*"; exit 77; }

# backup LOG [ARGS...]: one pgvaulter backup with stderr to LOG; sets STATUS.
backup() {
  local log=$1; shift
  "$WORK/bin/pgvaulter" backup "$@" 2>"$log"
  STATUS=$?
}

# finals DIR: the names of committed backups in DIR.
finals() { (cd "$1" && ls -A 2>/dev/null | grep -E '^corvane-.*\.dump\.pqenc$'); }
tmps() { (cd "$1" && ls -A 2>/dev/null | grep -E '\.tmp$'); }

# verify FILE: pgvaulter-decrypt --verify; prints the sha256 it reports.
verify() {
  "$BIN/pgvaulter-decrypt" --pq-key "$WORK/keys/mlkem768.key.pem" \
      --classical-key "$WORK/keys/x25519.key.pem" --verify "$1" | sed -nE 's/.*sha256=([0-9a-f]+)$/\1/p'
  return "${PIPESTATUS[0]}"
}

# src_sha N: the sha256 of the first N bytes of the dump source.
src_sha() { head -c "$1" "$WORK/dump.src" | sha256sum | cut -d' ' -f1; }

# check_finals DIR WHAT: every file under a final name in DIR must verify.
check_finals() {
  local f
  for f in $(finals "$1"); do
    verify "$1/$f" >/dev/null || fail "$2: $f is under a final name but does not verify"
  done
}

# expect_dir DIR WANT WHAT: the sorted names in DIR, one per line, joined by
# spaces, must equal WANT (a regular expression over that list).
expect_dir() {
  local got
  got=$(cd "$1" 2>/dev/null && ls -A | tr '\n' ' ' | sed 's/ $//')
  expect_match "$got" "^$2\$" "$3: directory holds [$got]"
}
