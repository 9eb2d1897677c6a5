#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# The cases of test_dns_skelk.sh. Runs as the first process of fresh network,
# mount and pid namespaces: every mount below is seen only here and goes, with
# every process started here, when this script ends.
set -u
program=$1
work=$2
failures=0
daemon_pid=

pass() { echo "PASS: $1"; }
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}
check() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}
name_server_pid=
finish() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null; fi
  if [ -n "$name_server_pid" ]; then kill "$name_server_pid" 2>/dev/null; fi
}
trap finish EXIT

setup() {
  mount --make-rprivate / &&
    mount -t tmpfs -o mode=0700 gravlok-e2e "$work" &&
    mkdir "$work/upper" "$work/overlay-work" "$work/log" "$work/run" "$work/etc" || return 1
  # /sbin leads to usr/sbin here; the overlay goes where the link points.
  local sbin
  sbin=$(readlink -f /sbin)
  mount -t overlay gravlok-e2e -o "lowerdir=$sbin,upperdir=$work/upper,workdir=$work/overlay-work" "$sbin" &&
    mkdir -p /sbin/gravlok/dns &&
    mount --bind "$work/log" /var/log &&
    mount --bind "$work/run" "$(readlink -f /var/run)" || return 1

  # The resolver answers from our hosts file first, then from a name server
  # of ours on this namespace's loopback: it knows the names of dns-hosts and
  # says "no such name" for every other address.
  local long63 long70
  long63=$(printf 'h%.0s' {1..58}).test
  long70=$(printf 'l%.0s' {1..60}).example.t
  {
    echo "127.0.0.1 localhost"
    echo "192.0.2.7 host7.example.test"
    echo "192.0.2.8 host8.example.test"
    echo "192.0.2.63 $long63"
    echo "192.0.2.64 $long70"
    echo "203.0.113.9 nine.example.test"
    echo "203.0.113.7 seven.example.test"
    echo "203.0.114.5 five.example.test"
    echo "10.77.1.2 taken-over.example.test"
    for i in $(seq 20 39); do echo "198.51.100.$i busy-$i.example.test"; done
  } >"$work/etc/hosts"
  echo "100.64.0.1 dns-only.example.test" >"$work/dns-hosts"
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$work/etc/resolv.conf"
  echo "hosts: files dns" >"$work/etc/nsswitch.conf"
  local name target
  for name in hosts resolv.conf nsswitch.conf; do
    target=$(readlink -f "/etc/$name")
    mkdir -p "$(dirname "$target")" && touch "$target" && mount --bind "$work/etc/$name" "$target" || return 1
  done
  LONG63=$long63
  LONG70=$long70
  ip link set lo up && start_name_server
}

start_name_server() {
  dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts="$work/dns-hosts" \
    --local=/in-addr.arpa/ --listen-address=127.0.0.1 --bind-interfaces --port=53 --user=root --group=root \
    --pid-file="$work/dnsmasq.pid" --log-facility="$work/dnsmasq.log" &
  name_server_pid=$!
  local i
  for i in $(seq 50); do
    getent hosts 100.64.0.1 >/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# An outage: the name server gone, its port refusing every query.
stop_name_server() {
  kill "$name_server_pid" && wait "$name_server_pid" 2>/dev/null
  name_server_pid=
}

cache=/sbin/gravlok/dns

# The 80 bytes a record must hold: both texts NUL-terminated and zero-filled.
expected_record() {
  printf '%s' "$1"
  head -c $((16 - ${#1})) /dev/zero
  printf '%s' "$2"
  head -c $((64 - ${#2})) /dev/zero
}
record_at() { dd if="$1" bs=80 skip="$2" count=1 status=none; }
record_is() { cmp -s <(record_at "$1" "$2") <(expected_record "$3" "$4"); }
size_of() { stat -c %s "$1" 2>/dev/null || echo missing; }
mode_of() { stat -c %a "$1" 2>/dev/null || echo missing; }
addresses_in() {
  local n i
  n=$(($(size_of "$1") / 80))
  for ((i = 0; i < n; i++)); do record_at "$1" "$i" | head -c 16 | tr -d '\0'; echo; done
}
tree_listing() { (cd "$cache" && find . | sort); }

# One-shot runs: status 0, nothing on either output.
one_shot() {
  "$program" "$@" >"$work/out" 2>&1
  local status=$?
  [ "$status" -eq 0 ] && [ ! -s "$work/out" ]
}

if ! setup; then
  echo "FAIL: namespace setup"
  exit 1
fi
umask 022

# --- one-shot mode ---
check "new address: status 0, silent" one_shot 192.0.2.7
check "new address: directories 0700, file 0600" \
  test "$(mode_of $cache/192) $(mode_of $cache/192/0) $(mode_of $cache/192/0/2)" = "700 700 600"
check "new address: one zero-filled 80-byte record" \
  eval 'test "$(size_of $cache/192/0/2)" = 80 && record_is $cache/192/0/2 0 192.0.2.7 host7.example.test'

one_shot 192.0.2.8
check "second address of the network: appended, 160 bytes" \
  eval 'test "$(size_of $cache/192/0/2)" = 160 && record_is $cache/192/0/2 1 192.0.2.8 host8.example.test'

cp $cache/192/0/2 "$work/before"
touch -a -d '2 hours ago' $cache/192/0/2
check "cached address: status 0, silent" one_shot 192.0.2.7
check "cached address: file unchanged" cmp -s $cache/192/0/2 "$work/before"
check "cached address: its file marked as looked up" test $(($(date +%s) - $(stat -c %X $cache/192/0/2))) -lt 60

one_shot 192.0.2.63
check "63-character name stored whole" record_is $cache/192/0/2 2 192.0.2.63 "$LONG63"
one_shot 192.0.2.64
check "longer name keeps its first 63 characters" record_is $cache/192/0/2 3 192.0.2.64 "${LONG70:0:63}"

one_shot 100.64.0.1
check "name from the name server stored" record_is $cache/100/64/0 0 100.64.0.1 dns-only.example.test

before=$(tree_listing)
check "address without a name: status 0, silent" one_shot 203.0.113.99
check "address without a name: nothing created" test "$before" = "$(tree_listing)"
# One-shot all the same: nothing printed, status 0, and no address, nothing stored.
for argument in "192.0.2" "192.0.2.9.1" "../../../tmp/x.y" "0192.0.2.7" "192.0.2.7;true" "" "--frobnicate"; do
  check "argument '$argument': silent, status 0" one_shot "$argument"
done
check "arguments that are no dotted quad: nothing created" test "$before" = "$(tree_listing)"

check "two arguments: the first used, silent, status 0" one_shot 203.0.113.9 198.51.100.20
check "two arguments: the first alone is stored" \
  eval 'record_is $cache/203/0/113 0 203.0.113.9 nine.example.test && test ! -e $cache/198'
check "one-shot mode writes no log and no pid file" \
  test ! -e /var/log/gravlok -a ! -e /var/run/dns-skelk.pid

# --- links in the tree: never written through ---
mkdir -p $cache/203/0 "$work/elsewhere"
expected_record 10.77.1.2 "" >"$work/elsewhere/target"
cp "$work/elsewhere/target" "$work/target-before"
ln -s "$work/elsewhere/target" $cache/203/0/114
one_shot 203.0.114.5
check "cache file that is a link: its target untouched by an insert" \
  eval 'cmp -s "$work/elsewhere/target" "$work/target-before" && test -L $cache/203/0/114'

# --- concurrency: 20 runs for one new network, started at once ---
pids=()
for i in $(seq 20 39); do
  "$program" 198.51.100.$i &
  pids+=($!)
done
wait "${pids[@]}"
check "20 simultaneous inserts: whole records" test "$(size_of $cache/198/51/100)" = $((20 * 80))
want=$(printf '198.51.100.%s\n' $(seq 20 39) | sort)
stored=$(addresses_in $cache/198/51/100)
check "20 simultaneous inserts: each address once" test "$want" = "$(sort <<<"$stored")"
all_named=true
k=0
for address in $stored; do
  record_is $cache/198/51/100 $k "$address" "busy-${address##*.}.example.test" || all_named=false
  k=$((k + 1))
done
check "20 simultaneous inserts: every record whole and named" $all_named

pids=()
for i in $(seq 1 10); do
  "$program" 203.0.113.7 &
  pids+=($!)
done
wait "${pids[@]}"
check "10 simultaneous inserts of one address: stored once" \
  eval 'test "$(size_of $cache/203/0/113)" = 160 && record_is $cache/203/0/113 1 203.0.113.7 seven.example.test'

# --- daemon mode ---
records=0
for f in $(find $cache -type f); do records=$((records + $(size_of "$f") / 80)); done
mkdir -p $cache/192 $cache/198/51
: >$cache/192/stray-empty-file
head -c 50 /dev/zero >$cache/198/51/stray-piece
: >$cache/.hidden
# 192.0.2.8 no longer resolves: its record keeps its address, without a name.
# (Rewritten in place: the bind mount holds on to the file itself.)
grep -v '^192\.0\.2\.8 ' "$work/etc/hosts" >"$work/hosts.new" && cat "$work/hosts.new" >"$work/etc/hosts"

# Names unused for 40 days go without a lookup; 10 days unused stay, and the
# daemon's own reads leave the mark of their last look-up as it was.
mkdir -p $cache/100/65
expected_record 100.65.0.1 unused.example.test >$cache/100/65/0
touch -a -d '40 days ago' $cache/100/65/0
touch -a -d '10 days ago' $cache/203/0/113  # (a read of ours from here on would move it)
marked_203=$(stat -c %X $cache/203/0/113)

# What the walk must leave alone: a directory link whose target holds files
# the refresh would otherwise rewrite or remove, a cache file that is a link
# (planted above), and a FIFO it would otherwise hang on.
mkdir -p "$work/outside/1"
: >"$work/outside/empty"
head -c 50 /dev/zero >"$work/outside/piece"
expected_record 10.77.1.2 "" >"$work/outside/1/2"
(cd "$work/outside" && find . -type f -exec md5sum {} + | sort) >"$work/outside.sums"
mkdir -p $cache/10
ln -s "$work/outside" $cache/10/77
mkfifo $cache/192/0/fifo
outside_intact() { test "$(cd "$work/outside" && find . -type f -exec md5sum {} + | sort)" = "$(cat "$work/outside.sums")"; }

# Started with a descriptor of the starter's open: the daemon must not keep it.
exec 7>"$work/inherited"
"$program" >"$work/out" 2>"$work/err"
status=$?
exec 7>&-
pid_at_exit=$(cat /var/run/dns-skelk.pid 2>/dev/null)
check "daemon: banner, status 0" \
  eval 'test $status -eq 0 && test "$(cat "$work/out")" = "DNS Skelk Activated..." && test ! -s "$work/err"'
check "daemon: pid file names a running process when the starter has ended" \
  eval 'test -n "$pid_at_exit" && kill -0 "$pid_at_exit"'

wait_for() {  # seconds, then a command that succeeds once the awaited state is there
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}
pid_file=/var/run/dns-skelk.pid
if wait_for 5 test -s $pid_file; then
  daemon_pid=$(cat $pid_file)
  pass "daemon: pid file written"
else
  fail "daemon: pid file written"
fi
if [ -n "$daemon_pid" ]; then
  check "daemon: pid file holds the running daemon's id" \
    eval 'test "$(cat $pid_file)" = "$daemon_pid" && test "$(wc -l <$pid_file)" = 1 && kill -0 "$daemon_pid"'
  check "daemon: logs its process id" grep -q " DNS skelk running - Process ID=$daemon_pid\$" /var/log/gravlok
  check "daemon: standard descriptors lead to /dev/null" \
    eval 'test "$(readlink /proc/$daemon_pid/fd/0) $(readlink /proc/$daemon_pid/fd/1) $(readlink /proc/$daemon_pid/fd/2)" = "/dev/null /dev/null /dev/null"'
  check "daemon: logs DNS entries: $records after a pass" \
    wait_for 20 grep -q " DNS entries: $records\$" /var/log/gravlok
  check "daemon: names unused for 30 days removed, and said so" \
    eval 'test ! -e $cache/100/65/0 && grep -q " DNS entries removed: 1, not looked up for 30 days\$" /var/log/gravlok'
  check "daemon: names in use kept, their look-up mark untouched by the pass" \
    eval 'test "$(stat -c %X $cache/203/0/113)" = "$marked_203" && record_is $cache/203/0/113 0 203.0.113.9 nine.example.test'
  check "daemon: files without a record removed, hidden name kept" \
    test ! -e $cache/192/stray-empty-file -a ! -e $cache/198/51/stray-piece -a -e $cache/.hidden
  check "daemon: address that no longer resolves keeps its record, without name" \
    eval 'record_is $cache/192/0/2 1 192.0.2.8 "" && record_is $cache/192/0/2 0 192.0.2.7 host7.example.test'
  check "daemon: inherited descriptor closed" \
    eval '! ls -l /proc/$daemon_pid/fd | grep -q "$work/inherited"'
  check "daemon: directory link left alone, the files behind it intact" \
    eval 'outside_intact && test -L $cache/10/77'
  check "daemon: cache file that is a link left alone, its target untouched" \
    eval 'cmp -s "$work/elsewhere/target" "$work/target-before" && test -L $cache/203/0/114'
  check "daemon: FIFO in the tree skipped, said so in the log" \
    eval 'test -p $cache/192/0/fifo && grep -q " Skipped .*: not a regular file\$" /var/log/gravlok'

  "$program" >"$work/out2" 2>"$work/err2"
  status=$?
  check "second daemon: refused with a message, non-zero, no banner" \
    eval 'test $status -ne 0 && test -s "$work/err2" && test ! -s "$work/out2"'
  check "second daemon: the first runs on, its pid file as it was" \
    eval 'kill -0 "$daemon_pid" && test "$(cat $pid_file)" = "$daemon_pid" && test "$(grep -c " DNS skelk running - Process ID=" /var/log/gravlok)" = 1'

  kill "$daemon_pid"
  wait_for 5 eval '! kill -0 "$daemon_pid" 2>/dev/null || grep -qs "^State:.*Z" /proc/$daemon_pid/status'
  daemon_pid=
fi

# A name-server outage: what the name server named keeps its name, and an
# insert that cannot ask leaves nothing that would stop a later try.
stop_name_server
before=$(tree_listing)
check "outage: insert status 0, silent" one_shot 100.64.0.2
check "outage: insert leaves nothing behind" test "$before" = "$(tree_listing)"
cp $cache/100/64/0 "$work/dns-only-before"

# Started with descriptors 0-2 closed, as some supervisors do.
"$program" <&- >&- 2>&-
status=$?
daemon_pid=$(cat $pid_file 2>/dev/null)
check "daemon started with 0-2 closed: status 0, pid file names it" \
  eval 'test $status -eq 0 && test -n "$daemon_pid" && kill -0 "$daemon_pid"'
if [ -n "$daemon_pid" ]; then
  check "daemon started with 0-2 closed: they lead to /dev/null" \
    eval 'test "$(readlink /proc/$daemon_pid/fd/0) $(readlink /proc/$daemon_pid/fd/1) $(readlink /proc/$daemon_pid/fd/2)" = "/dev/null /dev/null /dev/null"'
  check "daemon started with 0-2 closed: logs its process id" \
    grep -q " DNS skelk running - Process ID=$daemon_pid\$" /var/log/gravlok
  # 100.64.0.1 and 192.0.2.8 (no longer in the hosts file) need the name server.
  check "outage: the pass says how many lookups failed" \
    wait_for 20 grep -q " DNS lookups failed: 2, their names kept\$" /var/log/gravlok
  check "outage: the name from the name server kept, its file untouched" \
    cmp -s $cache/100/64/0 "$work/dns-only-before"
  kill "$daemon_pid"
  daemon_pid=
fi

# --- IPv6 sources: a tree of their own, a file per /64 ---
cache6=/sbin/gravlok/dns6
file6=$cache6/2001/0db8/00000000
mkdir -m 0700 $cache6
hosts_before=$(cat "$work/etc/hosts")
# Written in place: the hosts file is bound by its inode.
printf '%s\n2001:db8::7 six7.example.test\n' "$hosts_before" >"$work/etc/hosts"
# The 112 bytes of an IPv6 record.
expected_record6() {
  printf '%s' "$1"
  head -c $((48 - ${#1})) /dev/zero
  printf '%s' "$2"
  head -c $((64 - ${#2})) /dev/zero
}
check "IPv6 insert: status 0, silent" one_shot 2001:db8::7
check "IPv6 insert: its record alone in the file of its /64" \
  cmp -s "$file6" <(expected_record6 2001:db8::7 six7.example.test)
check "IPv6 insert: the tree's directories root's only" \
  test "$(mode_of $cache6/2001) $(mode_of $cache6/2001/0db8) $(mode_of "$file6")" = "700 700 600"
check "IPv6 insert of a cached address: status 0, nothing added" one_shot 2001:db8::7
check "IPv6 insert of an address without a name: nothing stored" \
  eval 'one_shot 2001:db8:1::9 && test ! -e $cache6/2001/0db8/00010000 && test "$(size_of "$file6")" = 112'
size6=$(size_of "$file6")
for bad in 2001:DB8::7 2001:db8:0:0:0:0:0:7 ::ffff:192.0.2.7 2001:db8::7/64 "2001:db8::7 "; do
  check "IPv6 text not as inet_ntop writes it: silent, status 0, nothing stored: [$bad]" \
    eval 'one_shot "$bad" && test "$(size_of "$file6")" = "$size6"'
done
printf '%s\n2001:db8::7 renamed7.example.test\n' "$hosts_before" >"$work/etc/hosts"
# The daemon before has ended (or is a zombie, holding nothing).
old_pid=$(cat $pid_file 2>/dev/null)
[ -z "$old_pid" ] || wait_for 5 eval '! kill -0 "$old_pid" 2>/dev/null || grep -qs "^State:.*Z" /proc/$old_pid/status'
"$program" >/dev/null 2>&1
daemon_pid=$(cat $pid_file 2>/dev/null)
expected_record6 2001:db8::7 renamed7.example.test >"$work/expected6"
check "daemon: the pass refreshes the IPv6 record in place" wait_for 60 cmp -s "$file6" "$work/expected6"
if [ -n "$daemon_pid" ]; then
  kill "$daemon_pid"
  daemon_pid=
fi

if [ $failures -eq 0 ]; then
  echo "ALL PASSED"
  exit 0
fi
echo "$failures FAILED"
exit 1
