#!/usr/bin/env bash
# The programs started the unusual ways a cron daemon, a supervisor or a
# careless shell starts them: standard descriptors closed, standard error a
# pipe whose reader goes away, SIGCHLD inherited as ignored, and under a
# process limit. Every backup that says it completed must verify; no program
# may die by a signal it did not ask for.
#
# Usage: startup.sh BIN_DIR GROUP
#   GROUP std-fds   the daemon and the one-off command with fds 0-2 (or only 2) closed
#   GROUP signals   standard error without a reader; SIGCHLD ignored; what pg_dump inherits
#   GROUP dumpable  the programs are not dumpable and have a zero core limit (as nobody;
#                   skipped when no unprivileged user can be had)
#   GROUP nproc     a backup under every small process limit fails cleanly or succeeds,
#                   never aborts, and leaves no pg_dump behind (needs root for the user)
set -uo pipefail
BIN=$(cd "$1" && pwd)
GROUP=$2
source "$(dirname "$0")/fault_lib.sh"
fault_setup
mkdir -p bk
export APP_BACKUP_DIR=$WORK/bk

# health PORT: the status code of GET /healthz on 127.0.0.1, or nothing.
health() {
  timeout 3 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0" || exit 1
    printf "GET /healthz HTTP/1.0\r\nHost: x\r\n\r\n" >&3
    read -r line <&3 && echo "$line"' "$1" 2>/dev/null | awk '{print $2}'
}

pick_port() {
  local p
  while :; do
    # Below the ephemeral range (32768 and up), so no outgoing connection
    # of another test takes the port between this check and the bind.
    p=$((20000 + RANDOM % 12000))
    command -v ss >/dev/null || { echo "$p"; return; }
    [[ -z $(ss -tanH "sport = :$p" 2>/dev/null) ]] && { echo "$p"; return; }
  done
}

# launch REDIRECTIONS [ARGS...]: pgvaulter run in the background, every
# second a backup, with the shell redirections given (for instance "<&-");
# sets DAEMON and PORT.
launch() {
  local redir=$1; shift
  PORT=$(pick_port)
  eval '"$WORK/bin/pgvaulter" run --healthz-port "$PORT" --backup-cron "@every 1s" \
      --shutdown-timeout 5s "$@" '"$redir"' &'
  DAEMON=$!
  on_exit "kill -KILL $DAEMON 2>/dev/null"
}

# wait_finals N: until bk holds at least N committed backups (20 s at most)
# or the daemon has gone.
wait_finals() {
  local i
  for ((i = 0; i < 200; i++)); do
    (($(finals bk | wc -l) >= $1)) && return 0
    kill -0 "$DAEMON" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# stop WHAT: SIGTERM to the daemon; it must end with status 0.
stop() {
  kill -TERM "$DAEMON" 2>/dev/null
  wait "$DAEMON"
  expect_status $? 0 "$1: the daemon ends with status 0"
}

# fd_target PID FD: what the descriptor of a running process points to.
fd_target() { readlink "/proc/$1/fd/$2" 2>/dev/null; }

group_std_fds() {
  # name | redirections | descriptors that must be /dev/null
  local cases=(
    "fds 0, 1 and 2 closed|<&- >&- 2>&-|0 1 2"
    "only standard error closed|2>&-|2"
  )
  local c name redir nulls fd n
  for c in "${cases[@]}"; do
    IFS='|' read -r name redir nulls <<<"$c"
    echo "--- daemon, $name"
    rm -f bk/*
    launch "$redir"
    wait_finals 3 || fail "$name: no three backups (daemon alive: $(kill -0 "$DAEMON" 2>/dev/null && echo yes || echo no))"
    for fd in $nulls; do
      expect_eq "$(fd_target "$DAEMON" "$fd")" /dev/null "$name: fd $fd is the null device"
    done
    expect_eq "$(health "$PORT")" 200 "$name: the health check answers"
    stop "$name"
    n=$(finals bk | wc -l)
    ((n >= 3)) || fail "$name: only $n backups"
    check_finals bk "$name"
    local f
    for f in $(finals bk); do
      expect_eq "$(verify "bk/$f")" "$(src_sha 140000)" "$name: $f holds the dump and nothing else"
    done
  done

  echo "--- one-off backup, fds 0, 1 and 2 closed"
  rm -f bk/*
  "$WORK/bin/pgvaulter" backup <&- >&- 2>&-
  expect_status $? 0 "one-off backup with closed descriptors"
  expect_eq "$(finals bk | wc -l | tr -d ' ')" 1 "one backup written"
  expect_eq "$(verify "bk/$(finals bk)")" "$(src_sha 140000)" "the backup holds the dump and nothing else"
}

# reader_gone FD: opens FD as the write end of a pipe that has no reader.
reader_gone() {
  rm -f "$WORK/gone.fifo"
  mkfifo "$WORK/gone.fifo"
  exec 7<>"$WORK/gone.fifo"            # read and write: opening does not block
  eval "exec $1>\"\$WORK/gone.fifo\""
  exec 7<&-
  rm -f "$WORK/gone.fifo"
}

group_signals() {
  echo "--- one-off backup, standard error without a reader"
  rm -f bk/*
  reader_gone 8
  "$WORK/bin/pgvaulter" backup 2>&8
  expect_status $? 0 "one-off backup whose stderr reader is gone"
  exec 8>&-
  expect_eq "$(finals bk | wc -l | tr -d ' ')" 1 "one backup written"
  check_finals bk "stderr reader gone"

  echo "--- pgvaulter-decrypt, standard output without a reader"
  reader_gone 8
  "$BIN/pgvaulter-decrypt" --pq-key "$WORK/keys/mlkem768.key.pem" \
      --classical-key "$WORK/keys/x25519.key.pem" "bk/$(finals bk)" >&8 2>decrypt.log
  expect_status $? 1 "decrypt whose reader is gone fails, not killed by SIGPIPE" decrypt.log
  exec 8>&-
  expect_match "$(cat decrypt.log)" "Broken pipe" "decrypt names the broken pipe"

  echo "--- daemon, standard error reader goes away"
  rm -f bk/*
  mkfifo "$WORK/err.fifo"
  launch '2>"$WORK/err.fifo"'
  exec 9<"$WORK/err.fifo"
  local first
  IFS= read -r -t 10 first <&9
  exec 9<&-                             # the reader is gone: the next record meets EPIPE
  [[ -n $first ]] || fail "the daemon wrote nothing before its reader left"
  wait_finals 3 || fail "reader gone: the daemon made no three backups after its reader left"
  kill -0 "$DAEMON" 2>/dev/null || { wait "$DAEMON"; fail "reader gone: the daemon died with status $?"; }
  stop "reader gone"
  check_finals bk "reader gone"

  # name | pg_dump's ending | status | record
  local cases=(
    "SIGCHLD ignored, pg_dump succeeds|exit0|0|msg=\"backup completed\""
    "SIGCHLD ignored, pg_dump fails|exit1|1|error=\"?pg_dump failed with exit code 1"
  )
  local c name then want rec
  for c in "${cases[@]}"; do
    IFS='|' read -r name then want rec <<<"$c"
    echo "--- $name"
    rm -f bk/*
    FAKE_THEN=$then perl -e '$SIG{CHLD} = "IGNORE"; exec @ARGV or die "exec: $!"' \
        "$WORK/bin/pgvaulter" backup 2>chld.log
    expect_status $? "$want" "$name" chld.log
    expect_match "$(cat chld.log)" "$rec" "$name: the outcome is recorded"
    grep -q 'No child processes' chld.log && fail "$name: the wait lost its child"
    check_finals bk "$name"
  done

  echo "--- what pg_dump inherits"
  rm -f bk/*
  mkdir -p "$WORK/sigfake"
  cat >"$WORK/sigfake/pg_dump" <<'EOF'
#!/usr/bin/env bash
grep -E '^Sig(Ign|Blk)' /proc/self/status >"$SIGS_OUT"
echo '-- dump'
EOF
  chmod 755 "$WORK/sigfake" "$WORK/sigfake/pg_dump"
  SIGS_OUT=$WORK/sigs PATH="$WORK/sigfake:$PATH" \
      perl -e '$SIG{CHLD} = "IGNORE"; $SIG{PIPE} = "IGNORE"; exec @ARGV or die' \
      "$WORK/bin/pgvaulter" backup 2>inherit.log
  expect_status $? 0 "backup with a pg_dump that reports its signals" inherit.log
  # Signals 1 to 31; glibc keeps its own real-time ones to itself.
  local blk ign
  blk=$(sed -nE 's/^SigBlk:\s+([0-9a-f]+)$/\1/p' "$WORK/sigs" 2>/dev/null)
  ign=$(sed -nE 's/^SigIgn:\s+([0-9a-f]+)$/\1/p' "$WORK/sigs" 2>/dev/null)
  [[ -n $blk && -n $ign ]] || fail "pg_dump did not report its signals"
  expect_eq "$(printf '%x' $((0x${blk:-0} & 0x7fffffff)))" 0 "pg_dump starts with no signal blocked"
  expect_eq "$(printf '%x' $((0x${ign:-0} & 0x7fffffff)))" 0 "pg_dump starts with no signal ignored (SIGPIPE, SIGCHLD)"
}

# as_nobody CMD...: runs CMD as the unprivileged user nobody.
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }

# expect_undumpable PID WHAT: the running process is not dumpable (its /proc
# files belong to root although it runs as nobody) and may write no core.
expect_undumpable() {
  expect_eq "$(stat -c %U "/proc/$1" 2>/dev/null)" nobody "$2: runs as nobody"
  expect_eq "$(stat -c %U "/proc/$1/status" 2>/dev/null)" root "$2: not dumpable (its /proc files belong to root)"
  expect_match "$(grep 'Max core file size' "/proc/$1/limits" 2>/dev/null)" \
      '^Max core file size +0 +0 +bytes' "$2: core file limit 0"
}

group_dumpable() {
  [[ $(id -u) -eq 0 ]] || skip "needs root to run the programs as nobody"
  as_nobody true 2>/dev/null || skip "cannot switch to the user nobody"
  chmod 777 bk
  chmod 644 "$WORK/keys"/*.pub.pem
  # A core limit the programs inherit and must lower themselves.
  ulimit -c "$(ulimit -H -c)"

  echo "--- the daemon"
  PORT=$(pick_port)
  # setpriv itself in the background (not a function), so $! is the program.
  setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$WORK/bin/pgvaulter" run --healthz-port "$PORT" --backup-cron "@every 1h" 2>run.log &
  DAEMON=$!
  on_exit "kill -KILL $DAEMON 2>/dev/null"
  local i pid
  for ((i = 0; i < 100; i++)); do
    [[ $(health "$PORT") == 200 ]] && break
    sleep 0.1
  done
  expect_undumpable "$DAEMON" "pgvaulter run"
  stop "undumpable daemon"

  echo "--- pgvaulter-decrypt waiting for its input"
  mkfifo "$WORK/in.fifo"
  chmod 666 "$WORK/in.fifo"
  cp "$WORK/keys/mlkem768.key.pem" "$WORK/keys/x25519.key.pem" "$WORK/bin/"
  chown nobody "$WORK/bin/mlkem768.key.pem" "$WORK/bin/x25519.key.pem"
  cp "$BIN/pgvaulter-decrypt" "$WORK/bin/"
  chmod 755 "$WORK/bin/pgvaulter-decrypt"
  setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$WORK/bin/pgvaulter-decrypt" --pq-key "$WORK/bin/mlkem768.key.pem" \
      --classical-key "$WORK/bin/x25519.key.pem" --verify "$WORK/in.fifo" >/dev/null 2>dec.log &
  pid=$!
  on_exit "kill -KILL $pid 2>/dev/null"
  sleep 0.5   # it now blocks opening the FIFO, long after its start-up
  expect_undumpable "$pid" "pgvaulter-decrypt"
  exec 6>"$WORK/in.fifo"
  exec 6>&-
  wait "$pid"
}

group_nproc() {
  [[ $(id -u) -eq 0 ]] || skip "needs root to run as a user of its own"
  command -v prlimit >/dev/null || skip "no prlimit"
  # A user ID that no other process has, so the limit counts only ours.
  local uid=64917
  pgrep -U "$uid" >/dev/null && skip "user $uid is in use"
  chmod 777 bk
  chmod 644 "$WORK/keys"/*.pub.pem
  # A pg_dump that starts no process of its own (a shell would retry a
  # refused fork for seconds).
  mkdir -p "$WORK/execfake"
  printf '#!/bin/sh\nexec head -c 140000 %q\n' "$WORK/dump.src" >"$WORK/execfake/pg_dump"
  chmod 755 "$WORK/execfake" "$WORK/execfake/pg_dump"
  local n st aborted=0 clean=0 ok=0
  for n in 1 2 3 4 5 6 7 8 9 10; do
    rm -f bk/*
    PATH="$WORK/execfake:$PATH" setpriv --reuid=$uid --regid=$uid --clear-groups -- \
        prlimit --nproc=$n -- "$WORK/bin/pgvaulter" backup 2>nproc.log
    st=$?
    echo "nproc=$n: exit $st: $(tail -1 nproc.log)"
    case $st in
      0) ok=$((ok + 1)); check_finals bk "nproc=$n" ;;
      1) clean=$((clean + 1))
         grep -q 'msg="backup failed"' nproc.log || fail "nproc=$n: status 1 without a failure record"
         expect_eq "$(finals bk | wc -l | tr -d ' ')" 0 "nproc=$n: no backup under a final name" ;;
      *) aborted=$((aborted + 1)); fail "nproc=$n: ended with status $st"; sed 's/^/    | /' nproc.log >&2 ;;
    esac
    sleep 0.2
    local left
    left=$(pgrep -U "$uid")
    [[ -z $left ]] || { fail "nproc=$n: processes of the run left behind: $(pgrep -a -U "$uid")"; kill -KILL $left; }
  done
  ((clean > 0)) || fail "no limit made a thread or process start fail"
  ((ok > 0)) || fail "no limit was high enough for a backup"

  # The restore's threads (signal clean-up, read-ahead) under the same limits:
  # a refused thread is a message and status 1, and -o leaves no file.
  rm -f bk/*
  "$WORK/bin/pgvaulter" backup 2>/dev/null || { fail "no backup to restore"; return; }
  mkdir -p "$WORK/rkeys" "$WORK/rout"
  cp "$WORK/keys"/*.key.pem "$WORK/rkeys/"
  cp "bk/$(finals bk | head -1)" "$WORK/rkeys/backup.pqenc"
  cp "$BIN/pgvaulter-decrypt" "$WORK/bin/"
  chmod 755 "$WORK/bin/pgvaulter-decrypt"
  chown -R $uid:$uid "$WORK/rkeys" "$WORK/rout"
  local how
  clean=0 ok=0
  for how in stdout file; do
    for n in 1 2 3; do
      rm -f "$WORK/rout"/*
      local out=(-o "$WORK/rout/plain.sql")
      [[ $how == stdout ]] && out=()
      setpriv --reuid=$uid --regid=$uid --clear-groups -- prlimit --nproc=$n -- \
          "$WORK/bin/pgvaulter-decrypt" --pq-key "$WORK/rkeys/mlkem768.key.pem" \
          --classical-key "$WORK/rkeys/x25519.key.pem" "${out[@]}" "$WORK/rkeys/backup.pqenc" \
          >"$WORK/rout.stdout" 2>nproc.log
      st=$?
      echo "decrypt to $how, nproc=$n: exit $st: $(tail -1 nproc.log)"
      case $st in
        0) ok=$((ok + 1)) ;;
        1) clean=$((clean + 1))
           grep -q 'start .* thread' nproc.log || fail "decrypt nproc=$n: status 1 without the reason"
           [[ $how == stdout ]] || expect_eq "$(ls -A "$WORK/rout")" "" "decrypt nproc=$n: no output file" ;;
        *) fail "decrypt to $how, nproc=$n: ended with status $st"; sed 's/^/    | /' nproc.log >&2 ;;
      esac
    done
  done
  ((clean > 0)) || fail "no limit made a thread of the restore fail"
  ((ok > 0)) || fail "no limit was high enough for a restore"
}

case $GROUP in
  std-fds) group_std_fds ;;
  signals) group_signals ;;
  dumpable) group_dumpable ;;
  nproc) group_nproc ;;
  *) echo "unknown group $GROUP" >&2; exit 2 ;;
esac
finish
