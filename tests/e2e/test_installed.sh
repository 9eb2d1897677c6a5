#!/bin/bash
# The installed system against the real packet filter: a scan puts the
# attacker into the nftables set and later connections fail; a stored block
# whose time runs out is lifted; gravlok-ctl lifts and sets a block; after
# SIGKILL a restart renews every block.
source "$(dirname "$0")/lib.sh"
e2e_require nmap hping3 nft

e2e_setup
e2e_install_system || { e2e_fail "make install into the namespace"; e2e_finish; }
e2e_write /sbin/gravlok/gravlok.conf <<'EOF_CONF'
MA 192.0.2.10
SP 53
BP 23
EOF_CONF
# A block stored by an earlier run, with three seconds left.
e2e_inside sh -c 'printf "192.0.2.30\0\0\0\0\0\0\3\0\0\0" >/sbin/gravlok/blacklist && chmod 600 /sbin/gravlok/blacklist'

in_set() { e2e_victim nft list set inet gravlok blocked 2>/dev/null | grep -qw "$1"; }
answered() { e2e_attacker hping3 -c 1 -S -p 80 "$E2E_VICTIM_ADDRESS" 2>&1 | grep -q ' 1 packets received'; }

e2e_check "the attacker is answered before the scan" answered
E2E_GRAVLOK=/sbin/gravlok/gravlok e2e_start_gravlok || { e2e_fail "installed gravlok started"; e2e_finish; }
e2e_check "a stored block is renewed at start-up" in_set 192.0.2.30

e2e_attacker nmap -sS -Pn -n --max-retries 0 -p 20-25,80 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
e2e_check "the scan puts the attacker into the set" e2e_wait 10 in_set 192.0.2.20
not_answered() { ! answered; }
e2e_check "a new connection from the attacker fails" not_answered

not_in_set() { ! in_set "$1"; }
e2e_check "the expired block is lifted from the set" e2e_wait 10 not_in_set 192.0.2.30
e2e_check "and logged" e2e_logged /var/log/gravlok "Unblocked 192.0.2.30"
e2e_check "the attacker stays blocked" in_set 192.0.2.20

# The installed gravlok-ctl and the shipped scripts, with the daemon running.
ctl() { e2e_inside /sbin/gravlok/gravlok-ctl "$@" >/dev/null; }
e2e_check "gravlok-ctl unblock is carried out" ctl unblock 192.0.2.20
e2e_check "the attacker leaves the set" e2e_wait 10 not_in_set 192.0.2.20
e2e_check "and is answered again" answered
e2e_check "gravlok-ctl block is carried out" ctl block 192.0.2.20
e2e_check "the attacker is in the set again" e2e_wait 10 in_set 192.0.2.20

kill -KILL "$E2E_GRAVLOK_PID"
e2e_wait 5 sh -c "! kill -0 $E2E_GRAVLOK_PID 2>/dev/null"
e2e_victim nft flush set inet gravlok blocked   # as after a reboot
e2e_check "the set is empty after the flush" not_in_set 192.0.2.20
e2e_inside rm -f /var/run/gravlok.pid
E2E_GRAVLOK=/sbin/gravlok/gravlok e2e_start_gravlok || { e2e_fail "restart after SIGKILL"; e2e_finish; }
e2e_check "a restart puts every stored block back" in_set 192.0.2.20
e2e_check "InitFW leaves one rule" test "$(e2e_victim nft list chain inet gravlok input | grep -c drop)" = 1

e2e_finish
