#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# /sbin/gravlok read-only (bind-mounted so) with two stored blocks: the start
# renews both and says on standard error and in the activity log that the
# files cannot be written; a new source is still blocked (BlockIP run, the
# address in the nftables set) and held in memory: with its entry taken out
# of the set, so that its datagrams reach the daemon again, it is blocked
# once, however often it sends.
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/lib.sh"
e2e_require hping3 nft od awk comm

e2e_setup
faults_install_firewall
# BlockIP notes each call outside the read-only directory, then blocks.
e2e_inside sh -c 'mv /sbin/gravlok/BlockIP /sbin/gravlok/BlockIP.real &&
  printf "#!/bin/sh\necho \"BlockIP \$*\" >>/var/log/commands.log\nexec /sbin/gravlok/BlockIP.real \"\$@\"\n" \
    >/sbin/gravlok/BlockIP && chmod 0750 /sbin/gravlok/BlockIP'
faults_install_idle_resolver
faults_write_configuration
for a in 198.51.100.7 203.0.113.9; do
  faults_record "$a"
done | e2e_write /sbin/gravlok/blacklist
e2e_inside sh -c 'mount --bind /sbin/gravlok /sbin/gravlok && mount -o remount,bind,ro /sbin/gravlok'
e2e_check "/sbin/gravlok is read-only" e2e_inside sh -c '! touch /sbin/gravlok/probe 2>/dev/null'

E2E_GRAVLOK_OUTPUT=$(e2e_victim "$E2E_BUILD_DIR/bin/gravlok" 2>"$E2E_WORK/stderr")
e2e_wait 10 e2e_inside test -s /var/run/gravlok.pid || { e2e_fail "gravlok started"; e2e_finish; }
E2E_GRAVLOK_PID=$(e2e_read /var/run/gravlok.pid)
E2E_PIDS+=("$E2E_GRAVLOK_PID")

trouble='Cannot write /sbin/gravlok/blacklist: Read-only file system; records are kept in memory (0 not stored)'
e2e_check "standard error tells the blacklist cannot be written" grep -qxF "gravlok: $trouble" "$E2E_WORK/stderr"
e2e_check "standard error tells of the state file" \
  grep -qxF 'gravlok: Cannot use /sbin/gravlok/state: Read-only file system; records are kept in memory (0 not stored)' \
  "$E2E_WORK/stderr"
e2e_check "the activity log tells too" e2e_logged /var/log/gravlok "$trouble"
e2e_check "both stored blocks are counted" e2e_logged /var/log/gravlok "Blocking 2 stored entries"
for a in 198.51.100.7 203.0.113.9; do
  e2e_check "$a renewed" e2e_logged /var/log/gravlok "Blocked $a"
done
e2e_check "both are in the set" test "$(faults_set_members | tr '\n' ' ')" = "198.51.100.7 203.0.113.9 "

probe() { e2e_attacker hping3 -q -S -p 23 -c 3 -i u20000 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1; }
probe
in_set() { faults_set_members | grep -qx "$E2E_ATTACKER_ADDRESS"; }
e2e_check "a new source is blocked: in the set" e2e_wait 5 in_set
block_calls() { e2e_read /var/log/commands.log | grep -cx "BlockIP $E2E_ATTACKER_ADDRESS"; }
e2e_check "one BlockIP for it" test "$(block_calls)" = 1
listed() { e2e_inside "$E2E_BUILD_DIR/bin/gravlok-ctl" list | cut -d' ' -f1 | grep -qx "$E2E_ATTACKER_ADDRESS"; }
e2e_check "the daemon holds its block in memory" listed

# From here on only the daemon's memory can keep it from blocking again.
e2e_victim nft delete element inet gravlok blocked "{ $E2E_ATTACKER_ADDRESS }"
e2e_check "with its entry gone, its datagrams reach the host again" probe
probe
# Nothing to wait for when nothing happens: a second is many times what a
# block takes to reach the set.
sleep 1
e2e_check "the source is not blocked again: one BlockIP for it" test "$(block_calls)" = 1
e2e_check "one Blocked line for it" test "$(faults_blocked_sources | grep -cx "$E2E_ATTACKER_ADDRESS")" = 1
not_in_set() { ! in_set; }
e2e_check "and no entry in the set" not_in_set
e2e_check "the daemon is alive" kill -0 "$E2E_GRAVLOK_PID"
e2e_finish
