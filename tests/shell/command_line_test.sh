#!/bin/sh
# korvel --help and --version: the usage or the version on standard output, exit status 0, and
# nothing started: no display and no session bus are there for it to use.
#   command_line_test.sh PROGRAM VERSION
set -u
program="$1"
version="$2"
# A build of the unit tests alone (make check) has no program to ask: skipped, not failed.
if [ ! -x "$program" ]; then
  echo "skipped: $program is not built"
  exit 77
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Every run in an empty home, so a mistake starts nothing of the person running the tests.
run() {
  env -i PATH="$PATH" HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/config" \
    timeout 30 "$program" "$@" >"$scratch/out" 2>"$scratch/err"
}
mkdir -p "$scratch/home" "$scratch/runtime" "$scratch/config"

for arguments in "--help" "-h" "--autostart --help" "--help --version"; do
  # shellcheck disable=SC2086 # the words are the arguments
  run $arguments
  status=$?
  [ "$status" -eq 0 ] || fail "korvel $arguments exited with $status: $(cat "$scratch/err")"
  head -n 1 "$scratch/out" | grep -qx 'Usage: korvel \[--autostart\] \[korvel://join#INVITE\]' ||
    fail "korvel $arguments printed no usage: $(cat "$scratch/out" "$scratch/err")"
  grep -q -- '--version' "$scratch/out" || fail "korvel $arguments does not name --version"
  [ -s "$scratch/err" ] && fail "korvel $arguments wrote to standard error: $(cat "$scratch/err")"
done

run --version
status=$?
[ "$status" -eq 0 ] || fail "korvel --version exited with $status: $(cat "$scratch/err")"
[ "$(cat "$scratch/out")" = "Korvel $version" ] || fail "korvel --version printed: $(cat "$scratch/out" "$scratch/err")"

# Anything else still starts the program, which without a display ends with the fatal message.
run --versions
status=$?
[ "$status" -ne 0 ] || fail "korvel --versions started without a display"
grep -q "error while running Korvel" "$scratch/err" || fail "korvel --versions: $(cat "$scratch/err")"

[ -z "$(ls -A "$scratch/config")" ] || fail "the answers wrote settings: $(ls -A "$scratch/config")"
echo "command line: $failures failed"
[ "$failures" -eq 0 ]
