# Writes OUTPUT, a C++ source whose PageHTML() returns the exact bytes of INPUT.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){20})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from page.html at build time; do not edit.
#include <string_view>

#include \"internal/hub/dashboard/dashboard.h\"

namespace tarvex::dashboard {
namespace {
// A trailing zero keeps the array valid even for an empty page; it is not part of the page.
const unsigned char kPage[] = {
${bytes}0x00};
}  // namespace

std::string_view PageHTML() {
  return {reinterpret_cast<const char*>(kPage), sizeof(kPage) - 1};
}

}  // namespace tarvex::dashboard
")
