#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# datagram_recorder.py SOCKET OUT [PIDFILE]: binds a UNIX datagram socket at
# SOCKET (a service manager's notify socket, or a journal's) and appends one
# JSON line per datagram to OUT: when it came (monotonic seconds), the
# sender's pid, the datagram as text, and, with PIDFILE, what that file held
# when it came. Writes OUT.ready once it listens; runs until killed.
import json
import os
import socket
import struct
import sys
import time

path, out = sys.argv[1], sys.argv[2]
pid_file = sys.argv[3] if len(sys.argv) > 3 else None
try:
    os.unlink(path)
except FileNotFoundError:
    pass
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
s.bind(path)
os.chmod(path, 0o666)
open(out + ".ready", "w").close()
with open(out, "a", buffering=1) as log:
    while True:
        data, ancillary, _, _ = s.recvmsg(65536, socket.CMSG_SPACE(12))
        pid = None
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = struct.unpack("iII", value[:12])[0]
        entry = {"t": time.monotonic(), "pid": pid, "data": data.decode("utf-8", "replace")}
        if pid_file:
            try:
                with open(pid_file) as f:
                    entry["pid_file"] = f.read().strip()
            except OSError:
                entry["pid_file"] = None
        log.write(json.dumps(entry) + "\n")
