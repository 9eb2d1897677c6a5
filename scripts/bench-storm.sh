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

storm_now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

storm_phase() {
  say "storm: $(fmt_int "$STORM_RATE")/s forged SYNs to port $BLOCK_PORT from $(fmt_int "$STORM_SOURCES") sources for ${STORM_SECONDS} s"
  clear_data
  if declare -f install_stamped_commands >/dev/null; then install_stamped_commands; else install_real_scripts; fi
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
    start=$(e2e_read /sbin/gravlok/block-times.log | awk -v a="$address" '$1 == a { print $2; exit }')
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
  echo "| storm: peak resident memory (VmHWM) / most commands at once / blacklist records / BlockIP runs | $(mib "$STORM_RSS") MiB / $STORM_PROCESSES / $(fmt_int "$STORM_BLACKLIST") / $(fmt_int "$STORM_BLOCKIP_RUNS") | ≤ 8 MiB / ≤ 64 | $(verdict "$STORM_RSS <= 8192 && $STORM_PROCESSES <= 64") |"
}
