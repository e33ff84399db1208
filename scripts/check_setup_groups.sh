#!/usr/bin/env bash
# Checks the package groups of scripts/setup and the make targets that use
# them: building and running install no test, fuzz or benchmark tool, and the
# groups together are the whole list. Installs nothing. Run from the source root.
set -euo pipefail
cd "$(dirname "$0")/.."

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

list() { scripts/setup --list "$@" | sort -u; }

full=$(list)
union=$(for g in build test fuzz bench; do list "$g"; done | sort -u)
[ "$full" = "$union" ] || fail "the groups together differ from the whole list: $(diff <(echo "$full") <(echo "$union") | tr '\n' ' ')"

build=$(list build)
for g in test fuzz bench; do
  shared=$(comm -12 <(echo "$build") <(list "$g"))
  [ -z "$shared" ] || fail "group build also holds $g packages: $shared"
done
for tool in clang-16 llvm-16 libclang-rt-16-dev nginx-light wrk libgtest-dev libgmock-dev \
  libbenchmark-dev xvfb xdotool imagemagick; do
  if grep -qx "$tool" <<<"$build"; then fail "group build holds the tool $tool"; fi
done
for needed in g++ cmake libboost1.81-dev libimgui-dev fonts-symbola; do
  grep -qx "$needed" <<<"$build" || fail "group build lacks $needed"
done

if scripts/setup --list no-such-group >/dev/null 2>&1; then fail "an unknown group is accepted"; fi

# The set-up line each make target runs (make -n prints it, runs nothing).
setup_line() { make -n "$1" 2>/dev/null | grep -m1 '^scripts/setup' || true; }
expect_setup() {
  local target=$1
  shift
  local line
  line=$(setup_line "$target")
  [ "$line" = "scripts/setup $*" ] || fail "make $target runs « $line », not « scripts/setup $* »"
}
expect_setup run build
expect_setup release build
expect_setup test build test
expect_setup fuzz build fuzz
expect_setup bench build test bench
expect_setup load build test bench

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "setup groups: ok"
