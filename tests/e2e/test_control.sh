#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# gravlok-ctl against a running daemon: status, list, an unblock that lets the
# next offence block again, a block by hand, a block that would cut the host
# off refused unless forced, callers other than root refused (by the socket's
# mode and by the daemon itself), and a stopped daemon told, each with its own
# exit status. First, the programs' own command lines: --help and --version
# answered before anything is touched.
source "$(dirname "$0")/lib.sh"
e2e_require hping3 setpriv nft

e2e_setup
e2e_install_dns_skelk

# --- Command lines, against the real firewall commands --------------------------
for name in InitFW BlockIP UnBlockIP; do
  e2e_inside install -m 0750 "$E2E_BUILD_DIR/bin/$name" "/sbin/gravlok/$name"
done
e2e_write /sbin/gravlok/gravlok.conf <<<'MA 192.0.2.10'
e2e_victim /sbin/gravlok/BlockIP 198.51.100.5
# The packet filter without what changes by itself: counters and the time entries have left.
ruleset() { e2e_victim nft -s list ruleset | sed -E 's/ expires [0-9dhms]+//g'; }
before=$(ruleset)
e2e_check "the packet filter holds a block to lose" grep -q 198.51.100.5 <<<"$before"
version=$(sed -n '1s/^gravlok (\([^)-]*\).*/\1/p' "$E2E_SOURCE_DIR/packaging/debian/changelog")
GRAVLOK=$E2E_BUILD_DIR/bin/gravlok
# Any other command line starts the daemon as it would without one (the
# conformance tests start it so); these two alone are answered.
for args in "--help" "--version"; do
  out=$(e2e_victim "$GRAVLOK" "$args" 2>"$E2E_WORK/err"); status=$?
  case $args in
    --help) e2e_check "gravlok --help: usage, status 0" test "$status:$out" = "0:usage: gravlok [--help | --version]" ;;
    --version) e2e_check "gravlok --version names the package's version" test "$status:$out" = "0:gravlok $version" ;;
  esac
done
e2e_check "none of them changed the packet filter" test "$(ruleset)" = "$before"
untouched() { test -z "$(e2e_inside find /var/log /var/run -mindepth 1)" && ! e2e_inside test -e /sbin/gravlok/blacklist; }
e2e_check "nor wrote a log, a pid file, a socket or a blacklist" untouched
for program in dns-skelk gravlok-ctl InitFW BlockIP UnBlockIP RestoreFW; do
  e2e_check "$program --version" test "$(e2e_victim "$E2E_BUILD_DIR/bin/$program" --version)" = "$program $version"
done
e2e_check "dns-skelk --help prints its usage" \
  test "$(e2e_victim "$E2E_BUILD_DIR/bin/dns-skelk" --help)" = "usage: dns-skelk [ADDRESS | --help | --version]"
e2e_check "dns-skelk --help answered before a further argument" \
  test "$(e2e_victim "$E2E_BUILD_DIR/bin/dns-skelk" --help 192.0.2.20)" = "usage: dns-skelk [ADDRESS | --help | --version]"
# The first argument is the address, the rest ignored; no address stores nothing.
for args in "--frobnicate" "192.0.2" "192.0.2.20 extra"; do
  # shellcheck disable=SC2086
  out=$(e2e_victim "$E2E_BUILD_DIR/bin/dns-skelk" $args 2>&1)
  e2e_check "dns-skelk $args: one-shot, silent, status 0" test "$?:$out" = "0:"
done
e2e_check "the packet filter is as it was" test "$(ruleset)" = "$before"
e2e_check "and dns-skelk wrote nothing either" \
  test -z "$(e2e_inside find /var/log /var/run /sbin/gravlok/dns -mindepth 1)"
e2e_victim nft delete table inet gravlok

# --- The control channel, with commands that are only recorded ------------------
e2e_install_recording_scripts
e2e_inside install -m 0755 "$E2E_BUILD_DIR/bin/gravlok-ctl" /sbin/gravlok/gravlok-ctl
e2e_write /sbin/gravlok/gravlok.conf <<'EOF_CONF'
MA 192.0.2.10
BP 23
EOF_CONF
e2e_inside rm -f /sbin/gravlok/commands.log

ctl() { e2e_inside /sbin/gravlok/gravlok-ctl "$@"; }
as_nobody() { e2e_inside setpriv --reuid=65534 --regid=65534 --clear-groups /sbin/gravlok/gravlok-ctl "$@"; }
knock_23() { e2e_attacker hping3 -q -c 1 -S -s 40001 -k -p 23 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1; }
blocked_lines() { e2e_messages /var/log/gravlok | grep -c '^Blocked 192\.0\.2\.20(40001) -> 192\.0\.2\.10(23)$'; }
blocked_times() { [ "$(blocked_lines)" = "$1" ]; }
runs_of() { e2e_read /sbin/gravlok/commands.log | grep -cx "$1"; }
ran_times() { [ "$(runs_of "$1")" = "$2" ]; }
# The addresses of the blacklist's records, sorted, on one line.
recorded() { ctl dump | cut -d' ' -f1 | sort | tr '\n' ' '; }
# A datagram from a new source: once it reaches the resolver state, the daemon
# has handled everything sent before it.
MARKER=0
settled() {
  MARKER=$((MARKER + 1))
  e2e_attacker hping3 -q -c 1 -S -a "198.51.100.$MARKER" -p 80 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
  e2e_wait 5 e2e_inside grep -q "198\.51\.100\.$MARKER" /sbin/gravlok/state
}

e2e_start_gravlok || { e2e_fail "gravlok started"; e2e_finish; }
# The daemon makes its socket just after its pid file.
e2e_wait 5 e2e_inside test -S /var/run/gravlok.ctl
e2e_check "the control socket is root's alone" \
  test "$(e2e_inside stat -c '%F %a %U' /var/run/gravlok.ctl)" = "socket 600 root"

status=$(ctl status)
e2e_check "status exits 0" test "$?" = 0
e2e_check "status names the daemon's pid" grep -qx "pid: $E2E_GRAVLOK_PID" <<<"$status"
e2e_check "status tells when it started" grep -Eqx 'running since: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}' <<<"$status"
e2e_check "status: packet log off" grep -qx "packet log: off" <<<"$status"
e2e_check "status: no blocks" grep -qx "blocks: 0" <<<"$status"
e2e_check "status tells the last minute's counts" \
  grep -Eqx 'last minute: [0-9]+ TCP, [0-9]+ UDP, [0-9]+ ICMP' <<<"$status"
e2e_check "list of no blocks is empty" test -z "$(ctl list)"

knock_23
e2e_check "a knock on port 23 is blocked" e2e_wait 10 blocked_times 1
list=$(ctl list)
e2e_check "list shows the block with its time left and since when" \
  grep -Eqx '192\.0\.2\.20 +(7200|71[0-9]{2})s left  since [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}  \[BP port 23\]' <<<"$list"
e2e_check "status counts it" grep -qx "blocks: 1" <<<"$(ctl status)"

out=$(ctl unblock 192.0.2.20)
e2e_check "unblock exits 0 and says so" test "$?:$out" = "0:unblocked 192.0.2.20"
e2e_check "the record is gone" test -z "$(ctl dump)"
e2e_check "UnBlockIP ran for it" e2e_wait 5 ran_times 'UnBlockIP 192.0.2.20' 1
e2e_check "the log names the administrator" \
  e2e_logged /var/log/gravlok "Unblocked 192.0.2.20 by the administrator"
err=$(ctl unblock 192.0.2.20 2>&1 >/dev/null)
e2e_check "unblocking it again fails with a message and status 5" \
  test "$?:$err" = "5:gravlok-ctl: 192.0.2.20 is not blocked"

knock_23
e2e_check "the next offence blocks it again" e2e_wait 10 blocked_times 2
e2e_check "with a second BlockIP" e2e_wait 5 ran_times 'BlockIP 192.0.2.20' 2

out=$(ctl block 192.0.2.77)
e2e_check "block exits 0 and says so" test "$?:$out" = "0:blocked 192.0.2.77"
e2e_check "the record is there" grep -Eqx '192\.0\.2\.77 (7200|71[0-9]{2})' <<<"$(ctl dump)"
e2e_check "BlockIP ran for it" e2e_wait 5 ran_times 'BlockIP 192.0.2.77' 1
e2e_check "the log names the administrator" \
  e2e_logged /var/log/gravlok "Blocked 192.0.2.77 by the administrator"
e2e_check "list shows both blocks" test "$(ctl list | cut -d' ' -f1 | sort | tr '\n' ' ')" = "192.0.2.20 192.0.2.77 "
e2e_check "as the records do" test "$(recorded)" = "192.0.2.20 192.0.2.77 "
out=$(ctl block 192.0.2.256 2>&1)
e2e_check "a malformed address is refused before sending" test "$?" = 2
settled
e2e_check "and reaches no command" test "$(e2e_read /sbin/gravlok/commands.log | grep -c '256')" = 0

for address in 127.0.0.1 192.0.2.10 224.0.0.251 255.255.255.255 0.0.0.0; do
  err=$(ctl block "$address" 2>&1 >/dev/null)
  e2e_check "block $address is refused, status 4" test "$?" = 4
  e2e_check "with the reason and the way past it" \
    grep -q "^gravlok-ctl: refused: $address is .*; block --force $address blocks it all the same$" <<<"$err"
done
settled
e2e_check "none of them was recorded" test "$(recorded)" = "192.0.2.20 192.0.2.77 "
e2e_check "nor run" test "$(e2e_read /sbin/gravlok/commands.log | grep -cE '127\.0\.0\.1|192\.0\.2\.10$|224\.|255\.|0\.0\.0\.0')" = 0
out=$(ctl block --force 127.0.0.1)
e2e_check "forced, loopback is blocked" test "$?:$out" = "0:blocked 127.0.0.1"
e2e_check "BlockIP ran for it" e2e_wait 5 ran_times 'BlockIP 127.0.0.1' 1
ctl unblock 127.0.0.1 >/dev/null
e2e_check "and it is lifted again" test "$(recorded)" = "192.0.2.20 192.0.2.77 "
list=$(ctl list; echo "status $?")
e2e_check "a whole list ends with status 0" test "$(tail -n 1 <<<"$list")" = "status 0"
e2e_check "and its end line is not printed" test "$(grep -c . <<<"$list")" = 3

err=$(as_nobody status 2>&1)
e2e_check "another user cannot reach the socket, status 4" test "$?" = 4
e2e_check "and is told why" grep -q "only root may control gravlok" <<<"$err"
# Even with the socket opened to everyone, the daemon itself refuses.
e2e_inside chmod 0666 /var/run/gravlok.ctl
err=$(as_nobody block 192.0.2.88 2>&1)
e2e_check "the daemon refuses another user, status 4" test "$?" = 4
e2e_check "with its reason" test "$err" = "gravlok-ctl: refused: only root may use the control channel"
as_nobody unblock 192.0.2.77 >/dev/null 2>&1
settled
e2e_check "nothing another user asked was done" test "$(recorded)" = "192.0.2.20 192.0.2.77 "
not_mentioned() { ! e2e_inside cat /var/log/gravlok /sbin/gravlok/commands.log | grep -qF "$1"; }
e2e_check "and nothing logged or run for it" not_mentioned 192.0.2.88

e2e_stop_gravlok
err=$(ctl status 2>&1)
e2e_check "a stopped daemon is told, status 3" test "$?" = 3
e2e_check "as not running" grep -q "gravlok is not running" <<<"$err"
e2e_start_gravlok || { e2e_fail "gravlok restarted"; e2e_finish; }
answers_as_new() { ctl status | grep -qx "pid: $E2E_GRAVLOK_PID"; }
e2e_check "a restart replaces the stale socket" e2e_wait 5 answers_as_new

e2e_finish
