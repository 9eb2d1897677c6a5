#include "gravlok/daemon.h"
// STUB
namespace gvk {
void on_signal(int) {}
void install_signal_handlers() {}
Gravlok::Gravlok(const Layout& layout, CommandRunner& runner, Clock clock, SetPriority set_priority)
    : cache(layout.cache_root, system_reverse_lookup),
      blacklist(layout, log, runner, cache),
      dispatch(layout, runner),
      counters(layout.statistics, log),
      load(layout.proc_stat, std::move(set_priority)),
      rules(config, blacklist, cache),
      capture(layout, cache, dispatch, counters, rules),
      layout_(layout), runner_(runner), clock_(std::move(clock)) {}
void Gravlok::take_start_time() {}
void Gravlok::set_sockets(UniqueFd, UniqueFd, UniqueFd) {}
bool Gravlok::poll_tick() { return false; }
void Gravlok::wait_for_work() const {}
void Gravlok::carry_out_signals() {}
void Gravlok::run_schedule() {}
int run_gravlok(const Layout&) { return 0; }
}  // namespace gvk
