// Standard base64 with padding (RFC 4648, section 4), the form in which byte members of the wire
// records travel. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarvex::proto {

std::string Base64Encode(std::string_view data);

// Decodes padded standard base64; line feeds and carriage returns are skipped. Throws
// tarvex::Error "illegal base64 data at input byte N" naming the first offending byte.
std::string Base64Decode(std::string_view text);

}  // namespace tarvex::proto
