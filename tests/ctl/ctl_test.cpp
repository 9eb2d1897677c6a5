// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// gravlok-ctl: its command line, its talk with a daemon (a control channel
// served from a thread of the test), and the record file decoder.
#include "ctl/ctl.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gravlok/control.h"
#include "gravlok/gravlok.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

// Both ends run in this process: run() is the client in the test's own thread, and serve() puts
// the daemon's channel on a second one. They meet at the socket path of a layout inside the test's
// own temporary directory. A test that neither calls serve() nor opens a channel has no daemon.
class CtlTest : public testing::Test {
 protected:
  struct Result {
    int status;
    std::string out, err;
  };
  Result run(std::vector<std::string_view> args) {
    std::ostringstream out, err;
    const int status = run_ctl(layout, args, out, err);
    return {status, out.str(), err.str()};
  }

  // A daemon stand-in: the real channel, served until the test ends, with
  // the given answer function.
  void serve(ControlChannel::Answer answer, std::chrono::milliseconds start_after = {}) {
    std::string why;
    // The socket is opened before the thread starts, so a client can connect as soon as serve()
    // returns, even when start_after holds back the answering.
    ASSERT_TRUE(channel.open(layout.control_socket, why)) << why;
    // The answer function is copied into the thread because the parameter is gone once serve()
    // returns. The thread also uses the fixture through this, so it must be joined before the
    // fixture is destroyed.
    server = std::thread([this, answer, start_after] {
      std::this_thread::sleep_for(start_after);
      // The channel gets a counter for its clock. It goes up by one a round, and a round takes
      // about a millisecond, so time as the channel sees it runs far faster than real seconds.
      std::time_t now = 0;
      while (!stop) {
        channel.serve(++now, answer);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void TearDown() override {
    // The flag must be set before the join, or the loop would never end. The joinable check is for
    // tests that started no server or have already joined it.
    stop = true;
    if (server.joinable()) server.join();
  }

  test::TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  Layout layout = test::make_layout(dir);
  // The function given here answers user id 0 for whatever it is handed, so the tests do not
  // depend on which user runs them.
  ControlChannel channel{[](int) { return std::optional<uid_t>(0); }};
  std::thread server;
  // Atomic because the test's thread sets it while the server thread reads it.
  std::atomic<bool> stop = false;
  std::vector<std::string> asked;  // written by the server thread only before the client returns
};

struct UsageCase {
  std::vector<std::string_view> args;
  int status;
};

// A working daemon listens during these cases. A bad command line that slipped through would get
// an "ok" and be recorded in asked, so it could not pass for a refusal just because nobody was
// there.
TEST_F(CtlTest, WrongCommandLinesAreToldWithStatusTwoAndNothingSent) {
  const std::vector<UsageCase> cases = {
      {{}, kCtlUsage},
      {{"frobnicate"}, kCtlUsage},
      {{"status", "now"}, kCtlUsage},
      {{"list", "-a"}, kCtlUsage},
      {{"block"}, kCtlUsage},
      {{"block", "192.0.2.20", "192.0.2.21"}, kCtlUsage},
      {{"block", "192.0.2.020"}, kCtlUsage},
      {{"unblock", "scanner.example.net"}, kCtlUsage},
      {{"unblock", "192.0.2.20/24"}, kCtlUsage},
      {{"block", "--force"}, kCtlUsage},
      {{"block", "--force", "--force", "192.0.2.20"}, kCtlUsage},
      {{"block", "--force", "192.0.2.20", "192.0.2.21"}, kCtlUsage},
      {{"block", "-f", "192.0.2.20"}, kCtlUsage},
      {{"unblock", "--force", "192.0.2.20"}, kCtlUsage},
      {{"dump", "a", "b"}, kCtlUsage},
      {{"dump6", "a", "b"}, kCtlUsage},
      {{"check-config", "a", "b"}, kCtlUsage},
      {{"block", "2001:db8::1/64"}, kCtlUsage},          // bits beyond the length
      {{"block", "2001:db8::/32"}, kCtlUsage},           // wider than any block
      {{"block", "2001:db8::/129"}, kCtlUsage},
      {{"block", "2001:db8::/"}, kCtlUsage},
      {{"unblock", "2001:db8:::1"}, kCtlUsage},
      {{"block", "::ffff:192.0.2.1/128"}, kCtlUsage},    // an IPv4 address has no length
  };
  serve([this](std::string_view line) {
    asked.emplace_back(line);
    return std::string("ok\nend\n");
  });
  for (const UsageCase& c : cases) {
    std::string words;
    for (std::string_view a : c.args) words += std::string(a) + " ";
    SCOPED_TRACE("args: " + words);
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.err.empty());
    EXPECT_TRUE(r.out.empty());
  }
  stop = true;
  // asked has no lock, so it may be read only after the join, which makes the server thread's
  // writes visible here. TearDown then finds nothing left to join.
  server.join();
  EXPECT_TRUE(asked.empty());
}

// The two cases fail differently in connect(): ENOENT when there is no socket file, ECONNREFUSED
// when the file is there but has no listener. Both must end in the same status and message.
TEST_F(CtlTest, DaemonNotRunningIsToldWithItsOwnStatus) {
  Result r = run({"status"});  // no socket at all
  EXPECT_EQ(r.status, kCtlNotRunning);
  EXPECT_NE(r.err.find("gravlok is not running"), std::string::npos) << r.err;

  {
    ControlChannel killed;
    std::string why;
    ASSERT_TRUE(killed.open(layout.control_socket, why));
  }  // its socket file stays, with nobody listening
  r = run({"list"});
  EXPECT_EQ(r.status, kCtlNotRunning);
  EXPECT_NE(r.err.find("gravlok is not running"), std::string::npos) << r.err;
}

// out and err are compared whole, so they must hold the exact text with its newlines.
struct AnswerCase {
  std::vector<std::string_view> args;
  const char* asked;  // the request line the daemon gets
  const char* reply;  // what the daemon answers
  int status;
  const char* out;
  const char* err;
};

TEST_F(CtlTest, AnswersArePrintedWholeAndEveryOtherOutcomeHasItsStatus) {
  constexpr const char* kCutShort = "gravlok-ctl: the answer was cut short: what is printed is not all\n";
  const std::vector<AnswerCase> cases = {
      {{"status"}, "status", "ok\npid: 1\nend\n", kCtlSuccess, "pid: 1\n", ""},
      {{"list"}, "list", "ok\nend\n", kCtlSuccess, "", ""},
      {{"list"}, "list", "ok\n192.0.2.20 1s\nend\n", kCtlSuccess, "192.0.2.20 1s\n", ""},
      {{"list"}, "list", "ok\n192.0.2.20 1s\n192.0.2.2", kCtlFailure, "192.0.2.20 1s\n", kCutShort},
      {{"list"}, "list", "ok\n192.0.2.20 1s\n", kCtlFailure, "192.0.2.20 1s\n", kCutShort},
      {{"list"}, "list", "ok\n192.0.2.20 1s\nend", kCtlFailure, "192.0.2.20 1s\n", kCutShort},
      {{"list"}, "list", "ok", kCtlFailure, "", kCutShort},
      {{"status"}, "status", "", kCtlFailure, "", "gravlok-ctl: gravlok gave no answer\n"},
      {{"status"}, "status", "error: half", kCtlFailure, "", "gravlok-ctl: gravlok's answer was cut short\n"},
      {{"unblock", "192.0.2.20"}, "unblock 192.0.2.20", "not blocked: 192.0.2.20 is not blocked\n", kCtlNotBlocked,
       "", "gravlok-ctl: 192.0.2.20 is not blocked\n"},
      {{"block", "127.0.0.1"}, "block 127.0.0.1", "refused: 127.0.0.1 is a loopback address\n", kCtlRefused, "",
       "gravlok-ctl: refused: 127.0.0.1 is a loopback address\n"},
      {{"block", "--force", "127.0.0.1"}, "block --force 127.0.0.1", "ok\nblocked 127.0.0.1\nend\n", kCtlSuccess,
       "blocked 127.0.0.1\n", ""},
      {{"block", "127.0.0.1", "--force"}, "block --force 127.0.0.1", "ok\nblocked 127.0.0.1\nend\n", kCtlSuccess,
       "blocked 127.0.0.1\n", ""},
      {{"status"}, "status", "refused: only root may use the control channel\n", kCtlRefused, "",
       "gravlok-ctl: refused: only root may use the control channel\n"},
      {{"block", "192.0.2.20"}, "block 192.0.2.20", "error: cannot\n", kCtlFailure, "", "gravlok-ctl: cannot\n"},
      // IPv6: sent as the daemon's key text, whatever form was written.
      {{"block", "2001:DB8:0:0:1::"}, "block 2001:db8:0:0:1::/128", "ok\nblocked 2001:db8:0:0:1::/128\nend\n",
       kCtlSuccess, "blocked 2001:db8:0:0:1::/128\n", ""},
      {{"block", "--force", "2001:db8:1:2:0::/64"}, "block --force 2001:db8:1:2::/64",
       "ok\nblocked 2001:db8:1:2::/64\nend\n", kCtlSuccess, "blocked 2001:db8:1:2::/64\n", ""},
      {{"unblock", "::ffff:192.0.2.20"}, "unblock 192.0.2.20", "ok\nunblocked 192.0.2.20\nend\n", kCtlSuccess,
       "unblocked 192.0.2.20\n", ""},
  };
  // Guards reply and line_asked, which the test's thread and the server thread both use.
  std::mutex mutex;
  std::string reply, line_asked;
  serve([&](std::string_view line) -> std::string {
    const std::lock_guard lock(mutex);
    line_asked = line;
    return reply;
  });
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(std::string(c.asked) + " -> " + c.reply);
    {
      // This lock ends with its block, before run() is called. Held any longer it would be a
      // deadlock: the answer function needs the same mutex while the client waits for the answer.
      const std::lock_guard lock(mutex);
      reply = c.reply;
    }
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    const std::lock_guard lock(mutex);
    // What matters is the line as the daemon got it. "--force" comes before the address wherever
    // it was typed, and "2001:DB8:0:0:1::" arrives as "2001:db8:0:0:1::/128".
    EXPECT_EQ(line_asked, c.asked);
  }
}

TEST_F(CtlTest, BusyChannelIsAskedAgainUntilItTakesTheRequest) {
  // The daemon's loop comes round only after a while; its silent callers are
  // dropped in their time.
  serve([](std::string_view) -> std::string { return "ok\npid: 1\nend\n"; }, std::chrono::milliseconds(1000));
  // Meanwhile connections fill the listening socket's backlog until one more
  // is turned away at once.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds. As address was zeroed, the path keeps its
  // closing NUL.
  std::strncpy(address.sun_path, layout.control_socket.c_str(), sizeof address.sun_path - 1);
  // Keeps the connections open so that they go on filling the backlog until the client has been
  // run.
  std::vector<UniqueFd> waiting;
  bool full = false;
  // The limit of 64 ends the loop if the backlog does not fill, and the check after it then fails
  // the test.
  while (!full && waiting.size() < 64) {
    // Non-blocking, because on a full backlog a blocking connect() would wait, while this one
    // fails at once with EAGAIN.
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    full = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
    if (full) {
      // Any failed connect ends the loop, so the reason is checked: another error would not show
      // that the backlog is full.
      ASSERT_EQ(errno, EAGAIN) << strerror(errno);
    }
    waiting.push_back(std::move(fd));
  }
  ASSERT_TRUE(full);
  const Result r = run({"status"});
  EXPECT_EQ(r.status, kCtlSuccess) << r.err;
  EXPECT_EQ(r.out, "pid: 1\n");
}

// Lines that come one at a time, a pause before each.
class SlowLines final : public AnswerSource {
 public:
  // Returns true while more is to come. Calls 1 to 30 add a line each and call 31 adds the end
  // mark, which makes about 31 * 60 = 1860 ms in all. The size argument goes unused, since a piece
  // is at most five bytes.
  bool more(std::string& out, size_t) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    if (++made_ <= 30) {
      out += "line\n";
      return true;
    }
    out += "end\n";
    return false;
  }

 private:
  int made_ = 0;
};

TEST_F(CtlTest, AnswerThatKeepsComingIsWaitedForPastTheWait) {
  serve([](std::string_view) { return ControlAnswer("ok\n", std::make_unique<SlowLines>()); });
  // The whole answer takes about 1860 ms, longer than the 1000 ms allowed, but its pauses are only
  // 60 ms. It can arrive complete only if the wait is for silence between pieces and not for the
  // answer as a whole.
  const DaemonAnswer answer = ask_daemon(layout.control_socket, "list", std::chrono::milliseconds(1000));
  ASSERT_EQ(answer.failure, AskFailure::none) << answer.why;
  EXPECT_TRUE(answer.text.ends_with("line\nend\n")) << answer.text;
}

TEST_F(CtlTest, SilentDaemonCostsTheWaitAndNoMore) {
  std::string why;
  ASSERT_TRUE(channel.open(layout.control_socket, why));  // listens, never serves
  const DaemonAnswer answer = ask_daemon(layout.control_socket, "status", std::chrono::milliseconds(200));
  // The connection itself succeeds, since the kernel queues it for a listening socket without the
  // daemon's help. So the failure is not the one for a daemon that is not running.
  EXPECT_EQ(answer.failure, AskFailure::other);
  EXPECT_NE(answer.why.find("did not answer"), std::string::npos) << answer.why;
}

struct CheckCase {
  const char* what;
  const char* file;  // nullptr: no file at all
  int status;
  int errors_only_status;
  std::vector<std::string> out;  // its lines in order, each from its start; PATH for the file's path
};

// No daemon is needed here. Warnings alone have their own status, which --errors-only turns into
// success, while an error gives the same status either way, even next to warnings or when the file
// cannot be read.
TEST_F(CtlTest, CheckConfigTellsErrorsFromWarningsByLineAndExitStatus) {
  const std::vector<CheckCase> cases = {
      {"a clean file", "# the host\nMA 192.0.2.10\nBP 23\n\nSP 53\n", kCtlSuccess, kCtlSuccess,
       {"PATH: watching: 192.0.2.10\n", "PATH: mode: blocking\n", "PATH: no problems\n"}},
      {"warnings only", "MA 192.0.2.10\nNB 10.0.0.1/24\nBP 23\r\nWO on\n", kCtlConfigWarnings, kCtlSuccess,
       {"PATH:2: warning: \"NB 10.0.0.1/24\": the address has bits beyond the prefix length",
        "PATH:3: warning: \"BP 23\\r\": ends in a carriage return", "PATH: watching: 192.0.2.10\n",
        "PATH: mode: watch only (WO on)"}},
      {"a port word and an unknown directive", "MA 192.0.2.10\nBP telnet\nXY 1\n", kCtlConfigErrors,
       kCtlConfigErrors,
       {"PATH:2: error: \"BP telnet\": no port number: reads as port 0, which every ICMP datagram carries",
        "PATH:3: error: \"XY 1\": unknown directive \"XY\": line skipped", "PATH: watching: 192.0.2.10\n",
        "PATH: mode: blocking\n"}},
      {"nothing to judge", "BP 23\n", kCtlConfigErrors, kCtlConfigErrors,
       {"PATH: error: no MA line", "PATH: watching: none: nothing is judged\n", "PATH: mode: blocking\n"}},
      {"no file", nullptr, kCtlConfigErrors, kCtlConfigErrors,
       {"PATH: error: cannot read: No such file or directory\n"}},
  };
  // getline drops the newline and it is put back, so an expected text that ends in "\n" must match
  // the whole line, while one without it needs to match only the beginning.
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line + "\n");
    return out;
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the file of the case before, or the case without a file would find it.
    std::filesystem::remove(layout.configuration);
    if (c.file) test::write_file(layout.configuration, c.file);
    const Result by_default = run({"check-config"});
    EXPECT_EQ(by_default.status, c.status);
    // The error stream must be empty exactly when the status is success, so warnings put something
    // there too.
    EXPECT_EQ(by_default.err.empty(), c.status == kCtlSuccess) << by_default.err;
    const std::vector<std::string> got = lines(by_default.out);
    // Must stop the test on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(got.size(), c.out.size()) << by_default.out;
    for (size_t i = 0; i < got.size(); ++i) {
      std::string want = c.out[i];
      // The temporary directory's path is known only at run time, so it is put in here.
      for (size_t at; (at = want.find("PATH")) != std::string::npos;) want.replace(at, 4, layout.configuration);
      EXPECT_TRUE(got[i].starts_with(want)) << got[i] << " does not start with " << want;
    }
    // Naming the default file outright must give the same output as naming none.
    EXPECT_EQ(run({"check-config", layout.configuration}).out, by_default.out);
    const Result errors_only = run({"check-config", "--errors-only", layout.configuration});
    EXPECT_EQ(errors_only.status, c.errors_only_status);
    EXPECT_EQ(errors_only.out.find("warning"), std::string::npos) << errors_only.out;
  }
}

TEST_F(CtlTest, DumpPrintsEveryWholeRecordAsItStands) {
  std::string bytes = test::encode({{"198.51.100.7", 7200},
                                    {"10.0.0.1", -3},
                                    {"255.255.255.255", 0},
                                    {"203.0.113.9", 2147483647},
                                    {"192.0.2.99", -2147483647 - 1}});
  bytes[20 + 9] = 'x';  // after the NUL of "10.0.0.1": not part of the address
  bytes[40 + 2] = '\x01';  // a damaged address shows its bad byte as "?"
  const std::string file = dir / "records";
  // Three bytes are too few for another record, so they are counted in the message and not
  // decoded.
  test::write_file(file, bytes + "abc");
  const Result r = run({"dump", file});
  EXPECT_EQ(r.status, kCtlSuccess);
  EXPECT_EQ(r.out,
            "198.51.100.7 7200\n10.0.0.1 -3\n25?.255.255.255 0\n203.0.113.9 2147483647\n192.0.2.99 -2147483648\n");
  EXPECT_EQ(r.err, "gravlok-ctl: 3 trailing bytes ignored\n");

  test::write_file(layout.blacklist, test::encode({{"192.0.2.20", 5}}));
  EXPECT_EQ(run({"dump"}).out, "192.0.2.20 5\n");  // the blacklist by default
}

TEST_F(CtlTest, Dump6PrintsTheIpv6RecordsAsTheyStand) {
  std::string bytes;
  for (const auto& [text, left] : std::vector<std::pair<std::string, int32_t>>{{"2001:db8:1::/64", 7200},
                                                                              {"2001:db8::7/128", -1}}) {
    // Zeroed first, because only the characters of the text are copied in and the rest of the
    // field must be NULs.
    TimedAddress6 record{};
    std::memcpy(record.address, text.data(), text.size());
    record.seconds_left = left;
    bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
  }
  // IPv6 records take 48 bytes, so this is the fourth character of the second address, and "2001"
  // prints as "200?".
  bytes[48 + 3] = '\n';  // a damaged byte shows as "?"
  test::write_file(layout.blacklist6, bytes + "x");
  const Result r = run({"dump6"});
  EXPECT_EQ(r.status, kCtlSuccess);
  EXPECT_EQ(r.out, "2001:db8:1::/64 7200\n200?:db8::7/128 -1\n");
  EXPECT_EQ(r.err, "gravlok-ctl: 1 trailing bytes ignored\n");
}

TEST_F(CtlTest, DumpOfWhatIsNoRecordFileFails) {
  // A directory is worth its own case: on Linux it can be opened for reading, and the error comes
  // only from the read itself.
  for (const std::string& path : {dir / "missing", dir.path()}) {
    SCOPED_TRACE(path);
    const Result r = run({"dump", path});
    EXPECT_EQ(r.status, kCtlFailure);
    EXPECT_FALSE(r.err.empty());
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
}  // namespace gvk
