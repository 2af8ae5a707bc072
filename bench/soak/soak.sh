#!/usr/bin/env bash
# Soak run of the daemon, by hand: `pgvaulter run` makes a backup every second
# from a fake pg_dump that writes 10 MiB, for DURATION seconds. Every
# committed file is checked with pgvaulter-decrypt --verify against the
# dump's SHA-256 and then deleted (so the disk holds a few files at most);
# the daemon's open descriptors and resident memory are sampled throughout;
# at the end it gets SIGTERM and must shut down gracefully with status 0.
#
# Usage: bench/soak/soak.sh [DURATION_SECONDS] [BIN_DIR]
#   DURATION_SECONDS  default 600
#   BIN_DIR           the built programs, default build/bin
# Prints a summary; the samples are kept in $SOAK_OUT (default a temporary
# file, named in the summary). Exits 1 if any run failed or any check did.
set -uo pipefail
DURATION=${1:-600}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=$(cd "${2:-$ROOT/build/bin}" && pwd)
DUMP_BYTES=$((10 * 1024 * 1024))

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pgvaulter-soak.XXXXXX")
SAMPLES=${SOAK_OUT:-$WORK.samples.csv}
DAEMON=
cleanup() {
  [[ -n $DAEMON ]] && kill -KILL "$DAEMON" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/keys" "$WORK/fake" "$WORK/bk"
"$BIN/pgvaulter-keygen" --out-dir "$WORK/keys" >/dev/null || exit 1
head -c "$DUMP_BYTES" /dev/urandom >"$WORK/dump.src"
WANT_SHA=$(sha256sum <"$WORK/dump.src" | cut -d' ' -f1)
cat >"$WORK/fake/pg_dump" <<EOF
#!/bin/sh
exec cat "$WORK/dump.src"
EOF
chmod 755 "$WORK/fake/pg_dump"

# start_daemon: pgvaulter run on a free port; a port taken in the meantime
# shows as a failed bind, and another port is tried.
start_daemon() {
  local try
  for try in 1 2 3 4 5; do
    PORT=$((20000 + RANDOM % 20000))
    if command -v ss >/dev/null && [[ -n $(ss -ltnH "sport = :$PORT") ]]; then continue; fi
    PATH="$WORK/fake:$PATH" \
    APP_PQ_PUBLIC_KEY_PATH=$WORK/keys/mlkem768.pub.pem \
    APP_CLASSICAL_PUBLIC_KEY_PATH=$WORK/keys/x25519.pub.pem \
    APP_BACKUP_DIR=$WORK/bk APP_BACKUP_RETENTION_DAYS=0 \
      "$BIN/pgvaulter" run --backup-cron "@every 1s" --healthz-port "$PORT" \
        --shutdown-timeout 30s 2>"$WORK/daemon.log" &
    DAEMON=$!
    sleep 0.5
    kill -0 "$DAEMON" 2>/dev/null && return 0
    grep -q 'failed to bind healthz server' "$WORK/daemon.log" || break
  done
  echo "the daemon did not start:" >&2
  cat "$WORK/daemon.log" >&2
  exit 1
}
cd "$WORK" || exit 1
start_daemon

health() {
  timeout 3 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0" || exit 1
    printf "GET /healthz HTTP/1.0\r\n\r\n" >&3; read -r l <&3; echo "$l"' "$PORT" 2>/dev/null |
    awk '{print $2}'
}
fds() { ls "/proc/$DAEMON/fd" 2>/dev/null | wc -l; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$DAEMON/status" 2>/dev/null; }

verified=0 bad=0 health_bad=0
echo "t_seconds,fds,rss_kb,verified" >"$SAMPLES"
start=$(date +%s)
first_fds= first_rss= first_t=
while :; do
  now=$(date +%s)
  t=$((now - start))
  ((t >= DURATION)) && break
  kill -0 "$DAEMON" 2>/dev/null || { echo "the daemon died after $t s" >&2; break; }
  for f in "$WORK"/bk/corvane-*.dump.pqenc; do
    [[ -e $f ]] || continue
    got=$("$BIN/pgvaulter-decrypt" --pq-key "$WORK/keys/mlkem768.key.pem" \
      --classical-key "$WORK/keys/x25519.key.pem" --verify "$f" | sed -nE 's/.*sha256=([0-9a-f]+)$/\1/p')
    if [[ $got == "$WANT_SHA" ]]; then verified=$((verified + 1)); else
      bad=$((bad + 1)); echo "does not verify: $(basename "$f")" >&2; cp "$f" "$WORK.bad.$bad"; fi
    rm -f "$f"
  done
  if ((t % 10 == 0)); then [[ $(health) == 200 ]] || health_bad=$((health_bad + 1)); fi
  f_now=$(fds) r_now=$(rss)
  echo "$t,$f_now,$r_now,$verified" >>"$SAMPLES"
  # The first sample counted is the one after the first committed backup:
  # start-up allocations are not growth.
  if [[ -z $first_fds && $verified -gt 0 ]]; then first_fds=$f_now first_rss=$r_now first_t=$t; fi
  # A tenth of the way in, the allocator has reached its working size.
  if [[ -z ${warm_rss:-} ]] && ((t >= DURATION / 10)); then warm_fds=$f_now warm_rss=$r_now warm_t=$t; fi
  last_fds=$f_now last_rss=$r_now last_t=$t
  sleep 0.5
done

stop_at=$(date +%s.%N)
kill -TERM "$DAEMON"
wait "$DAEMON"
status=$?
stop_s=$(awk -v a="$stop_at" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
DAEMON=
# Files committed in the last moments.
for f in "$WORK"/bk/corvane-*.dump.pqenc; do
  [[ -e $f ]] || continue
  got=$("$BIN/pgvaulter-decrypt" --pq-key "$WORK/keys/mlkem768.key.pem" \
    --classical-key "$WORK/keys/x25519.key.pem" --verify "$f" | sed -nE 's/.*sha256=([0-9a-f]+)$/\1/p')
  if [[ $got == "$WANT_SHA" ]]; then verified=$((verified + 1)); else bad=$((bad + 1)); fi
  rm -f "$f"
done
job_failed=$(grep -c 'backup job failed' "$WORK/daemon.log")
leftover_tmp=$(ls "$WORK/bk" | grep -c '\.tmp$')
graceful=$(grep -c 'graceful shutdown complete' "$WORK/daemon.log")
max_fds=$(tail -n +2 "$SAMPLES" | cut -d, -f2 | sort -n | tail -1)
max_rss=$(tail -n +2 "$SAMPLES" | cut -d, -f3 | sort -n | tail -1)

cat <<EOF
soak: ${DURATION} s, one backup per second of a ${DUMP_BYTES}-byte dump
runs committed and verified: $verified
runs that did not verify:    $bad
"backup job failed" records: $job_failed
.tmp files left:             $leftover_tmp
health checks not 200:       $health_bad
open descriptors: first ${first_fds:-?} (t=${first_t:-?} s), at t=${warm_t:-?} s ${warm_fds:-?}, last ${last_fds:-?} (t=${last_t:-?} s), max $max_fds
resident memory:  first ${first_rss:-?} kB, at t=${warm_t:-?} s ${warm_rss:-?} kB, last ${last_rss:-?} kB, max $max_rss kB
SIGTERM: exit status $status after ${stop_s} s, graceful shutdown record: $graceful
samples: $SAMPLES
EOF
[[ -s $WORK/daemon.log ]] && grep -v 'Configuration file\|Search paths\|^  ' "$WORK/daemon.log" | head -20
ok=1
((bad == 0 && job_failed == 0 && leftover_tmp == 0 && health_bad == 0 && status == 0 && graceful == 1 && verified > 0)) || ok=0
((ok)) || { echo "soak: FAILED" >&2; exit 1; }
echo "soak: passed"
