// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/kernel_hold.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "common/unique_fd.h"

// Hands the port policy to an external program that loads the kernel's hold, then compares the
// sources the kernel held with those the daemon blocked. follow() runs the loader and sets state_.
// While that is on, ask_for_account() clears the old answer file and starts the reporter, and
// later calls of take_account() look for the new file, parse it and settle it in account_.
// waiting_seconds_ ties the two together, since no second ask starts while an answer is awaited.
// younger_left_ carries unsettled holds over to the next ask.
extern char** environ;

namespace gvk {

namespace {

// An answer that has not come in this time will not come (HoldFW failed).
constexpr int kAnswerWaitSeconds = 50;

std::string file_text(const std::string& path) {
  std::string text;
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return text;
  // Grown once, not by doubling: a report of every held source is a megabyte.
  struct stat st {};
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    text.reserve(static_cast<size_t>(st.st_size));
  char chunk[16384];
  for (ssize_t n; (n = read(fd.get(), chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

template <typename Count>
bool read_count(std::string_view text, Count& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<HoldReport> parse_hold_report(std::string_view text) {
  HoldReport report;
  report.seen.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  bool holds = false;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view keyword = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    if (keyword == "holds") {
      if (!read_count(value, report.holds)) return std::nullopt;
      holds = true;
    } else if (keyword == "drops") {
      if (!read_count(value, report.drops)) return std::nullopt;
    } else if (keyword == "seen") {
      const size_t blank = value.find(' ');
      const auto address = Ipv4Address::parse(value.substr(0, blank));
      HoldReport::Seen seen{};
      if (!address || blank == std::string_view::npos || !read_count(value.substr(blank + 1), seen.age_ms))
        return std::nullopt;
      seen.address = *address;
      report.seen.push_back(seen);
    } else if (keyword == "seen6") {
      const size_t blank = value.find(' ');
      const auto address = Ipv6Address::parse(value.substr(0, blank));
      HoldReport::Seen6 seen{};
      if (!address || blank == std::string_view::npos || !read_count(value.substr(blank + 1), seen.age_ms))
        return std::nullopt;
      seen.address = *address;
      report.seen6.push_back(seen);
    } else {
      return std::nullopt;
    }
  }
  if (!holds) return std::nullopt;
  return report;
}

namespace {

// One family's sources of a report: one settled at the last report stays
// settled, one held too lately waits for the next report, the rest are
// counted now. Returns the family's sources settled as of this report.
template <class Seen, class Blocked, class Address, class Saw>
std::vector<Address> settle_family(const std::vector<Seen>& reported, const std::vector<Address>& before,
                                   const Blocked& blocked, HoldAccount::Settled& settled,
                                   std::optional<Address>& first_unconfirmed, uint64_t& confirmed, const Saw& saw) {
  std::vector<Address> now;
  now.reserve(reported.size());
  for (const Seen& seen : reported) {
    if (std::binary_search(before.begin(), before.end(), seen.address)) {
      now.push_back(seen.address);
      continue;
    }
    if (seen.age_ms < HoldAccount::kSettleAfterMs) {
      settled.younger_left = true;
      continue;
    }
    now.push_back(seen.address);
    ++settled.held;
    if (blocked(seen.address)) {
      ++confirmed;
    } else if (!saw(seen.address)) {
      ++settled.unseen;
    } else {
      ++settled.unconfirmed;
      if (!first_unconfirmed) first_unconfirmed = seen.address;
    }
  }
  std::sort(now.begin(), now.end());
  now.erase(std::unique(now.begin(), now.end()), now.end());
  now.shrink_to_fit();  // kept until the next report
  return now;
}

}  // namespace

HoldAccount::Settled HoldAccount::settle(const HoldReport& report, const std::function<bool(Ipv4Address)>& blocked,
                                         const Blocked6& blocked6, const Seen& seen) {
  Settled settled;
  uint64_t newly_confirmed = 0;
  // A source gone from the kernel's list and held again later is a new hold.
  settled_ = settle_family(report.seen, settled_, blocked, settled, settled.first_unconfirmed, newly_confirmed,
                           [&](Ipv4Address a) { return !seen || seen(a); });
  settled6_ = settle_family(
      report.seen6, settled6_, [&](const Ipv6Address& a) { return blocked6 && blocked6(a); }, settled,
      settled.first_unconfirmed6, newly_confirmed, [](const Ipv6Address&) { return true; });
  unseen += settled.unseen;
  held += settled.held;
  hour_held += settled.held;
  confirmed += newly_confirmed;
  hour_confirmed += newly_confirmed;
  return settled;
}

void KernelHold::ask_for_account(uint64_t port_rule_verdicts) {
  // A negative waiting_seconds_ means no answer is awaited; from 0 up, one is, and a new ask would
  // delete its file.
  if (report_path_.empty() || !reporter_ || state_ != State::on || waiting_seconds_ >= 0) return;
  if (port_rule_verdicts == verdicts_asked_ && !loaded_since_ask_ && !younger_left_) return;
  // An answer of an earlier ask is never taken for this one's.
  if (unlink(report_path_.c_str()) != 0 && errno != ENOENT) return;
  // The fields below change only after a successful start, so a failed one leaves the reason for
  // asking in place.
  if (!reporter_()) return;  // tried again at the next minute
  verdicts_asked_ = port_rule_verdicts;
  loaded_since_ask_ = false;
  waiting_seconds_ = 0;
}

void KernelHold::take_account(ActivityLog& log, const std::function<bool(Ipv4Address)>& blocked,
                              const HoldAccount::Blocked6& blocked6, const HoldAccount::Seen& seen) {
  if (waiting_seconds_ < 0) return;
  const std::string text = file_text(report_path_);
  if (text.empty()) {
    if (++waiting_seconds_ >= kAnswerWaitSeconds) waiting_seconds_ = -1;
    return;
  }
  waiting_seconds_ = -1;
  const std::optional<HoldReport> report = parse_hold_report(text);
  if (!report) return;
  const HoldAccount::Settled settled = account_.settle(*report, blocked, blocked6, seen);
  counted_holds_ = report->holds;
  younger_left_ = settled.younger_left;
  if (settled.unconfirmed > 0)
    log.log_activity_format("The kernel held %llu sources that gravlok did not block (%s the first): the two disagreed",
                            static_cast<unsigned long long>(settled.unconfirmed),
                            settled.first_unconfirmed ? settled.first_unconfirmed->text().c_str()
                                                      : settled.first_unconfirmed6->text().c_str());
}

void KernelHold::log_hourly_summary(ActivityLog& log) {
  if (state_ == State::on || account_.hour_held > 0)
    log.log_activity_format("  ->  Kernel holds: %llu, confirmed by gravlok: %llu",
                            static_cast<unsigned long long>(account_.hour_held),
                            static_cast<unsigned long long>(account_.hour_confirmed));
  // Only the hourly counts restart; held and confirmed keep running.
  account_.hour_held = account_.hour_confirmed = 0;
}

// The default loader captures this and reads program_ when called, so the object must stay where
// it was built while that loader is in use.
KernelHold::KernelHold(std::string program, std::string report_path)
    : program_(std::move(program)),
      loader_([this](const PortPolicy& policy) { return run_hold_program(program_, policy); }),
      report_path_(std::move(report_path)) {}

bool KernelHold::follow(const PortPolicy& policy, ActivityLog& log) {
  const bool first = first_;
  first_ = false;
  if (!policy.kernel_hold && !in_place_ && (!first || access(program_.c_str(), X_OK) != 0)) {
    state_ = State::off;
    return true;
  }
  // A policy the kernel's tables cannot take leaves no hold at all: an old
  // one would hold by rules the daemon no longer judges by.
  const std::string refusal = policy.kernel_hold ? policy.hold_refusal() : std::string();
  PortPolicy none;
  const std::string why = refusal.empty() ? loader_(policy) : loader_(none);
  if (why.empty() && !refusal.empty()) {
    in_place_ = false;
    state_ = State::failed;
    failure_ = refusal;
    log.log_activity_format("Cannot load the kernel hold: %s; datagrams are judged by gravlok alone", refusal.c_str());
    return false;
  }
  if (why.empty()) {
    if (const std::optional<HoldCounts> counts = policy.kernel_hold ? read_counts() : std::nullopt)
      counted_holds_ = counts->holds;
    loaded_since_ask_ = loaded_since_ask_ || policy.kernel_hold;
    in_place_ = policy.kernel_hold;
    state_ = policy.kernel_hold ? State::on : State::off;
    failure_.clear();
    return true;
  }
  // Whatever the program left, a hold may be in place; the next reload tries again.
  in_place_ = true;
  state_ = State::failed;
  failure_ = why;
  log.log_activity_format("Cannot load the kernel hold: %s; datagrams are judged by gravlok alone", why.c_str());
  return false;
}

std::string run_hold_program(const std::string& program, const PortPolicy& policy) {
  const UniqueFd text(memfd_create("gravlok-port-policy", MFD_CLOEXEC));
  if (!text) return std::string("cannot hand over the policy: ") + std::strerror(errno);
  const std::string serialized = policy.serialize();
  // write() may take only part of the text, so the loop goes on from what was done.
  for (size_t done = 0; done < serialized.size();) {
    const ssize_t n = write(text.get(), serialized.data() + done, serialized.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string("cannot hand over the policy: ") + std::strerror(errno);
    done += static_cast<size_t>(n);
  }
  // The child's standard input shares this file offset; left at the end, it would read an empty
  // policy.
  if (lseek(text.get(), 0, SEEK_SET) != 0) return std::string("cannot hand over the policy: ") + std::strerror(errno);

  // Its complaint, if any, names what it refused.
  const UniqueFd complaint(memfd_create("gravlok-hold-complaint", MFD_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves the copy without close-on-exec, so descriptor 0 survives the exec while the
  // original closes.
  posix_spawn_file_actions_adddup2(&actions, text.get(), STDIN_FILENO);
  if (complaint) posix_spawn_file_actions_adddup2(&actions, complaint.get(), STDERR_FILENO);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn() returns its error number, so the message uses that and not errno.
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return program + ": " + std::strerror(error);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return program + ": " + std::strerror(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) {
    std::string said = program + " exited with status " + std::to_string(WEXITSTATUS(status));
    char line[512];
    // Reads from offset 0 explicitly, because the child's writes moved the shared offset. At most
    // 511 bytes are taken, and only the first line is reported.
    const ssize_t n = complaint ? pread(complaint.get(), line, sizeof line - 1, 0) : -1;
    if (n > 0) {
      const std::string_view first(line, static_cast<size_t>(n));
      said.append(": ").append(first.substr(0, first.find('\n')));
    }
    return said;
  }
  return program + " ended by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace gvk
