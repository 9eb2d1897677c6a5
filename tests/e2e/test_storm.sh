#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# A blocking storm: 30 s of 5,000 SYNs a second to a blocked port from 20,000
# forged sources. Signals are still acted on within a second, a real scanner
# inside the storm is still blocked, and memory and processes stay bounded.
# Then a storm from forged sources that each sit in a network of their own,
# which networks taking turns cannot tell apart: a source that keeps on
# offending is still blocked while the storm goes on.
# BlockIP here has no "#!" line: /bin/sh runs it, as system() would.
source "$(dirname "$0")/lib.sh"
e2e_require nmap
FLOOD=$E2E_BUILD_DIR/bin/gravlok-test-flood
[ -x "$FLOOD" ] || { echo "FAIL: no $FLOOD (build first)"; exit 1; }

STORM_SECONDS=30
STORM_RATE=5000
STORM_SOURCES=20000
SCANNER=192.0.2.21

e2e_setup
e2e_install_recording_scripts
e2e_install_dns_skelk
e2e_inside sh -c 'sed -i 1d /sbin/gravlok/BlockIP && ! head -c 2 /sbin/gravlok/BlockIP | grep -q "#!"' ||
  e2e_fail "BlockIP without its #! line"
e2e_write /sbin/gravlok/gravlok.conf <<'EOF_CONF'
MA 192.0.2.10
BP 23
EOF_CONF
ip -n "$E2E_ATTACKER" addr add "$SCANNER/24" dev "${E2E_ID}a0"

e2e_start_gravlok || { e2e_fail "gravlok started"; e2e_finish; }
GRAVLOK=$E2E_GRAVLOK_PID
scan() { e2e_attacker nmap -sS -Pn -n --max-retries 0 -S "$1" -e "${E2E_ID}a0" -p 23 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1; }
ran_block_for() { e2e_read /sbin/gravlok/commands.log | grep -qx "BlockIP $1"; }

scan "$E2E_ATTACKER_ADDRESS"
e2e_check "a BlockIP without #! runs, with its argument" e2e_wait 5 ran_block_for "$E2E_ATTACKER_ADDRESS"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# The test's files seen straight through the namespace holder's root: no
# process start per look while the machine is busy with the storm.
ROOTFS=/proc/$E2E_HOLDER/root
blocked_now() { grep -qx "BlockIP $1" "$ROOTFS/sbin/gravlok/commands.log"; }
# The launcher is the daemon's one child; the commands are its children.
LAUNCHER=$(awk '{ print $1 }' "/proc/$GRAVLOK/task/$GRAVLOK/children")
children() { wc -w <"/proc/$LAUNCHER/task/$LAUNCHER/children" 2>/dev/null || echo 0; }
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$GRAVLOK/status"; }
logging_lines() { grep -c 'Packet Logging O' "$ROOTFS/var/log/gravlok"; }
# hup_latency: ms from SIGHUP to its "Packet Logging" line (5 s at most).
hup_latency() {
  local before started i
  before=$(logging_lines)
  started=$(now_ms)
  kill -HUP "$GRAVLOK"
  for ((i = 0; i < 500; i++)); do [ "$(logging_lines)" -gt "$before" ] && break; sleep 0.01; done
  echo $(( $(now_ms) - started ))
}

e2e_attacker "$FLOOD" --dst "$E2E_VICTIM_ADDRESS" --dport 23 --src 198.18.0.1 --src-count "$STORM_SOURCES" \
  --rate "$STORM_RATE" --seconds "$STORM_SECONDS" >"$E2E_WORK/flood.out" 2>&1 &
FLOOD_PID=$!
E2E_PIDS+=("$FLOOD_PID")
STORM_STARTED=$(now_ms)

# The number of commands at once, looked at every few milliseconds while the
# storm lasts (builtins only: no process start per look), so a moment above
# the limit is seen, not only the state every tenth of a second.
count_children() {
  local max=0 kids tick
  exec {tick}<> <(:)
  while kill -0 "$FLOOD_PID" 2>/dev/null; do
    # The file ends without a newline: read says so, and still fills kids.
    kids=()
    read -r -a kids <"/proc/$LAUNCHER/task/$LAUNCHER/children" 2>/dev/null
    [ "${#kids[@]}" -gt "$max" ] && max=${#kids[@]}
    read -r -t 0.002 -u "$tick" _ 2>/dev/null
  done
  echo "$max" >"$E2E_WORK/max_children"
}
count_children &
COUNTER_PID=$!
E2E_PIDS+=("$COUNTER_PID")
MAX_RSS=0 HUP_WORST=0 SCAN_MS=
sample() {
  local r
  r=$(rss_kib)
  [ "${r:-0}" -gt "$MAX_RSS" ] && MAX_RSS=$r
}
while kill -0 "$FLOOD_PID" 2>/dev/null; do
  elapsed=$(( $(now_ms) - STORM_STARTED ))
  sample
  if [ -z "$SCAN_MS" ] && [ "$elapsed" -ge 2000 ]; then
    # A real scanner while the queue is full of forged blocks.
    started=$(now_ms)
    scan "$SCANNER" &
    for ((i = 0; i < 500; i++)); do blocked_now "$SCANNER" && break; sleep 0.01; done
    SCAN_MS=$(( $(now_ms) - started ))
  fi
  if [ "$elapsed" -ge 3000 ] && [ $(( elapsed / 5000 )) -gt "${HUPS_DONE:-0}" ]; then
    HUPS_DONE=$(( elapsed / 5000 ))
    latency=$(hup_latency)
    [ "$latency" -gt "$HUP_WORST" ] && HUP_WORST=$latency
  fi
  sleep 0.1
done
wait "$FLOOD_PID"
wait "$COUNTER_PID"
MAX_CHILDREN=$(cat "$E2E_WORK/max_children" 2>/dev/null || echo 0)
SENT=$(sed -n 's/.*sent=\([0-9]*\).*/\1/p' "$E2E_WORK/flood.out")
echo "storm: $(cat "$E2E_WORK/flood.out"); worst signal latency ${HUP_WORST} ms over ${HUPS_DONE:-0} SIGHUPs;" \
  "real scanner's BlockIP after ${SCAN_MS} ms; at most $MAX_CHILDREN commands at once; RSS at most $MAX_RSS KiB"
e2e_check "the storm was sent (${SENT:-0} datagrams)" test "${SENT:-0}" -ge $(( STORM_RATE * STORM_SECONDS * 9 / 10 ))
e2e_check "signals were acted on within a second (worst ${HUP_WORST} ms)" test "${HUPS_DONE:-0}" -ge 4 -a "$HUP_WORST" -lt 1000
e2e_check "the real scanner's BlockIP ran during the storm" ran_block_for "$SCANNER"
e2e_check "commands at once were counted (${MAX_CHILDREN})" test "$MAX_CHILDREN" -ge 1
e2e_check "at most 64 commands at once (${MAX_CHILDREN})" test "$MAX_CHILDREN" -le 64
e2e_check "resident memory stayed bounded (${MAX_RSS} KiB)" test "$MAX_RSS" -lt 32768
e2e_check "the daemon is alive" kill -0 "$GRAVLOK"
e2e_check "every source is recorded once" test "$(e2e_inside stat -c %s /sbin/gravlok/blacklist)" -le $(( (STORM_SOURCES + 2) * 20 ))
e2e_check "the dropped starts were logged" e2e_inside grep -q 'Command queue full: dropped the start of' /var/log/gravlok

# 12 s at 5,000 a second, each source new: 60,000 of 10.0.0.0/8's networks.
SPREAD_SECONDS=12
PROBER=192.0.2.22
ip -n "$E2E_ATTACKER" addr add "$PROBER/24" dev "${E2E_ID}a0"
e2e_attacker "$FLOOD" --dst "$E2E_VICTIM_ADDRESS" --dport 23 --src 10.0.0.1 --src-step 256 --src-count 65536 \
  --rate "$STORM_RATE" --seconds "$SPREAD_SECONDS" >"$E2E_WORK/spread.out" 2>&1 &
FLOOD_PID=$!
E2E_PIDS+=("$FLOOD_PID")
# The block queue full of forged sources from everywhere: their records come
# before their commands, so a few thousand new ones show the storm being judged.
stored_records() { echo $(( $(stat -c %s "$ROOTFS/sbin/gravlok/blacklist") / 20 )); }
BEFORE_SPREAD=$(stored_records)
spread_judged() { [ "$(stored_records)" -ge $(( BEFORE_SPREAD + 2000 )) ]; }
e2e_check "the storm from every network is being judged" e2e_wait 10 spread_judged
e2e_attacker "$FLOOD" --dst "$E2E_VICTIM_ADDRESS" --dport 23 --src "$PROBER" --count 200 --rate 1000 --seconds 1 >/dev/null 2>&1
e2e_check "a source that keeps offending is blocked inside a storm from every network" \
  e2e_wait 3 blocked_now "$PROBER"
e2e_check "the storm from every network was still going" kill -0 "$FLOOD_PID"
wait "$FLOOD_PID"
e2e_check "the daemon is alive after both storms" kill -0 "$GRAVLOK"

e2e_finish
