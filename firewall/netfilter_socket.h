// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The one conversation with the kernel's packet filter: a transaction sent in
// one write, then its acknowledgements. Plain system calls, so that the
// per-block programs need no shared library.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "common/unique_fd.h"

struct nlmsghdr;

namespace gvk::firewall {

class NetfilterSocket {
 public:
  NetfilterSocket();

  // Sends one transaction (netlink messages that each ask for an
  // acknowledgement, framed as a batch); 0 when the kernel took it whole,
  // else the errno of the first message it refused, and nothing changed.
  int commit(std::span<const uint8_t> transaction, size_t acknowledged_messages);

  // Sends one request (a single message) and hands each message of its
  // answer to visit: every part of a dump up to its end, or the one message
  // of a plain request. 0, or the errno the kernel answered with; EINTR when
  // the packet filter changed during the dump, whose parts may then not fit
  // together.
  int ask(std::span<const uint8_t> request, const std::function<void(const nlmsghdr&)>& visit);

 private:
  UniqueFd fd_;
  int open_error_ = 0;
  uint32_t port_ = 0;
};

// Whether the table's chains hold their rules and nothing else (a chain
// missing, flushed or added to by hand does not), asked with the dump
// of chain_rules_query (ruleset.h): a set element drops nothing without them.
bool drop_rules_in_place(NetfilterSocket& socket, std::span<const uint8_t> rules_query);

}  // namespace gvk::firewall
