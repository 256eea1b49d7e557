// UTF-8 checks for what the server writes: every message leaves as valid
// UTF-8, and every cut at a byte limit falls on a character boundary.
#pragma once

#include <cstddef>

// The number of bytes of the well-formed character at s (1 to 4), s holding
// avail bytes; 0 when the bytes there are not one.  Surrogates (which
// strict decoders refuse) and overlong forms are not well-formed.
size_t utf8CharLength(const unsigned char *s, size_t avail);
// The bytes that one U+FFFD stands for when s does not start a well-formed
// character: the longest start of a character there (at least 1), so that
// a surrogate's three bytes give one replacement.
size_t utf8InvalidLength(const unsigned char *s, size_t avail);
// Takes the character at s (avail bytes, at least 1): a well-formed one is
// copied to out, else U+FFFD is written for the ill-formed part that
// utf8InvalidLength measures; out null only measures.  Returns the bytes of
// s taken; *written gets the bytes it writes.
size_t utf8TakeCharacter(const unsigned char *s, size_t avail, char *out, size_t *written);
// true when the length bytes of text are all well-formed characters.
bool utf8IsValid(const char *text, size_t length);
// The length of text (NUL-terminated) cut to at most limit bytes without
// splitting a character: a character that would not fit is left out whole.
size_t utf8CutLength(const char *text, size_t limit);
// length, less a last character that the bytes before length only begin
// (a text that someone else cut to a field in the middle of a character).
size_t utf8CompleteLength(const char *text, size_t length);
// Copies src into dst (size bytes) cut by utf8CutLength to size - 1 bytes
// and a NUL.  Nothing happens when size is 0.
void utf8CopyCut(char *dst, const char *src, size_t size);
// The number of bytes text needs when every ill-formed part is replaced by
// U+FFFD (three bytes), and, when out is not null, the replaced text written
// there (no NUL is added).
size_t utf8Replace(const char *text, size_t length, char *out);
