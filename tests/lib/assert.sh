#!/usr/bin/env bash
# Small assertion helpers for the shell end-to-end tests. Each failure is
# printed and counted; finish exits non-zero if any check failed.
_FAILS=0
fail() { echo "FAIL: $*" >&2; _FAILS=$((_FAILS + 1)); }
pass() { echo "ok: $*"; }
expect_eq() { if [[ "$1" == "$2" ]]; then pass "$3"; else fail "$3: got [$1], want [$2]"; fi; }
expect_match() { if [[ "$1" =~ $2 ]]; then pass "$3"; else fail "$3: [$1] does not match /$2/"; fi; }
# expect_status GOT WANT WHAT [LOG]: on mismatch the log is shown.
expect_status() {
  if [[ "$1" == "$2" ]]; then pass "$3 (exit $1)"; else
    fail "$3: exit status $1, want $2"; [[ -n "${4:-}" && -f "$4" ]] && sed 's/^/    | /' "$4" >&2
  fi
}
finish() {
  if ((_FAILS)); then echo "$_FAILS check(s) failed" >&2; exit 1; fi
  echo "all checks passed"
}
