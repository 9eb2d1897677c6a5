// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/fleet_tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/safe_open.h"

namespace gvk::fleet {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Bio memory(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

std::string openssl_error(const char* what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return std::string(what) + (e ? std::string(": ") + text : std::string());
}

}  // namespace

std::optional<std::string> read_private_file(const std::string& path, size_t max_bytes, std::string& why) {
  OpenedFile file = open_regular_file(path.c_str(), O_RDONLY, Links::refused);
  if (!file) {
    why = path + ": " + file.reason();
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(file.fd.get(), &st) != 0) {
    why = path + ": cannot be examined";
    return std::nullopt;
  }
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    why = path + ": must belong to the daemon's user and be readable by it alone (mode 0600)";
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(file.fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      why = path + ": cannot be read";
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > max_bytes) {
      why = path + ": larger than " + std::to_string(max_bytes) + " bytes";
      return std::nullopt;
    }
  }
  return text;
}

TlsClient::~TlsClient() { SSL_CTX_free(ctx_); }

std::shared_ptr<const TlsClient> TlsClient::make(const TlsFiles& files, std::string& why) {
  std::shared_ptr<TlsClient> client(new TlsClient);
  client->name_ = files.name;
  client->ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX* ctx = client->ctx_;
  if (ctx == nullptr) {
    why = openssl_error("TLS");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Only the CA given: never the system's store.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int cas = 0;
  {
    const Bio in = memory(files.ca);
    while (X509* ca = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
      const int added = X509_STORE_add_cert(store, ca);
      X509_free(ca);
      if (added != 1) {
        why = openssl_error("the CA file");
        return nullptr;
      }
      ++cas;
    }
    ERR_clear_error();  // the end of the file
  }
  if (cas == 0) {
    why = "the CA file holds no certificate";
    return nullptr;
  }
  if (!files.certificate.empty()) {
    const Bio in = memory(files.certificate);
    X509* own = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
    if (own == nullptr || SSL_CTX_use_certificate(ctx, own) != 1) {
      X509_free(own);
      why = openssl_error("the client certificate");
      return nullptr;
    }
    X509_free(own);
    while (X509* link = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr))
      if (SSL_CTX_add_extra_chain_cert(ctx, link) != 1) {
        X509_free(link);
        why = openssl_error("the client certificate's chain");
        return nullptr;
      }
    ERR_clear_error();
    const Bio key_in = memory(files.key);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr);
    if (key == nullptr || SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      EVP_PKEY_free(key);
      why = openssl_error("the client key");
      return nullptr;
    }
    EVP_PKEY_free(key);
  }
  return client;
}

std::shared_ptr<const TlsClient> load_tls(const std::string& ca_path, const std::string& certificate_path,
                                          const std::string& key_path, const std::string& name, std::string& why) {
  constexpr size_t kMaxPemBytes = 1 << 20;
  if (ca_path.empty()) {
    why = "FLEETCERT or FLEETKEY without FLEETCA: the engine's certificate cannot be checked";
    return nullptr;
  }
  if (certificate_path.empty() != key_path.empty()) {
    why = "FLEETCERT and FLEETKEY go together";
    return nullptr;
  }
  TlsFiles files;
  files.name = name;
  const std::optional<std::string> ca = read_private_file(ca_path, kMaxPemBytes, why);
  if (!ca) return nullptr;
  files.ca = *ca;
  if (!certificate_path.empty()) {
    const std::optional<std::string> certificate = read_private_file(certificate_path, kMaxPemBytes, why);
    if (!certificate) return nullptr;
    const std::optional<std::string> key = read_private_file(key_path, kMaxPemBytes, why);
    if (!key) return nullptr;
    files.certificate = *certificate;
    files.key = *key;
  }
  return TlsClient::make(files, why);
}

}  // namespace gvk::fleet
