#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# Host names end to end: a datagram from a named address starts the resolver,
# the name lands in the cache, and the host-name rules then act on it.
source "$(dirname "$0")/lib.sh"
e2e_require hping3

e2e_setup
for a in 21 22; do ip -n "$E2E_ATTACKER" addr add "192.0.2.$a/24" dev "${E2E_ID}a0"; done
cat >>"$E2E_WORK/hosts" <<'EOF_HOSTS'
192.0.2.20 dialup-20.example.net
192.0.2.21 gateway.example.net
192.0.2.22 desk-22.example.net
EOF_HOSTS
e2e_install_recording_scripts
e2e_install_dns_skelk
e2e_write /sbin/gravlok/gravlok.conf <<'EOF_CONF'
MA 192.0.2.10
BA dialup
I GATEWAY
EOF_CONF
e2e_start_gravlok || { e2e_fail "gravlok started"; e2e_finish; }

cached() { e2e_inside grep -q "$1" /sbin/gravlok/dns/192/0/2; }
send_udp() { e2e_attacker hping3 -q -2 -c 1 -a "$1" -s 40000 -k -p 53 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1; }
send_ping() { e2e_attacker hping3 -q -1 -c 1 -a "$1" "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1; }

# The first datagram of each source hands it to the resolver.
send_udp 192.0.2.20
send_ping 192.0.2.21
send_ping 192.0.2.22
e2e_check "the resolver cached 192.0.2.20" e2e_wait 10 cached 192.0.2.20
e2e_check "the resolver cached 192.0.2.21" e2e_wait 10 cached 192.0.2.21
e2e_check "the resolver cached 192.0.2.22" e2e_wait 10 cached 192.0.2.22
e2e_check "nothing blocked before the names were known" \
  test -z "$(e2e_read /sbin/gravlok/commands.log | grep BlockIP)"
e2e_check "cache file is 0600 with whole records" \
  test "$(e2e_inside stat -c '%a %s' /sbin/gravlok/dns/192/0/2)" = "600 240"

# With the names cached, the rules act on them.
send_udp 192.0.2.20
send_ping 192.0.2.21
send_ping 192.0.2.22
e2e_check "a banned name blocks its sender" \
  e2e_wait 5 e2e_logged /var/log/gravlok "Blocked 192.0.2.20(40000) -> 192.0.2.10(53)"
e2e_check "the block names the host" e2e_logged /var/log/gravlok "        -> dialup-20.example.net"
e2e_check "a ping from a host outside the I patterns blocks it" \
  e2e_wait 5 e2e_logged /var/log/gravlok "Blocked 192.0.2.22(0) -> 192.0.2.10(0)"
e2e_check "that block names the host" e2e_logged /var/log/gravlok "        -> desk-22.example.net"
e2e_check "a host matching an I pattern may ping" \
  test -z "$(e2e_read /var/log/gravlok | grep 'Blocked 192.0.2.21')"
e2e_check "two BlockIP runs in all" test "$(e2e_read /sbin/gravlok/commands.log | grep -c '^BlockIP')" = 2

e2e_finish
