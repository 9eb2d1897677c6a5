// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The metrics file: written every 15 s with a METRICS line, never without,
// renamed into place, readable by the exporter's user, with the counts of
// what happened.
#include "gravlok/metrics.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <map>
#include <sstream>
#include <string>

#include "gravlok/configuration_check.h"
#include "gravlok/daemon.h"
#include "support/datagrams.h"
#include "support/recording_runner.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

class MetricsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(layout.metrics_directory);
    test::write_file(layout.proc_stat, "cpu  300 0 100 600 0 0 0\n");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    tcp_feeder = UniqueFd(pair[1]);
    daemon.log.set_path(layout.activity_log.c_str());
    daemon.take_start_time();
    daemon.set_sockets(UniqueFd(), UniqueFd(pair[0]), UniqueFd());
  }
  void configure(const std::string& text) {
    test::write_file(layout.configuration, text);
    daemon.load_configuration_file();
  }
  void offend(const char* source, int port) {
    const std::vector<uint8_t> probe = test::tcp_datagram(source, 4000, "192.0.2.10", port);
    ASSERT_EQ(send(tcp_feeder.get(), probe.data(), probe.size(), 0), static_cast<ssize_t>(probe.size()));
    daemon.poll_tick();
  }
  // The passes of the given seconds, one pass each.
  void run_for(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      ++now;
      daemon.poll_tick();
    }
  }
  // "name{labels}" -> value, of the file as it stands.
  std::map<std::string, std::string> samples(const std::string& path) {
    std::map<std::string, std::string> out;
    std::istringstream in(test::read_file(path));
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      const size_t blank = line.rfind(' ');
      out[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return out;
  }

  test::TempDir dir;
  Layout layout = test::make_layout(dir);
  test::RecordingRunner runner;
  std::time_t now = 1797424496;
  Gravlok daemon{layout, runner, [this] { return now; }, [](pid_t, int) {}};
  UniqueFd tcp_feeder;
};

TEST_F(MetricsTest, WithoutTheLineNothingIsWritten) {
  configure("MA 192.0.2.10\nBP 23\n");
  offend("198.51.100.7", 23);
  run_for(40);
  EXPECT_TRUE(std::filesystem::is_empty(layout.metrics_directory));
}

TEST_F(MetricsTest, TheSeriesCountBlocksFailuresAndDatagramsAndAreRewrittenEvery15Seconds) {
  const std::string own = (dir / "metrics");
  std::filesystem::create_directories(own);
  configure("MA 192.0.2.10\nBP 23\nMETRICS " + own + "\n");
  runner.exit_status[layout.block_ip] = 1 << 8;
  offend("198.51.100.7", 23);
  offend("198.51.100.8", 23);
  offend("198.51.100.8", 80);  // no rule: read, not blocked
  daemon.blacklist.block_by_administrator(*Ipv4Address::parse("203.0.113.5"));
  const std::string file = own + "/gravlok.prom";
  ASSERT_TRUE(std::filesystem::exists(file));  // the first pass wrote it
  run_for(15);
  EXPECT_TRUE(std::filesystem::is_empty(layout.metrics_directory));  // the line's directory, not the default
  EXPECT_FALSE(std::filesystem::exists(own + "/.gravlok.prom.tmp"));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::map<std::string, std::string> s = samples(file);
  EXPECT_EQ(s["gravlok_datagrams_total{protocol=\"tcp\"}"], "3");
  EXPECT_EQ(s["gravlok_datagrams_total{protocol=\"udp\"}"], "0");
  EXPECT_EQ(s["gravlok_blocks_made_total{family=\"ipv4\",origin=\"rule\",rule=\"blocked_port\"}"], "2");
  EXPECT_EQ(s["gravlok_blocks_made_total{family=\"ipv4\",origin=\"administrator\",rule=\"none\"}"], "1");
  EXPECT_EQ(s["gravlok_blocks{family=\"ipv4\"}"], "3");
  // Three blocks whose BlockIP fails, each tried again with a doubling wait
  // over the 15 s: every run counted, every one failed.
  EXPECT_EQ(s["gravlok_commands_total{program=\"BlockIP\"}"], "12");
  EXPECT_EQ(s["gravlok_command_failures_total{program=\"BlockIP\"}"], "12");
  EXPECT_EQ(s["gravlok_fleet_link_state{state=\"off\"}"], "1");
  EXPECT_EQ(s["gravlok_fleet_on"], "0");
  EXPECT_TRUE(s.contains("gravlok_loop_longest_pass_seconds"));
  EXPECT_TRUE(s.contains("gravlok_socket_drops_total{family=\"ipv6\",protocol=\"udp\"}"));

  // The next write comes 15 s after the last, with what happened meanwhile.
  runner.exit_status.clear();
  daemon.blacklist.unblock_by_administrator(*Ipv4Address::parse("203.0.113.5"));
  run_for(13);
  EXPECT_EQ(samples(file)["gravlok_blocks{family=\"ipv4\"}"], "3");
  run_for(2);
  s = samples(file);
  EXPECT_EQ(s["gravlok_blocks{family=\"ipv4\"}"], "2");
  EXPECT_EQ(s["gravlok_blocks_lifted_total{family=\"ipv4\",reason=\"administrator\"}"], "1");
  EXPECT_EQ(s["gravlok_blocks_lifted_total{family=\"ipv4\",reason=\"expired\"}"], "0");
  EXPECT_EQ(s["gravlok_commands_total{program=\"UnBlockIP\"}"], "1");
  EXPECT_EQ(s["gravlok_command_failures_total{program=\"UnBlockIP\"}"], "0");

  // The hour's counters start again; the totals do not.
  daemon.counters.log_hourly_summary();
  offend("198.51.100.9", 80);
  run_for(15);
  EXPECT_EQ(samples(file)["gravlok_datagrams_total{protocol=\"tcp\"}"], "4");
}

TEST_F(MetricsTest, ADirectoryThatCannotBeWrittenIsToldAndTheDaemonGoesOn) {
  configure("MA 192.0.2.10\nMETRICS " + (dir / "missing") + "\n");
  run_for(31);
  size_t told = 0;
  for (const std::string& m : test::log_messages(layout.activity_log))
    if (m.starts_with("Cannot write metrics to " + (dir / "missing") + ": ")) ++told;
  EXPECT_EQ(told, 1u);
}

TEST(MetricsFile, IsRenamedIntoPlaceSoAReaderNeverSeesHalfOfIt) {
  test::TempDir dir;
  const std::string file = dir / "gravlok.prom";
  test::write_file(file, "old\n");
  const ino_t before = std::filesystem::status(file).type() == std::filesystem::file_type::regular
                           ? [&] { struct stat st {}; stat(file.c_str(), &st); return st.st_ino; }()
                           : 0;
  ASSERT_EQ(write_metrics_file(dir.path(), "gravlok_x 1\n"), 0);
  EXPECT_EQ(test::read_file(file), "gravlok_x 1\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before);  // a new file, not the old one rewritten
  // A link put where the temporary file goes is not followed.
  const std::string target = dir / "elsewhere";
  test::write_file(target, "keep\n");
  ASSERT_EQ(symlink(target.c_str(), (dir / ".gravlok.prom.tmp").c_str()), 0);
  EXPECT_NE(write_metrics_file(dir.path(), "gravlok_x 2\n"), 0);
  EXPECT_EQ(test::read_file(target), "keep\n");
}

}  // namespace
}  // namespace gvk

namespace gvk {
namespace {

TEST(MetricsLine, IsReadWithOrWithoutADirectoryAndAWrongOneIsAnError) {
  test::TempDir dir;
  const std::string path = dir / "gravlok.conf";
  const struct {
    const char* text;
    bool on;
    const char* directory;
    bool error;
  } cases[] = {
      {"MA 192.0.2.10\n", false, "", false},
      {"MA 192.0.2.10\nMETRICS\n", true, "", false},
      {"MA 192.0.2.10\nmetrics /srv/prom\n", true, "/srv/prom", false},
      {"MA 192.0.2.10\nMETRICS srv/prom\n", true, "", true},
      {"MA 192.0.2.10\nMETRICS /a /b\n", true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_file(path, c.text);
    auto config = std::make_unique<Configuration>();
    const std::vector<ConfigurationProblem> problems = configuration_problems(path.c_str(), *config);
    EXPECT_EQ(config->metrics, c.on);
    EXPECT_EQ(config->metrics_directory, c.directory);
    EXPECT_EQ(has_errors(problems), c.error);
  }
}

}  // namespace
}  // namespace gvk

namespace gvk {
namespace {

// Every series a panel of the shipped dashboard asks for is one the daemon
// writes, even before anything has happened.
TEST_F(MetricsTest, EverySeriesTheDashboardQueriesIsServed) {
  configure("MA 192.0.2.10\nMETRICS\n");
  std::set<std::string> served;
  std::istringstream text(metrics_exposition(daemon, now));
  for (std::string line; std::getline(text, line);)
    if (!line.empty() && line[0] != '#') served.insert(line.substr(0, line.find_first_of("{ ")));
  std::ifstream file(std::string(GRAVLOK_SOURCE_DIR) + "/dist/gravlok-dashboard.json");
  const nlohmann::json dashboard = nlohmann::json::parse(file);
  const std::regex series("gravlok_[a-z0-9_]+");
  size_t queried = 0;
  for (const nlohmann::json& panel : dashboard.at("panels")) {
    ASSERT_FALSE(panel.at("targets").empty()) << panel.at("title");
    for (const nlohmann::json& target : panel.at("targets")) {
      const std::string expr = target.at("expr");
      for (auto m = std::sregex_iterator(expr.begin(), expr.end(), series); m != std::sregex_iterator(); ++m) {
        ++queried;
        EXPECT_TRUE(served.contains(m->str())) << m->str() << " in the panel " << panel.at("title");
      }
    }
  }
  EXPECT_GT(queried, 0u);
}

}  // namespace
}  // namespace gvk

namespace gvk {
namespace {

// The same events as the journal gets them: each block's lines with its
// source, rule, port and origin.
TEST_F(MetricsTest, BlockLinesReachTheJournalWithTheirFields) {
  struct Entry {
    std::string message;
    JournalFields fields;
  };
  std::vector<Entry> journal;
  daemon.log.set_journal([&](const char* message, const JournalFields& f) { journal.push_back({message, f}); });
  configure("MA 192.0.2.10\nBP 23\n");
  offend("198.51.100.7", 23);
  daemon.blacklist.unblock_by_administrator(*Ipv4Address::parse("198.51.100.7"));
  daemon.blacklist.block_by_administrator(*Ipv4Address::parse("203.0.113.5"));
  std::vector<std::string> lines;
  for (const Entry& e : journal) {
    if (e.fields.source.empty()) continue;
    lines.push_back(e.message + " | " + e.fields.event + " " + e.fields.source + " " + e.fields.rule + " " +
                    std::to_string(e.fields.port) + " " + e.fields.origin);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Blocked 198.51.100.7(4000) -> 192.0.2.10(23) | block 198.51.100.7 blocked_port 23 rule",
                       "Unblocked 198.51.100.7 by the administrator | unblock 198.51.100.7  -1 administrator",
                       "Blocked 203.0.113.5 by the administrator | block 203.0.113.5  -1 administrator",
                   }));
}

}  // namespace
}  // namespace gvk
