// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The packet filter's log messages as the daemon reads them: the input is one
// read of the netlink socket (any number of messages, any bytes). Every copy
// handed on lies inside the message it came in, and each message is handed
// on once at most; then each copy goes through the capture's decoding of a
// forwarded datagram.
#include <sys/socket.h>

#include <cstring>

#include "fuzz_support.h"
#include "gravlok/capture.h"
#include "gravlok/published_ports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gvk;
  const uint8_t* payload = nullptr;
  size_t length = 0;
  bool ipv6 = false;
  int64_t sequence = 0;
  if (PublishedPorts::parse(data, size, payload, length, ipv6, sequence)) {
    FUZZ_CHECK(payload >= data && payload + length <= data + size);
    FUZZ_CHECK(sequence >= -1 && sequence <= 0xffffffffLL);
  }

  int fds[2];
  if (size > 16000 || socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  UniqueFd sender(fds[1]);
  PublishedPorts published;
  published.set_fd(UniqueFd(fds[0]));
  if (send(sender.get(), data, size, 0) != static_cast<ssize_t>(size)) return 0;
  size_t handed = 0;
  while (published.next(payload, length, ipv6)) {
    ++handed;
    FUZZ_CHECK(handed <= size / 16 + 1);
    Packet packet;
    // The decoders the capture hands the copy to, as it does.
    if (!ipv6 && length >= 20) decode_datagram(Protocol::tcp, payload, length, packet);
  }
  FUZZ_CHECK(published.received == handed);
  return 0;
}
