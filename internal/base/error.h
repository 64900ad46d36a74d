// Error handling shared by every component.
//
// A failure is an exception of type tarvex::Error carrying the message that the user or the
// API client sees. A step that adds context wraps the cause as "context: cause" with Wrap().
// Absence is not a failure: lookups return std::optional or a bool instead of throwing.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvex {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Returns an Error whose text is "context: cause".
inline Error Wrap(std::string_view context, const std::exception& cause) {
  std::string s(context);
  s += ": ";
  s += cause.what();
  return Error(s);
}

}  // namespace tarvex
