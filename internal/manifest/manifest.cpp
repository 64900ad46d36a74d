#include "internal/manifest/manifest.h"

#include <deque>
#include <unordered_set>

#include "pkg/proto/decoder.h"

namespace tarvex::manifest {
namespace {

using proto::Decoder;
using proto::NameMatches;

// An entry whose texts are either owned (Unmarshal) or views into the document
// (DistinctChunks, which must not allocate per chunk id).
template <class Text>
struct BasicEntry {
  Text path{};
  uint32_t mode = 0;
  int64_t size = 0;
  std::vector<Text> chunks;
};

template <class Text>
class Parser {
 public:
  explicit Parser(std::string_view data) : d_(data) {}

  std::vector<BasicEntry<Text>> Parse() {
    std::vector<BasicEntry<Text>> entries;
    d_.Object("", "Manifest", [&](std::string_view name) {
      if (!NameMatches(name, "Entries")) return false;
      d_.List(entries, "Manifest.Entries", "[]Entry", [&](BasicEntry<Text>& e) { entry(e); });
      return true;
    });
    d_.Finish(false);
    return entries;
  }

 private:
  void entry(BasicEntry<Text>& e) {
    d_.Object("Manifest.Entries", "Entry", [&](std::string_view name) {
      if (NameMatches(name, "Path")) {
        text(e.path, "Entry.Path");
      } else if (NameMatches(name, "Mode")) {
        d_.Uint32(e.mode, "Entry.Mode");
      } else if (NameMatches(name, "Size")) {
        d_.Int(e.size, "Entry.Size");
      } else if (NameMatches(name, "Chunks")) {
        d_.List(e.chunks, "Entry.Chunks", "[]string", [&](Text& c) { text(c, "Entry.Chunks"); });
      } else {
        return false;
      }
      return true;
    });
  }

  void text(std::string& out, std::string_view what) { d_.Str(out, what); }
  void text(std::string_view& out, std::string_view what) { d_.StrView(out, what, &owned_); }

  Decoder d_;
  std::deque<std::string> owned_;  // decoded copies of escaped texts, for views
};

}  // namespace

Manifest Unmarshal(std::string_view data) {
  auto parsed = Parser<std::string>(data).Parse();
  Manifest m;
  m.entries.reserve(parsed.size());
  for (auto& e : parsed) {
    m.entries.push_back(Entry{std::move(e.path), e.mode, e.size, std::move(e.chunks)});
  }
  return m;
}

std::vector<std::string> DistinctChunks(std::string_view data) {
  Parser<std::string_view> parser(data);
  auto entries = parser.Parse();
  size_t total = 0;
  for (const auto& e : entries) total += e.chunks.size();
  std::unordered_set<std::string_view> seen;
  seen.reserve(total);
  std::vector<std::string> out;
  out.reserve(total);
  for (const auto& e : entries) {
    for (std::string_view c : e.chunks) {
      if (seen.insert(c).second) out.emplace_back(c);
    }
  }
  return out;
}

}  // namespace tarvex::manifest
