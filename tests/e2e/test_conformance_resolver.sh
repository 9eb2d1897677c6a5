#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# dns-skelk as it has always behaved: the one-shot insert of one address (the
# tree, the record, the arguments, silence and status 0) and the refresh
# daemon (its banner, pid file and lines, the walk, what it removes and keeps,
# and the pause after each record that the statistics line sets). Whatever
# has been added since must leave every row as it is.
#
# The program is the installed one, in throwaway namespaces; names come from
# the test's hosts file alone ("hosts: files"), so an address missing from it
# has no name. The daemon runs under strace, which records its pauses.
#
# To extend: add a row to the table, one case a line, its columns separated
# by "|" and, within a column, lines by " // ":
#   name        what the case shows
#   cache       shell run first (commands separated by ";"): cached ADDR NAME
#               (a record appended to its file), file PATH BYTES (a file of
#               that many zero bytes below the cache root), listening NAME
#               SOCKET (a UNIX datagram socket of the test, its datagrams
#               kept as NAME's), environment NAME=VALUE... (dns-skelk's
#               environment)
#   hosts       "ADDR NAME" lines of the hosts file
#   statistics  the line of /sbin/gravlok/gravlok.stats ("-": no file;
#               "empty": an empty file)
#   arguments   dns-skelk's command line ("-": none, the daemon)
#   stdout      what it prints; status 0 always ("@usage" for its usage line,
#               which holds the columns' separator)
#   log         every message of /var/log/gravlok in order, $PID for the
#               daemon's process id; "-" for no file
#   check       shell that must succeed too ("-": none): record PATH INDEX
#               ADDR NAME, size PATH BYTES, mode PATH MODE, absent PATH...,
#               present PATH..., tree "LISTING", pauses N MICROSECONDS...,
#               heard NAME LINE... (a datagram to NAME's socket held each
#               line)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/conformance_lib.sh"
e2e_require strace python3

e2e_setup
e2e_install_system
printf 'hosts: files\n' | e2e_write /etc/nsswitch.conf
CACHE=/sbin/gravlok/dns
TRACE=$E2E_WORK/trace

# --- the verbs of the table ---------------------------------------------------
cached() {
  local a=$1 name=$2 dir
  dir=$CACHE/$(echo "$a" | cut -d. -f1)/$(echo "$a" | cut -d. -f2)
  e2e_inside mkdir -p -m 0700 "$dir"
  python3 -c 'import sys; sys.stdout.buffer.write(sys.argv[1].encode().ljust(16,b"\0")+sys.argv[2].encode().ljust(64,b"\0"))' \
    "$a" "$name" | e2e_inside sh -c "cat >>'$dir/$(echo "$a" | cut -d. -f3)'"
}
file() { e2e_inside sh -c 'mkdir -p "$(dirname "$1")" && head -c "$2" /dev/zero >"$1"' sh "$CACHE/$1" "$2"; }
# The 80 bytes of a record: both texts NUL-terminated and zero-filled.
record() {  # PATH INDEX ADDR NAME
  [ "$(e2e_inside dd if="$CACHE/$1" bs=80 skip="$2" count=1 status=none | od -An -v -tx1 | tr -d ' \n')" = \
    "$(python3 -c 'import sys; print((sys.argv[1].encode().ljust(16,b"\0")+sys.argv[2].encode().ljust(64,b"\0")).hex())' "$3" "$4")" ]
}
size() { [ "$(e2e_inside stat -c %s "$CACHE/$1" 2>/dev/null)" = "$2" ]; }
mode() { [ "$(e2e_inside stat -c %a "$CACHE/$1" 2>/dev/null)" = "$2" ]; }
absent() { local p; for p in "$@"; do e2e_inside test ! -e "$CACHE/$p" || return 1; done; }
present() { local p; for p in "$@"; do e2e_inside test -e "$CACHE/$p" || return 1; done; }
tree() { [ "$(e2e_inside sh -c "cd $CACHE && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' '" | sed 's/ $//')" = "$1" ]; }
# The daemon's first N pauses, in microseconds, as strace saw them asked for.
pauses() {
  local n=$1; shift
  local seen
  seen=$(e2e_inside cat "$TRACE" 2>/dev/null | grep -E 'nanosleep\(' | grep -v 'resumed' |
    sed -nE 's/.*tv_sec=([0-9]+), tv_nsec=([0-9]+).*/\1 \2/p' | awk '{printf "%d ", $1 * 1000000 + $2 / 1000}' |
    cut -d' ' -f1-"$n")
  [ "$seen" = "$*" ]
}
SKELK_ENV=()
environment() { SKELK_ENV+=("$@"); }
lines_of() { printf '%s' "$1" | sed 's| // |\n|g'; }
no_daemon() { [ -z "${PID:-}" ] || ! kill -0 "$PID" 2>/dev/null || [ "$(awk '{print $3}' "/proc/$PID/stat" 2>/dev/null)" = Z ]; }

reset_world() {
  if [ -n "${PID:-}" ]; then kill -KILL "$PID" 2>/dev/null; e2e_wait 5 no_daemon; fi
  PID=
  stop_listening
  SKELK_ENV=()
  rm -f "$E2E_WORK"/*.heard "$E2E_WORK"/*.heard.ready
  e2e_inside sh -c "rm -rf /var/log/* /var/run/dns-skelk.pid /sbin/gravlok/gravlok.stats $CACHE/* $CACHE/.[!.]* $TRACE $E2E_WORK/out"
}
row_holds() {  # log check
  if [ "$1" = - ]; then
    e2e_inside test ! -e /var/log/gravlok || return 1
  else
    [ "$(e2e_messages /var/log/gravlok)" = "$(lines_of "${1//\$PID/$PID}")" ] || return 1
  fi
  [ "$2" = - ] || eval "$2"
}
run_row() {  # name | cache | hosts | statistics | arguments | stdout | log | check
  local name=$1 cache=$2 hosts=$3 statistics=$4 args=$5 stdout=$6 log=$7 check=$8
  [ "$stdout" = @usage ] && stdout='usage: dns-skelk [ADDRESS | --help | --version]'
  reset_world
  [ "$cache" = - ] || eval "$cache"
  { echo "127.0.0.1 localhost"; [ "$hosts" = - ] || lines_of "$hosts"; echo; } >"$E2E_WORK/hosts"
  case $statistics in
    -) ;;
    empty) e2e_inside touch /sbin/gravlok/gravlok.stats ;;
    *) echo "$statistics" | e2e_write /sbin/gravlok/gravlok.stats ;;
  esac
  local out status
  if [ "$args" = - ]; then
    # The tracer goes on with the daemon: the starter's status is read from
    # its trace, and what it prints from a file.
    e2e_victim env "${SKELK_ENV[@]}" strace -f -q -o "$TRACE" -e trace=nanosleep,clock_nanosleep /sbin/gravlok/dns-skelk \
      >"$E2E_WORK/out" 2>&1 &
    e2e_wait 5 e2e_inside test -s /var/run/dns-skelk.pid
    PID=$(e2e_read /var/run/dns-skelk.pid)
    [ -n "$PID" ] && E2E_PIDS+=("$PID")
    starter_ended() { grep -Ev "^$PID " "$TRACE" | grep -qE '\+\+\+ exited with [0-9]+ \+\+\+'; }
    e2e_wait 5 starter_ended
    status=$(grep -Ev "^$PID " "$TRACE" | sed -nE 's/.*\+\+\+ exited with ([0-9]+) \+\+\+.*/\1/p' | head -n 1)
    out=$(cat "$E2E_WORK/out")
    e2e_check "$name: the pid file holds the running daemon's id and a newline" \
      eval '[ -n "$PID" ] && kill -0 "$PID" && [ "$(e2e_inside stat -c %s /var/run/dns-skelk.pid)" = $((${#PID} + 1)) ]'
  else
    # shellcheck disable=SC2086 # the words of args are the arguments
    out=$(e2e_victim env "${SKELK_ENV[@]}" /sbin/gravlok/dns-skelk $args 2>&1); status=$?
    e2e_check "$name: no pid file" e2e_inside test ! -e /var/run/dns-skelk.pid
  fi
  e2e_check "$name: what it prints, status 0" test "$status:$out" = "0:$stdout"
  if e2e_wait 6 row_holds "$log" "$check" && sleep 0.3 && row_holds "$log" "$check"; then
    e2e_pass "$name"
  else
    e2e_fail "$name"
    echo "  log:"; e2e_messages /var/log/gravlok | sed 's/^/    /'
    echo "  tree:"; e2e_inside sh -c "cd $CACHE && find . -mindepth 1 -printf '%p %s %m\n' | sort" | sed 's/^/    /'
    [ -n "${GVK_DEBUG:-}" ] && e2e_inside sh -c "find $CACHE -type f -exec od -c {} +" | head -20
    [ "$args" = - ] && { echo "  pauses:"; e2e_inside grep nanosleep "$TRACE" | head -5 | sed 's/^/    /'; }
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

# --- one-shot insert, and the refresh daemon --------------------------------
RUNNING='DNS skelk running - Process ID=$PID'
VERSION=$(sed -n '1s/^gravlok (\([^)-]*\).*/\1/p' "$E2E_SOURCE_DIR/packaging/debian/changelog")
run_table "
insert below an empty root | - | 10.1.2.3 ten.example.test | - | 10.1.2.3 | | - | mode 10 700 && mode 10/1 700 && mode 10/1/2 600 && size 10/1/2 80 && record 10/1/2 0 10.1.2.3 ten.example.test
a second address appends | cached 10.1.2.3 three | 10.1.2.4 four.example.test | - | 10.1.2.4 | | - | size 10/1/2 160 && record 10/1/2 1 10.1.2.4 four.example.test
a cached address is not looked up | cached 10.1.2.3 old.example.test | 10.1.2.3 new.example.test | - | 10.1.2.3 | | - | size 10/1/2 80 && record 10/1/2 0 10.1.2.3 old.example.test
no name: nothing created | - | - | - | 10.1.2.9 | | - | tree ''
two arguments: only the first | - | 10.1.2.3 ten.example.test // 10.1.3.4 four.example.test | - | 10.1.2.3 10.1.3.4 | | - | tree './10 ./10/1 ./10/1/2' && size 10/1/2 80
no dotted quad: nothing, silently | - | 10.1.2.3 ten.example.test | - | 10.1.2 | | - | tree ''
-h is no dotted quad either | - | 10.1.2.3 ten.example.test | - | -h | | - | tree ''
--helpme is no --help | - | 10.1.2.3 ten.example.test | - | --helpme 10.1.2.3 | | - | tree ''
--help: its usage line, nothing else | - | 10.1.2.3 ten.example.test | - | --help | @usage | - | tree ''
--version: its version, nothing else | - | 10.1.2.3 ten.example.test | - | --version | dns-skelk $VERSION | - | tree ''
the 63 characters of a long name | - | 10.1.2.3 $(printf 'n%.0s' $(seq 55)).example | - | 10.1.2.3 | | - | record 10/1/2 0 10.1.2.3 $(printf 'n%.0s' $(seq 55)).example
the daemon: banner, pid, running line | - | - | - | - | DNS Skelk Activated... | $RUNNING | -
three records in two files | cached 10.1.2.3 a; cached 10.1.2.4 b; cached 10.1.3.5 c | 10.1.2.3 three.example.test // 10.1.3.5 five.example.test | 0 0 0 | - | DNS Skelk Activated... | $RUNNING // DNS entries: 3 | record 10/1/2 0 10.1.2.3 three.example.test && record 10/1/2 1 10.1.2.4 '' && record 10/1/3 0 10.1.3.5 five.example.test
what holds no record goes, the rest stays | cached 10.1.2.3 a; file 10/1/9 0; file 10/50 50; file stray 50; file .hidden 0; file .dir/7 0; file 10/9/.x 0 | 10.1.2.3 a | 0 0 0 | - | DNS Skelk Activated... | $RUNNING // DNS entries: 1 | tree './.dir ./.dir/7 ./.hidden ./10 ./10/1 ./10/1/2 ./10/9 ./10/9/.x'
under a notify socket: as ever, and ready | listening notify $E2E_WORK/notify.sock; environment NOTIFY_SOCKET=$E2E_WORK/notify.sock; cached 10.1.2.3 a | 10.1.2.3 three.example.test | 0 0 0 | - | DNS Skelk Activated... | $RUNNING // DNS entries: 1 | record 10/1/2 0 10.1.2.3 three.example.test && heard notify MAINPID=\$PID READY=1
an insert under a notify socket tells it nothing | listening notify $E2E_WORK/notify.sock; environment NOTIFY_SOCKET=$E2E_WORK/notify.sock | 10.1.2.3 ten.example.test | - | 10.1.2.3 | | - | size 10/1/2 80 && record 10/1/2 0 10.1.2.3 ten.example.test && ! heard notify READY=1
an empty tree: no entries line | - | - | - | - | DNS Skelk Activated... | $RUNNING | -
12 30 4: 15,040 us after each record | cached 10.1.2.3 a; cached 10.1.2.4 b | 10.1.2.3 a // 10.1.2.4 b | 12 30 4 | - | DNS Skelk Activated... | $RUNNING // DNS entries: 2 | pauses 2 15040 15040
0 0 0: no pause between records | cached 10.1.2.3 a; cached 10.1.2.4 b; cached 10.1.2.5 c | 10.1.2.3 a | 0 0 0 | - | DNS Skelk Activated... | $RUNNING // DNS entries: 3 | record 10/1/2 2 10.1.2.5 '' && [ \"\$(e2e_inside grep -c nanosleep \"\$TRACE\")\" -le 1 ]
no statistics file: 1,000 us | cached 10.1.2.3 a; cached 10.1.2.4 b | 10.1.2.3 a | - | - | DNS Skelk Activated... | $RUNNING // DNS entries: 2 | pauses 2 1000 1000
an empty statistics file: no pause | cached 10.1.2.3 a; cached 10.1.2.4 b | 10.1.2.3 a | empty | - | DNS Skelk Activated... | $RUNNING // DNS entries: 2 | record 10/1/2 1 10.1.2.4 '' && [ \"\$(e2e_inside grep -c nanosleep \"\$TRACE\")\" -le 1 ]
two million TCP datagrams: 2,000 s in full | cached 10.1.2.3 a; cached 10.1.2.4 b | 10.1.2.3 a | 2000000 0 0 | - | DNS Skelk Activated... | $RUNNING | pauses 1 2000000000 && record 10/1/2 1 10.1.2.4 b
"

# The journal's socket where dns-skelk looks for it, in a directory of this
# mount namespace alone.
if e2e_inside mountpoint -q /run/systemd; then
  run_table "
with a journal listening: the lines as ever | e2e_inside mkdir -p /run/systemd/journal; listening journal /run/systemd/journal/socket; cached 10.1.2.3 a | 10.1.2.3 three.example.test | 0 0 0 | - | DNS Skelk Activated... | $RUNNING // DNS entries: 1 | record 10/1/2 0 10.1.2.3 three.example.test && heard journal \"MESSAGE=DNS entries: 1\"
"
else
  echo "SKIP: with a journal listening (no /run/systemd of the test's own)"
fi

reset_world
e2e_finish
