#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# The IPv6 firewall commands (BlockIP6, UnBlockIP6) and the IPv6 blacklist
# restored by InitFW, RestoreFW and CheckFW, against a real packet filter in
# the victim's namespace, with real traffic from addresses of the attacker's
# /64; the IPv4 part of the table as it was.
source "$(dirname "$0")/lib.sh"
e2e_require nft perl python3

SECOND=2001:db8::21     # a second address of the attacker's /64
OTHER=2001:db8:1::20    # the attacker in another /64
V4=$E2E_ATTACKER_ADDRESS

e2e_setup
e2e_setup_ipv6 "$SECOND"
ip -n "$E2E_VICTIM" addr add 2001:db8:1::10/64 dev "${E2E_ID}v0" nodad
ip -n "$E2E_ATTACKER" addr add "$OTHER/64" dev "${E2E_ID}a0" nodad
for command in InitFW RestoreFW CheckFW BlockIP UnBlockIP BlockIP6 UnBlockIP6; do
  e2e_inside install -m 0750 "$E2E_BUILD_DIR/bin/$command" "/sbin/gravlok/$command"
done

fw() { e2e_victim "/sbin/gravlok/$1" "${@:2}" 2>/dev/null; }
nft_victim() { e2e_victim nft "$@"; }

# Whether the victim answers a connection attempt to a closed port (with a
# reset) from the given source; a dropped SYN gets no answer in time.
answered_from() {
  local source=$1 target=$E2E_VICTIM_ADDRESS6
  case $source in *.*) target=$E2E_VICTIM_ADDRESS ;; 2001:db8:1::*) target=2001:db8:1::10 ;; esac
  e2e_attacker python3 - "$source" "$target" <<'EOF_PY'
import socket, sys
source, target = sys.argv[1], sys.argv[2]
family = socket.AF_INET6 if ":" in target else socket.AF_INET
for attempt in range(2):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(0.7)
    s.bind((source, 0))
    try:
        s.connect((target, 9))
    except ConnectionRefusedError:
        sys.exit(0)
    except OSError:
        pass
    finally:
        s.close()
sys.exit(1)
EOF_PY
}
cut_off_from() { ! answered_from "$1"; }

# The IPv6 set's keys as nft writes them, sorted, on one line.
members6() {
  nft_victim list set inet gravlok blocked6 2>/dev/null | tr -d '\n' |
    sed -n 's/.*elements = {\([^}]*\)}.*/\1/p' | tr ',' '\n' | awk 'NF { print $1 }' | sort | tr '\n' ' ' | sed 's/ $//'
}
members4() {
  nft_victim list set inet gravlok blocked 2>/dev/null | tr -d '\n' |
    sed -n 's/.*elements = {\([^}]*\)}.*/\1/p' | tr ',' '\n' | awk 'NF { print $1 }' | sort | tr '\n' ' ' | sed 's/ $//'
}
# "KEY TIMEOUT" of each IPv6 member, as element_timeouts of the IPv4 test.
timeouts6() {
  nft_victim list set inet gravlok blocked6 2>/dev/null | tr -d '\n' |
    sed -n 's/.*elements = {\([^}]*\)}.*/\1/p' | tr ',' '\n' |
    awk 'NF { t = "-"; for (i = 2; i < NF; i++) if ($i == "timeout") t = $(i + 1); print $1, t }' | sort
}
# record6 KEY SECONDS: one 48-byte record of the IPv6 blacklist.
record6() { perl -e 'print pack("a44 l<", $ARGV[0], $ARGV[1])' "$1" "$2"; }
record4() { perl -e 'print pack("a16 l<", $ARGV[0], $ARGV[1])' "$1" "$2"; }

# --- The table: the IPv4 part as it was, the IPv6 set and rule besides ----------
e2e_check "InitFW succeeds" fw InitFW
e2e_check "the IPv6 set holds intervals of IPv6 addresses with the IPv4 set's timeout" \
  e2e_victim sh -c 'nft list set inet gravlok blocked6 | tr -d "\n" |
    grep -Eq "type ipv6_addr[[:space:]]*flags interval,timeout[[:space:]]*timeout 2h5m"'
e2e_check "the chain drops IPv4 sources of the one set, then IPv6 sources of the other" \
  test "$(nft_victim list chain inet gravlok input | grep -E 'saddr' | sed 's/^[[:space:]]*//' | tr '\n' '|')" = \
  'ip saddr @blocked counter name "dropped" drop|ip6 saddr @blocked6 counter name "dropped" drop|'
e2e_check "$E2E_ATTACKER_ADDRESS6 reaches the victim at first" answered_from "$E2E_ATTACKER_ADDRESS6"
e2e_check "$SECOND too" answered_from "$SECOND"

# --- BlockIP6 / UnBlockIP6 --------------------------------------------------------
e2e_check "BlockIP6 2001:db8::/64 succeeds" fw BlockIP6 2001:db8::/64
e2e_check "the set holds the /64" test "$(members6)" = "2001:db8::/64"
e2e_check "$E2E_ATTACKER_ADDRESS6 is cut off" cut_off_from "$E2E_ATTACKER_ADDRESS6"
e2e_check "another address of the /64, $SECOND, is dropped too" cut_off_from "$SECOND"
e2e_check "$OTHER of another /64 still reaches the victim" answered_from "$OTHER"
e2e_check "IPv4 from the same attacker still passes" answered_from "$V4"
e2e_check "BlockIP6 of a blocked key succeeds" fw BlockIP6 2001:db8::/64
e2e_check "and changes nothing" test "$(members6)" = "2001:db8::/64"
nft_victim delete element inet gravlok blocked6 '{ 2001:db8::/64 }'
nft_victim add element inet gravlok blocked6 '{ 2001:db8::/64 timeout 30s }'
fw BlockIP6 2001:db8::/64
e2e_check "a key present with 30 s left keeps the time it has" \
  e2e_victim sh -c 'nft list set inet gravlok blocked6 | grep -Eq "2001:db8::/64 timeout 30s expires [0-9]+s"'
nft_victim flush chain inet gravlok input
fw BlockIP6 2001:db8::/64
e2e_check "BlockIP6 of a present key puts back the rules flushed by hand, the key keeping its time" \
  e2e_victim sh -c 'nft list chain inet gravlok input | grep -q "ip6 saddr @blocked6" &&
    nft list set inet gravlok blocked6 | grep -Eq "2001:db8::/64 timeout 30s expires [0-9]+s"'
e2e_check "BlockIP6 of an address inside the blocked /64 succeeds" fw BlockIP6 2001:db8::21/128
e2e_check "as it is blocked already: the /64 stays as it was" \
  e2e_victim sh -c 'nft list set inet gravlok blocked6 | grep -Eq "elements = \{ 2001:db8::/64 timeout 30s expires [0-9a-z]+ \}"'
e2e_check "BlockIP6 of a /48 around it succeeds" fw BlockIP6 2001:db8::/48
e2e_check "and takes the /64's place" test "$(members6)" = "2001:db8::/48"
fw UnBlockIP6 2001:db8::/48
e2e_check "UnBlockIP6 2001:db8::/64 succeeds" fw UnBlockIP6 2001:db8::/64
e2e_check "the set is empty" test -z "$(members6)"
e2e_check "$E2E_ATTACKER_ADDRESS6 reaches the victim again" answered_from "$E2E_ATTACKER_ADDRESS6"
e2e_check "UnBlockIP6 of a key not blocked succeeds" fw UnBlockIP6 2001:db8::/64

e2e_check "BlockIP6 $SECOND/128 succeeds" fw BlockIP6 "$SECOND/128"
e2e_check "$SECOND is cut off" cut_off_from "$SECOND"
e2e_check "$E2E_ATTACKER_ADDRESS6 of the same /64 still passes" answered_from "$E2E_ATTACKER_ADDRESS6"
e2e_check "BlockIP6 of a /48 that runs to the last address succeeds" fw BlockIP6 ffff:ffff:ffff::/48
e2e_check "both keys are in the set" test "$(members6)" = "2001:db8::21 ffff:ffff:ffff::/48"
e2e_check "UnBlockIP6 lifts the /48" fw UnBlockIP6 ffff:ffff:ffff::/48
fw UnBlockIP6 "$SECOND/128"
e2e_check "and the single address" test -z "$(members6)"

# Two keys that start and end where a wider one does leave its middle open:
# the wider one is not blocked yet, and takes their place.
fw BlockIP6 2001:db8:7::/64 && fw BlockIP6 2001:db8:7:ffff::/64
e2e_check "BlockIP6 of a /48 whose first and last /64 are blocked succeeds" fw BlockIP6 2001:db8:7::/48
e2e_check "and the /48 takes their place, its middle blocked too" test "$(members6)" = "2001:db8:7::/48"
fw UnBlockIP6 2001:db8:7::/48

# The kernel's short hold: UnBlockIP6 takes the key's addresses out of it,
# and needs neither the hold's table nor its IPv6 set.
nft_victim -f - <<'EOF_NFT'
add table inet gravlok_hold
add set inet gravlok_hold held6 { type ipv6_addr; flags timeout; timeout 10m; }
add element inet gravlok_hold held6 { 2001:db8::20, 2001:db8::21, 2001:db8:1::20 }
EOF_NFT
e2e_check "UnBlockIP6 with addresses of the key held succeeds" fw UnBlockIP6 2001:db8::/64
e2e_check "they are released, others stay held" \
  test "$(nft_victim list set inet gravlok_hold held6 | grep -o '2001:db8[0-9a-f:]*' | sort | tr '\n' ' ')" = "2001:db8:1::20 "
nft_victim delete set inet gravlok_hold held6
e2e_check "UnBlockIP6 without the hold's IPv6 set succeeds" fw UnBlockIP6 2001:db8::/64
nft_victim delete table inet gravlok_hold
e2e_check "UnBlockIP6 without the hold's table succeeds" fw UnBlockIP6 2001:db8::/64
nft_victim delete table inet gravlok
e2e_check "UnBlockIP6 without our table succeeds" fw UnBlockIP6 2001:db8::/64
e2e_check "BlockIP6 without the table makes it" fw BlockIP6 2001:db8::/64
e2e_check "with both rules and the key" \
  test "$(nft_victim list chain inet gravlok input | grep -c 'saddr @blocked.* drop') $(members6)" = "2 2001:db8::/64"
e2e_check "and the block is in force" cut_off_from "$SECOND"

# --- Refused arguments: status 2, nothing reaches the packet filter ----------------
before="$(members4)|$(members6)"
bad=(
  "" "2001:db8::" "2001:db8::/" "2001:db8::/64 " " 2001:db8::/64" "2001:DB8::/64" "2001:0db8::/64"
  "2001:db8:0:0::/64" "2001:db8::1/64" "2001:db8::/47" "2001:db8::/129" "2001:db8::/064"
  "::ffff:192.0.2.20/128" "192.0.2.20" "192.0.2.20/32" "2001:db8::/64; nft flush ruleset"
  "2001:db8::/64 }; flush ruleset; add element inet gravlok blocked6 { 2001:db8:1::/64"
)
for argument in "${bad[@]}"; do
  for command in BlockIP6 UnBlockIP6; do
    fw "$command" "$argument"
    e2e_check "$command refuses [$argument] with status 2" test "$?" = 2
  done
done
for command in BlockIP6 UnBlockIP6; do
  fw "$command"
  e2e_check "$command refuses no argument" test "$?" = 2
  fw "$command" 2001:db8::/64 2001:db8:1::/64
  e2e_check "$command refuses two keys" test "$?" = 2
  said=$(e2e_victim "/sbin/gravlok/$command" 2001:db8::1/64 2>&1 >/dev/null)
  e2e_check "$command says why" grep -q "^usage: $command ADDR/LEN" <<<"$said"
done
fw BlockIP 2001:db8::/64
e2e_check "BlockIP refuses IPv6 text" test "$?" = 2
e2e_check "refused calls changed nothing" test "$(members4)|$(members6)" = "$before"

# --- InitFW, RestoreFW and CheckFW restore both blacklists --------------------------
MONITOR_LOG=$E2E_WORK/monitor.log
E2E_PIDS+=("$(ip netns exec "$E2E_VICTIM" nft monitor >"$MONITOR_LOG" 2>&1 & echo $!)")
MARKS=0
monitor_mark() {
  MARKS=$((MARKS + 1))
  nft_victim add table inet "gvkmark$MARKS" && nft_victim delete table inet "gvkmark$MARKS" &&
    e2e_wait 60 grep -qx "delete table inet gvkmark$MARKS" "$MONITOR_LOG"
}
# run_counted PROGRAM: sets STATUS, TRANSACTIONS (those it made) and
# ELAPSED_MS (the program's own run, without the monitor's catching up).
run_counted() {
  monitor_mark
  local before started
  before=$(grep -c "by process [0-9]* ($1)\$" "$MONITOR_LOG")
  started=$(date +%s%N)
  e2e_victim "/sbin/gravlok/$1" >/dev/null 2>"$E2E_WORK/stderr"
  STATUS=$?
  ELAPSED_MS=$(( ($(date +%s%N) - started) / 1000000 ))
  monitor_mark
  TRANSACTIONS=$(( $(grep -c "by process [0-9]* ($1)\$" "$MONITOR_LOG") - before ))
}
e2e_check "the packet filter's monitor runs" monitor_mark

{
  record4 198.51.100.1 600
  record4 "$V4" 7200
} | e2e_write /sbin/gravlok/blacklist
{
  record6 2001:db8::/64 600             # ten minutes left, and the margin
  record6 2001:db8::20/128 600          # inside the /64 before it: left out
  record6 2001:db8:1::20/128 -5         # overdue: the margin only
  record6 2001:db8:2::/48 2147483647    # more than a block: a whole block
  record6 2001:DB8:3::/64 600           # not canonical
  record6 2001:db8:3::1/64 600          # host bits set
  record6 ::ffff:192.0.2.20/128 600     # IPv4-mapped
  record6 2001:db8:3::/40 600           # shorter than /48
  record6 "" 600
  printf '2001:db8:4::/64\0\0\0'        # a piece of a record at the end
} | e2e_write /sbin/gravlok/blacklist6
restored6="2001:db8:1::20 5m
2001:db8:2::/48 -
2001:db8::/64 15m"
fw BlockIP6 2001:db8:9::/64
run_counted InitFW
e2e_check "InitFW restores both blacklists in one transaction" test "$STATUS $TRANSACTIONS" = "0 1"
e2e_check "it says how many IPv6 records it left out" grep -q 'InitFW: 5 damaged records of /sbin/gravlok/blacklist6 left out' "$E2E_WORK/stderr"
e2e_check "the good IPv6 keys are in the set with their time left and the margin" test "$(timeouts6)" = "$restored6"
e2e_check "the IPv4 blocks with them" test "$(members4)" = "192.0.2.20 198.51.100.1"
e2e_check "IPv6 blocks in force" cut_off_from "$SECOND"
e2e_check "IPv4 blocks in force" cut_off_from "$V4"

nft_victim flush ruleset
e2e_check "RestoreFW after a flush succeeds" fw RestoreFW
e2e_check "both families are back" test "$(timeouts6)|$(members4)" = "$restored6|192.0.2.20 198.51.100.1"
e2e_check "and in force" cut_off_from "$SECOND"

run_counted CheckFW
e2e_check "CheckFW finds everything in place" test "$STATUS $TRANSACTIONS" = "0 0"
nft_victim delete element inet gravlok blocked6 '{ 2001:db8::/64 }'
e2e_check "$SECOND reaches the victim while its key is missing" answered_from "$SECOND"
run_counted CheckFW
e2e_check "CheckFW puts the missing IPv6 key back in one transaction" test "$STATUS $TRANSACTIONS" = "10 1"
e2e_check "with its time left" test "$(timeouts6)" = "$restored6"
e2e_check "$SECOND is cut off again" cut_off_from "$SECOND"
nft_victim delete element inet gravlok blocked6 '{ 2001:db8:1::20 }'
nft_victim add element inet gravlok blocked6 '{ 2001:db8:1::20 timeout 2h5m }'
run_counted CheckFW
e2e_check "CheckFW renews an IPv6 key out of step with its record" test "$STATUS $TRANSACTIONS $(timeouts6 | tr '\n' ' ')" = "10 1 $(tr '\n' ' ' <<<"$restored6")"

# A table of before: the IPv4 set and rule alone.
nft_victim delete table inet gravlok
nft_victim -f - <<'EOF_NFT'
add table inet gravlok
add counter inet gravlok dropped
add set inet gravlok blocked { type ipv4_addr; flags timeout; timeout 2h5m; }
add chain inet gravlok input { type filter hook input priority -10; policy accept; }
add rule inet gravlok input ip saddr @blocked counter name "dropped" drop
EOF_NFT
run_counted CheckFW
e2e_check "CheckFW makes a table of IPv4 alone whole in one transaction" test "$STATUS $TRANSACTIONS" = "11 1"
e2e_check "with both families' blocks" test "$(timeouts6)|$(members4)" = "$restored6|192.0.2.20 198.51.100.1"

e2e_inside sh -c 'rm /sbin/gravlok/blacklist6 && mkfifo -m 0600 /sbin/gravlok/blacklist6'
nft_victim flush ruleset
e2e_victim timeout 10 /sbin/gravlok/InitFW 2>/dev/null
e2e_check "InitFW refuses a FIFO as the IPv6 blacklist at once with status 1" test "$?" = 1
e2e_check "yet restores the IPv4 blacklist" test "$(members4)|$(members6)" = "192.0.2.20 198.51.100.1|"
e2e_inside sh -c 'rm /sbin/gravlok/blacklist6 && ln -s blacklist /sbin/gravlok/blacklist6'
fw RestoreFW
e2e_check "RestoreFW refuses a link as the IPv6 blacklist with status 1" test "$?" = 1
e2e_inside rm -f /sbin/gravlok/blacklist6

# At most 65,536 records, each two elements of the set: all in one transaction.
# (Every other /64, each written canonically: no group of the key is zero.)
perl -e 'for my $i (0 .. 65536) { print pack("a44 l<", sprintf("2001:db8:%x:%x::/64", ($i >> 15) + 1, ($i & 32767) * 2 + 1), 600) }' |
  e2e_write /sbin/gravlok/blacklist6
run_counted InitFW
# The monitor is a listener of the packet filter's events: each element costs
# the kernel a notification, so this runs slower than a host without one.
echo "InitFW with 65,537 IPv6 records: $ELAPSED_MS ms (with a listener of the packet filter's events)"
e2e_check "InitFW with 65,537 IPv6 records succeeds in one transaction" test "$STATUS $TRANSACTIONS" = "0 1"
e2e_check "the first 65,536 are in the set, the one after them is not" \
  test "$(nft_victim list set inet gravlok blocked6 | grep -o '2001:db8:[0-9a-f:]*/64' | sort -u | wc -l) $(nft_victim get element inet gravlok blocked6 '{ 2001:db8:3:1::/64 }' >/dev/null 2>&1; echo $?)" = "65536 1"
run_counted CheckFW
e2e_check "CheckFW finds the 65,536 in place" test "$STATUS $TRANSACTIONS" = "0 0"
e2e_inside rm -f /sbin/gravlok/blacklist6

e2e_finish
