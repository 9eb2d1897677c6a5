#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# Three members sharing their blocks through a real engine (fleet_lib.sh):
# the engine's ACL refuses every write of a host into another's keys or the
# administrator's; a SYN to a blocked port of h1 blocks the scanner on h2 and
# h3; a pardon lifts it everywhere and keeps it lifted; a forged write
# changes nothing; an engine killed and restarted empty, and a member whose
# cable was pulled, lose nothing; a member fed forged packets from many
# sources is held by the others' FLEETCAP and FLEETRATE.
source "$(dirname "$0")/fleet_lib.sh"
fleet_require hping3

fleet_setup
fleet_start_engine || { e2e_fail "the engine started"; e2e_finish; }
P=$FLEET_ENGINE_PORT
END=$(( $(date +%s) + 3600 ))

# --- The engine alone: who may write what ----------------------------------------
# USER|REFUSAL|COMMAND (the reply must begin with REFUSAL; "-" for none: must succeed)
while IFS='|' read -r user want command; do
  read -r -a argv <<<"$command"
  out=$(fleet_cli "$P" "$user" "${argv[@]}" | head -n 1)
  if [ "$want" = - ]; then
    e2e_check "$user may: $command" test -n "$out" -a "${out#ERR}" = "$out" -a "${out#NOPERM}" = "$out"
  else
    e2e_check "$user is refused $want: $command ($out)" test "${out#"$want"}" != "$out"
  fi
done <<EOF_ACL
h2|NOPERM|XADD gvk:r:h1:feed * op block key 198.51.100.66 end $END class PS
h2|NOPERM|HSET gvk:r:h1:blocks 198.51.100.66 $END-PS
h2|NOPERM|HDEL gvk:r:h1:blocks @
h2|NOPERM|DEL gvk:r:h1:feed
h2|NOPERM|XTRIM gvk:r:h1:feed MAXLEN 0
h2|NOPERM|RENAME gvk:r:h2:feed gvk:r:h1:feed
h2|NOPERM|COPY gvk:r:h2:blocks gvk:r:h1:blocks
h1|NOPERM|HSET gvk:r:h10:blocks 198.51.100.66 $END-PS
h1|NOPERM|HSET gvk:r:h1x:blocks 198.51.100.66 $END-PS
h2|NOPERM|PUBLISH gvk:r:h1:feed op=block
h2|NOPERM|SUBSCRIBE gvk:r:h1:feed
h3|NOPERM|XADD gvk:admin:feed * op pardon key 192.0.2.20 end $END
h3|NOPERM|HSET gvk:admin:pardons 192.0.2.20 $END
h3|NOPERM|HSET gvk:admin:distrust h1 1
h3|NOPERM|EVAL return 1 0
h3|NOPERM|FLUSHALL
h3|NOPERM|CONFIG SET aclfile /tmp/x
h3|NOPERM|ACL SETUSER h3 ~*
-|NOAUTH|HGETALL gvk:r:h1:blocks
-|NOAUTH|HSET gvk:r:h1:blocks 198.51.100.66 $END-PS
h2|-|HLEN gvk:r:h1:blocks
h2|-|XLEN gvk:r:h1:feed
h2|-|XADD gvk:r:h2:feed * op resync
h2|-|HSET gvk:r:h2:blocks 198.51.100.67 $END-PS
h2|-|DEL gvk:r:h2:blocks gvk:r:h2:feed
gravlok-admin|-|HLEN gvk:admin:pardons
EOF_ACL
# A transaction fails whole when one of its writes is refused.
out=$(printf 'MULTI\nHSET gvk:r:h2:blocks 198.51.100.68 x\nHSET gvk:r:h1:blocks 198.51.100.68 x\nEXEC\n' |
  fleet_cli "$P" h2 | tr '\n' ' ')
e2e_check "a transaction with a write into another's keys is refused whole ($out)" \
  test "${out#*EXECABORT}" != "$out"
out=$(REDISCLI_AUTH=wrong fleet_engine redis-cli -h "$FLEET_ENGINE_ADDRESS" -p "$P" --user h1 PING 2>&1 | tr '\n' ' ')
e2e_check "a wrong password is refused ($out)" test "${out#*WRONGPASS}" != "$out"
e2e_check "nothing a forger tried is in the engine" \
  test "$(fleet_admin EXISTS gvk:r:h1:blocks gvk:r:h1:feed gvk:r:h10:blocks gvk:r:h1x:blocks \
    gvk:r:h2:blocks gvk:admin:feed gvk:admin:pardons gvk:admin:distrust)" = 0

# --- The members --------------------------------------------------------------------
# Until the daemon knows the fleet's directives and gravlok-ctl its command,
# the cases below cannot run.
fleet_wired() { fleet_on h1 "$E2E_BUILD_DIR/bin/gravlok-ctl" help 2>&1 | grep -q "gravlok-ctl fleet"; }
if ! fleet_wired; then
  echo "SKIP: the members' cases: this gravlok has no fleet link (FLEET directives or 'gravlok-ctl fleet' unknown)"
  e2e_finish
fi

# h1 applies at most 20 blocks of any one reporter, h2 at most 30 new
# reports of one reporter a minute: the forged flood at the end meets them.
fleet_install h1 "BP 23" "$(fleet_engine_lines)" "FLEETCAP 20"
fleet_install h2 "BP 23" "$(fleet_engine_lines)" "FLEETRATE 30"
fleet_install h3 "BP 23" "$(fleet_engine_lines)"
# A member has published (and so caught up) once its hash holds "@".
published() { [ "$(fleet_admin HEXISTS "gvk:r:$1:blocks" @)" = 1 ]; }
all_published() { published h1 && published h2 && published h3; }
for h in $FLEET_MEMBERS; do
  fleet_start "$h" || { e2e_fail "gravlok started on $h ($FLEET_START_OUTPUT)"; e2e_finish; }
done
e2e_check "every member published to the engine" e2e_wait 15 all_published

# syn FROM TO: one SYN to the blocked port.
syn() { fleet_attacker hping3 -q -c 1 -S -a "$1" -s 40000 -k -p 23 "${FLEET_ADDRESS[$2]}" >/dev/null 2>&1; }
declare -A SNAP
snapshot() { local h; for h in $FLEET_MEMBERS; do SNAP[$h]=$(fleet_blocked "$h"); done; }
# as_snapshot ADDRESS...: every member holds what it held at the snapshot, and
# the addresses given; nothing else.
as_snapshot() {
  local h want
  for h in $FLEET_MEMBERS; do
    want=$({ echo "${SNAP[$h]}"; printf '%s\n' "$@"; } | grep . | sort -u)
    [ "$(fleet_blocked "$h")" = "$want" ] || return 1
  done
}
in_hash() { [ "$(fleet_admin HEXISTS "gvk:r:$1:blocks" "$2")" = 1 ]; }

# --- A scan of h1 blocks the scanner everywhere ------------------------------------
syn 192.0.2.20 h1
e2e_check "h1 blocks its scanner" e2e_wait 10 fleet_holds h1 192.0.2.20
e2e_check "h2 and h3 block h1's scanner" e2e_wait 10 fleet_all_hold 192.0.2.20 h2 h3
e2e_check "h1's hash in the engine holds its block" in_hash h1 192.0.2.20
e2e_check "h2 logs the block with its reporter and rule class" \
  e2e_wait 5 fleet_logged h2 "Blocked 192.0.2.20 on the word of h1 (BP), "
e2e_check "no echo: h2 and h3 never published h1's block" \
  test "$(fleet_admin HEXISTS gvk:r:h2:blocks 192.0.2.20)$(fleet_admin HEXISTS gvk:r:h3:blocks 192.0.2.20)" = 00

# --- Forged writes change nothing --------------------------------------------------
snapshot
fleet_cli "$P" h2 XADD gvk:r:h1:feed '*' op block key 192.0.2.24 end "$END" class PS >/dev/null
fleet_cli "$P" h2 HSET gvk:r:h1:blocks 192.0.2.24 "$END PS" >/dev/null
fleet_cli "$P" h2 PUBLISH gvk:r:h1:feed "op=block key=192.0.2.24" >/dev/null
fleet_cli "$P" h3 XADD gvk:admin:feed '*' op pardon key 192.0.2.20 end "$END" >/dev/null
fleet_cli "$P" h3 HSET gvk:admin:pardons 192.0.2.20 "$END" >/dev/null
fleet_cli "$P" h3 XADD gvk:admin:feed '*' op distrust host h1 >/dev/null
# A scan after them: once it has spread, every member has read past them.
syn 192.0.2.25 h1
e2e_wait 10 fleet_all_hold 192.0.2.25 h1 h2 h3
e2e_check "the forged writes changed no member's set" as_snapshot 192.0.2.25

# --- A pardon lifts a block everywhere, and it stays lifted -------------------------
syn 192.0.2.21 h1
e2e_check "a second scanner blocked everywhere" e2e_wait 10 fleet_all_hold 192.0.2.21 h1 h2 h3
out=$(fleet_ctl h3 fleet pardon 192.0.2.21 2>&1)
e2e_check "gravlok-ctl fleet pardon is taken ($out)" test $? = 0
e2e_check "the pardon lifts the block on every member" e2e_wait 10 fleet_none_holds 192.0.2.21 h1 h2 h3
e2e_check "the pardon is in the engine" test "$(fleet_admin HEXISTS gvk:admin:pardons 192.0.2.21)" = 1
# Seen again by h2: blocked there by its own rules, reported, and applied nowhere else.
syn 192.0.2.21 h2
e2e_wait 10 in_hash h2 192.0.2.21
sleep 2
e2e_check "h2 blocks the pardoned scanner again by its own rules" fleet_holds h2 192.0.2.21
e2e_check "the pardoned scanner is not applied again from another member" fleet_none_holds 192.0.2.21 h1 h3

# --- The engine killed and restarted empty loses nothing ------------------------
snapshot
fleet_kill_engine engine
# While it is away h1 blocks one more scanner by itself.
syn 192.0.2.22 h1
e2e_check "h1 blocks while the engine is down" e2e_wait 10 fleet_holds h1 192.0.2.22
fleet_start_engine || e2e_fail "the engine restarted"
e2e_check "every member published again to the empty engine" e2e_wait 40 all_published
e2e_check "the block made meanwhile reached h2 and h3" e2e_wait 10 fleet_all_hold 192.0.2.22 h2 h3
sleep 2
e2e_check "every member holds exactly what it held, and the new block" as_snapshot 192.0.2.22

# --- A member cut off and plugged back in loses nothing ----------------------
snapshot
fleet_link h2 down
syn 192.0.2.23 h1
fleet_ctl h1 unblock 192.0.2.20 >/dev/null 2>&1
fleet_ctl h2 block 192.0.2.27 >/dev/null 2>&1
h3_follows_h1() { fleet_holds h3 192.0.2.23 && fleet_lacks h3 192.0.2.20; }
e2e_check "cut off: h3 follows h1's block and unblock" e2e_wait 10 h3_follows_h1
e2e_check "cut off: h2 knows nothing of them" fleet_lacks h2 192.0.2.23
fleet_link h2 up
healed() { as_snapshot 192.0.2.23 192.0.2.27 2>/dev/null; }
SNAP[h1]=$(grep -vxF 192.0.2.20 <<<"${SNAP[h1]}")
SNAP[h2]=$(grep -vxF 192.0.2.20 <<<"${SNAP[h2]}")
SNAP[h3]=$(grep -vxF 192.0.2.20 <<<"${SNAP[h3]}")
e2e_check "plugged back: every member holds h1's new block and h2's, and none the unblocked one" \
  e2e_wait 40 healed
for h in $FLEET_MEMBERS; do echo "  $h: $(fleet_blocked "$h" | tr '\n' ' ')"; done

# --- A member fed forged packets is held by the others' limits -------------------
# h2 counts reports by the minute: the flood and its reports fit in one.
while [ "$(date +%S | sed 's/^0//')" -gt 35 ]; do sleep 1; done
fleet_attacker "$E2E_BUILD_DIR/bin/gravlok-test-flood" --dst "${FLEET_ADDRESS[h3]}" --dport 23 \
  --src 198.51.100.1 --src-count 100 --rate 2000 --count 100 --seconds 5 >/dev/null
forged() { fleet_count "$1" '^198\.51\.100\.'; }
h3_blocks_all() { [ "$(forged h3)" = 100 ]; }
e2e_check "h3 blocks the 100 forged sources itself" e2e_wait 20 h3_blocks_all
# 100 reports and the mark of a full publication.
h3_reported_all() { [ "$(fleet_admin HLEN gvk:r:h3:blocks)" -ge 101 ]; }
e2e_wait 10 h3_reported_all
sleep 2
e2e_check "h1 applies no more than its FLEETCAP of them (20): $(forged h1)" test "$(forged h1)" = 20
e2e_check "h2 applies no more than its FLEETRATE of them (30): $(forged h2)" test "$(forged h2)" = 30
e2e_check "gravlok-ctl fleet on h1 counts the refusals over the cap" \
  grep -Eq "over its cap\)?:? [1-9][0-9]*$" <<<"$(fleet_ctl h1 fleet)"
e2e_check "gravlok-ctl fleet on h2 counts the refusals over the rate" \
  grep -Eq "over its rate\)?:? [1-9][0-9]*$" <<<"$(fleet_ctl h2 fleet)"
e2e_check "the engine holds all 100 of h3's reports" \
  test "$(fleet_admin HKEYS gvk:r:h3:blocks | grep -c '^198\.51\.100\.')" = 100

e2e_finish
