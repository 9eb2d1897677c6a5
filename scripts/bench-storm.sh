# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# The blocking storm of `make bench`, sourced by scripts/bench (it uses that
# script's helpers and throwaway world): STORM_SECONDS of STORM_RATE forged
# SYNs a second to the blocked port from STORM_SOURCES sources
# (198.18.160.1 on), with real scanners (addresses of the attacker, one SYN
# each, send time logged) inside it, SIGHUP every few seconds, and the
# launcher's children sampled. storm_phase measures; storm_rows prints the
# table rows.

STORM_SECONDS=60
STORM_RATE=5000
STORM_SOURCES=20000
STORM_SCANNERS="1:192.0.2.31 2.5:192.0.2.32 30:192.0.2.33"   # seconds into the storm : source
STORM_HUP_EVERY=5

# block_started ADDRESS: when its first BlockIP started (ns, the real-time
# clock of the time stamp), or nothing.
block_started() { e2e_read /sbin/gravlok/block-times.log | awk -v a="$1" '$1 == a { print $2; exit }'; }

storm_now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

storm_phase() {
  say "storm: $(fmt_int "$STORM_RATE")/s forged SYNs to port $BLOCK_PORT from $(fmt_int "$STORM_SOURCES") sources for ${STORM_SECONDS} s"
  clear_data
  install_stamped_commands
  start_gravlok
  local rootfs=/proc/$E2E_HOLDER/root launcher before after started elapsed next_hup=3 latency i
  local scanners=() at source scan_log
  launcher=$(awk '{ print $1 }' "/proc/$GRAVLOK/task/$GRAVLOK/children" 2>/dev/null)
  for at in $STORM_SCANNERS; do
    ip -n "$E2E_ATTACKER" addr add "${at#*:}/24" dev "${E2E_ID}a0" 2>/dev/null
    scanners+=("$at")
  done
  scan_log=$WORK/storm-scans.log
  : >"$scan_log"
  wait_queue_empty "$GRAVLOK"
  before=$(raw_drops "$GRAVLOK")
  flood --dport "$BLOCK_PORT" --src 198.18.160.1 --src-count "$STORM_SOURCES" --rate "$STORM_RATE" \
    --seconds "$STORM_SECONDS" >"$WORK/storm.out" &
  local flood_pid=$!
  E2E_PIDS+=("$flood_pid")
  started=$(storm_now_ms)
  STORM_HUP_WORST=0 STORM_HUPS=0 STORM_PROCESSES=0
  local logging c
  while kill -0 "$flood_pid" 2>/dev/null; do
    elapsed=$(( $(storm_now_ms) - started ))
    c=$(wc -w <"/proc/$launcher/task/$launcher/children" 2>/dev/null || echo 0)
    [ "$c" -gt "$STORM_PROCESSES" ] && STORM_PROCESSES=$c
    for i in "${!scanners[@]}"; do
      at=${scanners[$i]}
      if [ "$(calc "($elapsed >= ${at%%:*} * 1000)")" = 1 ]; then
        flood --dport "$BLOCK_PORT" --src "${at#*:}" --count 1 --rate 1 --seconds 1 --log "$scan_log.$i" >/dev/null &
        unset "scanners[$i]"
      fi
    done
    if [ "$elapsed" -ge $(( next_hup * 1000 )) ]; then
      next_hup=$(( next_hup + STORM_HUP_EVERY ))
      logging=$(grep -c 'Packet Logging O' "$rootfs/var/log/gravlok")
      local sent_ms; sent_ms=$(storm_now_ms)
      kill -HUP "$GRAVLOK"
      for ((i = 0; i < 1000; i++)); do [ "$(grep -c 'Packet Logging O' "$rootfs/var/log/gravlok")" -gt "$logging" ] && break; sleep 0.005; done
      latency=$(( $(storm_now_ms) - sent_ms ))
      STORM_HUPS=$(( STORM_HUPS + 1 ))
      [ "$latency" -gt "$STORM_HUP_WORST" ] && STORM_HUP_WORST=$latency
      note "storm: SIGHUP at ${elapsed} ms acted on after ${latency} ms"
    fi
    sleep 0.05
  done
  wait "$flood_pid"
  forget_pid "$flood_pid"
  sleep 2  # the last queued blocks and the scanners' BlockIP runs
  after=$(raw_drops "$GRAVLOK")
  STORM_DROPS=$((after - before))
  STORM_RSS=$(peak_rss_kib "$GRAVLOK")
  STORM_SENT=$(field sent "$(cat "$WORK/storm.out")")
  STORM_BLACKLIST=$(( $(e2e_inside stat -c %s /sbin/gravlok/blacklist) / 20 ))
  STORM_BLOCKIP_RUNS=$(e2e_read /sbin/gravlok/block-times.log | wc -l)
  # Each scanner: ms from its SYN's send to its BlockIP's start (or "none").
  STORM_SCAN_MS=()
  for i in 0 1 2; do
    local sent_line address sent start
    sent_line=$(head -1 "$scan_log.$i" 2>/dev/null)
    sent=${sent_line%% *} address=${sent_line##* }
    start=$(block_started "$address")
    if [ -n "$sent" ] && [ -n "$start" ]; then
      STORM_SCAN_MS+=("$(calc "($start - $sent) / 1e6")")
    else
      STORM_SCAN_MS+=(none)
    fi
  done
  note "storm: $(cat "$WORK/storm.out"); dropped $STORM_DROPS; ${STORM_HUPS} SIGHUPs, worst ${STORM_HUP_WORST} ms;" \
    "scanners ${STORM_SCAN_MS[*]} ms; at most $STORM_PROCESSES commands; VmHWM $STORM_RSS KiB;" \
    "blacklist $STORM_BLACKLIST records; BlockIP runs $STORM_BLOCKIP_RUNS"
  note "storm: queue lines: $(e2e_read /var/log/gravlok | grep -c 'Command queue full') ; kills: $(e2e_read /var/log/gravlok | grep -c '^.\{19\}Killed')"
  stop_gravlok
  # The next start, over what the storm left, the set emptied as after a
  # reboot: every stored block back in the set, and watching in time.
  install_real_commands
  timed_restart '\(198\.1[89]\.\|192\.0\.2\.3\)'
  STORM_RESTART_S=$TIMED_WATCHING_S STORM_RESTART_IN_SET=$TIMED_IN_SET_AFTER
  note "storm restart: InitFW done after $TIMED_INIT_MS ms with $TIMED_IN_SET_AT_INIT in the set; watching after $TIMED_WATCHING_S s with $TIMED_IN_SET_AFTER"
  stop_gravlok
}

# The same storm from forged sources that each sit in a /24 network of their
# own (10.0.0.0/8, every 256th address: each source is new for 13 s, then
# they come round again), so networks taking turns cannot tell them apart,
# with a real nmap scan from the attacker's address inside it. Counted in the attacker's namespace: the victim's answers to the scanner.
SPREAD_SECONDS=30
SPREAD_SOURCES=65536
SPREAD_SCANNER=192.0.2.35
SPREAD_PROBER=192.0.2.36   # our own sender: 100 offending SYNs at 1,000/s, each send time logged

storm_spread_phase() {
  say "storm from everywhere: $(fmt_int "$STORM_RATE")/s forged SYNs from $(fmt_int "$SPREAD_SOURCES") /24 networks, nmap inside"
  clear_data
  install_stamped_commands
  start_gravlok
  ip -n "$E2E_ATTACKER" addr add "$SPREAD_SCANNER/24" dev "${E2E_ID}a0" 2>/dev/null
  ip -n "$E2E_ATTACKER" addr add "$SPREAD_PROBER/24" dev "${E2E_ID}a0" 2>/dev/null
  e2e_attacker nft add table ip gravlok_bench_count
  e2e_attacker nft add chain ip gravlok_bench_count answers '{ type filter hook input priority 0; }'
  e2e_attacker nft add rule ip gravlok_bench_count answers ip saddr "$E2E_VICTIM_ADDRESS" ip daddr "$SPREAD_SCANNER" counter
  wait_queue_empty "$GRAVLOK"
  local before after scan_started start answered
  before=$(raw_drops "$GRAVLOK")
  flood --dport "$BLOCK_PORT" --src 10.0.0.1 --src-step 256 --src-count "$SPREAD_SOURCES" --rate "$STORM_RATE" \
    --seconds "$SPREAD_SECONDS" >"$WORK/spread.out" &
  local flood_pid=$!
  E2E_PIDS+=("$flood_pid")
  sleep 5
  scan_started=$(date +%s%N)
  e2e_attacker timeout 25 nmap -sS -T4 -Pn -n --host-timeout 20s -S "$SPREAD_SCANNER" -e "${E2E_ID}a0" \
    --packet-trace -p "$SCAN_PORTS" "$E2E_VICTIM_ADDRESS" >"$WORK/spread-nmap.out" 2>&1
  grep -v '^\(SENT\|RCVD\)' "$WORK/spread-nmap.out" >>"$DETAILS"
  # nmap's clock starts after ours: from its first offending probe (a SYN to a
  # high port) by its clock, the time to the block is at most what is left.
  local first_probe
  first_probe=$(awk '$1 == "SENT" { for (i = 1; i <= NF; i++) if ($i == ">") { split($(i + 1), d, ":"); if (d[2] > 1024) { gsub(/[()s]/, "", $2); print $2; exit } } }' \
    "$WORK/spread-nmap.out")
  flood --dport "$BLOCK_PORT" --src "$SPREAD_PROBER" --count 100 --rate 1000 --seconds 1 --log "$WORK/spread-probe.log" >/dev/null
  wait "$flood_pid"
  forget_pid "$flood_pid"
  after=$(raw_drops "$GRAVLOK")
  answered=$(e2e_attacker nft list table ip gravlok_bench_count | sed -n 's/.*counter packets \([0-9]*\).*/\1/p')
  start=$(block_started "$SPREAD_SCANNER")
  SPREAD_ANSWERED=${answered:-0} SPREAD_DROPS=$((after - before))
  SPREAD_SCAN_MS=$([ -n "$start" ] && [ -n "$first_probe" ] && calc "($start - $scan_started) / 1e6 - $first_probe * 1000" || echo none)
  local probe_sent
  probe_sent=$(head -1 "$WORK/spread-probe.log" | cut -d' ' -f1)
  start=$(block_started "$SPREAD_PROBER")
  SPREAD_PROBE_MS=$([ -n "$start" ] && [ -n "$probe_sent" ] && calc "($start - $probe_sent) / 1e6" || echo none)
  note "storm from everywhere: $(cat "$WORK/spread.out"); dropped $SPREAD_DROPS; nmap's first offending probe at ${first_probe:-?} s by its clock;" \
    "→ its BlockIP at most $SPREAD_SCAN_MS ms; our sender's first SYN → its BlockIP $SPREAD_PROBE_MS ms;" \
    "$SPREAD_ANSWERED probes answered; BlockIP runs $(e2e_read /sbin/gravlok/block-times.log | wc -l); VmHWM $(peak_rss_kib "$GRAVLOK") KiB"
  e2e_attacker nft delete table ip gravlok_bench_count
  stop_gravlok
}

storm_rows() {
  local scans worst=0 s
  scans=$(printf '%s / ' "${STORM_SCAN_MS[@]}"); scans=${scans% / }
  for s in "${STORM_SCAN_MS[@]}"; do
    if [ "$s" = none ]; then worst=999999; elif [ "$(calc "($s > $worst)")" = 1 ]; then worst=$s; fi
  done
  echo "| storm ($(fmt_int "$STORM_RATE")/s forged SYNs to port $BLOCK_PORT from $(fmt_int "$STORM_SOURCES") sources, ${STORM_SECONDS} s; $(fmt_int "${STORM_SENT:-0}") sent): slowest SIGHUP → its log line (${STORM_HUPS} of them) | ${STORM_HUP_WORST} ms | < 1,000 ms | $(verdict "$STORM_HUP_WORST < 1000 && $STORM_HUPS > 0") |"
  echo "| storm: datagrams dropped by the raw sockets | $(fmt_int "$STORM_DROPS") | 0 | $(verdict "$STORM_DROPS == 0") |"
  echo "| storm: real scanner's SYN → its BlockIP started, at 1 s / 2.5 s / 30 s into the storm | $scans ms | < 1,000 ms | $(verdict "$worst < 1000") |"
  echo "| storm: the next start over its $(fmt_int "$STORM_BLACKLIST") stored blocks, the set emptied: watching after / in the set | $(printf '%.1f' "$STORM_RESTART_S") s / $(fmt_int "$STORM_RESTART_IN_SET") | ≤ $RESTART_LIMIT_S s / all | $(verdict "$STORM_RESTART_S <= $RESTART_LIMIT_S && $STORM_RESTART_IN_SET >= $STORM_BLACKLIST") |"
  echo "| storm: peak resident memory (VmHWM) / most commands at once / blacklist records / BlockIP runs | $(mib "$STORM_RSS") MiB / $STORM_PROCESSES / $(fmt_int "$STORM_BLACKLIST") / $(fmt_int "$STORM_BLOCKIP_RUNS") | ≤ 8 MiB / ≤ 64 | $(verdict "$STORM_RSS <= 8192 && $STORM_PROCESSES <= 64") |"
}

spread_row() {
  local worst=${SPREAD_SCAN_MS/none/999999}
  [ "$(calc "(${SPREAD_PROBE_MS/none/999999} > $worst)")" = 1 ] && worst=${SPREAD_PROBE_MS/none/999999}
  echo "| storm from $(fmt_int "$SPREAD_SOURCES") forged /24 networks (${SPREAD_SECONDS} s): first offending probe → BlockIP started, nmap -sS -T4 -p $SCAN_PORTS (at most) / 100 SYNs at 1,000/s; probes nmap had answered; datagrams dropped | $SPREAD_SCAN_MS / $SPREAD_PROBE_MS ms; $(fmt_int "$SPREAD_ANSWERED"); $(fmt_int "$SPREAD_DROPS") | < 1,000 ms; –; 0 | $(verdict "$worst < 1000 && $SPREAD_DROPS == 0") |"
}
