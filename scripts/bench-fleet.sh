#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# bench-fleet.sh (as root): the fleet's benchmark. Builds optimised in
# build-bench (as scripts/bench does), sets up the three members, the
# attacker and the engine of the fleet's end-to-end tests
# (tests/e2e/fleet_lib.sh) and prints Markdown table rows:
#
#   spread     an offending SYN to h1 -> the address in the packet filter
#              set of h2 and of h3 (median / p99)
#   catch-up   10,000 blocks of a member in the engine -> all in a starting
#              member's set; meanwhile SIGHUP acted on, datagrams dropped
#   reporters  1,000 simulated reporters at 1,000 blocks a second in all:
#              the CPU of one member's gravlok, the engine's memory per
#              100,000 live blocks
#   swamp      a member writes 400,000 fields into its own hash and asks
#              for a resync: the peak RSS of another member's gravlok
#
# BENCH_FLEET_PERF=FILE records where the following member's gravlok spends
# its time during the reporters' run (perf record -g), BENCH_FLEET_SYSCALLS=FILE
# its system calls (strace -c, which slows it), BENCH_FLEET_FOLLOWED=N
# follows only the first N reporters.
#
# "bench-fleet.sh --rows" prints the rows only (for scripts/bench to take
# in); "--only PART" runs one part (spread, catch-up, reporters, memory, swamp); progress goes to standard error, every run to
# build-bench/bench-fleet-details.log. Every namespace and process made here
# is removed at the end. About three minutes after the build.
#
# Addresses: members 192.0.2.11 .. 13, attacker 192.0.2.20, engine 192.0.2.30;
#   198.18.130.1 + 100     offending sources, spread run
#   198.18.0.1   + 2,000   judged sources of the background flood (catch-up)
#   198.19.0.1   + 10,000  the blocks caught up
#   198.20.0.1   + 20,000  the simulated reporters' blocks
#   198.22.0.1   + 20,000  the same, to a watch-only member
#   198.21.0.1   + 100,000 the blocks the engine's memory is measured with
set -u

HEADER=true
ONLY=
while [ $# -gt 0 ]; do
  case $1 in
    --rows) HEADER=false ;;
    --only) ONLY=${2:-}; shift ;;
    *) echo "usage: $0 [--rows] [--only spread|catch-up|reporters|memory|swamp]" >&2; exit 2 ;;
  esac
  shift
done
case $ONLY in
  ''|spread|catch-up|reporters|memory|swamp) ;;
  *) echo "usage: $0 [--rows] [--only spread|catch-up|reporters|memory|swamp]" >&2; exit 2 ;;
esac
# part NAME: whether the run takes that part.
part() { [ -z "$ONLY" ] || [ "$ONLY" = "$1" ]; }

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${GRAVLOK_BENCH_BUILD:-$ROOT/build-bench}
BIN=$BUILD/bin
DETAILS=$BUILD/bench-fleet-details.log

SPREAD_SOURCES=100
SPREAD_SPACING_MS=100
CATCH_UP_BLOCKS=10000
CATCH_UP_LIMIT_S=10
CATCH_UP_HUP_EVERY_MS=500
CATCH_UP_FLOOD_RATE=2000
REPORTERS=1000
FOLLOWED=${BENCH_FLEET_FOLLOWED:-$REPORTERS}    # members followed (FLEETMEMBER lines), all by default
REPORT_RATE=1000
REPORT_SECONDS=20
MEMORY_BLOCKS=100000
SWAMP_FIELDS=400000

say() { echo "bench-fleet: $*" >&2; echo "$*" >>"$DETAILS"; }
ROWS=()
row() { ROWS+=("| $1 | $2 | ${3:-} | ${4:-} |"); }
note() { echo "$*" >>"$DETAILS"; }
die() { say "FAILED: $*"; exit 1; }

[ "$(id -u)" = 0 ] || { echo "bench-fleet: needs root" >&2; exit 1; }
for tool in cmake ip nsenter unshare awk nft redis-server redis-cli; do
  command -v "$tool" >/dev/null || { echo "bench-fleet: $tool is missing (make deps)" >&2; exit 1; }
done

mkdir -p "$BUILD"
: >"$DETAILS"
say "building (Release) in $BUILD"
if ! { cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DGRAVLOK_BENCH=ON -DGRAVLOK_TESTS=OFF &&
       cmake --build "$BUILD" -j "$(nproc)" --target gravlok gravlok-ctl dns-skelk InitFW BlockIP UnBlockIP \
         RestoreFW CheckFW BlockIP6 UnBlockIP6 gravlok-bench-flood gravlok-bench-set-watch gravlok-bench-fleet-reporters; } \
     >>"$DETAILS" 2>&1; then
  tail -30 "$DETAILS" >&2
  die "build"
fi

calc() { awk "BEGIN { print $* }"; }
fmt_int() { printf "%s" "$1" | sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/;ta'; }
verdict() { if [ "$(awk "BEGIN { print (($*) ? 1 : 0) }")" = 1 ]; then echo met; else echo "NOT met"; fi; }
# quantile Q: over the microseconds on standard input, in ms.
quantile() { sort -n | awk -v q="$1" '{ v[NR] = $1 } END { if (NR == 0) { print "n/a"; exit } i = int(q * NR + 0.999999); if (i < 1) i = 1; printf "%.2f", v[i] / 1000 }'; }
cpu_ns() { awk '{ print $1 }' "/proc/$1/schedstat"; }
# raw_column PID drops|sockets: over PID's raw sockets (its own namespace's
# /proc/PID/net/raw), the datagrams the kernel dropped, or how many there are.
raw_column() {
  local inodes
  inodes=$(for f in "/proc/$1/fd/"*; do readlink "$f"; done 2>/dev/null | sed -n 's/^socket:\[\([0-9]*\)\]$/\1/p' | tr '\n' ' ')
  awk -v list="$inodes" -v field="$2" 'BEGIN { n = split(list, a, " "); for (i = 1; i <= n; i++) want[a[i]] = 1 }
    NR > 1 && ($10 in want) { sockets++; sum += $NF }
    END { print (field == "drops" ? sum : sockets) + 0 }' "/proc/$1/net/raw" 2>/dev/null
}
raw_drops() { raw_column "$1" drops; }
raw_ready() { [ "$(raw_column "$1" sockets)" -ge 3 ]; }
forget_pid() {
  local keep=() p
  for p in "${E2E_PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  E2E_PIDS=("${keep[@]}")
}

export GRAVLOK_BUILD_DIR=$BUILD
# shellcheck source=tests/e2e/fleet_lib.sh
source "$ROOT/tests/e2e/fleet_lib.sh"
fleet_setup
WORK=$E2E_WORK

clear_data() {
  fleet_inside "$1" sh -c 'rm -rf /sbin/gravlok/blacklist /sbin/gravlok/state /sbin/gravlok/gravlok.stats \
    /sbin/gravlok/remote /sbin/gravlok/dns/* /var/log/gravlok'
  fleet_on "$1" nft flush ruleset
}
stop_member() { local pid=${FLEET_GRAVLOK[$1]:-}; fleet_stop "$1"; [ -n "$pid" ] && forget_pid "$pid"; }
published() { [ "$(fleet_admin HEXISTS "gvk:r:$1:blocks" @)" = 1 ]; }
# set_watch HOST SECONDS OUT: the set watcher in the member's network.
set_watch() {
  nsenter --net="/run/netns/${FLEET_NS[$1]}" -- "$BIN/gravlok-bench-set-watch" --seconds "$2" >"$3" 2>>"$DETAILS" &
  E2E_PIDS+=("$!")
  WATCH_PID=$!
}
end_watch() { kill -TERM "$1" 2>/dev/null; wait "$1" 2>/dev/null; forget_pid "$1"; }

# ---------------------------------------------------------------------------
# Spread: h1 blocks, h2 and h3 apply

if part spread; then
say "spread: ${SPREAD_SOURCES} offending sources at h1, ${SPREAD_SPACING_MS} ms apart"
fleet_start_engine || die "the engine did not start"
for h in $FLEET_MEMBERS; do
  fleet_install "$h" "BP 23" "WO off" "$(fleet_engine_lines)"
  fleet_start "$h" || die "gravlok did not start on $h ($FLEET_START_OUTPUT)"
done
for h in $FLEET_MEMBERS; do e2e_wait 15 published "$h" || die "$h never published to the engine"; done
watch_s=$((SPREAD_SOURCES * SPREAD_SPACING_MS / 1000 + 15))
set_watch h2 "$watch_s" "$WORK/watch-h2"; WATCH_H2=$WATCH_PID
set_watch h3 "$watch_s" "$WORK/watch-h3"; WATCH_H3=$WATCH_PID
sleep 0.5
fleet_attacker "$BIN/gravlok-bench-flood" --dst "${FLEET_ADDRESS[h1]}" --dport 23 --src 198.18.130.1 \
  --src-count "$SPREAD_SOURCES" --rate $((1000 / SPREAD_SPACING_MS)) --count "$SPREAD_SOURCES" \
  --seconds $((SPREAD_SOURCES * SPREAD_SPACING_MS / 1000 + 2)) --log "$WORK/spread-sends" >>"$DETAILS"
seen() { [ "$(grep -c '^198\.18\.130\.' "$1")" -ge "$SPREAD_SOURCES" ]; }
e2e_wait 10 seen "$WORK/watch-h2"; e2e_wait 5 seen "$WORK/watch-h3"
end_watch "$WATCH_H2"; end_watch "$WATCH_H3"
# Microseconds from each SYN to its source's first entry into each set.
for h in h2 h3; do
  awk 'NR == FNR { sent[$2] = $1; next } ($1 in sent) && !seen[$1]++ { printf "%d\n", ($2 - sent[$1]) / 1000 }' \
    "$WORK/spread-sends" "$WORK/watch-$h"
done >"$WORK/spread-latency"
SPREAD_COUNT=$(wc -l <"$WORK/spread-latency")
SPREAD_MEDIAN=$(quantile 0.5 <"$WORK/spread-latency"); SPREAD_P99=$(quantile 0.99 <"$WORK/spread-latency")
note "spread: $SPREAD_COUNT latencies (us):"; cat "$WORK/spread-latency" >>"$DETAILS"
for h in $FLEET_MEMBERS; do note "$h log:"; fleet_log "$h" | tail -n 5 >>"$DETAILS"; done
row "offending SYN to h1 → the address in the set of h2 and of h3, median / p99 (${SPREAD_COUNT} of $((2 * SPREAD_SOURCES)))" \
  "${SPREAD_MEDIAN} / ${SPREAD_P99} ms" "≤ 50 / ≤ 500 ms" \
  "$(verdict "\"$SPREAD_MEDIAN\" != \"n/a\" && $SPREAD_MEDIAN <= 50 && $SPREAD_P99 <= 500 && $SPREAD_COUNT == 2 * $SPREAD_SOURCES")"

fi
# ---------------------------------------------------------------------------
# Catch-up: a member connects to 10,000 blocks of another

if part catch-up; then
say "catch-up: $(fmt_int "$CATCH_UP_BLOCKS") blocks of h2 as h1 starts"
for h in $FLEET_MEMBERS; do stop_member "$h"; clear_data "$h"; done
fleet_kill_engine engine
fleet_start_engine || die "the engine did not restart"
fleet_install h1 "BP 23" "WO off" "$(fleet_engine_lines)"
printf 'h2 %s\n' "${FLEET_PASSWORD[h2]}" >"$WORK/users-h2"
fleet_engine "$BIN/gravlok-bench-fleet-reporters" --engine "$FLEET_ENGINE_ADDRESS:$FLEET_ENGINE_PORT" \
  --users "$WORK/users-h2" --rate 0 --count "$CATCH_UP_BLOCKS" --first 198.19.0.1 --seconds 60 >>"$DETAILS" ||
  die "the blocks to catch up were not written"
in_set() { fleet_blocked h1 | grep -c "^$1"; }
set_watch h1 60 "$WORK/watch-catch-up"; WATCH_H1=$WATCH_PID
flood_out=$WORK/catch-up-flood
started=$(date +%s%N)
fleet_start h1 || die "gravlok did not start on h1 ($FLEET_START_OUTPUT)"
GRAVLOK=${FLEET_GRAVLOK[h1]}
e2e_wait 10 raw_ready "$GRAVLOK"
drops_before=$(raw_drops "$GRAVLOK")
ip netns exec "$FLEET_ATTACKER" "$BIN/gravlok-bench-flood" --dst "${FLEET_ADDRESS[h1]}" --dport 80 --src 198.18.0.1 --src-count 2000 \
  --rate "$CATCH_UP_FLOOD_RATE" --seconds $((CATCH_UP_LIMIT_S + 5)) >"$flood_out" &
FLOOD=$!
E2E_PIDS+=("$FLOOD")
HUP_WORST=0 HUPS=0 CATCH_UP_MS=n/a
rootfs=/proc/${FLEET_HOLDER[h1]}/root
logging_lines() { grep -c 'Packet Logging O' "$rootfs/var/log/gravlok" 2>/dev/null; }
deadline=$(( started / 1000000 + (CATCH_UP_LIMIT_S + 20) * 1000 ))
while :; do
  now_ms=$(( $(date +%s%N) / 1000000 ))
  caught=$(grep -c '^198\.19\.' "$WORK/watch-catch-up")
  if [ "$caught" -ge "$CATCH_UP_BLOCKS" ]; then
    CATCH_UP_MS=$(( now_ms - started / 1000000 )); break
  fi
  [ "$now_ms" -lt "$deadline" ] || break
  before_lines=$(logging_lines)
  sent=$(date +%s%N)
  kill -HUP "$GRAVLOK"
  for ((i = 0; i < 400; i++)); do [ "$(logging_lines)" -gt "$before_lines" ] && break; sleep 0.005; done
  latency=$(( ($(date +%s%N) - sent) / 1000000 ))
  HUPS=$((HUPS + 1))
  [ "$latency" -gt "$HUP_WORST" ] && HUP_WORST=$latency
  note "catch-up: $caught in the set; SIGHUP acted on after $latency ms"
  sleep "$(calc "$CATCH_UP_HUP_EVERY_MS / 1000")"
done
wait "$FLOOD"; forget_pid "$FLOOD"
sleep 0.2
CATCH_UP_DROPS=$(( $(raw_drops "$GRAVLOK") - drops_before ))
CATCH_UP_IN_SET=$(in_set '198\.19\.')
end_watch "$WATCH_H1"
note "catch-up: flood $(cat "$flood_out"); $CATCH_UP_IN_SET in the set; ${CATCH_UP_MS} ms; drops $CATCH_UP_DROPS"
row "catch-up of $(fmt_int "$CATCH_UP_BLOCKS") remote blocks on connection: all in the set after" \
  "${CATCH_UP_MS} ms ($(fmt_int "$CATCH_UP_IN_SET") in the set)" "≤ $((CATCH_UP_LIMIT_S * 1000)) ms" \
  "$(verdict "\"$CATCH_UP_MS\" != \"n/a\" && $CATCH_UP_MS <= $CATCH_UP_LIMIT_S * 1000")"
row "during it: SIGHUP acted on, worst of ${HUPS}" "${HUP_WORST} ms" "≤ 1,000 ms" "$(verdict "$HUP_WORST <= 1000")"
row "during it: datagrams dropped of a $(fmt_int "$CATCH_UP_FLOOD_RATE")/s flood" "$(fmt_int "$CATCH_UP_DROPS")" "0" \
  "$(verdict "$CATCH_UP_DROPS == 0")"
note "h1 log:"; fleet_log h1 | grep -v ' on the word of \| Packet Logging O' | tail -n 20 >>"$DETAILS"
stop_member h1

fi
# ---------------------------------------------------------------------------
# 1,000 reporters at 1,000 blocks a second; the engine's memory

if part reporters || part memory; then
  fleet_kill_engine engine
  : >"$WORK/users"
  for ((i = 1; i <= REPORTERS; i++)); do
    name=$(printf 'r%04d' "$i") password=$(fleet_secret)
    echo "user $name on >$password resetkeys resetchannels %R~gvk:* ~gvk:r:$name:* -@all +@read +@write +@transaction +@connection -@dangerous" \
      >>"$E2E_WORK/engine/acl.conf"
    echo "$name $password" >>"$WORK/users"
  done
fi

if part reporters; then
# reporters_run WO FIRST WHAT: h1 follows the reporters (watch-only or not),
# which report from FIRST on; a row of h1's CPU over the run.
reporters_run() {
  local watch=$1 first=$2 what=$3 c0 c1 out took cpu applied
  clear_data h1
  # The reporters are members at addresses of their own (never blocked); the
  # configuration takes FOLLOWED of them, whose reports come at the rate of all.
  fleet_install h1 "BP 23" "WO $watch" "$(fleet_engine_lines)" "FLEETRATE 1000000" \
    "$(for ((i = 1; i <= FOLLOWED; i++)); do printf 'FLEETMEMBER r%04d 10.77.%d.%d\n' "$i" $((i / 250)) $((i % 250 + 1)); done)"
  # Applying blocks is the packet filter's work, not the fleet's: here it does nothing.
  for name in InitFW BlockIP UnBlockIP; do fleet_inside h1 install -m 0755 /bin/true "/sbin/gravlok/$name"; done
  fleet_start h1 || die "gravlok did not start on h1 ($FLEET_START_OUTPUT)"
  GRAVLOK=${FLEET_GRAVLOK[h1]}
  e2e_wait 30 published h1 || die "h1 never published to the engine"
  sleep 2
  c0=$(cpu_ns "$GRAVLOK")
  PERF=
  if [ -n "${BENCH_FLEET_PERF:-}" ]; then
    perf record -q -g -F 997 -p "$GRAVLOK" -o "$BENCH_FLEET_PERF.$watch" -- sleep "$REPORT_SECONDS" >>"$DETAILS" 2>&1 &
    PERF=$!
  elif [ -n "${BENCH_FLEET_SYSCALLS:-}" ]; then
    timeout -s INT "$REPORT_SECONDS" strace -c -p "$GRAVLOK" -o "$BENCH_FLEET_SYSCALLS.$watch" >>"$DETAILS" 2>&1 &
    PERF=$!
  fi
  head -n "$FOLLOWED" "$WORK/users" >"$WORK/users-followed"
  out=$(fleet_engine "$BIN/gravlok-bench-fleet-reporters" --engine "$FLEET_ENGINE_ADDRESS:$FLEET_ENGINE_PORT" \
    --users "$WORK/users-followed" --rate "$REPORT_RATE" --count $((REPORT_RATE * REPORT_SECONDS)) --first "$first" \
    --seconds $((REPORT_SECONDS + 10)) 2>>"$DETAILS")
  sleep 1
  c1=$(cpu_ns "$GRAVLOK")
  [ -n "$PERF" ] && wait "$PERF"
  took=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$out")
  cpu=$(calc "($c1 - $c0) / ((${took:-$REPORT_SECONDS} + 1) * 1e9) * 100")
  applied=$(fleet_inside h1 stat -c %s /sbin/gravlok/blacklist 2>/dev/null || echo 0)
  applied=$((applied / 20))
  note "reporters (WO $watch): $out; gravlok cpu ${c0}->${c1} ns; blacklist $applied records"
  row "$(fmt_int "$FOLLOWED") followed reporters at $(fmt_int "$REPORT_RATE") blocks/s in all ($(sed -n 's/.*rate=\([0-9.]*\).*/\1/p' <<<"$out")/s reached, $(fmt_int "$applied") applied$what): one member's gravlok CPU" \
    "$(printf '%.2f' "$cpu") % of one core" "≤ 5 %" "$(verdict "$cpu <= 5")"
  stop_member h1
}
say "reporters: $(fmt_int "$FOLLOWED") at $(fmt_int "$REPORT_RATE") blocks/s in all for ${REPORT_SECONDS} s, h1 following"
fleet_start_engine || die "the engine did not restart"
reporters_run off 198.20.0.1 ""
# The fleet's own share: every report read and judged, none applied (a
# watch-only host refuses each one and counts it).
reporters_run on 198.22.0.1 "; watch-only, so read and judged only"
fi
if part memory; then
say "engine memory: $(fmt_int "$MEMORY_BLOCKS") live blocks"
# The bytes the fleet's keys take (INFO is the operator's, not a fleet user's).
keys_memory() {
  local name
  while read -r name _; do
    echo "MEMORY USAGE gvk:r:$name:blocks SAMPLES 0"
    echo "MEMORY USAGE gvk:r:$name:feed SAMPLES 0"
  done <"$WORK/users" | fleet_admin | awk '{ s += $1 } END { print s + 0 }'
}
fleet_kill_engine engine
fleet_start_engine || die "the engine did not restart"
m0=$(keys_memory)
fleet_engine "$BIN/gravlok-bench-fleet-reporters" --engine "$FLEET_ENGINE_ADDRESS:$FLEET_ENGINE_PORT" \
  --users "$WORK/users" --rate 0 --count "$MEMORY_BLOCKS" --first 198.21.0.1 --seconds 120 >>"$DETAILS" 2>&1 ||
  say "the memory run reported errors"
m1=$(keys_memory)
note "the fleet's keys: ${m0} -> ${m1} bytes"
row "the engine's memory per $(fmt_int "$MEMORY_BLOCKS") live blocks (hash fields and feed entries, ${REPORTERS} reporters)" \
  "$(printf '%.1f' "$(calc "(${m1:-0} - ${m0:-0}) / 1048576")") MiB"

fi
if part swamp; then
say "swamp: a member's ${SWAMP_FIELDS}-field hash, h2 following it"
fleet_kill_engine engine
fleet_start_engine || die "the engine did not restart"
clear_data h2
fleet_install h2 "BP 23" "WO off" "$(fleet_engine_lines)"
fleet_start h2 || die "gravlok did not start on h2 ($FLEET_START_OUTPUT)"
e2e_wait 15 published h2 || die "h2 did not publish"
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
before=$(peak_kib "${FLEET_GRAVLOK[h2]}")
# h1's own user, in its own keys: commands of 1,000 fields and the mark.
awk -v fields="$SWAMP_FIELDS" 'BEGIN { for (c = 0; c * 1000 < fields; c++) { line = "HSET gvk:r:h1:blocks @ 1"
    for (i = 0; i < 1000 && c * 1000 + i < fields; i++) { n = c * 1000 + i
      line = line " 10." int(n / 65536) "." int(n / 256) % 256 "." n % 256 " x" }
    print line } }' | fleet_cli "$FLEET_ENGINE_PORT" h1 >/dev/null
fleet_cli "$FLEET_ENGINE_PORT" h1 XADD gvk:r:h1:feed '*' op resync >/dev/null
e2e_wait 30 fleet_logged h2 "Fleet: member h1 refused" || say "h2 did not refuse h1"
sleep 1
after=$(peak_kib "${FLEET_GRAVLOK[h2]}")
note "h2's gravlok VmHWM: ${before} -> ${after} KiB; $(fleet_log h2 | grep -F 'member h1 refused')"
row "a member's $(fmt_int "$SWAMP_FIELDS")-field hash and a resync: another member's gravlok peak RSS before / after" \
  "$(printf %.1f "$(calc "${before:-0} / 1024")") / $(printf %.1f "$(calc "${after:-0} / 1024")") MiB" "≤ +16 MiB" \
  "$(verdict "${after:-0} - ${before:-0} <= 16384")"
stop_member h2
fi
if $HEADER; then
  echo "| measure | result | target | verdict |"
  echo "|---|---|---|---|"
fi
printf '%s\n' "${ROWS[@]}"
