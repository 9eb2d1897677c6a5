#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# The Debian package through its life, inside the test's mount and network
# namespaces (dpkg's database is under the /var overlay there, and no service
# manager is visible, so no maintainer script reaches the host): it holds what
# "make install" installs; install puts the default configuration in place;
# gravlok started by hand blocks a scan; an upgrade replaces a configuration
# the administrator never changed and keeps a changed one, with the new
# default beside it, and one the administrator deleted stays deleted;
# gravlok-ctl is on PATH; remove disables the units and deletes the nftables
# table but keeps configuration and data; installed again, the units enabled
# before the removal are enabled again; purge leaves nothing.
source "$(dirname "$0")/lib.sh"
e2e_require nmap nft dpkg dpkg-deb dpkg-buildpackage dh

e2e_setup
if ! e2e_inside test ! -e /run/systemd/system; then
  e2e_fail "no service manager is visible in the test's mount namespace"
  e2e_finish
fi
WORK=$E2E_WORK/package
mkdir "$WORK"

# --- The package ---------------------------------------------------------------------
DEB=$("$E2E_SOURCE_DIR/scripts/build-deb" "$E2E_BUILD_DIR/deb") ||
  { e2e_fail "the package builds"; e2e_finish; }
VERSION=$(dpkg-deb -f "$DEB" Version)
e2e_check "the package is named gravlok_VERSION_ARCH.deb" \
  test "$(basename "$DEB")" = "gravlok_${VERSION}_$(dpkg --print-architecture).deb"

if command -v lintian >/dev/null; then
  lintian_clean() {
    local out
    out=$(lintian --pedantic --display-info "$DEB" 2>&1 | grep -E '^[EWIP]: ')
    [ -z "$out" ] || { echo "$out"; return 1; }
  }
  # Every finding down to the pedantic ones is mended or overridden with its reason.
  e2e_check "lintian --pedantic reports nothing that is not answered" lintian_clean
else
  echo "NOTE: lintian is not installed; the package not checked"
fi

# "PATH MODE" of every file and directory below a root, sorted.
entries_of() { (cd "$1" && find . -mindepth 1 -printf '%P %m\n' | sort); }
# The package's tree as "make install" would lay it out: the default
# configuration in its place with the mode the maintainer script gives it,
# the manual pages uncompressed, and Debian's own documentation left out.
package_as_installed() {
  local root=$WORK/unpacked
  dpkg-deb -x "$DEB" "$root"
  mv "$root/usr/share/gravlok/gravlok.conf" "$root/sbin/gravlok/gravlok.conf"
  chmod 0600 "$root/sbin/gravlok/gravlok.conf"
  rm -r "$root/usr/share/doc" "$root/usr/share/lintian"
  gunzip "$root"/usr/share/man/man*/*.gz
  entries_of "$root"
}
same_as_make_install() {
  DESTDIR=$WORK/installed cmake --install "$E2E_BUILD_DIR" >/dev/null &&
    diff <(entries_of "$WORK/installed") <(package_as_installed)
}
e2e_check "the package holds exactly what make install installs, with the same modes" \
  same_as_make_install

# rebuild_package VERSION LINE: the package again as a later VERSION whose
# default configuration ends in LINE.
rebuild_package() {
  local tree=$WORK/tree-$1
  dpkg-deb -R "$DEB" "$tree" &&
    sed -i "s/^Version: .*/Version: $1/" "$tree/DEBIAN/control" &&
    echo "$2" >>"$tree/usr/share/gravlok/gravlok.conf" &&
    (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | xargs -0 md5sum) \
      >"$tree/DEBIAN/md5sums" &&
    dpkg-deb -b "$tree" "$WORK/gravlok_$1.deb" >/dev/null
}
rebuild_package "$VERSION+1" "# The default of $VERSION+1." &&
  rebuild_package "$VERSION+2" "# The default of $VERSION+2." &&
  rebuild_package "$VERSION+3" "# The default of $VERSION+3." ||
  { e2e_fail "the rebuilt packages"; e2e_finish; }

# --- In the namespaces -------------------------------------------------------------------
printf '%s scanner.example.net\n' "$E2E_ATTACKER_ADDRESS" >>"$E2E_WORK/hosts"

CONF=/sbin/gravlok/gravlok.conf
DEFAULT=/usr/share/gravlok/gravlok.conf
WANTS=/etc/systemd/system/multi-user.target.wants
dpkg_in() { e2e_victim dpkg "$@" >>"$WORK/dpkg.log" 2>&1; }
status_of() { e2e_victim dpkg-query -W -f='${Status} ${Version}' gravlok 2>/dev/null; }
same_file() { e2e_inside cmp -s "$1" "$2"; }
mode_of() { e2e_inside stat -c '%a' "$1"; }
gone() { ! e2e_inside test -e "$1"; }
has_table() { e2e_victim nft list table inet gravlok >/dev/null 2>&1; }
no_table() { ! has_table; }
in_set() { e2e_victim nft list set inet gravlok blocked 2>/dev/null | grep -qw "$1"; }
# FILE is DEFAULT's copy, root's only.
private_copy() { same_file "$1" "$2" && [ "$(mode_of "$1")" = 600 ]; }
units_disabled() { gone "$WANTS/gravlok.service" && gone "$WANTS/dns-skelk.service"; }
enabled() { e2e_inside test -L "$WANTS/$1"; }
# The administrator's PATH: gravlok-ctl found there is the installed one.
ctl_on_path() {
  [ "$(e2e_victim env PATH=/usr/sbin:/usr/bin:/sbin:/bin sh -c 'command -v gravlok-ctl')" = /usr/sbin/gravlok-ctl ] &&
    e2e_victim env PATH=/usr/sbin:/usr/bin:/sbin:/bin gravlok-ctl status >/dev/null
}

# --- Install -------------------------------------------------------------------------
e2e_check "dpkg -i installs the package" dpkg_in -i "$DEB"
e2e_check "it is installed" test "$(status_of)" = "install ok installed $VERSION"
e2e_check "the default configuration is in place, mode 0600" private_copy "$CONF" "$DEFAULT"
e2e_check "both units are enabled" \
  e2e_inside test -L "$WANTS/gravlok.service" -a -L "$WANTS/dns-skelk.service"
e2e_check "no daemon was started" e2e_inside test ! -e /var/run/gravlok.pid

# --- Upgrade over the configuration as shipped -------------------------------------------
e2e_check "an upgrade installs" dpkg_in -i "$WORK/gravlok_$VERSION+1.deb"
e2e_check "the unchanged configuration becomes the new default" same_file "$CONF" "$DEFAULT"
e2e_check "with nothing beside it" gone "$CONF.dpkg-dist"

# --- The administrator's configuration; gravlok blocks a scan ---------------------------------
e2e_write "$CONF" <<'EOF_CONF'
MA 192.0.2.10
SP 53
BP 23
EOF_CONF
CHANGED=$(e2e_read "$CONF")
E2E_GRAVLOK=/sbin/gravlok/gravlok e2e_start_gravlok ||
  { e2e_fail "the installed gravlok started"; e2e_finish; }
e2e_attacker nmap -sS -Pn -n --max-retries 0 -p 20-25,80 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
e2e_check "the scan puts the attacker into the set" e2e_wait 10 in_set "$E2E_ATTACKER_ADDRESS"
e2e_check "gravlok-ctl, found on PATH, reaches the daemon" ctl_on_path
cached() { e2e_inside grep -q scanner.example.net /sbin/gravlok/dns/192/0/2; }
e2e_check "the scanner's name is cached" e2e_wait 10 cached
e2e_stop_gravlok

# --- Upgrade over a changed configuration, then a restart --------------------------------------
e2e_check "a second upgrade installs" dpkg_in -i "$WORK/gravlok_$VERSION+2.deb"
e2e_check "it says it kept the configuration" \
  grep -q "kept the changed $CONF; the new default is $CONF.dpkg-dist" "$WORK/dpkg.log"
e2e_check "the changed configuration is kept" test "$(e2e_read "$CONF")" = "$CHANGED"
e2e_check "the new default is beside it, mode 0600" private_copy "$CONF.dpkg-dist" "$DEFAULT"
e2e_victim nft delete table inet gravlok
E2E_GRAVLOK=/sbin/gravlok/gravlok e2e_start_gravlok ||
  { e2e_fail "gravlok restarted after the upgrade"; e2e_finish; }
e2e_check "after the restart the stored block holds again" in_set "$E2E_ATTACKER_ADDRESS"
e2e_stop_gravlok

# --- Upgrade after the administrator deleted the configuration -----------------------------
e2e_inside rm "$CONF" "$CONF.dpkg-dist"
e2e_check "a third upgrade installs" dpkg_in -i "$WORK/gravlok_$VERSION+3.deb"
e2e_check "the deleted configuration stays deleted" gone "$CONF"
e2e_check "with no default beside it" gone "$CONF.dpkg-dist"
e2e_check "it says so" grep -q "$CONF was deleted and stays so" "$WORK/dpkg.log"
e2e_write "$CONF" <<<"$CHANGED"

# --- Remove ----------------------------------------------------------------------------
# What a week of running leaves besides: statistics, a packet log, rotated logs.
e2e_inside sh -c 'echo "1 2 3" >/sbin/gravlok/gravlok.stats; : >/sbin/gravlok/state
  : >/var/log/packets; : >/var/log/packets.1.gz; : >/var/log/gravlok.1.gz'
e2e_check "the table is there before the removal" has_table
# The administrator has switched dns-skelk off (what systemctl disable does).
e2e_inside rm "$WANTS/dns-skelk.service"
e2e_check "dpkg -r removes the package" dpkg_in -r gravlok
e2e_check "only its configuration is left in dpkg's database" \
  test "$(status_of)" = "deinstall ok config-files $VERSION+3"
e2e_check "the nftables table is deleted" no_table
e2e_check "the programs are gone" gone /sbin/gravlok/gravlok
e2e_check "and gravlok-ctl from PATH" gone /usr/sbin/gravlok-ctl
e2e_check "both units are disabled" units_disabled
e2e_check "the configuration is kept" test "$(e2e_read "$CONF")" = "$CHANGED"
for data in /sbin/gravlok/blacklist /sbin/gravlok/state /sbin/gravlok/gravlok.stats \
  /sbin/gravlok/dns/192/0/2 /var/log/gravlok /var/log/packets; do
  e2e_check "$data is kept" e2e_inside test -e "$data"
done

e2e_check "the package installs again after the removal" dpkg_in -i "$WORK/gravlok_$VERSION+3.deb"
e2e_check "the changed configuration is still kept" test "$(e2e_read "$CONF")" = "$CHANGED"
e2e_check "gravlok.service, enabled at the removal, is enabled again" enabled gravlok.service
e2e_check "and says so" grep -q "enabled again as before the removal: gravlok.service" "$WORK/dpkg.log"
e2e_check "dns-skelk.service, which the administrator had disabled, stays disabled" \
  gone "$WANTS/dns-skelk.service"
e2e_check "a second removal succeeds" dpkg_in -r gravlok

# --- Purge -----------------------------------------------------------------------------
e2e_check "dpkg -P purges the package" dpkg_in -P gravlok
e2e_check "dpkg no longer knows it" test -z "$(status_of)"
e2e_check "the program directory is gone, data and configuration with it" gone /sbin/gravlok
e2e_check "the logs are gone" \
  test -z "$(e2e_inside find /var/log -name 'gravlok*' -o -name 'packets*')"
e2e_check "the logrotate file is gone" gone /etc/logrotate.d/gravlok
e2e_check "the default is gone" gone /usr/share/gravlok
e2e_check "the package's state is gone" gone /var/lib/gravlok

e2e_finish
