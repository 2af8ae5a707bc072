#!/usr/bin/env bash
# cmake --install into a scratch prefix, then the systemd unit: systemd must
# accept every line of it and of the README's copy (a comment after a value
# silently drops the setting), the hardening must be there, and the backup
# directory must be the same in the README and the unit.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
SRC=$(cd "$1" && pwd)
BUILD=$(cd "$2" && pwd)
source "$SRC/tests/lib/assert.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pgvaulter-install.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

cmake --install "$BUILD" --prefix "$WORK/prefix" >"$WORK/install.log" 2>&1
expect_status $? 0 "cmake --install" "$WORK/install.log"
for f in bin/pgvaulter bin/pgvaulter-keygen bin/pgvaulter-decrypt lib/systemd/system/pgvaulter.service \
    share/doc/pgvaulter/README.md; do
  [[ -f "$WORK/prefix/$f" ]] || fail "not installed: $f"
done
for p in pgvaulter pgvaulter-keygen pgvaulter-decrypt; do
  [[ -x "$WORK/prefix/bin/$p" ]] || fail "$p is not executable"
  bash -n "$WORK/prefix/share/bash-completion/completions/$p" || fail "bash completion of $p"
  if command -v zsh >/dev/null; then zsh -n "$WORK/prefix/share/zsh/site-functions/_$p" || fail "zsh completion of $p"; fi
  if command -v fish >/dev/null; then fish -n "$WORK/prefix/share/fish/vendor_completions.d/$p.fish" || fail "fish completion of $p"; fi
done
expect_eq "$("$WORK/prefix/bin/pgvaulter" --version | head -1)" \
  "$("$BUILD/bin/pgvaulter" --version | head -1)" "the installed program is the built one"

UNIT=$SRC/contrib/pgvaulter.service
for line in UMask=0077 KillMode=mixed NoNewPrivileges=yes PrivateTmp=yes PrivateDevices=yes \
    ProtectHome=yes ProtectKernelTunables=yes ProtectKernelModules=yes ProtectKernelLogs=yes \
    'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' CapabilityBoundingSet= \
    SystemCallFilter=@system-service ExecStart=/usr/local/bin/pgvaulter\ run; do
  grep -qxF -- "$line" "$UNIT" || fail "unit lacks the line $line"
done

# The README's backup directory: step 2's example, the unit, the README's
# copy of the unit and its install line are one directory.
readme_dir=$(awk '/^## Backing up your own database/{f=1} f && /^ *dir: /{print $2; exit}' "$SRC/README.md")
expect_match "$readme_dir" '^/' "the README's backup directory"
expect_eq "$(sed -n 's/^ReadWritePaths=//p' "$UNIT")" "$readme_dir" "the unit writes the README's backup directory"
grep -q "install -d .* $readme_dir\$" "$SRC/README.md" || fail "the README creates another backup directory"

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: unit syntax not checked"
  finish
  exit
fi
# verify needs ExecStart to exist; it is the only line changed.
check_unit() {  # check_unit FILE WHAT
  local copy="$WORK/$(basename "$1" .service)-check.service"
  sed "s#^ExecStart=/usr/local/bin/pgvaulter #ExecStart=$BUILD/bin/pgvaulter #" "$1" >"$copy"
  local out
  out=$(systemd-analyze verify "$copy" 2>&1)
  expect_status $? 0 "$2: systemd-analyze verify"
  expect_eq "$out" "" "$2: systemd accepts every line"
}
check_unit "$WORK/prefix/lib/systemd/system/pgvaulter.service" "installed unit"
awk '/^```ini/{f=1; next} /^```/{f=0} f' "$SRC/README.md" >"$WORK/readme.service"
[[ -s "$WORK/readme.service" ]] || fail "no unit in the README"
check_unit "$WORK/readme.service" "README's unit"
expect_eq "$(sed -n 's/^ReadWritePaths=//p' "$WORK/readme.service")" "$readme_dir" "the README's unit writes its backup directory"
exposure=$(systemd-analyze security --offline=true "$WORK/pgvaulter-check.service" 2>/dev/null |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security exposure: ${exposure:-unknown}"
finish
