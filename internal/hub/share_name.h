// Share-name rules: a new share may only be created under a short, portable name that cannot
// escape a directory, is not a Windows device name and does not differ from an existing share's
// name by letter case alone (which would collide on case-insensitive file systems).
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::hub {

inline constexpr size_t kMaxShareNameBytes = 128;

// Checks `name` against the rules above, given every existing share name. Returns nullopt when
// the name is acceptable, else the message to show the client. A name equal byte for byte to an
// existing one is acceptable (publishing it again changes nothing).
std::optional<std::string> ValidateShareName(std::string_view name,
                                             const std::vector<std::string>& existing);

}  // namespace tarvex::hub
