#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# The units' sandbox: systemd rates both units 2.5 or better, and both
# daemons do their work with exactly the capabilities their unit leaves them
# and a system read-only but for the unit's write paths (these machines have
# no systemd, so setpriv sets the same bounding set, no inheritable or ambient
# capability and no new privileges, and a mount namespace of the starter's
# own stands in for ProtectSystem=strict, ReadWritePaths and PrivateTmp, the
# unit's "+" ExecStartPre commands run before it). gravlok may write its data
# files but not its programs, the firewall commands or its configuration; it
# blocks a scan through the firewall commands it starts, and the resolver it
# starts caches the scanner's name; dns-skelk resolves with none.
source "$(dirname "$0")/lib.sh"
e2e_require nmap nft setpriv

UNITS=$E2E_SOURCE_DIR/dist

# --- The exposure score ------------------------------------------------------------
# "→ Overall exposure level for gravlok.service: 2.1 OK 🙂" -> 2.1
exposure_of() {
  systemd-analyze security --offline=yes "$UNITS/$1" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9][0-9.]*\) .*/\1/p'
}
at_most() { [ -n "$1" ] && awk -v v="$1" -v limit="$2" 'BEGIN { exit !(v <= limit) }'; }
if command -v systemd-analyze >/dev/null; then
  for unit in gravlok.service gravlok-firewall.service dns-skelk.service; do
    score=$(exposure_of "$unit")
    e2e_check "$unit exposure ${score:-unknown} is at most 2.5" at_most "$score" 2.5
  done
else
  echo "NOTE: systemd-analyze is not installed; exposure not rated"
fi

# --- The capability set each unit leaves --------------------------------------------
# The unit's CapabilityBoundingSet as setpriv names: "net_raw net_admin".
caps_of_unit() {
  sed -n 's/^CapabilityBoundingSet=//p' "$UNITS/$1" | tr ' ' '\n' | sed -n 's/^CAP_//p' |
    tr 'A-Z' 'a-z'
}
# The hexadecimal mask of capability names, numbered as setpriv lists them.
mask_of() {
  local -A number
  local name i=0 mask=0
  while read -r name; do number[$name]=$i; i=$((i + 1)); done < <(setpriv --list-caps)
  for name in "$@"; do mask=$((mask | (1 << number[$name]))); done
  printf '%016x' "$mask"
}
# The unit's ReadWritePaths (all its lines), and /var/run: in the test's
# namespace that is a directory of its own, where on a real system it leads
# to /run. A path with a leading "-" may be missing.
write_paths_of_unit() { echo "$(sed -n 's/^ReadWritePaths=//p' "$UNITS/$1" | tr '\n' ' ') /var/run"; }
# The unit's ExecStartPre commands that run outside the sandbox ("+"), as
# shell lines ("$$" is systemd's "$").
privileged_pre_commands_of_unit() { sed -n 's/^ExecStartPre=+//p' "$UNITS/$1" | sed 's/\$\$/$/g'; }
# A starter that runs PROGRAM as the unit would: first the unit's "+"
# ExecStartPre commands, then PROGRAM as root with only the unit's
# capabilities, none inheritable or ambient, no new privileges, umask 0077,
# a private /tmp, and in a mount namespace of its own the system read-only
# (/, /usr, /etc, /var and everything below them) but for the unit's write
# paths.
write_starter() {
  local unit=$1 program=$2 starter=$3 bounding=-all name
  for name in $(caps_of_unit "$unit"); do bounding="$bounding,+$name"; done
  cat >"$starter" <<EOS
#!/bin/sh
$(privileged_pre_commands_of_unit "$unit")
umask 077
exec unshare -m --propagation private sh -ec '
  writable=
  for p in \$1; do
    case \$p in -*) p=\${p#-}; [ -e "\$p" ] || continue ;; esac
    writable="\$writable \$p"
  done
  shift
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  for p in \$writable; do mount --bind "\$p" "\$p"; done
  resolved=\$(for p in \$writable; do realpath "\$p"; done)
  findmnt -rn -o TARGET | while read -r m; do
    case \$m in / | /usr | /usr/* | /etc | /etc/* | /var | /var/*) ;; *) continue ;; esac
    for p in \$resolved; do case \$m in "\$p" | "\$p"/*) continue 2 ;; esac; done
    mount -o remount,bind,ro "\$m"
  done
  exec setpriv --bounding-set=$bounding --inh-caps=-all --ambient-caps=-all --no-new-privs "\$@"
' sh "$(write_paths_of_unit "$unit")" $program "\$@"
EOS
  chmod 0755 "$starter"
}
# "CapEff CapBnd NoNewPrivs" of a process.
privileges_of() {
  awk '/^CapEff:/ { e = $2 } /^CapBnd:/ { b = $2 } /^NoNewPrivs:/ { n = $2 }
       END { print e, b, n }' "/proc/$1/status"
}

e2e_check "gravlok.service keeps exactly CAP_NET_RAW, CAP_NET_ADMIN and CAP_SYS_NICE" \
  test "$(caps_of_unit gravlok.service | sort | tr '\n' ' ')" = "net_admin net_raw sys_nice "
e2e_check "dns-skelk.service keeps no capability" test -z "$(caps_of_unit dns-skelk.service)"
e2e_check "gravlok-firewall.service keeps exactly CAP_NET_ADMIN" test "$(caps_of_unit gravlok-firewall.service)" = net_admin

# --- gravlok blocks a scan with its unit's capabilities ------------------------------
e2e_setup
printf '%s scanner.example.net\n' "$E2E_ATTACKER_ADDRESS" >>"$E2E_WORK/hosts"
e2e_install_system || { e2e_fail "make install into the namespace"; e2e_finish; }
e2e_write /sbin/gravlok/gravlok.conf <<'EOF_CONF'
MA 192.0.2.10
SP 53
BP 23
EOF_CONF
write_starter gravlok.service /sbin/gravlok/gravlok "$E2E_WORK/gravlok-sandboxed"
write_starter dns-skelk.service /sbin/gravlok/dns-skelk "$E2E_WORK/dns-skelk-sandboxed"
write_starter gravlok.service /bin/touch "$E2E_WORK/touch-as-gravlok"

# A first start: none of the data files is there yet.
e2e_inside rm -f /sbin/gravlok/blacklist /sbin/gravlok/state /sbin/gravlok/gravlok.stats /sbin/gravlok/blacklist6 \
  /sbin/gravlok/state6
e2e_inside rm -rf /sbin/gravlok/dns6
# PATH and whether gravlok's sandbox may write it: its data, its logs and its
# run-time files, but none of the programs it or root runs next, nor its
# configuration, nor a new file beside them.
SANDBOX_CASES="/sbin/gravlok/blacklist writable
/sbin/gravlok/state writable
/sbin/gravlok/gravlok.stats writable
/sbin/gravlok/dns/probe writable
/sbin/gravlok/blacklist6 writable
/sbin/gravlok/state6 writable
/sbin/gravlok/dns6/probe writable
/var/log/probe writable
/var/run/probe writable
/sbin/gravlok/BlockIP read-only
/sbin/gravlok/UnBlockIP read-only
/sbin/gravlok/BlockIP6 read-only
/sbin/gravlok/UnBlockIP6 read-only
/sbin/gravlok/InitFW read-only
/sbin/gravlok/RestoreFW read-only
/sbin/gravlok/gravlok read-only
/sbin/gravlok/dns-skelk read-only
/sbin/gravlok/gravlok-ctl read-only
/sbin/gravlok/gravlok.conf read-only
/sbin/gravlok/probe read-only
/usr/share/gvk-probe read-only
/etc/gvk-probe read-only"
writable_for_gravlok() { e2e_victim "$E2E_WORK/touch-as-gravlok" "$1" 2>/dev/null; }
read_only_for_gravlok() { ! writable_for_gravlok "$1"; }
while read -r path expected; do
  if [ "$expected" = writable ]; then
    e2e_check "gravlok's sandbox may write $path" writable_for_gravlok "$path"
  else
    e2e_check "gravlok's sandbox may not write $path" read_only_for_gravlok "$path"
  fi
done <<<"$SANDBOX_CASES"
e2e_inside rm -f /sbin/gravlok/dns/probe /sbin/gravlok/dns6/probe /var/log/probe /var/run/probe /sbin/gravlok/probe \
  /usr/share/gvk-probe /etc/gvk-probe
e2e_check "the first start made the data files, root's only" \
  test "$(e2e_inside stat -c '%a %s' /sbin/gravlok/blacklist /sbin/gravlok/state /sbin/gravlok/gravlok.stats \
    /sbin/gravlok/blacklist6 /sbin/gravlok/state6 | sort -u)" = "600 0"

E2E_GRAVLOK=$E2E_WORK/gravlok-sandboxed e2e_start_gravlok ||
  { e2e_fail "gravlok started with its unit's capabilities"; e2e_finish; }
e2e_check "gravlok runs with exactly its unit's capabilities and no new privileges" \
  test "$(privileges_of "$E2E_GRAVLOK_PID")" = \
  "$(mask_of net_raw net_admin sys_nice) $(mask_of net_raw net_admin sys_nice) 1"

in_set() { e2e_victim nft list set inet gravlok blocked 2>/dev/null | grep -qw "$1"; }
e2e_attacker nmap -sS -Pn -n --max-retries 0 -p 20-25,80 "$E2E_VICTIM_ADDRESS" >/dev/null 2>&1
e2e_check "the scan puts the attacker into the set" e2e_wait 10 in_set "$E2E_ATTACKER_ADDRESS"
e2e_check "and the block is logged" \
  e2e_wait 5 e2e_inside grep -q "Blocked $E2E_ATTACKER_ADDRESS" /var/log/gravlok
stored() { e2e_inside /sbin/gravlok/gravlok-ctl dump | grep -qw "$1"; }
e2e_check "and stored in the blacklist, written from inside the sandbox" \
  e2e_wait 5 stored "$E2E_ATTACKER_ADDRESS"
# The control socket, made inside the sandbox, serves gravlok-ctl.
e2e_check "gravlok-ctl unblock reaches the sandboxed daemon" \
  e2e_inside /sbin/gravlok/gravlok-ctl unblock "$E2E_ATTACKER_ADDRESS"
not_in_set() { ! in_set "$1"; }
e2e_check "whose UnBlockIP takes the attacker out of the set" e2e_wait 10 not_in_set "$E2E_ATTACKER_ADDRESS"
cached() { e2e_inside grep -q "$1" /sbin/gravlok/dns/192/0/2; }
e2e_check "the resolver gravlok started cached the scanner's name" e2e_wait 10 cached scanner.example.net

# --- dns-skelk resolves with no capability -----------------------------------------
printf '192.0.2.33 other.example.net\n' >>"$E2E_WORK/hosts"
e2e_check "dns-skelk with no capability resolves an address" \
  e2e_victim "$E2E_WORK/dns-skelk-sandboxed" 192.0.2.33
e2e_check "and caches its name" e2e_wait 5 cached other.example.net
e2e_victim "$E2E_WORK/dns-skelk-sandboxed" >/dev/null
e2e_check "the dns-skelk daemon starts with no capability" \
  e2e_wait 5 e2e_inside test -s /var/run/dns-skelk.pid
skelk_pid=$(e2e_read /var/run/dns-skelk.pid)
[ -n "$skelk_pid" ] && E2E_PIDS+=("$skelk_pid")
e2e_check "and runs with no capability and no new privileges" \
  test "$(privileges_of "$skelk_pid")" = "$(mask_of) $(mask_of) 1"

e2e_finish
