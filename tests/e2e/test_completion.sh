#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# gravlok-ctl's bash completion: the commands, each command's options, the
# addresses blocked now for unblock and list (from a gravlok-ctl of the test
# that lists two), and nothing from a daemon that does not answer.
source "$(dirname "$0")/lib.sh"
e2e_require bash

WORK=$(mktemp -d /tmp/gvk-completion.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
cat >"$WORK/gravlok-ctl" <<'EOS'
#!/bin/sh
[ "$1" = list ] || exit 3
printf '%s\n' "198.51.100.7     7135s left  since 2026-12-16 09:06:02  [BP port 23]" \
  "2001:db8:1:2::/64  7200s left  since 2026-12-16 09:07:00  [administrator]" "(damaged record)"
EOS
chmod 0755 "$WORK/gravlok-ctl"

# complete WORD...: the completions of the last word, sorted, on one line.
complete_words() {
  PATH="$WORK:$PATH" bash -c '
    source "$1"; shift
    COMP_WORDS=(gravlok-ctl "$@"); COMP_CWORD=$#
    _gravlok_ctl
    [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' sh "$E2E_SOURCE_DIR/dist/gravlok-ctl.bash-completion" "$@"
}
expect() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  [ "$got" = "$want" ] || { echo "  completing '$*': got '$got', want '$want'"; return 1; }
}

e2e_check "the commands from nothing" \
  expect "--help --json --version block check-config dump dump6 fleet list status unblock " ""
e2e_check "a command from its first letters" expect "dump dump6 " "du"
e2e_check "status takes --json" expect "--json " status ""
e2e_check "block takes --force" expect "--force " block ""
e2e_check "unblock offers the blocked keys" expect "198.51.100.7 2001:db8:1:2::/64 " unblock ""
e2e_check "list offers --json and the blocked keys" expect "--json 198.51.100.7 2001:db8:1:2::/64 " list ""
e2e_check "after --json too" expect "198.51.100.7 " --json list 198
e2e_check "fleet's orders" expect "--json distrust pardon trust " fleet ""
e2e_check "check-config's options" expect "--errors-only " check-config --e
e2e_check "the shell finds the function for gravlok-ctl" \
  bash -c 'source "$1"; complete -p gravlok-ctl | grep -q _gravlok_ctl' sh "$E2E_SOURCE_DIR/dist/gravlok-ctl.bash-completion"
rm "$WORK/gravlok-ctl"
e2e_check "without an answer, unblock offers nothing" expect "" unblock ""
e2e_finish
