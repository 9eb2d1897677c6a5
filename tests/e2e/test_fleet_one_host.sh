#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# One daemon in the fleet, its engine a redis-server in the same namespace and
# the other member played by hand through the engine: the link comes up in
# the daemon's loop, a member's block becomes a record listed as remote and
# starts BlockIP, the daemon's own block reaches its keys, a pardon by
# gravlok-ctl lifts it, and a reload without the FLEET line closes the link.
source "$(dirname "$0")/lib.sh"
e2e_require hping3 redis-server redis-cli ss

e2e_setup
e2e_install_dns_skelk
e2e_install_recording_scripts

cp "$E2E_SOURCE_DIR/dist/fleet-acl.conf" "$E2E_WORK/acl.conf"
# Its pid from its own file: the teardown kills the engine itself, not a shell around it.
e2e_victim redis-server --port 6379 --bind 127.0.0.1 --save "" --appendonly no --aclfile "$E2E_WORK/acl.conf" \
  --dir "$E2E_WORK" --logfile "$E2E_WORK/redis.log" --daemonize yes --pidfile "$E2E_WORK/redis.pid" \
  >/dev/null 2>&1 </dev/null
e2e_wait 10 test -s "$E2E_WORK/redis.pid" || { e2e_fail "the engine started"; e2e_finish; }
E2E_PIDS+=("$(cat "$E2E_WORK/redis.pid")")
engine() { e2e_victim redis-cli -p 6379 --user "$1" --pass "CHANGE-ME-${1#gravlok-}" --no-auth-warning "${@:2}"; }
engine_answers() { engine gravlok-admin PING | grep -q PONG; }
e2e_wait 10 engine_answers || { e2e_fail "the engine answers"; e2e_finish; }

CONF='MA 192.0.2.10
BP 23
FLEET 127.0.0.1:6379
FLEETHOST h1
FLEETMEMBER h2 192.0.2.99'
e2e_write /sbin/gravlok/gravlok.conf <<<"$CONF"
e2e_write /sbin/gravlok/fleet.credentials <<<'h1 CHANGE-ME-h1'
e2e_write /sbin/gravlok/fleet-admin.credentials <<<'gravlok-admin CHANGE-ME-admin'
e2e_inside chmod 600 /sbin/gravlok/fleet.credentials /sbin/gravlok/fleet-admin.credentials
CTL="$E2E_BUILD_DIR/bin/gravlok-ctl"
e2e_check "check-config finds no error in the fleet's lines and credentials" \
  e2e_inside "$CTL" check-config --errors-only
e2e_start_gravlok || { e2e_fail "gravlok started"; e2e_finish; }
link_up() { e2e_inside "$CTL" fleet 2>/dev/null | grep -q '^link: up'; }
e2e_check "the link comes up in the daemon's loop" e2e_wait 10 link_up

# h2 reports a block, as its own engine user.
end=$(($(date +%s) + 600))
engine h2 HSET gvk:r:h2:blocks 198.51.100.77 "$end BP" @ "$(date +%s)" >/dev/null
engine h2 XADD gvk:r:h2:feed '*' op block key 198.51.100.77 end "$end" class BP >/dev/null
ran() { e2e_inside grep -qx "$1" /sbin/gravlok/commands.log; }
e2e_check "a member's block starts BlockIP" e2e_wait 10 ran "BlockIP 198.51.100.77"
listed_as_h2s() { e2e_inside "$CTL" list | grep 198.51.100.77 | grep -qF '[remote: h2]'; }
e2e_check "is listed as that member's" listed_as_h2s
logged_with_member() { e2e_messages /var/log/gravlok | grep -q '^Blocked 198.51.100.77 on the word of h2 (BP)'; }
e2e_check "and logged naming the member and the rule class" e2e_wait 5 logged_with_member
# An IPv6 block from a member names the member too.
engine h2 HSET gvk:r:h2:blocks 2001:db8:77::/64 "$end BP" @ "$(date +%s)" >/dev/null
engine h2 XADD gvk:r:h2:feed '*' op block key 2001:db8:77::/64 end "$end" class BP >/dev/null
listed6_as_h2s() { e2e_inside "$CTL" list | grep -F 2001:db8:77::/64 | grep -qF '[remote: h2]'; }
e2e_check "a member's IPv6 block is listed as that member's" e2e_wait 10 listed6_as_h2s
# What the daemon blocks itself reaches its own keys; a member's block never does.
e2e_attacker hping3 -q -c 1 -S -s 40001 -k -p 23 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
published() { test "$(engine h1 HEXISTS gvk:r:h1:blocks "$1")" = "$2"; }
e2e_check "the daemon's own block is published" e2e_wait 10 published "$E2E_ATTACKER_ADDRESS" 1
e2e_check "a member's is not published again" published 198.51.100.77 0

e2e_check "gravlok-ctl fleet pardon is taken by the engine" e2e_victim "$CTL" fleet pardon 198.51.100.77
e2e_check "and lifts the member's block" e2e_wait 10 ran "UnBlockIP 198.51.100.77"
e2e_inside rm /sbin/gravlok/fleet-admin.credentials
distrust_refused() { e2e_victim "$CTL" fleet distrust h2 2>/dev/null; test $? = 4; }
e2e_check "gravlok-ctl fleet distrust without the administrator's file is refused (status 4)" distrust_refused

# A reload without the FLEET line: the link goes, and with it its connections.
e2e_write /sbin/gravlok/gravlok.conf <<<"$(grep -v '^FLEET ' <<<"$CONF")"
kill -USR1 "$E2E_GRAVLOK_PID"
fleet_off() { ! e2e_inside "$CTL" fleet >/dev/null 2>&1; }
e2e_check "after a reload without FLEET the fleet is off" e2e_wait 5 fleet_off
no_connection() { ! e2e_victim ss -tnp state established "( dport = :6379 )" | grep -q "pid=$E2E_GRAVLOK_PID,"; }
e2e_check "and the daemon holds no connection to the engine" e2e_wait 5 no_connection

e2e_finish
