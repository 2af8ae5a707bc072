#!/usr/bin/env bash
# The progress line of pgvaulter backup: shown while the backup streams when
# standard error is a terminal (a tmux pane here), cleared before the
# "backup completed" record, and absent when standard error is a file.
# Usage: progress_tty.sh BIN_DIR
set -uo pipefail
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../lib/assert.sh"
command -v tmux >/dev/null || { echo "progress: tmux not found (install the tmux package)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pgvaulter-tty.XXXXXX")
SOCK="pgv-progress-$$"
TPID=
cleanup() {
  [[ -n "$TPID" ]] && kill -KILL "$TPID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/keys" "$WORK/bin" "$WORK/backups"
"$BIN/pgvaulter-keygen" --out-dir "$WORK/keys" >/dev/null || { fail "keygen"; finish; }

# A dump that takes a few seconds, so the line updates several times.
cat >"$WORK/bin/pg_dump" <<'EOF'
#!/bin/sh
i=0
while [ $i -lt 8 ]; do
  head -c 262144 /dev/urandom || exit 1
  sleep 0.4
  i=$((i + 1))
done
EOF
chmod 755 "$WORK/bin/pg_dump"
cat >"$WORK/backup.sh" <<EOF
#!/bin/sh
cd "$WORK" || exit 1
PATH="$WORK/bin:\$PATH" HOME="$WORK" "$BIN/pgvaulter" backup --backup-dir "$WORK/backups" \\
  --pq-public-key-path keys/mlkem768.pub.pem --classical-public-key-path keys/x25519.pub.pem \\
  --backup-retention-days 0 "\$@"
EOF
chmod 755 "$WORK/backup.sh"
cat >"$WORK/pane.sh" <<EOF
#!/bin/sh
"$WORK/backup.sh"
echo "exit=\$?" > "$WORK/status"
exec sleep 600
EOF
chmod 755 "$WORK/pane.sh"

pane() { tmux -L "$SOCK" capture-pane -p -J -t pgv; }
TERM=xterm tmux -L "$SOCK" -f /dev/null new-session -d -s pgv -x 200 -y 50 "$WORK/pane.sh" ||
  { fail "tmux session"; finish; }
TPID=$(tmux -L "$SOCK" display-message -p '#{pid}')

seen=
for _ in $(seq 1 200); do
  if pane | grep -Eq '[0-9.]+ (B|KiB|MiB) written, [0-9.]+ (B|KiB|MiB)/s, 0:0[0-9]'; then seen=1; break; fi
  [[ -f "$WORK/status" ]] && break
  sleep 0.05
done
[[ -n "$seen" ]] && pass "progress line shown while streaming" || fail "no progress line: $(pane)"

for _ in $(seq 1 300); do [[ -f "$WORK/status" ]] && break; sleep 0.1; done
expect_eq "$(cat "$WORK/status" 2>/dev/null)" "exit=0" "backup on a terminal"
screen=$(pane)
expect_match "$screen" $'(^|\n)time=[^ ]+ level=INFO msg="backup completed" ' "final record starts its own line"
[[ "$screen" != *"written,"* ]] && pass "progress line cleared" || fail "progress line left behind: $screen"

# Standard error in a file: records only.
rm -f "$WORK"/backups/*
"$WORK/backup.sh" 2>"$WORK/plain.log"
expect_status $? 0 "backup with standard error in a file" "$WORK/plain.log"
if grep -q $'\r' "$WORK/plain.log" || grep -q 'written,' "$WORK/plain.log"; then
  fail "progress output in a log file"
else
  pass "no progress output in a log file"
fi
expect_match "$(tail -1 "$WORK/plain.log")" 'msg="backup completed"' "log ends with the record"
finish
