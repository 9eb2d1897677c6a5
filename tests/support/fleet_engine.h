// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// A real engine for the fleet's tests: a redis-server started by the test on
// a free loopback port, without persistence, under the shipped example ACL
// file, and killed by its pid when the test ends (or dies); and a
// synchronous client for the test's own look at it.
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gravlok/fleet_connection.h"
#include "support/temp_dir.h"

namespace gvk::test {

using fleet::Endpoint;

inline constexpr const char* kRedisServer = "/usr/bin/redis-server";

inline int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// One synchronous client, for the test's own look at the engine.
struct Client {
  redisContext* c = nullptr;
  Client(int port, const std::string& user, const std::string& password) {
    timeval tv{2, 0};
    c = redisConnectWithTimeout("127.0.0.1", port, tv);
    if (c && !c->err && !user.empty()) run({"AUTH", user, password});
  }
  ~Client() {
    if (c) redisFree(c);
  }
  // The reply as text: a status, a string, "(error) ..." or "(nil)".
  std::string run(const std::vector<std::string>& argv) {
    if (!c || c->err) return "(no connection)";
    std::vector<const char*> args;
    std::vector<size_t> lens;
    for (const auto& a : argv) {
      args.push_back(a.c_str());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data()));
    if (!r) return "(no connection)";
    std::string out;
    if (r->type == REDIS_REPLY_ERROR) out = "(error) " + std::string(r->str, r->len);
    else if (r->type == REDIS_REPLY_NIL) out = "(nil)";
    else if (r->type == REDIS_REPLY_INTEGER) out = std::to_string(r->integer);
    else if (r->str) out = std::string(r->str, r->len);
    else out = "(array of " + std::to_string(r->elements) + ")";
    freeReplyObject(r);
    return out;
  }
};

// The engine: started on start(), killed by its pid on stop() and at the end.
class Engine {
 public:
  explicit Engine(const TempDir& dir, std::string name = "engine")
      : dir_(dir), name_(std::move(name)), port_(free_loopback_port()) {
    if (!std::filesystem::exists(dir / "acl.conf"))
      std::filesystem::copy_file(std::string(GRAVLOK_SOURCE_DIR) + "/dist/fleet-acl.conf", dir / "acl.conf");
  }
  ~Engine() { stop(); }

  // The engine also listens with TLS on tls_port(), its certificate and
  // key those given, clients' certificates checked against ca when
  // auth_clients (its plain port stays, for the test's own look).
  void use_tls(const std::string& certificate, const std::string& key, const std::string& ca, bool auth_clients) {
    tls_port_ = free_loopback_port();
    tls_args_ = {"--tls-port", std::to_string(tls_port_), "--tls-cert-file", certificate, "--tls-key-file", key,
                 "--tls-ca-cert-file", ca, "--tls-auth-clients", auth_clients ? "yes" : "no"};
  }
  [[nodiscard]] int tls_port() const { return tls_port_; }
  [[nodiscard]] Endpoint tls_endpoint() const { return Endpoint{"127.0.0.1", tls_port_}; }

  bool start(const Engine* master = nullptr) {
    const std::string acl = dir_ / "acl.conf";
    std::vector<std::string> args{kRedisServer, "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                                  "--appendonly", "no", "--aclfile", acl, "--dir", dir_.path(), "--logfile",
                                  dir_ / (name_ + ".log"), "--daemonize", "no",
                                  // A replica is served at once, not after the default pause.
                                  "--repl-diskless-sync-delay", "0"};
    args.insert(args.end(), tls_args_.begin(), tls_args_.end());
    if (master) {
      for (const char* a : {"--masteruser", "gravlok-replica", "--masterauth", "CHANGE-ME-replica", "--replicaof"})
        args.push_back(a);
      args.push_back("127.0.0.1 " + std::to_string(master->port()));
    }
    return launch(args);
  }
  // A Sentinel that names master as the fleet's engine.
  bool start_sentinel(const Engine& master) {
    const std::string conf = dir_ / (name_ + ".conf");
    write_file(conf, "port " + std::to_string(port_) + "\nbind 127.0.0.1\ndir " + dir_.path() +
                               "\nlogfile " + (dir_ / (name_ + ".log")) + "\nsentinel monitor gravlok 127.0.0.1 " +
                               std::to_string(master.port()) +
                               " 1\nsentinel auth-user gravlok gravlok-sentinel\n"
                               "sentinel auth-pass gravlok CHANGE-ME-sentinel\n"
                               "sentinel down-after-milliseconds gravlok 500\n"
                               "sentinel failover-timeout gravlok 5000\n");
    return launch({kRedisServer, conf, "--sentinel"});
  }

 private:
  bool launch(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // Dies with the test, even one that crashes; keeps none of its output pipes.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
      execv(kRedisServer, argv.data());
      _exit(127);
    }
    // Ready once it answers (NOAUTH is an answer).
    for (const int64_t until = monotonic_ms() + 10000; monotonic_ms() < until; poll(nullptr, 0, 20)) {
      Client probe(port_, "", "");
      if (probe.run({"PING"}) != "(no connection)") return true;
    }
    return false;
  }

 public:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] Endpoint endpoint() const { return Endpoint{"127.0.0.1", port_}; }

 private:
  const TempDir& dir_;
  std::string name_;
  int port_;
  int tls_port_ = 0;
  std::vector<std::string> tls_args_;
  pid_t pid_ = -1;
};

// A CA and the certificates the fleet's TLS tests need, made with openssl in
// dir: NAME.pem and NAME.key for the CA "ca", a second CA "other-ca", the
// engine "engine" (its address 127.0.0.1 and the name engine.example, signed
// by ca) and a client "client" (signed by ca). False when openssl fails.
inline bool make_certificates(const TempDir& dir) {
  const std::string d = dir.path();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  write_file(dir / "engine.ext", "subjectAltName=IP:127.0.0.1,DNS:engine.example\n");
  const std::string script =
      "cd '" + d + "' && exec >openssl.log 2>&1 && "
      "openssl req -x509" + ec + "-keyout ca.key -out ca.pem -subj /CN=fleet-ca -days 2 && "
      "openssl req -x509" + ec + "-keyout other-ca.key -out other-ca.pem -subj /CN=other-ca -days 2 && "
      "openssl req" + ec + "-keyout engine.key -out engine.csr -subj /CN=engine && "
      "openssl x509 -req -in engine.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out engine.pem -days 2 "
      "-extfile engine.ext && "
      "openssl req" + ec + "-keyout client.key -out client.csr -subj /CN=h1 && "
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2 && "
      "chmod 600 *.key *.pem";
  return std::system(script.c_str()) == 0;
}

}  // namespace gvk::test
