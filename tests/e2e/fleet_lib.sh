# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# Harness of the fleet's end-to-end tests; sourced, never run (it sources
# lib.sh for the checks and waits).
#
# fleet_setup builds a throwaway fleet on one switch (a bridge in a network
# namespace of its own):
#
#   h1 192.0.2.11, h2 192.0.2.12, h3 192.0.2.13   the members, each a network
#        namespace and a private mount namespace (overlays of /usr, /etc and
#        /var as lib.sh makes them), so each runs a gravlok of its own
#   attacker 192.0.2.20 (more addresses on request)
#   engine 192.0.2.30   redis-server on 6379 (a replica on 6380 and Sentinels
#        on 26379.. for the failover case), under an ACL file made from
#        dist/fleet-acl.conf with fresh random passwords
#
# fleet_on HOST runs a command in a member's namespaces, fleet_inside HOST in
# its mount namespace only, fleet_attacker and fleet_engine in theirs.
# Everything (namespaces, engines, daemons, files) is removed on exit,
# whether the test passed or not.

# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

FLEET_MEMBERS="h1 h2 h3"
declare -A FLEET_ADDRESS=([h1]=192.0.2.11 [h2]=192.0.2.12 [h3]=192.0.2.13)
FLEET_ATTACKER_ADDRESS=192.0.2.20
FLEET_ENGINE_ADDRESS=192.0.2.30
FLEET_ENGINE_PORT=6379
FLEET_REPLICA_PORT=6380
FLEET_SENTINEL_PORTS="26379 26380 26381"
FLEET_MASTER_NAME=gravlok
declare -A FLEET_NS FLEET_HOLDER FLEET_GRAVLOK FLEET_PASSWORD FLEET_ENGINE_PID

fleet_require() {
  e2e_require redis-server redis-sentinel redis-cli nft "$@"
  [ -x "$E2E_BUILD_DIR/bin/gravlok-ctl" ] || { echo "FAIL: no $E2E_BUILD_DIR/bin/gravlok-ctl (build first)"; exit 1; }
}

# The overlays and empty run-time directories of lib.sh's e2e_setup, for the
# mount namespace held by process HOLDER, with its files under DIR.
fleet_mount_world() {
  nsenter --mount="/proc/$1/ns/mnt" -- sh -e -c '
    w=$1
    mkdir -p "$w/ovl"
    mount -t tmpfs tmpfs "$w/ovl"
    for d in usr etc var; do
      mkdir -p "$w/ovl/$d.up" "$w/ovl/$d.work"
      mount -t overlay overlay -o "lowerdir=/$d,upperdir=$w/ovl/$d.up,workdir=$w/ovl/$d.work" "/$d"
    done
    rm /var/run && mkdir /var/run
    if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi
    mount -t tmpfs tmpfs /var/log
    mount --bind "$w/hosts" /etc/hosts
    mount --bind "$w/resolv.conf" /etc/resolv.conf
    mkdir -p /sbin/gravlok
    [ -d /sbin/gravlok/dns ] || mkdir -m 0700 /sbin/gravlok/dns
  ' sh "$2"
}

fleet_other_mount() { [ "$(readlink "/proc/$1/ns/mnt")" != "$(readlink /proc/$$/ns/mnt)" ]; }

# fleet_plug NAMESPACE ADDRESS: a port of the switch for the namespace.
fleet_plug() {
  local ns=$1 port=${1}p
  ip link add "$ns" type veth peer name "$port"
  ip link set "$ns" netns "$ns"
  ip link set "$port" netns "$FLEET_SWITCH"
  ip -n "$FLEET_SWITCH" link set "$port" master br0 up
  ip -n "$ns" addr add "$2/24" dev "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "$ns" up
}

fleet_setup() {
  E2E_ID=gvf$$
  E2E_WORK=$(mktemp -d /tmp/gvk-fleet.XXXXXX)
  E2E_PIDS=()
  E2E_HOLDER=
  FLEET_SWITCH=${E2E_ID}s
  FLEET_ATTACKER=${E2E_ID}a
  FLEET_ENGINE=${E2E_ID}e
  trap fleet_teardown EXIT
  trap 'exit 130' INT TERM

  ip netns add "$FLEET_SWITCH"
  ip -n "$FLEET_SWITCH" link add br0 type bridge
  ip -n "$FLEET_SWITCH" link set br0 up
  ip netns add "$FLEET_ATTACKER"
  fleet_plug "$FLEET_ATTACKER" "$FLEET_ATTACKER_ADDRESS"
  ip netns add "$FLEET_ENGINE"
  fleet_plug "$FLEET_ENGINE" "$FLEET_ENGINE_ADDRESS"
  mkdir -p "$E2E_WORK/engine"

  local h dir
  for h in $FLEET_MEMBERS; do
    FLEET_NS[$h]=${E2E_ID}$h
    ip netns add "${FLEET_NS[$h]}"
    fleet_plug "${FLEET_NS[$h]}" "${FLEET_ADDRESS[$h]}"
    # Forged source addresses must reach the members' sockets.
    ip netns exec "${FLEET_NS[$h]}" sysctl -qw net.ipv4.conf.all.rp_filter=0 \
      "net.ipv4.conf.${FLEET_NS[$h]}.rp_filter=0"
    dir=$E2E_WORK/$h
    mkdir -p "$dir"
    printf '127.0.0.1 localhost\n' >"$dir/hosts"
    printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$dir/resolv.conf"
    unshare -m --propagation private sleep infinity &
    FLEET_HOLDER[$h]=$!
    e2e_wait 5 fleet_other_mount "${FLEET_HOLDER[$h]}" || { echo "FAIL: no mount namespace for $h"; exit 1; }
    fleet_mount_world "${FLEET_HOLDER[$h]}" "$dir" || { echo "FAIL: no world for $h"; exit 1; }
  done
  fleet_make_acl
}

# What each member logged and says of its link, for a run that failed.
fleet_dump() {
  local h
  for h in "${!FLEET_GRAVLOK[@]}"; do
    echo "--- $h: gravlok-ctl fleet"
    fleet_on "$h" "$E2E_BUILD_DIR/bin/gravlok-ctl" fleet 2>&1 | head -n 30 | sed 's/^/  /'
    echo "--- $h: the end of /var/log/gravlok"
    fleet_log "$h" | tail -n 25 | sed 's/^/  /'
  done
}

fleet_teardown() {
  local status=$?
  local pid h
  [ "$E2E_FAILURES" -eq 0 ] || fleet_dump
  for pid in "${E2E_PIDS[@]}" "${FLEET_ENGINE_PID[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for h in "${!FLEET_HOLDER[@]}"; do
    for pid in "${FLEET_GRAVLOK[$h]:-}" "$(fleet_read "$h" /var/run/gravlok.pid)" \
               "$(fleet_read "$h" /var/run/dns-skelk.pid)"; do
      [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    done
    kill -KILL "${FLEET_HOLDER[$h]}" 2>/dev/null
    wait "${FLEET_HOLDER[$h]}" 2>/dev/null
  done
  # Whatever still runs in the fleet's namespaces was started here.
  for h in "${FLEET_NS[@]}" "${FLEET_ATTACKER:-}" "${FLEET_ENGINE:-}" "${FLEET_SWITCH:-}"; do
    [ -n "$h" ] || continue
    for pid in $(ip netns pids "$h" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$h" 2>/dev/null
  done
  rm -rf "$E2E_WORK"
  exit "$status"
}

fleet_on() { local h=$1; shift; nsenter --mount="/proc/${FLEET_HOLDER[$h]}/ns/mnt" --net="/run/netns/${FLEET_NS[$h]}" -- "$@"; }
fleet_inside() { local h=$1; shift; nsenter --mount="/proc/${FLEET_HOLDER[$h]}/ns/mnt" -- "$@"; }
fleet_attacker() { ip netns exec "$FLEET_ATTACKER" "$@"; }
fleet_engine() { ip netns exec "$FLEET_ENGINE" "$@"; }
# fleet_write HOST PATH < content; fleet_read HOST PATH.
fleet_write() { fleet_inside "$1" sh -c 'cat >"$1"' sh "$2"; }
fleet_read() { [ -n "${FLEET_HOLDER[$1]:-}" ] && fleet_inside "$1" cat "$2" 2>/dev/null; }
# fleet_attacker_address ADDRESS: one more source of the attacker.
fleet_attacker_address() { ip -n "$FLEET_ATTACKER" addr add "$1/24" dev "$FLEET_ATTACKER" 2>/dev/null || true; }
# fleet_link HOST up|down: the member's cable plugged in or pulled out.
fleet_link() { ip -n "$FLEET_SWITCH" link set "${FLEET_NS[$1]}p" "$2"; }

# --- The engine --------------------------------------------------------------

fleet_secret() { od -An -tx1 -N24 /dev/urandom | tr -d ' \n'; }

# The shipped example ACL file with a fresh password for every user.
fleet_make_acl() {
  local user line out=$E2E_WORK/engine/acl.conf
  : >"$out"
  while read -r line; do
    user=$(awk '{ print $2 }' <<<"$line")
    if [[ $line == *">CHANGE-ME-"* ]]; then
      FLEET_PASSWORD[$user]=$(fleet_secret)
      line=$(sed -E "s/>CHANGE-ME-[^ ]*/>${FLEET_PASSWORD[$user]}/" <<<"$line")
    fi
    printf '%s\n' "$line" >>"$out"
  done <"$E2E_SOURCE_DIR/dist/fleet-acl.conf"
}

# fleet_cli PORT USER ARGS...: redis-cli against the engine's PORT as USER
# ("-" for nobody); the reply as redis-cli prints it to a pipe.
fleet_cli() {
  local port=$1 user=$2; shift 2
  if [ "$user" = - ]; then
    fleet_engine redis-cli -h "$FLEET_ENGINE_ADDRESS" -p "$port" "$@" 2>&1
  else
    REDISCLI_AUTH=${FLEET_PASSWORD[$user]} fleet_engine redis-cli -h "$FLEET_ENGINE_ADDRESS" -p "$port" \
      --user "$user" "$@" 2>&1
  fi
}
fleet_admin() { fleet_cli "$FLEET_ENGINE_PORT" gravlok-admin "$@"; }
fleet_answers() { [ "$(fleet_cli "$1" gravlok-admin PING)" = PONG ]; }

# fleet_start_engine [NAME PORT [redis-server options...]]: an engine without
# persistence under the ACL file, started empty.
fleet_start_engine() {
  local name=${1:-engine} port=${2:-$FLEET_ENGINE_PORT}
  shift 2 2>/dev/null || shift $#
  mkdir -p "$E2E_WORK/engine/$name"
  # ip itself, not a function around it: $! must be the engine's own pid.
  ip netns exec "$FLEET_ENGINE" redis-server --port "$port" --bind "$FLEET_ENGINE_ADDRESS" --save "" --appendonly no \
    --aclfile "$E2E_WORK/engine/acl.conf" --dir "$E2E_WORK/engine/$name" \
    --logfile "$E2E_WORK/engine/$name.log" --daemonize no --repl-diskless-sync-delay 0 "$@" &
  FLEET_ENGINE_PID[$name]=$!
  e2e_wait 10 fleet_answers "$port"
}

# fleet_kill_engine NAME: killed outright, as by a crash.
fleet_kill_engine() {
  local pid=${FLEET_ENGINE_PID[$1]:-}
  [ -n "$pid" ] || return 0
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  unset "FLEET_ENGINE_PID[$1]"
}

# A replica of the engine on FLEET_REPLICA_PORT and three Sentinels watching
# the engine as FLEET_MASTER_NAME (quorum 2, a master is down after 1 s).
fleet_start_sentinels() {
  fleet_start_engine replica "$FLEET_REPLICA_PORT" --masteruser gravlok-replica \
    --masterauth "${FLEET_PASSWORD[gravlok-replica]}" --replicaof "$FLEET_ENGINE_ADDRESS" "$FLEET_ENGINE_PORT" || return 1
  local port conf
  for port in $FLEET_SENTINEL_PORTS; do
    conf=$E2E_WORK/engine/sentinel-$port.conf
    cat >"$conf" <<EOF_SENTINEL
port $port
bind $FLEET_ENGINE_ADDRESS
dir $E2E_WORK/engine
logfile $E2E_WORK/engine/sentinel-$port.log
sentinel monitor $FLEET_MASTER_NAME $FLEET_ENGINE_ADDRESS $FLEET_ENGINE_PORT 2
sentinel auth-user $FLEET_MASTER_NAME gravlok-sentinel
sentinel auth-pass $FLEET_MASTER_NAME ${FLEET_PASSWORD[gravlok-sentinel]}
sentinel down-after-milliseconds $FLEET_MASTER_NAME 1000
sentinel failover-timeout $FLEET_MASTER_NAME 10000
EOF_SENTINEL
    ip netns exec "$FLEET_ENGINE" redis-sentinel "$conf" &
    FLEET_ENGINE_PID[sentinel-$port]=$!
  done
  local first=${FLEET_SENTINEL_PORTS%% *}
  e2e_wait 10 fleet_sentinels_see_all "$first"
}
# Every Sentinel knows the replica and the two other Sentinels.
fleet_sentinels_see_all() {
  local info
  info=$(fleet_cli "$1" - SENTINEL MASTER "$FLEET_MASTER_NAME" | tr '\n' ' ')
  [[ $info == *"num-slaves 1 "* && $info == *"num-other-sentinels 2 "* ]]
}
# The master the Sentinels name now (ADDRESS PORT).
fleet_master() { fleet_cli "${FLEET_SENTINEL_PORTS%% *}" - SENTINEL GET-MASTER-ADDR-BY-NAME "$FLEET_MASTER_NAME" | tr '\n' ' ' | sed 's/ $//'; }

# --- The members -------------------------------------------------------------

# fleet_install HOST CONFIGURATION-LINES...: the built programs and the real
# firewall commands in the member's /sbin/gravlok, its configuration (the
# lines given after its own address, the fleet's engine or Sentinels and the
# other members), and its engine credentials (root, 0600). Every member also
# gets the administrator's credentials, for `gravlok-ctl fleet`.
fleet_install() {
  local h=$1 name other; shift
  for name in InitFW BlockIP UnBlockIP RestoreFW CheckFW BlockIP6 UnBlockIP6; do
    fleet_inside "$h" install -m 0750 "$E2E_BUILD_DIR/bin/$name" "/sbin/gravlok/$name"
  done
  fleet_inside "$h" install -m 0755 "$E2E_BUILD_DIR/bin/dns-skelk" /sbin/gravlok/dns-skelk
  fleet_inside "$h" install -m 0755 "$E2E_BUILD_DIR/bin/gravlok-ctl" /sbin/gravlok/gravlok-ctl
  {
    echo "MA ${FLEET_ADDRESS[$h]}"
    # The engine's answers to the member's own connections come to its high
    # ports: as in the shipped configuration, answers are not judged.
    echo "RA on"
    echo "FLEETHOST $h"
    for other in $FLEET_MEMBERS; do
      [ "$other" = "$h" ] || echo "FLEETMEMBER $other ${FLEET_ADDRESS[$other]}"
    done
    printf '%s\n' "$@"
  } | fleet_write "$h" /sbin/gravlok/gravlok.conf
  printf '%s %s\n' "$h" "${FLEET_PASSWORD[$h]}" | fleet_write "$h" /sbin/gravlok/fleet.credentials
  printf 'gravlok-admin %s\n' "${FLEET_PASSWORD[gravlok-admin]}" | fleet_write "$h" /sbin/gravlok/fleet-admin.credentials
  fleet_inside "$h" chmod 0600 /sbin/gravlok/fleet.credentials /sbin/gravlok/fleet-admin.credentials
}
# The configuration lines that name the one engine, or the Sentinels.
fleet_engine_lines() { echo "FLEET $FLEET_ENGINE_ADDRESS:$FLEET_ENGINE_PORT"; }
fleet_sentinel_lines() {
  local port
  for port in $FLEET_SENTINEL_PORTS; do echo "FLEETSENTINEL $FLEET_ENGINE_ADDRESS:$port"; done
  echo "FLEETMASTER $FLEET_MASTER_NAME"
}

fleet_start() {
  local h=$1
  FLEET_START_OUTPUT=$(fleet_on "$h" "$E2E_BUILD_DIR/bin/gravlok" 2>&1)
  e2e_wait 10 fleet_inside "$h" test -s /var/run/gravlok.pid || return 1
  FLEET_GRAVLOK[$h]=$(fleet_read "$h" /var/run/gravlok.pid)
  E2E_PIDS+=("${FLEET_GRAVLOK[$h]}")
}
fleet_stop() {
  local h=$1 pid=${FLEET_GRAVLOK[$1]:-}
  [ -n "$pid" ] || return 0
  kill -KILL "$pid" 2>/dev/null
  e2e_wait 5 sh -c "! kill -0 $pid 2>/dev/null"
  fleet_inside "$h" rm -f /var/run/gravlok.pid
  FLEET_GRAVLOK[$h]=
}
fleet_ctl() { local h=$1; shift; fleet_on "$h" /sbin/gravlok/gravlok-ctl "$@"; }

# fleet_blocked HOST: the IPv4 addresses and prefixes in the member's
# packet filter set, one a line, sorted.
fleet_blocked() {
  fleet_on "$1" nft list set inet gravlok blocked 2>/dev/null |
    sed -n '/elements/,$p' | grep -oE '([0-9]+\.){3}[0-9]+(/[0-9]+)?' | sort -u
}
# fleet_holds HOST ADDRESS / fleet_lacks HOST ADDRESS.
fleet_holds() { fleet_blocked "$1" | grep -qxF "$2"; }
fleet_lacks() { ! fleet_holds "$@"; }
# fleet_count HOST PATTERN: how many set elements match the extended regex.
fleet_count() { fleet_blocked "$1" | grep -cE "$2"; }
# fleet_all_hold ADDRESS HOSTS...: every one of them holds it.
fleet_all_hold() {
  local a=$1 h; shift
  for h in "$@"; do fleet_holds "$h" "$a" || return 1; done
}
fleet_none_holds() {
  local a=$1 h; shift
  for h in "$@"; do fleet_lacks "$h" "$a" || return 1; done
}
# A member's activity log; fleet_logged HOST TEXT: a line of it holds TEXT.
fleet_log() { fleet_read "$1" /var/log/gravlok; }
fleet_logged() { fleet_log "$1" | grep -qF -- "$2"; }
