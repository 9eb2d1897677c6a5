#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# Three members that find their engine through three Sentinels
# (fleet_lib.sh): a block spreads through the master; the master killed, the
# Sentinels promote its replica, every member follows it without being told,
# re-publishes there, and a block made afterwards spreads as before.
source "$(dirname "$0")/fleet_lib.sh"
fleet_require hping3

fleet_setup
fleet_start_engine || { e2e_fail "the engine started"; e2e_finish; }
fleet_start_sentinels || { e2e_fail "the replica and the Sentinels started"; e2e_finish; }
e2e_check "the Sentinels name the engine as master" \
  test "$(fleet_master)" = "$FLEET_ENGINE_ADDRESS $FLEET_ENGINE_PORT"

# Until the daemon knows the fleet's directives and gravlok-ctl its command,
# the members cannot run.
fleet_wired() { fleet_on h1 "$E2E_BUILD_DIR/bin/gravlok-ctl" help 2>&1 | grep -q "gravlok-ctl fleet"; }
if ! fleet_wired; then
  echo "SKIP: this gravlok has no fleet link (FLEET directives or 'gravlok-ctl fleet' unknown)"
  exit 77
fi

for h in $FLEET_MEMBERS; do
  fleet_install "$h" "BP 23" "$(fleet_sentinel_lines)"
  fleet_start "$h" || { e2e_fail "gravlok started on $h ($FLEET_START_OUTPUT)"; e2e_finish; }
done
# published PORT HOST: the member's hash on the engine at PORT holds "@".
published() { [ "$(fleet_cli "$1" gravlok-admin HEXISTS "gvk:r:$2:blocks" @)" = 1 ]; }
all_published() { published "$1" h1 && published "$1" h2 && published "$1" h3; }
e2e_check "every member found the master and published there" e2e_wait 15 all_published "$FLEET_ENGINE_PORT"

syn() { fleet_attacker hping3 -q -c 1 -S -a "$1" -s 40000 -k -p 23 "${FLEET_ADDRESS[$2]}" >/dev/null 2>&1; }
syn 192.0.2.20 h1
e2e_check "a scan of h1 blocks the scanner on h1, h2 and h3" e2e_wait 10 fleet_all_hold 192.0.2.20 h1 h2 h3
replicated() { [ "$(fleet_cli "$FLEET_REPLICA_PORT" gravlok-admin HEXISTS gvk:r:h1:blocks 192.0.2.20)" = 1 ]; }
e2e_wait 5 replicated

fleet_kill_engine engine
promoted() { [ "$(fleet_master)" = "$FLEET_ENGINE_ADDRESS $FLEET_REPLICA_PORT" ]; }
e2e_check "the Sentinels promote the replica" e2e_wait 30 promoted
e2e_check "every member followed the new master and published there" \
  e2e_wait 40 all_published "$FLEET_REPLICA_PORT"
syn 192.0.2.21 h2
e2e_check "a scan of h2 after the failover blocks the scanner everywhere" \
  e2e_wait 10 fleet_all_hold 192.0.2.21 h1 h2 h3
e2e_check "the block from before the failover is still held everywhere" fleet_all_hold 192.0.2.20 h1 h2 h3

e2e_finish
