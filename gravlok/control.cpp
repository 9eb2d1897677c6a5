#include "gravlok/control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "gravlok/daemon.h"

namespace gvk {

namespace {

constexpr int kListenBacklog = 8;

std::string local_time_text(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string status_answer(Gravlok& daemon) {
  const TrafficCounters& c = daemon.counters;
  char text[512];
  std::snprintf(text, sizeof text,
                "ok\npid: %i\nrunning since: %s\npacket log: %s\nblocks: %zu\nresolver state: %zu addresses\n"
                "last minute: %" PRId64 " TCP, %" PRId64 " UDP, %" PRId64 " ICMP\n",
                static_cast<int>(daemon.own_pid), local_time_text(daemon.started_at).c_str(),
                daemon.capture.packet_logging ? "on" : "off", daemon.blacklist.records().size(),
                daemon.dispatch.state_size(), c.tcp_last_minute, c.udp_last_minute, c.icmp_last_minute);
  return text;
}

// One line per block, in file order. When a block began is not stored: every
// block starts at 7200 seconds, so its start is told from what it has left.
std::string list_answer(Gravlok& daemon, std::time_t now) {
  std::string answer = "ok\n";
  for (const TimedAddress& record : daemon.blacklist.records()) {
    const std::optional<Ipv4Address> address = Ipv4Address::from_field(record.address);
    if (!address) {
      answer += "(damaged record)\n";
      continue;
    }
    const int left = std::max(record.seconds_left, 0);
    const std::time_t since = now - (kBlockTime.count() - left);
    char name[kHostNameSize];
    daemon.cache.cache_lookup_name(name, *address);
    char line[96];
    std::snprintf(line, sizeof line, "%-15s %5is left  since %s", address->text().c_str(), left,
                  local_time_text(since).c_str());
    answer += line;
    if (name[0] != '\0') answer += std::string("  ") + name;
    answer += '\n';
  }
  return answer;
}

std::string block_answer(Gravlok& daemon, Ipv4Address address) {
  const std::string text = address.text().c_str();
  if (!daemon.blacklist.block_by_administrator(address)) return "ok\n" + text + " was already blocked\n";
  return "ok\nblocked " + text + "\n";
}

std::string unblock_answer(Gravlok& daemon, Ipv4Address address) {
  const std::string text = address.text().c_str();
  if (!daemon.blacklist.unblock_by_administrator(address)) return "error: " + text + " is not blocked\n";
  return "ok\nunblocked " + text + "\n";
}

}  // namespace

std::optional<ControlRequest> parse_control_request(std::string_view line, std::string& why) {
  static constexpr struct {
    std::string_view word;
    ControlVerb verb;
    bool takes_address;
  } kVerbs[] = {
      {"status", ControlVerb::status, false},
      {"list", ControlVerb::list, false},
      {"block", ControlVerb::block, true},
      {"unblock", ControlVerb::unblock, true},
  };
  const size_t blank = line.find(' ');
  const std::string_view word = line.substr(0, blank);
  const std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  for (const auto& v : kVerbs) {
    if (word != v.word) continue;
    if (!v.takes_address) {
      if (blank != std::string_view::npos) {
        why = std::string(word) + " takes no argument";
        return std::nullopt;
      }
      return ControlRequest{v.verb, {}};
    }
    const std::optional<Ipv4Address> address = Ipv4Address::parse(rest);
    if (!address) {
      why = std::string(word) + " needs one IPv4 address in dotted-quad form";
      return std::nullopt;
    }
    return ControlRequest{v.verb, *address};
  }
  why = "unknown request";
  return std::nullopt;
}

std::string answer_control_request(Gravlok& daemon, std::string_view line, std::time_t now) {
  std::string why;
  const std::optional<ControlRequest> request = parse_control_request(line, why);
  if (!request) return "error: " + why + "\n";
  switch (request->verb) {
    case ControlVerb::status:
      return status_answer(daemon);
    case ControlVerb::list:
      return list_answer(daemon, now);
    case ControlVerb::block:
      return block_answer(daemon, request->address);
    case ControlVerb::unblock:
      return unblock_answer(daemon, request->address);
  }
  return "error: unknown request\n";
}

std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
    return std::nullopt;
  return credentials.uid;
}

bool ControlChannel::open(const std::string& path, std::string& why) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    why = "path too long";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // Only a socket is ours to replace: a file or a link put there stays.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      why = "something other than a socket is in the way";
      return false;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      why = std::strerror(errno);
      return false;
    }
  }

  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    why = std::strerror(errno);
    return false;
  }
  // The socket is born with mode 0600: no moment in which others may connect.
  const mode_t saved_mask = umask(0177);
  const int bound = bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_errno = errno;
  umask(saved_mask);
  if (bound != 0) {
    why = std::strerror(bind_errno);
    return false;
  }
  if (chmod(path.c_str(), 0600) != 0 || listen(fd.get(), kListenBacklog) != 0) {
    why = std::strerror(errno);
    unlink(path.c_str());
    return false;
  }
  listener_ = std::move(fd);
  return true;
}

void ControlChannel::serve(std::time_t now, const Answer& answer) {
  if (!due(now)) return;
  ready_ = false;
  last_served_ = now;
  for (std::optional<Connection>& slot : connections_) {
    if (!slot) continue;
    if (!progress(*slot, answer) || now - slot->accepted >= kConnectionSeconds) slot.reset();
  }
  accept_new(now);
  for (std::optional<Connection>& slot : connections_)
    if (slot && slot->accepted == now && !slot->answered && !progress(*slot, answer)) slot.reset();
}

void ControlChannel::accept_new(std::time_t now) {
  for (std::optional<Connection>& slot : connections_) {
    if (slot) continue;
    UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;  // none waiting (or a failed accept: the next pass tries again)
    Connection c;
    c.fd = std::move(fd);
    c.accepted = now;
    // Whatever someone else asks is neither read nor acted on.
    const std::optional<uid_t> uid = peer_uid_(c.fd.get());
    if (!uid || *uid != 0) {
      c.out = "refused: only root may use the control channel\n";
      c.answered = true;
      if (!write_answer(c)) continue;
    }
    slot = std::move(c);
  }
}

bool ControlChannel::progress(Connection& c, const Answer& answer) {
  if (!c.answered) return read_request(c, answer);
  return write_answer(c);
}

bool ControlChannel::read_request(Connection& c, const Answer& answer) {
  char buffer[kMaxRequestBytes + 1];
  for (;;) {
    const ssize_t n = recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    const bool ended = n == 0;
    c.in.append(buffer, static_cast<size_t>(n));
    const size_t newline = c.in.find('\n');
    if (newline == std::string::npos && c.in.size() <= kMaxRequestBytes && !ended) continue;
    if (newline == std::string::npos && c.in.size() > kMaxRequestBytes) {
      c.out = "error: request too long\n";
    } else if (newline == std::string::npos && c.in.empty()) {
      return false;  // closed without asking anything
    } else {
      c.out = answer(std::string_view(c.in).substr(0, newline));
    }
    c.answered = true;
    return write_answer(c);
  }
}

bool ControlChannel::write_answer(Connection& c) {
  while (c.written < c.out.size()) {
    const ssize_t n = send(c.fd.get(), c.out.data() + c.written, c.out.size() - c.written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.written += static_cast<size_t>(n);
  }
  // Whatever else the peer sent is drained first: a socket closed with unread
  // data would reset the connection and could cost the peer its answer.
  char drain[256];
  while (recv(c.fd.get(), drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  return false;
}

size_t ControlChannel::poll_fds(std::span<pollfd> out) const {
  if (!listener_) return 0;
  size_t n = 0;
  const bool room = std::any_of(connections_.begin(), connections_.end(), [](const auto& c) { return !c; });
  if (room && n < out.size()) out[n++] = {listener_.get(), POLLIN, 0};
  for (const std::optional<Connection>& c : connections_) {
    if (!c || n >= out.size()) continue;
    out[n++] = {c->fd.get(), static_cast<short>(c->answered ? POLLOUT : POLLIN), 0};
  }
  return n;
}

void ControlChannel::after_poll(std::span<const pollfd> polled) {
  for (const pollfd& p : polled)
    if (p.revents != 0) ready_ = true;
}

}  // namespace gvk
