#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# The shipped firewall commands (InitFW, RestoreFW, CheckFW, BlockIP,
# UnBlockIP) against a real packet filter in the victim's namespace, with real
# traffic from two attacker addresses; InitFW, RestoreFW and CheckFW restoring
# the blacklist and making the table whole;
# the record file decoder of gravlok-ctl; and the daemon driving the shipped
# commands, also when gravlok-ctl lifts a block.
source "$(dirname "$0")/lib.sh"
e2e_require hping3 nft

DIST=$E2E_SOURCE_DIR/dist
BLOCKED=$E2E_ATTACKER_ADDRESS  # 192.0.2.20
BYSTANDER=192.0.2.21

e2e_setup
ip -n "$E2E_ATTACKER" addr add "$BYSTANDER/24" dev "${E2E_ID}a0"
for command in InitFW RestoreFW CheckFW BlockIP UnBlockIP; do
  e2e_inside install -m 0750 "$E2E_BUILD_DIR/bin/$command" "/sbin/gravlok/$command"
done
e2e_inside install -m 0755 "$E2E_BUILD_DIR/bin/gravlok-ctl" /sbin/gravlok/gravlok-ctl
CTL=$E2E_BUILD_DIR/bin/gravlok-ctl

# Commands run in the victim's namespaces, as the daemon runs them.
fw() { e2e_victim "/sbin/gravlok/$1" "${@:2}" 2>/dev/null; }
nft_victim() { e2e_victim nft "$@"; }

# The addresses in the set, sorted, on one line.
members() {
  nft_victim list set inet gravlok blocked 2>/dev/null | tr ',{}' '\n\n\n' |
    sed -n 's/^[[:space:]]*\([0-9][0-9.]*\)\([[:space:]].*\)\{0,1\}$/\1/p' | sort | tr '\n' ' ' | sed 's/ $//'
}
table_count() { nft_victim list tables | grep -cx 'table inet gravlok'; }
# The IPv4 drop rules (the chain's IPv6 rule is tested with the IPv6 commands).
rule_count() { nft_victim list chain inet gravlok input 2>/dev/null | grep -c 'ip saddr @blocked .*drop'; }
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
e2e_check "and leaves it the time it has (a renewal never outlives its record)" \
  e2e_victim sh -c 'nft list set inet gravlok blocked | grep -Eq "198\.51\.100\.9 timeout 30s expires [0-9]+s"'
nft_victim flush chain inet gravlok input && nft_victim delete chain inet gravlok input
e2e_check "BlockIP of a present address makes the missing chain again" fw BlockIP 198.51.100.9
e2e_check "with its one rule, the address keeping its time" \
  e2e_victim sh -c 'nft list chain inet gravlok input | grep -q drop &&
    nft list set inet gravlok blocked | grep -Eq "198\.51\.100\.9 timeout 30s expires [0-9]+s"'

nft_victim flush chain inet gravlok input
e2e_check "BlockIP of a new address into a chain flushed by hand succeeds" fw BlockIP 198.51.100.10
e2e_check "and the chain holds its one rule again" state_is 1 1 "$BLOCKED 198.51.100.10 198.51.100.9"
fw UnBlockIP 198.51.100.10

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
  for command in BlockIP UnBlockIP; do
    fw "$command" "$argument"
    e2e_check "$command refuses [$argument] with status 2" test "$?" = 2
  done
done
for command in BlockIP UnBlockIP; do
  fw "$command"
  e2e_check "$command refuses no argument" test "$?" = 2
  fw "$command" 198.51.100.1 198.51.100.2
  e2e_check "$command refuses two addresses" test "$?" = 2
done
for command in InitFW RestoreFW; do
  fw "$command" now
  e2e_check "$command refuses an argument" test "$?" = 2
done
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

# --- InitFW and RestoreFW restore the blacklist -------------------------------------
# "ADDRESS TIMEOUT" for every member of the set, sorted; TIMEOUT is the
# element's own as nft writes it, or "-" where it is the set's (7500 s).
element_timeouts() {
  nft_victim list set inet gravlok blocked 2>/dev/null | tr -d '\n' |
    sed -n 's/.*elements = {\([^}]*\)}.*/\1/p' | tr ',' '\n' |
    awk 'NF { t = "-"; for (i = 2; i < NF; i++) if ($i == "timeout") t = $(i + 1); print $1, t }' | sort
}
{
  record 198.51.100.1 600           # ten minutes left, and the five-minute margin
  record 192.0.2.20 7200 junk       # a fresh block (bytes after the NUL are old text)
  record 198.51.100.3 -5            # overdue: the margin only
  record 198.51.100.4 2147483647    # more than a block can have left: a whole block
  record 01.2.3.4 600               # not canonical
  record "1.2.3.4 " 600             # a trailing blank
  record "1.2.3" 600                # three parts
  record hello 600                  # no address
  record "" 600                     # empty
  record 198.51.100.1 100           # the same address again: the first record counts
  printf '198.51.100.55555\074\0\0\0'  # no NUL in the address field
  record 198.51.100.6 60
  printf '198.51.100.7\0\0'         # a piece of a record at the end
} | e2e_write /sbin/gravlok/blacklist
restored="192.0.2.20 -
198.51.100.1 15m
198.51.100.3 5m
198.51.100.4 -
198.51.100.6 6m"
fw BlockIP 203.0.113.50
e2e_check "InitFW with a blacklist of good, damaged and partial records succeeds" fw InitFW
e2e_check "only the good addresses are in the set, each with its time left and the margin" \
  test "$(element_timeouts)" = "$restored"
e2e_check "InitFW reset the table: what was blocked before is gone, one rule" \
  state_is 1 1 "$(cut -d' ' -f1 <<<"$restored" | sort | tr '\n' ' ' | sed 's/ $//')"
e2e_check "the restored blocks are in force" cut_off_from "$BLOCKED"

fw BlockIP 203.0.113.50
fw UnBlockIP 198.51.100.6
e2e_check "RestoreFW succeeds" fw RestoreFW
e2e_check "it puts back what is missing and removes nothing" \
  test "$(members)" = "192.0.2.20 198.51.100.1 198.51.100.3 198.51.100.4 198.51.100.6 203.0.113.50"
nft_victim flush ruleset
e2e_check "a flushed ruleset holds no table of ours" test "$(table_count)" = 0
e2e_check "RestoreFW after the flush succeeds" fw RestoreFW
e2e_check "the table, its one rule and every stored block are back, with their timeouts" \
  test "$(table_count) $(rule_count) $(element_timeouts | tr '\n' ' ')" = "1 1 $(tr '\n' ' ' <<<"$restored")"
e2e_check "and in force" cut_off_from "$BLOCKED"

# The blacklist is read only where it is a regular file.
e2e_inside sh -c 'mv /sbin/gravlok/blacklist /sbin/gravlok/real && ln -s real /sbin/gravlok/blacklist'
fw InitFW
e2e_check "InitFW refuses a symbolic link as the blacklist with status 1" test "$?" = 1
e2e_check "yet resets the table, restoring nothing" state_is 1 1 ""
e2e_inside sh -c 'rm /sbin/gravlok/blacklist && mkfifo -m 0600 /sbin/gravlok/blacklist'
e2e_victim timeout 10 /sbin/gravlok/RestoreFW 2>/dev/null
e2e_check "RestoreFW refuses a FIFO as the blacklist at once with status 1" test "$?" = 1
e2e_inside rm -f /sbin/gravlok/blacklist /sbin/gravlok/real
e2e_check "without a blacklist InitFW succeeds with an empty set" fw InitFW
e2e_check "and one rule" state_is 1 1 ""

# --- CheckFW keeps the table and the set in line with the blacklist ---------------
# The packet filter's own account of its transactions: one new generation for
# each, named after the process that made it.
MONITOR_LOG=$E2E_WORK/monitor.log
# (Started from a subshell, so that its end at the teardown is not reported.)
E2E_PIDS+=("$(ip netns exec "$E2E_VICTIM" nft monitor >"$MONITOR_LOG" 2>&1 & echo $!)")
MARKS=0
# A change of no effect that the monitor writes down once it has caught up;
# made again until it is seen, as the monitor may not yet be listening when
# the first is made.
monitor_mark() {
  local tries
  for ((tries = 0; tries < 30; tries++)); do
    MARKS=$((MARKS + 1))
    nft_victim add table inet "gvkmark$MARKS" && nft_victim delete table inet "gvkmark$MARKS" &&
      e2e_wait 2 grep -qx "delete table inet gvkmark$MARKS" "$MONITOR_LOG" && return 0
  done
  return 1
}
e2e_check "the packet filter's monitor runs" monitor_mark
# run_counted PROGRAM: runs it in the victim; sets STATUS, TRANSACTIONS (the
# transactions it made) and MS; its standard error goes to $E2E_WORK/stderr.
run_counted() {
  monitor_mark
  local before started
  before=$(grep -c "by process [0-9]* ($1)\$" "$MONITOR_LOG")
  started=$(date +%s%N)
  e2e_victim "/sbin/gravlok/$1" >/dev/null 2>"$E2E_WORK/stderr"
  STATUS=$?
  MS=$(( ($(date +%s%N) - started) / 1000000 ))
  monitor_mark
  TRANSACTIONS=$(( $(grep -c "by process [0-9]* ($1)\$" "$MONITOR_LOG") - before ))
}
# check_fw_ends DESCRIPTION STATUS TRANSACTIONS: CheckFW run, ending so.
check_fw_ends() {
  run_counted CheckFW
  local what="$1: CheckFW exits $2 after $3 transaction(s)"
  if [ "$STATUS $TRANSACTIONS" = "$2 $3" ]; then e2e_pass "$what"; else
    e2e_fail "$what (exit status $STATUS, $TRANSACTIONS; $(tr '\n' ' ' <"$E2E_WORK/stderr"))"
  fi
}
# The table as nft shows it, without the set's elements (see element_timeouts)
# and the counter's counts.
table_listing() { nft_victim -t list table inet gravlok 2>&1 | sed 's/packets [0-9]* bytes [0-9]*//'; }
# refused_with MESSAGE COMMAND...: the command fails, saying MESSAGE on standard error.
refused_with() {
  local message=$1 said
  shift
  if said=$("$@" 2>&1 >/dev/null); then return 1; fi
  grep -qF -- "$message" <<<"$said"
}

{
  record 192.0.2.20 7200
  record 198.51.100.1 600
  record 198.51.100.3 -5
  record 198.51.100.6 60
} | e2e_write /sbin/gravlok/blacklist
stored_timeouts="192.0.2.20 -
198.51.100.1 15m
198.51.100.3 5m
198.51.100.6 6m"
fw InitFW
listing=$(table_listing)
check_fw_ends "all in place" 0 0
e2e_check "nothing changed" test "$(table_listing) $(element_timeouts)" = "$listing $stored_timeouts"

nft_victim add element inet gravlok blocked '{ 203.0.113.77 }'
check_fw_ends "an address blocked by hand, without a record" 0 0
e2e_check "it stays in the set, and the stored blocks as they were" \
  test "$(element_timeouts | grep -c '^203\.0\.113\.77 ') $(element_timeouts | grep -v '^203\.0\.113\.77 ')" = \
  "1 $stored_timeouts"
nft_victim delete element inet gravlok blocked '{ 203.0.113.77 }'

nft_victim flush ruleset
check_fw_ends "after the ruleset was flushed" 11 1
e2e_check "the table, its one rule and every stored block are back with their time left" \
  test "$(table_count) $(rule_count) $(element_timeouts | tr '\n' ' ')" = "1 1 $(tr '\n' ' ' <<<"$stored_timeouts")"
e2e_check "and in force" cut_off_from "$BLOCKED"
e2e_check "the table is as InitFW makes it" test "$(table_listing)" = "$listing"

nft_victim delete element inet gravlok blocked '{ 198.51.100.1 }'
check_fw_ends "one stored block missing from the set" 10 1
e2e_check "it is back with its time left" test "$(element_timeouts)" = "$stored_timeouts"
nft_victim delete element inet gravlok blocked '{ 192.0.2.20 }'
e2e_check "$BLOCKED reaches the victim while its element is missing" reachable_from "$BLOCKED"
check_fw_ends "$BLOCKED missing" 10 1
e2e_check "$BLOCKED is cut off again" cut_off_from "$BLOCKED"

# A renewal that gave a stored block a whole block again, and a block that
# would expire before its record.
nft_victim delete element inet gravlok blocked '{ 198.51.100.6, 198.51.100.1 }'
nft_victim add element inet gravlok blocked '{ 198.51.100.6 timeout 2h5m, 198.51.100.1 timeout 1m }'
check_fw_ends "two elements out of step with their records" 10 1
e2e_check "both run for their record's time left again" test "$(element_timeouts)" = "$stored_timeouts"
check_fw_ends "all in place once more" 0 0

# A lifted block: the daemon removes the record, then runs UnBlockIP.
{
  record 192.0.2.20 7200
  record 198.51.100.1 600
  record 198.51.100.3 -5
} | e2e_write /sbin/gravlok/blacklist
fw UnBlockIP 198.51.100.6
check_fw_ends "a block lifted by the daemon" 0 0
e2e_check "is not brought back" test "$(members)" = "192.0.2.20 198.51.100.1 198.51.100.3"

e2e_inside sh -c 'rm /sbin/gravlok/blacklist && mkfifo -m 0600 /sbin/gravlok/blacklist'
nft_victim flush ruleset
run_counted CheckFW
e2e_check "CheckFW with a FIFO as the blacklist exits 1" test "$STATUS" = 1
e2e_check "and says why on standard error" grep -q 'CheckFW: .*/sbin/gravlok/blacklist' "$E2E_WORK/stderr"
e2e_check "yet makes the table whole, restoring nothing" state_is 1 1 ""
e2e_inside rm -f /sbin/gravlok/blacklist
fw CheckFW now
e2e_check "CheckFW refuses an argument" test "$?" = 2

# Tables of our name that the commands did not make, or that were changed
# since: each of InitFW, RestoreFW and CheckFW makes the table whole, after
# which BlockIP works.
record 198.51.100.1 600 | e2e_write /sbin/gravlok/blacklist
foreign_tables=(
  "a chain at another priority|add table inet gravlok
add chain inet gravlok input { type filter hook input priority 0; policy accept; }"
  "a chain of another name|add table inet gravlok
add chain inet gravlok watch { type filter hook input priority -10; policy accept; }"
  "a set of another type|add table inet gravlok
add set inet gravlok blocked { type ipv6_addr; }"
  "a dropping chain|add table inet gravlok
add chain inet gravlok input { type filter hook input priority -10; policy drop; }"
  "our table with one more chain|include \"$E2E_WORK/ours.nft\"
add chain inet gravlok extra"
  "our table made dormant|include \"$E2E_WORK/ours.nft\"
add table inet gravlok { flags dormant; }"
)
fw InitFW
nft_victim list table inet gravlok >"$E2E_WORK/ours.nft"
listing=$(table_listing)
for case in "${foreign_tables[@]}"; do
  what=${case%%|*}
  for command in InitFW RestoreFW CheckFW; do
    nft_victim delete table inet gravlok 2>/dev/null
    nft_victim -f - <<<"${case#*|}" || e2e_fail "$what made"
    if [ "$what" = "a chain at another priority" ] && [ "$command" = InitFW ]; then
      e2e_check "$what: BlockIP refuses it, and says why" \
        refused_with "BlockIP: nftables: Operation not supported" e2e_victim /sbin/gravlok/BlockIP 203.0.113.5
    fi
    run_counted "$command"
    want_status=0
    [ "$command" = CheckFW ] && want_status=11
    e2e_check "$what: $command exits $want_status in one transaction" test "$STATUS $TRANSACTIONS" = "$want_status 1"
    e2e_check "$what: after $command the table is whole with the stored block" \
      test "$(table_listing) $(element_timeouts)" = "$listing 198.51.100.1 15m"
    e2e_check "$what: after $command BlockIP works" fw BlockIP 203.0.113.5
    e2e_check "$what: and the block is in the set" test "$(members)" = "198.51.100.1 203.0.113.5"
  done
done
e2e_inside rm -f /sbin/gravlok/blacklist
fw InitFW

# The blacklist holds at most 65,536 records; a longer one is read that far.
perl -e 'for my $i (0 .. 65536) { print pack("a16 l<", sprintf("10.%d.%d.%d", $i >> 16, ($i >> 8) & 255, $i & 255), 600) }' |
  e2e_write /sbin/gravlok/blacklist
started=$(date +%s%N)
fw InitFW
status=$?
echo "InitFW with 65,537 records: $(( ($(date +%s%N) - started) / 1000000 )) ms"
e2e_check "InitFW with 65,537 records succeeds" test "$status" = 0
in_set_count() { nft_victim list set inet gravlok blocked | grep -o '10\.[0-9]*\.[0-9]*\.[0-9]*' | sort -u | wc -l; }
e2e_check "the first 65,536 are in the set, the one after them is not" \
  test "$(in_set_count) $(nft_victim get element inet gravlok blocked '{ 10.1.0.0 }' >/dev/null 2>&1; echo $?)" = "65536 1"
check_fw_ends "65,536 blocks in place" 0 0
echo "CheckFW with 65,536 blocks in place: $MS ms"
nft_victim flush ruleset
check_fw_ends "65,536 blocks after a flush" 11 1
echo "CheckFW restoring 65,536 blocks after a flush: $MS ms"
e2e_check "all 65,536 are back" test "$(in_set_count)" = 65536
perl -e 'print "delete element inet gravlok blocked { ", join(", ", map { sprintf("10.0.%d.%d", $_ >> 8, $_ & 255) } 0 .. 999), " }\n"' |
  nft_victim -f -
check_fw_ends "1,000 of 65,536 blocks missing" 10 1
echo "CheckFW putting back 1,000 of 65,536 blocks: $MS ms"
e2e_check "all 65,536 are in the set again" test "$(in_set_count)" = 65536
e2e_inside rm -f /sbin/gravlok/blacklist
fw InitFW

# --- The daemon with the shipped commands ------------------------------------------
e2e_install_dns_skelk
e2e_write /sbin/gravlok/gravlok.conf <<'EOF_CONF'
MA 192.0.2.10
BP 23
EOF_CONF
record 198.51.100.5 600 | e2e_write /sbin/gravlok/blacklist
nft_victim delete table inet gravlok
e2e_start_gravlok || { e2e_fail "gravlok started"; e2e_finish; }
e2e_check "start-up made the table and renewed the stored block" state_is 1 1 "198.51.100.5"
e2e_check "which runs for its time left and the margin, not a whole block" \
  test "$(element_timeouts)" = "198.51.100.5 15m"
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
