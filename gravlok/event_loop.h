// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// One epoll set for every descriptor the daemon waits on. A wait costs one
// system call whatever the number of descriptors, and an idle descriptor
// costs nothing per wake-up: the kernel reports only those that are ready.
//
// A descriptor that lives as long as the daemon (a raw socket, the wake pipe,
// netlink) is registered once, with its handler. A part that opens and closes
// its descriptors as it goes (the control channel's clients, the fleet's
// link) is a group: it tells its descriptors as poll() wants them, and the
// set follows what it tells only when that changed or the part says it may
// have (a descriptor closed and another opened under the same number).
#include <poll.h>
#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/unique_fd.h"

namespace gvk {

class EventLoop {
 public:
  using Handler = std::function<void(uint32_t events)>;

  struct Group {
    // Writes the descriptors to wait for (fd and events, as for poll());
    // returns how many. At most max_fds.
    std::function<size_t(std::span<pollfd> out)> fds;
    // After a wait that reported any of them: their revents, as poll() sets them.
    std::function<void(std::span<const pollfd> polled)> after;
    size_t max_fds = 0;
  };

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Makes the set (nothing is opened before: the daemon's start-up closes
  // what it finds open). False when the kernel refuses one.
  bool open();
  [[nodiscard]] bool is_open() const { return static_cast<bool>(epoll_); }
  // The set and every registration gone.
  void close();

  // Waits for events on fd (EPOLLIN, EPOLLOUT, EPOLLET, ...) until unwatch();
  // the handler runs after each wait that reports it. False (errno set) when
  // the kernel refused it.
  bool watch(int fd, uint32_t events, Handler handler);
  void unwatch(int fd);
  // Returns the group's index, for resync(); kMaxGroups when there are that many already.
  static constexpr size_t kMaxGroups = 8;
  size_t watch_group(Group group);
  // The group's descriptors are registered anew before the next wait, as
  // after a change: the part may have closed one and opened another under
  // the same number.
  void resync(size_t group);

  // Waits up to timeout (0: only looks) for any registered descriptor, then
  // runs the handlers of those ready, in the order the kernel reported them,
  // and the groups' after() for those of a group. Returns the number of
  // descriptors reported (0 on a time-out or an interrupted wait). Without
  // groups, only the registered descriptors' handlers run: the groups'
  // descriptors are level-triggered, so what they have is reported again by
  // the next wait with groups.
  int wait(std::chrono::milliseconds timeout, bool with_groups = true);

  // Events taken from the kernel per wait; more ready ones wait for the next.
  static constexpr int kMaxEvents = 32;

 private:
  struct Watched {
    int fd = -1;
    Handler handler;
  };
  struct GroupState {
    Group group;
    std::vector<pollfd> registered;  // as the set holds them now
    std::vector<pollfd> told;        // as the part told them for this wait
    bool dirty = true;
  };
  // epoll_data carries a tag: the watched entry's index, or a group's index
  // with the top bit set, and the descriptor in the upper half.
  static constexpr uint32_t kGroupTag = 0x80000000u;

  void sync(size_t index, GroupState& g);

  UniqueFd epoll_;
  std::vector<Watched> watched_;
  std::vector<GroupState> groups_;
};

}  // namespace gvk
