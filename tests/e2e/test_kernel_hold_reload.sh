#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# The kernel hold follows the configuration: with "KH off" the packet filter
# is byte for byte what InitFW alone makes; a reload that changes the ports
# replaces the hold in one step (the table listed over and over meanwhile is
# always there, with the old ports or the new, never neither nor both); a
# flushed ruleset is put back by RestoreFW with the hold, from the policy
# HoldFW kept, which "KH off" removes.
source "$(dirname "$0")/lib.sh"
e2e_require nft hping3

e2e_setup
e2e_install_system || { e2e_fail "make install into the namespace"; e2e_finish; }
A=$E2E_ATTACKER_ADDRESS

held() { e2e_victim nft get element inet gravlok_hold held "{ $1 }" >/dev/null 2>&1; }
not_held() { ! held "$1"; }
hold_there() { e2e_victim nft list table inet gravlok_hold >/dev/null 2>&1; }
no_hold() { ! hold_there; }
blocks_table_there() { e2e_victim nft list table inet gravlok >/dev/null 2>&1; }
blocked_ports_are() { e2e_victim nft list set inet gravlok_hold blocked_ports | grep -q "elements = { $1 }"; }
report_names() { e2e_victim /sbin/gravlok/HoldFW --report | grep -qx "seen $1 [0-9]*"; }
reloads_logged() { [ "$(e2e_inside grep -c 'Reloading configuration' /var/log/gravlok)" -ge "$1" ]; }
syn() {  # source port
  e2e_attacker timeout 3 hping3 -q -c 1 -a "$1" -S -s 4000 -k -p "$2" 192.0.2.10 >/dev/null 2>&1
}
configure() { printf 'MA 192.0.2.10\nSP 53\n%s\n' "$1" | e2e_write /sbin/gravlok/gravlok.conf; }
reload() {  # the count of reloads once this one is done
  kill -USR1 "$E2E_GRAVLOK_PID"
  e2e_wait 5 reloads_logged "$1"
}

# --- the largest tables load whole, or are refused and change nothing -------------
JUDGE=$E2E_BUILD_DIR/bin/gravlok-test-port-verdict
load_conf() {  # configuration text: HoldFW's exit status, its complaint in $E2E_WORK/complaint
  printf '%s\nKH on\n' "$1" >"$E2E_WORK/large.conf"
  e2e_victim "$JUDGE" --policy "$E2E_WORK/large.conf" | e2e_victim /sbin/gravlok/HoldFW 2>"$E2E_WORK/complaint"
}
elements() { e2e_victim nft list set inet gravlok_hold "$1" | tr -d '\n' | grep -o 'elements = {[^}]*}'; }
every_sp=$(seq 0 65535 | sed 's/^/SP /')
many_nb=$(for i in $(seq 0 1023); do echo "NB 10.$((i / 128)).$((i % 128 * 2)).0/24"; done)
e2e_check "every port marked, every SP port, 1,024 NB ranges: loaded" \
  load_conf "MA 192.0.2.10
BR 0 65535
$every_sp
$many_nb"
e2e_check "as one interval each" test "$(elements blocked_ports)" = "elements = { 0-65535 }"
# Beside them 127.0.0.0/8, and the victim's address, which is never held either.
e2e_check "and the 1,024 networks apart" test "$(elements never | grep -o / | wc -l)" = 1025
e2e_check "overlapping ranges: loaded, merged" load_conf "MA 192.0.2.10
BR 100 200
BR 150 300
NB 10.0.0.0/8
NB 10.1.0.0/16"
e2e_check "into one interval each" test "$(elements blocked_ports)$(elements never | tr -s '[:blank:]' ' ')" = \
  "elements = { 100-300 }elements = { 10.0.0.0/8, 127.0.0.0/8, 192.0.2.10 }"
e2e_check "MA without an address, NB 0.0.0.0/0: loaded" load_conf "MA
BP 23
NB 0.0.0.0/0"
every_other=$(seq 2 2 2000 | sed 's/^/BP /')
load_conf "MA 192.0.2.10
$every_other"
e2e_check "1,000 runs of blocked ports: refused (status 2)" test $? = 2
e2e_check "with a clear reason" grep -q 'BP and BR mark 1000 runs of consecutive ports' "$E2E_WORK/complaint"
e2e_check "and the hold before it stays whole" test "$(elements never)" = "elements = { 0.0.0.0/0 }"
e2e_victim nft delete table inet gravlok_hold

# --- KH off: nothing of the hold -------------------------------------------------
e2e_victim /sbin/gravlok/InitFW </dev/null
INIT_ONLY=$(e2e_victim nft list ruleset)
e2e_victim nft flush ruleset
configure "BP 23
KH off"
e2e_start_gravlok || { e2e_fail "gravlok started"; e2e_finish; }
e2e_check "with KH off the packet filter is byte for byte InitFW's alone" \
  test "$(e2e_victim nft list ruleset)" = "$INIT_ONLY"
e2e_check "with KH off no policy is kept for RestoreFW" e2e_inside test ! -e /sbin/gravlok/hold/policy
e2e_stop_gravlok

# --- a reload replaces the hold in one step --------------------------------------
configure "BP 23
KH on"
e2e_start_gravlok || { e2e_fail "gravlok started"; e2e_finish; }
e2e_check "KH on loads the hold" hold_there
e2e_check "the loaded policy is kept, root's alone" \
  test "$(e2e_inside stat -c '%a' /sbin/gravlok/hold/policy)" = 600
# Lists the blocked ports, over and over, until told to stop: "missing" when
# there is no table, "none" for an empty set.
watch_ports() {
  local listing
  while [ ! -e "$E2E_WORK/stop" ]; do
    if listing=$(e2e_victim nft list set inet gravlok_hold blocked_ports 2>/dev/null); then
      echo "$(echo "$listing" | tr -d '\n' | sed -n 's/.*elements = { \([^}]*\) }.*/\1/p;t;s/.*/none/p')"
    else
      echo missing
    fi
  done >"$E2E_WORK/listings"
}
rm -f "$E2E_WORK/stop"
watch_ports &
WATCHER=$!
E2E_PIDS+=("$WATCHER")
reloads=0
for ports in 24 23 24 23 24; do
  configure "BP $ports
KH on"
  reloads=$((reloads + 1))
  reload "$reloads"
  sleep 0.3
done
touch "$E2E_WORK/stop"
wait "$WATCHER"
echo "listings of the blocked ports during the reloads:" $(sort "$E2E_WORK/listings" | uniq -c)
e2e_check "the table was listed many times during the reloads" test "$(wc -l <"$E2E_WORK/listings")" -ge 10
e2e_check "every listing found the table with the old ports or the new, never neither nor both" \
  test -z "$(grep -vxE '(23|24)' "$E2E_WORK/listings")"
e2e_check "the listings saw both" test "$(sort -u "$E2E_WORK/listings" | wc -l)" = 2
syn 198.51.100.30 24
e2e_check "a port newly marked holds" e2e_wait 2 held 198.51.100.30
syn 198.51.100.31 23
sleep 0.5
e2e_check "the port no longer marked does not" not_held 198.51.100.31
e2e_check "HoldFW --report names the source held" report_names 198.51.100.30

# --- a flushed ruleset comes back whole, the hold with it ----------------------------
e2e_victim nft flush ruleset
e2e_check "RestoreFW after a flush" e2e_victim /sbin/gravlok/RestoreFW
e2e_check "RestoreFW puts gravlok's table back" blocks_table_there
e2e_check "and the hold, with the ports of the last reload" blocked_ports_are 24
syn 198.51.100.32 24
e2e_check "the hold RestoreFW put back holds" e2e_wait 2 held 198.51.100.32

# --- KH off by a reload: the hold and its kept policy go ----------------------------
configure "BP 24
KH off"
reload $((reloads + 1))
e2e_check "a reload to KH off removes the hold" e2e_wait 2 no_hold
e2e_check "and its kept policy" e2e_inside test ! -e /sbin/gravlok/hold/policy
e2e_victim nft flush ruleset
e2e_victim /sbin/gravlok/RestoreFW
e2e_check "RestoreFW then brings back no hold" no_hold
e2e_stop_gravlok
e2e_finish
