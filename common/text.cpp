// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/text.h"

#include <unistd.h>

#include <cstdarg>

namespace gvk {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Only a..z fold; every other byte, 128 and up included, stays as it is.
unsigned char fold(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') ? static_cast<unsigned char>(b - 32) : b;
}

// True when the pattern occurs in text at offset p. A comparison that reaches
// the text's NUL fails there, so a match never runs past the end of the text.
bool matches_at(const char* pattern, const char* text, int p) {
  for (int i = 0; pattern[i] != '\0'; ++i) {
    if (text[p + i] == '\0' || fold(text[p + i]) != fold(pattern[i])) return false;
  }
  return true;
}

// Writes the decimal digits of magnitude, least significant first, then the
// sign, then turns the whole text round.
template <typename Unsigned>
char* decimal_to_text(char* dest, Unsigned magnitude, bool negative) {
  int n = 0;
  do {
    dest[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) dest[n++] = '-';
  dest[n] = '\0';
  return text_reverse(dest);
}

}  // namespace

int file_readable(const char* path) { return access(path, R_OK) == 0 ? 1 : 0; }

char* text_copy(char* dest, const char* text) {
  int i = 0;
  do {
    dest[i] = text[i];
  } while (text[i++] != '\0');
  return dest;
}

int text_len(const char* text) {
  int n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

const char* text_mid(char* dest, const char* text, int first, int last) {
  if (text[0] == '\0') return text;
  if (first < 1) first = 1;  // position 0 (and, defensively, below) means the first
  int n = 0;
  for (int pos = first; pos <= last; ++pos) dest[n++] = text[pos - 1];
  dest[n] = '\0';
  return dest;
}

const char* text_left(char* dest, const char* text, int n) {
  const auto length = static_cast<uint32_t>(text_len(text));
  // n is compared unsigned, so a negative n counts as "longer than the text".
  if (length == 0 || length < static_cast<uint32_t>(n)) return text;
  for (int i = 0; i < n; ++i) dest[i] = text[i];
  dest[n] = '\0';
  return dest;
}

const char* text_right(char* dest, const char* text, int n) {
  const int length = text_len(text);
  if (length == 0 || static_cast<uint32_t>(length) < static_cast<uint32_t>(n)) return text;
  const char* from = text + (length - n);
  for (int i = 0; i <= n; ++i) dest[i] = from[i];  // the NUL comes along
  return dest;
}

const char* text_ltrim(char* dest, const char* text) {
  if (text[0] == '\0') return text;
  int skip = 0;
  while (is_blank(text[skip])) ++skip;
  // Forward copy: dest may be the text itself, which lies at or before the source.
  int i = 0;
  do {
    dest[i] = text[skip + i];
  } while (text[skip + i++] != '\0');
  return dest;
}

char* text_rtrim(char* dest, const char* text) {
  int last = text_len(text) - 1;
  while (last > 0 && is_blank(text[last])) --last;
  if (last < 0 || is_blank(text[last])) {  // empty, or blanks only
    dest[0] = '\0';
    return dest;
  }
  text_left(dest, text, last + 1);
  return dest;
}

char* text_trim(char* dest, const char* text) {
  // The intermediate buffer lets dest be the text itself. 64 KiB is too much for
  // a stack frame (thread stacks and sanitizer builds overflow easily), so it is
  // static; thread_local keeps the function safe should a thread ever call it.
  constexpr int kTrimBufferSize = 65536;
  static thread_local char buffer[kTrimBufferSize];
  if (text_len(text) >= kTrimBufferSize) {
    // Too long for the buffer: trim straight into dest. Both copies run
    // forward, which is safe when dest is the text itself.
    return text_rtrim(dest, text_ltrim(dest, text));
  }
  // text_ltrim hands back the text itself when it is empty; follow the pointer.
  return text_rtrim(dest, text_ltrim(buffer, text));
}

int text_equal_nocase(const char* a, const char* b) {
  if (a[0] == '\0') return 0;
  int i = 0;
  for (; a[i] != '\0'; ++i) {
    if (fold(a[i]) != fold(b[i])) return 0;  // also stops at b's NUL
  }
  return b[i] == '\0' ? 1 : 0;
}

int text_find(const char* pattern, const char* text) { return text_find_from(pattern, text, 0); }

int text_find_from(const char* pattern, const char* text, int start) {
  const int length = text_len(text);
  const int pattern_length = text_len(pattern);
  if (length == 0 || pattern_length == 0 || pattern_length > length) return 0;
  if (start < 0) start = 0;
  for (int p = start; p < length; ++p) {
    if (matches_at(pattern, text, p)) return p + 1;
  }
  return 0;
}

int text_find_last(const char* pattern, const char* text) {
  const int length = text_len(text);
  const int pattern_length = text_len(pattern);
  if (length == 0 || pattern_length == 0 || pattern_length > length) return 0;
  for (int p = length - pattern_length; p >= 0; --p) {
    if (matches_at(pattern, text, p)) return p + 1;
  }
  return 0;
}

int char_is_digit(int c) { return (c >= '0' && c <= '9') ? 1 : 0; }

int32_t text_to_int(const char* text) {
  int i = 0;
  while (is_blank(text[i])) ++i;
  bool negative = false;
  if (text[i] == '-') {
    negative = true;
    ++i;
  }
  // Unsigned arithmetic: digits beyond the range wrap modulo 2^32 by design.
  uint32_t value = 0;
  for (; char_is_digit(static_cast<unsigned char>(text[i])); ++i)
    value = value * 10U + static_cast<uint32_t>(text[i] - '0');
  if (negative) value = 0U - value;
  return static_cast<int32_t>(value);
}

char* int_to_text(char* dest, int32_t value) {
  // The magnitude is taken unsigned so that the most negative value works too.
  const uint32_t magnitude = value < 0 ? 0U - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  return decimal_to_text(dest, magnitude, value < 0);
}

char* int64_to_text(char* dest, int64_t value) {
  const uint64_t magnitude = value < 0 ? 0U - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  return decimal_to_text(dest, magnitude, value < 0);
}

char* text_reverse(char* text) {
  int j = text_len(text) - 1;
  for (int i = 0; i < j; ++i, --j) {
    const char c = text[i];
    text[i] = text[j];
    text[j] = c;
  }
  return text;
}

char* text_fill(char* dest, char c, int n) {
  int i = 0;
  for (; i < n; ++i) dest[i] = c;
  dest[i] = '\0';
  return dest;
}

char* text_concat(char* dest, const char* text, ...) {
  va_list more;
  va_start(more, text);
  int end = 0;
  for (const char* part = text; part != nullptr; part = va_arg(more, const char*)) {
    for (int i = 0; part[i] != '\0'; ++i) dest[end++] = part[i];
  }
  va_end(more);
  dest[end] = '\0';
  return dest;
}

}  // namespace gvk
