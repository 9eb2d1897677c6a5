#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# A member that writes 400,000 fields into its own hash and asks the others
# to read it again (fleet_lib.sh): h2 and h3 refuse it with one line each,
# show it refused in gravlok-ctl fleet, apply nothing of its feed, and still
# apply each other's blocks.
source "$(dirname "$0")/fleet_lib.sh"
fleet_require hping3

fleet_setup
fleet_start_engine || { e2e_fail "the engine started"; e2e_finish; }
P=$FLEET_ENGINE_PORT
END=$(( $(date +%s) + 3600 ))

for h in h2 h3; do
  fleet_install "$h" "BP 23" "$(fleet_engine_lines)"
  fleet_start "$h" || { e2e_fail "gravlok started on $h ($FLEET_START_OUTPUT)"; e2e_finish; }
done
published() { [ "$(fleet_admin HEXISTS "gvk:r:$1:blocks" @)" = 1 ]; }
both_published() { published h2 && published h3; }
e2e_check "h2 and h3 published to the engine" e2e_wait 15 both_published

# h1's own user, in its own keys: 400 commands of 1,000 fields and the mark.
awk 'BEGIN { for (c = 0; c < 400; c++) { line = "HSET gvk:r:h1:blocks @ 1"
               for (i = 0; i < 1000; i++) { n = c * 1000 + i
                 line = line " 10." int(n / 65536) "." int(n / 256) % 256 "." n % 256 " x" }
               print line } }' | fleet_cli "$P" h1 >/dev/null
e2e_check "h1's hash holds 400,001 fields" test "$(fleet_admin HLEN gvk:r:h1:blocks)" = 400001
fleet_cli "$P" h1 XADD gvk:r:h1:feed '*' op resync >/dev/null
refused_line="Fleet: member h1 refused: its hash holds 400001 fields, more than"
for h in h2 h3; do
  e2e_check "$h refuses h1 with one line" e2e_wait 10 fleet_logged "$h" "$refused_line"
  e2e_check "gravlok-ctl fleet on $h shows h1 refused" \
    grep -q "h1 (refused: hash over its bound)" <<<"$(fleet_ctl "$h" fleet)"
done

# h1's feed is refused with it; h3's own block still reaches h2.
fleet_cli "$P" h1 XADD gvk:r:h1:feed '*' op block key 192.0.2.26 end "$END" class BP >/dev/null
fleet_cli "$P" h1 XADD gvk:r:h1:feed '*' op resync >/dev/null
syn() { fleet_attacker hping3 -q -c 1 -S -a "$1" -s 40000 -k -p 23 "${FLEET_ADDRESS[$2]}" >/dev/null 2>&1; }
syn 192.0.2.20 h3
e2e_check "h3's block of its scanner reaches h2" e2e_wait 10 fleet_all_hold 192.0.2.20 h2 h3
e2e_check "nothing of h1's feed is applied" fleet_none_holds 192.0.2.26 h2 h3
for h in h2 h3; do
  e2e_check "$h logged h1's refusal once, though asked twice" \
    test "$(fleet_log "$h" | grep -cF "$refused_line")" = 1
done
e2e_check "h2 refused h1's feed entry" e2e_wait 5 fleet_logged h2 "not applied 192.0.2.26 from h1: reporter's hash over its bound"

e2e_finish
