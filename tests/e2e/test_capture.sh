#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# Start-up, the pid file, SIGHUP switching the packet log, and real TCP, UDP
# and ICMP datagrams from another host showing up as T, U and I lines.
source "$(dirname "$0")/lib.sh"
e2e_require hping3

e2e_setup
e2e_install_recording_scripts
e2e_install_dns_skelk
e2e_write /sbin/gravlok/gravlok.conf <<'EOF_CONF'
# The victim's address; nothing is marked, so nothing is blocked.
MA 192.0.2.10
EOF_CONF

e2e_start_gravlok || { e2e_fail "gravlok started and wrote its pid file"; e2e_finish; }
e2e_check "starting process prints the banner" test "$E2E_GRAVLOK_OUTPUT" = "Gravlok Activated..."
e2e_check "starting process ends with status 0" test "$E2E_GRAVLOK_STATUS" = 0
e2e_check "daemon runs with the pid of its pid file" kill -0 "$E2E_GRAVLOK_PID"

expected_start="Gravlok Activated...
Firewall Defaults Initializing...
Blocking 0 stored entries
Gravlok running - Process ID=$E2E_GRAVLOK_PID"
e2e_check "start-up lines in order" test "$(e2e_messages /var/log/gravlok)" = "$expected_start"
e2e_check "InitFW ran once" test "$(e2e_read /sbin/gravlok/commands.log)" = "InitFW "
e2e_check "stamp has the log line shape" \
  e2e_inside sh -c 'head -n1 /var/log/gravlok | grep -Eq "^[0-9]{2}/[0-9]{2}/[0-9]{2} [ 1][0-9]:[0-9]{2} [AP]M  Gravlok Activated[.][.][.]$"'

kill -HUP "$E2E_GRAVLOK_PID"
e2e_check "SIGHUP switches the packet log on" \
  e2e_wait 5 e2e_logged /var/log/gravlok "Packet Logging ON"

e2e_attacker hping3 -q -c 1 -S -s 40000 -k -p 80 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
e2e_attacker hping3 -q -2 -c 1 -s 40001 -k -p 53 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
e2e_attacker hping3 -q -1 -c 1 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1

has_packet_line() { e2e_logged /var/log/packets "$1"; }
e2e_check "TCP datagram logged as a T line" \
  e2e_wait 5 has_packet_line "T       192.0.2.20 40000       192.0.2.10    80"
e2e_check "UDP datagram logged as a U line" \
  e2e_wait 5 has_packet_line "U       192.0.2.20 40001       192.0.2.10    53"
e2e_check "ICMP echo request logged as an I line" \
  e2e_wait 5 has_packet_line "I       192.0.2.20       192.0.2.10     8"

kill -HUP "$E2E_GRAVLOK_PID"
e2e_check "second SIGHUP switches it off" \
  e2e_wait 5 e2e_logged /var/log/gravlok "Packet Logging OFF"
lines=$(e2e_read /var/log/packets | wc -l)
e2e_attacker hping3 -q -c 1 -S -s 40002 -k -p 80 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
# A datagram from a new source after it: once that source reaches the resolver
# state, the daemon has judged the one before it too.
e2e_attacker hping3 -q -c 1 -S -a 192.0.2.99 -s 40003 -k -p 80 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
marker_handled() { e2e_inside grep -q '192\.0\.2\.99' /sbin/gravlok/state; }
e2e_check "a later datagram was handled" e2e_wait 5 marker_handled
e2e_check "no packet line while the log is off" test "$(e2e_read /var/log/packets | wc -l)" = "$lines"
e2e_check "the source was handed to the resolver" \
  e2e_inside grep -q '192\.0\.2\.20' /sbin/gravlok/state
e2e_check "daemon still running" kill -0 "$E2E_GRAVLOK_PID"

# The daemon's one child starts its commands; it holds no raw socket or file of the daemon.
launcher=$(cat "/proc/$E2E_GRAVLOK_PID/task/$E2E_GRAVLOK_PID/children" 2>/dev/null | awk '{print $1}')
e2e_check "the command launcher runs beside the daemon" test -n "$launcher"
e2e_check "the launcher holds one socket (its channel) and no file of the daemon" \
  test "$(ls -l "/proc/$launcher/fd" 2>/dev/null | grep -c 'socket:')" = 1 -a \
  -z "$(ls -l "/proc/$launcher/fd" 2>/dev/null | grep -E '/sbin/gravlok|/var/log')"
e2e_check "the daemon's standard descriptors lead to /dev/null" \
  test "$(readlink "/proc/$E2E_GRAVLOK_PID/fd/0")$(readlink "/proc/$E2E_GRAVLOK_PID/fd/2")" = "/dev/null/dev/null"

e2e_finish
