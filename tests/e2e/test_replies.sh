#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# With "RA on", a server the host talks to that answers with a reset (it
# restarted, and the host's next segment finds nothing) is not blocked by the
# high-port rule; a SYN to a high port still is.
source "$(dirname "$0")/lib.sh"
e2e_require hping3

e2e_setup
e2e_install_recording_scripts
e2e_install_dns_skelk
e2e_write /sbin/gravlok/gravlok.conf <<'EOF_CONF'
MA 192.0.2.10
RA on
EOF_CONF

e2e_start_gravlok || { e2e_fail "gravlok started"; e2e_finish; }
blocked() { e2e_messages /var/log/gravlok | grep -q "^Blocked $1("; }
# The database's reset, from its high port to the host's high port.
e2e_attacker hping3 -q -c 1 -R -s 5432 -k -p 40000 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
# Then a scanner's SYN from another address: once it is blocked, the reset
# before it has been judged.
e2e_attacker hping3 -q -c 1 -S -a 192.0.2.99 -s 40003 -k -p 40001 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
e2e_check "a SYN to a high port is blocked" e2e_wait 10 blocked 192.0.2.99
if blocked 192.0.2.20; then e2e_fail "the reset's source was blocked"; else e2e_pass "the reset's source is not blocked"; fi
e2e_finish
