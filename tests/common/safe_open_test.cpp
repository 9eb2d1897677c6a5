// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/safe_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace gvk {
namespace {

namespace fs = std::filesystem;

// One tree holding every kind of thing a path may name. Opens return at once
// for each (a FIFO must not hang the test).
struct Tree {
  test::TempDir dir;
  // Nothing here is called "missing" or "new", so those names stand for a path that does not exist
  // yet. The two links are the only ones: one leads to a regular file, the other to a character
  // device, so following a link can end well or badly.
  Tree() {
    test::write_file(dir / "file", "kept");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_directory(dir / "directory");
    EXPECT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", dir / "device");
  }
};

struct OpenCase {
  const char* name;
  int flags;
  Links links;
  bool opens;
  // 0 in the rows that open, since the loop compares it for them as well.
  int error;  // when it does not open
  // True in each failing row but "missing": there nothing exists that could be of the wrong kind.
  bool wrong_kind;
};

// All rows run in order against one tree, so a row that opens "file" must not truncate it, or the
// closing check for "kept" would fail. The error shows which step refused: ELOOP, EISDIR and ENXIO
// are open's own errnos, while kNotRegularFile stands where the thing itself could be opened but
// is no regular file.
constexpr OpenCase kOpenCases[] = {
    {"file", O_RDONLY, Links::refused, true, 0, false},
    {"file", O_WRONLY | O_APPEND, Links::refused, true, 0, false},
    {"missing", O_RDONLY, Links::refused, false, ENOENT, false},
    {"link", O_RDONLY, Links::refused, false, ELOOP, true},
    {"link", O_RDONLY, Links::followed, true, 0, false},
    {"link", O_WRONLY | O_TRUNC, Links::refused, false, ELOOP, true},
    {"directory", O_RDONLY, Links::followed, false, kNotRegularFile, true},
    {"directory", O_WRONLY | O_APPEND | O_CREAT, Links::refused, false, EISDIR, true},
    {"fifo", O_RDONLY, Links::refused, false, kNotRegularFile, true},
    {"fifo", O_WRONLY | O_APPEND, Links::refused, false, ENXIO, true},  // no reader
    {"fifo", O_RDWR | O_TRUNC, Links::refused, false, kNotRegularFile, true},
    {"device", O_RDWR | O_TRUNC, Links::followed, false, kNotRegularFile, true},
};

TEST(OpenRegularFile, OpensOnlyRegularFilesAndTellsWhy) {
  Tree tree;
  for (const OpenCase& c : kOpenCases) {
    SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
    const OpenedFile opened = open_regular_file((tree.dir / c.name).c_str(), c.flags, c.links);
    EXPECT_EQ(static_cast<bool>(opened), c.opens);
    EXPECT_EQ(opened.error, c.error);
    EXPECT_EQ(opened.wrong_kind(), c.wrong_kind);
    EXPECT_NE(std::string(opened.reason()), "");
    if (opened) {
      // No row passes O_CLOEXEC, so the flag has to come from open_regular_file itself.
      EXPECT_NE(fcntl(opened.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    }
  }
  // A refused link with O_TRUNC left the file it names as it was.
  EXPECT_EQ(test::read_file(tree.dir / "file"), "kept");
}

TEST(OpenRegularFile, TruncatesOnlyAfterTheCheckAndCreatesWithTheMode) {
  Tree tree;
  const OpenedFile truncated = open_regular_file((tree.dir / "file").c_str(), O_WRONLY | O_TRUNC, Links::refused);
  ASSERT_TRUE(truncated);
  // The tree wrote the four bytes of "kept", so size 0 proves that the truncation took place.
  EXPECT_EQ(fs::file_size(tree.dir / "file"), 0u);

  const OpenedFile created =
      open_regular_file((tree.dir / "new").c_str(), O_WRONLY | O_CREAT | O_APPEND, Links::refused, 0640);
  ASSERT_TRUE(created);
  struct stat st {};
  ASSERT_EQ(fstat(created.fd.get(), &st), 0);
  // Keeps only permission bits outside 0640: a file made with 0666 would leave 0026 here, one cut
  // down to 0600 leaves 0.
  EXPECT_EQ(st.st_mode & 0777 & ~0640, 0u);  // the umask may take more, never add
}

TEST(OpenRegularFile, OpensBelowADirectoryDescriptor) {
  Tree tree;
  // Must stay open through the calls below, which resolve their bare names against it.
  const UniqueFd dir(open(tree.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  EXPECT_TRUE(open_regular_file_at(dir.get(), "file", O_RDONLY, Links::refused));
  EXPECT_EQ(open_regular_file_at(dir.get(), "link", O_RDONLY, Links::refused).error, ELOOP);
  EXPECT_EQ(open_regular_file_at(dir.get(), "fifo", O_RDONLY, Links::refused).error, kNotRegularFile);
}

TEST(OpenRegularStream, ReadsAFileThroughALinkAndRefusesAFifo) {
  Tree tree;
  OpenedStream stream = open_regular_stream((tree.dir / "link").c_str(), O_RDONLY, "r", Links::followed);
  ASSERT_TRUE(stream);
  char text[8] = {};
  ASSERT_NE(std::fgets(text, sizeof text, stream.file.get()), nullptr);
  EXPECT_STREQ(text, "kept");

  // Neither end of the FIFO is open, so a plain blocking open for reading would wait here for a
  // writer.
  const OpenedStream fifo = open_regular_stream((tree.dir / "fifo").c_str(), O_RDONLY, "r", Links::followed);
  EXPECT_FALSE(fifo);
  EXPECT_STREQ(fifo.reason(), "not a regular file");
}

}  // namespace
}  // namespace gvk
