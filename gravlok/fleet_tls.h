// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The fleet link's TLS: one client context made from the CA file that the
// engine's certificate (and every Sentinel's) must chain to, and an optional
// client certificate with its key. The files are read once, through the
// same checks as the credentials (a regular file of the daemon's own user
// that nobody else may read or write, no link), and their text handed to
// OpenSSL from memory, so no path is opened twice.
#include <memory>
#include <optional>
#include <string>

struct ssl_ctx_st;

namespace gvk::fleet {

struct TlsFiles {
  std::string ca;           // PEM, one or more certificates
  std::string certificate;  // PEM, the client's certificate (its chain after it); empty: none
  std::string key;          // PEM, the client certificate's key
  // The name the engine's certificate must carry; empty: the address
  // connected to, as an IP address entry.
  std::string name;
  [[nodiscard]] bool on() const { return !ca.empty(); }
  friend bool operator==(const TlsFiles&, const TlsFiles&) = default;
};

class TlsClient {
 public:
  // None, and why, when a file cannot be read or taken.
  static std::shared_ptr<const TlsClient> make(const TlsFiles& files, std::string& why);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  [[nodiscard]] ssl_ctx_st* context() const { return ctx_; }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  TlsClient() = default;
  ssl_ctx_st* ctx_ = nullptr;
  std::string name_;
};

// The client made from the files of the configuration (a certificate
// without its key, or a key without its certificate, is refused).
std::shared_ptr<const TlsClient> load_tls(const std::string& ca_path, const std::string& certificate_path,
                                          const std::string& key_path, const std::string& name, std::string& why);

// A file's text when it passes the credentials' checks (at most max_bytes).
std::optional<std::string> read_private_file(const std::string& path, size_t max_bytes, std::string& why);

}  // namespace gvk::fleet
