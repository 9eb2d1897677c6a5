// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// What the kernel knows of the host's own traffic, for a datagram that the
// high-port rule would block: whether connection tracking has it in the
// answer direction of a flow the host opened ("RA flows"), and whether a
// socket of the host would take it ("AP auto"). Asked one datagram at a time,
// only when the rule would fire otherwise, so a datagram that no rule judges
// costs nothing more; nothing is kept between questions, so no answer is stale.
//
// A question the kernel does not answer (no permission, no tracking, a
// timeout) answers no: the datagram is judged as without the directive.
#include <cstdint>

#include "common/unique_fd.h"
#include "gravlok/packet.h"

namespace gvk {

class OwnTraffic {
 public:
  virtual ~OwnTraffic() = default;
  // A TCP segment or UDP datagram whose flow the host opened: the tracked
  // flow's original direction runs from the datagram's destination to its source.
  virtual bool answers_host_flow(const Packet& p) = 0;
  // A TCP or UDP socket of the host that the kernel would hand the datagram
  // to: a listening one, a bound one, or the connection it belongs to.
  virtual bool socket_takes(const Packet& p) = 0;
};

// Over netlink: connection tracking's table (NETLINK_NETFILTER) and the
// socket diagnostics (NETLINK_SOCK_DIAG), each socket opened at its first
// question and kept.
class KernelOwnTraffic final : public OwnTraffic {
 public:
  bool answers_host_flow(const Packet& p) override;
  bool socket_takes(const Packet& p) override;

 private:
  UniqueFd conntrack_;
  UniqueFd sock_diag_;
  uint32_t sequence_ = 0;
};

// The kernel's answers parsed, for the tests: a conntrack entry (the payload
// after the netfilter header) and whether its original direction starts at
// the datagram's destination, on its destination port, towards its source.
bool entry_opened_by_host(const uint8_t* attributes, size_t length, const Packet& p);

}  // namespace gvk
