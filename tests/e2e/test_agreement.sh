#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# The kernel's set and the blacklist agree: after a mass expiry, after the
# packet filter is flushed under the running daemon (the firewall check once
# a minute puts every stored block back), after a storm of blocks, and after
# a restart over a set emptied as by a reboot. The installed system: shipped
# firewall programs, real nftables.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../faults/lib.sh"
e2e_require nft
FLOOD=$E2E_BUILD_DIR/bin/gravlok-test-flood
[ -x "$FLOOD" ] || { echo "FAIL: no $FLOOD (build first)"; exit 1; }

e2e_setup
e2e_install_system || { e2e_fail "make install into the namespace"; e2e_finish; }
printf 'MA 192.0.2.10\nBP 23\n' | e2e_write /sbin/gravlok/gravlok.conf
# 200 stored blocks: half of them run out 3 s after the start, together.
{ for i in $(seq 1 100); do faults_record "198.19.0.$i" 3; faults_record "198.19.1.$i"; done; } |
  e2e_write /sbin/gravlok/blacklist
e2e_inside chmod 600 /sbin/gravlok/blacklist

stored() { faults_addresses /sbin/gravlok/blacklist | sort; }
agree() { [ "$(stored)" = "$(faults_set_members)" ]; }
# Agreement once at least COUNT blocks are stored, within SECONDS; tells the
# difference when it fails.
stored_at_least() { [ "$(stored | wc -l)" -ge "$1" ]; }
stored_exactly() { [ "$(stored | wc -l)" = "$1" ]; }
agree_with() {
  if e2e_wait "$2" stored_at_least "$1" && e2e_wait "$2" agree; then return 0; fi
  echo "stored $(stored | wc -l), in the set $(faults_set_members | wc -l);" \
    "stored only: $(faults_missing "$(stored)" "$(faults_set_members)" | head -3 | paste -sd ' ')," \
    "in the set only: $(faults_missing "$(faults_set_members)" "$(stored)" | head -3 | paste -sd ' ')"
  return 1
}
told_table_missing() {
  e2e_inside /sbin/gravlok/gravlok-ctl status | grep -q "^packet filter found without gravlok's table at "
}

E2E_GRAVLOK=/sbin/gravlok/gravlok e2e_start_gravlok || { e2e_fail "installed gravlok started"; e2e_finish; }
e2e_check "100 of the 200 stored blocks run out together" e2e_wait 20 stored_exactly 100
e2e_check "after that mass expiry the set holds exactly the blacklist" agree_with 100 20

e2e_victim nft flush ruleset
# The firewall check runs once a minute.
e2e_check "after a flush under the running daemon the set holds exactly the blacklist again" agree_with 100 75
e2e_check "and status says the table was found missing" told_table_missing

e2e_attacker "$FLOOD" --dst "$E2E_VICTIM_ADDRESS" --dport 23 --src 198.18.0.1 --src-count 2000 \
  --rate 1000 --seconds 2 >"$E2E_WORK/flood.out" 2>&1
e2e_check "after a storm of 2,000 blocks the set holds exactly the blacklist" agree_with 2090 30

e2e_stop_gravlok
e2e_victim nft flush ruleset
E2E_GRAVLOK=/sbin/gravlok/gravlok e2e_start_gravlok || { e2e_fail "restarted"; e2e_finish; }
e2e_check "after a restart over an emptied packet filter the set holds exactly the blacklist" agree_with 2090 30

e2e_finish
