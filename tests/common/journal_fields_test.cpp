// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The activity lines as the journal gets them: the journal's own protocol,
// with the GRAVLOK_ fields, to a socket of the test where no journal runs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/activity_log.h"
#include "common/unique_fd.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

// The fields of one datagram of the protocol, the binary form included.
std::map<std::string, std::string> parse(const std::string& datagram) {
  std::map<std::string, std::string> fields;
  size_t at = 0;
  while (at < datagram.size()) {
    const size_t end = datagram.find('\n', at);
    const std::string line = datagram.substr(at, end - at);
    const size_t equals = line.find('=');
    if (equals != std::string::npos) {
      fields[line.substr(0, equals)] = line.substr(equals + 1);
      at = end + 1;
      continue;
    }
    uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length |= uint64_t{static_cast<uint8_t>(datagram[end + 1 + i])} << (8 * i);
    fields[line] = datagram.substr(end + 9, length);
    at = end + 9 + length + 1;
  }
  return fields;
}

TEST(JournalFields, EachLineCarriesItsEventAndPriorityAndABlocksLinesTheirFields) {
  const struct {
    const char* message;
    const char* event;
    int priority;
  } cases[] = {
      {"Blocked 192.0.2.7(4000) -> 198.51.100.1(23)", "block", LOG_INFO},
      {"Unblocked 192.0.2.7", "unblock", LOG_INFO},
      {"Gravlok Activated...", "start", LOG_INFO},
      {"Reloading configuration...", "reload", LOG_INFO},
      {"Failed: /sbin/gravlok/BlockIP 192.0.2.7: exit status 1", "command-failed", LOG_WARNING},
      {"Cannot write statistics /sbin/gravlok/gravlok.stats: is a FIFO", "error", LOG_WARNING},
      {"DNS entries: 3", "activity", LOG_INFO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::map<std::string, std::string> f = parse(journal_datagram("gravlok", c.message, fields_of_message(c.message)));
    EXPECT_EQ(f.at("MESSAGE"), c.message);
    EXPECT_EQ(f.at("GRAVLOK_EVENT"), c.event);
    EXPECT_EQ(f.at("PRIORITY"), std::to_string(c.priority));
    EXPECT_EQ(f.at("SYSLOG_IDENTIFIER"), "gravlok");
    EXPECT_EQ(f.at("SYSLOG_FACILITY"), "3");
    EXPECT_FALSE(f.contains("GRAVLOK_SOURCE"));
  }
  JournalFields block{"block", "2001:db8:1:2::/64", "blocked_port", 23, "rule", LOG_INFO};
  const std::map<std::string, std::string> f = parse(journal_datagram("gravlok", "a\nb", block));
  EXPECT_EQ(f.at("MESSAGE"), "a\nb");  // a newline: the binary form
  EXPECT_EQ(f.at("GRAVLOK_SOURCE"), "2001:db8:1:2::/64");
  EXPECT_EQ(f.at("GRAVLOK_RULE"), "blocked_port");
  EXPECT_EQ(f.at("GRAVLOK_PORT"), "23");
  EXPECT_EQ(f.at("GRAVLOK_ORIGIN"), "rule");
}

TEST(JournalFields, GoToTheJournalsSocketWhileTheFileStaysByteForByte) {
  test::TempDir dir;
  const std::string socket_path = dir / "journal.socket";
  const UniqueFd journal(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(journal.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const std::string with = dir / "with", without = dir / "without";
  ActivityLog journalled, plain;
  journalled.set_path(with.c_str());
  plain.set_path(without.c_str());
  journalled.set_journal(system_journal("gravlok", socket_path.c_str()));
  for (ActivityLog* log : {&journalled, &plain}) {
    log->log_activity("Gravlok Activated...");
    const ActivityLog::EventScope scope(*log, {"block", "192.0.2.7", "blocked_port", 23, "rule", LOG_INFO});
    log->log_activity("Blocked 192.0.2.7(4000) -> 198.51.100.1(23)");
    log->log_activity("        -> scanner.example.net");
    log->log_activity("Failed: /sbin/gravlok/BlockIP 192.0.2.7: exit status 1");
  }
  journalled.log_activity("Unblocked 192.0.2.7");
  plain.log_activity("Unblocked 192.0.2.7");
  EXPECT_EQ(test::read_file(with), test::read_file(without));

  std::vector<std::map<std::string, std::string>> got;
  char buffer[2048];
  for (ssize_t n; (n = recv(journal.get(), buffer, sizeof buffer, 0)) > 0;)
    got.push_back(parse(std::string(buffer, static_cast<size_t>(n))));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].at("GRAVLOK_EVENT"), "start");
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(got[i].at("GRAVLOK_EVENT"), "block");
    EXPECT_EQ(got[i].at("GRAVLOK_SOURCE"), "192.0.2.7");
    EXPECT_EQ(got[i].at("GRAVLOK_RULE"), "blocked_port");
    EXPECT_EQ(got[i].at("GRAVLOK_PORT"), "23");
    EXPECT_EQ(got[i].at("GRAVLOK_ORIGIN"), "rule");
  }
  EXPECT_EQ(got[1].at("MESSAGE"), "Blocked 192.0.2.7(4000) -> 198.51.100.1(23)");
  // A failure among a block's lines: a failure, of that block.
  EXPECT_EQ(got[3].at("GRAVLOK_EVENT"), "command-failed");
  EXPECT_EQ(got[3].at("PRIORITY"), "4");
  EXPECT_EQ(got[3].at("GRAVLOK_SOURCE"), "192.0.2.7");
  EXPECT_EQ(got[4].at("GRAVLOK_EVENT"), "unblock");  // the scope ended with its block
  EXPECT_FALSE(got[4].contains("GRAVLOK_SOURCE"));
}

TEST(JournalFields, WithoutAJournalTheLineGoesToSyslogAndTheDaemonGoesOn) {
  test::TempDir dir;
  ActivityLog log;
  log.set_path((dir / "log").c_str());
  log.set_journal(system_journal("gravlok-test", (dir / "no-journal").c_str()));
  log.log_activity("Gravlok Activated...");
  EXPECT_EQ(test::log_messages(dir / "log"), std::vector<std::string>{"Gravlok Activated..."});
}

}  // namespace
}  // namespace gvk
