#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# What the daemon says is what the host does: with "MA auto" the kernel's
# hold holds from the first start; its table deleted alone is put back by
# the minute's check and told; watch-only mode applies no block, also when
# its line has a typo; a failed block is shown as failed and tried again;
# unblock --all lifts every block at once.
source "$(dirname "$0")/lib.sh"
e2e_require nft hping3

e2e_setup
e2e_install_system || { e2e_fail "make install into the namespace"; e2e_finish; }
CTL() { e2e_victim /sbin/gravlok/gravlok-ctl "$@"; }
held() { e2e_victim nft get element inet gravlok_hold held "{ $1 }" >/dev/null 2>&1; }
in_set() { e2e_victim nft get element inet gravlok blocked "{ $1 }" >/dev/null 2>&1; }
hold_there() { e2e_victim nft list table inet gravlok_hold >/dev/null 2>&1; }
no_hold() { ! hold_there; }
own_holds() { e2e_victim nft list set inet gravlok_hold own | grep -q "$1"; }
status_says() { CTL status | grep -qF -- "$1"; }
not_in_set() { ! in_set "$1"; }
listed_as_stored() { CTL list | grep "^$1 " | grep -qF 'stored, applied when blocking is on'; }
listed_failed() { CTL list | grep "^$1 " | grep -qF "$2"; }
tries() { e2e_inside sh -c 'wc -l </sbin/gravlok/tries 2>/dev/null || echo 0'; }
tried_at_least() { [ "$(tries)" -ge "$1" ]; }
failure_logged() { e2e_messages /var/log/gravlok | grep -q '^Failed: [0-9]* runs\? of /sbin/gravlok/BlockIP '; }
no_failure_logged() { ! failure_logged; }
not_listed_failed() { ! CTL list | grep "^$1 " | grep -qF 'not in the packet filter'; }
blacklist_empty() { [ "$(e2e_inside stat -c %s /sbin/gravlok/blacklist)" = 0 ]; }
set_empty() { ! e2e_victim nft list set inet gravlok blocked | grep -q 'elements'; }
syn() {  # source, port
  e2e_attacker timeout 3 hping3 -q -c 1 -a "$1" -S -s 4000 -k -p "$2" 192.0.2.10 >/dev/null 2>&1
}
configure() { printf '%s\n' "$1" | e2e_write /sbin/gravlok/gravlok.conf; }

# --- MA auto with KH on: the hold holds at the first start ------------------------
configure "MA auto
SP 53
BP 23
KH on"
e2e_start_gravlok || { e2e_fail "gravlok started"; e2e_finish; }
e2e_check "MA auto, KH on: the hold's own addresses are the interfaces' from the first start" \
  own_holds 192.0.2.10
syn 198.51.100.40 23
e2e_check "a scanner is held by the kernel at the first start" e2e_wait 2 held 198.51.100.40
e2e_check "status counts the hold at once" status_says "kernel held: 1 sources"

# --- the hold's table deleted alone is put back within a minute, and told ----------
e2e_victim nft delete table inet gravlok_hold
e2e_check "the hold's table is gone" no_hold
e2e_check "status tells it at once, read from the kernel" status_says "its table is not in the packet filter now"
e2e_check "the minute's check puts it back" e2e_wait 65 hold_there
e2e_check "and says so in the activity log" e2e_wait 2 e2e_logged /var/log/gravlok \
  "Firewall check: the kernel hold's table was missing; loaded again from its kept policy"
e2e_check "status tells it" status_says "its table was last found missing at"
syn 198.51.100.41 23
e2e_check "the hold put back holds" e2e_wait 2 held 198.51.100.41
e2e_check "and gravlok blocks it" e2e_wait 2 in_set 198.51.100.41
e2e_stop_gravlok

# --- WO on after blocks: nothing applied, the records kept and listed as stored ---------
configure "MA auto
SP 53
BP 23
WO on"
e2e_start_gravlok || { e2e_fail "gravlok started with WO on"; e2e_finish; }
e2e_check "WO on after blocks: the set is empty" set_empty
e2e_check "the records are listed as stored" listed_as_stored 198.51.100.41
e2e_stop_gravlok

# --- WO of: a typo leaves watch-only on ----------------------------------------------
configure "MA 192.0.2.10
SP 53
BP 23
WO of"
e2e_start_gravlok || { e2e_fail "gravlok started with WO of"; e2e_finish; }
syn 198.51.100.42 23
e2e_check "WO of: the scanner is told as would block" e2e_wait 3 e2e_logged /var/log/gravlok \
  "Would block 198.51.100.42(4000) -> 192.0.2.10(23)"
e2e_check "and blocked by nobody" not_in_set 198.51.100.42
e2e_check "nor anything stored applied" set_empty
e2e_stop_gravlok

# --- a failing BlockIP: shown as failed, tried again until it holds ---------------------
e2e_inside mv /sbin/gravlok/BlockIP /sbin/gravlok/BlockIP.real
e2e_inside sh -c 'cat >/sbin/gravlok/BlockIP && chmod 0750 /sbin/gravlok/BlockIP' <<'EOS'
#!/bin/sh
echo "$1" >>/sbin/gravlok/tries
if [ -e /sbin/gravlok/fail ]; then echo "BlockIP: refused today" >&2; exit 1; fi
exec /sbin/gravlok/BlockIP.real "$@"
EOS
e2e_inside touch /sbin/gravlok/fail
configure "MA 192.0.2.10
SP 53
BP 23"
e2e_start_gravlok || { e2e_fail "gravlok started with a failing BlockIP"; e2e_finish; }
e2e_inside rm -f /sbin/gravlok/tries
syn 198.51.100.43 23
e2e_check "a failing BlockIP: the block is listed as not in the packet filter, with its exit status and error" \
  e2e_wait 3 listed_failed 198.51.100.43 "not in the packet filter: BlockIP exit status 1: BlockIP: refused today; tried"
e2e_check "status says so" status_says "blocks not in the packet filter: "
e2e_check "it is tried again" e2e_wait 5 tried_at_least 3
e2e_check "the activity log keeps its Blocked line" e2e_logged /var/log/gravlok "Blocked 198.51.100.43(4000) -> 192.0.2.10(23)"
# How a command ended is the journal's: the activity log has never had a line for it.
sleep 2
e2e_check "and no failure line among the activity log's" no_failure_logged
e2e_inside rm /sbin/gravlok/fail
e2e_check "once BlockIP works, the block holds" e2e_wait 20 in_set 198.51.100.43
e2e_check "and is no longer listed as failed" e2e_wait 2 not_listed_failed 198.51.100.43

# --- unblock --all: only when confirmed; then the set and the blacklist are empty -------
syn 198.51.100.44 23
e2e_check "a second block holds" e2e_wait 3 in_set 198.51.100.44
CTL unblock --all >/dev/null 2>&1
e2e_check "unblock --all without --yes is refused (status 2)" test $? = 2
e2e_check "and lifts nothing" in_set 198.51.100.44
CTL unblock --all --yes >"$E2E_WORK/all" 2>&1
e2e_check "unblock --all --yes is answered" grep -q '^unblocked all [0-9]* blocks' "$E2E_WORK/all"
e2e_check "the set is empty" e2e_wait 3 set_empty
e2e_check "the blacklist is empty" blacklist_empty
e2e_check "and it is told in one line" test "$(e2e_messages /var/log/gravlok | grep -c '^Unblocked all [0-9]* blocks by the administrator$')" = 1
e2e_stop_gravlok
e2e_inside mv /sbin/gravlok/BlockIP.real /sbin/gravlok/BlockIP

# --- check-config reads bytes as they are: a NUL is a finding at its own line --------------
printf 'MA 192.0.2.10\nBP 2\0 3\nXY 1\n' | e2e_write /sbin/gravlok/nul.conf
e2e_victim /sbin/gravlok/gravlok-ctl check-config /sbin/gravlok/nul.conf >"$E2E_WORK/nul" 2>&1
e2e_check "check-config: a NUL byte is reported at its line" \
  grep -q '^/sbin/gravlok/nul.conf:2: error: "BP 2": holds a NUL byte' "$E2E_WORK/nul"
e2e_check "and the next line keeps its number" grep -q '^/sbin/gravlok/nul.conf:3: error: "XY 1"' "$E2E_WORK/nul"
e2e_finish
