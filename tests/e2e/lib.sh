# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# Shared harness of the end-to-end tests; sourced, never run.
#
# e2e_setup builds a throwaway world: a victim and an attacker network
# namespace joined by a veth pair (victim 192.0.2.10, attacker 192.0.2.20 and
# more addresses on request), and a private mount namespace, held open by a
# sleeping process, in which /usr, /etc and /var are overlays (an install or a
# test changes nothing outside), /var/log and /var/run start empty, /run/systemd
# is empty (no service manager seems to run), and /etc/hosts and
# /etc/resolv.conf are files of the test.
# e2e_victim runs a command in the victim's network namespace inside that mount
# namespace; e2e_attacker runs one in the attacker's. Everything is removed on
# exit, whether the test passed or not.

set -u

E2E_SOURCE_DIR=${GRAVLOK_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
E2E_BUILD_DIR=${GRAVLOK_BUILD_DIR:-$E2E_SOURCE_DIR/build}
E2E_VICTIM_ADDRESS=192.0.2.10
E2E_ATTACKER_ADDRESS=192.0.2.20
E2E_VICTIM_ADDRESS6=2001:db8::10
E2E_ATTACKER_ADDRESS6=2001:db8::20
E2E_FAILURES=0

e2e_require() {
  if [ "$(id -u)" != 0 ]; then echo "SKIP: end-to-end tests need root"; exit 77; fi
  local tool
  for tool in ip nsenter unshare "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
  [ -x "$E2E_BUILD_DIR/bin/gravlok" ] || { echo "FAIL: no $E2E_BUILD_DIR/bin/gravlok (build first)"; exit 1; }
}

e2e_pass() { echo "PASS: $*"; }
e2e_fail() { echo "FAIL: $*"; E2E_FAILURES=$((E2E_FAILURES + 1)); }
# e2e_check DESCRIPTION COMMAND...: passes when the command succeeds.
e2e_check() {
  local what=$1; shift
  if "$@"; then e2e_pass "$what"; else e2e_fail "$what"; fi
}
e2e_finish() {
  if [ "$E2E_FAILURES" -eq 0 ]; then echo "all checks passed"; exit 0; fi
  echo "$E2E_FAILURES check(s) failed"; exit 1
}

# e2e_wait SECONDS COMMAND...: retries the command every 0.1 s until it succeeds.
e2e_wait() {
  local limit=$(( $1 * 10 )); shift
  local i
  for ((i = 0; i < limit; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

e2e_victim() { nsenter --mount="/proc/$E2E_HOLDER/ns/mnt" --net="/run/netns/$E2E_VICTIM" -- "$@"; }
e2e_attacker() { ip netns exec "$E2E_ATTACKER" "$@"; }
# A command in the test's mount namespace but the host's network (file work only).
e2e_inside() { nsenter --mount="/proc/$E2E_HOLDER/ns/mnt" -- "$@"; }

e2e_holder_ready() { [ "$(readlink "/proc/$E2E_HOLDER/ns/mnt")" != "$(readlink /proc/$$/ns/mnt)" ]; }

e2e_setup() {
  E2E_ID=gvk$$
  E2E_VICTIM=${E2E_ID}v
  E2E_ATTACKER=${E2E_ID}a
  E2E_WORK=$(mktemp -d /tmp/gvk-e2e.XXXXXX)
  E2E_HOLDER=
  E2E_PIDS=()
  trap e2e_teardown EXIT
  trap 'exit 130' INT TERM

  ip netns add "$E2E_VICTIM"
  ip netns add "$E2E_ATTACKER"
  ip link add "${E2E_ID}v0" type veth peer name "${E2E_ID}a0"
  ip link set "${E2E_ID}v0" netns "$E2E_VICTIM"
  ip link set "${E2E_ID}a0" netns "$E2E_ATTACKER"
  ip -n "$E2E_VICTIM" addr add "$E2E_VICTIM_ADDRESS/24" dev "${E2E_ID}v0"
  ip -n "$E2E_ATTACKER" addr add "$E2E_ATTACKER_ADDRESS/24" dev "${E2E_ID}a0"
  ip -n "$E2E_VICTIM" link set lo up
  ip -n "$E2E_ATTACKER" link set lo up
  ip -n "$E2E_VICTIM" link set "${E2E_ID}v0" up
  ip -n "$E2E_ATTACKER" link set "${E2E_ID}a0" up
  # Forged and extra source addresses must reach the victim's sockets.
  ip netns exec "$E2E_VICTIM" sysctl -qw net.ipv4.conf.all.rp_filter=0 "net.ipv4.conf.${E2E_ID}v0.rp_filter=0"

  printf '127.0.0.1 localhost\n' >"$E2E_WORK/hosts"
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$E2E_WORK/resolv.conf"

  unshare -m --propagation private sleep infinity &
  E2E_HOLDER=$!
  e2e_wait 5 e2e_holder_ready ||
    { echo "FAIL: no mount namespace"; exit 1; }
  e2e_inside sh -e -c '
    w=$1
    mkdir -p "$w/ovl"
    mount -t tmpfs tmpfs "$w/ovl"
    for d in usr etc var; do
      mkdir -p "$w/ovl/$d.up" "$w/ovl/$d.work"
      mount -t overlay overlay -o "lowerdir=/$d,upperdir=$w/ovl/$d.up,workdir=$w/ovl/$d.work" "/$d"
    done
    rm /var/run && mkdir /var/run
    # No running systemd in here: a maintainer script must never reach the
    # service manager outside.
    if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi
    mount -t tmpfs tmpfs /var/log
    mount --bind "$w/hosts" /etc/hosts
    mount --bind "$w/resolv.conf" /etc/resolv.conf
    mkdir -p /sbin/gravlok
    [ -d /sbin/gravlok/dns ] || mkdir -m 0700 /sbin/gravlok/dns
    [ -d /sbin/gravlok/dns6 ] || mkdir -m 0700 /sbin/gravlok/dns6
  ' sh "$E2E_WORK"
}

# e2e_setup_ipv6 [ADDRESS...]: gives the victim 2001:db8::10/64 and the
# attacker 2001:db8::20/64 (and the extra addresses named, of the same /64) on
# their link. Without duplicate address detection the addresses are usable at
# once, not seconds later.
e2e_setup_ipv6() {
  local ns address
  for ns in "$E2E_VICTIM" "$E2E_ATTACKER"; do
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0
  done
  ip -n "$E2E_VICTIM" addr add "$E2E_VICTIM_ADDRESS6/64" dev "${E2E_ID}v0" nodad
  for address in "$E2E_ATTACKER_ADDRESS6" "$@"; do
    ip -n "$E2E_ATTACKER" addr add "$address/64" dev "${E2E_ID}a0" nodad
  done
}

# e2e_hold_differential SET FIELDS WHAT CONFIGURATION: loads CONFIGURATION's
# port rules into the kernel's hold ($HOLD_FW, from $JUDGE --policy), sends
# each row of $ROWS with the caller's send_row, and checks that the kernel
# holds a row's source (in the hold's set SET) exactly where the daemon's
# rules would ($JUDGE --judge over the rows' first FIELDS fields, cut -f).
# The judge runs in the victim, so that what it never judges there (the
# victim's addresses, its gateways) is spared as the daemon spares it.
e2e_hold_differential() {
  local set=$1 fields=$2 what=$3 conf=$E2E_WORK/differential.conf
  printf '%s\n' "$4" >"$conf"
  e2e_victim "$JUDGE" --policy "$conf" | e2e_victim "$HOLD_FW" || { e2e_fail "HoldFW loads [$4]"; return; }
  local wants
  wants=$(printf '%s\n' "$ROWS" | cut -d' ' -f"$fields" | e2e_victim "$JUDGE" --judge "$conf")
  local differ=0 row want got
  in_hold() { e2e_victim nft get element inet gravlok_hold "$set" "{ $1 }" >/dev/null 2>&1; }
  while IFS= read -r row && IFS= read -r want <&3; do
    e2e_victim nft flush set inet gravlok_hold "$set"
    # shellcheck disable=SC2086
    send_row $row
    got=free
    e2e_wait 1 in_hold "$(echo "$row" | cut -d' ' -f2)" && got=held
    if [ "$got" != "$want" ]; then
      echo "  differs: [$row] daemon $want, kernel $got"
      differ=$((differ + 1))
    fi
  done < <(printf '%s\n' "$ROWS") 3< <(printf '%s\n' "$wants")
  e2e_check "kernel and daemon agree on $what [$(echo "$4" | tr '\n' ' ')]" test "$differ" = 0
  e2e_check "the rows hold some sources and free others" \
    test "$(printf '%s\n' "$wants" | sort -u | tr '\n' ' ')" = "free held "
}

# Scripts that only record how they were called, one line per call, in LOG
# (/sbin/gravlok/commands.log unless given).
e2e_install_recording_scripts() {
  local name log=${1:-/sbin/gravlok/commands.log}
  for name in InitFW BlockIP UnBlockIP; do
    e2e_inside sh -c "cat >/sbin/gravlok/$name && chmod 0755 /sbin/gravlok/$name" <<EOS
#!/bin/sh
echo "$name \$*" >>$log
EOS
  done
}

e2e_install_dns_skelk() { e2e_inside install -m 0755 "$E2E_BUILD_DIR/bin/dns-skelk" /sbin/gravlok/dns-skelk; }

# e2e_write PATH < content: a file inside the mount namespace.
e2e_write() { e2e_inside sh -c 'cat >"$1"' sh "$1"; }
e2e_read() { e2e_inside cat "$1" 2>/dev/null; }
# The messages of a log, without the 19 characters of stamp and spaces before them.
e2e_messages() { e2e_read "$1" | cut -c20-; }
# e2e_logged PATH MESSAGE: the log holds a line with exactly this message.
e2e_logged() { e2e_messages "$1" | grep -qxF -- "$2"; }

# The programs and files of "make install", placed inside the mount namespace.
e2e_install_system() { e2e_inside cmake --install "$E2E_BUILD_DIR" >/dev/null; }

# Starts the built gravlok (or E2E_GRAVLOK, e.g. the installed one) in the victim.
e2e_start_gravlok() {
  E2E_GRAVLOK_OUTPUT=$(e2e_victim "${E2E_GRAVLOK:-$E2E_BUILD_DIR/bin/gravlok}")
  E2E_GRAVLOK_STATUS=$?
  e2e_wait 5 e2e_inside test -s /var/run/gravlok.pid || return 1
  E2E_GRAVLOK_PID=$(e2e_read /var/run/gravlok.pid)
  E2E_PIDS+=("$E2E_GRAVLOK_PID")
}

e2e_stop_gravlok() {
  [ -n "${E2E_GRAVLOK_PID:-}" ] && kill -KILL "$E2E_GRAVLOK_PID" 2>/dev/null
  e2e_wait 5 sh -c "! kill -0 $E2E_GRAVLOK_PID 2>/dev/null"
  e2e_inside rm -f /var/run/gravlok.pid
  E2E_GRAVLOK_PID=
}

e2e_teardown() {
  local status=$?
  local pid
  for pid in "${E2E_PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  if [ -n "${E2E_HOLDER:-}" ]; then
    local f
    for f in /var/run/gravlok.pid /var/run/dns-skelk.pid; do
      pid=$(e2e_read "$f")
      [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    done
    kill -KILL "$E2E_HOLDER" 2>/dev/null
    wait "$E2E_HOLDER" 2>/dev/null
  fi
  ip netns del "$E2E_VICTIM" 2>/dev/null
  ip netns del "$E2E_ATTACKER" 2>/dev/null
  rm -rf "$E2E_WORK"
  exit "$status"
}
