#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# The installed system (shipped configuration with the host's address,
# shipped firewall commands and units) against the real packet filter: a real
# scan gets the attacker into the nftables set, with the probes the host
# answered before the block held printed; a stored block whose time runs out
# is lifted; gravlok-ctl lifts and sets a block; a reload of the host's own
# ruleset that flushes everything is followed by exactly what
# gravlok-firewall.service runs, which puts every stored block back; after SIGKILL a restart with 10,000 stored blocks has
# every one of them in the set before the daemon watches again.
source "$(dirname "$0")/lib.sh"
e2e_require nmap hping3 nft perl

e2e_setup
e2e_install_system || { e2e_fail "make install into the namespace"; e2e_finish; }
# Blocking switched on, as the shipped file tells the administrator to.
{ cat "$E2E_SOURCE_DIR/dist/gravlok.conf"; echo "MA $E2E_VICTIM_ADDRESS"; echo "WO off"; } |
  e2e_write /sbin/gravlok/gravlok.conf
# A block stored by an earlier run, with three seconds left.
e2e_inside sh -c 'printf "192.0.2.30\0\0\0\0\0\0\3\0\0\0" >/sbin/gravlok/blacklist && chmod 600 /sbin/gravlok/blacklist'

set_members() {
  e2e_victim nft list set inet gravlok blocked 2>/dev/null | grep -o '[0-9]*\.[0-9]*\.[0-9]*\.[0-9]*' | sort -u
}
in_set() { e2e_victim nft get element inet gravlok blocked "{ $1 }" >/dev/null 2>&1; }
not_in_set() { ! in_set "$1"; }
answered() { e2e_attacker hping3 -c 1 -S -p 80 "$E2E_VICTIM_ADDRESS" 2>&1 | grep -q ' 1 packets received'; }
not_answered() { ! answered; }
# Resets the victim has sent: one for every probe of a closed port it answered.
out_resets() { e2e_victim awk '/^Tcp:/ { if (!n++) for (i = 1; i <= NF; i++) col[$i] = i; else print $col["OutRsts"] }' /proc/net/snmp; }
# Every address of the blacklist is in the set.
all_stored_in_set() {
  local stored
  stored=$(e2e_inside /sbin/gravlok/gravlok-ctl dump | cut -d' ' -f1 | sort -u)
  [ -n "$stored" ] && [ -z "$(comm -23 <(echo "$stored") <(set_members))" ]
}
# The commands a unit runs for one of its Exec lines, one per line.
unit_commands() { e2e_inside sed -n "s/^$2=//p" "/lib/systemd/system/$1"; }
run_unit_commands() {
  local command
  while IFS= read -r command; do
    # shellcheck disable=SC2086 # a unit's command line is words
    e2e_victim $command || return 1
  done < <(unit_commands "$1" "$2")
}

e2e_check "the attacker is answered before the scan" answered
E2E_GRAVLOK=/sbin/gravlok/gravlok e2e_start_gravlok || { e2e_fail "installed gravlok started"; e2e_finish; }
e2e_check "a stored block is renewed at start-up" in_set 192.0.2.30

# --- A real scan -------------------------------------------------------------------
resets_before=$(out_resets)
# Once blocked, nmap slows down for the unanswered ports; what counts is over
# long before its host time-out.
e2e_attacker timeout 60 nmap -sS -T4 -Pn -n --host-timeout 20s -p 1-5000 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
echo "probes of the scan the host answered before the block held: $(( $(out_resets) - resets_before ))"
e2e_check "the scan puts the attacker into the set" e2e_wait 10 in_set 192.0.2.20
e2e_check "a new connection from the attacker fails" not_answered

e2e_check "the expired block is lifted from the set" e2e_wait 10 not_in_set 192.0.2.30
e2e_check "and logged" e2e_logged /var/log/gravlok "Unblocked 192.0.2.30"
e2e_check "the attacker stays blocked" in_set 192.0.2.20

# The installed gravlok-ctl and the shipped scripts, with the daemon running.
ctl() { e2e_inside /sbin/gravlok/gravlok-ctl "$@" >/dev/null; }
e2e_check "gravlok-ctl unblock is carried out" ctl unblock 192.0.2.20
e2e_check "the attacker leaves the set" e2e_wait 10 not_in_set 192.0.2.20
e2e_check "and is answered again" answered
e2e_check "gravlok-ctl block is carried out" ctl block 192.0.2.20
e2e_check "the attacker is in the set again" e2e_wait 10 in_set 192.0.2.20

# --- The host's own ruleset reloaded -------------------------------------------------
# As /etc/nftables.conf is written: everything flushed, then the host's rules.
cat >"$E2E_WORK/nftables.conf" <<'EOF_RULES'
flush ruleset
table inet filter {
  chain input {
    type filter hook input priority filter; policy accept;
  }
}
EOF_RULES
e2e_victim nft -f "$E2E_WORK/nftables.conf"
e2e_check "the host's reload removed the table and the blocks" not_in_set 192.0.2.20
e2e_check "gravlok-firewall.service has reload commands" test -n "$(unit_commands gravlok-firewall.service ExecReload)"
started=$(date +%s%N)
e2e_check "the unit's reload commands succeed" run_unit_commands gravlok-firewall.service ExecReload
echo "the unit's reload commands took $(( ($(date +%s%N) - started) / 1000000 )) ms"
e2e_check "every stored block is back in the set" all_stored_in_set
e2e_check "and in force" not_answered
e2e_check "the host's own table is untouched" e2e_victim nft list table inet filter
# A restart of nftables.service: its stop flushes, its start loads, then this unit starts.
e2e_victim nft flush ruleset
e2e_victim nft -f "$E2E_WORK/nftables.conf"
e2e_check "the unit's start commands succeed" run_unit_commands gravlok-firewall.service ExecStart
e2e_check "every stored block is back after a restart of the host's firewall" all_stored_in_set
e2e_check "with its two drop rules" test "$(e2e_victim nft list chain inet gravlok input | grep -c 'saddr @blocked.* drop')" = 2

# --- A restart with 10,000 stored blocks ------------------------------------------------
kill -KILL "$E2E_GRAVLOK_PID"
e2e_wait 5 sh -c "! kill -0 $E2E_GRAVLOK_PID 2>/dev/null"
e2e_inside rm -f /var/run/gravlok.pid
perl -e 'for my $i (1 .. 10000) { print pack("a16 l<", sprintf("198.18.%d.%d", $i >> 8, $i & 255), 7000) }' |
  e2e_inside sh -c 'cat >>/sbin/gravlok/blacklist'
e2e_victim nft flush ruleset   # as after a reboot
e2e_check "the set is gone after the flush" not_in_set 192.0.2.20
restorations() { e2e_messages /var/log/gravlok | grep -c '^Firewall Defaults Initializing\.\.\.$'; }
restored_before=$(restorations)
started=$(date +%s%N)
e2e_victim /sbin/gravlok/gravlok >/dev/null &
starter=$!
E2E_PIDS+=("$starter")
initialised() { [ "$(restorations)" -gt "$restored_before" ]; }
e2e_check "InitFW has run" e2e_wait 20 initialised
renewed() { e2e_messages /var/log/gravlok | grep -c '^Blocked 198\.18\.'; }
e2e_check "every stored block is in the set while start-up renews them ($(renewed) of 10,000 renewed)" \
  all_stored_in_set
wait "$starter"
echo "restart with 10,001 stored blocks: watching after $(( ($(date +%s%N) - started) / 1000000 )) ms"
e2e_check "the daemon runs" e2e_wait 5 e2e_inside test -s /var/run/gravlok.pid
E2E_PIDS+=("$(e2e_read /var/run/gravlok.pid)")
e2e_check "every stored block is still in the set" all_stored_in_set
e2e_check "InitFW leaves its two rules" test "$(e2e_victim nft list chain inet gravlok input | grep -c 'saddr @blocked.* drop')" = 2

e2e_finish
