#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# What is never judged, blocked or held, with the shipped configuration and
# blocking on: one table of forged datagrams. Loopback and an address of the
# victim's that MA auto does not count (one on lo) hold and block nobody, and
# the victim's traffic from them keeps flowing; its IPv4 gateway, its IPv6
# router (by its link-local address), the name servers of its resolv.conf
# (one added while it runs) and a fleet engine beyond 1,024 NB lines block
# nobody; ::192.0.2.1, 64:ff9b::c633:6407 and fe80::1 never block a unit
# that holds ::1, the translation prefix or every neighbour; stored records
# that cover the victim's addresses and ::1 are dropped at start-up. A
# stranger is blocked by the same rules in every row.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../faults/lib.sh"
e2e_require hping3 nmap nft python3

e2e_setup
e2e_setup_ipv6
e2e_install_system || { e2e_fail "make install into the namespace"; e2e_finish; }
V=$E2E_VICTIM_ADDRESS
V6=$E2E_VICTIM_ADDRESS6
ip -n "$E2E_VICTIM" addr add 198.18.7.7/32 dev lo
ip -n "$E2E_VICTIM" route add default via 192.0.2.1
ip -n "$E2E_VICTIM" -6 route add default via fe80::1 dev "${E2E_ID}v0"
# The harness binds this file onto the victim's /etc/resolv.conf.
printf 'nameserver 127.0.0.1\nnameserver 198.51.100.53\noptions timeout:1 attempts:1\n' >"$E2E_WORK/resolv.conf"

{
  sed 's/^WO on$/WO off/' "$E2E_SOURCE_DIR/dist/gravlok.conf"
  for i in $(seq 0 1023); do echo "NB 10.$((i / 256)).$((i % 256)).0/25"; done
  printf 'FLEET 203.0.113.40:6379\nFLEETHOST h1\n'
} | e2e_write /sbin/gravlok/gravlok.conf

# Stored blocks: the victim's own address, 127.0.0.1, ::/48 (which holds
# ::1), the victim's /64 and a stranger of each family.
record6() {  # key [seconds]
  local seconds=${2:-7200}
  printf '%s' "$1"
  head -c $((44 - ${#1})) /dev/zero
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((seconds & 255)) $((seconds >> 8 & 255)) 0 0)"
}
{ faults_record "$V"; faults_record 127.0.0.1; faults_record 198.18.0.7; } | e2e_write /sbin/gravlok/blacklist
{ record6 ::/48; record6 2001:db8::/64; record6 2001:db8:7::/64; } | e2e_write /sbin/gravlok/blacklist6
e2e_inside chmod 600 /sbin/gravlok/blacklist /sbin/gravlok/blacklist6

E2E_GRAVLOK=/sbin/gravlok/gravlok e2e_start_gravlok || { e2e_fail "installed gravlok started"; e2e_finish; }

# --- stored blocks --------------------------------------------------------------
stored6() { e2e_read /sbin/gravlok/blacklist6 | tr '\0' '\n' | grep -ao '^[0-9a-f:]*/[0-9]*$'; }
dropped_once() { [ "$(e2e_messages /var/log/gravlok | grep -c "^Dropped stored block $1: ")" = 1 ]; }
for key in "$V" 127.0.0.1 ::/48 2001:db8::/64; do
  e2e_check "the stored block of $key is dropped with one line" dropped_once "$key"
done
e2e_check "the stored IPv4 stranger is blocked again, and only it" \
  test "$(faults_addresses /sbin/gravlok/blacklist)|$(faults_set_members)" = "198.18.0.7|198.18.0.7"
e2e_check "the IPv6 stranger's stored block stays, and only it" test "$(stored6 | paste -sd ' ')" = 2001:db8:7::/64

# --- the table --------------------------------------------------------------------
send() {  # source destination port
  if [ "${1#*:}" = "$1" ]; then
    e2e_attacker timeout 3 hping3 -q -c 1 -S -a "$1" -s 4000 -k -p "$3" "$2" >/dev/null 2>&1
  else
    e2e_attacker timeout 10 nmap -6 -Pn -n --max-retries 0 -sS -S "$1" -e "${E2E_ID}a0" -g 4000 -p "$3" "$2" \
      >/dev/null 2>&1
  fi
}
blocked_line() { e2e_messages /var/log/gravlok | grep -qE "^Blocked ${1//./\\.}(/[0-9]+)?\("; }
held() { e2e_victim nft get element inet gravlok_hold held "{ $1 }" >/dev/null 2>&1; }
spared() {  # source destination port: neither blocked nor held
  send "$1" "$2" "$3"
  sleep 1
  ! blocked_line "$1" && ! held "$1" && ! faults_addresses /sbin/gravlok/blacklist | grep -qxF "$1"
}
# Five UDP datagrams from the address to itself, over lo: all of them arrive.
flows() {
  e2e_victim python3 -c '
import socket, sys
a = sys.argv[1]
r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); r.bind((a, 0)); r.settimeout(1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((a, 0))
for _ in range(5): s.sendto(b"x", r.getsockname())
n = 0
try:
    while n < 5: r.recv(16); n += 1
except OSError: pass
sys.exit(0 if n == 5 else 1)' "$1"
}
S=1
stranger() {  # port: the same rule, from a stranger: blocked
  S=$((S + 1))
  local source=198.51.100.$S
  send "$source" "$V" "$1"
  e2e_wait 3 blocked_line "$source"
}
row() {  # what source [port]
  e2e_check "$1: blocks and holds nobody" spared "$2" "$V" "${3:-23}"
  e2e_check "$1: a stranger is blocked by the same rule" stranger "${3:-23}"
}
row "forged 127.0.0.1" 127.0.0.1
row "forged 127.0.0.1 to a high port" 127.0.0.1 40000
e2e_check "the victim's loopback traffic keeps flowing" flows 127.0.0.1
row "forged address on the victim's lo (no MA line names it)" 198.18.7.7
e2e_check "the victim's traffic from that address keeps flowing" flows 198.18.7.7
row "the victim's default gateway" 192.0.2.1
row "a name server of the victim's resolv.conf" 198.51.100.53
row "a fleet engine beyond 1,024 NB lines" 203.0.113.40
printf 'nameserver 127.0.0.1\nnameserver 198.51.100.54\noptions timeout:1 attempts:1\n' >"$E2E_WORK/resolv.conf"
sleep 2
row "a name server added to resolv.conf while gravlok runs" 198.51.100.54

no_key() { ! stored6 | grep -qxF "$1"; }
v6_row() {  # what source unit: the source never blocks that unit
  send "$2" "$V6" 23
  sleep 1
  e2e_check "$1: $3 is not blocked" no_key "$3"
}
v6_row "::192.0.2.1 (::/96 holds ::1)" ::192.0.2.1 ::/64
v6_row "the translation prefix" 64:ff9b::c633:6407 64:ff9b::/64
v6_row "the IPv6 router's link-local address" fe80::1 fe80::/64
e2e_check "::192.0.2.1 and fe80::1 block nobody at all" \
  bash -c '! grep -qE "^(::c000:201|fe80::1)/" <<<"$1"' _ "$(stored6)"
e2e_check "64:ff9b::c633:6407 blocks itself alone" bash -c 'grep -qx "64:ff9b::c633:6407/128" <<<"$1"' _ "$(stored6)"
send 2001:db8:9::7 "$V6" 23
stranger6_blocked() { stored6 | grep -qxF 2001:db8:9::/64; }
e2e_check "an IPv6 stranger is blocked by its /64 by the same rule" e2e_wait 3 stranger6_blocked

# --- what status and the administrator's block say --------------------------------
status=$(e2e_victim /sbin/gravlok/gravlok-ctl status)
for entry in "gateway 192.0.2.1" "gateway fe80::1" "name server 198.51.100.54" "fleet 203.0.113.40"; do
  e2e_check "status lists $entry" grep -qxF "never blocked: $entry" <<<"$status"
done
refuses_gateway() {
  e2e_victim /sbin/gravlok/gravlok-ctl block 192.0.2.1 2>&1 | grep -q "refused: 192.0.2.1 is a default gateway"
}
e2e_check "gravlok-ctl block refuses the gateway without --force" refuses_gateway
e2e_finish
