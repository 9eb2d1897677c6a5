#include "firewall/netfilter_socket.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace gvk::firewall {

namespace {
// The kernel answers within the write; this only bounds a wait that should not happen.
constexpr int kAnswerTimeoutMs = 10000;
}  // namespace

NetfilterSocket::NetfilterSocket() {
  socket_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (socket_ == nullptr || mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    open_error_ = errno;
    return;
  }
  // An error acknowledgement then carries the refused message's header only,
  // not a copy of a list of a thousand elements.
  int on = 1;
  mnl_socket_setsockopt(socket_, NETLINK_CAP_ACK, &on, sizeof on);
}

NetfilterSocket::~NetfilterSocket() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

int NetfilterSocket::commit(std::span<const char> transaction, size_t acknowledged_messages) {
  if (socket_ == nullptr) return open_error_;
  const int fd = mnl_socket_get_fd(socket_);
  // The whole transaction goes in one write; a large restore needs a larger
  // send buffer than the default (root may raise it past the system's limit).
  const int size = static_cast<int>(transaction.size() + 4096);
  if (transaction.size() > 65536 && setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (mnl_socket_sendto(socket_, transaction.data(), transaction.size()) < 0) return errno;

  // The kernel handles the transaction inside the write and queues every
  // acknowledgement before the write returns; the wait is only a backstop.
  const unsigned port = mnl_socket_get_portid(socket_);
  std::vector<char> answer(MNL_SOCKET_BUFFER_SIZE);
  size_t acknowledged = 0;
  int first_error = 0;
  while (acknowledged < acknowledged_messages) {
    // After a refusal the kernel need not acknowledge the rest: take what is there.
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, first_error != 0 ? 0 : kAnswerTimeoutMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return first_error != 0 ? first_error : ETIMEDOUT;
    const ssize_t n = recv(fd, answer.data(), answer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return first_error != 0 ? first_error : errno;
    // Every answer is an acknowledgement, telling 0 or a negated errno.
    int left = static_cast<int>(n);
    for (auto* m = reinterpret_cast<const nlmsghdr*>(answer.data()); mnl_nlmsg_ok(m, left);
         m = mnl_nlmsg_next(m, &left)) {
      if (m->nlmsg_pid != port || m->nlmsg_type != NLMSG_ERROR) continue;
      const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(m));
      ++acknowledged;
      if (error->error != 0 && first_error == 0) first_error = -error->error;
    }
  }
  return first_error;
}

}  // namespace gvk::firewall
