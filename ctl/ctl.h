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
constexpr int kCtlFailure = 1;  // the daemon does not run, refused, or the request failed
constexpr int kCtlUsage = 2;    // the command line itself is wrong
// check-config: the file has warnings only (1), or errors (2).
constexpr int kCtlConfigWarnings = 1;
constexpr int kCtlConfigErrors = 2;

// How long the command waits for the daemon's answer. The daemon answers
// within a second; this covers a machine under load.
constexpr std::chrono::seconds kAnswerWait{10};

// Sends one request line to the daemon at the control socket and returns its
// whole answer; none (and why) when the daemon cannot be reached or does not answer.
std::optional<std::string> ask_daemon(const std::string& socket_path, std::string_view request, std::string& why,
                                      std::chrono::milliseconds wait = kAnswerWait);

// The whole command: args are the words after the program name.
int run_ctl(const Layout& layout, std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace gvk
