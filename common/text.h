// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Operations on NUL-terminated byte texts in caller-owned buffers. Nothing here
// allocates or checks a destination's size. Positions count from 1, offsets from 0.
#include <cstdint>

namespace gvk {

int file_readable(const char* path);
char* text_copy(char* dest, const char* text);
int text_len(const char* text);
// The next four return the source text itself, leaving dest untouched, when
// there is nothing to take from it; callers use the returned pointer.
const char* text_mid(char* dest, const char* text, int first, int last);
const char* text_left(char* dest, const char* text, int n);
const char* text_right(char* dest, const char* text, int n);
const char* text_ltrim(char* dest, const char* text);
char* text_rtrim(char* dest, const char* text);
char* text_trim(char* dest, const char* text);  // dest may be text itself
int text_equal_nocase(const char* a, const char* b);
// Case-insensitive searches. An empty pattern matches nothing (result 0).
int text_find(const char* pattern, const char* text);
int text_find_from(const char* pattern, const char* text, int start);
// 1-based position where the last occurrence begins, 0 when absent.
int text_find_last(const char* pattern, const char* text);
int char_is_digit(int c);
int32_t text_to_int(const char* text);
char* int_to_text(char* dest, int32_t value);
char* int64_to_text(char* dest, int64_t value);
char* text_reverse(char* text);
char* text_fill(char* dest, char c, int n);  // writes n + 1 bytes
// Texts up to a null pointer, joined into dest.
char* text_concat(char* dest, const char* text, ...);

}  // namespace gvk
