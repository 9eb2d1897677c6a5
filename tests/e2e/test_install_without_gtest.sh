#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# A newcomer's machine that lacks packages. Without GoogleTest the tree
# configures, builds and installs into a staging root (the test libraries
# hidden from CMake), and "make test-unit" fails instead of passing having
# run nothing. Without a netfilter development package, "make" stops naming
# what is missing and the command that installs it. Needs no root; every
# install below goes into a fresh DESTDIR.
source "$(dirname "$0")/lib.sh"

command -v cmake >/dev/null || { echo "SKIP: cmake is not installed"; exit 77; }

WORK=$(mktemp -d /tmp/gvk-nogtest.XXXXXX) || exit 1
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

# --- A build dependency missing ----------------------------------------------------
# pkg-config sees only the .pc files of PRESENT; make's output, as the
# newcomer sees it, must name MISSING and the packages that bring them.
# PRESENT | the line make prints (libnftnl's own .pc needs libmnl's, so
# libnftnl alone is no case of its own).
MISSING_CASES="-|libnftnl and libmnl not found: run sudo apt-get install libnftnl-dev libmnl-dev
libmnl|libnftnl not found: run sudo apt-get install libnftnl-dev"
make_names_missing() {
  local present=$1 expected=$2 dir=$WORK/pc-$1 out
  mkdir -p "$dir"
  [ "$present" = - ] || cp "$(pkg-config --variable=pcfiledir "$present")/$present.pc" "$dir/"
  out=$(PKG_CONFIG_LIBDIR=$dir make -C "$E2E_SOURCE_DIR" build BUILD="$WORK/missing-$present" 2>&1) &&
    { echo "make succeeded"; return 1; }
  # CMake folds long messages: compared as one line.
  tr '\n' ' ' <<<"$out" | tr -s ' ' | grep -qF "$expected" || { echo "$out"; return 1; }
}
if command -v pkg-config >/dev/null && pkg-config --exists libnftnl libmnl; then
  while IFS='|' read -r present expected; do
    e2e_check "with only '$present' of libnftnl and libmnl, make says: $expected" \
      make_names_missing "$present" "$expected"
  done <<<"$MISSING_CASES"
else
  echo "NOTE: libnftnl-dev or libmnl-dev is not installed; the missing-package messages not checked"
fi

# --- Without GoogleTest ---------------------------------------------------------------
# Debug: no optimiser, the quickest build that still installs every program.
configure() {
  cmake -S "$E2E_SOURCE_DIR" -B "$WORK/build" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$WORK/configure.log" 2>&1
}
e2e_check "the tree configures without GoogleTest" configure
e2e_check "and says the tests are left out, and how to get them" \
  grep -q 'GoogleTest not found: the unit and in-process tests are not built (run sudo apt-get install libgtest-dev libgmock-dev' \
  "$WORK/configure.log"
e2e_check "the whole tree builds" \
  sh -c 'cmake --build "$1" -j 2 >"$1.log" 2>&1' sh "$WORK/build"
e2e_check "no test program is built" test ! -e "$WORK/build/bin/gravlok_tests"
e2e_check "it installs into a staging root" \
  sh -c 'DESTDIR="$1/stage" cmake --install "$1/build" >"$1/install.log" 2>&1' sh "$WORK"
for program in gravlok dns-skelk; do
  e2e_check "$program is installed" test -x "$WORK/stage/sbin/gravlok/$program"
done
e2e_check "the configuration is installed" test -s "$WORK/stage/sbin/gravlok/gravlok.conf"
e2e_check "gravlok-ctl is on PATH" test -L "$WORK/stage/usr/sbin/gravlok-ctl"

test_unit_fails() {
  ! make -C "$E2E_SOURCE_DIR" test-unit BUILD="$WORK/build" BUILD_TYPE=Debug JOBS=2 >"$WORK/test-unit.log" 2>&1
}
e2e_check "make test-unit fails when no unit test was built" test_unit_fails
e2e_check "and says why, naming the packages" \
  grep -q 'no unit test was built in .*without GoogleTest there is none (run sudo apt-get install libgtest-dev libgmock-dev' \
  "$WORK/test-unit.log"

e2e_finish
