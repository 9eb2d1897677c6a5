#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# gravlok as it has always behaved, with a configuration of the directives it
# has always had (MA, BP, BR, SP, I, BA, AP) and nothing else: its start-up
# lines and their order, its arguments, signals, stored blocks, blocks and
# unblocks with the commands they run, the resolver state, the packet log,
# the statistics file and the hourly summary. Whatever has been added since
# must leave every row of these tables as it is; an addition shows itself
# only when its own directive, command or file is in use.
#
# The programs are the installed ones; InitFW, BlockIP, UnBlockIP and
# dns-skelk are stand-ins that only record how they were started, one line
# each, in /sbin/gravlok/commands.log. The victim has IPv6 too, so its
# traffic is there to disturb what IPv4 lines alone describe.
#
# To extend: add a row to the table of the behaviour, one case a line, its
# columns separated by "|" and, within a column, lines by " // ":
#   name          what the case shows
#   configuration the lines of gravlok.conf (directives of the list above)
#   before        shell run before the start (commands separated by ";"):
#                 stored blacklist|state ADDR:SECONDS..., cached ADDR NAME,
#                 hour_ends_in SECONDS (the local clock near an hour's end),
#                 gateway ADDR (the victim's default route), nameserver ADDR
#                 (its resolv.conf), listening NAME SOCKET (a UNIX datagram
#                 socket of the test, its datagrams kept as NAME's),
#                 environment NAME=VALUE... (the daemon's environment),
#                 failing PROGRAM (its stand-in records its start, then
#                 fails with a line on standard error)
#   arguments     gravlok's command line
#   after         shell run once it runs (";" too): tcp|udp SOURCE SPORT DPORT, icmp
#                 SOURCE TYPE, tcp6|udp6 DPORT, signal NAME, pause SECONDS,
#                 reconfigure "LINE // LINE"
#   log           every message of /var/log/gravlok in order ("@start" stands
#                 for the four lines of a start without stored blocks, $PID
#                 for the daemon's process id); "-" for no file
#   commands      every command run, in any order (background ones race)
#   check         shell that must succeed too ("-": none): records FILE
#                 ADDR..., seconds FILE ADDR LOW HIGH, packets LINE //...,
#                 statistics "T U I", seconds_apart FILE A B N, written
#                 "PATH..." (every file made or written since the start
#                 below /var/log, /var/run, /sbin/gravlok and the node
#                 exporter's directory, in any order),
#                 heard NAME LINE... (a datagram to NAME's socket held each
#                 line), status_says LINE... (lines of gravlok-ctl status),
#                 status_lacks TEXT (no line of it begins so)
# A row of a later addition (its directive in the configuration) shows the
# addition where it may show itself; the rows of the directives above never
# change for it.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/conformance_lib.sh"
e2e_require hping3

e2e_setup
e2e_setup_ipv6
e2e_install_system
LOG=/sbin/gravlok/commands.log
stand_in() {
  e2e_inside sh -c "cat >/sbin/gravlok/$1 && chmod 0755 /sbin/gravlok/$1" <<EOS
#!/bin/sh
echo "$1\${1:+ }\$*" >>$LOG
EOS
}
for name in InitFW BlockIP UnBlockIP dns-skelk; do stand_in "$name"; done
# The installation of the three scripts and dns-skelk alone: the commands
# of later additions are not there to be run.
e2e_inside rm -f /sbin/gravlok/BlockIP6 /sbin/gravlok/UnBlockIP6 /sbin/gravlok/HoldFW /sbin/gravlok/CheckFW \
  /sbin/gravlok/RestoreFW
V=$E2E_VICTIM_ADDRESS
# The node exporter's directory, where METRICS writes unless it names one:
# there whether or not the exporter is installed, so that "written" sees it.
METRICS_DIR=/var/lib/prometheus/node-exporter
e2e_inside mkdir -p "$METRICS_DIR"
# The sources the rows send from are the attacker's: the victim's answers to
# them reach a host, not an address that no neighbour answers for.
for address in 192.0.2.11 192.0.2.21 192.0.2.22; do
  ip -n "$E2E_ATTACKER" addr add "$address/24" dev "${E2E_ID}a0"
done

# --- the verbs of the tables ------------------------------------------------
# A TimedAddress: 16 bytes of address, NUL-filled, and seconds_left as a
# 32-bit little-endian signed integer.
timed_records() {
  local entry
  for entry in "$@"; do
    python3 -c 'import struct,sys; a,s=sys.argv[1].rsplit(":",1); sys.stdout.buffer.write(a.encode().ljust(16,b"\0")+struct.pack("<i",int(s)))' "$entry"
  done
}
stored() { local file=$1; shift; timed_records "$@" | e2e_write "/sbin/gravlok/$file"; }
# The records of a file as "ADDR:SECONDS" words, in file order.
read_records() {
  e2e_inside cat "/sbin/gravlok/$1" 2>/dev/null | python3 -c '
import struct,sys
d=sys.stdin.buffer.read()
print(" ".join("%s:%d" % (d[i:i+16].split(b"\0")[0].decode(), struct.unpack("<i", d[i+16:i+20])[0]) for i in range(0, len(d)//20*20, 20)))'
}
records() { local file=$1; shift; [ "$(read_records "$file" | sed -E 's/:-?[0-9]+//g')" = "$*" ]; }
seconds() {  # FILE ADDR LOW HIGH
  local s
  s=$(read_records "$1" | tr ' ' '\n' | sed -n "s/^$2://p")
  [ -n "$s" ] && [ "$s" -ge "$3" ] && [ "$s" -le "$4" ]
}
seconds_apart() {  # FILE A B N: B's seconds are A's plus N, in one reading
  local all a b
  all=$(read_records "$1" | tr ' ' '\n')
  a=$(sed -n "s/^$2://p" <<<"$all")
  b=$(sed -n "s/^$3://p" <<<"$all")
  [ -n "$a" ] && [ -n "$b" ] && [ $((b - a)) = "$4" ]
}
# A HostRecord: 16 bytes of address and 64 of host name, NUL-filled.
cached() {
  local a=$1 name=$2 dir
  dir=/sbin/gravlok/dns/$(echo "$a" | cut -d. -f1)/$(echo "$a" | cut -d. -f2)
  e2e_inside mkdir -p -m 0700 "$dir"
  python3 -c 'import sys; sys.stdout.buffer.write(sys.argv[1].encode().ljust(16,b"\0")+sys.argv[2].encode().ljust(64,b"\0"))' \
    "$a" "$name" | e2e_inside sh -c "cat >>'$dir/$(echo "$a" | cut -d. -f3)'"
}
# The victim's default route and name server, which NB auto reads at the start.
gateway() { ip -n "$E2E_VICTIM" route replace default via "$1"; }
nameserver() { printf 'nameserver %s\n' "$1" >"$E2E_WORK/resolv.conf"; }  # in place: it is bind-mounted
GRAVLOK_ENV=()
environment() { GRAVLOK_ENV+=("$@"); }
failing() {  # PROGRAM
  e2e_inside sh -c "cat >/sbin/gravlok/$1 && chmod 0755 /sbin/gravlok/$1" <<EOS
#!/bin/sh
echo "$1\${1:+ }\$*" >>$LOG
echo "no such table" >&2
exit 1
EOS
  FAILING+=("$1")
}
FAILING=()
status_says() {
  local out line
  out=$(e2e_victim /sbin/gravlok/gravlok-ctl status 2>/dev/null) || return 1
  for line in "$@"; do grep -qxF -- "$line" <<<"$out" || return 1; done
}
status_lacks() {
  local out
  out=$(e2e_victim /sbin/gravlok/gravlok-ctl status 2>/dev/null) || return 1
  ! grep -q "^$1" <<<"$out"
}
# The local clock made to read SECONDS before the end of an hour at the start.
hour_ends_in() {
  local now offset
  now=$(date +%s)
  offset=$(( (3600 - $1 - now % 3600 + 7200) % 3600 ))
  GRAVLOK_TZ=$(printf 'GVK-0:%02d:%02d' $((offset / 60)) $((offset % 60)))
}
# One datagram each, in order; hping3 sends at once, then only waits for answers.
send() { e2e_attacker timeout 0.4 hping3 -q -c 1 "$@" "$V" >/dev/null 2>&1; }
tcp() { send -S -a "$1" -s "$2" -k -p "$3"; }
udp() { send -2 -a "$1" -s "$2" -k -p "$3"; }
icmp() { send -1 -a "$1" -C "$2"; }
# IPv6 datagrams to the victim: a configuration of IPv4 lines never sees them.
tcp6() { e2e_attacker timeout 2 bash -c "exec 3<>/dev/tcp/$E2E_VICTIM_ADDRESS6/$1" 2>/dev/null; }
udp6() { e2e_attacker timeout 2 bash -c "exec 3<>/dev/udp/$E2E_VICTIM_ADDRESS6/$1 && echo x >&3" 2>/dev/null; }
signal() { kill -"$1" "$PID"; }
reconfigure() { lines_of "$1" | e2e_write /sbin/gravlok/gravlok.conf; }
pause() { sleep "$1"; }
packets() { [ "$(e2e_messages /var/log/packets)" = "$(printf '%s' "$*" | sed 's| // |\n|g')" ]; }
statistics() { [ "$(e2e_read /sbin/gravlok/gravlok.stats)" = "$1" ]; }
# Ended: gone, or a zombie that holds nothing any more (its reaper may be slow).
# Every file the daemon made or wrote since its start (the stand-ins' log and
# the configuration aside), as one sorted line. The statistics file of a new
# minute that began meanwhile is no part of it.
written() {
  local stats=
  [ $(($(date +%s) / 60)) = $((STARTED_AT / 60)) ] || stats=/sbin/gravlok/gravlok.stats
  [ "$(e2e_inside find /var/log /var/run /sbin/gravlok "$METRICS_DIR" -newer "$E2E_WORK/started" \( -type f -o -type s \) \
       ! -path "$LOG" ! -path /sbin/gravlok/gravlok.conf ! -path "${stats:-/nonexistent}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')" = \
    "$(tr ' ' '\n' <<<"$1" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')" ]
}
gone() { ! kill -0 "$PID" 2>/dev/null || [ "$(awk '{print $3}' "/proc/$PID/stat" 2>/dev/null)" = Z ]; }

# --- one row ---------------------------------------------------------------
# What a start writes: the files it has always written, the two empty
# record files of IPv6 blocks and names, and the control socket.
FILES="/sbin/gravlok/blacklist /sbin/gravlok/blacklist6 /sbin/gravlok/state /sbin/gravlok/state6 /var/log/gravlok /var/run/gravlok.ctl /var/run/gravlok.pid"
START='Gravlok Activated... // Firewall Defaults Initializing... // Blocking 0 stored entries // Gravlok running - Process ID=$PID'
lines_of() { printf '%s' "$1" | sed 's| // |\n|g'; }
reset_world() {
  if [ -n "${PID:-}" ]; then kill -KILL "$PID" 2>/dev/null; e2e_wait 5 gone; fi
  PID=
  stop_listening
  GRAVLOK_ENV=()
  local program
  for program in "${FAILING[@]}"; do stand_in "$program"; done
  FAILING=()
  ip -n "$E2E_VICTIM" route del default 2>/dev/null
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$E2E_WORK/resolv.conf"
  rm -f "$E2E_WORK"/*.heard "$E2E_WORK"/*.heard.ready
  sleep 0.2  # background stand-ins of the last row have written their line
  e2e_inside sh -c 'rm -rf /var/log/* /var/run/gravlok.* /var/run/gvk-metrics /sbin/gravlok/dns/* \
    /sbin/gravlok/blacklist /sbin/gravlok/state /sbin/gravlok/blacklist6 /sbin/gravlok/state6 \
    /sbin/gravlok/gravlok.stats /sbin/gravlok/remote /sbin/gravlok/hold '"$LOG $METRICS_DIR/gravlok.prom"
  GRAVLOK_TZ=
}
row_holds() {  # name log commands check
  local want_log want_commands
  if [ "$2" = - ]; then
    e2e_inside test ! -e /var/log/gravlok || return 1
  else
    want_log=$(lines_of "${2//\$PID/$PID}")
    [ "$(e2e_messages /var/log/gravlok)" = "$want_log" ] || return 1
  fi
  want_commands=$(lines_of "$3" | sort)
  [ "$(e2e_read "$LOG" | sort)" = "$want_commands" ] || return 1
  [ "$4" = - ] || eval "$4"
}
run_row() {  # name | configuration | before | arguments | after | log | commands | check
  [ -n "${GVK_TIMING:-}" ] && echo "  $(date +%T.%N | cut -c1-12) $1"
  local name=$1 conf=$2 before=$3 args=$4 after=$5 log=$6 commands=$7 check=$8
  [ "$log" = @start ] && log=$START
  log=${log//@start/$START}
  reset_world
  lines_of "$conf" | e2e_write /sbin/gravlok/gravlok.conf
  [ "$before" = - ] || eval "$before"
  local out status
  touch "$E2E_WORK/started"; STARTED_AT=$(date +%s)
  # shellcheck disable=SC2086 # the words of args are the arguments
  out=$(e2e_victim env ${GRAVLOK_TZ:+TZ=$GRAVLOK_TZ} "${GRAVLOK_ENV[@]}" /sbin/gravlok/gravlok $args); status=$?
  PID=$(e2e_read /var/run/gravlok.pid)
  if [ "$log" != - ]; then
    [ -n "$PID" ] && E2E_PIDS+=("$PID")
    e2e_check "$name: the banner, status 0" test "$status:$out" = "0:Gravlok Activated..."
    e2e_check "$name: the pid file holds the running daemon's id" \
      eval '[ -n "$PID" ] && kill -0 "$PID" && [ "$(e2e_inside stat -c %s /var/run/gravlok.pid)" = $((${#PID} + 1)) ]'
  fi
  [ "$after" = - ] || eval "$after"
  # What the row states, then still so a moment later: nothing more follows.
  if e2e_wait 8 row_holds "$name" "$log" "$commands" "$check" && sleep 0.5 && row_holds "$name" "$log" "$commands" "$check"; then
    e2e_pass "$name"
  else
    e2e_fail "$name"
    echo "  log:"; e2e_messages /var/log/gravlok | sed 's/^/    /'
    echo "  commands:"; e2e_read "$LOG" | sed 's/^/    /'
    echo "  blacklist: $(read_records blacklist)  state: $(read_records state)"
    [ -n "$PID" ] && { echo "  status:"; e2e_victim /sbin/gravlok/gravlok-ctl status 2>&1 | sed 's/^/    /'; }
    echo "  written: $(e2e_inside find /var/log /var/run /sbin/gravlok "$METRICS_DIR" -newer "$E2E_WORK/started" \( -type f -o -type s \) | LC_ALL=C sort | tr '\n' ' ')"
  fi
}
run_table() {
  local line
  while IFS= read -r line; do
    case $line in '' | '#'*) continue ;; esac
    local f=() field
    IFS='|' read -r -a f <<<"$line"
    for field in "${!f[@]}"; do f[field]=$(echo "${f[field]}" | sed -E 's/^ +//; s/ +$//'); done
    run_row "${f[@]}"
  done <<<"$1"
}

# --- start-up, arguments and signals ----------------------------------------
run_table '
no arguments            | MA 192.0.2.10 // BP 23 | - | | - | @start | InitFW | written "$FILES"
arguments are ignored   | MA 192.0.2.10 // BP 23 | - | --frobnicate x | - | @start | InitFW | -
two words are no --help | MA 192.0.2.10 // BP 23 | - | --help --version | - | @start | InitFW | -
a lone -h is ignored    | MA 192.0.2.10 // BP 23 | - | -h | - | @start | InitFW | -
SIGHUP twice            | MA 192.0.2.10 | - | | signal HUP; pause 0.3; signal HUP | @start // Packet Logging ON // Packet Logging OFF | InitFW | -
SIGUSR1 reloads         | MA 192.0.2.10 | - | | signal USR1 | @start // Reloading configuration... | InitFW | -
a reload replaces it all| MA 192.0.2.10 // BP 23 | - | | reconfigure "MA 192.0.2.10 // BP 24,25 // BA dialup # old"; signal USR1; pause 0.3; tcp 192.0.2.20 4000 23; tcp 192.0.2.21 4000 24 | @start // Reloading configuration... // Blocked 192.0.2.21(4000) -> 192.0.2.10(24) | InitFW // dns-skelk 192.0.2.20 // dns-skelk 192.0.2.21 // BlockIP 192.0.2.21 | records blacklist 192.0.2.21
SIGTERM ends it silently| MA 192.0.2.10 | - | | signal TERM | @start | InitFW | e2e_wait 3 gone
an empty file judges nothing | BP 0 | - | | tcp 192.0.2.20 40000 23; icmp 192.0.2.20 8 | @start | InitFW // dns-skelk 192.0.2.20 | -
'

# --- stored blocks, blocking and unblocking --------------------------------
run_table '
no blacklist file: an empty one, 0600 | MA 192.0.2.10 | - | | - | @start | InitFW | [ "$(e2e_inside stat -c "%s %a" /sbin/gravlok/blacklist)" = "0 600" ]
two stored blocks renewed | MA 192.0.2.10 | stored blacklist 198.51.100.1:100 198.51.100.2:50 | | - | Gravlok Activated... // Firewall Defaults Initializing... // Blocking 2 stored entries // Blocked 198.51.100.1 // Blocked 198.51.100.2 // Gravlok running - Process ID=$PID | InitFW // BlockIP 198.51.100.1 // BlockIP 198.51.100.2 | -
failing InitFW and UnBlockIP change nothing | MA 192.0.2.10 | failing InitFW; failing UnBlockIP; stored blacklist 198.51.100.1:0 | | pause 2 | Gravlok Activated... // Firewall Defaults Initializing... // Blocking 1 stored entries // Blocked 198.51.100.1 // Gravlok running - Process ID=$PID // Unblocked 198.51.100.1 | InitFW // BlockIP 198.51.100.1 // UnBlockIP 198.51.100.1 | records blacklist && written "$FILES"
a BP port blocks once | MA 192.0.2.10 // BP 23 | - | | tcp 192.0.2.20 4000 23; tcp 192.0.2.20 4000 23 | @start // Blocked 192.0.2.20(4000) -> 192.0.2.10(23) | InitFW // dns-skelk 192.0.2.20 // BlockIP 192.0.2.20 | records blacklist 192.0.2.20 && seconds blacklist 192.0.2.20 7190 7200
port 1024 passes, 1025 blocks | MA 192.0.2.10 | - | | tcp 192.0.2.21 4000 1024; tcp 192.0.2.22 4000 1025 | @start // Blocked 192.0.2.22(4000) -> 192.0.2.10(1025) | InitFW // dns-skelk 192.0.2.21 // dns-skelk 192.0.2.22 // BlockIP 192.0.2.22 | records blacklist 192.0.2.22
SP and AP exempt from the high-port rule | MA 192.0.2.10 // SP 53 // AP 8080 partner | - | | udp 192.0.2.21 53 32768; tcp 192.0.2.22 4000 8080 | @start | InitFW // dns-skelk 192.0.2.21 // dns-skelk 192.0.2.22 | records blacklist
own addresses are never judged | MA 192.0.2.10 // MA 192.0.2.11 // BP 23 | - | | tcp 192.0.2.11 4000 23 | @start | InitFW // dns-skelk 192.0.2.11 | records blacklist
a cached name follows the block line | MA 192.0.2.10 // BA dialup // BA DIAL | cached 192.0.2.20 dialup-20.example.net | | tcp 192.0.2.20 4000 80 | @start // Blocked 192.0.2.20(4000) -> 192.0.2.10(80) //         -> dialup-20.example.net | InitFW // BlockIP 192.0.2.20 | records blacklist 192.0.2.20
ICMP from a name no I pattern fits, ports 0 | MA 192.0.2.10 // I gateway | cached 192.0.2.20 host-20.example.net | | icmp 192.0.2.20 3; icmp 192.0.2.20 8 | @start // Blocked 192.0.2.20(0) -> 192.0.2.10(0) //         -> host-20.example.net | InitFW // BlockIP 192.0.2.20 | -
AP pattern lets its name in | MA 192.0.2.10 // AP 8080 partner | cached 192.0.2.20 GW-Partner-2; cached 192.0.2.21 other.example | | tcp 192.0.2.20 4000 8080; tcp 192.0.2.21 4000 8080 | @start // Blocked 192.0.2.21(4000) -> 192.0.2.10(8080) //         -> other.example | InitFW // BlockIP 192.0.2.21 | -
expired records unblocked, the last moved in | MA 192.0.2.10 | stored blacklist 198.51.100.1:0 198.51.100.2:50 198.51.100.3:30 | | - | Gravlok Activated... // Firewall Defaults Initializing... // Blocking 3 stored entries // Blocked 198.51.100.1 // Blocked 198.51.100.2 // Blocked 198.51.100.3 // Gravlok running - Process ID=$PID // Unblocked 198.51.100.1 | InitFW // BlockIP 198.51.100.1 // BlockIP 198.51.100.2 // BlockIP 198.51.100.3 // UnBlockIP 198.51.100.1 | records blacklist 198.51.100.3 198.51.100.2 && seconds_apart blacklist 198.51.100.3 198.51.100.2 19
a negative time left unblocks | MA 192.0.2.10 | stored blacklist 198.51.100.1:-5 | | - | Gravlok Activated... // Firewall Defaults Initializing... // Blocking 1 stored entries // Blocked 198.51.100.1 // Gravlok running - Process ID=$PID // Unblocked 198.51.100.1 | InitFW // BlockIP 198.51.100.1 // UnBlockIP 198.51.100.1 | records blacklist && written "$FILES"
IPv6 is no part of IPv4 lines | MA 192.0.2.10 // BP 23 // BP 0 | - | | signal HUP; tcp6 23; udp6 53; pause 0.5 | @start // Packet Logging ON | InitFW | records blacklist && e2e_inside test ! -s /sbin/gravlok/blacklist6 && ! e2e_inside test -s /var/log/packets
'

# --- resolver dispatch and its state file ----------------------------------
run_table '
a new source: 120 s of state, one resolver | MA 192.0.2.10 | - | | tcp 192.0.2.20 4000 80; tcp 192.0.2.20 4000 80; udp 192.0.2.20 4001 53 | @start | InitFW // dns-skelk 192.0.2.20 | records state 192.0.2.20 && seconds state 192.0.2.20 115 120
a cached source is never dispatched | MA 192.0.2.10 | cached 192.0.2.20 host-20.example.net | | tcp 192.0.2.20 4000 80 | @start | InitFW | records state
stored state ages, without a command | MA 192.0.2.10 | stored state 192.0.2.30:7 192.0.2.31:0 | | pause 1.2 | @start | InitFW | records state 192.0.2.30 && seconds state 192.0.2.30 3 6
an expired source is dispatched again | MA 192.0.2.10 | stored state 192.0.2.20:0 | | pause 1.5; tcp 192.0.2.20 4000 80 | @start | InitFW // dns-skelk 192.0.2.20 | records state 192.0.2.20 && seconds state 192.0.2.20 115 120
the destination is never dispatched | MA 192.0.2.10 | - | | tcp 192.0.2.20 4000 80 | @start | InitFW // dns-skelk 192.0.2.20 | records state 192.0.2.20
'

# --- the packet log ---------------------------------------------------------
run_table '
T, U and I lines while it is on | MA 192.0.2.10 | - | | signal HUP; tcp 192.0.2.20 1025 80; udp 192.0.2.20 40001 53; icmp 192.0.2.20 8 | @start // Packet Logging ON | InitFW // dns-skelk 192.0.2.20 | packets "T       192.0.2.20  1025       192.0.2.10    80 // U       192.0.2.20 40001       192.0.2.10    53 // I       192.0.2.20       192.0.2.10     8"
off at start: no line, still dispatched | MA 192.0.2.10 | - | | tcp 192.0.2.20 1025 80 | @start | InitFW // dns-skelk 192.0.2.20 | e2e_inside test ! -e /var/log/packets
'

# --- statistics file and hourly summary ------------------------------------
run_table '
an hour without traffic: zeros | MA 192.0.2.10 | hour_ends_in 3 | | pause 3.5 | @start // Packets Processed Last Hour by Gravlok: //   ->  TCP Packets: 0 //   ->  UDP Packets: 0 //   -> ICMP Packets: 0 | InitFW | statistics "0 0 0"
counts of the minute and the hour | MA 192.0.2.10 | hour_ends_in 4 | | tcp 192.0.2.20 4000 80; tcp 192.0.2.20 4001 80; udp 192.0.2.20 4002 53; icmp 192.0.2.20 8; tcp6 80; udp6 53 | @start // Packets Processed Last Hour by Gravlok: //   ->  TCP Packets: 2 //   ->  UDP Packets: 1 //   -> ICMP Packets: 1 | InitFW // dns-skelk 192.0.2.20 | statistics "2 1 1"
'

# --- what a later addition may show, and only where it is used --------------
run_table '
WO tells its mode after the start lines | MA 192.0.2.10 // WO on | - | | - | Gravlok Activated... // Firewall Defaults Initializing... // Watch only (WO on): 0 stored entries kept, applied when blocking is on // Gravlok running - Process ID=$PID // Watching 192.0.2.10; mode: watch only (WO on): verdicts are logged as "Would block", nothing is blocked | InitFW --no-blocks | -
WO off blocks as ever | MA 192.0.2.10 // BP 23 // WO off | stored blacklist 198.51.100.1:100 | | tcp 192.0.2.20 4000 23 | Gravlok Activated... // Firewall Defaults Initializing... // Blocking 1 stored entries // Blocked 198.51.100.1 // Gravlok running - Process ID=$PID // Watching 192.0.2.10; mode: blocking // Blocked 192.0.2.20(4000) -> 192.0.2.10(23) | InitFW // BlockIP 198.51.100.1 // dns-skelk 192.0.2.20 // BlockIP 192.0.2.20 | records blacklist 198.51.100.1 192.0.2.20
METRICS writes its file and nothing else | MA 192.0.2.10 // BP 23 // METRICS | - | | tcp 192.0.2.20 4000 23 | @start // Blocked 192.0.2.20(4000) -> 192.0.2.10(23) | InitFW // dns-skelk 192.0.2.20 // BlockIP 192.0.2.20 | written "$FILES $METRICS_DIR/gravlok.prom" && e2e_inside grep -q "^gravlok_" "$METRICS_DIR/gravlok.prom"
METRICS DIR writes there alone | MA 192.0.2.10 // METRICS /var/run/gvk-metrics | e2e_inside mkdir -p /var/run/gvk-metrics | | - | @start | InitFW | written "$FILES /var/run/gvk-metrics/gravlok.prom"
a gateway and a name server are judged | MA 192.0.2.10 // BP 23 | gateway 192.0.2.21; nameserver 192.0.2.22 | | tcp 192.0.2.21 4000 23; tcp 192.0.2.22 4000 23 | @start // Blocked 192.0.2.21(4000) -> 192.0.2.10(23) // Blocked 192.0.2.22(4000) -> 192.0.2.10(23) | InitFW // dns-skelk 192.0.2.21 // dns-skelk 192.0.2.22 // BlockIP 192.0.2.21 // BlockIP 192.0.2.22 | records blacklist 192.0.2.21 192.0.2.22 && written "$FILES" && status_lacks "never blocked: "
NB auto spares the gateway and the name server | MA 192.0.2.10 // BP 23 // NB auto | gateway 192.0.2.21; nameserver 192.0.2.22 | | tcp 192.0.2.21 4000 23; tcp 192.0.2.22 4000 23; tcp 192.0.2.20 4000 23 | @start // Blocked 192.0.2.20(4000) -> 192.0.2.10(23) | InitFW // dns-skelk 192.0.2.21 // dns-skelk 192.0.2.22 // dns-skelk 192.0.2.20 // BlockIP 192.0.2.20 | records blacklist 192.0.2.20 && written "$FILES" && status_says "never blocked: gateway 192.0.2.21" "never blocked: name server 192.0.2.22"
under a notify socket: as ever, and ready | MA 192.0.2.10 // BP 23 | listening notify $E2E_WORK/notify.sock; environment NOTIFY_SOCKET=$E2E_WORK/notify.sock WATCHDOG_USEC=2000000 | | tcp 192.0.2.20 4000 23 | @start // Blocked 192.0.2.20(4000) -> 192.0.2.10(23) | InitFW // dns-skelk 192.0.2.20 // BlockIP 192.0.2.20 | records blacklist 192.0.2.20 && written "$FILES" && heard notify "MAINPID=$PID" READY=1 && heard notify WATCHDOG=1
TLS lines without an engine: as ever | MA 192.0.2.10 // BP 23 // FLEETCA /sbin/gravlok/fleet-ca.pem // FLEETCERT /sbin/gravlok/fleet.pem // FLEETKEY /sbin/gravlok/fleet.key // FLEETTLSNAME engine.example.net | - | | tcp 192.0.2.20 4000 23 | @start // Blocked 192.0.2.20(4000) -> 192.0.2.10(23) | InitFW // dns-skelk 192.0.2.20 // BlockIP 192.0.2.20 | records blacklist 192.0.2.20 && written "$FILES"
'

# The journal's socket where the daemon looks for it, in a directory of this
# mount namespace alone.
if e2e_inside mountpoint -q /run/systemd; then
  run_table '
with a journal listening: the log as ever | MA 192.0.2.10 // BP 23 | listening journal /run/systemd/journal/socket | | tcp 192.0.2.20 4000 23 | @start // Blocked 192.0.2.20(4000) -> 192.0.2.10(23) | InitFW // dns-skelk 192.0.2.20 // BlockIP 192.0.2.20 | records blacklist 192.0.2.20 && written "$FILES" && heard journal "MESSAGE=Blocked 192.0.2.20(4000) -> 192.0.2.10(23)" GRAVLOK_SOURCE=192.0.2.20
'
else
  echo "SKIP: with a journal listening (no /run/systemd of the test's own)"
fi

reset_world
e2e_finish
