# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# What the conformance tables share, sourced after lib.sh: a socket of the
# test that hears what a program sends it (a notify socket, a journal), and
# the check of what it heard.

RECORDER=$E2E_SOURCE_DIR/tests/tools/datagram_recorder.py
RECORDERS=()
listening() {  # NAME SOCKET
  e2e_inside mkdir -p "$(dirname "$2")"
  # nsenter runs the recorder itself, so that its pid is the one ended.
  nsenter --mount="/proc/$E2E_HOLDER/ns/mnt" --net="/run/netns/$E2E_VICTIM" -- \
    python3 "$RECORDER" "$2" "$E2E_WORK/$1.heard" >/dev/null 2>&1 &
  RECORDERS+=("$!:$2"); E2E_PIDS+=("$!")
  e2e_wait 5 test -e "$E2E_WORK/$1.heard.ready"
}
heard() {  # NAME LINE...: one datagram held every line
  python3 - "$E2E_WORK/$1.heard" "${@:2}" <<'EOP'
import json, sys
wanted = sys.argv[2:]
for line in open(sys.argv[1]):
    lines = json.loads(line)["data"].split("\n")
    if all(w in lines for w in wanted):
        sys.exit(0)
sys.exit(1)
EOP
}
# Between rows: every socket of the test gone.
stop_listening() {
  local recorder
  for recorder in "${RECORDERS[@]}"; do kill "${recorder%%:*}" 2>/dev/null; e2e_inside rm -f "${recorder#*:}"; done
  RECORDERS=()
}
