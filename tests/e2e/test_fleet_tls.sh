#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# The fleet over TLS (fleet_lib.sh), with certificates made here by openssl:
# an engine that speaks only TLS to the members and asks for their client
# certificate, its replica and three Sentinels over TLS too. A block spreads;
# the master killed, the Sentinels promote the replica and the members follow
# over TLS, and gravlok-ctl's pardon reaches the new master over TLS; a
# member given another CA refuses the engine and applies nothing; a capture
# of the engine's TLS ports holds no member's password.
# (The engines and Sentinels keep a plain port for this test's own look.)
source "$(dirname "$0")/fleet_lib.sh"
fleet_require hping3 openssl tcpdump

fleet_setup
TLS=$E2E_WORK/tls
mkdir -p "$TLS"
(
  cd "$TLS" || exit 1
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -subj /CN=fleet-ca -days 2 &&
    openssl req -x509 "${ec[@]}" -keyout other-ca.key -out other-ca.pem -subj /CN=other-ca -days 2 &&
    printf 'subjectAltName=IP:%s,DNS:engine.example\n' "$FLEET_ENGINE_ADDRESS" >engine.ext &&
    openssl req "${ec[@]}" -keyout engine.key -out engine.csr -subj /CN=engine &&
    openssl x509 -req -in engine.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out engine.pem -days 2 \
      -extfile engine.ext &&
    openssl req "${ec[@]}" -keyout client.key -out client.csr -subj /CN=member &&
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2
) >"$TLS/openssl.log" 2>&1 || { e2e_fail "openssl made the certificates"; cat "$TLS/openssl.log"; e2e_finish; }
TLS_ARGS=(--tls-cert-file "$TLS/engine.pem" --tls-key-file "$TLS/engine.key" --tls-ca-cert-file "$TLS/ca.pem"
          --tls-auth-clients yes --tls-replication yes)

# The members speak TLS to 6379 (the engine), 6380 (its replica) and
# 26379.. (the Sentinels); this test speaks plain text to 6390, 6391 and
# 26479.. .
ENGINE_TLS=6379 REPLICA_TLS=6380 SENTINELS_TLS="26379 26380 26381"
FLEET_ENGINE_PORT=6390 FLEET_REPLICA_PORT=6391 FLEET_SENTINEL_PORTS="26479 26480 26481"
ip netns exec "$FLEET_ENGINE" tcpdump -i any -U -c 100000 -w "$TLS/engine.pcap" \
  "tcp port $ENGINE_TLS or tcp port $REPLICA_TLS or tcp portrange 26379-26381" 2>"$TLS/tcpdump.log" &
CAPTURE=$!
E2E_PIDS+=("$CAPTURE")
# The test's own plain port, where a password does cross in the clear: the
# proof that the search below would find one.
ip netns exec "$FLEET_ENGINE" tcpdump -i any -U -c 100000 -w "$TLS/plain.pcap" "tcp port $FLEET_ENGINE_PORT" \
  2>"$TLS/tcpdump-plain.log" &
PLAIN_CAPTURE=$!
E2E_PIDS+=("$PLAIN_CAPTURE")
capturing() { grep -q 'listening on' "$TLS/tcpdump.log" && grep -q 'listening on' "$TLS/tcpdump-plain.log"; }
e2e_wait 5 capturing

fleet_start_engine engine "$FLEET_ENGINE_PORT" --tls-port "$ENGINE_TLS" "${TLS_ARGS[@]}" ||
  { e2e_fail "the TLS engine started"; e2e_finish; }
fleet_start_engine replica "$FLEET_REPLICA_PORT" --tls-port "$REPLICA_TLS" "${TLS_ARGS[@]}" \
  --masteruser gravlok-replica --masterauth "${FLEET_PASSWORD[gravlok-replica]}" \
  --replicaof "$FLEET_ENGINE_ADDRESS" "$ENGINE_TLS" || { e2e_fail "the TLS replica started"; e2e_finish; }
set -- $FLEET_SENTINEL_PORTS
for port in $SENTINELS_TLS; do
  conf=$E2E_WORK/engine/sentinel-$port.conf
  cat >"$conf" <<EOF_SENTINEL
port $1
tls-port $port
tls-cert-file $TLS/engine.pem
tls-key-file $TLS/engine.key
tls-ca-cert-file $TLS/ca.pem
tls-auth-clients yes
tls-replication yes
bind $FLEET_ENGINE_ADDRESS
dir $E2E_WORK/engine
logfile $E2E_WORK/engine/sentinel-$port.log
sentinel monitor $FLEET_MASTER_NAME $FLEET_ENGINE_ADDRESS $ENGINE_TLS 2
sentinel auth-user $FLEET_MASTER_NAME gravlok-sentinel
sentinel auth-pass $FLEET_MASTER_NAME ${FLEET_PASSWORD[gravlok-sentinel]}
sentinel down-after-milliseconds $FLEET_MASTER_NAME 1000
sentinel failover-timeout $FLEET_MASTER_NAME 10000
EOF_SENTINEL
  shift
  ip netns exec "$FLEET_ENGINE" redis-sentinel "$conf" &
  FLEET_ENGINE_PID[sentinel-$port]=$!
done
e2e_check "the Sentinels see the replica and each other over TLS" e2e_wait 15 fleet_sentinels_see_all 26479
e2e_check "the Sentinels name the TLS engine as master" \
  test "$(fleet_master)" = "$FLEET_ENGINE_ADDRESS $ENGINE_TLS"

for h in $FLEET_MEMBERS; do
  for f in ca.pem client.pem client.key; do
    fleet_inside "$h" install -m 0600 "$TLS/$f" "/sbin/gravlok/fleet-$f"
  done
  fleet_install "$h" "BP 23" "FLEETMASTER $FLEET_MASTER_NAME" \
    "$(for port in $SENTINELS_TLS; do echo "FLEETSENTINEL $FLEET_ENGINE_ADDRESS:$port"; done)" \
    "FLEETCA /sbin/gravlok/fleet-ca.pem" "FLEETCERT /sbin/gravlok/fleet-client.pem" \
    "FLEETKEY /sbin/gravlok/fleet-client.key"
done
out=$(fleet_ctl h1 check-config 2>&1)
e2e_check "check-config finds no error in the TLS lines and says nothing of the clear" \
  test "${out#*in the clear}" = "$out" -a "${out#*rror}" = "$out"
for h in $FLEET_MEMBERS; do
  fleet_start "$h" || { e2e_fail "gravlok started on $h ($FLEET_START_OUTPUT)"; e2e_finish; }
done
published() { [ "$(fleet_cli "$1" gravlok-admin HEXISTS "gvk:r:$2:blocks" @)" = 1 ]; }
all_published() { published "$1" h1 && published "$1" h2 && published "$1" h3; }
e2e_check "every member found the master over TLS and published there" \
  e2e_wait 15 all_published "$FLEET_ENGINE_PORT"
e2e_check "gravlok-ctl fleet says the link is up over TLS" \
  grep -q "^link: up, engine $FLEET_ENGINE_ADDRESS:$ENGINE_TLS, over TLS" <<<"$(fleet_ctl h1 fleet)"

syn() { fleet_attacker hping3 -q -c 1 -S -a "$1" -s 40000 -k -p 23 "${FLEET_ADDRESS[$2]}" >/dev/null 2>&1; }
syn 192.0.2.20 h1
e2e_check "a scan of h1 blocks the scanner on h1, h2 and h3" e2e_wait 10 fleet_all_hold 192.0.2.20 h1 h2 h3
replicated() { [ "$(fleet_cli "$FLEET_REPLICA_PORT" gravlok-admin HEXISTS gvk:r:h1:blocks 192.0.2.20)" = 1 ]; }
e2e_wait 5 replicated

fleet_kill_engine engine
promoted() { [ "$(fleet_master)" = "$FLEET_ENGINE_ADDRESS $REPLICA_TLS" ]; }
e2e_check "the Sentinels promote the replica" e2e_wait 30 promoted
e2e_check "every member followed the new master over TLS and published there" \
  e2e_wait 40 all_published "$FLEET_REPLICA_PORT"
syn 192.0.2.21 h2
e2e_check "a scan of h2 after the failover blocks the scanner everywhere" \
  e2e_wait 10 fleet_all_hold 192.0.2.21 h1 h2 h3

out=$(fleet_ctl h2 fleet pardon 192.0.2.21 2>&1)
e2e_check "gravlok-ctl fleet pardon reaches the new master over TLS ($out)" test $? = 0
e2e_check "the pardon is in the new master" \
  test "$(fleet_cli "$FLEET_REPLICA_PORT" gravlok-admin HEXISTS gvk:admin:pardons 192.0.2.21)" = 1
e2e_check "the pardon lifts the block on every member" e2e_wait 10 fleet_none_holds 192.0.2.21 h1 h2 h3

# h3 is given another CA: the engine's certificate is refused, nothing applied.
fleet_inside h3 install -m 0600 "$TLS/other-ca.pem" /sbin/gravlok/fleet-ca.pem
kill -USR1 "${FLEET_GRAVLOK[h3]}"
refused() { fleet_log h3 | grep -q "Fleet link waiting: .*certificate"; }
e2e_check "h3 refuses the engine's certificate under another CA" e2e_wait 15 refused
syn 192.0.2.22 h1
e2e_check "h2 applies h1's next block" e2e_wait 10 fleet_holds h2 192.0.2.22
sleep 1
e2e_check "h3, refusing the engine, applies nothing of it" fleet_lacks h3 192.0.2.22

kill -INT "$CAPTURE" "$PLAIN_CAPTURE" 2>/dev/null
wait "$CAPTURE" "$PLAIN_CAPTURE" 2>/dev/null
e2e_check "the capture of the plain port shows the password sent there in the clear" \
  test "$(grep -caF "${FLEET_PASSWORD[gravlok-admin]}" "$TLS/plain.pcap")" -gt 0
size=$(stat -c %s "$TLS/engine.pcap" 2>/dev/null || echo 0)
e2e_check "the capture of the TLS ports holds the links' traffic ($size bytes)" test "$size" -gt 20000
for h in $FLEET_MEMBERS; do
  e2e_check "no password of $h in the clear on the wire" \
    test "$(grep -caF "${FLEET_PASSWORD[$h]}" "$TLS/engine.pcap")" = 0
done
e2e_check "nor the members' user names" test "$(grep -caE 'AUTH|h1.*CHANGE|gvk:r:' "$TLS/engine.pcap")" = 0

e2e_finish
