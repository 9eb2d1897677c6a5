# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# shellcheck shell=bash
# The IPv6 scan of scripts/bench, sourced by it: the same nmap SYN scan as
# scan_phase, over IPv6, with the kernel's hold on, counted the same way on
# the scanner's side, so that the two families are compared in one run.
#
# Uses what scripts/bench defines (say, note, die, row, verdict, median,
# calc, forget_pid, clear_data, install_real_commands, start_gravlok,
# stop_gravlok, BIN, ROOT, WORK, DETAILS, SCANS, SCAN_PORTS) and, for the
# comparison, the IPv4 figures scan_phase leaves (HOLD_AFTER, HOLD_MEDIAN,
# HOLD_SUM): scan6_phase runs after scan_phase, scan6_rows after scan_rows.
#
# Addresses: the victim's 2001:db8::10 (the harness's); the scanners
# 2001:db8:5000::21, 2001:db8:5001::21, … one /64 each, since the daemon
# blocks a scanner's whole /64.

SCAN6_NETWORK_FIRST=0x5000

# The harness's IPv6 addresses, unless the run has them already.
scan6_setup() {
  ip -n "$E2E_VICTIM" -6 addr show dev "${E2E_ID}v0" 2>/dev/null | grep -q "inet6 $E2E_VICTIM_ADDRESS6/" ||
    e2e_setup_ipv6
}

# scan6_answers SOURCE CONFIGURATION: scan_answers over IPv6. Sets SCAN6_AFTER
# (the answers to probes sent at or after the first probe the port rules
# find offending, that probe's own answer included) and SCAN6_SPAN_MS.
scan6_answers() {
  local source=$1 configuration=$2 capture=$WORK/scan6-${1//:/_}
  local victim=$E2E_VICTIM_ADDRESS6
  ip -n "$E2E_ATTACKER" addr add "$source/64" dev "${E2E_ID}a0" nodad 2>/dev/null
  ip -n "$E2E_VICTIM" -6 route replace "${source%::*}::/64" dev "${E2E_ID}v0"
  e2e_attacker timeout 40 tcpdump -i "${E2E_ID}a0" -n -U -w "$capture.pcap" \
    "tcp and host $victim and host $source" 2>"$capture.tcpdump" &
  local dump=$!
  E2E_PIDS+=("$dump")
  listening() { grep -q 'listening on' "$capture.tcpdump"; }
  e2e_wait 5 listening || say "tcpdump did not start for $source"
  e2e_attacker timeout 30 nmap -6 -sS -T4 --max-retries 0 -Pn -n --host-timeout 10s -S "$source" \
    -e "${E2E_ID}a0" -p "$SCAN_PORTS" "$victim" >>"$DETAILS" 2>&1
  sleep 0.2
  kill -INT "$dump" 2>/dev/null
  wait "$dump" 2>/dev/null
  forget_pid "$dump"
  tcpdump -r "$capture.pcap" -n -tt 2>/dev/null >"$capture.txt"
  # "T IP6 SRC.SPORT > DST.DPORT: Flags [S], ...": the port follows the last dot.
  awk -v s="$source" -v v="$victim" '$3 ~ "^" s "\\." && $7 == "[S]," {
      n = split($3, a, "."); m = split($5, b, "."); sub(":", "", b[m])
      print "tcp", s, v, a[n], b[m], "S" }' "$capture.txt" >"$capture.rows"
  "$BIN/gravlok-bench-port-verdict" --judge "$configuration" <"$capture.rows" >"$capture.verdicts" ||
    die "judging the IPv6 scan's probes"
  read -r SCAN6_AFTER SCAN6_SPAN_MS < <(awk -v s="$source" -v v="$victim" '
    FILENAME == ARGV[1] { split($0, r, " "); port[NR] = r[5]; next }
    FILENAME == ARGV[2] { if ($1 == "held") offending[port[FNR]] = 1; next }
    $3 ~ "^" s "\\." && $7 == "[S]," {
      m = split($5, b, "."); sub(":", "", b[m])
      if (first == "") first = $1
      if (!(b[m] in sent)) sent[b[m]] = $1
      if (t0 == "" && (b[m] in offending)) t0 = $1
      next }
    $3 ~ "^" v "\\." && ($7 ~ /S/ || $7 ~ /R/) {
      n = split($3, a, "."); answers[++k] = a[n]; at[k] = $1; last = $1 }
    END {
      after = 0
      for (i = 1; i <= k; i++) if (t0 != "" && (answers[i] in sent) && sent[answers[i]] >= t0) after++
      printf "%d %.1f\n", after, (first == "" || last == "") ? 0 : (last - first) * 1000 }' \
    "$capture.rows" "$capture.verdicts" "$capture.txt")
}

# in_set6 PREFIX: how many keys beginning with PREFIX the IPv6 set holds.
in_set6() {
  e2e_victim nft list set inet gravlok blocked6 2>/dev/null | grep -o "$1[0-9a-f:]*/[0-9]*" | sort -u | wc -l
}

scan6_phase() {
  say "scan over IPv6: nmap -6 -sS -T4 --max-retries 0 -p $SCAN_PORTS, ${SCANS} new /64s with the kernel's hold"
  scan6_setup
  { cat "$ROOT/dist/gravlok.conf"; echo "MA $E2E_VICTIM_ADDRESS"; echo "MA $E2E_VICTIM_ADDRESS6"; echo "WO off"
    echo "KH on"; } >"$WORK/scan6.conf"
  e2e_write /sbin/gravlok/gravlok.conf <"$WORK/scan6.conf"
  clear_data
  e2e_inside sh -c 'rm -rf /sbin/gravlok/blacklist6 /sbin/gravlok/state6 /sbin/gravlok/dns6/*'
  install_real_commands
  local name
  for name in BlockIP6 UnBlockIP6; do
    e2e_inside install -m 0750 "$BIN/$name" "/sbin/gravlok/$name" || die "$BIN/$name is missing"
  done
  start_gravlok
  HOLD6_AFTER=() HOLD6_SPAN=()
  local i source
  for ((i = 0; i < SCANS; i++)); do
    source=$(printf '2001:db8:%x::21' $((SCAN6_NETWORK_FIRST + i)))
    scan6_answers "$source" "$WORK/scan6.conf"
    HOLD6_AFTER+=("$SCAN6_AFTER") HOLD6_SPAN+=("$SCAN6_SPAN_MS")
    note "IPv6 scan (KH on) from $source: $SCAN6_AFTER answers after the first offending probe; first probe to last answer $SCAN6_SPAN_MS ms"
  done
  # The daemon's blocks follow the holds within milliseconds.
  blocked_all6() { [ "$(in_set6 2001:db8:5)" -ge "$SCANS" ]; }
  e2e_wait 10 blocked_all6
  SCAN6_BLOCKED=$(in_set6 2001:db8:5)
  stop_gravlok
  e2e_victim /sbin/gravlok/InitFW </dev/null >/dev/null 2>&1
  e2e_inside sh -c 'rm -rf /sbin/gravlok/blacklist6 /sbin/gravlok/state6'
  HOLD6_MEDIAN=$(median "${HOLD6_AFTER[@]}")
  HOLD6_SUM=$(printf '%s\n' "${HOLD6_AFTER[@]}" | awk '{ s += $1 } END { print s + 0 }')
  # The phases after this one run with the shipped configuration as before.
  install_configuration
}

scan6_rows() {
  row "An IPv6 scan learns no more than an IPv4 scan in the same run: nmap -6 -sS -T4 --max-retries 0 -p $SCAN_PORTS from a new /64, the kernel's hold on: answers after the first offending probe, counted on the scanner's side (median of ${SCANS}: ${HOLD6_AFTER[*]}; IPv4: ${HOLD_AFTER[*]}); all ${SCANS} scans, IPv6 / IPv4; /64s blocked" \
    "$HOLD6_MEDIAN (IPv4 $HOLD_MEDIAN); $HOLD6_SUM / $HOLD_SUM; $SCAN6_BLOCKED of $SCANS" \
    "≤ the IPv4 median; all" "$(verdict "$HOLD6_MEDIAN <= $HOLD_MEDIAN && $SCAN6_BLOCKED == $SCANS")"
}
