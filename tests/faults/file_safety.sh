#!/usr/bin/env bash
# The built programs against hostile names and files that others can change.
#
# Usage: file_safety.sh BIN_DIR GROUP
#   GROUP backup-names    a symbolic link planted under the temporary name of the next
#                         backups is never followed (the file it points to stays as it was),
#                         and an existing file under a backup's final name is never replaced
#   GROUP decrypt-output  pgvaulter-decrypt -o leaves no plaintext on disk when killed, and
#                         refuses an OUT that is a device, a FIFO or a
#                         link, and leaves it as it was; /dev/null itself is tried in a mount
#                         namespace of the test's own (skipped when none can be made)
#   GROUP loose-files     a configuration file or public key that another user could have
#                         written is refused, as root (a file of nobody's in a shared
#                         directory) and as nobody (a world-writable file of its own)
set -uo pipefail
BIN=$(cd "$1" && pwd)
GROUP=$2
shift 2
source "$(dirname "$0")/fault_lib.sh"
fault_setup

# expect_failed LOG ERROR WHAT: a "backup failed" record with the error (a
# regular expression), which is also the last line.
expect_failed() {
  expect_match "$(grep 'msg="backup failed"' "$1")" "level=ERROR msg=\"backup failed\" .*error=\"?$2" "$3: backup failed record"
  expect_match "$(tail -1 "$1")" "^$2" "$3: last line is the error"
}

# next_names SUFFIX: the backup names of this second and the next few, with SUFFIX.
next_names() {
  local now i
  now=$(date -u +%s)
  for ((i = 0; i < 6; i++)); do
    echo "corvane-$(date -u -d "@$((now + i))" +%Y%m%d-%H%M%S).dump.pqenc$1"
  done
}

group_backup_names() {
  echo "--- symbolic link at the temporary name"
  mkdir bk
  printf 'precious\n' >victim
  local n
  for n in $(next_names .tmp); do ln -s "$WORK/victim" "bk/$n"; done
  backup link.log --backup-dir "$WORK/bk"
  expect_status "$STATUS" 1 "planted link" link.log
  expect_failed link.log "refusing $WORK/bk/corvane-[0-9-]+\\.dump\\.pqenc\\.tmp: not a regular file" "planted link"
  expect_eq "$(cat victim)" "precious" "the file the link points to is untouched"
  expect_eq "$(find bk -type l | wc -l)" 6 "the planted links are left as they were"
  expect_eq "$(finals bk)" "" "no backup under a final name"

  echo "--- existing file under the final name"
  mkdir bk2
  for n in $(next_names ""); do printf 'earlier backup\n' >"bk2/$n"; done
  backup exists.log --backup-dir "$WORK/bk2"
  expect_status "$STATUS" 1 "final name taken" exists.log
  expect_failed exists.log "backup file already exists: $WORK/bk2/corvane-[0-9-]+\\.dump\\.pqenc" "final name taken"
  expect_eq "$(finals bk2 | wc -l)" 6 "the earlier files are all there"
  expect_eq "$(cd bk2 && cat $(finals .) | sort -u)" "earlier backup" "the earlier files are untouched"
}

# decrypt_to OUT LOG: restore a fresh backup to OUT; sets STATUS.
decrypt_to() {
  # Bounded: an output that blocks (a FIFO opened for writing) must not hang the test.
  timeout 20 "$BIN/pgvaulter-decrypt" --pq-key "$WORK/keys/mlkem768.key.pem" \
      --classical-key "$WORK/keys/x25519.key.pem" -o "$1" "$BACKUP" 2>"$2"
  STATUS=$?
}

group_decrypt_output() {
  mkdir bk
  backup made.log --backup-dir "$WORK/bk"
  expect_status "$STATUS" 0 "a backup to restore" made.log
  BACKUP=$WORK/bk/$(finals bk | head -1)

  mkfifo out.fifo
  printf 'keep\n' >target
  ln -s target out.link
  local outs=(out.fifo out.link)
  if [[ $(id -u) -eq 0 ]]; then
    mknod out.null c 1 3 && outs+=(out.null)
  fi
  local o before
  for o in "${outs[@]}"; do
    echo "--- -o $o"
    before=$(stat -c '%F %i %a' "$o")
    decrypt_to "$WORK/$o" "$o.log"
    expect_status "$STATUS" 1 "-o $o" "$o.log"
    grep -q "refusing $WORK/$o: not a regular file" "$o.log" || fail "-o $o: no refusal naming it"
    expect_eq "$(stat -c '%F %i %a' "$o")" "$before" "-o $o is left as it was"
  done
  expect_eq "$(cat target)" "keep" "the link's target is untouched"
  expect_eq "$(ls -A | grep -c 'tmp')" 0 "no temporary file left beside the outputs"

  echo "--- -o killed half-way leaves no plaintext on disk"
  mkdir restore
  # Half the backup, then a pause in which the restore is killed.
  (head -c 70000 "$BACKUP"; sleep 2) 2>/dev/null </dev/null |
    "$BIN/pgvaulter-decrypt" --pq-key "$WORK/keys/mlkem768.key.pem" \
      --classical-key "$WORK/keys/x25519.key.pem" -o "$WORK/restore/out.sql" - 2>killed.log &
  local pid=$! i
  # Wait until the restore has written plaintext (it holds its output open).
  for ((i = 0; i < 100; i++)); do
    [[ $(stat -L -c %s /proc/$pid/fd/* 2>/dev/null | sort -n | tail -1) -ge 60000 ]] && break
    sleep 0.05
  done
  kill -KILL "$pid"; wait "$pid" 2>/dev/null
  expect_eq "$(ls -A restore)" "" "nothing under any name in the output directory"

  echo "--- -o /dev/null in a mount namespace of its own"
  if [[ $(id -u) -ne 0 ]] || ! unshare -m true 2>/dev/null; then
    echo "    (skipped: no mount namespace)"
    return
  fi
  # A private /dev on tmpfs: whatever happens to its null device stays in there.
  unshare -m --propagation private bash -c '
    mount -t tmpfs tmpfs /dev || exit 99
    mknod /dev/null c 1 3 && chmod 666 /dev/null
    "$0/pgvaulter-decrypt" --pq-key "$1/keys/mlkem768.key.pem" \
        --classical-key "$1/keys/x25519.key.pem" -o /dev/null "$2" 2>"$1/devnull.log"
    echo "status=$? $(stat -c %F /dev/null)"' "$BIN" "$WORK" "$BACKUP" >devnull.out
  expect_eq "$(cat devnull.out)" "status=1 character special file" "-o /dev/null is refused and stays a device"
  grep -q "refusing /dev/null: not a regular file" devnull.log || fail "-o /dev/null: no refusal naming it"
}

# as_nobody CMD...: runs CMD as the user nobody.
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }

group_loose_files() {
  [[ $(id -u) -eq 0 ]] || skip "the cases need root (to act as two users)"
  command -v setpriv >/dev/null || skip "setpriv is not installed"
  [[ $(as_nobody id -u 2>/dev/null) == 65534 ]] || skip "cannot switch to the user nobody"
  as_nobody test -x "$WORK/bin/pgvaulter" || skip "nobody cannot run $WORK/bin/pgvaulter"
  mkdir -p bk theirs shared own && chmod 1777 shared && chmod 777 theirs bk && chown nobody own

  echo "--- as root: another user's config.yaml in a shared directory"
  printf 'backup:\n  dir: %s\n' "$WORK/theirs" >shared/config.yaml
  chown nobody shared/config.yaml
  (cd shared && "$WORK/bin/pgvaulter" backup 2>"$WORK/root.log")
  expect_status $? 1 "root, nobody's config" root.log
  grep -q "refusing $WORK/shared/config.yaml: owned by uid 65534, not by root or the running user" root.log ||
    fail "root, nobody's config: no refusal naming the file and its owner"
  expect_eq "$(ls -A theirs)" "" "nothing was stored where nobody's file pointed"

  echo "--- as nobody: a world-writable config.yaml of its own"
  printf 'backup:\n  dir: %s\n' "$WORK/theirs" >own/config.yaml
  chown nobody own/config.yaml && chmod 666 own/config.yaml
  (cd own && as_nobody "$WORK/bin/pgvaulter" backup 2>"$WORK/nobody.log")
  expect_status $? 1 "nobody, loose config" nobody.log
  grep -q "refusing $WORK/own/config.yaml: writable by others (mode 0666)" nobody.log ||
    fail "nobody, loose config: no refusal naming the file and its mode"
  expect_eq "$(ls -A theirs)" "" "nothing was stored where the loose file pointed"

  echo "--- as nobody: a tidy config.yaml of its own is used"
  chmod 644 own/config.yaml
  (cd own && as_nobody "$WORK/bin/pgvaulter" backup 2>"$WORK/tidy.log")
  expect_status $? 0 "nobody, tidy config" tidy.log
  expect_eq "$(finals theirs | wc -l)" 1 "the tidy file's directory got the backup"

  echo "--- public key files others could write"
  cp keys/x25519.pub.pem loose.pub.pem && chmod 666 loose.pub.pem
  cp keys/x25519.pub.pem nobodys.pub.pem && chown nobody nobodys.pub.pem
  backup key1.log --backup-dir "$WORK/bk" --classical-public-key-path "$WORK/loose.pub.pem"
  expect_status "$STATUS" 1 "world-writable key" key1.log
  grep -q "refusing $WORK/loose.pub.pem: writable by others (mode 0666)" key1.log ||
    fail "world-writable key: no refusal"
  backup key2.log --backup-dir "$WORK/bk" --classical-public-key-path "$WORK/nobodys.pub.pem"
  expect_status "$STATUS" 1 "nobody's key, as root" key2.log
  grep -q "refusing $WORK/nobodys.pub.pem: owned by uid 65534" key2.log || fail "nobody's key: no refusal"
  expect_eq "$(finals bk)" "" "no backup made with a refused key"
}

case $GROUP in
  backup-names) group_backup_names ;;
  decrypt-output) group_decrypt_output ;;
  loose-files) group_loose_files ;;
  *) echo "unknown group $GROUP" >&2; exit 2 ;;
esac
finish
