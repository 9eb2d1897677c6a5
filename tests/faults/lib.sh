# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# Shared by the fault runs; sourced after tests/e2e/lib.sh, never run.

# The firewall commands of the build, driving real nftables in the victim's
# namespace. A build without them fails the run: there is nothing else to use.
faults_install_firewall() {
  local command
  for command in InitFW BlockIP UnBlockIP; do
    [ -x "$E2E_BUILD_DIR/bin/$command" ] || { e2e_fail "the build has $command"; e2e_finish; }
    e2e_inside install -m 0750 "$E2E_BUILD_DIR/bin/$command" "/sbin/gravlok/$command"
  done
}

# Firewall commands that only note their call in /var/log/commands.log
# (outside /sbin/gravlok, whose space a run may take away).
faults_install_noting_firewall() { e2e_install_recording_scripts /var/log/commands.log; }

# The configuration of every fault run: this host, and port 23 blocked.
faults_write_configuration() { printf 'MA 192.0.2.10\nBP 23\n' | e2e_write /sbin/gravlok/gravlok.conf; }

# One blacklist record of ADDRESS with SECONDS left (7200 unless given), on standard output.
faults_record() {
  local seconds=${2:-7200}
  printf '%s' "$1"
  head -c $((16 - ${#1})) /dev/zero
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((seconds & 255)) $((seconds >> 8 & 255)) \
    $((seconds >> 16 & 255)) $((seconds >> 24 & 255)))"  # little-endian
}

# A resolver that looks nothing up: the runs are about the record files.
faults_install_idle_resolver() {
  e2e_inside sh -c 'printf "#!/bin/sh\nexit 0\n" >/sbin/gravlok/dns-skelk && chmod 0755 /sbin/gravlok/dns-skelk'
}

# The address of every record of a record file, one a line, in file order.
faults_addresses() {
  e2e_inside od -An -v -w20 -tu1 "$1" 2>/dev/null |
    awk 'NF == 20 { s = ""; for (i = 1; i <= 16 && $i != 0; i++) s = s sprintf("%c", $i); print s }'
}

# The sources of the "Blocked a(p) -> b(q)" lines of the activity log, sorted.
faults_blocked_sources() {
  e2e_messages /var/log/gravlok | sed -n 's/^Blocked \([0-9.]*\)([0-9]*) -> .*/\1/p' | sort
}

# The addresses in the nftables set, sorted, one a line.
faults_set_members() {
  e2e_victim nft list set inet gravlok blocked 2>/dev/null | tr ',{}' '\n\n\n' |
    sed -n 's/^[[:space:]]*\([0-9][0-9.]*\)\([[:space:]].*\)\{0,1\}$/\1/p' | sort
}

faults_size() { e2e_inside stat -c %s "$1"; }
faults_aligned() { [ $(( $(faults_size "$1") % 20 )) = 0 ]; }
# Lines of the first sorted list missing from the second.
faults_missing() { comm -23 <(printf '%s\n' "$1" | sed '/^$/d') <(printf '%s\n' "$2" | sed '/^$/d'); }
