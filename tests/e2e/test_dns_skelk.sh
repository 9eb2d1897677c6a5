#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# dns-skelk end to end: the built program, one-shot and daemon, inside
# throwaway network, mount and pid namespaces. There /sbin/gravlok is an
# overlay, /var/log and /var/run are fresh directories and the resolver
# answers from a hosts file of ours only; nothing outside is touched, and
# everything started inside ends with the pid namespace.
set -u

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root"
  exit 77
fi
for tool in unshare mount dd cmp stat ip dnsmasq getent; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool missing"
    exit 77
  fi
done
if ! grep -qw overlay /proc/filesystems; then
  echo "SKIP: no overlay file system"
  exit 77
fi

source_dir=${GRAVLOK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
build_dir=${GRAVLOK_BUILD_DIR:-$source_dir/build}
program=$build_dir/bin/dns-skelk
if [ ! -x "$program" ]; then
  echo "FAIL: no built program at $program"
  exit 1
fi

work=$(mktemp -d /tmp/dns-skelk-e2e.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT

unshare --net --mount --pid --fork --mount-proc \
  bash "$source_dir/tests/e2e/dns_skelk_inside.sh" "$program" "$work"
