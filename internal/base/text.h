// Small text helpers shared by the hub and its commands. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex {

// Quote writes s between double quotes the way the hub shows untrusted text in messages:
// backslash before '"' and '\\', \a \b \f \n \r \t \v for those controls, \xNN for bytes that
// are not valid UTF-8, \uNNNN / \UNNNNNNNN for characters that are not printable, and every
// printable character (ASCII or not) as itself.
std::string Quote(std::string_view s);

// QuoteRune writes one character (given as its code point) the same way between single quotes,
// e.g. ' ' for a blank and 'é' for e-acute.
std::string QuoteRune(char32_t c);

// IsPrintRune reports whether c counts as printable for Quote (letters, marks, numbers,
// punctuation, symbols and the ASCII blank).
bool IsPrintRune(char32_t c);

// DecodeRune reads one UTF-8 character at s[0..]. It returns the code point and sets *len to the
// bytes consumed; an invalid or truncated sequence yields U+FFFD with *len = 1.
char32_t DecodeRune(std::string_view s, size_t* len);

// AppendUtf8 appends the UTF-8 encoding of c.
void AppendUtf8(std::string& out, char32_t c);

// CodePoints counts the characters of s (invalid bytes count one each).
size_t CodePoints(std::string_view s);

// PadRight pads s with blanks to width characters (code points); longer text is left whole.
std::string PadRight(std::string_view s, size_t width);

// Hex writes bytes as lowercase hex, high nibble first.
std::string Hex(const void* data, size_t n);

// FormatRFC3339 writes Unix seconds as UTC "2006-01-02T15:04:05Z".
std::string FormatRFC3339(int64_t unix_seconds);

// NowUnix is the wall clock in whole Unix seconds; NowUnixMilli in milliseconds.
int64_t NowUnix();
int64_t NowUnixMilli();

}  // namespace tarvex
