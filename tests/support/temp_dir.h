// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// A temporary directory for one test, removed with everything in it afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/layout.h"

namespace gvk::test {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/gvk-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A layout below a temporary root, with the directories the installation
// provides (program directory, cache root, log and run directories).
inline Layout make_layout(const TempDir& dir) {
  Layout layout = Layout::rooted_at(dir.path());
  for (const auto& d : {layout.program_dir, layout.cache_root, dir / "var/log", dir / "var/run", dir / "proc"})
    std::filesystem::create_directories(d);
  return layout;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The messages of a log file: each line is a 17-character stamp, two blanks
// and the message.
inline std::vector<std::string> log_messages(const std::string& path) {
  std::vector<std::string> messages;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(line.substr(17, 2), "  ") << line;
    messages.push_back(line.size() >= 19 ? line.substr(19) : line);
  }
  return messages;
}

}  // namespace gvk::test
