#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# What the daemon says is what the host does: with "MA auto" the kernel's
# hold holds from the first start; its table deleted alone is put back by
# the minute's check and told.
source "$(dirname "$0")/lib.sh"
e2e_require nft hping3

e2e_setup
e2e_install_system || { e2e_fail "make install into the namespace"; e2e_finish; }
CTL() { e2e_victim /sbin/gravlok/gravlok-ctl "$@"; }
held() { e2e_victim nft get element inet gravlok_hold held "{ $1 }" >/dev/null 2>&1; }
in_set() { e2e_victim nft get element inet gravlok blocked "{ $1 }" >/dev/null 2>&1; }
hold_there() { e2e_victim nft list table inet gravlok_hold >/dev/null 2>&1; }
no_hold() { ! hold_there; }
own_holds() { e2e_victim nft list set inet gravlok_hold own | grep -q "$1"; }
status_says() { CTL status | grep -qF -- "$1"; }
syn() {  # source, port
  e2e_attacker timeout 3 hping3 -q -c 1 -a "$1" -S -s 4000 -k -p "$2" 192.0.2.10 >/dev/null 2>&1
}
configure() { printf '%s\n' "$1" | e2e_write /sbin/gravlok/gravlok.conf; }

# --- MA auto with KH on: the hold holds at the first start ------------------------
configure "MA auto
SP 53
BP 23
KH on"
e2e_start_gravlok || { e2e_fail "gravlok started"; e2e_finish; }
e2e_check "MA auto, KH on: the hold's own addresses are the interfaces' from the first start" \
  own_holds 192.0.2.10
syn 198.51.100.40 23
e2e_check "a scanner is held by the kernel at the first start" e2e_wait 2 held 198.51.100.40

# --- the hold's table deleted alone is put back within a minute, and told ----------
e2e_victim nft delete table inet gravlok_hold
e2e_check "the hold's table is gone" no_hold
e2e_check "the minute's check puts it back" e2e_wait 65 hold_there
e2e_check "and says so in the activity log" e2e_wait 2 e2e_logged /var/log/gravlok \
  "Firewall check: the kernel hold's table was missing; loaded again from its kept policy"
e2e_check "status tells it" status_says "its table was last found missing at"
syn 198.51.100.41 23
e2e_check "the hold put back holds" e2e_wait 2 held 198.51.100.41
e2e_stop_gravlok
e2e_finish
