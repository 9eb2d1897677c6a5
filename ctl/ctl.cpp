#include "ctl/ctl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <cstring>
#include <vector>

#include "common/address.h"
#include "common/record_file.h"
#include "common/unique_fd.h"
#include "gravlok/configuration.h"
#include "gravlok/configuration_check.h"
#include "gravlok/host_addresses.h"
#include "gravlok/gravlok.h"

namespace gvk {

namespace {

constexpr std::string_view kUsage =
    "usage: gravlok-ctl status\n"
    "       gravlok-ctl list\n"
    "       gravlok-ctl block ADDRESS\n"
    "       gravlok-ctl unblock ADDRESS\n"
    "       gravlok-ctl check-config [--errors-only] [FILE]\n"
    "       gravlok-ctl dump [FILE]\n";

std::string errno_text(int error) { return std::strerror(error); }

// Why a connect failed, in the administrator's terms.
std::string connect_failure(const std::string& path, int error) {
  switch (error) {
    case ENOENT:
      return "gravlok is not running (no control socket " + path + ")";
    case ECONNREFUSED:
      return "gravlok is not running (nothing answers on " + path + ")";
    case EACCES:
    case EPERM:
      return "permission denied on " + path + ": only root may control gravlok";
    case EAGAIN:
      return "gravlok is busy with other requests; try again";
    default:
      return "cannot reach gravlok on " + path + ": " + errno_text(error);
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

// Prints the daemon's answer: the lines after "ok" on out, a refusal or an
// error on err.
int report_answer(const std::string& answer, std::ostream& out, std::ostream& err) {
  const size_t newline = answer.find('\n');
  const std::string_view first = std::string_view(answer).substr(0, newline);
  if (first == "ok") {
    if (newline != std::string::npos) out << std::string_view(answer).substr(newline + 1);
    return kCtlSuccess;
  }
  static constexpr std::string_view kError = "error: ";
  const std::string_view message = first.starts_with(kError) ? first.substr(kError.size()) : first;
  err << "gravlok-ctl: " << (message.empty() ? "gravlok gave no answer" : message) << "\n";
  return kCtlFailure;
}

int request(const Layout& layout, const std::string& line, std::ostream& out, std::ostream& err) {
  std::string why;
  const std::optional<std::string> answer = ask_daemon(layout.control_socket, line, why);
  if (!answer) {
    err << "gravlok-ctl: " << why << "\n";
    return kCtlFailure;
  }
  return report_answer(*answer, out, err);
}

int request_with_address(const Layout& layout, std::string_view verb, std::span<const std::string_view> args,
                         std::ostream& out, std::ostream& err) {
  if (args.size() != 1) {
    err << kUsage;
    return kCtlUsage;
  }
  // Checked here as the daemon checks it, so a typo is told without a round trip.
  if (!Ipv4Address::parse(args[0])) {
    err << "gravlok-ctl: not an IPv4 address in dotted-quad form: " << args[0] << "\n";
    return kCtlUsage;
  }
  return request(layout, std::string(verb) + " " + std::string(args[0]), out, err);
}

// The text of an address field as it stands: printable bytes up to the NUL,
// anything else as "?".
std::string field_text(const char (&field)[kDottedQuadSize]) {
  std::string text;
  for (char c : field) {
    if (c == '\0') break;
    text += (c >= 33 && c <= 126) ? c : '?';
  }
  return text;
}

// "ADDRESS SECONDS_LEFT" per whole record, in file order. Reads only: safe
// while the daemon runs.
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
  for (const TimedAddress& record : read_whole_records<TimedAddress>(fd.get()))
    out << field_text(record.address) << " " << record.seconds_left << "\n";
  if (const off_t trailing = st.st_size % static_cast<off_t>(sizeof(TimedAddress)); trailing != 0)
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
  const std::vector<ConfigurationProblem> problems =
      configuration_problems(path.c_str(), *config, listening_ports(layout.proc_net));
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

}  // namespace

std::optional<std::string> ask_daemon(const std::string& socket_path, std::string_view request, std::string& why,
                                      std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) {
    why = "control socket path too long: " + socket_path;
    return std::nullopt;
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

  // Non-blocking throughout: a stopped or hung daemon costs the wait, never more.
  const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    why = "cannot make a socket: " + errno_text(errno);
    return std::nullopt;
  }
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    why = connect_failure(socket_path, errno);
    return std::nullopt;
  }

  const std::string line = std::string(request) + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET) break;  // answered and closed before asked: a refusal to read
    if (errno != EAGAIN || !wait_for(fd.get(), POLLOUT, deadline)) {
      why = "cannot send the request to gravlok: " + errno_text(errno);
      return std::nullopt;
    }
  }

  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return answer;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && wait_for(fd.get(), POLLIN, deadline)) continue;
    if (errno == EAGAIN) {
      why = "gravlok did not answer within " + std::to_string(wait.count() / 1000) + " seconds";
      return std::nullopt;
    }
    why = "lost the connection to gravlok: " + errno_text(errno);
    return std::nullopt;
  }
}

int run_ctl(const Layout& layout, std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return kCtlUsage;
  }
  const std::string_view command = args[0];
  const std::span<const std::string_view> rest = args.subspan(1);
  if (command == "help" || command == "-h" || command == "--help") {
    out << kUsage;
    return kCtlSuccess;
  }
  if ((command == "status" || command == "list") && rest.empty()) return request(layout, std::string(command), out, err);
  if (command == "block" || command == "unblock") return request_with_address(layout, command, rest, out, err);
  if (command == "check-config") {
    const bool errors_only = !rest.empty() && rest[0] == "--errors-only";
    const std::span<const std::string_view> file = rest.subspan(errors_only ? 1 : 0);
    if (file.size() <= 1)
      return check_config(layout, file.empty() ? layout.configuration : std::string(file[0]), errors_only, out, err);
  }
  if (command == "dump" && rest.size() <= 1) return dump(rest.empty() ? layout.blacklist : std::string(rest[0]), out, err);
  err << kUsage;
  return kCtlUsage;
}

}  // namespace gvk
