#!/usr/bin/env bash
# Throwaway S3 server for tests: a single-node Ceph cluster (one monitor, one
# in-memory OSD) with a RADOS Gateway on a random loopback port, all inside
# one new temporary directory. Source this file, then call rgw_start;
# rgw_stop stops exactly the daemons it started (by their pid files).
#
#   rgw_start            starts the cluster; sets RGW_DIR, RGW_ENDPOINT,
#                        RGW_ACCESS_KEY, RGW_SECRET_KEY (a fresh random user),
#                        and RGW_TLS_ENDPOINT with RGW_CA_FILE: the same gateway
#                        over TLS, its certificate (for 127.0.0.1) self-signed
#   rgw_s3 METHOD PATH [curl args...]
#                        one signed request against the gateway (path-style,
#                        "/bucket/key?query"); prints the body, fails on >= 400.
#                        curl signs the query as written: give it sorted, each
#                        parameter with "=" ("prefix=a&uploads=")
#   rgw_gateway_pid      the radosgw process id
#   rgw_restart_gateway  starts radosgw again after a test killed it
#   rgw_stop             stops the daemons, removes the directory
#
# The caller owns the EXIT trap: call rgw_stop from it.

_rgw_log() { [[ -n "${RGW_VERBOSE:-}" ]] && echo "rgw: $*" >&2; return 0; }

# _rgw_port picks a loopback TCP port that no socket uses, below the
# kernel's range of ephemeral ports, so no outgoing connection takes it
# between the pick and the daemon's bind.
_rgw_port() {
  local lo=32768 hi p
  read -r lo hi </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  ((lo > 12000)) || lo=32768
  for _ in $(seq 100); do
    p=$((10000 + RANDOM % (lo - 10000)))
    ss -Htan "sport = :$p" 2>/dev/null | grep -q . || { echo "$p"; return 0; }
  done
  return 1
}

# _rgw_wait SECONDS CMD...: retries CMD every 0.1 s until it succeeds.
_rgw_wait() {
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS >= deadline)) && return 1
    sleep 0.1
  done
}

_rgw_fail() {
  if [[ ${_RGW_QUIET:-0} == 1 ]]; then
    _rgw_log "$*"
  else
    echo "rgw: $*" >&2
    local f
    for f in "$RGW_DIR"/log/*.log "$RGW_DIR"/log/*.out; do
      [[ -s "$f" ]] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }
    done
  fi
  rgw_stop
  return 1
}

_rgw_random() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

rgw_start() {
  # Another program may still take a picked port before the daemon binds it;
  # such a start is thrown away and done again on new ports.
  local try
  for try in 1 2 3; do
    _RGW_QUIET=$((try < 3)) _rgw_start_once && return 0
    [[ -n ${_RGW_FATAL:-} ]] && return 1
    _rgw_log "start $try failed; trying again"
  done
  return 1
}

_rgw_start_once() {
  _RGW_FATAL=
  local b
  for b in ceph-mon ceph-osd radosgw radosgw-admin ceph-authtool monmaptool ceph; do
    command -v "$b" >/dev/null || { echo "rgw: $b not found (scripts/bootstrap installs Ceph)" >&2; _RGW_FATAL=1; return 1; }
  done
  # Short path: the admin sockets live here and must stay under 108 bytes.
  RGW_DIR=$(mktemp -d /tmp/rgw.XXXXXX) || return 1
  mkdir -p "$RGW_DIR"/{mon,osd,rgw,log,run,crash}
  local conf=$RGW_DIR/ceph.conf fsid mon_port
  fsid=$(cat /proc/sys/kernel/random/uuid)
  mon_port=$(_rgw_port) || { _rgw_fail "no free port"; return 1; }
  RGW_PORT=$(_rgw_port) || { _rgw_fail "no free port"; return 1; }
  while [[ $RGW_PORT == "$mon_port" ]]; do RGW_PORT=$(_rgw_port); done
  local tls_port
  tls_port=$(_rgw_port) || { _rgw_fail "no free port"; return 1; }
  while [[ $tls_port == "$mon_port" || $tls_port == "$RGW_PORT" ]]; do tls_port=$(_rgw_port); done
  RGW_CA_FILE=$RGW_DIR/rgw/cert.pem
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$RGW_DIR/rgw/key.pem" -out "$RGW_CA_FILE" >/dev/null 2>&1 || { _rgw_fail "openssl req"; return 1; }
  cat >"$conf" <<CONF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
mon initial members = a
public network = 127.0.0.0/8
ms bind ipv6 = false
ms bind msgr1 = false
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = $RGW_DIR/admin.keyring
run dir = $RGW_DIR/run
admin socket = $RGW_DIR/run/\$name.asok
pid file = $RGW_DIR/run/\$name.pid
log file = $RGW_DIR/log/\$name.log
crash dir = $RGW_DIR/crash
mon cluster log file = $RGW_DIR/log/cluster.log
log to stderr = false
err to stderr = true
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
mon max pg per osd = 1000
mon data avail warn = 2
mon data avail crit = 1
# The gateway creates its pools one map change at a time; commit them fast.
paxos propose interval = 0.05

[mon.a]
mon data = $RGW_DIR/mon
keyring = $RGW_DIR/mon/keyring

[osd.0]
osd data = $RGW_DIR/osd
keyring = $RGW_DIR/osd/keyring
osd objectstore = memstore
memstore device bytes = ${RGW_STORE_BYTES:-2147483648}
osd memory target = 939524096
public addr = 127.0.0.1
cluster addr = 127.0.0.1

[client.rgw.a]
keyring = $RGW_DIR/rgw/keyring
rgw data = $RGW_DIR/rgw
rgw frontends = beast endpoint=127.0.0.1:$RGW_PORT ssl_endpoint=127.0.0.1:$tls_port ssl_certificate=$RGW_CA_FILE ssl_private_key=$RGW_DIR/rgw/key.pem
rgw dns name = 127.0.0.1
rgw thread pool size = 64
# Deleted data lives in memory: free it at once, not after two hours.
rgw gc obj min wait = 0
rgw gc processor period = 5
CONF
  local ceph=(ceph -c "$conf" --connect-timeout 15) k
  ceph-authtool --create-keyring "$RGW_DIR/mon.seed.keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null &&
  ceph-authtool --create-keyring "$RGW_DIR/admin.keyring" --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mds 'allow *' --cap mgr 'allow *' >/dev/null &&
  ceph-authtool --create-keyring "$RGW_DIR/osd/keyring" --gen-key -n osd.0 \
    --cap mon 'allow profile osd' --cap mgr 'allow profile osd' --cap osd 'allow *' >/dev/null &&
  ceph-authtool --create-keyring "$RGW_DIR/rgw/keyring" --gen-key -n client.rgw.a \
    --cap mon 'allow rw' --cap osd 'allow rwx' --cap mgr 'allow rw' >/dev/null || { _rgw_fail "keyrings"; return 1; }
  # The monitor learns every key when it is made: no auth round trips later.
  for k in admin.keyring osd/keyring rgw/keyring; do
    ceph-authtool "$RGW_DIR/mon.seed.keyring" --import-keyring "$RGW_DIR/$k" >/dev/null || { _rgw_fail "import $k"; return 1; }
  done
  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$RGW_DIR/monmap" >/dev/null &&
  ceph-mon -c "$conf" --mkfs -i a --monmap "$RGW_DIR/monmap" --keyring "$RGW_DIR/mon.seed.keyring" \
    >"$RGW_DIR/log/mkfs-mon.out" 2>&1 || { _rgw_fail "ceph-mon --mkfs"; return 1; }
  ceph-mon -c "$conf" -i a >"$RGW_DIR/log/mon.out" 2>&1 || { _rgw_fail "ceph-mon"; return 1; }
  _rgw_wait 60 "${ceph[@]}" mon stat || { _rgw_fail "monitor not in quorum"; return 1; }
  _rgw_log "monitor up on $mon_port"

  local osd_uuid osd_secret
  osd_uuid=$(cat /proc/sys/kernel/random/uuid)
  osd_secret=$(ceph-authtool -p -n osd.0 "$RGW_DIR/osd/keyring")
  printf '{"cephx_secret": "%s"}' "$osd_secret" >"$RGW_DIR/osd/new.json"
  "${ceph[@]}" osd new "$osd_uuid" 0 -i "$RGW_DIR/osd/new.json" >/dev/null 2>"$RGW_DIR/log/osd-new.out" ||
    { _rgw_fail "ceph osd new"; return 1; }
  ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >"$RGW_DIR/log/mkfs-osd.out" 2>&1 ||
    { _rgw_fail "ceph-osd --mkfs"; return 1; }
  ceph-osd -c "$conf" -i 0 >"$RGW_DIR/log/osd.out" 2>&1 || { _rgw_fail "ceph-osd"; return 1; }
  _rgw_osd_up() { "${ceph[@]}" osd stat 2>/dev/null | grep -q '1 up.*1 in'; }
  _rgw_wait 60 _rgw_osd_up || { _rgw_fail "osd not up"; return 1; }
  _rgw_log "osd up"

  rgw_restart_gateway || return 1
  RGW_ACCESS_KEY=PGVT$(_rgw_random 8 | tr a-f A-F)
  RGW_SECRET_KEY=$(_rgw_random 20)
  radosgw-admin -c "$conf" user create --uid=pgvaulter-test --display-name="pgvaulter test" \
    --access-key="$RGW_ACCESS_KEY" --secret-key="$RGW_SECRET_KEY" >"$RGW_DIR/log/user.out" 2>&1 ||
    { _rgw_fail "radosgw-admin user create"; return 1; }
  RGW_TLS_ENDPOINT=https://127.0.0.1:$tls_port
  export RGW_DIR RGW_PORT RGW_ENDPOINT RGW_ACCESS_KEY RGW_SECRET_KEY RGW_TLS_ENDPOINT RGW_CA_FILE
  _rgw_wait 60 rgw_s3 GET / || { _rgw_fail "signed request refused"; return 1; }
  # The first bucket makes the gateway create its data pools, which takes
  # seconds; pay for that here rather than in the first test.
  _rgw_wait 60 rgw_s3 PUT /pgvaulter-warmup && rgw_s3 DELETE /pgvaulter-warmup >/dev/null ||
    { _rgw_fail "warm-up bucket"; return 1; }
  _rgw_log "gateway ready at $RGW_ENDPOINT"
}

rgw_gateway_pid() { cat "$RGW_DIR/run/client.rgw.a.pid" 2>/dev/null; }

rgw_restart_gateway() {
  rm -f "$RGW_DIR/run/client.rgw.a.pid"
  radosgw -c "$RGW_DIR/ceph.conf" -n client.rgw.a >>"$RGW_DIR/log/rgw.out" 2>&1 ||
    { _rgw_fail "radosgw"; return 1; }
  RGW_ENDPOINT=http://127.0.0.1:$RGW_PORT
  # A gateway that could not bind its ports says so in its log (and may
  # stay up without a frontend): no reason to wait a minute.
  _rgw_answers() {
    local pid
    pid=$(rgw_gateway_pid)
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then return 2; fi
    grep -qs 'failed initializing frontend' "$RGW_DIR/log/client.rgw.a.log" && return 2
    curl -s -o /dev/null "$RGW_ENDPOINT/"
  }
  local deadline=$((SECONDS + 60)) rc
  while :; do
    _rgw_answers; rc=$?
    ((rc == 0)) && return 0
    ((rc == 2)) && { _rgw_fail "radosgw exited"; return 1; }
    ((SECONDS >= deadline)) && { _rgw_fail "radosgw not answering"; return 1; }
    sleep 0.1
  done
}

rgw_s3() {
  local method=$1 path=$2; shift 2
  # curl does not send the payload hash itself; the gateway wants it signed.
  # The request body of these calls is at most a small file, hashed here.
  local hash=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 a prev=
  for a in "$@"; do
    [[ $prev == --data-binary && $a == @* ]] && hash=$(sha256sum "${a#@}" | cut -d' ' -f1)
    prev=$a
  done
  curl -sS --fail-with-body -X "$method" --aws-sigv4 "aws:amz:us-east-1:s3" \
    --user "$RGW_ACCESS_KEY:$RGW_SECRET_KEY" -H "x-amz-content-sha256: $hash" \
    "$@" "$RGW_ENDPOINT$path"
}

rgw_stop() {
  [[ -n "${RGW_DIR:-}" && -f "$RGW_DIR/ceph.conf" ]] || return 0
  local name pid pids=()
  for name in client.rgw.a osd.0 mon.a; do
    pid=$(cat "$RGW_DIR/run/$name.pid" 2>/dev/null) || continue
    # Only a process whose command line names this cluster's configuration.
    if [[ -n $pid ]] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$RGW_DIR/ceph.conf"; then
      kill -CONT "$pid" 2>/dev/null  # a test may have stopped it
      kill -KILL "$pid" 2>/dev/null && pids+=("$pid")
    fi
  done
  for _ in $(seq 100); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.05
  done
  rm -rf -- "$RGW_DIR"
  RGW_DIR=
}
