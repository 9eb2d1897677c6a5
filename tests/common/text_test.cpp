// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace gvk {
namespace {

// A destination filled with a marker, so a test sees whether it was touched.
struct Dest {
  // The functions under test get no buffer size, so a case's text and its result must fit in these
  // 64 bytes with their NUL.
  char bytes[64];
  // The last byte is a NUL, so the buffer is a valid C string even when nothing was written, and a
  // string comparison that fails still stops inside it.
  Dest() { std::memset(bytes, '#', sizeof bytes); bytes[sizeof bytes - 1] = '\0'; }
  // Looks at the 63 marker bytes and skips the NUL set by the constructor. Even a lone NUL written
  // at the front counts as a touch, but a written '#' would go unseen.
  [[nodiscard]] bool untouched() const {
    for (size_t i = 0; i + 1 < sizeof bytes; ++i)
      if (bytes[i] != '#') return false;
    return true;
  }
};

// Two empty texts give 0 here, not 1, although they are the same. "[" and "{", like "@" and "`",
// differ only in bit 0x20, just as "A" and "a" do, so folding by that bit without a range check
// would wrongly make them equal.
TEST(TextEqualNocase, FoldsOnlyAsciiLetters) {
  struct Case { const char* a; const char* b; int want; };
  const Case cases[] = {
      {"abc", "ABC", 1},   {"ABC", "abc", 1},  {"abc", "abcd", 0}, {"abcd", "abc", 0},
      {"", "", 0},         {"", "a", 0},       {"a", "", 0},       {"a1", "A1", 1},
      {"\xe9", "\xe9", 1}, {"\xe9", "\xc9", 0},  // bytes above 127 never fold
      {"[", "{", 0},       {"@", "`", 0},        // neighbours of the letter ranges
      {"192.0.2.1", "192.0.2.1", 1}, {"192.0.2.1", "192.0.2.10", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.a + "' vs '" + c.b + "'");
    EXPECT_EQ(text_equal_nocase(c.a, c.b), c.want);
  }
}

// start is the number of characters to skip, while want is a position counted from 1 in the whole
// text, with 0 for no match. So "ab" in "abab" from 2 is found at index 2 and reported as 3. The
// last-occurrence test uses the same struct and leaves start at 0.
struct FindCase { const char* pattern; const char* text; int start; int want; };

TEST(TextFind, FindsFirstOccurrenceFromOffset) {
  const FindCase cases[] = {
      {" ", "abc def", 0, 4},   {" ", "abcdef", 0, 0},  {" ", "", 0, 0},
      {"abcd", "abc", 0, 0},    {"abcd", "xyz", 0, 0},  // longer pattern, text is its beginning or not
      {"ab", "abab", 2, 3},     {"ab", "abab", 4, 0},   {"ab", "abab", 9, 0},
      {"ab", "abab", 3, 0},     // a match may not run past the end
      {"B", "aBc", 0, 2},       {"b", "ABC", 0, 2},     {"XyZ", "wxyz", 0, 2},
      {"abc", "abc", 0, 1},     {"bc", "abx abc", 0, 6},
      {"", "abc", 0, 0},        {"", "", 0, 0},         // an empty pattern matches nothing
      {"\xe9", "a\xc9", 0, 0},  {"\xe9", "a\xe9", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.pattern + "' in '" + c.text + "' from " + std::to_string(c.start));
    EXPECT_EQ(text_find_from(c.pattern, c.text, c.start), c.want);
    // text_find takes no start, so only the rows that begin at 0 can be asked of it too, and both
    // must agree.
    if (c.start == 0) {
      EXPECT_EQ(text_find(c.pattern, c.text), c.want);
    }
  }
}

TEST(TextFind, NegativeStartSearchesFromTheBeginning) {
  EXPECT_EQ(text_find_from("a", "abc", -5), 1);
}

// At index 0 the first 299 characters match and only the last fails, "y" against "x". The match is
// at index 1, position 2, so a search that compared just the first part of the pattern would
// answer 1.
TEST(TextFind, PatternsLongerThanTheFoldBufferStillWork) {
  const std::string text = std::string(300, 'x') + "Y";
  const std::string pattern = std::string(299, 'X') + "y";
  EXPECT_EQ(text_find(pattern.c_str(), text.c_str()), 2);
}

// Occurrences may overlap: "aa" in "aaa" is last found at position 2. An unfinished repeat does
// not count, so "abc" in "abcab" stays at 1.
TEST(TextFindLast, GivesPositionOfLastOccurrence) {
  const FindCase cases[] = {
      {"ab", "abab", 0, 3}, {"AB", "abxab", 0, 4}, {"a", "a", 0, 1}, {"abc", "abcab", 0, 1},
      {"x", "abab", 0, 0},  {"abcd", "abc", 0, 0}, {"", "abc", 0, 0}, {"a", "", 0, 0},
      {"aa", "aaa", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.pattern + "' in '" + c.text + "'");
    EXPECT_EQ(text_find_last(c.pattern, c.text), c.want);
  }
}

// Positions count from 1 and both ends are included: 3 to 6 of "abcdef" is "cdef". A first of 0
// acts like 1, and a first beyond last gives an empty result.
TEST(TextMid, CopiesPositionsFirstToLast) {
  struct Case { const char* text; int first; int last; const char* want; };
  const Case cases[] = {
      {"abcdef", 3, 6, "cdef"}, {"abcdef", 0, 2, "ab"}, {"abcdef", 1, 1, "a"},
      {"abc", 4, 3, ""},        {"abc", 1, 3, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.first) + ".." + std::to_string(c.last));
    Dest d;
    const char* got = text_mid(d.bytes, c.text, c.first, c.last);
    // This compares addresses. The empty range 4 to 3 still returns dest, with an empty string
    // written there.
    EXPECT_EQ(got, d.bytes);
    EXPECT_STREQ(got, c.want);
  }
}

// An empty source is the exception to returning dest: the caller gets its own pointer back and
// dest holds nothing new. Callers must therefore read the returned pointer, not the buffer they
// passed.
TEST(TextMid, EmptyTextIsReturnedItself) {
  Dest d;
  const char* empty = "";
  EXPECT_EQ(text_mid(d.bytes, empty, 1, 0), empty);
  EXPECT_TRUE(d.untouched());
}

// With a text that is not empty, n may run from 0 to its length, both included. An n of 0 writes
// an empty string to dest and does not hand back the source.
TEST(TextLeftRight, TakeLeadingOrTrailingCharacters) {
  struct Case { const char* text; int n; const char* left; const char* right; };
  const Case cases[] = {
      {"abc", 3, "abc", "abc"}, {"abc", 2, "ab", "bc"}, {"abc", 1, "a", "c"}, {"abc", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " n=" + std::to_string(c.n));
    Dest l, r;
    EXPECT_EQ(text_left(l.bytes, c.text, c.n), l.bytes);
    EXPECT_STREQ(l.bytes, c.left);
    EXPECT_EQ(text_right(r.bytes, c.text, c.n), r.bytes);
    EXPECT_STREQ(r.bytes, c.right);
  }
}

TEST(TextLeftRight, NothingToTakeReturnsTheTextAndLeavesDest) {
  struct Case { const char* text; int n; };
  // n is compared unsigned, so a negative n is "longer than the text".
  const Case cases[] = {{"abc", 4}, {"", 0}, {"", 1}, {"abc", -1}, {"abc", INT_MIN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "' n=" + std::to_string(c.n));
    Dest l, r;
    // Pointers are compared here, not contents: the result must be the caller's own text. An empty
    // text comes back this way even for n = 0, where "abc" with 0 would have written to dest.
    EXPECT_EQ(text_left(l.bytes, c.text, c.n), c.text);
    EXPECT_EQ(text_right(r.bytes, c.text, c.n), c.text);
    EXPECT_TRUE(l.untouched());
    EXPECT_TRUE(r.untouched());
  }
}

// One input with the result expected from each of the three trims, shared by the tests with a
// separate destination and those in place.
struct TrimCase { const char* text; const char* ltrim; const char* rtrim; const char* trim; };
// Blanks inside a text stay, and a text of blanks alone becomes empty. The in-place test copies
// these texts into 64-byte arrays, so a new row must be shorter than that.
const TrimCase kTrimCases[] = {
    {"abc", "abc", "abc", "abc"},
    {"  abc", "abc", "  abc", "abc"},
    {"abc \t", "abc \t", "abc", "abc"},
    {" \t a b \t ", "a b \t ", " \t a b", "a b"},
    {" \t \t", "", "", ""},
    {"\t", "", "", ""},
    {"x", "x", "x", "x"},
    {" abc\n", "abc\n", " abc\n", "abc\n"},  // a newline is not blank
    {"\r\f\v", "\r\f\v", "\r\f\v", "\r\f\v"},
};

TEST(TextTrim, RemovesSpacesAndTabsOnly) {
  for (const auto& c : kTrimCases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    Dest l, r, t;
    EXPECT_EQ(text_ltrim(l.bytes, c.text), l.bytes);
    EXPECT_STREQ(l.bytes, c.ltrim);
    EXPECT_EQ(text_rtrim(r.bytes, c.text), r.bytes);
    EXPECT_STREQ(r.bytes, c.rtrim);
    EXPECT_EQ(text_trim(t.bytes, c.text), t.bytes);
    EXPECT_STREQ(t.bytes, c.trim);
  }
}

// Source and destination are the same memory, so removing leading blanks moves the text down over
// itself. A plain forward memcpy would be undefined there because the two ranges overlap.
TEST(TextTrim, InPlaceGivesTheSameResult) {
  for (const auto& c : kTrimCases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    char l[64], r[64], t[64];
    std::strcpy(l, c.text);
    std::strcpy(r, c.text);
    std::strcpy(t, c.text);
    EXPECT_STREQ(text_ltrim(l, l), c.ltrim);
    EXPECT_STREQ(text_rtrim(r, r), c.rtrim);
    EXPECT_EQ(text_trim(t, t), t);
    EXPECT_STREQ(t, c.trim);
  }
}

// The three differ on an empty text: the left trim returns the source and writes nothing, while
// the other two write an empty string to dest and return dest.
TEST(TextTrim, EmptyText) {
  const char* empty = "";
  Dest l, r, t;
  EXPECT_EQ(text_ltrim(l.bytes, empty), empty);  // returned itself, dest untouched
  EXPECT_TRUE(l.untouched());
  EXPECT_EQ(text_rtrim(r.bytes, empty), r.bytes);
  EXPECT_STREQ(r.bytes, "");
  EXPECT_EQ(text_trim(t.bytes, empty), t.bytes);
  EXPECT_STREQ(t.bytes, "");
}

TEST(TextTrim, LongTextsUpToAndBeyondTheWorkBuffer) {
  // Two blanks are added, so the whole texts are 65535, 65537 and 70002 characters long.
  for (size_t inner : {65533u, 65535u, 70000u}) {
    SCOPED_TRACE(inner);
    std::string text = " " + std::string(inner, 'k') + "\t";
    text_trim(text.data(), text.c_str());
    // The trim writes through the raw pointer, so text.size() still says inner + 2. Only strlen
    // shows where the new NUL is.
    EXPECT_EQ(std::strlen(text.c_str()), inner);
    EXPECT_EQ(text.c_str()[0], 'k');
  }
}

// Leading spaces and tabs are skipped, one minus sign may follow, and reading stops at the first
// character that is no digit. A plus sign or a newline in front gives 0. Too large a number wraps
// modulo 2^32: 4294967297 is 2^32 + 1 and gives 1, and 2147483648 gives INT32_MIN.
TEST(TextToInt, ParsesSignedDecimal) {
  struct Case { const char* text; int32_t want; };
  const Case cases[] = {
      {"42", 42},   {"  -17x", -17}, {"+5", 0},   {"", 0},          {"12 34", 12},
      {"-", 0},     {"4294967297", 1}, {"\t7", 7}, {"abc", 0},      {"0", 0},
      {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN}, {"2147483648", INT32_MIN},
      {"- 5", 0},   {"--5", 0},      {"\n5", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(text_to_int(c.text), c.want);
  }
}

TEST(CharIsDigit, OnlyAsciiDigits) {
  for (int c = 0; c < 256; ++c) EXPECT_EQ(char_is_digit(c), (c >= '0' && c <= '9') ? 1 : 0) << c;
}

// The smallest values matter most: the magnitude of INT32_MIN, 2147483648, does not fit in an
// int32_t, so simply negating it would overflow. The longest result, for INT64_MIN, is 20
// characters and a NUL, well within the 32 bytes.
TEST(IntToText, WritesDecimal) {
  struct Case { int64_t value; const char* want; };
  const Case cases32[] = {{0, "0"}, {-305, "-305"}, {7, "7"}, {10, "10"},
                          {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"}};
  for (const auto& c : cases32) {
    SCOPED_TRACE(c.want);
    char dest[32];
    EXPECT_EQ(int_to_text(dest, static_cast<int32_t>(c.value)), dest);
    EXPECT_STREQ(dest, c.want);
  }
  const Case cases64[] = {{0, "0"}, {-305, "-305"}, {INT64_MAX, "9223372036854775807"},
                          {INT64_MIN, "-9223372036854775808"}, {4294967296LL, "4294967296"}};
  for (const auto& c : cases64) {
    SCOPED_TRACE(c.want);
    char dest[32];
    EXPECT_EQ(int64_to_text(dest, c.value), dest);
    EXPECT_STREQ(dest, c.want);
  }
}

// Odd and even lengths are both here, since with an odd one the middle character keeps its place.
// The buffer holds at most 7 characters and a NUL.
TEST(TextReverse, ReversesInPlace) {
  struct Case { const char* text; const char* want; };
  const Case cases[] = {{"", ""}, {"a", "a"}, {"ab", "ba"}, {"abc", "cba"}, {"abcd", "dcba"}};
  for (const auto& c : cases) {
    char buf[8];
    std::strcpy(buf, c.text);
    EXPECT_EQ(text_reverse(buf), buf);
    EXPECT_STREQ(buf, c.want);
  }
}

// The count leaves out the NUL, so n + 1 bytes are written and the buffer must have room for them.
// The 70 bytes leave markers after the longest write, which is 65.
TEST(TextFill, WritesNCopiesAndANul) {
  char buf[70];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(text_fill(buf, 'z', 64), buf);
  EXPECT_EQ(std::string(buf, 64), std::string(64, 'z'));
  EXPECT_EQ(buf[64], '\0');
  EXPECT_EQ(buf[65], '#');  // exactly 65 bytes written

  std::memset(buf, '#', sizeof buf);
  text_fill(buf, 0, 63);  // the host name field case: exactly 64 zero bytes
  for (int i = 0; i < 64; ++i) EXPECT_EQ(buf[i], 0) << i;
  EXPECT_EQ(buf[64], '#');

  std::memset(buf, '#', sizeof buf);
  text_fill(buf, 'z', 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], '#');
}

// An empty string among the parts does not end the list, only the null pointer does. Without it
// the function would read arguments that were not passed.
TEST(TextConcat, JoinsUpToTheNullPointer) {
  char dest[64];
  std::memset(dest, '#', sizeof dest);
  EXPECT_EQ(text_concat(dest, "a", "", "bc", nullptr), dest);
  EXPECT_STREQ(dest, "abc");
  std::memset(dest, '#', sizeof dest);
  EXPECT_STREQ(text_concat(dest, nullptr), "");
  EXPECT_STREQ(text_concat(dest, "/sbin/gravlok/dns-skelk ", "192.0.2.7", " &", nullptr),
               "/sbin/gravlok/dns-skelk 192.0.2.7 &");
}

TEST(TextCopyLen, CopyAndLength) {
  char dest[16];
  std::memset(dest, '#', sizeof dest);
  EXPECT_EQ(text_copy(dest, "abc"), dest);
  // Compares five bytes, so the marker after the NUL is checked too. A string comparison would
  // stop at the NUL and miss a write beyond it.
  EXPECT_EQ(std::memcmp(dest, "abc\0#", 5), 0);
  EXPECT_STREQ(text_copy(dest, ""), "");
  EXPECT_EQ(text_len(""), 0);
  EXPECT_EQ(text_len("abc"), 3);
  EXPECT_EQ(text_len("a\xff"), 2);
}

TEST(FileReadable, AsksTheSystem) {
  test::TempDir dir;
  const std::string readable = dir / "readable";
  const std::string locked = dir / "locked";
  test::write_file(readable, "x");
  test::write_file(locked, "x");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);

  EXPECT_EQ(file_readable(readable.c_str()), 1);
  EXPECT_EQ(file_readable((dir / "absent").c_str()), 0);
  EXPECT_EQ(file_readable(""), 0);
  if (geteuid() != 0) {
    EXPECT_EQ(file_readable(locked.c_str()), 0);
    return;
  }
  // Root reads everything, so the permission case is asked as an unprivileged
  // user in a child process; the exit status carries the two answers.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // The child runs as another user, so it needs the read bit for others on this file, as well as
  // the right to pass through the directory.
  ASSERT_EQ(chmod(readable.c_str(), 0644), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Status 99 keeps a failed switch apart from the expected 10.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    // The tens digit is the answer for the readable file and the units digit the one for the
    // locked file. _exit ends the child here, so it does not go on with the parent's tests.
    _exit(file_readable(readable.c_str()) * 10 + file_readable(locked.c_str()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 10);  // readable: 1, locked: 0
}

}  // namespace
}  // namespace gvk
