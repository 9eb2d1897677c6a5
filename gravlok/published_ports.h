// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Datagrams to a published port: the first datagram of each new flow that
// the host forwards after destination NAT, which the raw sockets never see.
// The packet filter (gravlok's table, chain forward) hands a copy of each to
// the daemon over nfnetlink_log, written back to the destination address and
// port it arrived with, so that it is judged as a datagram to the host.
//
// Bounded under a flood: the kernel queues at most the socket's buffer and
// drops the rest; the log's sequence numbers tell how many went, and the
// loop takes one datagram per pass, as from each raw socket.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/unique_fd.h"
#include "gravlok/packet.h"

namespace gvk {

class PublishedPorts {
 public:
  // Binds the log group. False when the kernel refuses (no nfnetlink_log,
  // another listener of the group, no privilege); why() then tells.
  bool open(uint16_t group = kPublishedPortsLogGroup);
  // A test's socket, which hands the messages as the kernel writes them.
  void set_fd(UniqueFd fd);
  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] const std::string& why() const { return why_; }

  // The next datagram (from its IP header on; ipv6 tells which), reading the
  // socket when nothing is buffered; false when it had nothing (and is then
  // marked not readable until a wait says otherwise).
  bool next(const uint8_t*& bytes, size_t& length, bool& ipv6);
  bool may_be_readable = true;

  // Datagrams handed on, and those the kernel could not queue.
  uint64_t received = 0;
  uint64_t lost = 0;

  // One message of the log as read from the socket: its payload and family,
  // and its sequence number when it has one. False for any other message.
  static bool parse(const uint8_t* message, size_t length, const uint8_t*& payload, size_t& payload_length,
                    bool& ipv6, int64_t& sequence);

 private:
  void count_sequence(int64_t sequence);

  UniqueFd fd_;
  std::string why_;
  alignas(8) uint8_t buffer_[16384] = {};
  size_t filled_ = 0, at_ = 0;
  int64_t next_sequence_ = -1;
};

}  // namespace gvk
