#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# A tiny file system for /sbin/gravlok fills up while blocks are made: the
# record files stay whole records, the daemon goes on (a source it could not
# store is blocked once and remembered), the fact is logged, and once space is
# freed every remembered block is written out.
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/lib.sh"
e2e_require hping3 od awk comm dd

e2e_setup
e2e_inside mount -t tmpfs -o size=64k,mode=0755 tmpfs /sbin/gravlok
e2e_inside mkdir -m 0700 /sbin/gravlok/dns
faults_install_noting_firewall
faults_install_idle_resolver
faults_write_configuration
# 200 stored blocks: 4,000 bytes of the file's first page.
for ((i = 0; i < 200; i++)); do
  a=10.9.$((i / 256)).$((i % 256))
  faults_record "$a"
done | e2e_write /sbin/gravlok/blacklist
e2e_check "200 records made" test "$(faults_addresses /sbin/gravlok/blacklist | wc -l)" = 200
e2e_start_gravlok || { e2e_fail "gravlok started"; e2e_finish; }
stored_before=$(faults_addresses /sbin/gravlok/blacklist | sort)

# Every page left is taken: the blacklist can grow by 4 records more.
e2e_inside sh -c 'dd if=/dev/zero of=/sbin/gravlok/filler bs=4096 2>/dev/null; true'
e2e_attacker hping3 -q -S -p 23 --rand-source -i u5000 -c 60 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
# One source, again and again, while it cannot be stored.
e2e_attacker hping3 -q -S -p 23 -a 198.51.100.50 -i u20000 -c 10 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
full_logged() {
  e2e_messages /var/log/gravlok |
    grep -qE '^Cannot write /sbin/gravlok/blacklist: No space left on device; records are kept in memory \([0-9]+ not stored\)$'
}
e2e_check "the full file system is logged" e2e_wait 5 full_logged
e2e_check "the daemon is alive" kill -0 "$E2E_GRAVLOK_PID"
e2e_check "the blacklist is whole records" faults_aligned /sbin/gravlok/blacklist
e2e_check "the state file is whole records" faults_aligned /sbin/gravlok/state
e2e_check "nothing stored before was lost" \
  test -z "$(faults_missing "$stored_before" "$(faults_addresses /sbin/gravlok/blacklist | sort)")"
logged=$(faults_blocked_sources)
e2e_check "blocks were made while full" test "$(printf '%s\n' "$logged" | wc -l)" -gt 20
e2e_check "some blocks are held in memory only" \
  test -n "$(faults_missing "$logged" "$(faults_addresses /sbin/gravlok/blacklist | sort)")"
e2e_check "one Blocked line per source" test -z "$(printf '%s\n' "$logged" | uniq -d)"
e2e_check "one Blocked line for the repeated source" \
  test "$(printf '%s\n' "$logged" | grep -cx 198.51.100.50)" = 1
e2e_check "one BlockIP for the repeated source" \
  test "$(e2e_read /var/log/commands.log | grep -cx 'BlockIP 198.51.100.50')" = 1
e2e_check "one BlockIP per blocked source" \
  test -z "$(e2e_read /var/log/commands.log | sed -n 's/^BlockIP //p' | sort | uniq -d)"

e2e_inside rm /sbin/gravlok/filler
all_stored() {
  local now
  now=$(faults_addresses /sbin/gravlok/blacklist | sort)
  [ -z "$(faults_missing "$logged" "$now")" ] && [ -z "$(faults_missing "$stored_before" "$now")" ]
}
e2e_check "with space again, every remembered block is written out" e2e_wait 5 all_stored
e2e_check "the blacklist is whole records" faults_aligned /sbin/gravlok/blacklist
e2e_check "no address stored twice" \
  test -z "$(faults_addresses /sbin/gravlok/blacklist | sort | uniq -d)"
e2e_check "the daemon is alive" kill -0 "$E2E_GRAVLOK_PID"
e2e_finish
