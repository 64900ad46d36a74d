// Text helpers of the HTTP layer shared by its .cpp files: percent-decoding of paths and query
// strings, cookie parsing and case-insensitive comparison. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace tarvex::http::wire {

// ASCII case-insensitive equality, as header names compare.
bool EqualFold(std::string_view a, std::string_view b);

// Decodes %XX escapes of a path (a '+' stays a '+'); nullopt when an escape is malformed.
std::optional<std::string> UnescapePath(std::string_view s);

// Decodes a query component: %XX escapes and '+' as a blank; nullopt when malformed.
std::optional<std::string> UnescapeQuery(std::string_view s);

// First value of `key` in the raw query string `query` ("a=1&b=2"), decoded; nullopt when the
// key is absent. Pairs that do not decode are skipped.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

// Value of cookie `name` in one Cookie header value ("a=1; b=2"), surrounding double quotes
// removed; nullopt when absent.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);

// "host:port" of a socket address, IPv6 hosts in brackets, IPv4-mapped IPv6 shown as IPv4.
std::string FormatSockaddr(const sockaddr* sa);

// Text of an errno value in the usual lower-case form ("address already in use").
std::string ErrnoText(int err);

}  // namespace tarvex::http::wire
