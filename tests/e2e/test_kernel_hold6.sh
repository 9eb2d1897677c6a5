#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# The kernel's hold over IPv6: the port rules compiled by HoldFW say yes
# exactly where the daemon's port policy does (one row per branch, each
# datagram sent for real through the victim's packet filter); neighbour
# discovery and listener reports hold nobody and the host keeps reaching its
# neighbours; UnBlockIP6 lets a held source go; "HoldFW --report" names the
# held IPv6 sources; a real IPv6 SYN scan against the running daemon gets
# almost no answer and its /64 blocked.
source "$(dirname "$0")/lib.sh"
e2e_require nmap nft

JUDGE=$E2E_BUILD_DIR/bin/gravlok-test-port-verdict
HOLD_FW=$E2E_BUILD_DIR/bin/HoldFW
[ -x "$JUDGE" ] && [ -x "$HOLD_FW" ] || { echo "FAIL: no $JUDGE or $HOLD_FW (build first)"; exit 1; }

e2e_setup
e2e_setup_ipv6
# The scanner and a never-blocked peer, each in a /64 of its own reached over
# the link, and an address of the victim that is not one of gravlok's.
SCANNER6=2001:db8:a::20
SECOND6=2001:db8:a::21
PEER6=2001:db8:b::20
HOST6=$E2E_VICTIM_ADDRESS6
for address in "$SCANNER6" "$SECOND6" "$PEER6"; do
  ip -n "$E2E_ATTACKER" addr add "$address/64" dev "${E2E_ID}a0" nodad
done
ip -n "$E2E_VICTIM" -6 route add 2001:db8:a::/64 dev "${E2E_ID}v0"
ip -n "$E2E_VICTIM" -6 route add 2001:db8:b::/64 dev "${E2E_ID}v0"
ip -n "$E2E_VICTIM" addr add 2001:db8::11/64 dev "${E2E_ID}v0" nodad

# --- the differential table ----------------------------------------------------
# Rows: protocol source destination source-port destination-port flags [icmp-type]
S=$SCANNER6
ROWS="tcp $S $HOST6 4000 23 S
tcp $S $HOST6 4000 6005 S
tcp $S $HOST6 4000 1024 S
tcp $S $HOST6 4000 1025 S
tcp $S $HOST6 53 40000 S
tcp $S $HOST6 4000 8080 S
tcp $S $HOST6 4000 40000 A
tcp $S $HOST6 4000 40000 SA
tcp $S $HOST6 4000 40000 R
tcp $S $HOST6 4000 40000 SR
tcp $S $HOST6 4000 40000 F
tcp $S $HOST6 4000 40000 -
udp $S $HOST6 4000 23 -
udp $S $HOST6 4000 1025 -
udp $S $HOST6 53 1025 -
icmp $S $HOST6 0 0 - 128
tcp $PEER6 $HOST6 4000 23 S
tcp $PEER6 $HOST6 4000 40000 S
tcp $S 2001:db8::11 4000 23 S
tcp $S 2001:db8::11 4000 40000 S
tcp 2001:db8::11 $HOST6 4000 23 S
tcp ::192.0.2.1 $HOST6 4000 23 S
tcp fe80::99 $HOST6 4000 23 S"

# One datagram of the row, from the attacker's side.
send_row() {  # protocol source destination sport dport flags [icmp-type]
  local args=(-6 -Pn -n --max-retries 0 -S "$2" -e "${E2E_ID}a0")
  case $1 in
    tcp)
      args+=(-g "$4" -p "$5")
      case $6 in
        S) args+=(-sS) ;;
        A) args+=(-sA) ;;
        F) args+=(-sF) ;;
        -) args+=(-sN) ;;
        SA) args+=(-sS --scanflags SYNACK) ;;
        R) args+=(-sS --scanflags RST) ;;
        SR) args+=(-sS --scanflags SYNRST) ;;
      esac
      ;;
    udp) args+=(-sU -g "$4" -p "$5") ;;
    # An echo request, not a neighbour solicitation, finds the host.
    icmp) args=(-6 -sn -PE -n --disable-arp-ping --max-retries 0 -S "$2" -e "${E2E_ID}a0") ;;
  esac
  e2e_attacker timeout 10 nmap "${args[@]}" "$3" >/dev/null 2>&1
}

held6() { e2e_victim nft get element inet gravlok_hold held6 "{ $1 }" >/dev/null 2>&1; }

differential() { e2e_hold_differential held6 1- "every IPv6 row" "$1"; }

BASE="MA 192.0.2.10
MA $HOST6
BR 6000 6010
SP 53
AP 8080 partner
NB 2001:db8:b::/48
KH on"
differential "$BASE
BP 23
RA on"
differential "$BASE
BP 23
BP 0
RA off"

# --- the held datagram passes on, later ones do not -----------------------------
counter() { e2e_victim nft list counter inet gravlok_hold "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
e2e_victim nft flush set inet gravlok_hold held6
drops=$(counter held_drops)
send_row tcp "$SECOND6" "$HOST6" 4000 23 S
send_row tcp "$SECOND6" "$HOST6" 4000 80 S
e2e_check "a held IPv6 source's later datagram is dropped" test "$(counter held_drops)" = "$((drops + 1))"
e2e_check "HoldFW --report names the held IPv6 source" \
  bash -c 'grep -qE "^seen6 $1 [0-9]+$" <<<"$2"' _ "$SECOND6" "$(e2e_victim "$HOLD_FW" --report 2>/dev/null)"

# --- neighbours: discovery and listener reports hold nobody ---------------------
# Every ICMPv6 datagram marked, and the victim's link-local address named, so
# that only the type spares them. Each side reaches the other by a closed
# port's answer (an echo would be held now, as the daemon judges it).
LINK6=$(ip -n "$E2E_VICTIM" -6 addr show dev "${E2E_ID}v0" scope link | sed -n 's/.*inet6 \([0-9a-f:]*\)\/.*/\1/p')
printf '%s\nBP 0\nBP 23\nRA on\nMA %s\n' "$BASE" "$LINK6" >"$E2E_WORK/neighbours.conf"
"$JUDGE" --policy "$E2E_WORK/neighbours.conf" | e2e_victim "$HOLD_FW"
e2e_victim nft flush set inet gravlok_hold held6
holds=$(counter holds)
e2e_victim ip -6 neigh flush dev "${E2E_ID}v0"
e2e_attacker ip -6 neigh flush dev "${E2E_ID}a0"
# A fresh address joins its solicited-node group: listener reports.
ip -n "$E2E_ATTACKER" addr add 2001:db8::30/64 dev "${E2E_ID}a0"
reaches() {  # namespace interface source destination
  "e2e_$1" nmap -6 -sS -Pn -n --max-retries 2 -p 22 -e "$2" -S "$3" "$4" 2>/dev/null | grep -q '^22/tcp *closed'
}
e2e_check "the victim reaches its neighbour" \
  e2e_wait 5 reaches victim "${E2E_ID}v0" "$HOST6" "$E2E_ATTACKER_ADDRESS6"
e2e_check "the neighbour reaches the victim" \
  e2e_wait 5 reaches attacker "${E2E_ID}a0" "$E2E_ATTACKER_ADDRESS6" "$HOST6"
e2e_check "the neighbour's fresh address reaches the victim" \
  e2e_wait 5 reaches attacker "${E2E_ID}a0" 2001:db8::30 "$HOST6"
sleep 1
e2e_check "neighbour discovery and listener reports hold nobody" test "$(counter holds)" = "$holds"
e2e_check "the held set is empty" \
  test -z "$(e2e_victim nft list set inet gravlok_hold held6 | grep -o '2001:db8[0-9a-f:]*\|fe80[0-9a-f:]*')"

# --- UnBlockIP6 takes a held source out ----------------------------------------
e2e_install_system || { e2e_fail "make install into the namespace"; e2e_finish; }
send_row tcp "$SECOND6" "$HOST6" 4000 23 S
e2e_check "the source is held" e2e_wait 2 held6 "$SECOND6"
"$JUDGE" --policy "$E2E_WORK/neighbours.conf" | e2e_victim "$HOLD_FW"
e2e_check "a reload in place keeps the held IPv6 source" held6 "$SECOND6"
e2e_check "UnBlockIP6 of its /64 succeeds" e2e_victim /sbin/gravlok/UnBlockIP6 2001:db8:a::/64
not_held6() { ! held6 "$1"; }
e2e_check "UnBlockIP6 lets the held source go" not_held6 "$SECOND6"

# --- KH off over an IPv6 hold, in place: nothing of IPv6 is left -----------------
printf 'MA 192.0.2.10\nBP 23\nKH on\n' >"$E2E_WORK/ipv4.conf"
"$JUDGE" --policy "$E2E_WORK/ipv4.conf" | e2e_victim "$HOLD_FW"
e2e_check "an IPv4-only policy loaded over an IPv6 hold leaves no IPv6 half" \
  test -z "$(e2e_victim nft list table inet gravlok_hold | grep -E 'prerouting6|input6|own6|never6|held6|seen6|ip6')"
e2e_check "and the IPv4 hold stays" bash -c 'grep -q "set held" <<<"$1"' _ "$(e2e_victim nft list table inet gravlok_hold)"

# --- the scan, counted on the scanner's side --------------------------------------
e2e_victim /sbin/gravlok/InitFW </dev/null
CONF="MA 192.0.2.10
MA $HOST6
BP 23
BR 6000 6010
SP 53
RA on"
# Every answer of the victim that reaches the scanner: SYN+ACK or RST.
e2e_attacker nft -f - <<EOF_NFT
table inet scanner {
  counter answers { }
  chain input {
    type filter hook input priority 0; policy accept;
    ip6 saddr $HOST6 tcp flags & (syn | ack) == syn | ack counter name answers
    ip6 saddr $HOST6 tcp flags & rst == rst counter name answers
  }
}
EOF_NFT
answers() { e2e_attacker nft list counter inet scanner answers | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
blocked64() { e2e_inside /sbin/gravlok/gravlok-ctl dump6 2>/dev/null | cut -d' ' -f1 | grep -qx 2001:db8:a::/64; }
scan() {  # configuration's KH line
  printf '%s\n%s\n' "$CONF" "$1" | e2e_write /sbin/gravlok/gravlok.conf
  E2E_GRAVLOK=/sbin/gravlok/gravlok e2e_start_gravlok || { e2e_fail "gravlok started"; return 1; }
  e2e_attacker nft reset counter inet scanner answers >/dev/null
  e2e_attacker nmap -6 -sS -T4 --max-retries 0 --host-timeout 15s -Pn -n -S "$SCANNER6" -e "${E2E_ID}a0" \
    -p 1-5000 "$HOST6" >/dev/null 2>&1
  SCAN_ANSWERS=$(answers)
  e2e_check "the daemon blocks the scanner's /64 [$1]" e2e_wait 10 blocked64
  e2e_stop_gravlok
  # The next run starts from nobody blocked.
  e2e_inside sh -c 'rm -f /sbin/gravlok/blacklist /sbin/gravlok/blacklist6*'
  e2e_victim /sbin/gravlok/InitFW </dev/null
  e2e_inside sh -c ': >/var/log/gravlok'
}
scan "KH off"
without=$SCAN_ANSWERS
e2e_check "without the hold the IPv6 scanner is answered many times" test "${without:-0}" -gt 20
scan "KH on"
with=$SCAN_ANSWERS
echo "answers the IPv6 scanner saw: $with with the hold, $without without"
# As over IPv4: answers before the first offending probe count too.
few_answers() { [ "${with:-999}" -le 20 ] && [ $(( ${with:-999} * 4 )) -le "${without:-0}" ]; }
e2e_check "with the hold the IPv6 scanner is answered a few times at most" few_answers
e2e_finish
