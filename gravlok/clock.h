#pragma once
#include <ctime>
#include <functional>

namespace gvk {

// The wall clock in whole seconds; tests hand in one they set.
using Clock = std::function<std::time_t()>;

inline std::time_t system_clock_now() { return std::time(nullptr); }

}  // namespace gvk
