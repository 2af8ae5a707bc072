#!/usr/bin/env bash
# pgvaulter backup when things go wrong around it, with the real programs:
# pg_dump failing in its various ways, pgvaulter itself killed, two backups
# racing for one name, unusable backup directories, and a full disk. After
# every case: the exit status, the records on standard error, and what the
# backup directory holds; no file under a final name may fail to verify, and
# an earlier backup must be untouched.
#
# Usage: backup_faults.sh BIN_DIR GROUP
#   GROUP pipeline     fake pg_dump failures, SIGKILL, concurrent runs, bad directories
#   GROUP permissions  read-only backup directory, unreadable subdirectory while pruning
#                      (as an unprivileged user; skipped when none can be had)
#   GROUP disk-full    a small tmpfs as backup directory, with a fake and the real
#                      pg_dump (skipped when the mount is refused)
set -uo pipefail
BIN=$(cd "$1" && pwd)
GROUP=$2
source "$(dirname "$0")/fault_lib.sh"
fault_setup

# seed_earlier DIR: an earlier good backup in DIR, under an old name so no
# run of this test can have the same key; sets EARLIER and EARLIER_SHA.
seed_earlier() {
  backup seed.log --backup-dir "$1"
  expect_status "$STATUS" 0 "earlier backup" seed.log
  EARLIER=corvane-20200101-000000.dump.pqenc
  mv "$1/$(finals "$1" | head -1)" "$1/$EARLIER"
  EARLIER_SHA=$(sha256sum <"$1/$EARLIER")
}
expect_earlier_intact() {
  expect_eq "$(sha256sum <"$1/$EARLIER")" "$EARLIER_SHA" "$2: earlier backup unchanged"
}

# expect_failed LOG ERROR WHAT: the records of a failed run: "backup failed"
# with byte_count 0 and the error, which is also the last line.
expect_failed() {
  local rec
  rec=$(grep 'msg="backup failed"' "$1")
  expect_match "$rec" "level=ERROR msg=\"backup failed\" run_id=[0-9a-f-]{36} .* byte_count=0 error=\"?$2" "$3: backup failed record"
  expect_match "$(tail -1 "$1")" "^$2" "$3: last line is the error"
  grep -q 'msg="backup completed"' "$1" && fail "$3: backup completed logged for a failed run"
}

group_pipeline() {
  mkdir -p bk
  export APP_BACKUP_DIR=$WORK/bk
  seed_earlier bk
  : >"$WORK/plainfile"

  # name | environment | exit status | error (regex) | backup directory afterwards (regex)
  local cases=(
    "pg_dump killed by SIGKILL mid-stream|FAKE_BYTES=300000 FAKE_THEN=killKILL|1|pg_dump failed with exit code -1|$EARLIER"
    "pg_dump killed by SIGTERM mid-stream|FAKE_BYTES=300000 FAKE_THEN=killTERM|1|pg_dump failed with exit code -1|$EARLIER"
    "pg_dump exits 1 after a partial dump|FAKE_BYTES=300000 FAKE_THEN=exit1 FAKE_STDERR=pg_dump:error:query-failed|1|pg_dump failed with exit code 1|$EARLIER"
    "pg_dump exits 2 after a full dump|FAKE_THEN=exit2|1|pg_dump failed with exit code 2|$EARLIER"
    "pg_dump missing from PATH|PATH=$WORK/empty|1|start pg_dump: No such file or directory|$EARLIER"
    "backup directory missing|APP_BACKUP_DIR=$WORK/missing|1|backup\\.dir $WORK/missing does not exist|$EARLIER"
    "backup directory is a file|APP_BACKUP_DIR=$WORK/plainfile|1|backup\\.dir $WORK/plainfile is not a directory|$EARLIER"
    "pg_dump warns on stderr and succeeds|FAKE_STDERR=pg_dump:warning:ignored|0||$EARLIER corvane-2[0-9]{7}-[0-9]{6}\\.dump\\.pqenc"
  )
  local c name envs want err dir
  for c in "${cases[@]}"; do
    IFS='|' read -r name envs want err dir <<<"$c"
    echo "--- $name"
    env $envs "$WORK/bin/pgvaulter" backup 2>case.log
    STATUS=$?
    expect_status "$STATUS" "$want" "$name" case.log
    if [[ $want != 0 ]]; then
      expect_failed case.log "$err" "$name"
    else
      expect_match "$(grep 'msg="backup completed"' case.log)" "byte_count=$((1231 + 140000 + 21 * 4))\$" "$name: completed"
    fi
    expect_dir bk "$dir" "$name"
    [[ ! -e $WORK/missing ]] || fail "$name: the missing directory was created"
    expect_eq "$(stat -c %s "$WORK/plainfile")" 0 "$name: the file named as directory is untouched"
    check_finals bk "$name"
    expect_earlier_intact bk "$name"
    for f in $(finals bk); do [[ $f == "$EARLIER" ]] || rm -f "bk/$f"; done
  done

  echo "--- pgvaulter backup killed with SIGKILL mid-stream"
  rm -f fake.pid
  FAKE_BYTES=1000000 FAKE_THEN=hang FAKE_PIDFILE=$WORK/fake.pid "$WORK/bin/pgvaulter" backup 2>killed.log &
  local pid=$! i
  for ((i = 0; i < 100; i++)); do   # until the dump is flowing into the file
    local t=$(tmps bk)
    [[ -n $t && $(stat -c %s "bk/$t" 2>/dev/null || echo 0) -gt 500000 ]] && break
    sleep 0.1
  done
  kill -KILL "$pid"
  wait "$pid"
  expect_status $? 137 "pgvaulter killed by SIGKILL"
  [[ -s fake.pid ]] && kill "$(cat fake.pid)" 2>/dev/null
  expect_match "$(grep -m1 ' msg=' killed.log)" 'msg="backup started"' "killed run: started"
  grep -q 'msg="backup \(completed\|failed\)"' killed.log && fail "killed run: logged an outcome"
  expect_dir bk "$EARLIER corvane-[0-9-]+\\.dump\\.pqenc\\.tmp" "after SIGKILL: only a .tmp file beside the earlier backup"
  check_finals bk "after SIGKILL"
  backup next.log
  expect_status "$STATUS" 0 "the next run" next.log
  local fresh
  fresh=$(finals bk | grep -v "$EARLIER")
  expect_eq "$(verify "bk/$fresh")" "$(src_sha 140000)" "the next run's backup decrypts to the dump"
  expect_earlier_intact bk "after SIGKILL"
  rm -f bk/*.tmp "bk/$fresh"

  echo "--- two backups started in the same second"
  # The dump takes over a second, so both runs hold their transaction at
  # once. A run that crossed into the next second gets a name of its own and
  # proves nothing: try again.
  local try same=0 st1 st2 s1 s2
  for try in 1 2 3; do
    while (( 10#$(date +%N) > 300000000 )); do sleep 0.05; done
    FAKE_BYTES=2000000 FAKE_THEN=sleep1.5 "$WORK/bin/pgvaulter" backup 2>race1.log &
    local p1=$!
    FAKE_BYTES=2000000 FAKE_THEN=sleep1.5 "$WORK/bin/pgvaulter" backup 2>race2.log &
    local p2=$!
    wait $p1; st1=$?
    wait $p2; st2=$?
    s1=$(grep -m1 'msg="backup started"' race1.log | sed -E 's/.*start_time=([^.]+).*/\1/')
    s2=$(grep -m1 'msg="backup started"' race2.log | sed -E 's/.*start_time=([^.]+).*/\1/')
    [[ -n $s1 && $s1 == "$s2" ]] && { same=1; break; }
    echo "runs started at $s1 and $s2; again"
    for f in $(finals bk); do [[ $f == "$EARLIER" ]] || rm -f "bk/$f"; done
  done
  if ((same)); then
    local won lost
    if [[ $st1 == 0 ]]; then won=race1.log lost=race2.log; else won=race2.log lost=race1.log; fi
    expect_eq "$((st1 + st2))" 1 "one run succeeds and the other fails (got $st1 and $st2)"
    expect_failed "$lost" "lock $WORK/bk/corvane-[0-9-]+\\.dump\\.pqenc\\.tmp: another backup is writing this file" "the losing run"
    grep -q 'msg="backup completed"' "$won" || fail "the winning run logged no completion"
    expect_dir bk "$EARLIER corvane-[0-9-]+\\.dump\\.pqenc" "after the race"
    fresh=$(finals bk | grep -v "$EARLIER")
    expect_eq "$(verify "bk/$fresh")" "$(src_sha 2000000)" "the surviving backup decrypts to the dump"
    expect_earlier_intact bk "after the race"
  else
    fail "could not start two runs within one second in three tries"
  fi
}

# as_user CMD...: runs CMD as an unprivileged user (root here) or as is.
as_user() {
  if [[ $(id -u) -eq 0 ]]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

group_permissions() {
  if [[ $(id -u) -eq 0 ]]; then
    command -v setpriv >/dev/null || skip "setpriv is not installed; cannot drop root for the permission cases"
    [[ $(setpriv --reuid=nobody --regid=nogroup --clear-groups -- id -u 2>/dev/null) == 65534 ]] ||
      skip "cannot switch to the user nobody; permissions do not bind root"
    as_user test -x "$WORK/bin/pgvaulter" || skip "nobody cannot run $WORK/bin/pgvaulter"
  fi
  local u; u=$(as_user id -un)

  echo "--- read-only backup directory (as $u)"
  mkdir ro && chmod 555 ro
  as_user "$WORK/bin/pgvaulter" backup --backup-dir "$WORK/ro" 2>ro.log
  expect_status $? 1 "read-only directory" ro.log
  expect_failed ro.log "open $WORK/ro/corvane-[0-9-]+\\.dump\\.pqenc\\.tmp: Permission denied" "read-only directory"
  expect_dir ro "" "read-only directory"

  echo "--- subdirectory that cannot be read while pruning (as $u)"
  mkdir -p prune/locked
  [[ $(id -u) -eq 0 ]] && chown -R nobody:nogroup prune
  touch -d '2020-01-01 00:00:00 UTC' prune/corvane-20100101-000000.dump.pqenc
  chmod 000 prune/locked
  as_user "$WORK/bin/pgvaulter" backup --backup-dir "$WORK/prune" --backup-retention-days 7 2>prune.log
  expect_status $? 1 "unreadable subdirectory" prune.log
  grep -q 'msg="backup completed"' prune.log || fail "unreadable subdirectory: the backup itself completed first"
  expect_match "$(grep 'retention pruning failed' prune.log)" \
      "level=ERROR msg=\"retention pruning failed\" error=\"?.*$WORK/prune/locked.*Permission denied" \
      "unreadable subdirectory: pruning failure names the directory"
  chmod 755 prune/locked
  # The walk is in name order: the old backup goes, the new one stays, then
  # the walk stops at the locked directory.
  expect_dir prune "corvane-2[0-9]{7}-[0-9]{6}\\.dump\\.pqenc locked" "unreadable subdirectory"
  check_finals prune "unreadable subdirectory"
  local fresh
  fresh=$(finals prune | grep -v 20100101)
  expect_eq "$(verify "prune/$fresh")" "$(src_sha 140000)" "the new backup is kept and decrypts"
}

group_disk_full() {
  mkdir small
  mount -t tmpfs -o size=1m,mode=755 pgvaulter-faults "$WORK/small" 2>mount.err ||
    skip "cannot mount a 1 MiB tmpfs for the full-disk case: $(cat mount.err)"
  on_exit "umount '$WORK/small'"
  seed_earlier small

  echo "--- the disk fills during a backup (fake pg_dump)"
  FAKE_BYTES=4000000 "$WORK/bin/pgvaulter" backup --backup-dir "$WORK/small" 2>full.log
  expect_status $? 1 "disk full" full.log
  expect_failed full.log "write $WORK/small/corvane-[0-9-]+\\.dump\\.pqenc\\.tmp: No space left on device" "disk full"
  expect_dir small "$EARLIER" "disk full: the .tmp file is removed"
  check_finals small "disk full"
  expect_earlier_intact small "disk full"

  echo "--- the disk fills during a backup (real pg_dump)"
  source "$HERE/../lib/pgcluster.sh"
  pgc_start || { fail "cannot start PostgreSQL"; return; }
  on_exit pgc_stop
  trap fault_cleanup EXIT   # pgc_start set its own trap
  pgc_psql postgres -c "CREATE DATABASE corvane"
  pgbench -q -i -s 1 -h "$PGC_HOST" -p "$PGC_PORT" -U "$PGC_USER" corvane >/dev/null 2>&1 ||
    fail "pgbench could not fill the database"
  PATH=${PATH#"$WORK/fake:"} APP_PG_HOST=$PGC_HOST APP_PG_PORT=$PGC_PORT APP_PG_USER=$PGC_USER \
    timeout 120 "$WORK/bin/pgvaulter" backup --backup-dir "$WORK/small" 2>realfull.log
  local st=$?
  [[ $st == 124 ]] && fail "real pg_dump on a full disk: pgvaulter hung"
  expect_status "$st" 1 "real pg_dump on a full disk" realfull.log
  expect_failed realfull.log "write $WORK/small/corvane-[0-9-]+\\.dump\\.pqenc\\.tmp: No space left on device" "real pg_dump on a full disk"
  expect_dir small "$EARLIER" "real pg_dump on a full disk: the .tmp file is removed"
  check_finals small "real pg_dump on a full disk"
  expect_earlier_intact small "real pg_dump on a full disk"
  # The same database fits a larger directory: the failure was the disk.
  mkdir big
  PATH=${PATH#"$WORK/fake:"} APP_PG_HOST=$PGC_HOST APP_PG_PORT=$PGC_PORT APP_PG_USER=$PGC_USER \
    "$WORK/bin/pgvaulter" backup --backup-dir "$WORK/big" 2>realok.log
  expect_status $? 0 "real pg_dump with room to spare" realok.log
  check_finals big "real pg_dump with room to spare"
  [[ $(stat -c %s big/$(finals big)) -gt 1048576 ]] || fail "the real dump should not fit 1 MiB"
}

case $GROUP in
  pipeline) group_pipeline ;;
  permissions) group_permissions ;;
  disk-full) group_disk_full ;;
  *) echo "unknown group $GROUP" >&2; exit 2 ;;
esac
finish
