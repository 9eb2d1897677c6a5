// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The kernel's hold follows the configuration: after every read of it, the
// port policy goes to the firewall program (HoldFW) on its standard input,
// without a shell, and the daemon waits for its word. The daemon never
// changes the packet filter itself. When the program fails, the daemon
// judges every datagram as before; only the kernel's head start is lost.
#include <functional>
#include <string>

#include "common/activity_log.h"
#include "gravlok/port_policy.h"

namespace gvk {

class KernelHold {
 public:
  // Runs the program with the policy's text on its standard input; empty
  // when it ended with status 0, else why not.
  using Loader = std::function<std::string(const PortPolicy& policy)>;

  enum class State { off, on, failed };

  explicit KernelHold(std::string program);
  void set_loader(Loader loader) { loader_ = std::move(loader); }

  // Puts the hold in the policy's state ("KH on": the compiled tables; off:
  // none). Off, the program runs only to take away a hold that this daemon
  // loaded, or at the first call one left by an earlier run (when the
  // program is there at all). False when the program failed; the log says why.
  bool follow(const PortPolicy& policy, ActivityLog& log);

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] const std::string& failure() const { return failure_; }

 private:
  std::string program_;
  Loader loader_;
  State state_ = State::off;
  bool in_place_ = false;  // a hold of ours may be in the kernel
  bool first_ = true;
  std::string failure_;
};

// The production loader: the program started by posix_spawn() with the text
// in an anonymous file as its standard input, and waited for.
std::string run_hold_program(const std::string& program, const PortPolicy& policy);

}  // namespace gvk
