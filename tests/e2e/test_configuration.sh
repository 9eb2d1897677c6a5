#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# Never-block networks: forged sources from an NB network never get a block,
# while one outside it does. Replies: with "RA on" the host's own connection
# to a server on a high port does not block the server, a SYN scan of high
# ports from that server still does; after a reload with "RA off" a second
# server is blocked by its replies.
source "$(dirname "$0")/lib.sh"
e2e_require nmap hping3 curl /usr/bin/python3

e2e_setup
e2e_install_recording_scripts
e2e_install_dns_skelk
SERVER_ON=192.0.2.20
SERVER_OFF=192.0.2.30
ip -n "$E2E_ATTACKER" addr add "$SERVER_OFF/24" dev "${E2E_ID}a0"

write_conf() {
  e2e_write /sbin/gravlok/gravlok.conf <<EOF_CONF
MA 192.0.2.10
BP 23
NB 192.0.2.21
NB 192.0.2.24/30
RA $1
EOF_CONF
}
write_conf on

e2e_start_gravlok || { e2e_fail "gravlok started"; e2e_finish; }

# A datagram from a new source: once that source reaches the resolver state,
# the daemon has judged every datagram before it.
handled() {
  e2e_attacker hping3 -q -c 1 -S -a "$1" -s 40003 -k -p 80 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
  e2e_wait 5 e2e_inside grep -qF "$1" /sbin/gravlok/state
}
blocked() { e2e_messages /var/log/gravlok | grep -qE "^Blocked ${1//./\\.}\("; }
not_blocked() { ! blocked "$1"; }
not_block_command() { ! e2e_inside grep -qxF "BlockIP $1" /sbin/gravlok/commands.log; }
forge() { e2e_attacker hping3 -q -c 1 -S -a "$1" -s 4000 -k -p "$2" "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1; }

# --- never-block -------------------------------------------------------------
for source in 192.0.2.21 192.0.2.24 192.0.2.27; do forge "$source" 23; forge "$source" 40000; done
forge 192.0.2.28 23
e2e_check "a source just outside the NB network is blocked" e2e_wait 10 blocked 192.0.2.28
e2e_check "a datagram after the forged ones was handled" handled 192.0.2.99
for source in 192.0.2.21 192.0.2.24 192.0.2.27; do
  e2e_check "NB source $source has no Blocked line" not_blocked "$source"
  e2e_check "NB source $source had no BlockIP" not_block_command "$source"
  e2e_check "NB source $source still reaches the resolver state" e2e_inside grep -qF "$source" /sbin/gravlok/state
done

# --- replies on --------------------------------------------------------------
# ip netns exec execs the server, so $! is the server's own pid.
serve() {
  ip netns exec "$E2E_ATTACKER" /usr/bin/python3 -m http.server 8443 --bind "$1" >/dev/null 2>&1 &
  E2E_PIDS+=("$!")
}
fetch() { e2e_victim curl -s -o /dev/null --max-time 2 "http://$1:8443/"; }
serve "$SERVER_ON"
e2e_check "the host fetched a page from $SERVER_ON:8443" e2e_wait 10 fetch "$SERVER_ON"
e2e_check "a datagram after the fetch was handled" handled 192.0.2.98
e2e_check "with RA on, the server the host connected to is not blocked" not_blocked "$SERVER_ON"

e2e_attacker nmap -sS -Pn -n --max-retries 0 -T4 -p 40000-40010 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
e2e_check "with RA on, a SYN scan of high ports is blocked" e2e_wait 10 blocked "$SERVER_ON"

# --- replies off, after a reload ---------------------------------------------
write_conf off
kill -USR1 "$E2E_GRAVLOK_PID"
reloaded() { e2e_logged /var/log/gravlok "Reloading configuration..."; }
e2e_check "the configuration was reloaded" e2e_wait 5 reloaded
serve "$SERVER_OFF"
e2e_check "the host fetched a page from $SERVER_OFF:8443" e2e_wait 10 fetch "$SERVER_OFF"
replies_blocked() { e2e_messages /var/log/gravlok | grep -qE "^Blocked ${SERVER_OFF//./\\.}\(8443\) -> 192\.0\.2\.10\("; }
e2e_check "with RA off, the server's replies block it" e2e_wait 10 replies_blocked

# --- the host's own traffic ---------------------------------------------------
OWN_OTHER=192.0.2.11
ip -n "$E2E_VICTIM" addr add "$OWN_OTHER/24" dev "${E2E_ID}v0"
connect_from() { e2e_victim curl -s -o /dev/null --max-time 2 --interface "$1" "http://$E2E_VICTIM_ADDRESS:$2/"; }
connect_from 127.0.0.1 5555
connect_from "$OWN_OTHER" 5556
e2e_check "a datagram after the host's own connections was handled" handled 192.0.2.97
for source in 127.0.0.1 "$OWN_OTHER"; do
  e2e_check "the host's own connection from $source to a high port is not blocked" not_blocked "$source"
  e2e_check "the host's own connection from $source ran no BlockIP" not_block_command "$source"
done

# --- MA auto --------------------------------------------------------------------
reloads() { e2e_messages /var/log/gravlok | grep -c '^Reloading configuration\.\.\.$'; }
reload() {
  local before
  before=$(reloads)
  kill -USR1 "$E2E_GRAVLOK_PID"
  e2e_wait 5 test_reloads_above "$before"
}
test_reloads_above() { [ "$(reloads)" -gt "$1" ]; }
e2e_write /sbin/gravlok/gravlok.conf <<'EOF_CONF'
MA auto
BP 23
EOF_CONF
e2e_check "reloaded with MA auto" reload
ADDED=192.0.2.12
forge_to() { e2e_attacker hping3 -q -c 1 -S -a "$1" -s 4000 -k -p "$3" "$2" >/dev/null 2>&1; }
ip -n "$E2E_VICTIM" addr add "$ADDED/32" dev "${E2E_ID}v0"
e2e_check "an address added is told" e2e_wait 5 e2e_logged /var/log/gravlok "Watching $ADDED (MA auto)"
forge_to 192.0.2.60 "$ADDED" 23
e2e_check "a probe to the added address is judged" e2e_wait 10 blocked 192.0.2.60
ip -n "$E2E_VICTIM" addr del "$ADDED/32" dev "${E2E_ID}v0"
e2e_check "an address removed is told" e2e_wait 5 e2e_logged /var/log/gravlok "No longer watching $ADDED (MA auto)"
# On loopback the address still takes datagrams, but is not one to judge for.
ip -n "$E2E_VICTIM" addr add "$ADDED/32" dev lo
forge_to 192.0.2.61 "$ADDED" 23
forge_to 192.0.2.62 "$E2E_VICTIM_ADDRESS" 23
e2e_check "a probe to the interface's address is judged" e2e_wait 10 blocked 192.0.2.62
e2e_check "a probe to an address on loopback is not judged" not_blocked 192.0.2.61

# --- watch only -------------------------------------------------------------------
e2e_write /sbin/gravlok/gravlok.conf <<'EOF_CONF'
MA auto
BP 23
BP 24
WO on
EOF_CONF
e2e_check "reloaded with WO on" reload
forge 192.0.2.70 23
forge 192.0.2.70 24
forge 192.0.2.70 40000
would_block() { e2e_messages /var/log/gravlok | grep -cxF "Would block 192.0.2.70(4000) -> $E2E_VICTIM_ADDRESS(23)"; }
test_would_block_once() { [ "$(would_block)" = 1 ]; }
e2e_check "watch only: the verdict is logged" e2e_wait 10 test_would_block_once
e2e_check "a datagram after the watched ones was handled" handled 192.0.2.95
e2e_check "watch only: one line for the source's three verdicts" test_would_block_once
e2e_check "watch only: no Blocked line" not_blocked 192.0.2.70
e2e_check "watch only: no BlockIP" not_block_command 192.0.2.70

# --- check-config and the host's listening ports --------------------------------
ip netns exec "$E2E_VICTIM" /usr/bin/python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5432)); s.listen(); time.sleep(60)' &
E2E_PIDS+=("$!")
check_config() { e2e_victim "$E2E_BUILD_DIR/bin/gravlok-ctl" check-config "$@" /sbin/gravlok/gravlok.conf; }
listening() { check_config | grep -qF "warning: the host listens on TCP port 5432, which no AP line names"; }
e2e_check "check-config warns of a listening port without AP" e2e_wait 5 listening
check_config >/dev/null 2>&1
e2e_check "check-config: warnings only exit 1" test "$?" = 1
check_config --errors-only >/dev/null 2>&1
e2e_check "check-config --errors-only: warnings only exit 0" test "$?" = 0
shows_watched() { check_config 2>/dev/null | grep -qF "watching: 192.0.2.10 $OWN_OTHER (MA auto"; }
e2e_check "check-config shows the addresses watched" shows_watched

e2e_finish
