// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace gvk {
namespace {

using std::chrono::milliseconds;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  }
  void put() const { ASSERT_EQ(write(write_end.get(), "x", 1), 1); }
  void take() const {
    char c;
    while (read(read_end.get(), &c, 1) > 0) {
    }
  }
  UniqueFd read_end, write_end;
};

TEST(EventLoopTest, RunsTheHandlerOfEachReadyDescriptorOnly) {
  EventLoop loop;
  ASSERT_TRUE(loop.open());
  Pipe a, b;
  std::vector<int> told;
  ASSERT_TRUE(loop.watch(a.read_end.get(), EPOLLIN, [&](uint32_t) { told.push_back(1); }));
  ASSERT_TRUE(loop.watch(b.read_end.get(), EPOLLIN, [&](uint32_t e) { told.push_back(e == EPOLLIN ? 2 : -2); }));
  EXPECT_EQ(loop.wait(milliseconds(0)), 0);
  b.put();
  EXPECT_EQ(loop.wait(milliseconds(1000)), 1);
  EXPECT_EQ(told, std::vector<int>{2});
  // Level-triggered: told again until it is read.
  EXPECT_EQ(loop.wait(milliseconds(0)), 1);
  b.take();
  EXPECT_EQ(loop.wait(milliseconds(0)), 0);
  loop.unwatch(b.read_end.get());
  b.put();
  EXPECT_EQ(loop.wait(milliseconds(0)), 0);
  EXPECT_EQ(told, (std::vector<int>{2, 2}));
}

TEST(EventLoopTest, EdgeTriggeredTellsEachArrivalOnce) {
  EventLoop loop;
  ASSERT_TRUE(loop.open());
  Pipe p;
  int told = 0;
  ASSERT_TRUE(loop.watch(p.read_end.get(), EPOLLIN | EPOLLET, [&](uint32_t) { ++told; }));
  p.put();
  EXPECT_EQ(loop.wait(milliseconds(1000)), 1);
  EXPECT_EQ(loop.wait(milliseconds(0)), 0);  // not read, yet not told again
  p.put();
  EXPECT_EQ(loop.wait(milliseconds(0)), 1);  // a new arrival is
  EXPECT_EQ(told, 2);
}

TEST(EventLoopTest, RefusesWithoutTheSetOrADescriptor) {
  EventLoop loop;
  Pipe p;
  EXPECT_FALSE(loop.watch(p.read_end.get(), EPOLLIN, [](uint32_t) {}));
  EXPECT_EQ(loop.wait(milliseconds(0)), 0);
  ASSERT_TRUE(loop.open());
  EXPECT_FALSE(loop.watch(-1, EPOLLIN, [](uint32_t) {}));
}

// A group as the control channel is one: descriptors that come and go.
struct Members {
  std::vector<pollfd> fds;
  std::vector<pollfd> reported;
  EventLoop::Group group() {
    return {[this](std::span<pollfd> out) {
              size_t n = 0;
              for (const pollfd& p : fds)
                if (n < out.size()) out[n++] = p;
              return n;
            },
            [this](std::span<const pollfd> polled) {
              for (const pollfd& p : polled)
                if (p.revents != 0) reported.push_back(p);
            },
            4};
  }
};

TEST(EventLoopTest, AGroupIsFollowedAsItsDescriptorsComeAndGo) {
  EventLoop loop;
  ASSERT_TRUE(loop.open());
  Members members;
  const size_t group = loop.watch_group(members.group());
  Pipe a, b;
  members.fds = {{a.read_end.get(), POLLIN, 0}};
  a.put();
  EXPECT_EQ(loop.wait(milliseconds(1000)), 1);
  ASSERT_EQ(members.reported.size(), 1u);
  EXPECT_EQ(members.reported[0].fd, a.read_end.get());
  EXPECT_EQ(members.reported[0].revents, POLLIN);

  // Gone from the group: no longer told, though still readable.
  members.fds = {{b.read_end.get(), POLLIN, 0}};
  members.reported.clear();
  EXPECT_EQ(loop.wait(milliseconds(0)), 0);
  b.put();
  EXPECT_EQ(loop.wait(milliseconds(0)), 1);
  ASSERT_EQ(members.reported.size(), 1u);
  EXPECT_EQ(members.reported[0].fd, b.read_end.get());

  // Closed, and another opened under the same number: the set follows once told.
  const int number = b.read_end.get();
  b = Pipe();
  if (b.read_end.get() != number) {
    ASSERT_EQ(dup3(b.read_end.get(), number, O_CLOEXEC), number);
    b.read_end = UniqueFd(number);
  }
  members.reported.clear();
  loop.resync(group);
  b.put();
  EXPECT_EQ(loop.wait(milliseconds(1000)), 1);
  ASSERT_EQ(members.reported.size(), 1u);
  EXPECT_EQ(members.reported[0].fd, number);

  // A wait without groups leaves their reports for the next one.
  members.reported.clear();
  EXPECT_EQ(loop.wait(milliseconds(0), false), 1);
  EXPECT_TRUE(members.reported.empty());
  EXPECT_EQ(loop.wait(milliseconds(0)), 1);
  EXPECT_EQ(members.reported.size(), 1u);
}

TEST(EventLoopTest, ANumberOneGroupGaveUpMayBeAnothersAtOnce) {
  EventLoop loop;
  ASSERT_TRUE(loop.open());
  Members first, second;
  loop.watch_group(first.group());
  const size_t later = loop.watch_group(second.group());
  Pipe p;
  second.fds = {{p.read_end.get(), POLLIN, 0}};
  EXPECT_EQ(loop.wait(milliseconds(0)), 0);
  // The second group lets it go, and the first takes it, before one wait.
  second.fds.clear();
  first.fds = {{p.read_end.get(), POLLIN, 0}};
  loop.resync(later);
  p.put();
  EXPECT_EQ(loop.wait(milliseconds(1000)), 1);
  EXPECT_EQ(first.reported.size(), 1u);
  EXPECT_TRUE(second.reported.empty());
}

TEST(EventLoopTest, AGroupTellsWritableToo) {
  EventLoop loop;
  ASSERT_TRUE(loop.open());
  Members members;
  loop.watch_group(members.group());
  Pipe p;
  members.fds = {{p.write_end.get(), POLLOUT, 0}};
  EXPECT_EQ(loop.wait(milliseconds(1000)), 1);
  ASSERT_EQ(members.reported.size(), 1u);
  EXPECT_EQ(members.reported[0].revents, POLLOUT);
  // Its events changed: followed without being told.
  members.fds = {{p.write_end.get(), POLLIN, 0}};
  members.reported.clear();
  EXPECT_EQ(loop.wait(milliseconds(0)), 0);
}

}  // namespace
}  // namespace gvk
