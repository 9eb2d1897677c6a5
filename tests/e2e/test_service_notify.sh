#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# Readiness and the watchdog under a service manager, with a notify socket of
# the test (these machines run no systemd): the starting process says
# "READY=1" with the daemon's pid once the pid file names it, and ends; the
# daemon's loop sends "WATCHDOG=1", and sends none while it is held with
# SIGSTOP; the commands it starts never see the socket. dns-skelk does the
# same. The activity lines reach the journal's socket (one of the test here,
# where no journal runs) with their fields, a block's with its source, rule,
# port and origin, while the activity log keeps its lines as ever.
source "$(dirname "$0")/lib.sh"
e2e_require python3 hping3

e2e_setup
e2e_install_recording_scripts
# This InitFW also keeps the environment it was started with.
e2e_inside sh -c 'cat >/sbin/gravlok/InitFW && chmod 0755 /sbin/gravlok/InitFW' <<'EOS'
#!/bin/sh
echo "InitFW $*" >>/sbin/gravlok/commands.log
env >/sbin/gravlok/initfw.env
EOS
e2e_install_dns_skelk
printf 'MA 192.0.2.10\nBP 23\n' | e2e_write /sbin/gravlok/gravlok.conf
RECORDER=$E2E_SOURCE_DIR/tests/tools/datagram_recorder.py

# record NAME PIDFILE: a notify socket $E2E_WORK/NAME.sock, its datagrams in $E2E_WORK/NAME.log.
record() {
  # nsenter runs the recorder itself (no shell of the test between), so its pid is known.
  nsenter --mount="/proc/$E2E_HOLDER/ns/mnt" --net="/run/netns/$E2E_VICTIM" -- \
    python3 "$RECORDER" "$E2E_WORK/$1.sock" "$E2E_WORK/$1.log" "$2" >"$E2E_WORK/$1.out" 2>&1 &
  E2E_PIDS+=("$!")
  e2e_wait 5 test -e "$E2E_WORK/$1.log.ready"
}
# count LOG PID TEXT: datagrams from PID that hold the line TEXT.
count() {
  python3 - "$@" <<'EOP'
import json, sys
log, pid, text = sys.argv[1], int(sys.argv[2]), sys.argv[3]
n = 0
for line in open(log):
    e = json.loads(line)
    if e["pid"] == pid and text in e["data"].split("\n"):
        n += 1
print(n)
EOP
}
at_least() { [ "$(count "$1" "$2" "$3")" -ge "$4" ]; }

# --- gravlok ----------------------------------------------------------------------
record gravlok /var/run/gravlok.pid || e2e_fail "the test's notify socket listens"
# The journal's socket where the daemons look for it.
e2e_inside mkdir -p /run/systemd/journal
nsenter --mount="/proc/$E2E_HOLDER/ns/mnt" --net="/run/netns/$E2E_VICTIM" -- \
  python3 "$RECORDER" /run/systemd/journal/socket "$E2E_WORK/journal.log" >"$E2E_WORK/journal.out" 2>&1 &
E2E_PIDS+=("$!")
e2e_wait 5 test -e "$E2E_WORK/journal.log.ready" || e2e_fail "the test's journal socket listens"
E2E_GRAVLOK_OUTPUT=$(e2e_victim env NOTIFY_SOCKET="$E2E_WORK/gravlok.sock" WATCHDOG_USEC=2000000 \
  "$E2E_BUILD_DIR/bin/gravlok")
status=$?
pid=$(e2e_read /var/run/gravlok.pid)
[ -n "$pid" ] && E2E_PIDS+=("$pid")
E2E_GRAVLOK_PID=$pid
e2e_check "gravlok under a notify socket starts with status 0" test "$status" = 0
e2e_check "its banner is as ever" test "$E2E_GRAVLOK_OUTPUT" = "Gravlok Activated..."
ready_line() {
  python3 - "$E2E_WORK/gravlok.log" <<'EOP'
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if "READY=1" in e["data"].split("\n"):
        print(e["pid"], e["pid_file"], e["data"].replace("\n", " "))
        break
EOP
}
e2e_wait 5 test -n "$(ready_line)"
read -r sender pid_file_then data <<<"$(ready_line)"
e2e_check "READY=1 came, naming the daemon as MAINPID" test "$data" = "MAINPID=$pid READY=1"
e2e_check "it came from the starting process, not the daemon" test -n "$sender" -a "$sender" != "$pid"
e2e_check "the pid file named the daemon when it came" test "$pid_file_then" = "$pid"
e2e_check "the activity log told the daemon running before" \
  e2e_logged /var/log/gravlok "Gravlok running - Process ID=$pid"
no_notify_environment() { ! e2e_inside grep -q -e NOTIFY_SOCKET -e WATCHDOG_ /sbin/gravlok/initfw.env; }
e2e_check "InitFW ran" e2e_inside test -s /sbin/gravlok/initfw.env
e2e_check "the commands never see the notify socket" no_notify_environment

e2e_check "the loop keeps the watchdog alive" e2e_wait 5 at_least "$E2E_WORK/gravlok.log" "$pid" WATCHDOG=1 2
kill -STOP "$pid"
sleep 0.5
held=$(count "$E2E_WORK/gravlok.log" "$pid" WATCHDOG=1)
sleep 3  # more than the watchdog's 2 s
e2e_check "a loop held with SIGSTOP sends no keep-alive" \
  test "$(count "$E2E_WORK/gravlok.log" "$pid" WATCHDOG=1)" = "$held"
kill -CONT "$pid"
e2e_check "the keep-alives go on once it runs again" \
  e2e_wait 5 at_least "$E2E_WORK/gravlok.log" "$pid" WATCHDOG=1 $((held + 1))
e2e_check "nothing but READY and WATCHDOG was sent" \
  test "$(grep -c . "$E2E_WORK/gravlok.log")" = "$(( $(count "$E2E_WORK/gravlok.log" "$sender" READY=1) + \
    $(count "$E2E_WORK/gravlok.log" "$pid" WATCHDOG=1) ))"

# --- the journal's fields -------------------------------------------------------
e2e_attacker hping3 -q -S -c 1 -s 4000 -k -p 23 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
e2e_check "a scan of BP 23 is blocked" \
  e2e_wait 5 e2e_logged /var/log/gravlok "Blocked $E2E_ATTACKER_ADDRESS(4000) -> $E2E_VICTIM_ADDRESS(23)"
journal_entry() {  # the journal's fields of the line with this message, as KEY=VALUE lines
  python3 - "$E2E_WORK/journal.log" "$1" <<'EOP'
import json, sys
for line in open(sys.argv[1]):
    fields = dict(f.split("=", 1) for f in json.loads(line)["data"].split("\n") if "=" in f)
    if fields.get("MESSAGE") == sys.argv[2]:
        for k in sorted(fields):
            print(k + "=" + fields[k])
        break
EOP
}
blocked=$(journal_entry "Blocked $E2E_ATTACKER_ADDRESS(4000) -> $E2E_VICTIM_ADDRESS(23)")
for field in GRAVLOK_EVENT=block GRAVLOK_SOURCE=$E2E_ATTACKER_ADDRESS GRAVLOK_RULE=blocked_port GRAVLOK_PORT=23 \
  GRAVLOK_ORIGIN=rule PRIORITY=6 SYSLOG_IDENTIFIER=gravlok; do
  e2e_check "the Blocked line reaches the journal with $field" grep -qx "$field" <<<"$blocked"
done
e2e_check "the start reaches it as GRAVLOK_EVENT=start" \
  grep -qx GRAVLOK_EVENT=start <<<"$(journal_entry "Gravlok Activated...")"
e2e_check "the activity log's lines are as ever" \
  e2e_read /var/log/gravlok | grep -qE "^[0-9]{2}/[0-9]{2}/[0-9]{2} [ 1][0-9]:[0-9]{2} [AP]M  Blocked $E2E_ATTACKER_ADDRESS\(0\) -> $E2E_VICTIM_ADDRESS\(23\)\$"

# --- dns-skelk --------------------------------------------------------------------
record skelk /var/run/dns-skelk.pid || e2e_fail "the test's second notify socket listens"
e2e_victim env NOTIFY_SOCKET="$E2E_WORK/skelk.sock" WATCHDOG_USEC=2000000 /sbin/gravlok/dns-skelk >/dev/null
status=$?
skelk=$(e2e_read /var/run/dns-skelk.pid)
[ -n "$skelk" ] && E2E_PIDS+=("$skelk")
e2e_check "dns-skelk under a notify socket starts with status 0" test "$status" = 0
e2e_check "dns-skelk's READY=1 names its daemon" \
  e2e_wait 5 grep -q "MAINPID=$skelk\\\\nREADY=1" "$E2E_WORK/skelk.log"
e2e_check "dns-skelk keeps the watchdog alive in its pauses" \
  e2e_wait 5 at_least "$E2E_WORK/skelk.log" "$skelk" WATCHDOG=1 2

e2e_finish
