// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// gravlok-ctl: the administrator's command. Talks to the running daemon over
// its control socket (status, list, block, unblock), checks a configuration
// file without a daemon, and decodes a record file.
#include <chrono>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "common/layout.h"

namespace gvk {

// Exit statuses of gravlok-ctl.
constexpr int kCtlSuccess = 0;
constexpr int kCtlFailure = 1;     // the request failed, or its answer was cut short or never came
constexpr int kCtlUsage = 2;       // the command line itself is wrong
constexpr int kCtlNotRunning = 3;  // no daemon answers on the control socket
constexpr int kCtlRefused = 4;     // the daemon (or the socket's mode) refused the request
constexpr int kCtlNotBlocked = 5;  // unblock of an address that is not blocked
// check-config: the file has warnings only (1), or errors (2).
constexpr int kCtlConfigWarnings = 1;
constexpr int kCtlConfigErrors = 2;

// How long the command waits for the daemon while nothing comes: for a
// busy channel to take it, or for the next part of the answer. The daemon
// answers within a second; this covers a machine under load.
constexpr std::chrono::seconds kAnswerWait{10};

enum class AskFailure {
  none,
  not_running,  // no control socket, or nobody listens on it
  refused,      // the socket's mode keeps the caller out
  busy,         // the channel took no new connection within the wait
  other,        // no answer within the wait, a lost connection, ...
};

struct DaemonAnswer {
  std::string text;  // the whole answer as it came, when failure is none
  AskFailure failure = AskFailure::none;
  std::string why;  // when failure is not none
};

// Sends one request line to the daemon at the control socket and returns its
// answer. A busy channel is tried again until the wait has passed without a
// connection; an answer may take as long as it keeps coming.
DaemonAnswer ask_daemon(const std::string& socket_path, std::string_view request,
                        std::chrono::milliseconds wait = kAnswerWait);

// The whole command: args are the words after the program name.
int run_ctl(const Layout& layout, std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace gvk
