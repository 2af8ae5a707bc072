#!/usr/bin/env bash
# Security checks of the built programs.
#
# Usage: security.sh BIN_DIR GROUP
#   GROUP healthz        the health port answers on 127.0.0.1 only: on this machine the
#                        listener's address is checked, and in a network namespace of the
#                        test's own, holding copies of this machine's addresses, every
#                        non-loopback address is tried (skipped when no namespace can be made)
#   GROUP secrets        the database password reaches pg_dump only through its environment:
#                        never its command line, a log record or an error message
#   GROUP keys           pgvaulter-keygen writes private keys with mode 0600 whatever the umask
#   GROUP special-files  a configuration file or key path that is a directory, a FIFO or
#                        /dev/zero gives a clear error at once, not a hang or a growing heap
set -uo pipefail
SELF=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
BIN=$(cd "$1" && pwd)
GROUP=$2
shift 2
source "$(dirname "$0")/fault_lib.sh"
fault_setup

# http_status HOST PORT: the status code of GET /healthz, or nothing.
http_status() {
  timeout 3 bash -c 'exec 3<>"/dev/tcp/$0/$1" || exit 1
    printf "GET /healthz HTTP/1.0\r\nHost: x\r\n\r\n" >&3
    read -r line <&3 && echo "$line"' "$1" "$2" 2>/dev/null | awk '{print $2}'
}
# can_connect HOST PORT: whether a TCP connection is accepted.
can_connect() { timeout 3 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$1" "$2" 2>/dev/null; }

free_port() {
  local p
  while :; do
    # Below the ephemeral range (32768 and up), so no outgoing connection
    # of another test takes the port between this check and the bind.
    p=$((20000 + RANDOM % 12000))
    # Without ss a random port is taken as it is; a clash shows as a failed bind.
    command -v ss >/dev/null || { echo "$p"; return; }
    [[ -z $(ss -tanH "sport = :$p" 2>/dev/null) ]] && { echo "$p"; return; }
  done
}

# start_daemon PORT LOG [ARGS...]: pgvaulter run in the background; sets DAEMON.
start_daemon() {
  local port=$1 log=$2; shift 2
  "$WORK/bin/pgvaulter" run --backup-dir "$WORK/bk" --healthz-port "$port" \
      --shutdown-timeout 1s "$@" 2>"$log" &
  DAEMON=$!
  on_exit "kill $DAEMON 2>/dev/null"
  local i
  for ((i = 0; i < 100; i++)); do
    [[ $(http_status 127.0.0.1 "$port") == 200 ]] && return 0
    kill -0 "$DAEMON" 2>/dev/null || break
    sleep 0.1
  done
  fail "the daemon did not answer on 127.0.0.1:$port"; sed 's/^/    | /' "$log" >&2
  return 1
}
stop_daemon() {
  kill -TERM "$DAEMON"
  wait "$DAEMON"
  expect_status $? 0 "$1: daemon ends cleanly on SIGTERM" "$2"
}

# non_loopback: "ADDRESS/PREFIX SCOPE DEVICE" for each address of this
# machine outside the loopback device.
non_loopback() {
  ip -o addr show | awk '$2 != "lo" {
    scope = ""; for (i = 1; i <= NF; i++) if ($i == "scope") scope = $(i + 1)
    print $4, scope, $2 }'
}

group_healthz() {
  command -v ss >/dev/null && command -v ip >/dev/null || skip "ss and ip (iproute2) are needed"
  mkdir -p bk
  local port; port=$(free_port)
  echo "--- on this machine"
  start_daemon "$port" host.log --backup-cron "@every 1h" || return
  local listeners
  listeners=$(ss -ltnH "sport = :$port" | awk '{print $4}' | sort -u | tr '\n' ' ')
  expect_eq "$listeners" "127.0.0.1:$port " "the health port listens on 127.0.0.1 alone"
  local addrs; addrs=$(non_loopback)
  if [[ -z $addrs ]]; then
    echo "this machine has no non-loopback address"
  else
    echo "non-loopback addresses of this machine (tried in a namespace below, not here):"
    sed 's/^/  /' <<<"$addrs"
  fi
  stop_daemon "on this machine" host.log

  echo "--- in a network namespace with this machine's addresses"
  command -v unshare >/dev/null || skip "unshare is not installed; no namespace to connect in"
  unshare -n true 2>/dev/null || skip "cannot create a network namespace (needs root or user namespaces)"
  # Only the namespace's own interfaces are reached from inside it.
  unshare -n -- bash "$SELF" "$BIN" healthz-inside $(awk '{print $1}' <<<"$addrs")
  local st=$?
  ((st == 77 && _FAILS == 0)) && exit 77
  ((st == 0)) || fail "checks inside the namespace failed (status $st)"
}

group_healthz_inside() {
  local addrs=("$@")
  ((${#addrs[@]})) || addrs=(192.0.2.77/24 2001:db8::77/64)   # addresses to try all the same
  ip link set lo up
  ip link add pgv0 type veth peer name pgv1 2>veth.err || skip "cannot create a veth pair: $(cat veth.err)"
  local a
  for a in "${addrs[@]}"; do
    if [[ $a == *:* ]]; then ip addr add "$a" dev pgv0 nodad; else ip addr add "$a" dev pgv0; fi
  done
  ip link set pgv0 up && ip link set pgv1 up
  mkdir -p bk
  local port; port=$(free_port)
  local control=$((port + 1))
  # A listener on every address shows each one can be reached at all.
  perl -MIO::Socket::IP -e '
    my $s = IO::Socket::IP->new(LocalHost => "::", LocalPort => $ARGV[0], Listen => 16,
                                V6Only => 0, ReuseAddr => 1) or die "listen: $@";
    while (my $c = $s->accept) { close $c }' "$control" &
  on_exit "kill $! 2>/dev/null"
  sleep 0.3
  start_daemon "$port" netns.log --backup-cron "@every 1h" || return
  for a in "${addrs[@]}"; do
    local host=${a%/*}
    [[ $host == fe80:* ]] && host="$host%pgv0"
    if can_connect "$host" "$control"; then
      pass "$host:$control (control listener) is reachable"
      can_connect "$host" "$port" && fail "the health port answers on $host:$port"
      [[ $(http_status "$host" "$port") == "" ]] && pass "the health port is not reachable on $host"
    else
      fail "$host is not reachable even by the control listener; nothing shown for it"
    fi
  done
  expect_eq "$(http_status 127.0.0.1 "$port")" 200 "127.0.0.1 still answers"
  stop_daemon "namespace" netns.log
}

group_secrets() {
  mkdir -p bk
  export APP_BACKUP_DIR=$WORK/bk
  # Letters and digits only: the log format writes it unchanged, so a grep
  # finds every copy.
  local pw="pgvS3cr3t${RANDOM}x${RANDOM}"
  local n=0 name how

  # expect_hidden LOG WHAT: the password is nowhere on standard error.
  expect_hidden() {
    if grep -qF "$pw" "$1"; then fail "$2: the password appears on stderr:"; grep -F "$pw" "$1" | sed 's/^/    | /' >&2
    else pass "$2: no password on stderr"; fi
  }
  # expect_child REC WHAT: pg_dump got the password in its environment and
  # nowhere in its command line.
  expect_child() {
    [[ -f $1.cmdline ]] || { fail "$2: pg_dump did not run"; return; }
    grep -qF "$pw" "$1.cmdline" && fail "$2: the password is on pg_dump's command line: $(tr '\0' ' ' <"$1.cmdline")"
    expect_match "$(tr '\0' '\n' <"$1.cmdline" | tail -n +3 | tr '\n' ' ')" '^--format=plain --exclude-table=e2e_one_time_keys_json $' "$2: pg_dump's arguments"
    tr '\0' '\n' <"$1.environ" | grep -qxF "PGPASSWORD=$pw" || fail "$2: PGPASSWORD did not reach pg_dump"
  }
  printf 'pg:\n  password: %s\n' "$pw" >pw.yaml
  printf 'pg:\n  password: %s\n  port: notaport\n' "$pw" >badport.yaml
  printf 'pg:\n  password: %s\n  port: [\n' "$pw" >broken.yaml

  # name | how the password is given | other settings | exit status | pg_dump runs
  local cases=(
    "environment, success|APP_PG_PASSWORD=$pw||0|yes"
    "flag, success|--pg-password=$pw||0|yes"
    "configuration file, success|APP_CONFIG_LOCATION=$WORK/pw.yaml||0|yes"
    "pg_dump refuses the login|APP_PG_PASSWORD=$pw|FAKE_THEN=exit1 FAKE_BYTES=0 FAKE_STDERR=pg_dump:error:password-authentication-failed-for-user-backup|1|yes"
    "pg_dump killed|APP_PG_PASSWORD=$pw|FAKE_THEN=killKILL|1|yes"
    "backup directory missing|APP_PG_PASSWORD=$pw|APP_BACKUP_DIR=$WORK/missing|1|no"
    "key file missing|APP_PG_PASSWORD=$pw|APP_PQ_PUBLIC_KEY_PATH=$WORK/nokey.pem|1|no"
    "bad value beside the password in the file|APP_CONFIG_LOCATION=$WORK/badport.yaml||1|no"
    "YAML error after the password line|APP_CONFIG_LOCATION=$WORK/broken.yaml||1|no"
  )
  local c other want child envs args
  for c in "${cases[@]}"; do
    IFS='|' read -r name how other want child <<<"$c"
    n=$((n + 1))
    envs="FAKE_RECORD=$WORK/rec$n $other" args=()
    if [[ $how == --* ]]; then args=("$how"); else envs="$envs $how"; fi
    echo "--- $name"
    env $envs "$WORK/bin/pgvaulter" backup "${args[@]}" 2>secret$n.log
    expect_status $? "$want" "$name" secret$n.log
    expect_hidden secret$n.log "$name"
    if [[ $child == yes ]]; then expect_child "rec$n" "$name"
    else [[ -e rec$n.cmdline ]] && fail "$name: pg_dump should not have run"; fi
    rm -f bk/*
  done

  echo "--- daemon, one failing and then succeeding runs"
  # The fake fails while the flag file exists.
  touch failing
  cat >"$WORK/fake/pg_dump.flaky" <<EOF
#!/usr/bin/env bash
if [[ -e $WORK/failing ]]; then rm -f $WORK/failing; echo "pg_dump: error: connection failed" >&2; exit 1; fi
exec "$WORK/fake/pg_dump.real" "\$@"
EOF
  mv "$WORK/fake/pg_dump" "$WORK/fake/pg_dump.real"
  mv "$WORK/fake/pg_dump.flaky" "$WORK/fake/pg_dump"
  chmod 755 "$WORK/fake/pg_dump"
  APP_PG_PASSWORD=$pw FAKE_RECORD=$WORK/recd start_daemon "$(free_port)" daemon.log --backup-cron "@every 1s" || return
  local i
  for ((i = 0; i < 60; i++)); do [[ -n $(finals bk) ]] && break; sleep 0.1; done
  sleep 0.5
  stop_daemon "daemon" daemon.log
  grep -q 'backup job failed' daemon.log || fail "daemon: the failing run was not reported"
  [[ -n $(finals bk) ]] || fail "daemon: no run succeeded"
  expect_hidden daemon.log "daemon"
  expect_child recd "daemon"
  grep -qF "$pw" "/proc/$$/cmdline" && fail "the test itself put the password on a command line"
}

group_keys() {
  local m
  for m in 000 022 077; do
    mkdir "k$m"
    (umask "$m" && "$BIN/pgvaulter-keygen" --out-dir "$WORK/k$m" >/dev/null)
    expect_status $? 0 "keygen under umask $m"
    expect_eq "$(stat -c %a "k$m/mlkem768.key.pem" "k$m/x25519.key.pem" | tr '\n' ' ')" "600 600 " \
        "private keys are 0600 under umask $m"
    expect_eq "$(stat -c %U "k$m/mlkem768.key.pem")" "$(id -un)" "owned by the user who made them"
  done
}

group_special_files() {
  mkdir -p bk adir
  mkfifo fifo
  export APP_BACKUP_DIR=$WORK/bk
  # A guard against a runaway reader. AddressSanitizer reserves far more
  # address space than it uses, so there the limit is on resident memory.
  if grep -qa __asan_init "$WORK/bin/pgvaulter"; then
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}hard_rss_limit_mb=4000
  else
    ulimit -v 4000000
  fi

  # name | environment | arguments | what the message must say (regex)
  local clear='(directory|not a regular file|FIFO|special file|device|too large)'
  local cases=(
    "APP_CONFIG_LOCATION is /dev/zero|APP_CONFIG_LOCATION=/dev/zero||load config: .*/dev/zero.*$clear"
    "APP_CONFIG_LOCATION is a FIFO|APP_CONFIG_LOCATION=$WORK/fifo||load config: .*$WORK/fifo.*$clear"
    "APP_CONFIG_LOCATION is a directory|APP_CONFIG_LOCATION=$WORK/adir||load config: .*$WORK/adir.*$clear"
    "config.yaml found by the search is a FIFO|CWD=fifo||load config: .*config\\.yaml.*$clear"
    "config.yaml found by the search is /dev/zero|CWD=zero||load config: .*config\\.yaml.*$clear"
    "PQ key path is /dev/zero||--pq-public-key-path=/dev/zero|load PQ public key: .*/dev/zero.*$clear"
    "PQ key path is a FIFO||--pq-public-key-path=$WORK/fifo|load PQ public key: .*$WORK/fifo.*$clear"
    "PQ key path is a directory||--pq-public-key-path=$WORK/adir|load PQ public key: .*$WORK/adir.*$clear"
    "classical key path is /dev/zero||--classical-public-key-path=/dev/zero|load classical public key: .*/dev/zero.*$clear"
    "classical key path is a FIFO||--classical-public-key-path=$WORK/fifo|load classical public key: .*$WORK/fifo.*$clear"
    "classical key path is a directory||--classical-public-key-path=$WORK/adir|load classical public key: .*$WORK/adir.*$clear"
  )
  local c name envs arg want st dir
  for c in "${cases[@]}"; do
    IFS='|' read -r name envs arg want <<<"$c"
    echo "--- $name"
    dir=$WORK
    if [[ $envs == CWD=* ]]; then   # a working directory whose config.yaml is special
      dir=$WORK/cwd-${envs#CWD=}; mkdir -p "$dir"; envs=
      case $dir in
        *fifo) mkfifo "$dir/config.yaml" ;;
        *zero) ln -s /dev/zero "$dir/config.yaml" ;;
      esac
    fi
    (cd "$dir" && env $envs timeout 10 "$WORK/bin/pgvaulter" backup ${arg:+"$arg"}) 2>special.log
    st=$?
    [[ $st == 124 ]] && fail "$name: still running after 10 s"
    expect_status "$st" 1 "$name" special.log
    expect_match "$(tail -1 special.log)" "$want" "$name: message"
    expect_dir bk "" "$name: nothing written"
  done

  echo "--- the daemon, APP_CONFIG_LOCATION is /dev/zero"
  APP_CONFIG_LOCATION=/dev/zero timeout 10 "$WORK/bin/pgvaulter" run --healthz-port "$(free_port)" 2>special.log
  st=$?
  [[ $st == 124 ]] && fail "daemon with /dev/zero as configuration: still running after 10 s"
  expect_status "$st" 1 "daemon with /dev/zero as configuration" special.log
  expect_match "$(tail -1 special.log)" "/dev/zero.*$clear" "daemon with /dev/zero as configuration: message"
}

case $GROUP in
  healthz) group_healthz ;;
  healthz-inside) group_healthz_inside "$@" ;;
  secrets) group_secrets ;;
  keys) group_keys ;;
  special-files) group_special_files ;;
  *) echo "unknown group $GROUP" >&2; exit 2 ;;
esac
finish
