#!/usr/bin/env bash
# pgvaulter run watched by a real Prometheus: the daemon makes two backups
# with a fake pg_dump, Prometheus scrapes "/metrics" every second, and the
# values its HTTP API returns must match the backups on disk. Also checks
# the endpoint's output with promtool, "/status", "/readyz", the daemon's
# records and a real success hook.
# Usage: monitoring_e2e.sh BIN_DIR
set -uo pipefail
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../lib/prometheus.sh"
source "$HERE/../lib/assert.sh"

for tool in promtool curl node; do
  command -v "$tool" >/dev/null || { echo "monitoring: $tool not found" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pgvaulter-mon.XXXXXX")
DPID=
cleanup() {
  [[ -n "$DPID" ]] && kill -KILL "$DPID" 2>/dev/null
  prom_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK"
mkdir -p keys backups bin hooks
"$BIN/pgvaulter-keygen" --out-dir keys >/dev/null || { fail "keygen"; finish; }

cat >bin/pg_dump <<'EOF'
#!/bin/sh
echo "-- a small dump"
echo "SELECT 1;"
EOF
cat >hook.sh <<EOF
#!/bin/sh
env > "$WORK/hooks/\$PGVAULTER_RUN_ID.env"
echo "hook saw \$PGVAULTER_RESULT"
EOF
chmod 755 bin/pg_dump hook.sh

# json_value EXPR: the value of the first sample of an instant query.
json_value() {
  prom_query "$1" | node -e '
    const r = JSON.parse(require("fs").readFileSync(0, "utf8"));
    const v = r.data.result;
    process.stdout.write(v.length ? v[0].value[1] : "");'
}
# near A B LIMIT: |A - B| <= LIMIT
near() { node -e 'process.exit(Math.abs(Number(process.argv[1]) - Number(process.argv[2])) <= Number(process.argv[3]) ? 0 : 1)' "$1" "$2" "$3"; }
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS < deadline)) || return 1; sleep 0.2; done
}
completed() { grep -c 'INFO backup job completed' daemon.log; }
two_completed() { (($(completed) >= 2)); }
two_scraped() { [[ $(json_value 'pgvaulter_backups_total{result="success"}') == 2 ]]; }

# Two due times a few seconds from now and none for the rest of the minute,
# so the counts stay still while Prometheus catches up.
now=$(date +%s)
cron="$(((now + 5) % 60)),$(((now + 8) % 60)) * * * * *"
APP_PG_PASSWORD=s3cr3t-pw PATH="$WORK/bin:$PATH" HOME="$WORK" "$BIN/pgvaulter" run \
  --backup-dir "$WORK/backups" --pq-public-key-path keys/mlkem768.pub.pem \
  --classical-public-key-path keys/x25519.pub.pem --healthz-port 0 --backup-cron "$cron" \
  --healthz-max-backup-age 1h --hooks-on-success "$WORK/hook.sh" --shutdown-timeout 5s \
  2>daemon.log &
DPID=$!

wait_for 10 grep -q 'daemon started' daemon.log || { fail "no start record"; cat daemon.log >&2; finish; }
started=$(grep 'daemon started' daemon.log)
[[ "$started" == *"INFO daemon started schedule=\"$cron\" next_run="* ]] && pass "start record names the schedule" ||
  fail "start record: $started"
expect_match "$started" " next_run=[0-9-]+T[0-9:.]+Z healthz_addr=127\.0\.0\.1:[0-9]+ backup_dir=$WORK/backups\$" "start record"
ADDR=$(sed -E 's/.*healthz_addr=([^ ]+).*/\1/' <<<"$started")
URL="http://$ADDR"

ready=$(curl -s -w ' %{http_code}' "$URL/readyz")
expect_eq "$ready" "no successful backup yet
 503" "not ready before the first backup"

prom_start "$ADDR" || { fail "prometheus"; finish; }

wait_for 30 two_completed || fail "two backups: $(completed) completed"
sleep 1
expect_eq "$(completed)" 2 "exactly two runs"
mapfile -t files < <(ls backups)
expect_eq "${#files[@]}" 2 "two backup files"
newest="backups/${files[1]}"

# Wait for a scrape that saw both runs, then compare what Prometheus holds.
wait_for 30 two_scraped ||
  fail "prometheus never saw two successes: $(prom_query 'pgvaulter_backups_total')"
expect_eq "$(json_value 'pgvaulter_backups_total{result="failure"}')" 0 "no failures in prometheus"
expect_eq "$(json_value 'pgvaulter_backups_total{result="skipped"}')" 0 "no skips in prometheus"
last=$(json_value 'pgvaulter_backup_last_success_timestamp_seconds')
mtime=$(stat -c '%.9Y' "$newest")
near "$last" "$mtime" 2 && pass "last success ($last) is the newest file's time ($mtime)" ||
  fail "last success $last, newest file $mtime"
expect_eq "$(json_value 'pgvaulter_backup_last_bytes')" "$(stat -c %s "$newest")" "last bytes"
expect_eq "$(json_value 'pgvaulter_backup_running')" 0 "nothing running"
expect_eq "$(json_value 'pgvaulter_build_info')" 1 "build info"
next=$(json_value 'pgvaulter_backup_next_run_timestamp_seconds')
node -e 'process.exit(Number(process.argv[1]) > Date.now() / 1000 ? 0 : 1)' "$next" &&
  pass "next run in the future" || fail "next run $next"

# The endpoint's own output passes promtool's checks.
curl -fsS "$URL/metrics" >metrics.txt || fail "GET /metrics"
promtool check metrics <metrics.txt >promtool.log 2>&1
expect_status $? 0 "promtool check metrics" promtool.log
grep -q '^# HELP pgvaulter_backup_last_success_timestamp_seconds ' metrics.txt &&
  grep -q '^# TYPE pgvaulter_backups_total counter' metrics.txt && pass "HELP and TYPE lines" ||
  fail "HELP/TYPE lines missing"

status=$(curl -fsS "$URL/status")
expect_match "$status" "\"file\": \"${files[1]}\"" "status names the newest file"
expect_match "$status" '"result": "success"' "status shows the last result"
[[ "$status" != *s3cr3t-pw* ]] && pass "no password in /status" || fail "password in /status"
expect_eq "$(curl -s -w ' %{http_code}' "$URL/readyz")" "ok
 200" "ready after a backup"

# Records and hooks of the two runs.
mapfile -t done_lines < <(grep 'INFO backup job completed' daemon.log)
for line in "${done_lines[@]}"; do
  expect_match "$line" 'INFO backup job completed run_id=[0-9a-f-]{36} file=corvane-[0-9]{8}-[0-9]{6}\.dump\.pqenc byte_count=[1-9][0-9]* duration_seconds=[0-9.e+-]+ next_run=[0-9-]+T[0-9:.]+Z$' "completion record"
  id=$(sed -E 's/.*run_id=([0-9a-f-]+).*/\1/' <<<"$line")
  file=$(sed -E 's/.* file=([^ ]+).*/\1/' <<<"$line")
  env_file="hooks/$id.env"
  if [[ -f "$env_file" ]]; then
    expect_eq "$(grep '^PGVAULTER_RESULT=' "$env_file")" "PGVAULTER_RESULT=success" "hook result $id"
    expect_eq "$(grep '^PGVAULTER_FILE=' "$env_file")" "PGVAULTER_FILE=$WORK/backups/$file" "hook file $id"
    expect_eq "$(grep '^PGVAULTER_BYTES=' "$env_file")" "PGVAULTER_BYTES=$(stat -c %s "backups/$file")" "hook bytes $id"
    grep -q 's3cr3t-pw' "$env_file" && fail "password in the hook's environment" || pass "no password in the hook's environment"
  else
    fail "hook did not run for $id"
  fi
done
expect_eq "$(grep -c "INFO hook completed hook=on_success run_id=[0-9a-f-]* duration_seconds=[^ ]* output=\"hook saw success\"" daemon.log)" 2 "hook records"

kill -TERM "$DPID"
wait "$DPID"
expect_status $? 0 "daemon stops on SIGTERM" daemon.log
DPID=
finish
