#!/bin/bash
# The shipped firewall scripts (InitFW, BlockIP, UnBlockIP) against a real
# packet filter in the victim's namespace, with real traffic from two attacker
# addresses; the record file decoder of gravlok-ctl; and the daemon driving
# the shipped scripts, also when gravlok-ctl lifts a block.
source "$(dirname "$0")/lib.sh"
e2e_require hping3 nft

DIST=$E2E_SOURCE_DIR/dist
BLOCKED=$E2E_ATTACKER_ADDRESS  # 192.0.2.20
BYSTANDER=192.0.2.21

e2e_setup
ip -n "$E2E_ATTACKER" addr add "$BYSTANDER/24" dev "${E2E_ID}a0"
for script in InitFW BlockIP UnBlockIP; do
  e2e_inside install -m 0750 "$DIST/$script" "/sbin/gravlok/$script"
done
e2e_inside install -m 0755 "$E2E_BUILD_DIR/bin/gravlok-ctl" /sbin/gravlok/gravlok-ctl
CTL=$E2E_BUILD_DIR/bin/gravlok-ctl

# Scripts run in the victim's namespaces, as the daemon runs them.
fw() { e2e_victim "/sbin/gravlok/$1" "${@:2}" 2>/dev/null; }
nft_victim() { e2e_victim nft "$@"; }

# The addresses in the set, sorted, on one line.
members() {
  nft_victim list set inet gravlok blocked 2>/dev/null | tr ',{}' '\n\n\n' |
    sed -n 's/^[[:space:]]*\([0-9][0-9.]*\)\([[:space:]].*\)\{0,1\}$/\1/p' | sort | tr '\n' ' ' | sed 's/ $//'
}
table_count() { nft_victim list tables | grep -cx 'table inet gravlok'; }
rule_count() { nft_victim list chain inet gravlok input 2>/dev/null | grep -c 'drop'; }
dropped_count() { nft_victim list counter inet gravlok dropped | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
state_is() { # TABLES RULES "MEMBERS"
  [ "$(table_count)" = "$1" ] && [ "$(rule_count)" = "$2" ] && [ "$(members)" = "$3" ]
}

# Whether the victim answers an echo request / a SYN to port 22 (a reset,
# as nothing listens) sent from the given source address.
answers_ping() { e2e_attacker hping3 -1 -c 2 -i u200000 -a "$1" "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1; }
answers_syn() { e2e_attacker hping3 -S -p 22 -c 2 -i u200000 -a "$1" "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1; }
reachable_from() { answers_ping "$1" && answers_syn "$1"; }
cut_off_from() { ! answers_ping "$1" && ! answers_syn "$1"; }

# --- InitFW -----------------------------------------------------------------
e2e_check "InitFW succeeds" fw InitFW
e2e_check "InitFW again succeeds" fw InitFW
e2e_check "after two runs: one table, one rule, empty set" state_is 1 1 ""
e2e_check "set times out its elements after 7500 s" \
  e2e_victim sh -c 'nft list set inet gravlok blocked | grep -q "timeout 2h5m"'
e2e_check "chain hooks input before the default filter priority" \
  e2e_victim sh -c 'nft list chain inet gravlok input | grep -q "hook input priority filter - 10"'
e2e_check "$BLOCKED reaches the victim at first" reachable_from "$BLOCKED"
e2e_check "$BYSTANDER reaches the victim at first" reachable_from "$BYSTANDER"

# --- BlockIP / UnBlockIP ------------------------------------------------------
e2e_check "BlockIP $BLOCKED succeeds" fw BlockIP "$BLOCKED"
e2e_check "set holds the blocked address" state_is 1 1 "$BLOCKED"
e2e_check "ICMP and TCP from $BLOCKED are dropped" cut_off_from "$BLOCKED"
e2e_check "ICMP and TCP from $BYSTANDER still pass" reachable_from "$BYSTANDER"
e2e_check "the drop counter counted them" test "$(dropped_count)" -ge 4
e2e_check "BlockIP of a blocked address succeeds" fw BlockIP "$BLOCKED"
e2e_check "and changes nothing else" state_is 1 1 "$BLOCKED"

nft_victim add element inet gravlok blocked '{ 198.51.100.9 timeout 30s }'
e2e_check "BlockIP of an address present with 30 s left succeeds" fw BlockIP 198.51.100.9
e2e_check "and gives it the full timeout again" \
  e2e_victim sh -c 'nft list set inet gravlok blocked | grep -q "198\.51\.100\.9 expires 2h"'

e2e_check "UnBlockIP $BLOCKED succeeds" fw UnBlockIP "$BLOCKED"
e2e_check "set no longer holds it" state_is 1 1 "198.51.100.9"
e2e_check "$BLOCKED reaches the victim again" reachable_from "$BLOCKED"
e2e_check "UnBlockIP of an address already lifted succeeds" fw UnBlockIP "$BLOCKED"
e2e_check "UnBlockIP of a never blocked address succeeds" fw UnBlockIP 203.0.113.77
e2e_check "nothing else changed" state_is 1 1 "198.51.100.9"

# --- Refused arguments ---------------------------------------------------------
fw BlockIP "$BLOCKED"
before="1 1 $BLOCKED 198.51.100.9"
bad_arguments=(
  "" "999.1.1.1" "1.2.3" "1.2.3.4.5" "256.0.0.1" "01.2.3.4" "1.2.3.04" "1..2.3" ".1.2.3" "1.2.3.4."
  " 1.2.3.4" "1.2.3.4 " "+1.2.3.4" "-1.2.3.4" "1.2.3.*" "0x1.2.3.4" "1.2.3.4/24"
  "1.2.3.4; nft flush ruleset" '$(nft flush ruleset)' "1.2.3.4
nft flush ruleset" "$BLOCKED }; flush ruleset; add element inet gravlok blocked { 1.2.3.4"
)
for argument in "${bad_arguments[@]}"; do
  for script in BlockIP UnBlockIP; do
    fw "$script" "$argument"
    e2e_check "$script refuses [$argument] with status 2" test "$?" = 2
  done
done
for script in BlockIP UnBlockIP; do
  fw "$script"
  e2e_check "$script refuses no argument" test "$?" = 2
  fw "$script" 198.51.100.1 198.51.100.2
  e2e_check "$script refuses two addresses" test "$?" = 2
done
fw InitFW now
e2e_check "InitFW refuses an argument" test "$?" = 2
e2e_check "refused calls changed nothing" \
  test "$(table_count) $(rule_count) $(members)" = "$before"

# --- Robustness ------------------------------------------------------------------
nft_victim delete table inet gravlok
e2e_check "UnBlockIP succeeds without the table" fw UnBlockIP "$BLOCKED"
e2e_check "and does not make one" test "$(table_count)" = 0
e2e_check "BlockIP succeeds without the table" fw BlockIP "$BLOCKED"
e2e_check "and makes the table again with its one rule" state_is 1 1 "$BLOCKED"
e2e_check "the block takes effect" cut_off_from "$BLOCKED"

fw InitFW
pids=()
for i in $(seq 1 30); do
  fw BlockIP "198.51.100.$i" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
e2e_check "30 BlockIP runs at once all succeed" test "$failed" = 0
e2e_check "30 members and still one rule" \
  test "$(table_count) $(rule_count) $(members | wc -w)" = "1 1 30"
fw InitFW
e2e_check "InitFW empties the set again" state_is 1 1 ""

e2e_check "BlockIP works with closed descriptors and an empty environment" \
  e2e_victim env -i /sbin/gravlok/BlockIP 203.0.113.5 <&- >&- 2>&-
e2e_check "UnBlockIP too" e2e_victim env -i /sbin/gravlok/UnBlockIP 203.0.113.5 <&- >&- 2>&-
e2e_check "InitFW too" e2e_victim env -i /sbin/gravlok/InitFW <&- >&- 2>&-
e2e_check "their work was done" state_is 1 1 ""

# --- The record file decoder of gravlok-ctl ----------------------------------------
# record ADDRESS SECONDS [FILLER]: one 20-byte record; FILLER goes after the
# address's NUL, as writers leave old bytes there.
record() {
  local address=$1 seconds=$2 filler=${3:-}
  filler=${filler:0:$((15 - ${#address}))}
  printf '%s' "$address"
  head -c 1 /dev/zero
  printf '%s' "$filler"
  head -c $((15 - ${#address} - ${#filler})) /dev/zero
  local u=$((seconds & 0xFFFFFFFF))
  # shellcheck disable=SC2059 # the format is the four bytes as octal escapes
  printf "$(printf '\\%03o' $((u & 255)) $((u >> 8 & 255)) $((u >> 16 & 255)) $((u >> 24 & 255)))"
}
file=$E2E_WORK/blacklist
{
  record 198.51.100.7 7200
  record 10.0.0.1 -3 xyz
  record 255.255.255.255 0
  record 203.0.113.9 2147483647
  record 192.0.2.99 -2147483648 99
  record 10.0.0.1 17
} >"$file"
expected="198.51.100.7 7200
10.0.0.1 -3
255.255.255.255 0
203.0.113.9 2147483647
192.0.2.99 -2147483648
10.0.0.1 17"
e2e_check "records are 20 bytes" test "$(wc -c <"$file")" = 120
e2e_check "dump prints address and seconds left of every record" \
  test "$("$CTL" dump "$file")" = "$expected"
printf 'abc' >>"$file"
e2e_check "dump ignores a trailing piece of a record" \
  test "$("$CTL" dump "$file" 2>/dev/null)" = "$expected"
: >"$E2E_WORK/empty"
e2e_check "dump prints nothing for an empty file" \
  test -z "$("$CTL" dump "$E2E_WORK/empty")"
e2e_check "dump fails for a missing file" \
  sh -c '! "$1" dump "$2" 2>/dev/null' sh "$CTL" "$E2E_WORK/missing"
e2e_check "gravlok-ctl refuses unknown options" \
  sh -c '"$1" --frobnicate 2>/dev/null; test $? = 2' sh "$CTL"

# --- The daemon with the shipped scripts ------------------------------------------
e2e_install_dns_skelk
e2e_write /sbin/gravlok/gravlok.conf <<'EOF_CONF'
MA 192.0.2.10
BP 23
EOF_CONF
record 198.51.100.5 600 | e2e_write /sbin/gravlok/blacklist
nft_victim delete table inet gravlok
e2e_start_gravlok || { e2e_fail "gravlok started"; e2e_finish; }
e2e_check "start-up made the table and renewed the stored block" state_is 1 1 "198.51.100.5"
e2e_check "$BLOCKED reaches the victim before it misbehaves" reachable_from "$BLOCKED"
e2e_attacker hping3 -q -S -p 23 -c 1 -a "$BLOCKED" "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
blocked_now() { [ "$(members)" = "$BLOCKED 198.51.100.5" ]; }
e2e_check "a SYN to port 23 gets its sender into the set" e2e_wait 10 blocked_now
e2e_check "$BLOCKED is cut off" cut_off_from "$BLOCKED"
e2e_check "$BYSTANDER still reaches the victim" reachable_from "$BYSTANDER"
ctl() { e2e_inside /sbin/gravlok/gravlok-ctl "$@"; }
daemon_record() { ctl dump | grep -Eqx '192\.0\.2\.20 (7200|71[0-9]{2})'; }
e2e_check "dump shows the daemon's record, counting down from 7200" daemon_record
e2e_check "gravlok-ctl unblock succeeds while the daemon runs" ctl unblock "$BLOCKED"
only_stored() { [ "$(members)" = "198.51.100.5" ]; }
e2e_check "the daemon's UnBlockIP takes $BLOCKED out of the set" e2e_wait 10 only_stored
e2e_check "$BLOCKED reaches the victim again" reachable_from "$BLOCKED"
e2e_check "only the stored block remains recorded" test "$(ctl dump | cut -d' ' -f1)" = "198.51.100.5"
e2e_stop_gravlok

e2e_finish
