// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/hold_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "firewall/command_support.h"
#include "firewall/hold_ruleset.h"
#include "firewall/netfilter_socket.h"
#include "gravlok/port_policy.h"

namespace gvk::firewall {

namespace {

constexpr const char* kProgram = "HoldFW";

// The whole input, or none when it cannot be read or is too long to be a policy.
bool read_all(int fd, std::string& text) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "%s: cannot read the policy: %s\n", kProgram, std::strerror(errno));
      return false;
    }
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > kMaxPolicyBytes) {
      std::fprintf(stderr, "%s: the policy is longer than %zu bytes\n", kProgram, kMaxPolicyBytes);
      return false;
    }
  }
}

}  // namespace

int hold_fw(int argc, const char* const*, int input_fd) {
  if (argc != 1) return usage("HoldFW < policy");
  std::string text;
  if (!read_all(input_fd, text)) return kUsage;
  std::string why;
  const std::optional<PortPolicy> policy = PortPolicy::parse(text, &why);
  if (!policy) {
    std::fprintf(stderr, "%s: refused policy: %s\n", kProgram, why.c_str());
    return kUsage;
  }
  return guarded(kProgram, [&] {
    const HoldTransaction transaction = hold_transaction(*policy);
    NetfilterSocket socket;
    const int error = socket.commit(
        {reinterpret_cast<const uint8_t*>(transaction.bytes.data()), transaction.bytes.size()},
        transaction.acknowledged_messages);
    return error != 0 ? refused(kProgram, error) : kDone;
  });
}

}  // namespace gvk::firewall
