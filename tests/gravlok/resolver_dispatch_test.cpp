// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/resolver_dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/addresses.h"
#include "support/recording_runner.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

using test::Entries;
using test::decode;
using test::encode;
using test::ip;

// Checks that an unknown source address gets one resolver run and a record that holds back further
// runs until it expires. Datagrams enter through datagram_from, which looks the address up and
// dispatches if it is absent; age_resolver_state then counts the records down. The state file is
// what ties these steps together, so the tests read it back, or write it beforehand to set up a
// case. A recording runner keeps the command lines for comparison.
constexpr const char* P = "198.51.100.7";
constexpr const char* Q = "203.0.113.9";

class ResolverDispatchTest : public ::testing::Test {
 protected:
  // What the capture does for each datagram whose source is not cached.
  void datagram_from(const char* text) {
    const Ipv4Address source = ip(text);
    // The lookup comes first because a recorded address must not start another resolver.
    if (!dispatch.is_in_resolver_state(source)) dispatch.dispatch_resolver(source, dispatch.resolver_command(source));
  }
  Entries stored() const { return decode(test::read_file(layout.resolver_state)); }
  std::string resolver_of(const char* address) const { return layout.resolver_program + " " + address + " &"; }

  test::TempDir dir;
  Layout layout = test::make_layout(dir);
  test::RecordingRunner runner;
  ActivityLog log;
  ResolverDispatch dispatch{layout, runner, log};
};

TEST_F(ResolverDispatchTest, FirstDatagramRecordsTheAddressAndStartsTheResolver) {
  datagram_from(P);
  EXPECT_EQ(stored(), (Entries{{P, 120}}));
  EXPECT_EQ(runner.commands, std::vector<std::string>{resolver_of(P)});
  EXPECT_EQ(dispatch.is_in_resolver_state(ip(P)), 1);
  EXPECT_EQ(dispatch.is_in_resolver_state(ip(Q)), 0);
}

TEST_F(ResolverDispatchTest, AddressIsDispatchedAgainOnlyAfterItsRecordExpires) {
  datagram_from(P);
  // The record counts down 120 passes and is removed on the 121st.
  for (int pass = 1; pass <= 120; ++pass) {
    dispatch.age_resolver_state();
    // These datagrams must not renew the record: it would stand at 120 after the loop, not at 0.
    datagram_from(P);
  }
  // A record at 0 still counts as present, which is why the datagram of pass 120 started nothing.
  EXPECT_EQ(stored(), (Entries{{P, 0}}));
  EXPECT_EQ(runner.commands.size(), 1u);
  dispatch.age_resolver_state();
  EXPECT_EQ(stored(), Entries{});
  datagram_from(P);
  EXPECT_EQ(stored(), (Entries{{P, 120}}));
  EXPECT_EQ(runner.commands, (std::vector<std::string>{resolver_of(P), resolver_of(P)}));
}

TEST_F(ResolverDispatchTest, RecordIsWrittenBeforeTheResolverStarts) {
  // Reads the state file at the moment the runner starts the command, the one point where the
  // order shows. Were the record written afterwards, at_start would lack it, though the file would
  // look the same in the end.
  struct CheckingSpawner final : Spawner {
    explicit CheckingSpawner(std::string p) : path(std::move(p)) {}
    int run_and_wait(const Command&) override { return 0; }
    [[nodiscard]] bool has_launcher() const override { return false; }
    std::optional<Route> start(CommandId, const Command&, Route) override {
      at_start = decode(test::read_file(path));
      return Route::direct;
    }
    void kill_command(CommandId) override {}
    bool collect_events(bool, bool, std::vector<CommandEvent>&) override { return false; }
    std::string path;
    Entries at_start;
  } checking{layout.resolver_state};
  CommandRunner checking_runner(checking);
  ResolverDispatch d(layout, checking_runner, log);
  d.dispatch_resolver(ip(P), d.resolver_command(ip(P)));
  EXPECT_EQ(checking.at_start, (Entries{{P, 120}}));
}

struct AgeCase {
  const char* name;
  Entries before;
  Entries after;
};

// In the second case P leaves slot 0 and Q moves into it, but the pass goes on to the next slot,
// so Q keeps 7 until the next pass.
const AgeCase kAgeCases[] = {
    {"later expired record leaves the earlier counted down", {{Q, 7}, {P, 0}}, {{Q, 6}}},
    {"record moved into the freed slot is not counted down", {{P, 0}, {Q, 7}}, {{Q, 7}}},
    {"negative time is removed", {{P, -5}}, {}},
};

TEST_F(ResolverDispatchTest, AgeingPassRunsNothing) {
  for (const auto& c : kAgeCases) {
    SCOPED_TRACE(c.name);
    // The same dispatch object serves all cases, so the pass has to work from what the file holds
    // now, not from records remembered earlier.
    test::write_file(layout.resolver_state, encode(c.before));
    dispatch.age_resolver_state();
    EXPECT_EQ(stored(), c.after);
    EXPECT_TRUE(runner.commands.empty());
    EXPECT_EQ(test::read_file(layout.activity_log), "");
  }
}

TEST_F(ResolverDispatchTest, FullRunnerLeavesNoRecordSoTheNextDatagramRetries) {
  // An unrelated record, there to show that a refused start leaves the others as they were.
  test::write_file(layout.resolver_state, encode({{Q, 50}}));
  runner.hold_commands();
  // Takes up every resolver slot with held commands, so the next start finds none free.
  for (int i = 0; i < CommandRunner::kResolverSlots; ++i)
    runner.try_run_in_background({layout.resolver_program, "192.0.2." + std::to_string(i)});
  // Drops the fillers from the list, so that it shows just what the datagrams below start.
  runner.commands.clear();
  datagram_from(P);
  EXPECT_EQ(stored(), (Entries{{Q, 50}}));
  EXPECT_TRUE(runner.commands.empty());
  // A record left behind here would hold P back for 120 passes although no resolver had run for
  // it.
  EXPECT_EQ(dispatch.is_in_resolver_state(ip(P)), 0);

  runner.end_commands(1);
  datagram_from(P);
  EXPECT_TRUE(runner.commands.empty());  // an ended command frees its slot only when the runner reaps
  runner.reap();
  datagram_from(P);
  EXPECT_EQ(stored(), (Entries{{Q, 50}, {P, 120}}));
  EXPECT_EQ(runner.commands, std::vector<std::string>{resolver_of(P)});
}

TEST_F(ResolverDispatchTest, NonCanonicalAddressNeverReachesFileOrCommand) {
  // Among these are a leading zero, a number above 255, a leading space, a shell command tacked on
  // and an option; parse must turn down each one whole rather than read the part that looks valid.
  for (const char* address : {"", "198.51.100", "198.51.100.07", "198.51.100.256", " 198.51.100.7",
                              "198.51.100.7;reboot", "-h", "host.example"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(Ipv4Address::parse(address), std::nullopt);  // so never a record or an argument
  }
  SCOPED_TRACE("command whose argument is not an address");
  // The source is a valid address, so it is the command's own argument that gets the call refused,
  // before a record is left or anything runs.
  dispatch.dispatch_resolver(ip(P), {layout.resolver_program, "-x"});
  EXPECT_EQ(stored(), Entries{});
  EXPECT_TRUE(runner.commands.empty());
}

}  // namespace
}  // namespace gvk
