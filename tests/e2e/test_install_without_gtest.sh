#!/bin/bash
# "make install" on a machine without GoogleTest: the tree configures, builds
# and installs into a staging root with the test libraries hidden from CMake.
# Needs no root; every install below goes into a fresh DESTDIR.
source "$(dirname "$0")/lib.sh"

command -v cmake >/dev/null || { echo "SKIP: cmake is not installed"; exit 77; }

WORK=$(mktemp -d /tmp/gvk-nogtest.XXXXXX) || exit 1
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

# Debug: no optimiser, the quickest build that still installs every program.
configure() {
  cmake -S "$E2E_SOURCE_DIR" -B "$WORK/build" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$WORK/configure.log" 2>&1
}
e2e_check "the tree configures without GoogleTest" configure
e2e_check "and says the tests are left out" \
  grep -q 'GoogleTest not found: the unit and in-process tests are not built' "$WORK/configure.log"
e2e_check "the whole tree builds" \
  sh -c 'cmake --build "$1" -j 2 >"$1.log" 2>&1' sh "$WORK/build"
e2e_check "no test program is built" test ! -e "$WORK/build/bin/gravlok_tests"
e2e_check "it installs into a staging root" \
  sh -c 'DESTDIR="$1/stage" cmake --install "$1/build" >"$1/install.log" 2>&1' sh "$WORK"
for program in gravlok dns-skelk; do
  e2e_check "$program is installed" test -x "$WORK/stage/sbin/gravlok/$program"
done
e2e_check "the configuration is installed" test -s "$WORK/stage/sbin/gravlok/gravlok.conf"

e2e_finish
