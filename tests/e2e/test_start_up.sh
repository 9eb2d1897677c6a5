#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# How gravlok starts: with descriptors 0-2 closed and another one inherited,
# as the one daemon (a second start refused), with its commands checked before
# InitFW, with the pid file written before the starting process ends; and a
# configuration replaced by a FIFO while it runs.
source "$(dirname "$0")/lib.sh"
e2e_require hping3

e2e_setup
cat >>"$E2E_WORK/hosts" <<'EOF_HOSTS'
192.0.2.20 dialup-20.example.net
EOF_HOSTS
e2e_install_recording_scripts
# This BlockIP also lists the descriptors it was started with.
e2e_inside sh -c 'cat >/sbin/gravlok/BlockIP && chmod 0755 /sbin/gravlok/BlockIP' <<'EOS'
#!/bin/sh
echo "BlockIP $*" >>/sbin/gravlok/commands.log
ls -l /proc/$$/fd >/sbin/gravlok/blockip.fds 2>&1
EOS
e2e_install_dns_skelk
CONF='MA 192.0.2.10
I GATEWAY'
printf '%s\n' "$CONF" | e2e_write /sbin/gravlok/gravlok.conf
GRAVLOK=$E2E_BUILD_DIR/bin/gravlok
echo "a file of the starting shell" >"$E2E_WORK/inherited"

init_fw_runs() { e2e_read /sbin/gravlok/commands.log | grep -c '^InitFW'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
alive() { kill -0 "$1" 2>/dev/null; }
# Ended: gone, or a zombie that holds no file any more (its reaper may be slow).
gone() { ! kill -0 "$1" 2>/dev/null || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]; }

# --- 0-2 closed, descriptor 7 inherited --------------------------------------
e2e_victim bash -c 'exec 7<"$2"; exec "$1" <&- >&- 2>&-' sh "$GRAVLOK" "$E2E_WORK/inherited"
status=$?
pid=$(e2e_read /var/run/gravlok.pid)
[ -n "$pid" ] && E2E_PIDS+=("$pid")
E2E_GRAVLOK_PID=$pid
e2e_check "started with 0-2 closed: status 0" test "$status" = 0
e2e_check "the pid file names the running daemon as the starter returns" alive "$pid"
e2e_check "the daemon's 0-2 lead to /dev/null" \
  test "$(readlink "/proc/$pid/fd/0") $(readlink "/proc/$pid/fd/1") $(readlink "/proc/$pid/fd/2")" = \
  "/dev/null /dev/null /dev/null"
e2e_check "the inherited descriptor did not reach the daemon" \
  test -z "$(ls -l "/proc/$pid/fd" | grep inherited)"

kill -HUP "$pid"
e2e_check "SIGHUP acted on" e2e_wait 5 e2e_logged /var/log/gravlok "Packet Logging ON"
send_ping() { e2e_attacker hping3 -q -1 -c 1 -a "$1" "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1; }
send_ping 192.0.2.20
e2e_check "an ICMP datagram is read" \
  e2e_wait 5 e2e_logged /var/log/packets "I       192.0.2.20       192.0.2.10     8"
e2e_check "its source is cached" e2e_wait 10 e2e_inside grep -q dialup-20 /sbin/gravlok/dns/192/0/2
send_ping 192.0.2.20
e2e_check "a ping from a host outside the I patterns is blocked" \
  e2e_wait 5 e2e_logged /var/log/gravlok "Blocked 192.0.2.20(0) -> 192.0.2.10(0)"
e2e_check "BlockIP ran" e2e_wait 5 e2e_inside test -s /sbin/gravlok/blockip.fds
e2e_check "BlockIP holds no inherited descriptor" \
  e2e_inside sh -c '! grep -Eq "inherited| 7 -> " /sbin/gravlok/blockip.fds'
before=$(cpu_ticks "$pid")
sleep 2
after=$(cpu_ticks "$pid")
echo "CPU time over 2 s idle: $((after - before)) ticks"
e2e_check "idle afterwards (under 0.2 s of CPU in 2 s)" test $((after - before)) -lt 20

# --- a second start while it runs ---------------------------------------------
pid_file=$(e2e_read /var/run/gravlok.pid)
log_size=$(e2e_inside stat -c %s /var/log/gravlok)
runs=$(init_fw_runs)
message=$(e2e_victim "$GRAVLOK" 2>&1 >/dev/null)
status=$?
e2e_check "a second start fails" test "$status" != 0
e2e_check "and says why on standard error" \
  test "$message" = "gravlok: already running (process id $pid, /var/run/gravlok.pid)"
e2e_check "InitFW did not run again" test "$(init_fw_runs)" = "$runs"
e2e_check "the pid file is unchanged" test "$(e2e_read /var/run/gravlok.pid)" = "$pid_file"
e2e_check "the activity log is untouched" test "$(e2e_inside stat -c %s /var/log/gravlok)" = "$log_size"
e2e_check "the first daemon still runs" alive "$pid"

# --- the configuration replaced by a FIFO -------------------------------------
e2e_inside sh -c 'rm /sbin/gravlok/gravlok.conf && mkfifo /sbin/gravlok/gravlok.conf'
kill -USR1 "$pid"
e2e_check "a FIFO as the configuration is told" \
  e2e_wait 5 e2e_logged /var/log/gravlok \
  "Cannot read configuration /sbin/gravlok/gravlok.conf: not a regular file; the configuration in use stays"
e2e_attacker hping3 -q -c 1 -S -s 40000 -k -p 80 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
e2e_check "a later datagram is still read" \
  e2e_wait 5 e2e_logged /var/log/packets "T       192.0.2.20 40000       192.0.2.10    80"
kill -HUP "$pid"
e2e_check "a later SIGHUP is still acted on" e2e_wait 5 e2e_logged /var/log/gravlok "Packet Logging OFF"
e2e_stop_gravlok
e2e_inside rm /sbin/gravlok/gravlok.conf
printf '%s\n' "$CONF" | e2e_write /sbin/gravlok/gravlok.conf

# --- commands that cannot run refuse the start --------------------------------
refused_start() {  # PATH REASON
  local runs message status
  runs=$(init_fw_runs)
  message=$(e2e_victim "$GRAVLOK" 2>&1 >/dev/null)
  status=$?
  e2e_check "$1 $2: start refused" test "$status" != 0
  e2e_check "$1 $2: told on standard error" test "$message" = "gravlok: cannot run $1: $2"
  e2e_check "$1 $2: logged" e2e_logged /var/log/gravlok "Cannot run $1: $2"
  e2e_check "$1 $2: InitFW not run" test "$(init_fw_runs)" = "$runs"
  e2e_check "$1 $2: no daemon" test -z "$(e2e_read /var/run/gravlok.pid)"
}
e2e_inside mv /sbin/gravlok/UnBlockIP /sbin/gravlok/UnBlockIP.away
refused_start /sbin/gravlok/UnBlockIP "No such file or directory"
e2e_inside mv /sbin/gravlok/UnBlockIP.away /sbin/gravlok/UnBlockIP
e2e_inside chmod 0644 /sbin/gravlok/BlockIP
refused_start /sbin/gravlok/BlockIP "not executable"
e2e_inside chmod 0755 /sbin/gravlok/BlockIP

# --- starts one after another -------------------------------------------------
named=0
previous=
for round in $(seq 20); do
  # Read in the same shell the moment the starter returns, as a supervisor would.
  pid=$(e2e_victim sh -c '"$1" >/dev/null; cat /var/run/gravlok.pid' sh "$GRAVLOK")
  [ -n "$pid" ] && E2E_PIDS+=("$pid")
  if [ -n "$pid" ] && [ "$pid" != "$previous" ] && alive "$pid" &&
    [ "$(tr -d '\0' <"/proc/$pid/cmdline")" = "$GRAVLOK" ]; then
    named=$((named + 1))
  else
    echo "round $round: pid file '$pid' names no new daemon"
  fi
  previous=$pid
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  e2e_wait 5 gone "$pid"
done
e2e_check "20 starts: the pid file named the new daemon as each starter returned" test "$named" = 20

e2e_finish
