#!/usr/bin/env bash
# Throwaway PostgreSQL 15 cluster for tests and the demo. Source this file,
# then call pgc_start; pgc_stop runs on exit (also after a failure).
#
#   pgc_start          starts a cluster in a new temporary directory; sets
#                      PGC_DIR, PGC_HOST (socket directory), PGC_PORT, PGC_USER
#   pgc_psql DB ARGS   runs psql against the cluster as PGC_USER
#   pgc_stop           stops the server and removes the directory
#
# With PGC_TCP=1 the server also listens on 127.0.0.1 (PGC_PORT), for tests
# of what only a TCP connection has, such as SSL.
#
# The server listens only on a Unix socket inside PGC_DIR, so concurrent
# clusters never collide. As root, the server runs as the unprivileged
# postgres system user (or pgvaulter-test, created if needed), because
# PostgreSQL refuses to run as root.

PGC_BIN=${PGC_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)}
PGC_USER=postgres

_pgc_run() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u "$_PGC_OS_USER" -- "$@"
  else
    "$@"
  fi
}

pgc_start() {
  if [[ -z "$PGC_BIN" || ! -x "$PGC_BIN/initdb" ]]; then
    echo "pgcluster: PostgreSQL server binaries not found (install the postgresql package)" >&2
    return 1
  fi
  _PGC_OS_USER=$(id -un)
  if [[ $(id -u) -eq 0 ]]; then
    if id postgres >/dev/null 2>&1; then
      _PGC_OS_USER=postgres
    else
      id pgvaulter-test >/dev/null 2>&1 || useradd --system --no-create-home pgvaulter-test
      _PGC_OS_USER=pgvaulter-test
    fi
  fi
  PGC_DIR=$(mktemp -d "${TMPDIR:-/tmp}/pgvaulter-pg.XXXXXX")
  chmod 755 "$PGC_DIR"
  mkdir -p "$PGC_DIR/data" "$PGC_DIR/sock" "$PGC_DIR/log"
  if [[ $(id -u) -eq 0 ]]; then
    chown -R "$_PGC_OS_USER" "$PGC_DIR/data" "$PGC_DIR/sock" "$PGC_DIR/log"
  fi
  PGC_HOST="$PGC_DIR/sock"
  PGC_PORT=$((20000 + RANDOM % 20000))
  trap pgc_stop EXIT
  _pgc_run "$PGC_BIN/initdb" -D "$PGC_DIR/data" -U "$PGC_USER" --auth=trust \
      --encoding=UTF8 --locale=C.UTF-8 >"$PGC_DIR/initdb.log" 2>&1 || {
    cat "$PGC_DIR/initdb.log" >&2; return 1; }
  _pgc_run "$PGC_BIN/pg_ctl" -D "$PGC_DIR/data" -w -t 60 -l "$PGC_DIR/log/server.log" \
      -o "-c listen_addresses='${PGC_TCP:+127.0.0.1}' -c unix_socket_directories='$PGC_HOST' -p $PGC_PORT -c fsync=off" \
      start >/dev/null || { cat "$PGC_DIR/log/server.log" >&2; return 1; }
  export PGC_DIR PGC_HOST PGC_PORT PGC_USER
}

pgc_psql() {
  local db=$1; shift
  PGPASSWORD= psql -X -q -v ON_ERROR_STOP=1 -h "$PGC_HOST" -p "$PGC_PORT" -U "$PGC_USER" -d "$db" "$@"
}

pgc_stop() {
  if [[ -n "${PGC_DIR:-}" && -d "$PGC_DIR" ]]; then
    if [[ -f "$PGC_DIR/data/postmaster.pid" ]]; then
      _pgc_run "$PGC_BIN/pg_ctl" -D "$PGC_DIR/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$PGC_DIR"
  fi
  PGC_DIR=
}
