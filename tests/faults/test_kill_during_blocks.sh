#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# gravlok killed (SIGKILL) at random moments while a flood of forged sources
# makes blocks and ageing rewrites the blacklist (each restart brings records
# that expire in its first seconds), each time started again: the blacklist
# stays whole records, no block is lost or stored twice, every stored address
# is back in the nftables set when the restarted daemon watches, and within
# seconds the set holds nothing the blacklist does not. The moments come from
# a seed, printed, so a failing run can be repeated (FAULTS_SEED=...).
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/lib.sh"
e2e_require hping3 nft od awk comm

ROUNDS=20
SEED=${FAULTS_SEED:-$(date +%s)}
RANDOM=$SEED
echo "seed $SEED"
# Records that expire in the first seconds after a restart: 100 a round, 1 or
# 2 seconds left, so that the next kill may fall into an ageing pass that
# removes records and rewrites the file.
EXPIRING=100
add_expiring_records() {
  local i
  for ((i = 0; i < EXPIRING; i++)); do faults_record "10.$1.$((i / 250)).$((i % 250 + 1))" $((1 + i % 2)); done |
    e2e_inside sh -c 'cat >>/sbin/gravlok/blacklist'
}
set_within_blacklist() {
  local stored
  stored=$(faults_addresses /sbin/gravlok/blacklist | sort)
  [ -z "$(faults_missing "$(faults_set_members)" "$stored")" ]
}
e2e_setup
faults_install_firewall
faults_install_idle_resolver
faults_write_configuration

e2e_start_gravlok || { e2e_fail "gravlok started"; e2e_finish; }
failures_before=$E2E_FAILURES
blocks_made=0
for ((round = 1; round <= ROUNDS; round++)); do
  # A bounded flood: 20 forged sources in 0.2 s; the kill falls somewhere in it.
  e2e_attacker hping3 -q -S -p 23 --rand-source -i u10000 -c 20 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1 &
  flood=$!
  sleep "$(printf '0.%03d' $((RANDOM % 1000)))"
  kill -KILL "$E2E_GRAVLOK_PID"
  wait "$flood"
  e2e_wait 5 sh -c "! kill -0 $E2E_GRAVLOK_PID 2>/dev/null"
  e2e_inside rm -f /var/run/gravlok.pid

  left=$(faults_addresses /sbin/gravlok/blacklist | sort)
  logged=$(faults_blocked_sources | uniq)
  blocks_made=$((blocks_made + $(printf '%s\n' "$logged" | sed '/^$/d' | wc -l)))
  faults_aligned /sbin/gravlok/blacklist || e2e_fail "round $round: blacklist of $(faults_size /sbin/gravlok/blacklist) bytes"
  [ -z "$(printf '%s\n' "$left" | uniq -d)" ] || e2e_fail "round $round: an address stored twice"
  # A "Blocked" line is written after its record: every logged block is stored.
  lost=$(faults_missing "$logged" "$left")
  [ -z "$lost" ] || e2e_fail "round $round: logged blocks not stored: $lost"

  add_expiring_records "$round"
  left=$(faults_addresses /sbin/gravlok/blacklist | sort)
  e2e_start_gravlok || { e2e_fail "round $round: gravlok restarted"; break; }
  after=$(faults_addresses /sbin/gravlok/blacklist | sort)
  # Only expiring records (this round's, or an earlier one's that the kill
  # came before) may have gone since the restart.
  gone=$(faults_missing "$left" "$after" | grep -Ev '^10\.[0-9]+\.0\.[0-9]+$')
  came=$(faults_missing "$after" "$left")
  [ -z "$came" ] && [ -z "$gone" ] ||
    e2e_fail "round $round: the restart changed the stored addresses (gone: $gone; came: $came)"
  unset_blocks=$(faults_missing "$after" "$(faults_set_members)")
  # Records that expired meanwhile are no longer wanted in the set.
  unset_blocks=$(faults_missing "$unset_blocks" "$(faults_missing "$after" "$(faults_addresses /sbin/gravlok/blacklist | sort)")")
  [ -z "$unset_blocks" ] || e2e_fail "round $round: stored but not in the set: $unset_blocks"
  e2e_wait 5 set_within_blacklist || e2e_fail "round $round: the set keeps addresses the blacklist lifted"
  ! e2e_messages /var/log/gravlok | grep -q damaged || e2e_fail "round $round: damaged records found"
  # Every fourth round starts again from an empty blacklist, so restarts stay short.
  if ((round % 4 == 0)); then
    kill -KILL "$E2E_GRAVLOK_PID"
    e2e_wait 5 sh -c "! kill -0 $E2E_GRAVLOK_PID 2>/dev/null"
    e2e_inside sh -c ': >/sbin/gravlok/blacklist; : >/var/log/gravlok; rm -f /var/run/gravlok.pid'
    e2e_start_gravlok || { e2e_fail "round $round: gravlok started afresh"; break; }
  fi
done
[ "$E2E_FAILURES" = "$failures_before" ] && e2e_pass "$ROUNDS rounds: whole records, none lost or doubled, all in the set"
echo "blocks made in all rounds: $blocks_made"
e2e_check "the rounds made blocks" test "$blocks_made" -gt "$ROUNDS"
e2e_finish
