#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# The kernel's hold: the port rules compiled by HoldFW say yes exactly where
# the daemon's port policy does (one row per branch, each datagram sent for
# real through the victim's packet filter); "KH off" leaves nothing of it; a
# real SYN scan against the running daemon gets almost no answer.
source "$(dirname "$0")/lib.sh"
e2e_require nmap hping3 nft

JUDGE=$E2E_BUILD_DIR/bin/gravlok-test-port-verdict
HOLD_FW=$E2E_BUILD_DIR/bin/HoldFW
[ -x "$JUDGE" ] && [ -x "$HOLD_FW" ] || { echo "FAIL: no $JUDGE or $HOLD_FW (build first)"; exit 1; }

e2e_setup
# An address of the victim that is not one of gravlok's, one on its loopback
# interface, and its default gateway: never held, as the daemon never judges
# them.
ip -n "$E2E_VICTIM" addr add 192.0.2.11/24 dev "${E2E_ID}v0"
ip -n "$E2E_VICTIM" addr add 198.18.7.7/32 dev lo
ip -n "$E2E_VICTIM" route add default via 192.0.2.1

# --- the differential table ----------------------------------------------------
# Rows: protocol source destination source-port destination-port flags [icmp-type]
A=$E2E_ATTACKER_ADDRESS
ROWS="tcp $A 192.0.2.10 4000 23 S
tcp $A 192.0.2.10 4000 6005 S
tcp $A 192.0.2.10 4000 1024 S
tcp $A 192.0.2.10 4000 1025 S
tcp $A 192.0.2.10 4000 0 S
tcp $A 192.0.2.10 53 40000 S
tcp $A 192.0.2.10 4000 8080 S
tcp $A 192.0.2.10 4000 40000 A
tcp $A 192.0.2.10 4000 40000 SA
tcp $A 192.0.2.10 4000 40000 R
tcp $A 192.0.2.10 4000 40000 SR
tcp $A 192.0.2.10 4000 40000 F
tcp $A 192.0.2.10 4000 40000 -
udp $A 192.0.2.10 4000 23 -
udp $A 192.0.2.10 4000 1024 -
udp $A 192.0.2.10 4000 1025 -
udp $A 192.0.2.10 53 1025 -
udp $A 192.0.2.10 4000 8080 -
icmp $A 192.0.2.10 0 0 - 8
icmp $A 192.0.2.10 0 0 - 3
icmp $A 192.0.2.10 0 0 - 11
tcp 192.0.2.10 192.0.2.10 4000 23 S
tcp 203.0.113.5 192.0.2.10 4000 23 S
tcp 203.0.113.5 192.0.2.10 4000 1025 S
tcp 198.51.100.7 192.0.2.10 4000 23 S
tcp 198.51.100.7 192.0.2.10 4000 40000 S
tcp $A 192.0.2.11 4000 23 S
tcp $A 192.0.2.11 4000 40000 S
tcp 127.0.0.1 192.0.2.10 4000 23 S
tcp 127.0.0.1 192.0.2.10 4000 40000 S
tcp 192.0.2.11 192.0.2.10 4000 23 S
tcp 198.18.7.7 192.0.2.10 4000 23 S
udp 198.18.7.7 192.0.2.10 4000 1025 -
tcp 192.0.2.1 192.0.2.10 4000 23 S
tcp 192.0.2.1 192.0.2.10 4000 40000 S"

# One datagram of the row, from the attacker's side.
send_row() {  # protocol source destination sport dport flags [icmp-type]
  local args=(-q -c 1 -a "$2")
  case $1 in
    tcp)
      args+=(-s "$4" -k -p "$5")
      case $6 in *S*) args+=(-S) ;; esac
      case $6 in *A*) args+=(-A) ;; esac
      case $6 in *R*) args+=(-R) ;; esac
      case $6 in *F*) args+=(-F) ;; esac
      ;;
    udp) args+=(--udp -s "$4" -k -p "$5") ;;
    icmp) args+=(--icmp --icmptype "$7") ;;
  esac
  e2e_attacker timeout 3 hping3 "${args[@]}" "$3" >/dev/null 2>&1
}

differential() { e2e_hold_differential held 1-6 "every row" "$1"; }

BASE="MA 192.0.2.10
BR 6000 6010
SP 53
AP 8080 partner
NB 203.0.113.0/24
KH on"
differential "$BASE
BP 23
RA on"
differential "$BASE
BP 23
BP 0
RA off"
# The input chain's questions: no row answers a flow of the victim or reaches
# a socket of it, so the kernel holds where the daemon's rules block.
differential "$BASE
BP 23
RA flows
AP auto"
differential "$BASE
BP 23
NB auto"

# --- the held datagram passes on, later ones do not -----------------------------
counter() { e2e_victim nft list counter inet gravlok_hold "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
e2e_victim nft flush set inet gravlok_hold held
drops=$(counter held_drops)
send_row tcp 198.51.100.8 192.0.2.10 4000 23 S
send_row tcp 198.51.100.8 192.0.2.10 4000 80 S
e2e_check "a held source's later datagram is dropped" test "$(counter held_drops)" = "$((drops + 1))"

# --- off: not one table, set or rule more ---------------------------------------
printf 'MA 192.0.2.10\nBP 23\nKH off\n' >"$E2E_WORK/off.conf"
"$JUDGE" --policy "$E2E_WORK/off.conf" | e2e_victim "$HOLD_FW"
e2e_check "KH off removes the hold" test -z "$(e2e_victim nft list ruleset | grep gravlok_hold)"
e2e_check "KH off leaves no table of its own" test "$(e2e_victim nft list tables | grep -c gravlok_hold)" = 0
printf 'gravlok-port-policy 1\nhold on\nblocked 99999\nend\n' | e2e_victim "$HOLD_FW" 2>/dev/null
e2e_check "a refused policy changes nothing" test "$(e2e_victim nft list tables | grep -c gravlok_hold)" = 0

# --- the scan, counted on the scanner's side --------------------------------------
e2e_install_system
CONF="MA 192.0.2.10
BP 23
BR 6000 6010
SP 53
RA on"
# Every answer of the victim that reaches the scanner: SYN+ACK or RST.
e2e_attacker nft -f - <<'EOF_NFT'
table inet scanner {
  counter answers { }
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr 192.0.2.10 tcp flags & (syn | ack) == syn | ack counter name answers
    ip saddr 192.0.2.10 tcp flags & rst == rst counter name answers
  }
}
EOF_NFT
answers() { e2e_attacker nft list counter inet scanner answers | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
scan() {  # configuration's KH line
  printf '%s\n%s\n' "$CONF" "$1" | e2e_write /sbin/gravlok/gravlok.conf
  e2e_inside rm -f /sbin/gravlok/blacklist
  e2e_start_gravlok || { e2e_fail "gravlok started"; return 1; }
  e2e_attacker nft reset counter inet scanner answers >/dev/null
  # Once the source is blocked every probe goes unanswered and nmap slows
  # down for minutes: the answers that count come in the first milliseconds.
  e2e_attacker nmap -sS -T4 --max-retries 0 --host-timeout 15s -Pn -n -p 1-5000 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
  SCAN_ANSWERS=$(answers)
  blocked() { e2e_messages /var/log/gravlok | grep -qE '^Blocked 192\.0\.2\.20\('; }
  e2e_check "the daemon still blocks the scanner [$1]" e2e_wait 10 blocked
  e2e_stop_gravlok
  # The next run starts from nobody blocked.
  e2e_inside rm -f /sbin/gravlok/blacklist
  e2e_victim /sbin/gravlok/InitFW </dev/null
  e2e_inside sh -c ': >/var/log/gravlok'
}
scan "KH off"
without=$SCAN_ANSWERS
e2e_check "without the hold the scanner is answered many times" test "${without:-0}" -gt 20
scan "KH on"
with=$SCAN_ANSWERS
echo "answers the scanner saw: $with with the hold, $without without"
# Answers before the first offending probe (nmap sends popular ports, most
# of them unjudged, first) and SYN+ACKs the host repeats for an open port
# answered before the hold count too; the bench counts only those after it.
few_answers() { [ "${with:-999}" -le 20 ] && [ $(( ${with:-999} * 4 )) -le "${without:-0}" ]; }
e2e_check "with the hold the scanner is answered a few times at most" few_answers
e2e_finish
