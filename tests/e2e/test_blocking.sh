#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# A real SYN scan from another host gets that host blocked exactly once; the
# block survives a restart; the minute's counts reach the statistics file.
source "$(dirname "$0")/lib.sh"
e2e_require nmap hping3

e2e_setup
e2e_install_recording_scripts
e2e_install_dns_skelk
e2e_write /sbin/gravlok/gravlok.conf <<'EOF_CONF'
MA 192.0.2.10
BP 23
BR 6000 6010
SP 53
EOF_CONF

e2e_start_gravlok || { e2e_fail "gravlok started"; e2e_finish; }
e2e_attacker nmap -sS -Pn -n --max-retries 0 -T4 -p 20-25,80,443,6000-6010,8080 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1

blocked_line() { e2e_messages /var/log/gravlok | grep -E '^Blocked 192\.0\.2\.20\([0-9]+\) -> 192\.0\.2\.10\([0-9]+\)$'; }
e2e_check "the scan is blocked" e2e_wait 10 blocked_line
# A datagram from a new source after the scan: once that source reaches the
# resolver state, the daemon has judged every probe before it.
e2e_attacker hping3 -q -c 1 -S -a 192.0.2.99 -s 40003 -k -p 80 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
marker_handled() { e2e_inside grep -q '192\.0\.2\.99' /sbin/gravlok/state; }
e2e_check "a datagram after the scan was handled" e2e_wait 5 marker_handled
e2e_check "exactly one Blocked line" test "$(blocked_line | wc -l)" = 1
e2e_check "exactly one BlockIP run, in the background, for the attacker" \
  test "$(e2e_read /sbin/gravlok/commands.log | grep -c '^BlockIP')" = 1
e2e_check "BlockIP got the attacker's address" e2e_inside grep -qx 'BlockIP 192.0.2.20' /sbin/gravlok/commands.log
e2e_check "one 20-byte record in the blacklist" test "$(e2e_inside stat -c %s /sbin/gravlok/blacklist)" = 20
e2e_check "the record names the attacker" \
  test "$(e2e_inside head -c 16 /sbin/gravlok/blacklist | tr -d '\0')" = "192.0.2.20"
e2e_check "blacklist file has mode 0600" test "$(e2e_inside stat -c %a /sbin/gravlok/blacklist)" = 600

# The first statistics file comes at the first turn of a minute.
tcp_counted() { local n; n=$(e2e_read /sbin/gravlok/gravlok.stats | cut -d' ' -f1); [ "${n:-0}" -gt 0 ]; }
e2e_check "the statistics file holds the minute's TCP count" e2e_wait 125 tcp_counted
e2e_check "statistics line has three numbers" \
  e2e_inside grep -Eqx '[0-9]+ [0-9]+ [0-9]+' /sbin/gravlok/gravlok.stats

e2e_stop_gravlok
e2e_write /sbin/gravlok/commands.log </dev/null
e2e_start_gravlok || { e2e_fail "gravlok restarted"; e2e_finish; }
e2e_check "restart runs InitFW, then BlockIP for the stored address" \
  test "$(e2e_read /sbin/gravlok/commands.log)" = "InitFW 
BlockIP 192.0.2.20"
e2e_check "restart logs the stored entry" e2e_logged /var/log/gravlok "Blocking 1 stored entries"
e2e_check "restart logs the renewed block" e2e_logged /var/log/gravlok "Blocked 192.0.2.20"

e2e_finish
