#include "internal/manifest/manifest.h"

#include <deque>
#include <functional>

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

  // Open addressing over a flat table keeps a 100,000-id manifest to one allocation for the
  // set.
  size_t cap = 16;
  while (cap < total * 2) cap <<= 1;
  struct Slot {
    uint32_t hash;   // low bits of the id's hash, to skip most comparisons
    uint32_t index;  // position in `order` plus one; 0 marks an empty slot
  };
  std::vector<Slot> table(cap, Slot{0, 0});
  std::vector<std::string_view> order;
  order.reserve(total);
  const std::hash<std::string_view> hasher;
  for (const auto& e : entries) {
    for (std::string_view c : e.chunks) {
      size_t full = hasher(c);
      auto h = static_cast<uint32_t>(full);
      for (size_t i = full & (cap - 1);; i = (i + 1) & (cap - 1)) {
        Slot& slot = table[i];
        if (slot.index == 0) {
          order.push_back(c);
          slot = Slot{h, static_cast<uint32_t>(order.size())};
          break;
        }
        if (slot.hash == h && order[slot.index - 1] == c) break;
      }
    }
  }
  return std::vector<std::string>(order.begin(), order.end());
}

}  // namespace tarvex::manifest
