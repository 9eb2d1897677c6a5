#!/bin/bash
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

e2e_finish
