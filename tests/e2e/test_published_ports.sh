#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# A container host: a "container" namespace behind the victim, two published
# ports made by destination NAT as a container engine writes them
# (iptables-nft tables ip/ip6 nat and filter, DOCKER, DOCKER-USER, FORWARD).
# A scan of the published ports is judged and blocks its source, which then
# reaches no container; the container's own connections and their replies are
# never judged; the engine's tables written again after gravlok's change
# nothing; a flood of new flows leaves the loop answering and drops nothing
# of the raw sockets' datagrams.
source "$(dirname "$0")/lib.sh"
e2e_require nmap hping3 nft python3 iptables-nft-restore ip6tables-nft-restore

e2e_setup
e2e_setup_ipv6
C=${E2E_ID}c
ip netns add "$C"
trap 'status=$?; ip netns del "$C" 2>/dev/null; (exit $status); e2e_teardown' EXIT
e2e_container() { ip netns exec "$C" "$@"; }
ip link add "${E2E_ID}d0" type veth peer name "${E2E_ID}c0"
ip link set "${E2E_ID}d0" netns "$E2E_VICTIM"
ip link set "${E2E_ID}c0" netns "$C"
e2e_container sysctl -qw net.ipv6.conf.all.disable_ipv6=0
ip -n "$E2E_VICTIM" addr add 172.17.0.1/16 dev "${E2E_ID}d0"
ip -n "$E2E_VICTIM" addr add fd00:17::1/64 dev "${E2E_ID}d0" nodad
ip -n "$C" addr add 172.17.0.2/16 dev "${E2E_ID}c0"
ip -n "$C" addr add fd00:17::2/64 dev "${E2E_ID}c0" nodad
for ns in "$E2E_VICTIM:${E2E_ID}d0" "$C:${E2E_ID}c0"; do ip -n "${ns%%:*}" link set "${ns#*:}" up; done
ip -n "$C" link set lo up
ip -n "$C" route add default via 172.17.0.1
ip -n "$C" -6 route add default via fd00:17::1
ip netns exec "$E2E_VICTIM" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
# A scanner of its own, and a route into the containers' network (the router's case).
SCANNER=192.0.2.21
SCANNER6=2001:db8::21
ip -n "$E2E_ATTACKER" addr add "$SCANNER/24" dev "${E2E_ID}a0"
ip -n "$E2E_ATTACKER" addr add "$SCANNER6/64" dev "${E2E_ID}a0" nodad
ip -n "$E2E_ATTACKER" route add 172.17.0.0/16 via "$E2E_VICTIM_ADDRESS"

# The engine's tables: published 80 -> the container's 80, 8443 -> its 443.
D=${E2E_ID}d0
engine_rules() {  # family: 4 or 6
  local c=172.17.0.2 net=172.17.0.0/16 to=172.17.0.2
  [ "$1" = 6 ] && { c=fd00:17::2; net=fd00:17::/64; to=[fd00:17::2]; }
  cat <<EOF_RULES
*nat
:PREROUTING ACCEPT [0:0]
:INPUT ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
:POSTROUTING ACCEPT [0:0]
:DOCKER - [0:0]
-A PREROUTING -m addrtype --dst-type LOCAL -j DOCKER
-A POSTROUTING -s $net ! -o $D -j MASQUERADE
-A DOCKER -i $D -j RETURN
-A DOCKER ! -i $D -p tcp -m tcp --dport 80 -j DNAT --to-destination $to:80
-A DOCKER ! -i $D -p tcp -m tcp --dport 8443 -j DNAT --to-destination $to:443
COMMIT
*filter
:INPUT ACCEPT [0:0]
:FORWARD DROP [0:0]
:OUTPUT ACCEPT [0:0]
:DOCKER - [0:0]
:DOCKER-USER - [0:0]
-A FORWARD -j DOCKER-USER
-A FORWARD -o $D -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT
-A FORWARD -o $D -j DOCKER
-A FORWARD -i $D ! -o $D -j ACCEPT
-A DOCKER -d $c/$([ "$1" = 6 ] && echo 128 || echo 32) ! -i $D -o $D -p tcp -m tcp --dport 80 -j ACCEPT
-A DOCKER -d $c/$([ "$1" = 6 ] && echo 128 || echo 32) ! -i $D -o $D -p tcp -m tcp --dport 443 -j ACCEPT
-A DOCKER-USER -j RETURN
COMMIT
EOF_RULES
}
engine_rules 4 >"$E2E_WORK/rules4"
engine_rules 6 >"$E2E_WORK/rules6"
# As an engine's restart does: its tables written anew, nothing of others touched.
engine_starts() {
  e2e_victim iptables-nft-restore "$E2E_WORK/rules4" && e2e_victim ip6tables-nft-restore "$E2E_WORK/rules6"
}
engine_starts || { e2e_fail "the engine's tables load"; e2e_finish; }

# The container's services, and a service of the attacker's the container uses.
SERVE='import socket,sys
s=socket.socket(socket.AF_INET6); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,0); s.bind(("::",int(sys.argv[1]))); s.listen(64)
while True:
  c,a=s.accept(); c.sendall(b"ok"); c.close()'
# ip netns exec becomes the server: its pid is the one to end.
for port in 80 443; do ip netns exec "$C" python3 -c "$SERVE" "$port" & E2E_PIDS+=($!); done
ip netns exec "$E2E_ATTACKER" python3 -c "$SERVE" 9000 &
E2E_PIDS+=($!)
# reach SIDE SOURCE ADDRESS PORT: a connection from SOURCE gets the service's word.
reach() {
  "e2e_$1" timeout 3 python3 -c 'import socket,sys
s=socket.create_connection((sys.argv[2],int(sys.argv[3])),2,(sys.argv[1],0)); sys.exit(s.recv(2)!=b"ok")' "$2" "$3" "$4" \
    2>/dev/null
}
unreached() { ! reach "$@"; }
logged_block() { e2e_messages /var/log/gravlok | grep -q "^Blocked $1"; }
e2e_wait 5 reach attacker 192.0.2.20 192.0.2.10 80 || e2e_fail "the published port answers before gravlok starts"

e2e_install_system || { e2e_fail "make install into the namespace"; e2e_finish; }
e2e_write /sbin/gravlok/gravlok.conf <<'EOF_CONF'
MA 192.0.2.10
MA 2001:db8::10
BP 23
RA on
KH on
EOF_CONF
ctl() { e2e_inside /sbin/gravlok/gravlok-ctl "$@"; }
blocked_lines() { e2e_messages /var/log/gravlok | grep -c '^Blocked '; }
judged() { ctl status | sed -n 's/^published ports: \([0-9]*\) forwarded datagrams judged, \([0-9]*\) lost$/\1 \2/p'; }

E2E_GRAVLOK=/sbin/gravlok/gravlok e2e_start_gravlok || { e2e_fail "gravlok started"; e2e_finish; }
e2e_check "the published ports are watched" test -n "$(judged)"

# --- the container's own connections, and visitors of a low published port ------
e2e_check "the container reaches the outside (IPv4)" reach container 172.17.0.2 192.0.2.20 9000
e2e_check "the container reaches the outside (IPv6)" reach container fd00:17::2 2001:db8::20 9000
e2e_check "a visitor reaches the published port 80 (IPv4)" reach attacker 192.0.2.20 192.0.2.10 80
e2e_check "a visitor reaches the published port 80 (IPv6)" reach attacker 2001:db8::20 2001:db8::10 80
e2e_check "none of it blocks anybody" test "$(blocked_lines)" = 0
e2e_check "the visits are judged, the container's connections not" test "$(judged)" = "2 0"

# --- the engine started again after gravlok ---------------------------------------
engine_starts
e2e_check "the engine restarted, its forwarding works" reach attacker 192.0.2.20 192.0.2.10 80
e2e_check "and gravlok's table is whole" e2e_victim /sbin/gravlok/CheckFW

# --- a scan of the published ports -----------------------------------------------
e2e_attacker nft -f - <<'EOF_NFT'
table inet scanner {
  counter answers { }
  chain input {
    type filter hook input priority 0; policy accept;
    tcp flags & (syn | ack) == syn | ack counter name answers
    tcp flags & rst == rst counter name answers
  }
}
EOF_NFT
answers() { e2e_attacker nft list counter inet scanner answers | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
scan_blocks() {  # source family destination
  e2e_attacker nft reset counter inet scanner answers >/dev/null
  e2e_attacker nmap "-$2" -sS -Pn -n --max-retries 1 -S "$1" -e "${E2E_ID}a0" -p 8443,80 "$3" >/dev/null 2>&1
  e2e_check "the scan from $1 is judged and blocks it" \
    e2e_wait 10 logged_block "$1[(/].*(8443)"
  local n; n=$(answers)
  echo "answers the scanner $1 saw: $n"
  e2e_check "with the hold the scan of $1 is answered a few times at most" test "${n:-99}" -le 3
}
scan_blocks "$SCANNER" 4 192.0.2.10
scan_blocks "$SCANNER6" 6 2001:db8::10
e2e_check "a blocked source reaches no published port (IPv4)" unreached attacker $SCANNER 192.0.2.10 80
e2e_check "a blocked source reaches no published port (IPv6)" unreached attacker $SCANNER6 2001:db8::10 80
e2e_check "nor a container routed to (the router's case)" unreached attacker $SCANNER 172.17.0.2 80
e2e_check "while another source is routed to it" reach attacker 192.0.2.20 172.17.0.2 80

# --- the engine started again, gravlok's blocks stay --------------------------------
engine_starts
e2e_check "after the engine's restart the blocked source still reaches nothing" \
  unreached attacker $SCANNER 192.0.2.10 80
e2e_check "and the others are forwarded" reach attacker 192.0.2.20 192.0.2.10 80

# --- the drop before routing is checked and mended like the rest of the table ----
# (The kernel's hold still holds the scanner for some seconds: let go first.)
e2e_victim nft flush set inet gravlok_hold held
e2e_victim nft flush chain inet gravlok prerouting
e2e_check "a flushed prerouting chain lets the blocked source through to the container" \
  reach attacker "$SCANNER" 192.0.2.10 80
e2e_victim /sbin/gravlok/CheckFW >/dev/null
e2e_check "CheckFW mends it" e2e_victim /sbin/gravlok/CheckFW
e2e_check "after which the blocked source reaches nothing again" unreached attacker "$SCANNER" 192.0.2.10 80

# --- a flood of new flows to a published port ------------------------------------
e2e_attacker timeout 5 hping3 -q -S -p 80 -s 20000 -a 192.0.2.20 -i u100 -c 20000 192.0.2.10 >/dev/null 2>&1 &
flood=$!
sleep 1
started=$(date +%s%N)
e2e_victim kill -HUP "$E2E_GRAVLOK_PID"
logging_on() { e2e_logged /var/log/gravlok "Packet Logging ON"; }
e2e_check "during the flood a signal is acted on at once" e2e_wait 2 logging_on
echo "signal acted on after $(( ($(date +%s%N) - started) / 1000000 )) ms"
answers_status() { ctl status >/dev/null; }
e2e_check "during the flood gravlok-ctl answers" answers_status
# Datagrams to the host itself during the flood: each reaches the rules.
e2e_attacker hping3 -q -S -p 23 -c 1 -a 192.0.2.30 192.0.2.10 >/dev/null 2>&1
e2e_check "a datagram to the host's own port is judged meanwhile" \
  e2e_wait 10 logged_block "192.0.2.30(.*(23)"
wait "$flood"
flood_judged() { local j; j=$(judged); [ "${j%% *}" -gt 1000 ]; }
e2e_check "the flood's flows were judged" e2e_wait 10 flood_judged
ctl status | grep '^published ports'
e2e_check "nobody of the flood is blocked (port 80 is open to all)" test "$(e2e_messages /var/log/gravlok | grep -c '^Blocked 192.0.2.20(')" = 0
e2e_finish
