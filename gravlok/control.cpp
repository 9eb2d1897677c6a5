// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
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

#include "gravlok/gravlok.h"

namespace gvk {

namespace {

constexpr int kListenBacklog = 8;
// Closes the answers that begin with "ok". Refusals and errors go without it, since their single
// line is the whole answer.
constexpr std::string_view kEnd = "end\n";

// Local time as 19 characters, such as "2031-05-04 09:07:00", which with the closing null fits the
// 32 bytes.
std::string local_time_text(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// A text from elsewhere (a cached name, an origin) goes into a line of its
// own: a byte that is not printable ASCII could split or forge a line.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c < 0x20 || c > 0x7e) c = '?';
  return out;
}

std::string status_answer(const StatusFacts& f) {
  char text[512];
  std::snprintf(text, sizeof text,
                "ok\npid: %i\nrunning since: %s\npacket log: %s\nblocks: %zu\nresolver state: %zu addresses\n"
                "last minute: %" PRId64 " TCP, %" PRId64 " UDP, %" PRId64 " ICMP\n",
                static_cast<int>(f.pid), local_time_text(f.running_since).c_str(), f.packet_logging ? "on" : "off",
                f.blocks, f.resolver_state, f.tcp_last_minute, f.udp_last_minute, f.icmp_last_minute);
  std::string answer = text;
  if (f.blocks6) answer += "IPv6 blocks: " + std::to_string(*f.blocks6) + "\n";
  if (f.resolver_state6) answer += "IPv6 resolver state: " + std::to_string(*f.resolver_state6) + " networks\n";
  if (f.mode) answer += "mode: " + printable(*f.mode) + "\n";
  if (f.watched) {
    answer += "watched:";
    if (f.watched->empty()) answer += " none";
    for (const Ipv4Address a : *f.watched) answer += std::string(" ") + a.text().c_str();
    answer += "\n";
  }
  for (const FailedCommands& failed : f.failed_commands) {
    answer += "failed " + printable(failed.program) + ": " + std::to_string(failed.count);
    if (failed.last != 0) answer += ", the last at " + local_time_text(failed.last);
    answer += "\n";
  }
  if (f.table_missing_at)
    answer += "packet filter found without gravlok's table at " + local_time_text(*f.table_missing_at) + "\n";
  if (f.kernel_hold) answer += "kernel hold: " + printable(*f.kernel_hold) + "\n";
  if (f.kernel_holds) answer += "packet filter holds: " + std::to_string(*f.kernel_holds) + " addresses\n";
  if (f.kernel_hold_account)
    answer += "kernel held: " + std::to_string(f.kernel_hold_account->first) + " sources, " +
              std::to_string(f.kernel_hold_account->second) + " of them confirmed by gravlok\n";
  for (const std::string& entry : f.never_blocked) answer += "never blocked: " + printable(entry) + "\n";
  return answer + std::string(kEnd);
}

// One line per block, made a slice at a time from the cursor.
class ListAnswer final : public AnswerSource {
 public:
  explicit ListAnswer(std::unique_ptr<BlockCursor> cursor) : cursor_(std::move(cursor)) {}
  bool more(std::string& out, size_t budget) override {
    // The budget counts from what out already holds. It is checked before a line is made, not
    // after, so the last line may run past it, and a budget above 0 gives at least one line or the
    // end.
    const size_t limit = out.size() + budget;
    while (out.size() < limit) {
      const std::optional<BlockFacts> block = cursor_->next();
      // The end line goes out with the last slice. If the budget runs out exactly on the last
      // block, true is returned all the same, and the next call appends nothing but "end".
      if (!block) {
        out += kEnd;
        return false;
      }
      append_line(out, *block);
    }
    return true;
  }

 private:
  static void append_line(std::string& out, const BlockFacts& b) {
    // A record with neither kind of key still gets its line, so the list does not silently come
    // out shorter than the blacklist.
    if (!b.address && !b.key6) {
      out += "(damaged record)\n";
      return;
    }
    const KeyText key = b.key6 ? b.key6->text() : BlockKey(*b.address).text();
    char line[160];
    if (b.would_block)
      std::snprintf(line, sizeof line, "%-15s would block  since %s, %llu verdicts", key.c_str(),
                    local_time_text(b.since).c_str(), static_cast<unsigned long long>(b.verdicts));
    else
      std::snprintf(line, sizeof line, "%-15s %5is left  since %s", key.c_str(), std::max(b.seconds_left, 0),
                    local_time_text(b.since).c_str());
    out += line;
    // Origin and name have no known length, so they are appended to the string and not printed
    // into the fixed buffer.
    if (!b.origin.empty()) out += "  [" + printable(b.origin) + "]";
    if (!b.name.empty()) out += "  " + printable(b.name);
    out += '\n';
  }

  std::unique_ptr<BlockCursor> cursor_;
};

// Needs request.key6 to be set; block_answer checks that before it comes here. The hazard is asked
// for before anything is changed, and --force skips the question altogether.
std::string block_key_answer(ControlView& view, const ControlRequest& request) {
  const std::string text = request.key6->text().c_str();
  if (!request.forced) {
    if (const std::optional<std::string> hazard = view.key_hazard(*request.key6))
      return "refused: " + *hazard + "; block --force " + text + " blocks it all the same\n";
  }
  // A key that was blocked already is still "ok", as what was asked for holds. Unblocking
  // something that is not blocked gets an answer line of its own instead.
  if (view.block_key(*request.key6) == BlockOutcome::already_blocked)
    return "ok\n" + text + " was already blocked\n" + std::string(kEnd);
  return "ok\nblocked " + text + "\n" + std::string(kEnd);
}

std::string unblock_key_answer(ControlView& view, const BlockKey& key) {
  const std::string text = key.text().c_str();
  if (view.unblock_key(key) == UnblockOutcome::not_blocked) return "not blocked: " + text + " is not blocked\n";
  return "ok\nunblocked " + text + "\n" + std::string(kEnd);
}

std::string block_answer(ControlView& view, const ControlRequest& request) {
  // With key6 set, request.address is only its default value and must not be acted on.
  if (request.key6) return block_key_answer(view, request);
  const std::string text = request.address.text().c_str();
  if (!request.forced) {
    if (const std::optional<std::string> hazard = view.block_hazard(request.address))
      return "refused: " + *hazard + "; block --force " + text + " blocks it all the same\n";
  }
  if (view.block(request.address) == BlockOutcome::already_blocked)
    return "ok\n" + text + " was already blocked\n" + std::string(kEnd);
  return "ok\nblocked " + text + "\n" + std::string(kEnd);
}

std::string unblock_answer(ControlView& view, Ipv4Address address) {
  const std::string text = address.text().c_str();
  if (view.unblock(address) == UnblockOutcome::not_blocked) return "not blocked: " + text + " is not blocked\n";
  return "ok\nunblocked " + text + "\n" + std::string(kEnd);
}

}  // namespace

// The first reason that fits is the one told, so an address that is both the host's own (MA) and
// never to be blocked (NB) is reported as MA. The fixed ranges come first and need no
// configuration.
std::optional<std::string> block_hazard(Ipv4Address address, const Configuration& config) {
  const std::string text = address.text().c_str();
  if (address.octet(0) == 127) return text + " is a loopback address: the host's own services talk over it";
  if (address.octet(0) == 0) return text + " is no host's address: 0.0.0.0/8 stands for this host and network";
  if (address == Ipv4Address::from_host_order(0xffffffff)) return text + " is the broadcast address";
  if (address.octet(0) >= 224 && address.octet(0) <= 239) return text + " is a multicast address";
  for (int i = 0; i < config.my_address_count; ++i)
    if (config.my_address_values[i] == address) return text + " is an address of this host (MA)";
  if (config.never_blocked(address)) return text + " is never to be blocked (NB)";
  return std::nullopt;
}

std::optional<ControlRequest> parse_control_request(std::string_view line, std::string& why) {
  static constexpr struct {
    std::string_view word;
    ControlVerb verb;
    bool takes_address;
  } kVerbs[] = {
      {"status", ControlVerb::status, false},
      {"list", ControlVerb::list, false},
      {"fleet", ControlVerb::fleet, false},
      {"block", ControlVerb::block, true},
      {"unblock", ControlVerb::unblock, true},
  };
  static constexpr std::string_view kForce = "--force ";
  // Only the first blank splits the line. Further blanks stay in rest and are left to the address
  // parsers.
  const size_t blank = line.find(' ');
  const std::string_view word = line.substr(0, blank);
  std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  for (const auto& v : kVerbs) {
    if (word != v.word) continue;
    if (!v.takes_address) {
      // Tests for the blank itself and not for an empty rest, so "status " with a trailing blank
      // is turned down too.
      if (blank != std::string_view::npos) {
        why = std::string(word) + " takes no argument";
        return std::nullopt;
      }
      return ControlRequest{v.verb, {}, false, std::nullopt};
    }
    // "--force " is taken off for block only. After unblock it stays in rest and is parsed as part
    // of the address.
    const bool forced = v.verb == ControlVerb::block && rest.starts_with(kForce);
    if (forced) rest.remove_prefix(kForce.size());
    // A colon decides the family: a dotted quad has none, and an IPv6 text has at least two. The
    // reason given on failure then fits what the administrator tried to write.
    if (rest.find(':') != std::string_view::npos) {
      const std::optional<BlockKey> key = BlockKey::parse_ipv6(rest);
      if (!key) {
        why = std::string(word) + " needs an IPv6 network as ADDR/LEN (LEN 48-128, host bits zero, as inet_ntop writes it)";
        return std::nullopt;
      }
      return ControlRequest{v.verb, {}, forced, key};
    }
    const std::optional<Ipv4Address> address = Ipv4Address::parse(rest);
    if (!address) {
      why = std::string(word) + " needs one IPv4 address in dotted-quad form";
      return std::nullopt;
    }
    return ControlRequest{v.verb, *address, forced, std::nullopt};
  }
  why = "unknown request";
  return std::nullopt;
}

ControlAnswer answer_control_request(ControlView& view, std::string_view line, std::time_t now) {
  std::string why;
  const std::optional<ControlRequest> request = parse_control_request(line, why);
  if (!request) return "error: " + why + "\n";
  switch (request->verb) {
    case ControlVerb::status:
      return status_answer(view.status());
    case ControlVerb::list:
      // Only "ok" is made now. The cursor moves into the ListAnswer, which the connection keeps
      // and draws on over later passes.
      return ControlAnswer("ok\n", std::make_unique<ListAnswer>(view.blocks(now)));
    case ControlVerb::block:
      return block_answer(view, *request);
    case ControlVerb::unblock:
      if (request->key6) return unblock_key_answer(view, *request->key6);
      return unblock_answer(view, request->address);
    case ControlVerb::fleet: {
      const std::optional<std::string> facts = view.fleet();
      if (!facts) return "error: the fleet is off (no FLEET or FLEETSENTINEL line)\n";
      std::string answer = "ok\n";
      // Split by hand so that printable() sees one line at a time; over the whole text it would
      // turn the newlines into "?". For "a\nb" the first turn finds the newline at 1 and goes on
      // at 2, the second finds none, takes "b" and stops. A closing newline adds no empty line.
      size_t at = 0;
      while (at < facts->size()) {
        const size_t end = facts->find('\n', at);
        answer += printable(facts->substr(at, end == std::string::npos ? std::string::npos : end - at)) + "\n";
        if (end == std::string::npos) break;
        at = end + 1;
      }
      return answer + std::string(kEnd);
    }
  }
  return "error: unknown request\n";
}

// The kernel supplies these credentials, not the peer. A failed call gives none, which accept_new
// treats like a user other than root.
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
  // The closing null must fit as well, hence >= and the copy of size + 1 bytes below.
  if (path.size() >= sizeof address.sun_path) {
    why = "path too long";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // Only a socket is ours to replace: a file or a link put there stays.
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and could take a link to some socket for
  // a socket.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      why = "something other than a socket is in the way";
      return false;
    }
    // The old socket must go, as bind fails on a path that exists. ENOENT means it vanished since
    // the lstat, which is just as good.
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
    // The reason is taken before unlink, which may change errno. The socket file made above is
    // removed again, so a failed open leaves nothing behind.
    why = std::strerror(errno);
    unlink(path.c_str());
    return false;
  }
  // Set only once all steps have worked: is_open(), due() and poll_fds() go by this descriptor.
  listener_ = std::move(fd);
  return true;
}

void ControlChannel::serve(std::time_t now, const Answer& answer) {
  if (!due(now)) return;
  // Cleared before the work, not after. Whatever this pass leaves undone is reported again by the
  // next poll, or looked at when the second changes.
  ready_ = false;
  last_served_ = now;
  for (std::optional<Connection>& slot : connections_) {
    if (!slot) continue;
    // progress() runs first, so a byte moved in this very pass saves the connection. With last
    // progress at 100 it is dropped at 105, unless something moves then and the difference becomes
    // 0. The reset closes the descriptor and frees the slot for accept_new.
    if (!progress(*slot, answer, now) || now - slot->last_progress >= kConnectionSeconds) slot.reset();
  }
  accept_new(now);
  // A client usually sends its line right after connecting, so new connections are read at once
  // and need not wait for another pass. Refused ones are already marked answered and are skipped.
  for (std::optional<Connection>& slot : connections_)
    if (slot && slot->accepted == now && !slot->answered && !progress(*slot, answer, now)) slot.reset();
  flowing_ = std::any_of(connections_.begin(), connections_.end(), [](const auto& c) { return c && c->flowing; });
}

void ControlChannel::accept_new(std::time_t now) {
  // One accept at most per free slot, so a pass takes in no more than kMaxConnections peers. With
  // all slots taken nothing is accepted, and newcomers wait in the backlog.
  for (std::optional<Connection>& slot : connections_) {
    if (slot) continue;
    UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;  // none waiting (or a failed accept: the next pass tries again)
    Connection c;
    c.fd = std::move(fd);
    c.accepted = now;
    c.last_progress = now;
    // Whatever someone else asks is neither read nor acted on.
    const std::optional<uid_t> uid = peer_uid_(c.fd.get());
    if (!uid || *uid != 0) {
      c.out = "refused: only root may use the control channel\n";
      // Marked answered, the connection can only go to write_answer from here on; its request
      // never reaches the answer callback.
      c.answered = true;
      // False means the refusal is written or the peer is gone. The connection then closes as c
      // goes out of scope, and the slot stays empty; it is stored only if the refusal could not be
      // written in full.
      if (!write_answer(c, now)) continue;
    }
    slot = std::move(c);
  }
}

bool ControlChannel::progress(Connection& c, const Answer& answer, std::time_t now) {
  if (!c.answered) return read_request(c, answer, now);
  return write_answer(c, now);
}

bool ControlChannel::read_request(Connection& c, const Answer& answer, std::time_t now) {
  // One byte above the limit, so that a line too long shows itself as such. The longest regular
  // request fits well: "block --force " has 14 bytes, and an IPv6 key at most 39 and "/128", 57 in
  // all.
  char buffer[kMaxRequestBytes + 1];
  for (;;) {
    const ssize_t n = recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    // Nothing to read yet keeps the connection, with what came so far in c.in, for a later pass.
    // Any other error ends it.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    const bool ended = n == 0;
    if (n > 0) c.last_progress = now;
    c.in.append(buffer, static_cast<size_t>(n));
    const size_t newline = c.in.find('\n');
    // Reads on only while the line is unfinished, within the limit and the peer has not closed its
    // side.
    if (newline == std::string::npos && c.in.size() <= kMaxRequestBytes && !ended) continue;
    if (newline == std::string::npos && c.in.size() > kMaxRequestBytes) {
      c.out = "error: request too long\n";
    } else if (newline == std::string::npos && c.in.empty()) {
      return false;  // closed without asking anything
    } else {
      // Without a newline the peer has ended its side, and substr with npos takes all of it as the
      // line. Bytes after a newline are not looked at: one connection, one request.
      ControlAnswer made = answer(std::string_view(c.in).substr(0, newline));
      c.out = std::move(made.first);
      c.rest = std::move(made.rest);
    }
    // Set once the answer is made, so the callback runs at most once per connection even if
    // writing takes many passes.
    c.answered = true;
    return write_answer(c, now);
  }
}

// Writes out, then refills it from rest. A list goes like this: "ok" is sent, one slice is made
// and sent, and if more is to come the pass ends with flowing set. A list that fits one slice
// finishes in a single pass.
bool ControlChannel::write_answer(Connection& c, std::time_t now) {
  bool sliced = false;  // one slice of a long answer per pass
  for (;;) {
    while (c.written < c.out.size()) {
      // MSG_NOSIGNAL turns a peer that has gone away into an error here; without it SIGPIPE could
      // end the daemon. A partial send moves written on, and the next turn continues from there.
      const ssize_t n =
          send(c.fd.get(), c.out.data() + c.written, c.out.size() - c.written, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        c.flowing = false;  // the peer's side is full: poll tells when it has room again
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      }
      c.written += static_cast<size_t>(n);
      c.last_progress = now;
    }
    if (!c.rest) break;
    if (sliced) {
      c.flowing = true;  // taken as fast as made: the next pass makes the next slice
      return true;
    }
    // Reached only when all of out is sent, so clearing it loses nothing.
    c.out.clear();
    c.written = 0;
    // False says that no slice follows, but this one may hold the last lines and "end". The source
    // is let go, and the loop sends out once more before it stops.
    if (!c.rest->more(c.out, kSliceBytes)) c.rest.reset();
    sliced = true;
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
  // With every slot taken the listener is left out: a waiting peer could not be accepted, yet
  // would wake each poll at once.
  const bool room = std::any_of(connections_.begin(), connections_.end(), [](const auto& c) { return !c; });
  if (room && n < out.size()) out[n++] = {listener_.get(), POLLIN, 0};
  for (const std::optional<Connection>& c : connections_) {
    if (!c || n >= out.size()) continue;
    // An answered connection waits for room to write, any other for its request. The cast is
    // needed because events is a short and braces allow no narrowing.
    out[n++] = {c->fd.get(), static_cast<short>(c->answered ? POLLOUT : POLLIN), 0};
  }
  return n;
}

// Errors and hang-ups count as well as readiness. Which descriptor reported does not matter, since
// serve() tries every connection.
void ControlChannel::after_poll(std::span<const pollfd> polled) {
  for (const pollfd& p : polled)
    if (p.revents != 0) ready_ = true;
}

}  // namespace gvk
