#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# Installation into a staging root (DESTDIR) and uninstallation from it: the
# exact files and modes, a configuration the administrator edited survives a
# second installation and the uninstallation, the data files survive the
# uninstallation, and the shipped units, logrotate file, man pages and
# scripts are well-formed. Needs no root and never touches the system's own
# paths: every install and uninstall below runs with a non-empty DESTDIR.
source "$(dirname "$0")/lib.sh"

command -v cmake >/dev/null || { echo "SKIP: cmake is not installed"; exit 77; }
[ -x "$E2E_BUILD_DIR/bin/gravlok" ] && [ -f "$E2E_BUILD_DIR/cmake_install.cmake" ] ||
  { echo "FAIL: no built tree in $E2E_BUILD_DIR (build first)"; exit 1; }

umask 022
WORK=$(mktemp -d /tmp/gvk-install.XXXXXX) || exit 1
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

# A staging root for one scenario; refuses anything but a fresh directory
# below $WORK, so that a mistake can never reach the system's own paths.
new_stage() {
  local stage=$WORK/$1
  mkdir "$stage" || exit 1
  echo "$stage"
}
install_into() {
  case $1 in "$WORK"/?*) ;; *) echo "refusing DESTDIR '$1'"; exit 1 ;; esac
  DESTDIR=$1 cmake --install "$E2E_BUILD_DIR" >"$WORK/install.log" 2>&1
}
uninstall_from() {
  case $1 in "$WORK"/?*) ;; *) echo "refusing DESTDIR '$1'"; exit 1 ;; esac
  DESTDIR=$1 "$E2E_SOURCE_DIR/scripts/uninstall" >"$WORK/uninstall.log" 2>&1
}
# "MODE PATH" for every file and link below the root, sorted by path.
files_of() { (cd "$1" && find . \( -type f -o -type l \) -printf '%P %m\n' | sort); }
mode_of() { stat -c '%a' "$1"; }

# gravlok-ctl is also on PATH, as a link.
EXPECTED_FILES=$({ echo "usr/sbin/gravlok-ctl 777"
  echo "etc/logrotate.d/gravlok 644
lib/systemd/system/dns-skelk.service 644
lib/systemd/system/gravlok-firewall.service 644
lib/systemd/system/gravlok.service 644
sbin/gravlok/BlockIP 750
sbin/gravlok/BlockIP6 750
sbin/gravlok/CheckFW 750
sbin/gravlok/HoldFW 750
sbin/gravlok/InitFW 750
sbin/gravlok/RestoreFW 750
sbin/gravlok/UnBlockIP 750
sbin/gravlok/UnBlockIP6 750
sbin/gravlok/dns-skelk 755
sbin/gravlok/gravlok 755
sbin/gravlok/gravlok-ctl 755
sbin/gravlok/gravlok.conf 600
usr/share/man/man5/gravlok.conf.5 644
usr/share/man/man8/dns-skelk.8 644
usr/share/man/man8/gravlok-ctl.8 644
usr/share/man/man8/gravlok.8 644
usr/share/gravlok/gravlok-dashboard.json 644
usr/share/bash-completion/completions/gravlok-ctl 644"; } | sort)

# Installed file -> its source.
SOURCES="sbin/gravlok/gravlok=$E2E_BUILD_DIR/bin/gravlok
sbin/gravlok/dns-skelk=$E2E_BUILD_DIR/bin/dns-skelk
sbin/gravlok/InitFW=$E2E_BUILD_DIR/bin/InitFW
sbin/gravlok/RestoreFW=$E2E_BUILD_DIR/bin/RestoreFW
sbin/gravlok/CheckFW=$E2E_BUILD_DIR/bin/CheckFW
sbin/gravlok/HoldFW=$E2E_BUILD_DIR/bin/HoldFW
sbin/gravlok/BlockIP=$E2E_BUILD_DIR/bin/BlockIP
sbin/gravlok/UnBlockIP=$E2E_BUILD_DIR/bin/UnBlockIP
sbin/gravlok/BlockIP6=$E2E_BUILD_DIR/bin/BlockIP6
sbin/gravlok/UnBlockIP6=$E2E_BUILD_DIR/bin/UnBlockIP6
sbin/gravlok/gravlok-ctl=$E2E_BUILD_DIR/bin/gravlok-ctl
sbin/gravlok/gravlok.conf=$E2E_SOURCE_DIR/dist/gravlok.conf
lib/systemd/system/gravlok.service=$E2E_SOURCE_DIR/dist/gravlok.service
lib/systemd/system/gravlok-firewall.service=$E2E_SOURCE_DIR/dist/gravlok-firewall.service
lib/systemd/system/dns-skelk.service=$E2E_SOURCE_DIR/dist/dns-skelk.service
etc/logrotate.d/gravlok=$E2E_SOURCE_DIR/dist/gravlok.logrotate
usr/share/man/man8/gravlok.8=$E2E_SOURCE_DIR/dist/gravlok.8
usr/share/man/man8/dns-skelk.8=$E2E_SOURCE_DIR/dist/dns-skelk.8
usr/share/man/man8/gravlok-ctl.8=$E2E_SOURCE_DIR/dist/gravlok-ctl.8
usr/share/man/man5/gravlok.conf.5=$E2E_SOURCE_DIR/dist/gravlok.conf.5
usr/share/gravlok/gravlok-dashboard.json=$E2E_SOURCE_DIR/dist/gravlok-dashboard.json
usr/share/bash-completion/completions/gravlok-ctl=$E2E_SOURCE_DIR/dist/gravlok-ctl.bash-completion"

same_as_sources() {
  local stage=$1 line
  while IFS= read -r line; do
    cmp -s "$stage/${line%%=*}" "${line#*=}" || { echo "differs: ${line%%=*}"; return 1; }
  done <<<"$SOURCES"
}

# --- First installation ---------------------------------------------------------
STAGE=$(new_stage main)
e2e_check "install into DESTDIR succeeds" install_into "$STAGE"
e2e_check "exactly the expected files, with their modes" \
  test "$(files_of "$STAGE")" = "$EXPECTED_FILES"
e2e_check "every installed file is its source" same_as_sources "$STAGE"
e2e_check "gravlok-ctl on PATH leads to the installed one" \
  test "$(readlink "$STAGE/usr/sbin/gravlok-ctl")" = /sbin/gravlok/gravlok-ctl
e2e_check "program directory has mode 0755" test "$(mode_of "$STAGE/sbin/gravlok")" = 755
e2e_check "cache root exists, empty, with mode 0700" \
  test "$(mode_of "$STAGE/sbin/gravlok/dns") $(ls -A "$STAGE/sbin/gravlok/dns" | wc -l)" = "700 0"
e2e_check "the IPv6 cache root too" \
  test "$(mode_of "$STAGE/sbin/gravlok/dns6") $(ls -A "$STAGE/sbin/gravlok/dns6" | wc -l)" = "700 0"

# --- The shipped files are well-formed ---------------------------------------------
conf=$STAGE/sbin/gravlok/gravlok.conf
# The host's own addresses are found by the daemon ("MA auto"), never a
# fixed address that would be some other host's.
e2e_check "shipped configuration names no fixed address of its own" \
  sh -c '! grep -Ei "^[[:space:]]*MA([[:space:]]|$)" "$1" | grep -Eivq "^[[:space:]]*MA[[:space:]]+auto[[:space:]]*$"' sh "$conf"
# Lines that are neither comments nor empty must start with a keyword.
only_known_directives() {
  ! grep -Ev '^[[:space:]]*(#|$)' "$1" | grep -Eiv '^[[:space:]]*(MA|BP|BR|SP|BA|AP|NB|RA|WO|KH|I)'
}
e2e_check "every active configuration line starts with a known keyword" only_known_directives "$conf"
e2e_check "service ports are trusted (replies from name and web servers)" \
  sh -c 'for p in 53 80 123 443; do grep -qx "SP $p" "$1" || exit 1; done' sh "$conf"
e2e_check "uninstall is valid POSIX sh" sh -n "$E2E_SOURCE_DIR/scripts/uninstall"

unit_starts() { grep -qx "ExecStart=$2" "$STAGE/lib/systemd/system/$1" && [ -x "$STAGE$2" ]; }
e2e_check "gravlok.service starts the installed gravlok" \
  unit_starts gravlok.service /sbin/gravlok/gravlok
e2e_check "dns-skelk.service starts the installed dns-skelk" \
  unit_starts dns-skelk.service /sbin/gravlok/dns-skelk
e2e_check "gravlok-firewall.service starts the installed RestoreFW" \
  unit_starts gravlok-firewall.service /sbin/gravlok/RestoreFW

if command -v systemd-analyze >/dev/null; then
  # The units name the programs at their real paths, which do not exist
  # outside a real installation: verify copies that point into the stage.
  mkdir "$WORK/units"
  for unit in gravlok.service gravlok-firewall.service dns-skelk.service; do
    sed "s|/sbin/gravlok/|$STAGE/sbin/gravlok/|g" "$STAGE/lib/systemd/system/$unit" >"$WORK/units/$unit"
  done
  verify_units() {
    local out
    out=$(systemd-analyze verify --man=no "$WORK/units/gravlok.service" "$WORK/units/gravlok-firewall.service" \
      "$WORK/units/dns-skelk.service" 2>&1) &&
      [ -z "$out" ] || { echo "$out"; return 1; }
  }
  e2e_check "systemd-analyze verify accepts the units without a remark" verify_units
else
  echo "NOTE: systemd-analyze is not installed; units not verified"
fi

if command -v logrotate >/dev/null; then
  # -d: debug mode, reads the configuration and changes nothing.
  check_logrotate() {
    local out
    out=$(logrotate -d -s "$WORK/logrotate.state" "$STAGE/etc/logrotate.d/gravlok" 2>&1) &&
      ! grep -qi 'error' <<<"$out" || { echo "$out"; return 1; }
  }
  e2e_check "logrotate accepts its file" check_logrotate
else
  echo "NOTE: logrotate is not installed; its file not checked"
fi

if command -v groff >/dev/null; then
  man_clean() { [ -z "$(groff -man -ww -z -Tutf8 "$1" 2>&1)" ]; }
  for page in man8/gravlok.8 man8/dns-skelk.8 man8/gravlok-ctl.8 man5/gravlok.conf.5; do
    e2e_check "$page formats without a warning" man_clean "$STAGE/usr/share/man/$page"
  done
else
  echo "NOTE: groff is not installed; man pages not checked"
fi

# --- Second installation over an edited configuration -------------------------------
printf 'MA 192.0.2.10\n' >>"$conf"
chmod 0640 "$conf"
edited=$(cat "$conf")
rm "$STAGE/sbin/gravlok/InitFW"
echo "stale" >"$STAGE/usr/share/man/man8/gravlok.8"
e2e_check "second install succeeds" install_into "$STAGE"
e2e_check "it says it keeps the configuration" grep -q 'Keeping: .*gravlok.conf' "$WORK/install.log"
e2e_check "the edited configuration is kept, content and mode" \
  test "$(cat "$conf")|$(mode_of "$conf")" = "$edited|640"
e2e_check "a removed script is back with its mode" \
  test "$(mode_of "$STAGE/sbin/gravlok/InitFW")" = 750
e2e_check "a changed man page is replaced" \
  cmp -s "$STAGE/usr/share/man/man8/gravlok.8" "$E2E_SOURCE_DIR/dist/gravlok.8"

# --- Uninstallation keeps the configuration and the data ------------------------------
printf 'x%.0s' $(seq 20) >"$STAGE/sbin/gravlok/blacklist"
printf 'x%.0s' $(seq 20) >"$STAGE/sbin/gravlok/state"
echo "0 0 0" >"$STAGE/sbin/gravlok/gravlok.stats"
mkdir -p "$STAGE/sbin/gravlok/dns/192/0"
printf 'x%.0s' $(seq 80) >"$STAGE/sbin/gravlok/dns/192/0/2"
e2e_check "uninstall from DESTDIR succeeds" uninstall_from "$STAGE"
e2e_check "only the configuration and the data remain" \
  test "$(files_of "$STAGE")" = "sbin/gravlok/blacklist 644
sbin/gravlok/dns/192/0/2 644
sbin/gravlok/gravlok.conf 640
sbin/gravlok/gravlok.stats 644
sbin/gravlok/state 644"
e2e_check "the configuration is still the edited one" test "$(cat "$conf")" = "$edited"
e2e_check "uninstall says it kept the configuration" grep -q 'Kept: .*gravlok.conf' "$WORK/uninstall.log"
e2e_check "a second uninstall succeeds" uninstall_from "$STAGE"

# --- A plain install and uninstall leave only the configuration -------------------------
PLAIN=$(new_stage plain)
install_into "$PLAIN"
e2e_check "uninstall right after install succeeds" uninstall_from "$PLAIN"
e2e_check "it leaves the pristine configuration only" \
  test "$(files_of "$PLAIN")" = "sbin/gravlok/gravlok.conf 600"
e2e_check "the empty cache root is gone" test ! -e "$PLAIN/sbin/gravlok/dns"

e2e_finish
