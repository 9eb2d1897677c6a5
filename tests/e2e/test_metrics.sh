#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# The metrics as Prometheus gets them: gravlok with a METRICS line writes its
# file into the node exporter's textfile directory; the real node exporter,
# started here on a loopback port of the victim's namespace, serves it; after
# two blocks (one of whose BlockIP fails once, then holds when tried again), traffic that no rule blocks and a
# flood the stopped daemon cannot read (so the kernel drops it), the scraped
# series hold those counts. Without the line, nothing is written there.
source "$(dirname "$0")/lib.sh"
e2e_require hping3 curl prometheus-node-exporter

e2e_setup
e2e_install_recording_scripts
# A BlockIP that fails for one address, the first time only.
e2e_inside sh -c 'cat >/sbin/gravlok/BlockIP && chmod 0755 /sbin/gravlok/BlockIP' <<'EOS'
#!/bin/sh
echo "BlockIP $*" >>/sbin/gravlok/commands.log
[ "$1" != 192.0.2.21 ] && exit 0
[ -e /sbin/gravlok/failed-once ] && exit 0
: >/sbin/gravlok/failed-once
exit 1
EOS
e2e_install_dns_skelk
TEXTFILES=/var/lib/prometheus/node-exporter
e2e_inside mkdir -p "$TEXTFILES"
FLOOD=$E2E_BUILD_DIR/bin/gravlok-test-flood
PORT=19100

# --- Without the line: nothing written ----------------------------------------------
printf 'MA 192.0.2.10\nBP 23\n' | e2e_write /sbin/gravlok/gravlok.conf
e2e_start_gravlok || e2e_fail "gravlok starts"
sleep 2
e2e_check "without a METRICS line nothing is written" test -z "$(e2e_inside ls -A "$TEXTFILES")"
e2e_stop_gravlok

# --- With it --------------------------------------------------------------------------
printf 'MA 192.0.2.10\nBP 23\nMETRICS\n' | e2e_write /sbin/gravlok/gravlok.conf
e2e_inside rm -f /sbin/gravlok/blacklist /sbin/gravlok/commands.log
e2e_start_gravlok || e2e_fail "gravlok starts with METRICS"
pid=$E2E_GRAVLOK_PID
e2e_check "the first pass writes the file" e2e_wait 5 e2e_inside test -s "$TEXTFILES/gravlok.prom"
e2e_check "it is readable by the exporter's user" test "$(e2e_inside stat -c %a "$TEXTFILES/gravlok.prom")" = 644

nsenter --mount="/proc/$E2E_HOLDER/ns/mnt" --net="/run/netns/$E2E_VICTIM" -- \
  prometheus-node-exporter --web.listen-address=127.0.0.1:$PORT --collector.disable-defaults \
  --collector.textfile --collector.textfile.directory="$TEXTFILES" >"$E2E_WORK/exporter.log" 2>&1 &
E2E_PIDS+=("$!")
scrape() { e2e_victim curl -sf "http://127.0.0.1:$PORT/metrics"; }
e2e_check "the node exporter answers" e2e_wait 10 scrape

# Two blocks by BP 23; the second's BlockIP fails, and holds when it is tried
# again a second later. One datagram no rule blocks.
syn() { e2e_attacker hping3 -q -S -c 1 -p "$2" -a "$1" "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1; }
syn 192.0.2.20 23
syn 192.0.2.21 23
syn 192.0.2.22 80
e2e_check "both blocks were made, the failed one tried again" e2e_wait 8 sh -c \
  "nsenter --mount=/proc/$E2E_HOLDER/ns/mnt grep -c '^BlockIP' /sbin/gravlok/commands.log | grep -qx 3"
# A flood while the daemon is stopped: its TCP socket's queue overflows.
kill -STOP "$pid"
e2e_attacker "$FLOOD" --dst "$E2E_VICTIM_ADDRESS" --dport 80 --src 198.51.100.1 --src-count 200 --rate 0 \
  --count 40000 --seconds 10 >/dev/null
# The drops column of the TCP raw socket of the victim's namespace: the daemon's alone.
kernel_drops() { e2e_victim awk 'NR > 1 && $2 ~ /:0006$/ {print $NF}' /proc/net/raw; }
drops=$(kernel_drops)
kill -CONT "$pid"
e2e_check "the kernel dropped part of the flood" test "${drops:-0}" -gt 0

value() { scrape | awk -v s="$1" '$1 == s {print $2}'; }
has_value() { [ "$(value "$1")" = "$2" ]; }
# The next write, within 15 s, holds all of it.
BP='gravlok_blocks_made_total{family="ipv4",origin="rule",rule="blocked_port"}'
e2e_check "blocks made by BP 23: 2" e2e_wait 20 has_value "$BP" 2
e2e_check "the exporter read the file without error" has_value node_textfile_scrape_error 0
e2e_check "blocks held: 2" has_value 'gravlok_blocks{family="ipv4"}' 2
e2e_check "BlockIP ended three times" e2e_wait 20 has_value 'gravlok_commands_total{program="BlockIP"}' 3
e2e_check "once failed" has_value 'gravlok_command_failures_total{program="BlockIP"}' 1
e2e_check "InitFW ran once, well" has_value 'gravlok_commands_total{program="InitFW"}' 1
e2e_check "the kernel's drops of the TCP socket as it counts them" \
  has_value 'gravlok_socket_drops_total{family="ipv4",protocol="tcp"}' "$drops"
e2e_check "nothing dropped of the UDP socket" has_value 'gravlok_socket_drops_total{family="ipv4",protocol="udp"}' 0
tcp=$(value 'gravlok_datagrams_total{protocol="tcp"}')
e2e_check "TCP datagrams read: the three SYNs and some of the flood, no more than was sent (${tcp:-none})" \
  test "${tcp:-0}" -gt 3 -a "${tcp:-0}" -le 40003
e2e_check "the fleet is off" has_value 'gravlok_fleet_link_state{state="off"}' 1
e2e_check "no temporary file is left" test -z "$(e2e_inside ls -A "$TEXTFILES" | grep -v '^gravlok.prom$')"

e2e_finish
