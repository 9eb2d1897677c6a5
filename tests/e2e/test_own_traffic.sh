#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# The shipped configuration with blocking on ("WO off"): an answer to a flow
# the victim opened (UDP from port 88 to its client port, the client socket
# closed already) and a client of a service listening on a high port (TCP and
# UDP) are neither blocked nor held by the kernel; the same datagrams to a
# high port without a flow or a socket block and hold their stranger. Without
# "RA flows" and "AP auto" the same answer and the same client are blocked as
# ever, and nothing more is logged.
source "$(dirname "$0")/lib.sh"
e2e_require hping3 nft python3
JUDGE=$E2E_BUILD_DIR/bin/gravlok-test-port-verdict
HOLD_FW=$E2E_BUILD_DIR/bin/HoldFW
[ -x "$JUDGE" ] && [ -x "$HOLD_FW" ] || { echo "FAIL: no $JUDGE or $HOLD_FW (build first)"; exit 1; }

e2e_setup
e2e_setup_ipv6 2001:db8::31 2001:db8::32 2001:db8::33 2001:db8::34 2001:db8::35
e2e_install_system
for n in 31 32 33 34 35 36 37 38 41 42 43 44 45; do ip -n "$E2E_ATTACKER" addr add "192.0.2.$n/24" dev "${E2E_ID}a0"; done

# The victim's services, for both families: TCP on 2222, UDP bound to 40500.
serve() {
  e2e_victim python3 -c '
import socket, time
t = socket.socket(socket.AF_INET6); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0); t.bind(("::", 2222)); t.listen(8)
u = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
u.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0); u.bind(("::", 40500))
time.sleep(30)' >/dev/null 2>&1 &
  E2E_PIDS+=($!)
  listening() { e2e_victim ss -Hltn 'sport = :2222' | grep -q 2222; }
  e2e_wait 5 listening
}
# The victim's client asks PEER on port 88 from its port 40088 and closes the socket.
ask_kerberos() {
  e2e_victim python3 -c '
import socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM); s.bind(("", 40088)); s.connect((sys.argv[1], 88)); s.send(b"as-req"); s.close()' "$1"
}
# IPv6 from the attacker's own addresses, through its sockets: a UDP datagram
# (SOURCE SPORT DPORT), or a connection attempt (SOURCE - DPORT).
send6() {
  e2e_attacker timeout 3 python3 -c '
import socket, sys
source, sport, dport = sys.argv[1], sys.argv[2], int(sys.argv[3])
if sport == "-":
    s = socket.socket(socket.AF_INET6); s.settimeout(1); s.bind((source, 0))
    try: s.connect(("2001:db8::10", dport))
    except OSError: pass
else:
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.bind((source, int(sport))); s.sendto(b"x", ("2001:db8::10", dport))' "$@"
}
udp_from() { e2e_attacker timeout 3 hping3 -q -c 1 --udp -a "$1" -s "$2" -k -p "$3" "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1; }
syn_from() { e2e_attacker timeout 3 hping3 -q -c 1 -S -a "$1" -s 4000 -k -p "$2" "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1; }
blocked() { e2e_messages /var/log/gravlok | grep -q "^Blocked $1("; }
held() { e2e_victim nft get element inet gravlok_hold held "{ $1 }" >/dev/null 2>&1; }

run_rows() {  # what the configuration is called; then: answer client stranger-answer stranger-syn udp-client
  ask_kerberos "$2"
  udp_from "$2" 88 40088
  syn_from "$3" 2222
  udp_from "$6" 4000 40500
  udp_from "$4" 88 40089
  syn_from "$5" 2223
}

# --- the shipped configuration, blocking on ------------------------------------
e2e_inside sh -c 'cat /sbin/gravlok/gravlok.conf - >/sbin/gravlok/gravlok.conf.new && mv /sbin/gravlok/gravlok.conf.new /sbin/gravlok/gravlok.conf' <<<'WO off'
e2e_check "the shipped configuration uses RA flows and AP auto" \
  sh -c "grep -qx 'RA flows' '$E2E_SOURCE_DIR/dist/gravlok.conf' && grep -qx 'AP auto' '$E2E_SOURCE_DIR/dist/gravlok.conf'"
serve
# The kernel's hold alone first, as HoldFW compiles the shipped policy (the
# daemon hands it the interfaces' addresses for "MA auto").
e2e_read /sbin/gravlok/gravlok.conf | sed 's/^MA auto$/MA 192.0.2.10/' >"$E2E_WORK/shipped.conf"
"$JUDGE" --policy "$E2E_WORK/shipped.conf" | e2e_victim "$HOLD_FW" || e2e_fail "HoldFW loads the shipped policy"
run_rows kernel 192.0.2.41 192.0.2.43 192.0.2.42 192.0.2.44 192.0.2.45
e2e_check "the kernel holds the UDP stranger" e2e_wait 2 held 192.0.2.42
e2e_check "the kernel holds the SYN stranger" e2e_wait 2 held 192.0.2.44
for spared in "192.0.2.41 the answer to the victim's own flow" "192.0.2.43 the client of TCP 2222" \
  "192.0.2.45 the client of UDP 40500"; do
  if held "${spared%% *}"; then e2e_fail "the kernel holds ${spared#* }"; else e2e_pass "the kernel holds not ${spared#* }"; fi
done

e2e_start_gravlok || { e2e_fail "gravlok started"; e2e_finish; }
run_rows shipped 192.0.2.31 192.0.2.33 192.0.2.32 192.0.2.34 192.0.2.35
e2e_check "a stranger's UDP from port 88 to a high port without a flow is blocked" e2e_wait 10 blocked 192.0.2.32
e2e_check "a stranger's SYN to a high port where nothing listens is blocked" e2e_wait 10 blocked 192.0.2.34
for spared in "192.0.2.31 the answer to the victim's own flow" "192.0.2.33 the client of TCP 2222" \
  "192.0.2.35 the client of UDP 40500"; do
  if blocked "${spared%% *}"; then e2e_fail "${spared#* } is blocked"; else e2e_pass "${spared#* } is not blocked"; fi
done
# The same over IPv6 (the daemon's rows; the hold takes IPv6 from MA lines only).
ask_kerberos 2001:db8::31
send6 2001:db8::31 88 40088
send6 2001:db8::33 - 2222
send6 2001:db8::35 4000 40500
send6 2001:db8::32 88 40089
send6 2001:db8::34 - 2223
e2e_check "IPv6: a stranger's UDP from port 88 to a high port without a flow is blocked" e2e_wait 10 blocked 2001:db8::32/128
e2e_check "IPv6: a stranger's connection to a high port where nothing listens is blocked" e2e_wait 10 blocked 2001:db8::34/128
for spared in "2001:db8::31 the answer to the victim's own flow" "2001:db8::33 the client of TCP 2222" \
  "2001:db8::35 the client of UDP 40500"; do
  if e2e_messages /var/log/gravlok | grep -q "^Blocked ${spared%% *}/"; then
    e2e_fail "IPv6: ${spared#* } is blocked"
  else
    e2e_pass "IPv6: ${spared#* } is not blocked"
  fi
done
e2e_stop_gravlok

# --- the same datagrams without the new forms -------------------------------------
e2e_inside rm -f /sbin/gravlok/blacklist /sbin/gravlok/blacklist6
e2e_victim /sbin/gravlok/InitFW </dev/null
e2e_inside sh -c ': >/var/log/gravlok'
e2e_write /sbin/gravlok/gravlok.conf <<'EOF_CONF'
MA 192.0.2.10
SP 53
BP 23
EOF_CONF
e2e_start_gravlok || { e2e_fail "gravlok started again"; e2e_finish; }
run_rows specified 192.0.2.36 192.0.2.37 192.0.2.32 192.0.2.34 192.0.2.38
for row in "192.0.2.36 the answer from port 88" "192.0.2.37 the client of TCP 2222" "192.0.2.38 the client of UDP 40500"; do
  e2e_check "without the new forms ${row#* } is blocked as ever" e2e_wait 10 blocked "${row%% *}"
done
unexpected=$(e2e_messages /var/log/gravlok | grep -vE '^(Gravlok Activated\.\.\.|Gravlok running - Process ID=[0-9]+|Firewall Defaults Initializing\.\.\.|Blocking 0 stored entries|Blocked 192\.0\.2\.3[2-8]\([0-9]+\) -> 192\.0\.2\.10\([0-9]+\))$')
e2e_check "without the new forms nothing else is logged" test -z "$unexpected"
[ -n "$unexpected" ] && printf '  %s\n' "$unexpected"
e2e_stop_gravlok

# --- blocking switched on by WO off, without AP auto: one line names the services -
e2e_write /sbin/gravlok/gravlok.conf <<'EOF_CONF'
MA 192.0.2.10
SP 53
AP 8080 partner
WO off
EOF_CONF
e2e_inside sh -c ': >/var/log/gravlok'
e2e_start_gravlok || { e2e_fail "gravlok started a third time"; e2e_finish; }
told() { e2e_messages /var/log/gravlok | grep -c '^Blocking on while the host listens on high ports that no AP line names (AP auto opens them): TCP 2222, UDP 40500$'; }
e2e_check "WO off without AP auto names the listening high ports once" test "$(told)" = 1
e2e_finish
