// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "ctl/ctl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

#include "common/address.h"
#include "common/record_file.h"
#include "common/unique_fd.h"
#include "ctl/fleet_admin.h"
#include "gravlok/configuration.h"
#include "gravlok/configuration_check.h"
#include "gravlok/control_json.h"
#include "gravlok/host_addresses.h"
#include "gravlok/gravlok.h"

namespace gvk {

namespace {

constexpr std::string_view kUsage =
    "usage: gravlok-ctl status [--json]\n"
    "       gravlok-ctl list [--json] [ADDRESS|NETWORK]\n"
    "       gravlok-ctl block [--force] ADDRESS\n"
    "       gravlok-ctl unblock ADDRESS\n"
    "       gravlok-ctl unblock --all --yes\n"
    "       gravlok-ctl fleet [--json]\n"
    "       gravlok-ctl fleet pardon ADDRESS\n"
    "       gravlok-ctl fleet distrust|trust HOST\n"
    "       gravlok-ctl check-config [--errors-only] [--json] [FILE]\n"
    "       gravlok-ctl dump [FILE]\n"
    "       gravlok-ctl dump6 [FILE]\n"
    "       gravlok-ctl --version\n";

std::string errno_text(int error) { return std::strerror(error); }

// Why a connect failed, in the administrator's terms.
AskFailure connect_failure(const std::string& path, int error, std::string& why) {
  switch (error) {
    case ENOENT:
      why = "gravlok is not running (no control socket " + path + ")";
      return AskFailure::not_running;
    case ECONNREFUSED:
      why = "gravlok is not running (nothing answers on " + path + ")";
      return AskFailure::not_running;
    case EACCES:
    case EPERM:
      why = "permission denied on " + path + ": only root may control gravlok";
      return AskFailure::refused;
    case EAGAIN:
      why = "gravlok is busy with other requests; try again";
      return AskFailure::busy;
    default:
      why = "cannot reach gravlok on " + path + ": " + errno_text(error);
      return AskFailure::other;
  }
}

// Waits for the descriptor until the deadline; false when time ran out.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

constexpr std::string_view kEndLine = "end\n";

// Prints the daemon's answer: the lines after "ok" on out, a refusal or an
// error on err. An "ok" answer without its end line was cut short: what came
// is printed, and the status says it is not all.
int report_answer(const std::string& answer, std::ostream& out, std::ostream& err) {
  const size_t newline = answer.find('\n');
  const std::string_view first = std::string_view(answer).substr(0, newline);
  if (first == "ok") {
    const std::string_view lines = std::string_view(answer).substr(newline + 1);
    if (lines == kEndLine || lines.ends_with("\n" + std::string(kEndLine))) {
      out << lines.substr(0, lines.size() - kEndLine.size());
      return kCtlSuccess;
    }
    out << lines.substr(0, lines.rfind('\n') + 1);  // whole lines only
    err << "gravlok-ctl: the answer was cut short: what is printed is not all\n";
    return kCtlFailure;
  }
  static constexpr struct {
    std::string_view prefix;
    bool shown;  // the prefix is part of the message
    int status;
  } kKinds[] = {
      {"refused: ", true, kCtlRefused},
      {"not blocked: ", false, kCtlNotBlocked},
      {"error: ", false, kCtlFailure},
  };
  const bool whole = newline != std::string::npos;
  for (const auto& kind : kKinds) {
    if (!whole || !first.starts_with(kind.prefix)) continue;
    err << "gravlok-ctl: " << (kind.shown ? first : first.substr(kind.prefix.size())) << "\n";
    return kind.status;
  }
  err << "gravlok-ctl: " << (first.empty() ? "gravlok gave no answer" : "gravlok's answer was cut short") << "\n";
  return kCtlFailure;
}

int request(const Layout& layout, const std::string& line, std::ostream& out, std::ostream& err) {
  const DaemonAnswer answer = ask_daemon(layout.control_socket, line);
  switch (answer.failure) {
    case AskFailure::none:
      return report_answer(answer.text, out, err);
    case AskFailure::not_running:
      err << "gravlok-ctl: " << answer.why << "\n";
      return kCtlNotRunning;
    case AskFailure::refused:
      err << "gravlok-ctl: " << answer.why << "\n";
      return kCtlRefused;
    case AskFailure::busy:
    case AskFailure::other:
      break;
  }
  err << "gravlok-ctl: " << answer.why << "\n";
  return kCtlFailure;
}

// "2001:db8::1" is the /128 of the address, "2001:db8:1:2::/64" a network
// (48..128, host bits zero); any text inet_pton takes.
std::optional<std::string> ipv6_key_text(std::string_view text, std::string& why) {
  const size_t slash = text.find('/');
  const std::optional<Ipv6Address> address = Ipv6Address::parse(text.substr(0, slash));
  if (!address) {
    why = "not an IPv6 address or network";
    return std::nullopt;
  }
  if (const std::optional<Ipv4Address> mapped = address->ipv4_mapped()) {
    if (slash == std::string_view::npos) return mapped->text().c_str();
    why = "an IPv4-mapped address names one IPv4 address: write it without a length";
    return std::nullopt;
  }
  int length = BlockKey::kMaxIpv6Prefix;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const bool number = !digits.empty() && digits.size() <= 3 &&
                        digits.find_first_not_of("0123456789") == std::string_view::npos;
    length = number ? std::atoi(std::string(digits).c_str()) : -1;
  }
  if (length < BlockKey::kMinIpv6Prefix || length > BlockKey::kMaxIpv6Prefix) {
    why = "an IPv6 block is a /48 to a /128";
    return std::nullopt;
  }
  if (address->masked(length) != *address) {
    why = "the address has bits beyond the prefix length: write " +
          std::string(address->masked(length).text().c_str()) + "/" + std::to_string(length);
    return std::nullopt;
  }
  return std::string(BlockKey::ipv6(*address, length).text().c_str());
}

int request_with_address(const Layout& layout, std::string_view verb, std::span<const std::string_view> args,
                         std::ostream& out, std::ostream& err) {
  // "block --force ADDRESS": the daemon then blocks even an address that
  // could cut the host off.
  bool forced = false;
  std::optional<std::string_view> address;
  for (const std::string_view arg : args) {
    if (verb == "block" && arg == "--force" && !forced) {
      forced = true;
    } else if (!address) {
      address = arg;
    } else {
      address.reset();
      break;
    }
  }
  if (!address || args.size() != (forced ? 2u : 1u)) {
    err << kUsage;
    return kCtlUsage;
  }
  // An IPv6 address or network goes as the daemon's key text: ADDR/LEN, the
  // address as inet_ntop writes it; the mapped form is the IPv4 address.
  if (address->find(':') != std::string_view::npos) {
    std::string why;
    const std::optional<std::string> key = ipv6_key_text(*address, why);
    if (!key) {
      err << "gravlok-ctl: " << why << ": " << *address << "\n";
      return kCtlUsage;
    }
    return request(layout, std::string(verb) + (forced ? " --force " : " ") + *key, out, err);
  }
  // Checked here as the daemon checks it, so a typo is told without a round trip.
  if (!Ipv4Address::parse(*address)) {
    err << "gravlok-ctl: not an IPv4 address in dotted-quad form: " << *address << "\n";
    return kCtlUsage;
  }
  return request(layout, std::string(verb) + (forced ? " --force " : " ") + std::string(*address), out, err);
}

// The text of an address field as it stands: printable bytes up to the NUL,
// anything else as "?".
template <size_t N>
std::string field_text(const char (&field)[N]) {
  std::string text;
  for (char c : field) {
    if (c == '\0') break;
    text += (c >= 33 && c <= 126) ? c : '?';
  }
  return text;
}

// "ADDRESS SECONDS_LEFT" per whole record, in file order. Reads only: safe
// while the daemon runs.
template <class Record>
int dump(const std::string& path, std::ostream& out, std::ostream& err) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) {
    err << "gravlok-ctl: cannot read " << path << ": " << errno_text(errno) << "\n";
    return kCtlFailure;
  }
  if (!S_ISREG(st.st_mode)) {
    err << "gravlok-ctl: " << path << " is not a regular file\n";
    return kCtlFailure;
  }
  for (const Record& record : read_whole_records<Record>(fd.get()))
    out << field_text(record.address) << " " << record.seconds_left << "\n";
  if (const off_t trailing = st.st_size % static_cast<off_t>(sizeof(Record)); trailing != 0)
    err << "gravlok-ctl: " << trailing << " trailing bytes ignored\n";
  return kCtlSuccess;
}

// A line as written, its invisible bytes (a carriage return, a byte-order
// mark, a no-break space) shown as escapes.
std::string visible(const std::string& line) {
  std::string text;
  char escape[8];
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      text += c;
    } else {
      std::snprintf(escape, sizeof escape, byte == '\r' ? "\\r" : byte == '\t' ? "\\t" : "\\x%02X", byte);
      text += escape;
    }
  }
  return text;
}

// Every problem of the file on its own line, "PATH:LINE: error|warning:
// "LINE AS WRITTEN": WHY" ("PATH: ..." for the file as a whole), as the
// daemon's own reading finds them; then what the file has the daemon watch.
// Exit status 0 clean, 1 warnings only, 2 errors. With errors_only, only the
// errors are told and warnings leave the status 0: a start or reload is never
// stopped by a line the daemon reads as meant.
int check_config(const Layout& layout, const std::string& path, bool errors_only, std::ostream& out,
                 std::ostream& err) {
  const auto config = std::make_unique<Configuration>();
  std::vector<ConfigurationProblem> problems =
      configuration_problems(path.c_str(), *config, listening_ports(layout.proc_net));
  const bool read = problems.size() != 1 || problems[0].line_number != 0 || !problems[0].why.starts_with("cannot read");
  if (read)
    for (ConfigurationProblem& p : fleet_problems(path.c_str(), *config, layout.fleet_credentials))
      problems.push_back(std::move(p));
  size_t errors = 0, warnings = 0;
  for (const ConfigurationProblem& p : problems) {
    const bool is_error = p.kind == ProblemKind::error;
    (is_error ? errors : warnings) += 1;
    if (errors_only && !is_error) continue;
    out << path;
    if (p.line_number != 0) out << ":" << p.line_number;
    out << (is_error ? ": error: " : ": warning: ");
    if (p.line_number != 0) out << "\"" << visible(p.line) << "\": ";
    out << p.why << "\n";
  }
  const bool unreadable =
      problems.size() == 1 && problems[0].line_number == 0 && problems[0].why.starts_with("cannot read");
  if (!errors_only && !unreadable) {
    HostAddresses host;
    if (config->my_addresses_auto && host.open()) host.wait_known(std::chrono::seconds(1));
    const WatchDescription watch = describe_watch(*config, &host);
    out << path << ": watching: " << watch.addresses << "\n";
    out << path << ": mode: " << watch.mode << "\n";
  }
  if (errors == 0 && warnings == 0) {
    out << path << ": no problems\n";
    return kCtlSuccess;
  }
  const auto count = [](size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  err << "gravlok-ctl: " << count(errors, "error") << ", " << count(warnings, "warning") << " in " << path << "\n";
  if (errors > 0) return kCtlConfigErrors;
  return errors_only ? kCtlSuccess : kCtlConfigWarnings;
}

// The same as one JSON document on out; the exit status as without it.
int check_config_json(const Layout& layout, const std::string& path, bool errors_only, std::ostream& out) {
  using Json = nlohmann::ordered_json;
  const auto config = std::make_unique<Configuration>();
  std::vector<ConfigurationProblem> problems =
      configuration_problems(path.c_str(), *config, listening_ports(layout.proc_net));
  const bool unreadable =
      problems.size() == 1 && problems[0].line_number == 0 && problems[0].why.starts_with("cannot read");
  if (!unreadable)
    for (ConfigurationProblem& p : fleet_problems(path.c_str(), *config, layout.fleet_credentials))
      problems.push_back(std::move(p));
  const std::time_t now = std::time(nullptr);
  Json j;
  j["version"] = kJsonSchemaVersion;
  j["answer"] = "check-config";
  j["now"] = static_cast<int64_t>(now);
  j["now_iso"] = iso_utc(now);
  j["file"] = path;
  j["readable"] = !unreadable;
  size_t errors = 0, warnings = 0;
  Json listed = Json::array();
  for (const ConfigurationProblem& p : problems) {
    const bool is_error = p.kind == ProblemKind::error;
    (is_error ? errors : warnings) += 1;
    if (errors_only && !is_error) continue;
    listed.push_back({{"kind", is_error ? "error" : "warning"},
                      {"line_number", p.line_number != 0 ? Json(p.line_number) : Json(nullptr)},
                      {"line", p.line_number != 0 ? Json(p.line) : Json(nullptr)},
                      {"why", p.why}});
  }
  j["errors"] = errors;
  j["warnings"] = warnings;
  j["problems"] = std::move(listed);
  j["watching"] = nullptr;
  j["mode"] = nullptr;
  if (!unreadable) {
    HostAddresses host;
    if (config->my_addresses_auto && host.open()) host.wait_known(std::chrono::seconds(1));
    const WatchDescription watch = describe_watch(*config, &host);
    j["watching"] = watch.addresses;
    j["mode"] = watch.mode;
  }
  out << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  if (errors > 0) return kCtlConfigErrors;
  return errors_only || warnings == 0 ? kCtlSuccess : kCtlConfigWarnings;
}

// "--json" among the words: taken out, and true.
bool take_json_flag(std::vector<std::string_view>& words) {
  const auto found = std::find(words.begin(), words.end(), std::string_view("--json"));
  if (found == words.end()) return false;
  words.erase(found);
  return true;
}

}  // namespace

DaemonAnswer ask_daemon(const std::string& socket_path, std::string_view request, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  DaemonAnswer result;
  auto fail = [&result](AskFailure failure, std::string why) {
    result.failure = failure;
    result.why = std::move(why);
    return result;
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return fail(AskFailure::other, "control socket path too long: " + socket_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

  // Non-blocking throughout: a stopped or hung daemon costs the wait, never
  // more. A channel that is busy with others (its backlog full) is asked
  // again and again until the wait has passed.
  UniqueFd fd;
  const auto connect_deadline = Clock::now() + wait;
  for (std::chrono::milliseconds pause(5);;) {
    fd = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return fail(AskFailure::other, "cannot make a socket: " + errno_text(errno));
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    std::string why;
    const AskFailure failure = connect_failure(socket_path, errno, why);
    if (failure != AskFailure::busy || Clock::now() + pause >= connect_deadline) return fail(failure, why);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }

  const std::string line = std::string(request) + "\n";
  size_t sent = 0;
  auto deadline = Clock::now() + wait;
  while (sent < line.size()) {
    const ssize_t n = send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET) break;  // answered and closed before asked: a refusal to read
    if (errno != EAGAIN || !wait_for(fd.get(), POLLOUT, deadline))
      return fail(AskFailure::other, "cannot send the request to gravlok: " + errno_text(errno));
  }

  // The wait counts from the last part that came: a long answer takes as
  // long as it keeps coming.
  char buffer[16384];
  for (;;) {
    const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      result.text.append(buffer, static_cast<size_t>(n));
      deadline = Clock::now() + wait;
      continue;
    }
    if (n == 0) return result;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && wait_for(fd.get(), POLLIN, deadline)) continue;
    if (errno == EAGAIN) {
      if (!result.text.empty()) return result;  // what came is told as cut short
      return fail(AskFailure::other,
                  "gravlok did not answer within " + std::to_string(wait.count() / 1000) + " seconds");
    }
    if (!result.text.empty() && errno == ECONNRESET) return result;
    return fail(AskFailure::other, "lost the connection to gravlok: " + errno_text(errno));
  }
}

int run_ctl(const Layout& layout, std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return kCtlUsage;
  }
  // "--json COMMAND ..." is "COMMAND --json ...".
  if (args[0] == "--json" && args.size() > 1) {
    std::vector<std::string_view> moved(args.begin() + 1, args.end());
    moved.insert(moved.begin() + 1, "--json");
    return run_ctl(layout, moved, out, err);
  }
  const std::string_view command = args[0];
  const std::span<const std::string_view> rest = args.subspan(1);
  if (command == "help" || command == "-h" || command == "--help") {
    out << kUsage;
    return kCtlSuccess;
  }

  if ((command == "status" || command == "list") && rest.empty()) return request(layout, std::string(command), out, err);
  // Every block at once: only with the administrator's confirmation.
  if (command == "unblock" && !rest.empty() && rest[0] == "--all") {
    if (rest.size() == 2 && rest[1] == "--yes") return request(layout, "unblock --all", out, err);
    err << "gravlok-ctl: unblock --all lifts every block of this host; confirm with unblock --all --yes\n";
    return kCtlUsage;
  }
  if (command == "block" || command == "unblock") return request_with_address(layout, command, rest, out, err);
  if (command == "fleet" && rest.empty()) return request(layout, "fleet", out, err);
  // --json: the daemon's answer as one JSON document; "list ADDRESS" (text
  // or JSON): the blocks of one address or network.
  std::vector<std::string_view> words(rest.begin(), rest.end());
  const bool json = take_json_flag(words);
  if ((command == "status" || command == "fleet") && json && words.empty())
    return request(layout, "json " + std::string(command), out, err);
  if (command == "list" && words.size() <= 1 && (json || words.size() == 1)) {
    std::string line = json ? "json list" : "list";
    if (!words.empty()) {
      std::string why;
      if (!parse_block_query(words[0], why)) {
        err << "gravlok-ctl: " << why << ": " << words[0] << "\n";
        return kCtlUsage;
      }
      line += " " + std::string(words[0]);
    }
    return request(layout, line, out, err);
  }
  if (command == "check-config" && json) {
    const bool errors_only = !words.empty() && words[0] == "--errors-only";
    const std::span<const std::string_view> file = std::span<const std::string_view>(words).subspan(errors_only ? 1 : 0);
    if (file.size() <= 1)
      return check_config_json(layout, file.empty() ? layout.configuration : std::string(file[0]), errors_only, out);
  }
  if (command == "fleet" && rest.size() == 2) {
    static constexpr std::pair<std::string_view, FleetAdminOrder::Kind> kOrders[] = {
        {"pardon", FleetAdminOrder::Kind::pardon},
        {"distrust", FleetAdminOrder::Kind::distrust},
        {"trust", FleetAdminOrder::Kind::trust},
    };
    for (const auto& [word, kind] : kOrders)
      if (rest[0] == word) return run_fleet_admin(layout, {kind, std::string(rest[1])}, std::time(nullptr), out, err);
  }
  if (command == "check-config") {
    const bool errors_only = !rest.empty() && rest[0] == "--errors-only";
    const std::span<const std::string_view> file = rest.subspan(errors_only ? 1 : 0);
    if (file.size() <= 1)
      return check_config(layout, file.empty() ? layout.configuration : std::string(file[0]), errors_only, out, err);
  }
  if (command == "dump" && rest.size() <= 1)
    return dump<TimedAddress>(rest.empty() ? layout.blacklist : std::string(rest[0]), out, err);
  if (command == "dump6" && rest.size() <= 1)
    return dump<TimedAddress6>(rest.empty() ? layout.blacklist6 : std::string(rest[0]), out, err);
  err << kUsage;
  return kCtlUsage;
}

}  // namespace gvk
