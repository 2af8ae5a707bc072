#!/bin/bash
# Measures the scheduler daemon (pgvaulter run) as a real process:
#
#  1. Idle cost: CPU time (utime+stime from /proc/PID/stat) and wake-ups
#     (context switches summed over all threads) of a daemon with no backup
#     due, over IDLE_SECONDS, beside a `sleep` process watched over the same
#     window as the baseline.
#  2. Health endpoint under wrk on loopback, first with the daemon idle (the
#     baseline), then while a backup streams STREAM_MIB MiB from a slow fake
#     pg_dump through the encryption into the backup directory. Each phase
#     runs wrk twice: paced to about RATE requests per second (this wrk has
#     no -R, so a Lua delay() paces each of CONNS connections), and flat out.
#     Prints requests per second and the latency percentiles, and the ratio
#     of each figure to the idle baseline.
#  3. The same during a backup while another process holds HOLD idle
#     connections to the health port open (they never send a request),
#     with the daemon's threads and open descriptors while they are held.
#
#   bench/daemon/run.sh [BUILD_DIR]
#
# Environment: IDLE_SECONDS (default 60), WRK_SECONDS (10), RATE (1000),
# CONNS (10), STREAM_MIB (500), CHUNK_PAUSE (seconds between 1 MiB chunks of
# the fake dump; default 0.05), HOLD (idle connections held open; 1000),
# SCRAPE_SECONDS (during every wrk phase, idle and streaming alike, GET
# /metrics this often as Prometheus would; default 1, 0 turns it off).
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
IDLE_SECONDS=${IDLE_SECONDS:-60}
WRK_SECONDS=${WRK_SECONDS:-10}
RATE=${RATE:-1000}
CONNS=${CONNS:-10}
STREAM_MIB=${STREAM_MIB:-500}
CHUNK_PAUSE=${CHUNK_PAUSE:-0.05}
SCRAPE_SECONDS=${SCRAPE_SECONDS:-1}
HOLD=${HOLD:-1000}

command -v wrk >/dev/null || { echo "wrk not found (Debian package wrk)" >&2; exit 1; }
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD" pgvaulter pgvaulter-keygen >/dev/null
PGV=$BUILD/bin/pgvaulter

DIR=$(mktemp -d /tmp/pgv-bench-daemon-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  if [ -f "$DIR/dump.pids" ]; then
    while read -r p; do kill -KILL "$p" 2>/dev/null || true; done <"$DIR/dump.pids"
  fi
  rm -rf "$DIR"
}
trap cleanup EXIT

mkdir -p "$DIR/keys"
: >"$DIR/scrapes"
"$BUILD/bin/pgvaulter-keygen" --out-dir "$DIR/keys" >/dev/null
mkdir -p "$DIR/bin" "$DIR/backups"
# The fake pg_dump streams STREAM_MIB MiB of zeros, 1 MiB at a time with a
# pause after each, like a dump that is bounded by the database.
cat >"$DIR/bin/pg_dump" <<EOF
#!/bin/sh
echo \$\$ >> '$DIR/dump.pids'
i=0
while [ \$i -lt $STREAM_MIB ]; do
  head -c 1048576 /dev/zero || exit 1
  sleep $CHUNK_PAUSE
  i=\$((i + 1))
done
EOF
chmod 755 "$DIR/bin/pg_dump"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_daemon CRON: starts the daemon and sets DPID and PORT.
start_daemon() {
  PORT=$(free_port)
  (cd "$DIR" && HOME=$DIR PATH="$DIR/bin:$PATH" exec "$PGV" run \
    --backup-dir "$DIR/backups" \
    --pq-public-key-path "$DIR/keys/mlkem768.pub.pem" \
    --classical-public-key-path "$DIR/keys/x25519.pub.pem" \
    --healthz-port "$PORT" --backup-cron "$1" --shutdown-timeout 1s \
    2>>"$DIR/daemon.log") &
  DPID=$!
  PIDS+=("$DPID")
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$PORT/healthz" && return 0
    sleep 0.05
  done
  echo "daemon did not come up; log:" >&2
  cat "$DIR/daemon.log" >&2
  exit 1
}

stop_daemon() {
  kill -TERM "$DPID" 2>/dev/null || true
  wait "$DPID" 2>/dev/null || true
}

# ticks PID: utime+stime in clock ticks (fields 14 and 15 of /proc/PID/stat;
# the command name in field 2 may hold spaces, so count from its ')').
ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
# switches PID: context switches of all its threads.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n + 0}'
}
threads() { ls "/proc/$1/task" | wc -l; }

HZ=$(getconf CLK_TCK)

echo "== idle daemon over ${IDLE_SECONDS}s (no backup due) =="
start_daemon "0 0 3 1 1 *"
sleep 1
sleep $((IDLE_SECONDS + 5)) &
SPID=$!
PIDS+=("$SPID")
d0=$(ticks "$DPID"); w0=$(switches "$DPID"); s0=$(ticks "$SPID"); sw0=$(switches "$SPID")
sleep "$IDLE_SECONDS"
d1=$(ticks "$DPID"); w1=$(switches "$DPID"); s1=$(ticks "$SPID"); sw1=$(switches "$SPID")
kill "$SPID" 2>/dev/null || true
printf '%-22s %8s %12s %14s %8s\n' process cpu_ticks cpu_percent wakeups_per_s threads
printf '%-22s %8d %12s %14s %8d\n' "pgvaulter run" $((d1 - d0)) \
  "$(awk -v t=$((d1 - d0)) -v hz="$HZ" -v s="$IDLE_SECONDS" 'BEGIN {printf "%.3f", 100 * t / hz / s}')" \
  "$(awk -v n=$((w1 - w0)) -v s="$IDLE_SECONDS" 'BEGIN {printf "%.3f", n / s}')" "$(threads "$DPID")"
printf '%-22s %8d %12s %14s %8d\n' "sleep (baseline)" $((s1 - s0)) \
  "$(awk -v t=$((s1 - s0)) -v hz="$HZ" -v s="$IDLE_SECONDS" 'BEGIN {printf "%.3f", 100 * t / hz / s}')" \
  "$(awk -v n=$((sw1 - sw0)) -v s="$IDLE_SECONDS" 'BEGIN {printf "%.3f", n / s}')" 1
echo "(one tick = 1/${HZ} s; ${IDLE_SECONDS}s of one core = $((HZ * IDLE_SECONDS)) ticks)"
stop_daemon

PACE="$DIR/pace.lua"
cat >"$PACE" <<EOF
-- Each connection waits before every request, so CONNS connections together
-- send about RATE requests per second.
function delay() return $(awk -v c="$CONNS" -v r="$RATE" 'BEGIN {printf "%.3f", 1000 * c / r}') end
EOF

# start_scraper / stop_scraper: GET /metrics every SCRAPE_SECONDS while wrk
# runs, one status code per line in $DIR/scrapes.
start_scraper() {
  SCRAPER=
  [ "$SCRAPE_SECONDS" = 0 ] && return 0
  (while :; do
    curl -s -o /dev/null -w '%{http_code}\n' --max-time 5 "http://127.0.0.1:$PORT/metrics" >>"$DIR/scrapes"
    sleep "$SCRAPE_SECONDS"
  done) &
  SCRAPER=$!
  PIDS+=("$SCRAPER")
}
stop_scraper() {
  [ -n "$SCRAPER" ] && { kill "$SCRAPER" 2>/dev/null || true; wait "$SCRAPER" 2>/dev/null || true; }
  SCRAPER=
}

# run_wrk LABEL ARGS...: prints one row of figures from wrk --latency.
RESULTS="$DIR/results"
run_wrk() {
  local label=$1
  shift
  local out
  start_scraper
  out=$(wrk --latency -t 2 -c "$CONNS" -d "${WRK_SECONDS}s" "$@" "http://127.0.0.1:$PORT/healthz")
  stop_scraper
  local rps p50 p90 p99 max errs
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  max=$(awk '$1 == "Latency" && NF >= 4 {print $4; exit}' <<<"$out")
  errs=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' <<<"$out")
  printf '%-30s %10s %10s %10s %10s %10s %s\n' "$label" "$rps" "$p50" "$p90" "$p99" "$max" "$errs"
  echo "$label|$rps|$p50|$p99" >>"$RESULTS"
}

# ms TEXT: a wrk duration (850.00us, 1.20ms, 2.00s) in milliseconds.
ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n *= 1; else if (v ~ /s$/) n *= 1000
    printf "%.4f", n }'
}

header() {
  printf '%-30s %10s %10s %10s %10s %10s\n' phase req_per_s p50 p90 p99 max
}

echo
echo "== /healthz under wrk (${WRK_SECONDS}s each, $CONNS connections) =="
header
start_daemon "0 0 3 1 1 *"
run_wrk "idle, paced ~${RATE}/s" -s "$PACE"
run_wrk "idle, flat out"
stop_daemon

# hold_connections N: another process opens N connections to the health port
# and holds them without sending anything; sets HPID. On SIGTERM it writes
# how many the server had closed to $DIR/held.
hold_connections() {
  python3 - "$PORT" "$1" "$DIR/held" <<'PY' &
import resource, signal, socket, sys, time
port, n, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft != resource.RLIM_INFINITY and soft < n + 64:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(n + 64, hard), hard))
socks = []
for _ in range(n):
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    socks.append(s)
def report(*_):
    closed = 0
    for s in socks:
        try:
            if s.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    open(out, "w").write(f"{len(socks)} opened, {closed} closed by the server\n")
    sys.exit(0)
signal.signal(signal.SIGTERM, report)
while True:
    time.sleep(1)
PY
  HPID=$!
  PIDS+=("$HPID")
  sleep 1
}

fds() { ls "/proc/$1/fd" | wc -l; }

# stream_phase LABEL [HOLD]: a backup that comes due once, a few seconds from
# now, measured while it streams; with HOLD, that many idle connections are
# held open meanwhile.
stream_phase() {
  local label=$1 hold=${2:-0}
  local due
  due=$(date -u -d '+3 seconds' '+%-S %-M %-H')
  rm -f "$DIR"/backups/*
  start_daemon "TZ=UTC $due * * *"
  if ((hold > 0)); then hold_connections "$hold"; fi
  for _ in $(seq 200); do
    ls "$DIR"/backups/*.tmp >/dev/null 2>&1 && break
    sleep 0.05
  done
  ls "$DIR"/backups/*.tmp >/dev/null 2>&1 || { echo "backup did not start" >&2; cat "$DIR/daemon.log" >&2; exit 1; }
  local t0 t1
  t0=$(stat -c %s "$DIR"/backups/*.tmp)
  run_wrk "$label, paced ~${RATE}/s" -s "$PACE"
  run_wrk "$label, flat out"
  if ((hold > 0)); then
    HELD_INFO="daemon threads $(threads "$DPID"), open fds $(fds "$DPID") while $hold connections were held"
    kill -TERM "$HPID" 2>/dev/null || true
    wait "$HPID" 2>/dev/null || true
    HELD_INFO="$HELD_INFO; holder: $(cat "$DIR/held" 2>/dev/null)"
  fi
  if ls "$DIR"/backups/*.tmp >/dev/null 2>&1; then
    t1=$(stat -c %s "$DIR"/backups/*.tmp)
    echo "(backup still streaming at the end: $(((t1 - t0) / 1048576)) MiB written during the wrk runs)"
  else
    echo "(note: the backup finished before the wrk runs ended; raise STREAM_MIB or CHUNK_PAUSE)"
  fi
  stop_daemon
}

HELD_INFO=
stream_phase streaming
stream_phase "held+streaming" "$HOLD"
echo "($HELD_INFO)"

if [ "$SCRAPE_SECONDS" != 0 ]; then
  echo "(/metrics scraped every ${SCRAPE_SECONDS}s during each wrk run: $(wc -l <"$DIR/scrapes") scrapes, $(grep -cv '^200$' "$DIR/scrapes") not answered 200)"
fi

echo
echo "== ratios, streaming / idle (held+streaming: with $HOLD idle connections held) =="
declare -A IRPS IP50 IP99
while IFS='|' read -r label rps p50 p99; do
  mode=${label#*, }
  case $label in
    idle,*) IRPS[$mode]=$rps; IP50[$mode]=$(ms "$p50"); IP99[$mode]=$(ms "$p99") ;;
  esac
done <"$RESULTS"
printf '%-36s %14s %14s %14s %12s\n' phase req_per_s_ratio p50_ratio p99_ratio p99_ms
while IFS='|' read -r label rps p50 p99; do
  mode=${label#*, }
  case $label in
    streaming,* | held+streaming,*)
      mode=${label}
      base=${label#*, }
      printf '%-36s %14s %14s %14s %12s\n' "$mode" \
        "$(awk -v a="$rps" -v b="${IRPS[$base]}" 'BEGIN {printf "%.3f", a / b}')" \
        "$(awk -v a="$(ms "$p50")" -v b="${IP50[$base]}" 'BEGIN {printf "%.3f", a / b}')" \
        "$(awk -v a="$(ms "$p99")" -v b="${IP99[$base]}" 'BEGIN {printf "%.3f", a / b}')" \
        "$(ms "$p99")"
      ;;
  esac
done <"$RESULTS"
