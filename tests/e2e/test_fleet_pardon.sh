#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# A pardon and a member's own later verdict (fleet_lib.sh): the pardon lifts
# a scanner's block on every member; h2 then blocks it again by its own
# rules, and keeps that block through a restart and through a partition
# (each a catch-up that reads the standing pardon again), while no other
# member applies it.
source "$(dirname "$0")/fleet_lib.sh"
fleet_require hping3

fleet_setup
fleet_start_engine || { e2e_fail "the engine started"; e2e_finish; }
for h in $FLEET_MEMBERS; do
  fleet_install "$h" "BP 23" "$(fleet_engine_lines)"
  fleet_start "$h" || { e2e_fail "gravlok started on $h ($FLEET_START_OUTPUT)"; e2e_finish; }
done
published() { [ "$(fleet_admin HEXISTS "gvk:r:$1:blocks" @)" = 1 ]; }
all_published() { published h1 && published h2 && published h3; }
e2e_check "every member published to the engine" e2e_wait 15 all_published
syn() { fleet_attacker hping3 -q -c 1 -S -a "$1" -s 40000 -k -p 23 "${FLEET_ADDRESS[$2]}" >/dev/null 2>&1; }
# ups HOST: how many times its link came up.
ups() { fleet_log "$1" | grep -c "Fleet link up"; }
up_again() { [ "$(ups "$1")" -gt "$2" ]; }

syn 192.0.2.21 h1
e2e_check "a scanner of h1 is blocked everywhere" e2e_wait 10 fleet_all_hold 192.0.2.21 h1 h2 h3
out=$(fleet_ctl h3 fleet pardon 192.0.2.21 2>&1)
e2e_check "gravlok-ctl fleet pardon is taken ($out)" test $? = 0
e2e_check "the pardon lifts it on every member" e2e_wait 10 fleet_none_holds 192.0.2.21 h1 h2 h3
syn 192.0.2.21 h2
e2e_check "h2 blocks it again by its own rules" e2e_wait 10 fleet_holds h2 192.0.2.21
in_hash() { [ "$(fleet_admin HEXISTS "gvk:r:$1:blocks" "$2")" = 1 ]; }
e2e_check "h2 publishes its own block" e2e_wait 5 in_hash h2 192.0.2.21
e2e_check "h2 remembers the pardon it acted on" e2e_wait 5 \
  fleet_inside h2 grep -q '^pardoned 192.0.2.21 ' /sbin/gravlok/remote

n=$(ups h2)
fleet_stop h2
fleet_start h2 || e2e_fail "gravlok restarted on h2 ($FLEET_START_OUTPUT)"
e2e_check "h2 restarted and caught up" e2e_wait 15 up_again h2 "$n"
sleep 1
e2e_check "restarted, h2 keeps its own block" fleet_holds h2 192.0.2.21

n=$(ups h2)
fleet_link h2 down
lost() { fleet_log h2 | tail -n 3 | grep -q "Fleet link waiting"; }
e2e_check "cut off, h2 notices" e2e_wait 20 lost
fleet_link h2 up
e2e_check "plugged back, h2 caught up" e2e_wait 30 up_again h2 "$n"
sleep 1
e2e_check "after the partition, h2 keeps its own block" fleet_holds h2 192.0.2.21
e2e_check "h2 never logged a pardon of its own verdict" \
  test "$(fleet_log h2 | grep -c 'Unblocked 192.0.2.21: pardoned')" = 1
e2e_check "no other member applies the pardoned scanner" fleet_none_holds 192.0.2.21 h1 h3

e2e_finish
