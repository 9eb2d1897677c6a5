// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The control channel: request lines, the socket served a little per pass,
// the check of who asks, and the daemon's answers and actions.
#include "gravlok/control.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gravlok/configuration.h"
#include "gravlok/daemon.h"
#include "support/addresses.h"
#include "support/calendar.h"
#include "support/datagrams.h"
#include "support/recording_runner.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

using test::utc;

struct ParseCase {
  const char* line;
  bool valid;
  ControlVerb verb;
  const char* address;  // of a valid block or unblock
};
constexpr ParseCase kParseCases[] = {
    {"status", true, ControlVerb::status, nullptr},
    {"list", true, ControlVerb::list, nullptr},
    {"block 192.0.2.20", true, ControlVerb::block, "192.0.2.20"},
    {"block --force 127.0.0.1", true, ControlVerb::block, "127.0.0.1"},
    {"unblock 255.255.255.255", true, ControlVerb::unblock, "255.255.255.255"},
    {"", false, {}, nullptr},
    {"STATUS", false, {}, nullptr},
    {"status now", false, {}, nullptr},
    {"status ", false, {}, nullptr},
    {"list\r", false, {}, nullptr},
    {"block", false, {}, nullptr},
    {"block ", false, {}, nullptr},
    {"block 192.0.2.020", false, {}, nullptr},
    {"block  192.0.2.20", false, {}, nullptr},
    {"block 192.0.2.20 extra", false, {}, nullptr},
    {"unblock 192.0.2", false, {}, nullptr},
    {"unblock scanner.example.net", false, {}, nullptr},
    {"shutdown", false, {}, nullptr},
    {"block --force", false, {}, nullptr},
    {"block --force  127.0.0.1", false, {}, nullptr},
    {"block --forced 127.0.0.1", false, {}, nullptr},
    {"block -f 127.0.0.1", false, {}, nullptr},
    {"unblock --force 192.0.2.20", false, {}, nullptr},
};

TEST(ControlRequest, OnlyTheRequestsInTheirExactFormAreTaken) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(std::string("line '") + c.line + "'");
    std::string why;
    const std::optional<ControlRequest> request = parse_control_request(c.line, why);
    ASSERT_EQ(request.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(request->verb, c.verb);
    EXPECT_EQ(request->forced, std::string_view(c.line).find("--force") != std::string_view::npos);
    if (c.address) {
      EXPECT_EQ(request->address, Ipv4Address::parse(c.address));
    }
  }
}

struct HazardCase {
  const char* address;
  const char* why;  // a part of the reason; nullptr: the address may be blocked
};
constexpr HazardCase kHazardCases[] = {
    {"127.0.0.1", "loopback"},
    {"127.255.255.254", "loopback"},
    {"0.0.0.0", "no host's address"},
    {"0.1.2.3", "no host's address"},
    {"255.255.255.255", "broadcast"},
    {"224.0.0.1", "multicast"},
    {"239.255.255.250", "multicast"},
    {"192.0.2.10", "this host (MA)"},
    {"198.51.100.77", "never to be blocked (NB)"},
    {"192.0.2.20", nullptr},
    {"126.255.255.255", nullptr},
    {"128.0.0.1", nullptr},
    {"1.0.0.0", nullptr},
    {"223.255.255.255", nullptr},
    {"240.0.0.1", nullptr},
    {"255.255.255.254", nullptr},
    {"198.51.101.1", nullptr},
};

TEST(BlockHazard, AddressesThatWouldCutTheHostOffAreNamedWithWhy) {
  test::TempDir dir;
  test::write_file(dir / "gravlok.conf", "MA 192.0.2.10\nNB 198.51.100.0/24\n");
  Configuration config;
  ASSERT_TRUE(load_configuration(config, (dir / "gravlok.conf").c_str()));
  for (const HazardCase& c : kHazardCases) {
    SCOPED_TRACE(c.address);
    const std::optional<std::string> why = block_hazard(*Ipv4Address::parse(c.address), config);
    ASSERT_EQ(why.has_value(), c.why != nullptr) << why.value_or("");
    if (c.why) {
      EXPECT_NE(why->find(c.why), std::string::npos) << *why;
      EXPECT_TRUE(why->starts_with(c.address)) << *why;
    }
  }
}

// A client of the channel: connects to the socket and keeps the connection.
UniqueFd connect_to(const std::string& path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << strerror(errno);
  return fd;
}

void send_text(const UniqueFd& fd, const std::string& text) {
  ASSERT_EQ(send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the server has sent so far, and whether it has closed its end.
struct Received {
  std::string text;
  bool closed = false;
};
Received receive(const UniqueFd& fd) {
  Received r;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      r.text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    r.closed = n == 0;
    return r;
  }
}

class ControlChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(channel.open(path, why)) << why;
  }
  // One pass with the channel reported ready by poll.
  void serve_ready() {
    pollfd fds[ControlChannel::kMaxPollFds];
    const size_t n = channel.poll_fds(fds);
    for (size_t i = 0; i < n; ++i) fds[i].revents = fds[i].events;
    channel.after_poll({fds, n});
    channel.serve(now, answer);
  }

  test::TempDir dir;
  std::string path = dir / "gravlok.ctl";
  uid_t peer = 0;
  ControlChannel channel{[this](int) { return std::optional<uid_t>(peer); }};
  std::vector<std::string> asked;
  ControlChannel::Answer answer = [this](std::string_view line) {
    asked.emplace_back(line);
    return "ok\nanswer to " + std::string(line) + "\n";
  };
  std::time_t now = utc(2026, 12, 16, 12, 0, 0);
};

TEST_F(ControlChannelTest, SocketIsRootsOnly) {
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ControlChannelTest, OneLineIsAnsweredAndTheConnectionClosed) {
  const UniqueFd client = connect_to(path);
  send_text(client, "status\nlist\n");
  serve_ready();
  const Received r = receive(client);
  EXPECT_EQ(r.text, "ok\nanswer to status\n");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(asked, std::vector<std::string>{"status"});  // one request per connection
}

TEST_F(ControlChannelTest, LineArrivingInPiecesIsAnsweredOnceWhole) {
  const UniqueFd client = connect_to(path);
  serve_ready();  // accepted, nothing to read yet: the loop goes on
  send_text(client, "blo");
  serve_ready();
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(receive(client).closed);
  send_text(client, "ck 192.0.2.20\n");
  serve_ready();
  EXPECT_EQ(asked, std::vector<std::string>{"block 192.0.2.20"});
  EXPECT_TRUE(receive(client).closed);
}

TEST_F(ControlChannelTest, LineEndedByClosingTheWritingSideCounts) {
  const UniqueFd client = connect_to(path);
  send_text(client, "list");
  shutdown(client.get(), SHUT_WR);
  serve_ready();
  EXPECT_EQ(asked, std::vector<std::string>{"list"});
  EXPECT_EQ(receive(client).text, "ok\nanswer to list\n");
}

TEST_F(ControlChannelTest, AnotherUserIsRefusedAndNotHeard) {
  peer = 1000;
  const UniqueFd client = connect_to(path);
  send_text(client, "unblock 192.0.2.20\n");
  serve_ready();
  const Received r = receive(client);
  EXPECT_EQ(r.text, "refused: only root may use the control channel\n");
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(asked.empty());
}

TEST_F(ControlChannelTest, OverlongLineIsAnErrorWithoutAnAnswerCall) {
  const UniqueFd client = connect_to(path);
  send_text(client, "block " + std::string(ControlChannel::kMaxRequestBytes, '1') + "\n");
  serve_ready();
  EXPECT_EQ(receive(client).text, "error: request too long\n");
  EXPECT_TRUE(asked.empty());
}

TEST_F(ControlChannelTest, WithoutPollNewsTheChannelIsLookedAtOncePerSecond) {
  channel.serve(now, answer);  // this second's look
  const UniqueFd client = connect_to(path);
  send_text(client, "status\n");
  channel.serve(now, answer);  // a flood's passes in the same second cost nothing
  EXPECT_TRUE(asked.empty());
  channel.serve(now + 1, answer);
  EXPECT_EQ(asked, std::vector<std::string>{"status"});
}

TEST_F(ControlChannelTest, SilentConnectionIsDroppedInTime) {
  const UniqueFd client = connect_to(path);
  serve_ready();
  now += ControlChannel::kConnectionSeconds - 1;
  serve_ready();
  EXPECT_FALSE(receive(client).closed);
  now += 1;
  serve_ready();
  EXPECT_TRUE(receive(client).closed);
  EXPECT_TRUE(asked.empty());
}

TEST_F(ControlChannelTest, OnlyABoundedNumberOfConnectionsIsHeldTheRestWait) {
  std::vector<UniqueFd> silent;
  for (size_t i = 0; i < ControlChannel::kMaxConnections; ++i) silent.push_back(connect_to(path));
  serve_ready();
  const UniqueFd waiting = connect_to(path);  // in the listening socket's backlog
  send_text(waiting, "status\n");
  serve_ready();
  EXPECT_TRUE(asked.empty());
  pollfd fds[ControlChannel::kMaxPollFds];
  EXPECT_EQ(channel.poll_fds(fds), ControlChannel::kMaxConnections);  // the listener is not polled while full
  send_text(silent[0], "list\n");
  serve_ready();  // frees a slot, which the waiting connection takes
  EXPECT_EQ(asked, (std::vector<std::string>{"list", "status"}));
  EXPECT_EQ(receive(waiting).text, "ok\nanswer to status\n");
}

// A long answer of numbered lines, made a slice at a time; counts its slices.
class NumberedLines final : public AnswerSource {
 public:
  NumberedLines(int count, int& slices) : count_(count), slices_(slices) {}
  bool more(std::string& out, size_t budget) override {
    ++slices_;
    const size_t limit = out.size() + budget;
    while (out.size() < limit && next_ < count_) out += "line " + std::to_string(next_++) + "\n";
    if (next_ < count_) return true;
    out += "end\n";
    return false;
  }

 private:
  int count_;
  int next_ = 0;
  int& slices_;
};

class LongAnswerTest : public ControlChannelTest {
 protected:
  LongAnswerTest() {
    answer = [this](std::string_view line) {
      asked.emplace_back(line);
      return ControlAnswer("ok\n", std::make_unique<NumberedLines>(kLines, slices));
    };
  }
  // The connections the channel holds (with room for more, the listener is polled too).
  size_t held() {
    pollfd fds[ControlChannel::kMaxPollFds];
    return channel.poll_fds(fds) - 1;
  }
  static constexpr int kLines = 200000;  // 2.5 MB: far more than a socket's buffer
  int slices = 0;
};

TEST_F(LongAnswerTest, IsMadeASlicePerPassAndArrivesWholeWithinOneSecond) {
  const UniqueFd client = connect_to(path);
  send_text(client, "long\n");
  serve_ready();
  std::string text;
  Received r;
  int passes = 1;
  for (; passes < 10 * kLines && !r.closed; ++passes) {
    const int before = slices;
    r = receive(client);
    text += r.text;
    if (r.closed) break;
    // No poll news and the same second: a long answer that is being taken
    // keeps the channel due, one slice a pass.
    ASSERT_TRUE(channel.due(now));
    channel.serve(now, answer);
    ASSERT_LE(slices - before, 1);
  }
  EXPECT_TRUE(r.closed);
  EXPECT_GT(passes, static_cast<int>(kLines * 8 / ControlChannel::kSliceBytes));
  ASSERT_TRUE(text.starts_with("ok\nline 0\nline 1\n"));
  EXPECT_TRUE(text.ends_with("line " + std::to_string(kLines - 1) + "\nend\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kLines + 2);
  EXPECT_FALSE(channel.due(now));  // nothing left to make: idle again
}

TEST_F(LongAnswerTest, SlowReaderIsDroppedOnlyAfterMakingNoProgress) {
  const UniqueFd client = connect_to(path);
  send_text(client, "long\n");
  // Served until the peer's side is full: then nothing more is made.
  auto fill = [&] {
    for (int pass = 0, before = -1; pass < 1000 && slices != before; ++pass) {
      before = slices;
      serve_ready();
    }
  };
  fill();
  const int filled = slices;
  serve_ready();
  EXPECT_EQ(slices, filled);
  ASSERT_EQ(held(), 1u);

  // A reader that takes its answer slowly stays, however long the whole takes...
  for (int round = 0; round < 3; ++round) {
    now += ControlChannel::kConnectionSeconds - 1;
    serve_ready();
    ASSERT_EQ(held(), 1u) << "round " << round;
    receive(client);  // takes some
    fill();           // and gets more
  }
  EXPECT_GT(slices, filled);
  // ...but one that has taken nothing for the whole time is dropped, its
  // answer cut short without the end line.
  now += ControlChannel::kConnectionSeconds - 1;
  serve_ready();
  EXPECT_EQ(held(), 1u);
  now += 1;
  serve_ready();
  EXPECT_EQ(held(), 0u);
  std::string rest;
  Received r;
  for (int reads = 0; reads < 1000 && !r.closed; ++reads) {
    r = receive(client);
    rest += r.text;
  }
  EXPECT_TRUE(r.closed);
  EXPECT_FALSE(rest.ends_with("end\n"));
}

TEST(ControlChannelOpen, StaleSocketIsReplacedAnythingElseIsLeftAlone) {
  test::TempDir dir;
  const std::string path = dir / "gravlok.ctl";
  {
    ControlChannel earlier;
    std::string why;
    ASSERT_TRUE(earlier.open(path, why)) << why;
  }  // closed, its socket file left behind as by a killed daemon
  ControlChannel channel;
  std::string why;
  EXPECT_TRUE(channel.open(path, why)) << why;

  const std::string file = dir / "not-a-socket";
  test::write_file(file, "keep me");
  ControlChannel refused;
  EXPECT_FALSE(refused.open(file, why));
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(refused.is_open());
  EXPECT_EQ(test::read_file(file), "keep me");

  const std::string link = dir / "link";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(refused.open(link, why));
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0);  // the link's target is untouched
}

// The daemon's answers, in-process: a set clock and recorded commands.
class ControlAnswerTest : public testing::Test {
 protected:
  void SetUp() override {
    test::write_file(layout.configuration, "MA 192.0.2.10\nBP 23\n");
    test::write_file(layout.proc_stat, "cpu  300 0 100 600 0 0 0\n");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    tcp_feeder = UniqueFd(pair[1]);
    daemon.log.set_path(layout.activity_log.c_str());
    daemon.take_start_time();
    daemon.own_pid = 4321;
    daemon.load_configuration_file();
    daemon.set_sockets(UniqueFd(), UniqueFd(pair[0]), UniqueFd());
  }
  // The whole answer, every slice of it.
  std::string ask(const std::string& line) {
    ControlAnswer answer = answer_control_request(daemon.control_view, line, now);
    std::string text = std::move(answer.first);
    while (answer.rest && answer.rest->more(text, ControlChannel::kSliceBytes)) {
    }
    return text;
  }
  std::vector<std::string> activity() { return test::log_messages(layout.activity_log); }
  test::Entries blacklist() { return test::decode(test::read_file(layout.blacklist)); }

  test::TempDir dir;
  Layout layout = test::make_layout(dir);
  test::RecordingRunner runner;
  std::time_t now = utc(2026, 12, 16, 12, 34, 56);
  Gravlok daemon{layout, runner, [this] { return now; }, [](pid_t, int) {}};
  UniqueFd tcp_feeder;
};

TEST_F(ControlAnswerTest, StatusTellsTheDaemonsStateFromMemory) {
  test::write_file(layout.blacklist, test::encode({{"198.51.100.7", 100}, {"198.51.100.8", 7200}}));
  test::write_file(layout.resolver_state, test::encode({{"198.51.100.9", 120}}));
  daemon.counters.tcp_minute_count = 12;
  daemon.counters.udp_minute_count = 3;
  daemon.counters.icmp_minute_count = 1;
  daemon.counters.write_statistics();
  daemon.counters.tcp_minute_count = 99;  // the minute under way is not told
  const std::string started = [&] {
    std::tm local{};
    localtime_r(&daemon.started_at, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text);
  }();
  EXPECT_EQ(ask("status"), "ok\npid: 4321\nrunning since: " + started +
                               "\npacket log: off\nblocks: 2\nresolver state: 1 addresses\n"
                               "last minute: 12 TCP, 3 UDP, 1 ICMP\nIPv6 blocks: 0\nIPv6 resolver state: 0 networks\n"
                               "mode: blocking\nwatched: 192.0.2.10\nkernel hold: off\nend\n");
  daemon.capture.packet_logging = 1;
  EXPECT_NE(ask("status").find("\npacket log: on\n"), std::string::npos);
}

TEST_F(ControlAnswerTest, ListTellsEveryBlockWithTimeLeftSinceWhenAndTheNameHeldInMemory) {
  test::write_file(layout.blacklist, test::encode({{"198.51.100.7", 7200 - 65},
                                                   {"198.51.100.8", -3},
                                                   {"bad", 5},
                                                   {"203.0.113.9", 100},
                                                   {"203.0.114.10", 200}}));
  test::cache_names(layout.cache_root, {{"198.51.100.7", "scanner.example.net"},
                                        {"203.0.113.9", "evil\nUnblocked 1.2.3.4"},
                                        {"203.0.114.10", "on-disk.example.net"}});
  // As the source's datagrams would: its cache file is read into memory.
  EXPECT_TRUE(daemon.cache.cache_has_address(*Ipv4Address::parse("198.51.100.7")));
  EXPECT_TRUE(daemon.cache.cache_has_address(*Ipv4Address::parse("203.0.113.9")));
  test::cache_names(layout.cache_root, {{"198.51.100.8", "later.example.net"}});  // never read
  auto since = [&](std::time_t ago) {
    const std::time_t when = now - ago;
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text);
  };
  // Records the daemon found at its start are told as such, and when they
  // began on this host is not known (their time left does not tell it); one
  // it makes names who or which rule made it, and when.
  EXPECT_EQ(ask("list"), "ok\n"
                         "198.51.100.7     7135s left  since unknown  [start-up]  scanner.example.net\n"
                         "198.51.100.8        0s left  since unknown  [start-up]\n"
                         "(damaged record)\n"
                         "203.0.113.9       100s left  since unknown  [start-up]  evil?Unblocked 1.2.3.4\n"
                         "203.0.114.10      200s left  since unknown  [start-up]\n"
                         "end\n");
  ask("block 192.0.2.99");
  now += 30;
  EXPECT_NE(ask("list").find("192.0.2.99       7200s left  since " + since(30) + "  [administrator]\n"),
            std::string::npos);
  // A block from elsewhere (the fleet's, with its own time left) began when it came.
  ASSERT_TRUE(daemon.blacklist.block_remote(BlockKey(test::ip("192.0.2.98")), std::chrono::seconds(600)));
  EXPECT_NE(ask("list").find("192.0.2.98        600s left  since " + since(0) + "  ["), std::string::npos)
      << ask("list");
}

// Watch-only mode: what would have been blocked follows the blocks, with
// the rule that judged it, and the mode is in the status.
TEST_F(ControlAnswerTest, WatchOnlyVerdictsAreListedAsWouldBlock) {
  daemon.config.watch_only = true;
  Packet probe;
  probe.source = test::ip("198.51.100.7");
  probe.destination = test::ip("192.0.2.10");
  probe.destination_port = 23;
  daemon.would_block.note(probe, Rule::blocked_port);
  daemon.would_block.note(probe, Rule::blocked_port);
  const std::string list = ask("list");
  EXPECT_NE(list.find("198.51.100.7    would block  since "), std::string::npos) << list;
  EXPECT_NE(list.find(", 2 verdicts  [blocked port (BP/BR)]\n"), std::string::npos) << list;
  EXPECT_NE(ask("status").find("\nmode: watch only"), std::string::npos);
}

// While watching, a record is listed as stored, not as applied; unblock
// clears a "would block" row; blocking switched on drops the rest.
TEST_F(ControlAnswerTest, WatchOnlyListsRecordsAsStoredAndUnblockClearsAWouldBlockRow) {
  ASSERT_EQ(ask("block 192.0.2.20"), "ok\nblocked 192.0.2.20\nend\n");
  daemon.config.watch_only = true;
  daemon.blacklist.set_watch_only(true);
  Packet probe;
  probe.source = test::ip("198.51.100.7");
  probe.destination = test::ip("192.0.2.10");
  probe.destination_port = 23;
  daemon.would_block.note(probe, Rule::blocked_port);
  probe.source = test::ip("198.51.100.8");
  daemon.would_block.note(probe, Rule::blocked_port);
  runner.reap();
  ASSERT_EQ(ask("block 192.0.2.21"), "ok\nblocked 192.0.2.21\nend\n");  // the administrator's word while watching
  std::string list = ask("list");
  EXPECT_NE(list.find("s left  since "), std::string::npos) << list;
  EXPECT_NE(list.find("  stored, applied when blocking is on  [administrator]"), std::string::npos) << list;
  const size_t at = list.find("\n192.0.2.21 ");
  ASSERT_NE(at, std::string::npos) << list;
  const std::string line = list.substr(at + 1, list.find('\n', at + 1) - at - 1);
  EXPECT_TRUE(line.ends_with("  [administrator]")) << line;
  EXPECT_EQ(line.find("stored"), std::string::npos) << "applied, not merely stored: " << line;
  runner.reap();
  EXPECT_EQ(ask("unblock 198.51.100.7"), "ok\nunblocked 198.51.100.7\nend\n");
  list = ask("list");
  EXPECT_EQ(list.find("198.51.100.7"), std::string::npos) << list;
  EXPECT_NE(list.find("198.51.100.8"), std::string::npos) << list;
  test::write_file(layout.configuration, "MA 192.0.2.10\nBP 23\nWO on\n");
  ASSERT_TRUE(daemon.load_configuration_file());
  test::write_file(layout.configuration, "MA 192.0.2.10\nBP 23\n");
  ASSERT_TRUE(daemon.load_configuration_file());
  list = ask("list");
  EXPECT_EQ(list.find("would block"), std::string::npos) << list;
  EXPECT_EQ(list.find("stored, applied"), std::string::npos) << list;
}

TEST_F(ControlAnswerTest, ListOfNoBlocksIsTheEndLineAlone) { EXPECT_EQ(ask("list"), "ok\nend\n"); }

TEST_F(ControlAnswerTest, BlockAndUnblockAreCarriedOutAndLoggedAsTheAdministrators) {
  EXPECT_EQ(ask("block 192.0.2.20"), "ok\nblocked 192.0.2.20\nend\n");
  EXPECT_EQ(blacklist(), (test::Entries{{"192.0.2.20", 7200}}));
  EXPECT_EQ(ask("block 192.0.2.20"), "ok\n192.0.2.20 was already blocked\nend\n");
  runner.reap();  // as the loop does before each pass: BlockIP has ended, so the unblock may start
  EXPECT_EQ(ask("unblock 192.0.2.20"), "ok\nunblocked 192.0.2.20\nend\n");
  EXPECT_TRUE(blacklist().empty());
  EXPECT_EQ(ask("unblock 192.0.2.20"), "not blocked: 192.0.2.20 is not blocked\n");
  EXPECT_EQ(runner.commands,
            (std::vector<std::string>{layout.block_ip + " 192.0.2.20 &", layout.unblock_ip + " 192.0.2.20 &"}));
  EXPECT_EQ(activity(),
            (std::vector<std::string>{"Blocked 192.0.2.20 by the administrator", "Unblocked 192.0.2.20 by the administrator"}));
}

TEST_F(ControlAnswerTest, UnblockRemovesOnlyThatAddressAndItsNextOffenceBlocksAgain) {
  test::write_file(layout.blacklist,
                   test::encode({{"192.0.2.20", 50}, {"198.51.100.7", 60}, {"192.0.2.20", 70}, {"198.51.100.8", 80}}));
  EXPECT_EQ(ask("unblock 192.0.2.20"), "ok\nunblocked 192.0.2.20\nend\n");
  EXPECT_EQ(blacklist(), (test::Entries{{"198.51.100.8", 80}, {"198.51.100.7", 60}}));
  runner.commands.clear();

  const std::vector<uint8_t> probe = test::tcp_datagram("192.0.2.20", 4000, "192.0.2.10", 23);
  ASSERT_EQ(send(tcp_feeder.get(), probe.data(), probe.size(), 0), static_cast<ssize_t>(probe.size()));
  daemon.poll_tick();
  EXPECT_EQ(blacklist().back(), (test::Entry{"192.0.2.20", 7199}));  // the pass's ageing follows the block
  EXPECT_EQ(activity().back(), "Blocked 192.0.2.20(4000) -> 192.0.2.10(23)");
  EXPECT_NE(std::find(runner.commands.begin(), runner.commands.end(), layout.block_ip + " 192.0.2.20 &"),
            runner.commands.end());
}

TEST_F(ControlAnswerTest, BadRequestChangesNothing) {
  EXPECT_EQ(ask("block 192.0.2.256"), "error: block needs one IPv4 address in dotted-quad form\n");
  EXPECT_EQ(ask("flush"), "error: unknown request\n");
  EXPECT_EQ(ask("fleet pardon 192.0.2.20"), "error: fleet takes no argument\n");
  // Without a FLEET line there is no fleet to show.
  EXPECT_EQ(ask("fleet"), "error: the fleet is off (no FLEET or FLEETSENTINEL line)\n");
  EXPECT_TRUE(blacklist().empty());
  EXPECT_TRUE(runner.commands.empty());
}

TEST_F(ControlAnswerTest, LoopServesTheChannelWithinItsPasses) {
  daemon.control = ControlChannel([](int) { return std::optional<uid_t>(0); });
  std::string why;
  ASSERT_TRUE(daemon.control.open(layout.control_socket, why)) << why;
  daemon.poll_tick();
  const UniqueFd client = connect_to(layout.control_socket);
  send_text(client, "block 198.51.100.30\n");
  daemon.poll_tick();  // no poll reported it within this second
  EXPECT_TRUE(receive(client).text.empty());
  now += 1;
  daemon.poll_tick();
  EXPECT_EQ(receive(client).text, "ok\nblocked 198.51.100.30\nend\n");
  EXPECT_EQ(blacklist(), (test::Entries{{"198.51.100.30", 7199}}));  // the pass's ageing follows the block
}

TEST_F(ControlAnswerTest, BlockThatWouldCutTheHostOffIsRefusedUnlessForced) {
  // The configuration's own address (MA 192.0.2.10) and loopback.
  for (const char* address : {"192.0.2.10", "127.0.0.1"}) {
    SCOPED_TRACE(address);
    const std::string answer = ask(std::string("block ") + address);
    EXPECT_TRUE(answer.starts_with(std::string("refused: ") + address + " is ")) << answer;
    EXPECT_NE(answer.find(std::string("block --force ") + address), std::string::npos) << answer;
  }
  EXPECT_TRUE(blacklist().empty());
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_TRUE(activity().empty());

  EXPECT_EQ(ask("block --force 127.0.0.1"), "ok\nblocked 127.0.0.1\nend\n");
  EXPECT_EQ(blacklist(), (test::Entries{{"127.0.0.1", 7200}}));
  EXPECT_EQ(activity(), std::vector<std::string>{"Blocked 127.0.0.1 by the administrator"});
}

TEST_F(ControlAnswerTest, Ipv6NetworksAreBlockedListedAndUnblockedByTheirKey) {
  test::write_file(layout.configuration, "MA 192.0.2.10\nMA 2001:db8::10\nNB 2001:db8:99::/48\n");
  daemon.load_configuration_file();
  for (const std::string* program : {&layout.block_ip6, &layout.unblock_ip6}) {
    test::write_file(*program, "#!/bin/sh\n");
    chmod(program->c_str(), 0755);
  }
  EXPECT_EQ(ask("block 2001:db8:1:2::/64"), "ok\nblocked 2001:db8:1:2::/64\nend\n");
  EXPECT_EQ(ask("block 2001:db8:1:2::/64"), "ok\n2001:db8:1:2::/64 was already blocked\nend\n");
  EXPECT_EQ(ask("block 2001:db8:7::7/128"), "ok\nblocked 2001:db8:7::7/128\nend\n");
  EXPECT_EQ(runner.commands, (std::vector<std::string>{layout.block_ip6 + " 2001:db8:1:2::/64 &",
                                                       layout.block_ip6 + " 2001:db8:7::7/128 &"}));
  const std::string list = ask("list");
  EXPECT_NE(list.find("\n2001:db8:1:2::/64  7200s left"), std::string::npos) << list;
  EXPECT_NE(list.find("\n2001:db8:7::7/128  7200s left"), std::string::npos) << list;
  EXPECT_NE(ask("status").find("\nIPv6 blocks: 2\n"), std::string::npos);

  // Only the key text; networks that hold the host's or an NB address are refused.
  const struct {
    const char* line;
    const char* answer_start;
  } refused[] = {
      {"block 2001:db8:1:2::1/64", "error: block needs an IPv6 network"},
      {"block 2001:DB8:1:2::/64", "error: block needs an IPv6 network"},
      {"block 2001:db8::/32", "error: block needs an IPv6 network"},
      {"block ::ffff:192.0.2.1/128", "error: block needs an IPv6 network"},
      {"block 2001:db8::/64", "refused: 2001:db8::/64 holds an address of this host (MA)"},
      {"block 2001:db8:99:1::/64", "refused: 2001:db8:99:1::/64 holds addresses never to be blocked (NB)"},
      {"block ::1/128", "refused: ::1/128 holds the loopback address"},
  };
  for (const auto& r : refused) EXPECT_TRUE(ask(r.line).starts_with(r.answer_start)) << r.line << ": " << ask(r.line);
  EXPECT_EQ(daemon.blacklist.records6().size(), 2u);

  runner.commands.clear();
  EXPECT_EQ(ask("unblock 2001:db8:1:2::/64"), "ok\nunblocked 2001:db8:1:2::/64\nend\n");
  EXPECT_EQ(ask("unblock 2001:db8:1:2::/64"), "not blocked: 2001:db8:1:2::/64 is not blocked\n");
  daemon.poll_tick();  // the unblocks wait for the blocks' slots
  EXPECT_NE(std::find(runner.commands.begin(), runner.commands.end(), layout.unblock_ip6 + " 2001:db8:1:2::/64 &"),
            runner.commands.end());
  for (const std::string& c : runner.commands) EXPECT_EQ(c.find(layout.unblock_ip + " "), std::string::npos) << c;
  EXPECT_EQ(daemon.blacklist.records6().size(), 1u);
  EXPECT_TRUE(blacklist().empty());  // the IPv4 blacklist never holds IPv6 text
}

// 65,536 blocks through the loop's own passes: every pass makes at most a
// slice of the answer, a fast reader gets every line, and no cached name is
// read from disk for it.
TEST_F(ControlAnswerTest, ListOfAFullBlacklistIsServedASlicePerPassAndArrivesWhole) {
  constexpr int kBlocks = 65536;
  auto address_of = [](int i) { return "10." + std::to_string(i >> 8) + "." + std::to_string(i & 255) + ".1"; };
  test::Entries entries;
  for (int i = 0; i < kBlocks; ++i) entries.emplace_back(address_of(i), 7200);
  test::write_file(layout.blacklist, test::encode(entries));
  test::cache_names(layout.cache_root, {{address_of(0), "held.example.net"}, {address_of(1), "disk.example.net"}});
  EXPECT_TRUE(daemon.cache.cache_has_address(*Ipv4Address::parse(address_of(0))));

  daemon.control = ControlChannel([](int) { return std::optional<uid_t>(0); });
  std::string why;
  ASSERT_TRUE(daemon.control.open(layout.control_socket, why)) << why;
  daemon.poll_tick();
  const UniqueFd client = connect_to(layout.control_socket);
  send_text(client, "list\n");
  now += 1;  // a new second: the channel is looked at, before this second's ageing

  std::string text;
  Received r;
  size_t passes = 0;
  constexpr size_t kLongestLine = 128;
  while (!r.closed && passes < kBlocks) {
    daemon.poll_tick();  // the same second throughout: no poll, no new second
    ++passes;
    r = receive(client);
    ASSERT_LE(r.text.size(), ControlChannel::kSliceBytes + kLongestLine) << "pass " << passes;
    text += r.text;
  }
  ASSERT_TRUE(r.closed);
  ASSERT_TRUE(text.starts_with("ok\n")) << text.substr(0, 100);
  EXPECT_TRUE(text.ends_with("\nend\n"));
  std::vector<std::string> lines;
  for (size_t at = 3, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kBlocks) + 1);
  for (int i = 0; i < kBlocks; ++i)
    ASSERT_TRUE(lines[static_cast<size_t>(i)].starts_with(address_of(i) + " ")) << lines[static_cast<size_t>(i)];
  EXPECT_TRUE(lines[0].ends_with("7199s left  since unknown  [start-up]  held.example.net"))
      << lines[0];
  EXPECT_EQ(lines[1].find("example.net"), std::string::npos) << lines[1];  // on disk only: left out
  EXPECT_GT(passes, text.size() / (ControlChannel::kSliceBytes + kLongestLine));
}

}  // namespace
}  // namespace gvk
