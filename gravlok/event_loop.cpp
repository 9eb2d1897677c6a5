// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/event_loop.h"

#include <cerrno>

#include <algorithm>

namespace gvk {

namespace {

uint64_t tag_of(int fd, uint32_t index) { return uint64_t{static_cast<uint32_t>(fd)} << 32 | index; }

// epoll's event bits are poll()'s for the same conditions.
static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR && EPOLLHUP == POLLHUP &&
              EPOLLPRI == POLLPRI);

const pollfd* find_fd(const std::vector<pollfd>& fds, int fd) {
  const auto it = std::find_if(fds.begin(), fds.end(), [fd](const pollfd& p) { return p.fd == fd; });
  return it == fds.end() ? nullptr : &*it;
}

}  // namespace

bool EventLoop::open() {
  if (!epoll_) epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  return is_open();
}

void EventLoop::close() {
  epoll_.reset();
  watched_.clear();
  groups_.clear();
}

bool EventLoop::watch(int fd, uint32_t events, Handler handler) {
  if (!epoll_ || fd < 0) {
    errno = epoll_ ? EBADF : errno;
    return false;
  }
  const auto index = static_cast<uint32_t>(watched_.size());
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag_of(fd, index);
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return false;
  watched_.push_back({fd, std::move(handler)});
  return true;
}

void EventLoop::unwatch(int fd) {
  for (Watched& w : watched_) {
    if (w.fd != fd) continue;
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    // The slot stays, so that the indices of the others stay valid.
    w.fd = -1;
    w.handler = nullptr;
  }
}

size_t EventLoop::watch_group(Group group) {
  if (groups_.size() == kMaxGroups) return kMaxGroups;
  GroupState g;
  g.told.reserve(group.max_fds);
  g.registered.reserve(group.max_fds);
  g.group = std::move(group);
  groups_.push_back(std::move(g));
  return groups_.size() - 1;
}

void EventLoop::resync(size_t group) {
  if (group < groups_.size()) groups_[group].dirty = true;
}

// What the part tells now against what the set holds: what went is taken
// out, what is new or changed goes in. A dirty group has every descriptor
// registered anew: one closed and opened again under the same number is a
// new file to the kernel, which dropped the old one from the set when it was
// closed.
void EventLoop::sync(size_t index, GroupState& g) {
  const auto same = [](const pollfd& a, const pollfd& b) { return a.fd == b.fd && a.events == b.events; };
  if (!g.dirty && std::equal(g.told.begin(), g.told.end(), g.registered.begin(), g.registered.end(), same)) return;
  for (const pollfd& p : g.told) {
    const pollfd* before = find_fd(g.registered, p.fd);
    if (!g.dirty && before != nullptr && before->events == p.events) continue;
    epoll_event event{};
    event.events = static_cast<uint16_t>(p.events);
    event.data.u64 = tag_of(p.fd, kGroupTag | static_cast<uint32_t>(index));
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, p.fd, &event) != 0 && errno == ENOENT)
      epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, p.fd, &event);
  }
  g.registered.assign(g.told.begin(), g.told.end());
  g.dirty = false;
}

int EventLoop::wait(std::chrono::milliseconds timeout, bool with_groups) {
  if (!epoll_) return 0;
  // Every group's departed descriptors first, then what is new: a number one
  // group gave up may be another's new descriptor already.
  for (GroupState& g : groups_) {
    if (!with_groups) break;
    g.told.resize(g.group.max_fds);
    const size_t n = g.group.fds ? g.group.fds(std::span<pollfd>(g.told)) : 0;
    g.told.resize(std::min(n, g.group.max_fds));
    for (const pollfd& p : g.registered)
      if (find_fd(g.told, p.fd) == nullptr) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, p.fd, nullptr);
    std::erase_if(g.registered, [&](const pollfd& p) { return find_fd(g.told, p.fd) == nullptr; });
  }
  for (size_t i = 0; with_groups && i < groups_.size(); ++i) sync(i, groups_[i]);

  epoll_event events[kMaxEvents];
  const int ready = epoll_wait(epoll_.get(), events, kMaxEvents, static_cast<int>(timeout.count()));
  if (ready <= 0) return 0;
  bool group_ready[kMaxGroups] = {};
  for (GroupState& g : groups_)
    for (pollfd& p : g.told) p.revents = 0;
  for (int i = 0; i < ready; ++i) {
    const auto index = static_cast<uint32_t>(events[i].data.u64 & 0xffffffffu);
    const int fd = static_cast<int>(events[i].data.u64 >> 32);
    if ((index & kGroupTag) != 0) {
      const size_t group = index & ~kGroupTag;
      // Left for the next wait with groups: their descriptors are level-triggered.
      if (!with_groups || group >= groups_.size()) continue;
      for (pollfd& p : groups_[group].told)
        if (p.fd == fd) p.revents = static_cast<short>(events[i].events);
      group_ready[group] = true;
      continue;
    }
    if (index >= watched_.size() || watched_[index].fd != fd || !watched_[index].handler) continue;
    watched_[index].handler(events[i].events);
  }
  for (size_t i = 0; i < groups_.size(); ++i)
    if (group_ready[i] && groups_[i].group.after) groups_[i].group.after(groups_[i].told);
  return ready;
}

}  // namespace gvk
