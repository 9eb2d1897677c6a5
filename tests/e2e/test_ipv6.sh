#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# IPv6 end to end, with the installed firewall programs and real nftables: a
# SYN scan from another /64 gets that /64 blocked once, and another address
# of it is dropped without a second block; a scan from the host's own /64
# blocks the single address; neighbour discovery, multicast listener reports
# and echo requests between the namespaces block nobody; a restart restores the IPv6
# blocks.
source "$(dirname "$0")/lib.sh"
e2e_require nmap nft

e2e_setup
e2e_setup_ipv6
# A /64 of the attacker's own, reached over the link (the victim's /64 holds
# the victim, where only single addresses are ever blocked).
SCANNER6=2001:db8:a::20
SECOND6=2001:db8:a::21
ip -n "$E2E_ATTACKER" addr add "$SCANNER6/64" dev "${E2E_ID}a0" nodad
ip -n "$E2E_ATTACKER" addr add "$SECOND6/64" dev "${E2E_ID}a0" nodad
ip -n "$E2E_VICTIM" -6 route add 2001:db8:a::/64 dev "${E2E_ID}v0"
e2e_install_system || { e2e_fail "make install into the namespace"; e2e_finish; }
e2e_write /sbin/gravlok/gravlok.conf <<'EOF_CONF'
MA 192.0.2.10
MA 2001:db8::10
BP 23
SP 53
EOF_CONF

blocked6() { e2e_inside /sbin/gravlok/gravlok-ctl dump6 2>/dev/null | cut -d' ' -f1 | sort; }
set6() {
  e2e_victim nft list set inet gravlok blocked6 2>/dev/null | tr ',{}' '\n\n\n' |
    sed -n 's/^[[:space:]]*\([0-9a-f:]*:[0-9a-f:]*\(\/[0-9]*\)\{0,1\}\)\([[:space:]].*\)\{0,1\}$/\1/p' | sort
}
# answered victim|attacker SOURCE DESTINATION: an echo request from SOURCE is
# answered (neighbour discovery as a way to find the host switched off).
answered() {
  local interface=${E2E_ID}v0
  [ "$1" = attacker ] && interface=${E2E_ID}a0
  "e2e_$1" nmap -6 -sn -PE -n --disable-arp-ping --max-retries 2 -S "$2" -e "$interface" "$3" 2>/dev/null |
    grep -q 'Host is up'
}
unanswered() { ! answered "$@"; }
blocked_lines() { e2e_messages /var/log/gravlok | grep -c "^Blocked $1(" ; }
in_set() { set6 | grep -qxF "$1"; }

E2E_GRAVLOK=/sbin/gravlok/gravlok e2e_start_gravlok || { e2e_fail "installed gravlok started"; e2e_finish; }
e2e_check "the daemon watches IPv6 (no 'watching IPv4 only' line)" \
  bash -c "! grep -q 'watching IPv4 only' <<<\"\$1\"" _ "$(e2e_messages /var/log/gravlok)"

# Neighbour discovery, multicast listener reports (an address added joins its
# solicited-node group) and echo both ways first: none of it blocks anybody,
# and the host keeps reaching its neighbour.
ip -n "$E2E_ATTACKER" addr add 2001:db8::30/64 dev "${E2E_ID}a0"
e2e_check "the victim reaches the attacker with echo requests" \
  answered victim "$E2E_VICTIM_ADDRESS6" "$E2E_ATTACKER_ADDRESS6"
e2e_check "the attacker reaches the victim with echo requests" \
  answered attacker "$E2E_ATTACKER_ADDRESS6" "$E2E_VICTIM_ADDRESS6"
e2e_check "no IPv6 block after neighbour discovery and echo" test -z "$(blocked6)"

e2e_attacker nmap -6 -sS -Pn -n --max-retries 0 -T4 -S "$SCANNER6" -e "${E2E_ID}a0" -p 20-25,80,443 \
  "$E2E_VICTIM_ADDRESS6" >/dev/null 2>&1
e2e_check "the scan blocks the scanner's /64" e2e_wait 10 in_set 2001:db8:a::/64
e2e_check "one Blocked line for the /64" test "$(blocked_lines 2001:db8:a::/64)" = 1
# Another address of the blocked /64: dropped by the packet filter, never a
# second block.
e2e_check "another address of the blocked /64 gets no answer" unanswered attacker "$SECOND6" "$E2E_VICTIM_ADDRESS6"
e2e_attacker nmap -6 -sS -Pn -n --max-retries 0 -T4 -S "$SECOND6" -e "${E2E_ID}a0" -p 23 \
  "$E2E_VICTIM_ADDRESS6" >/dev/null 2>&1
sleep 1
e2e_check "still one IPv6 block, the /64" test "$(blocked6)" = "2001:db8:a::/64"
e2e_check "still one Blocked line" test "$(blocked_lines 2001:db8:a::/64)" = 1
e2e_check "the IPv4 blacklist holds no IPv6 text" test "$(e2e_inside stat -c %s /sbin/gravlok/blacklist)" = 0

# From the victim's own /64 only the single address is blocked.
e2e_attacker nmap -6 -sS -Pn -n --max-retries 0 -T4 -S "$E2E_ATTACKER_ADDRESS6" -e "${E2E_ID}a0" -p 23 \
  "$E2E_VICTIM_ADDRESS6" >/dev/null 2>&1
e2e_check "a scanner in the host's own /64 is blocked by its address alone" \
  e2e_wait 10 in_set "$E2E_ATTACKER_ADDRESS6"
e2e_check "the host's /64 is not blocked" bash -c '! grep -qx "2001:db8::/64" <<<"$1"' _ "$(blocked6)"
e2e_check "the blocked neighbour is no longer answered" \
  unanswered attacker "$E2E_ATTACKER_ADDRESS6" "$E2E_VICTIM_ADDRESS6"
e2e_check "gravlok-ctl lists both IPv6 blocks" \
  test "$(e2e_inside /sbin/gravlok/gravlok-ctl list | grep -c '^2001:db8:')" = 2

e2e_stop_gravlok
e2e_victim nft flush ruleset
E2E_GRAVLOK=/sbin/gravlok/gravlok e2e_start_gravlok || { e2e_fail "gravlok restarted"; e2e_finish; }
e2e_check "a restart renews the IPv6 blocks" e2e_logged /var/log/gravlok "Blocking 2 stored IPv6 entries"
e2e_check "after the restart the /64 is in the set again" e2e_wait 10 in_set 2001:db8:a::/64
e2e_check "after the restart the single address is in the set again" e2e_wait 10 in_set "$E2E_ATTACKER_ADDRESS6"
unblock() { e2e_inside /sbin/gravlok/gravlok-ctl unblock "$1" >/dev/null; }
e2e_check "gravlok-ctl unblock lifts the /64" unblock 2001:db8:a::/64
e2e_check "the unblocked /64 is answered again" e2e_wait 5 answered attacker "$SECOND6" "$E2E_VICTIM_ADDRESS6"

e2e_finish
