#pragma once
// The administrator's channel to the running daemon: a UNIX stream socket of
// mode 0600 that only root may use. One request line per connection, one
// answer, then the connection is closed. The loop never waits on it: accepts,
// reads and writes are non-blocking, a connection is served over as many
// passes as it needs and dropped when it takes too long, and only a few are
// held at a time (the rest wait in the socket's backlog).
//
// An answer's first line is "ok", "error: REASON" or "refused: REASON"; after
// "ok" come the lines the request asked for.
#include <poll.h>
#include <sys/types.h>

#include <array>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/address.h"
#include "common/unique_fd.h"

namespace gvk {

class Gravlok;

enum class ControlVerb { status, list, block, unblock };

struct ControlRequest {
  ControlVerb verb = ControlVerb::status;
  Ipv4Address address;  // block and unblock
};

// A request line without its newline: "status", "list", "block ADDRESS" or
// "unblock ADDRESS", words separated by one blank, the address canonical.
// Sets why and gives none for anything else.
std::optional<ControlRequest> parse_control_request(std::string_view line, std::string& why);

// The daemon's answer to one request line, taken from its state in memory;
// block and unblock are carried out before the answer is made.
std::string answer_control_request(Gravlok& daemon, std::string_view line, std::time_t now);

// The user id of a connected peer (SO_PEERCRED); none when it cannot be told.
std::optional<uid_t> peer_uid(int fd);

class ControlChannel {
 public:
  static constexpr size_t kMaxConnections = 8;
  static constexpr size_t kMaxRequestBytes = 64;
  // From its accept: a connection that has not sent its line and taken its
  // answer within this time is dropped.
  static constexpr std::time_t kConnectionSeconds = 5;
  static constexpr size_t kMaxPollFds = 1 + kMaxConnections;

  using PeerUid = std::function<std::optional<uid_t>(int fd)>;
  using Answer = std::function<std::string(std::string_view line)>;

  explicit ControlChannel(PeerUid peer = peer_uid) : peer_uid_(std::move(peer)) {}

  // Creates the socket at path (mode 0600) and listens. Whatever is at path is
  // replaced only when it is a socket (one left by an earlier run); anything
  // else stays, and the channel stays closed. Sets why on failure.
  bool open(const std::string& path, std::string& why);
  [[nodiscard]] bool is_open() const { return static_cast<bool>(listener_); }

  // Whether serve() has anything to do: poll reported the channel, or the
  // second of now is new. A flood's passes thus pay no system call for the
  // channel, and every request is still served within a second.
  [[nodiscard]] bool due(std::time_t now) const { return listener_ && (ready_ || now != last_served_); }
  // Accepts, reads, answers and writes what can be done without waiting.
  void serve(std::time_t now, const Answer& answer);

  // The descriptors to poll while the loop is idle; returns how many were written.
  size_t poll_fds(std::span<pollfd> out) const;
  // After that poll: anything reported makes the next serve() look.
  void after_poll(std::span<const pollfd> polled);

 private:
  struct Connection {
    UniqueFd fd;
    std::time_t accepted = 0;
    std::string in;
    std::string out;  // the answer while it is being written
    size_t written = 0;
    bool answered = false;
  };

  void accept_new(std::time_t now);
  // False when the connection is finished (answered and written, or failed).
  bool progress(Connection& c, const Answer& answer);
  bool read_request(Connection& c, const Answer& answer);
  bool write_answer(Connection& c);

  PeerUid peer_uid_;
  UniqueFd listener_;
  std::array<std::optional<Connection>, kMaxConnections> connections_;
  bool ready_ = false;
  std::time_t last_served_ = -1;
};

}  // namespace gvk
