// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/kernel_hold.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/records.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

PortPolicy policy(bool hold) {
  PortPolicy p;
  p.kernel_hold = hold;
  p.blocked_dst_ports.set(23);
  return p;
}

struct Fixture {
  explicit Fixture(bool program_there) {
    log.set_path((dir / "activity").c_str());
    if (program_there) {
      test::write_file(program, "#!/bin/sh\n");
      chmod(program.c_str(), 0755);
    }
    hold.set_loader([this](const PortPolicy& p) {
      runs.push_back(p.kernel_hold ? "on" : "off");
      return failure;
    });
  }
  test::TempDir dir;
  std::string program = dir / "HoldFW";
  ActivityLog log;
  KernelHold hold{program};
  std::vector<std::string> runs;
  std::string failure;
};

// Off, the program runs only when a hold may be in the kernel: so a host
// whose administrator switched it off sees nothing of it, and one that
// switched it off since sees it go.
TEST(KernelHold, RunsTheProgramOnlyWhenTheKernelsStateMayChange) {
  struct Case {
    const char* what;
    bool program_there;
    std::vector<bool> holds;  // "KH" of each read, in order
    std::vector<std::string> runs;
  };
  const Case cases[] = {
      {"off from the start, no program", false, {false, false}, {}},
      {"off from the start: a hold left by an earlier run goes", true, {false, false}, {"off"}},
      {"on, reloaded, then off", true, {true, true, false, false}, {"on", "on", "off"}},
      {"off, then on", true, {false, true}, {"off", "on"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(c.program_there);
    for (const bool on : c.holds) {
      EXPECT_TRUE(f.hold.follow(policy(on), f.log));
      EXPECT_EQ(f.hold.state(), on ? KernelHold::State::on : KernelHold::State::off);
    }
    EXPECT_EQ(f.runs, c.runs);
  }
}

TEST(KernelHold, AFailureIsToldAndTriedAgainAtTheNextRead) {
  Fixture f(true);
  f.failure = "HoldFW exited with status 1";
  EXPECT_FALSE(f.hold.follow(policy(true), f.log));
  EXPECT_EQ(f.hold.state(), KernelHold::State::failed);
  EXPECT_EQ(test::log_messages(f.dir / "activity"),
            std::vector<std::string>{
                "Cannot load the kernel hold: HoldFW exited with status 1; datagrams are judged by gravlok alone"});
  f.failure.clear();
  // Off now, but the failed run may have left a hold: it is taken away.
  EXPECT_TRUE(f.hold.follow(policy(false), f.log));
  EXPECT_EQ(f.runs, (std::vector<std::string>{"on", "off"}));
  EXPECT_EQ(f.hold.state(), KernelHold::State::off);
}

// Tables the kernel cannot take leave none of an earlier policy either: the
// kernel would hold by rules the daemon no longer judges by.
TEST(KernelHold, APolicyBeyondTheKernelsTablesTakesTheHoldAwayAndIsTold) {
  Fixture f(true);
  EXPECT_TRUE(f.hold.follow(policy(true), f.log));
  PortPolicy many = policy(true);
  for (int port = 0; port <= 2 * kMaxHoldPortRuns; port += 2) many.trusted_src_ports.set(static_cast<size_t>(port));
  EXPECT_FALSE(f.hold.follow(many, f.log));
  EXPECT_EQ(f.runs, (std::vector<std::string>{"on", "off"}));
  EXPECT_EQ(f.hold.state(), KernelHold::State::failed);
  const std::string why = "SP mark " + std::to_string(kMaxHoldPortRuns + 1) +
                          " runs of consecutive ports; the kernel hold takes " + std::to_string(kMaxHoldPortRuns) +
                          " at most";
  EXPECT_EQ(f.hold.failure(), why);
  EXPECT_EQ(test::log_messages(f.dir / "activity"),
            std::vector<std::string>{"Cannot load the kernel hold: " + why +
                                     "; datagrams are judged by gravlok alone"});
  // One run fewer is taken.
  many.trusted_src_ports.reset(0);
  EXPECT_TRUE(f.hold.follow(many, f.log));
  EXPECT_EQ(f.hold.state(), KernelHold::State::on);
}

TEST(HoldReport, ReadsWhatHoldFWWritesAndRefusesAnythingElse) {
  const std::optional<HoldReport> report =
      parse_hold_report("holds 3\ndrops 40\nseen 198.51.100.7 12000\nseen 203.0.113.5 0\n");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->holds, 3u);
  EXPECT_EQ(report->drops, 40u);
  ASSERT_EQ(report->seen.size(), 2u);
  EXPECT_EQ(report->seen[0].address, *Ipv4Address::parse("198.51.100.7"));
  EXPECT_EQ(report->seen[0].age_ms, 12000u);
  for (const char* bad : {"", "drops 1\n", "holds 1", "holds x\n", "holds 1\nseen 1.2.3 5\n", "holds 1\nseen 1.2.3.4\n",
                          "holds 1\nother 2\n", "holds -1\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_hold_report(bad));
  }
}

// Each source held counts once, once its hold is old enough for the daemon's
// block to have followed; confirmed when the daemon blocked it.
TEST(HoldAccount, CountsEachHoldOnceAndConfirmsItByTheDaemonsBlock) {
  const Ipv4Address a = *Ipv4Address::parse("198.51.100.7");
  const Ipv4Address b = *Ipv4Address::parse("198.51.100.8");
  const Ipv4Address c = *Ipv4Address::parse("198.51.100.9");
  const auto blocked = [&](Ipv4Address x) { return x == a; };
  HoldAccount account;
  HoldReport report{.holds = 3, .drops = 0, .seen = {{a, 20'000}, {b, 15'000}, {c, 2'000}}, .seen6 = {}};
  HoldAccount::Settled s = account.settle(report, blocked);
  EXPECT_EQ(s.held, 2u);
  EXPECT_EQ(s.unconfirmed, 1u);
  EXPECT_EQ(s.first_unconfirmed, b);
  EXPECT_TRUE(s.younger_left);
  // A minute later: a and b again (counted already), c old enough now.
  report.seen = {{a, 80'000}, {b, 75'000}, {c, 62'000}};
  s = account.settle(report, [](Ipv4Address) { return true; });
  EXPECT_EQ(s.held, 1u);
  EXPECT_EQ(s.unconfirmed, 0u);
  EXPECT_FALSE(s.younger_left);
  EXPECT_EQ(account.held, 3u);
  EXPECT_EQ(account.confirmed, 2u);
  // a gone from the kernel's list, then held again: a new hold.
  report.seen = {{b, 135'000}};
  EXPECT_EQ(account.settle(report, blocked).held, 0u);
  report.seen = {{a, 11'000}};
  EXPECT_EQ(account.settle(report, blocked).held, 1u);
  EXPECT_EQ(account.held, 4u);
  EXPECT_EQ(account.hour_held, 4u);
}

TEST(HoldReport, ReadsIpv6SourcesBesideIpv4Ones) {
  const std::optional<HoldReport> report =
      parse_hold_report("holds 2\ndrops 0\nseen 198.51.100.7 12000\nseen6 2001:db8:5::20 11000\n");
  ASSERT_TRUE(report);
  ASSERT_EQ(report->seen.size(), 1u);
  ASSERT_EQ(report->seen6.size(), 1u);
  EXPECT_EQ(report->seen6[0].address, *Ipv6Address::parse("2001:db8:5::20"));
  EXPECT_EQ(report->seen6[0].age_ms, 11000u);
  for (const char* bad : {"holds 1\nseen6 198.51.100.7 5\n", "holds 1\nseen6 2001:db8::1\n",
                          "holds 1\nseen6 2001:db8::g 5\n", "holds 1\nseen 2001:db8::1 5\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_hold_report(bad));
  }
}

// An IPv6 source held is confirmed when it lies in a network the daemon
// blocked; without a way to ask, it is not.
TEST(HoldAccount, ConfirmsIpv6HoldsByTheBlockedNetwork) {
  const Ipv6Address in_blocked = *Ipv6Address::parse("2001:db8:5::20");
  const Ipv6Address elsewhere = *Ipv6Address::parse("2001:db8:6::20");
  const Ipv6Address blocked_network = *Ipv6Address::parse("2001:db8:5::");
  const auto blocked6 = [&](const Ipv6Address& x) { return x.masked(64) == blocked_network; };
  HoldAccount account;
  HoldReport report{.holds = 3, .drops = 0, .seen = {}, .seen6 = {{in_blocked, 20'000}, {elsewhere, 15'000}}};
  HoldAccount::Settled s = account.settle(report, [](Ipv4Address) { return true; }, blocked6);
  EXPECT_EQ(s.held, 2u);
  EXPECT_EQ(s.unconfirmed, 1u);
  EXPECT_FALSE(s.first_unconfirmed);
  EXPECT_EQ(s.first_unconfirmed6, elsewhere);
  // Counted once, as IPv4 sources are.
  report.seen6.push_back({*Ipv6Address::parse("2001:db8:5::21"), 3'000});
  s = account.settle(report, [](Ipv4Address) { return true; }, blocked6);
  EXPECT_EQ(s.held, 0u);
  EXPECT_TRUE(s.younger_left);
  EXPECT_EQ(account.held, 2u);
  EXPECT_EQ(account.confirmed, 1u);
  HoldAccount blind;
  EXPECT_EQ(blind.settle(report, [](Ipv4Address) { return true; }).unconfirmed, 2u);
}

// The account is asked for only after a minute in which somebody may have
// been held, in the background, and taken once its answer is there.
TEST(KernelHold, AsksForTheKernelsAccountOnlyWhenSomebodyMayHaveBeenHeld) {
  test::TempDir dir;
  ActivityLog log;
  log.set_path((dir / "activity").c_str());
  const std::string report = dir / "report";
  KernelHold hold(dir / "HoldFW", report);
  hold.set_loader([](const PortPolicy&) { return std::string(); });
  std::string answer = "holds 1\ndrops 9\nseen 198.51.100.7 30000\n";
  int asks = 0;
  hold.set_reporter([&] {
    ++asks;
    return true;
  });
  const auto blocked = [](Ipv4Address) { return false; };

  hold.ask_for_account(0);
  EXPECT_EQ(asks, 0) << "the hold is off";
  ASSERT_TRUE(hold.follow(policy(true), log));
  hold.ask_for_account(0);
  EXPECT_EQ(asks, 1) << "loaded since the last ask";
  hold.take_account(log, blocked);  // no answer yet: waited for
  test::write_file(report, answer);
  hold.take_account(log, blocked);
  EXPECT_EQ(hold.account().held, 1u);
  EXPECT_EQ(hold.account().confirmed, 0u);
  EXPECT_EQ(test::log_messages(dir / "activity"),
            std::vector<std::string>{
                "The kernel held 1 sources that gravlok did not block (198.51.100.7 the first): the two disagreed"});
  hold.ask_for_account(0);
  EXPECT_EQ(asks, 1) << "idle: no verdict, no load, nothing left to settle";
  hold.ask_for_account(5);
  EXPECT_EQ(asks, 2) << "the port rules gave verdicts";
  EXPECT_FALSE(std::filesystem::exists(report)) << "a stale answer is never taken for the next";
  hold.ask_for_account(7);
  EXPECT_EQ(asks, 2) << "one ask at a time";
  test::write_file(report, answer);
  hold.take_account(log, blocked);
  EXPECT_EQ(hold.account().held, 1u) << "counted once";
  EXPECT_EQ(test::log_messages(dir / "activity").size(), 1u);

  hold.log_hourly_summary(log);
  EXPECT_EQ(test::log_messages(dir / "activity").back(), "  ->  Kernel holds: 1, confirmed by gravlok: 0");
  EXPECT_EQ(hold.account().hour_held, 0u);
}

// The real start: the program reads the policy's text on its standard input,
// and its exit status decides.
TEST(KernelHoldProgram, HandsThePolicyOnStandardInputAndReadsTheExitStatus) {
  test::TempDir dir;
  const std::string received = dir / "received";
  struct Case {
    const char* what;
    std::string script;
    std::string want;  // "" for success; the text is checked then
  };
  const std::string program = dir / "HoldFW";
  const Case cases[] = {
      {"done", "#!/bin/sh\ncat >" + received + "\n", ""},
      {"refused", "#!/bin/sh\ncat >/dev/null\nexit 1\n", program + " exited with status 1"},
      {"refused, and says why", "#!/bin/sh\necho 'HoldFW: refused policy: why' >&2\necho more >&2\nexit 2\n",
       program + " exited with status 2: HoldFW: refused policy: why"},
      {"killed", "#!/bin/sh\nkill -9 $$\n", program + " ended by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(program, c.script);
    chmod(program.c_str(), 0755);
    EXPECT_EQ(run_hold_program(program, policy(true)), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(test::read_file(received), policy(true).serialize());
    }
  }
  EXPECT_EQ(run_hold_program(dir / "missing", policy(true)), dir / "missing" + ": No such file or directory");
}

}  // namespace
}  // namespace gvk
