# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# shellcheck shell=bash
# The published ports of scripts/bench, sourced by it: a "container"
# namespace behind the victim, ports 3000-3999 of the victim published to it
# by destination NAT as a container engine writes it (iptables-nft).
#
# - The scan: the same nmap SYN scan as scan_phase, with the kernel's hold
#   on, of the published ports and of as many ports of the host's own, from
#   new sources in the same run; answers after the first offending probe,
#   counted on the scanner's side.
# - The cost: CPU time of a sender of one established UDP flow through a
#   published port (the forwarding is done in its system time, on the veth's
#   receive path), per datagram: no gravlok table, gravlok stopped (its
#   table in place), gravlok running.
#
# Uses what scripts/bench defines (say, note, die, row, verdict, median,
# calc, clear_data, install_real_commands, start_gravlok, stop_gravlok,
# scan_answers, in_set, BIN, ROOT, WORK, DETAILS, SCANS).
#
# Addresses: the container 172.17.0.2 behind the victim's 172.17.0.1; the
# scanners 192.0.2.51 .. (published ports) and 192.0.2.61 .. (own ports).

PUBLISHED_PORTS=3000-3999
OWN_PORTS=4000-4999
PUBLISHED_DATAGRAMS=500000
PUBLISHED_RUNS=5

published_setup() {
  PUBLISHED_NS=${E2E_ID}c
  ip netns add "$PUBLISHED_NS" || die "the container's namespace"
  trap 'status=$?; published_teardown; (exit $status); e2e_teardown' EXIT
  ip link add "${E2E_ID}d0" type veth peer name "${E2E_ID}c0"
  ip link set "${E2E_ID}d0" netns "$E2E_VICTIM"
  ip link set "${E2E_ID}c0" netns "$PUBLISHED_NS"
  ip -n "$E2E_VICTIM" addr add 172.17.0.1/16 dev "${E2E_ID}d0"
  ip -n "$PUBLISHED_NS" addr add 172.17.0.2/16 dev "${E2E_ID}c0"
  ip -n "$E2E_VICTIM" link set "${E2E_ID}d0" up
  ip -n "$PUBLISHED_NS" link set "${E2E_ID}c0" up
  ip -n "$PUBLISHED_NS" link set lo up
  ip -n "$PUBLISHED_NS" route add default via 172.17.0.1
  ip netns exec "$E2E_VICTIM" sysctl -qw net.ipv4.ip_forward=1
  local d=${E2E_ID}d0
  e2e_victim iptables-nft-restore <<EOF_RULES || die "the engine's tables"
*nat
:PREROUTING ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
:POSTROUTING ACCEPT [0:0]
:DOCKER - [0:0]
-A PREROUTING -m addrtype --dst-type LOCAL -j DOCKER
-A POSTROUTING -s 172.17.0.0/16 ! -o $d -j MASQUERADE
-A DOCKER -i $d -j RETURN
-A DOCKER ! -i $d -p tcp -m tcp --dport ${PUBLISHED_PORTS/-/:} -j DNAT --to-destination 172.17.0.2
-A DOCKER ! -i $d -p udp -m udp --dport 443 -j DNAT --to-destination 172.17.0.2:443
COMMIT
*filter
:INPUT ACCEPT [0:0]
:FORWARD DROP [0:0]
:OUTPUT ACCEPT [0:0]
:DOCKER - [0:0]
:DOCKER-USER - [0:0]
-A FORWARD -j DOCKER-USER
-A FORWARD -o $d -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT
-A FORWARD -o $d -j DOCKER
-A FORWARD -i $d ! -o $d -j ACCEPT
-A DOCKER -d 172.17.0.2/32 ! -i $d -o $d -j ACCEPT
-A DOCKER-USER -j RETURN
COMMIT
EOF_RULES
}

published_teardown() { [ -n "${PUBLISHED_NS:-}" ] && ip netns del "$PUBLISHED_NS" 2>/dev/null; PUBLISHED_NS=; }

# published_cpu: ns of the sender's CPU per datagram, one flow of
# PUBLISHED_DATAGRAMS to published UDP port 443 (a port no rule of the shipped
# configuration judges, so that the sender is never blocked), answered once
# (so that the flow is known: established) by the container.
published_cpu() {
  ip netns exec "$PUBLISHED_NS" timeout 60 python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0", 443))
d, a = s.recvfrom(2048); s.sendto(b"ok", a)
while True: s.recv(2048)' &
  local sink=$!
  E2E_PIDS+=("$sink")
  sleep 0.3
  e2e_attacker timeout 60 python3 -c 'import socket, resource, sys
n = int(sys.argv[1]); s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(("192.0.2.10", 443)); s.settimeout(2); s.send(b"hello"); s.recv(16)
payload = b"x" * 64
r0 = resource.getrusage(resource.RUSAGE_SELF)
for _ in range(n): s.send(payload)
r1 = resource.getrusage(resource.RUSAGE_SELF)
print("%.0f" % ((r1.ru_stime - r0.ru_stime) * 1e9 / n))' "$PUBLISHED_DATAGRAMS" 2>>"$DETAILS"
  kill "$sink" 2>/dev/null
  wait "$sink" 2>/dev/null
  forget_pid "$sink"
}

published_phase() {
  say "published ports: scans of ${PUBLISHED_PORTS} (published) and ${OWN_PORTS} (the host's), ${SCANS} new sources each, the kernel's hold on; CPU per datagram of an established flow"
  published_setup
  # The cost first, while nobody is blocked: no table, the table alone, the
  # daemon; the kernel's hold off, whose judging of every datagram to the
  # host's address is a cost of its own, not of the published ports.
  { cat "$ROOT/dist/gravlok.conf"; echo "MA $E2E_VICTIM_ADDRESS"; echo "WO off"; echo "KH off"; } |
    e2e_write /sbin/gravlok/gravlok.conf
  clear_data
  install_real_commands
  e2e_victim nft delete table inet gravlok 2>/dev/null
  e2e_victim nft delete table inet gravlok_hold 2>/dev/null
  PUBLISHED_CPU_NONE=() PUBLISHED_CPU_STOPPED=() PUBLISHED_CPU_RUNNING=()
  local i
  for ((i = 0; i < PUBLISHED_RUNS; i++)); do PUBLISHED_CPU_NONE+=("$(published_cpu)"); done
  e2e_victim /sbin/gravlok/InitFW </dev/null >/dev/null 2>&1
  for ((i = 0; i < PUBLISHED_RUNS; i++)); do PUBLISHED_CPU_STOPPED+=("$(published_cpu)"); done
  start_gravlok
  for ((i = 0; i < PUBLISHED_RUNS; i++)); do PUBLISHED_CPU_RUNNING+=("$(published_cpu)"); done
  note "published port, sender's CPU per datagram (ns): no table ${PUBLISHED_CPU_NONE[*]}; stopped ${PUBLISHED_CPU_STOPPED[*]}; running ${PUBLISHED_CPU_RUNNING[*]}"
  stop_gravlok
  { cat "$ROOT/dist/gravlok.conf"; echo "MA $E2E_VICTIM_ADDRESS"; echo "WO off"; echo "KH on"; } >"$WORK/published.conf"
  e2e_write /sbin/gravlok/gravlok.conf <"$WORK/published.conf"
  clear_data
  start_gravlok

  PUBLISHED_AFTER=() OWN_AFTER=()
  local source
  for ((i = 0; i < SCANS; i++)); do
    source=192.0.2.$((51 + i))
    SCAN_PORTS=$PUBLISHED_PORTS scan_answers "$source" "$WORK/published.conf"
    PUBLISHED_AFTER+=("$SCAN_AFTER")
    note "scan of the published ports from $source: $SCAN_AFTER answers after the first offending probe"
    source=192.0.2.$((61 + i))
    SCAN_PORTS=$OWN_PORTS scan_answers "$source" "$WORK/published.conf"
    OWN_AFTER+=("$SCAN_AFTER")
    note "scan of the host's own ports from $source: $SCAN_AFTER answers after the first offending probe"
  done
  blocked_all() { [ "$(in_set '192\.0\.2\.[56]')" -ge $((2 * SCANS)) ]; }
  e2e_wait 10 blocked_all
  PUBLISHED_BLOCKED=$(in_set '192\.0\.2\.5')
  stop_gravlok
  e2e_victim /sbin/gravlok/InitFW </dev/null >/dev/null 2>&1
  published_teardown
  PUBLISHED_MEDIAN=$(median "${PUBLISHED_AFTER[@]}") OWN_MEDIAN=$(median "${OWN_AFTER[@]}")
  PUBLISHED_CPU_RATIO=$(calc "$(median "${PUBLISHED_CPU_RUNNING[@]}") / $(median "${PUBLISHED_CPU_NONE[@]}")")
  PUBLISHED_CPU_RATIO_STOPPED=$(calc "$(median "${PUBLISHED_CPU_RUNNING[@]}") / $(median "${PUBLISHED_CPU_STOPPED[@]}")")
  install_configuration
}

published_rows() {
  row "A scan of published ports learns no more than one of the host's own: nmap -sS -T4 --max-retries 0 of $PUBLISHED_PORTS (published) and of $OWN_PORTS (the host's), new sources, the kernel's hold on: answers after the first offending probe (median of ${SCANS}: ${PUBLISHED_AFTER[*]}; own: ${OWN_AFTER[*]}); published-port scanners blocked" \
    "$PUBLISHED_MEDIAN (own $OWN_MEDIAN); $PUBLISHED_BLOCKED of $SCANS" "≤ the own ports' median; all" \
    "$(verdict "$PUBLISHED_MEDIAN <= $OWN_MEDIAN && $PUBLISHED_BLOCKED == $SCANS")"
  row "CPU per forwarded datagram of an established flow through a published port (the sender's, which forwards it on the veth; the kernel's hold off): no table / gravlok stopped / running, median of ${PUBLISHED_RUNS} runs of $(fmt_int "$PUBLISHED_DATAGRAMS"); running / stopped (running / no table: the table's own cost)" \
    "$(median "${PUBLISHED_CPU_NONE[@]}") / $(median "${PUBLISHED_CPU_STOPPED[@]}") / $(median "${PUBLISHED_CPU_RUNNING[@]}") ns; $(printf '%.3f' "$PUBLISHED_CPU_RATIO_STOPPED") × ($(printf '%.3f' "$PUBLISHED_CPU_RATIO") ×)" \
    "≤ 1.05 ×" "$(verdict "$PUBLISHED_CPU_RATIO_STOPPED <= 1.05")"
}
