#!/usr/bin/env bash
# Throwaway Prometheus server for tests. Source this file, then call
# prom_start with a scrape target; call prom_stop when done (the caller's
# EXIT trap should).
#
#   prom_start TARGET   starts prometheus on a free loopback port, scraping
#                       TARGET (host:port, path /metrics) every second; sets
#                       PROM_DIR, PROM_PORT, PROM_PID
#   prom_query EXPR     prints the JSON answer of an instant query
#   prom_stop           stops the server by its PID and removes PROM_DIR

PROM_BIN=${PROM_BIN:-prometheus}

prom_start() {
  local target=$1
  if ! command -v "$PROM_BIN" >/dev/null; then
    echo "prometheus: $PROM_BIN not found (install the prometheus package)" >&2
    return 1
  fi
  PROM_DIR=$(mktemp -d "${TMPDIR:-/tmp}/pgvaulter-prom.XXXXXX")
  cat >"$PROM_DIR/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: pgvaulter
    metrics_path: /metrics
    static_configs:
      - targets: ['$target']
EOF
  local attempt
  for attempt in 1 2 3 4 5; do
    PROM_PORT=$((20000 + RANDOM % 40000))
    if ss -Hltn "sport = :$PROM_PORT" 2>/dev/null | grep -q .; then continue; fi
    "$PROM_BIN" --config.file="$PROM_DIR/prometheus.yml" \
      --storage.tsdb.path="$PROM_DIR/data" \
      --web.listen-address="127.0.0.1:$PROM_PORT" \
      --log.level=warn >"$PROM_DIR/prometheus.log" 2>&1 &
    PROM_PID=$!
    local i
    for i in $(seq 1 300); do
      if curl -fsS "http://127.0.0.1:$PROM_PORT/-/ready" >/dev/null 2>&1; then
        export PROM_DIR PROM_PORT PROM_PID
        return 0
      fi
      kill -0 "$PROM_PID" 2>/dev/null || break
      sleep 0.1
    done
    # Taken by someone else meanwhile, or not starting at all: try again.
    kill -KILL "$PROM_PID" 2>/dev/null
    wait "$PROM_PID" 2>/dev/null
    PROM_PID=
  done
  echo "prometheus: did not start" >&2
  cat "$PROM_DIR/prometheus.log" >&2
  return 1
}

prom_query() {
  curl -fsS --max-time 5 "http://127.0.0.1:$PROM_PORT/api/v1/query" --data-urlencode "query=$1"
}

prom_stop() {
  if [[ -n "${PROM_PID:-}" ]]; then
    kill -TERM "$PROM_PID" 2>/dev/null
    local i
    for i in $(seq 1 50); do
      kill -0 "$PROM_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$PROM_PID" 2>/dev/null
    wait "$PROM_PID" 2>/dev/null
    PROM_PID=
  fi
  [[ -n "${PROM_DIR:-}" ]] && rm -rf "$PROM_DIR"
  PROM_DIR=
}
