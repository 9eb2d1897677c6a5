// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Dates and times written the way people read them.
#include <ctime>

namespace gvk::test {

inline std::tm calendar(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// The moment of that calendar time in UTC (the tests' local time zone).
inline std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm t = calendar(year, month, day, hour, minute, second);
  return timegm(&t);
}

}  // namespace gvk::test
