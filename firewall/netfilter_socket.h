#pragma once
// The one conversation with the kernel's packet filter: a transaction sent in
// one write, then its acknowledgements.
#include <span>
#include <string>

struct mnl_socket;

namespace gvk::firewall {

class NetfilterSocket {
 public:
  NetfilterSocket();
  ~NetfilterSocket();
  NetfilterSocket(const NetfilterSocket&) = delete;
  NetfilterSocket& operator=(const NetfilterSocket&) = delete;

  // 0 when the socket is open, else the errno of the failure.
  [[nodiscard]] int open_error() const { return open_error_; }

  // Sends one transaction of acknowledged messages; 0 when the kernel took it
  // whole, else the errno of the first message it refused (nothing changed).
  int commit(std::span<const char> transaction, size_t acknowledged_messages);

 private:
  mnl_socket* socket_ = nullptr;
  int open_error_ = 0;
};

}  // namespace gvk::firewall
