// Header table, the handler-side helpers of Request, plain-text errors and the router.

#include <algorithm>
#include <cstring>
#include <set>

#include "internal/httpserver/http.h"
#include "internal/httpserver/wire.h"

namespace tarvex::http {

namespace wire {

// Compares byte by byte after folding only ASCII 'A'-'Z' to lower case, so other bytes must match
// exactly. Strings of different lengths return false before any byte is read.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each %XX into one byte. It returns nullopt when a '%' is not followed by two hex digits:
// for "%4" (size 2), i + 2 >= 2 holds. With plus_is_blank, "a%20b+c" becomes "a b c"; without it,
// the '+' stays.
std::optional<std::string> unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Strips only spaces and tabs from both ends; other whitespace is kept.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Paths keep '+' as is, while queries turn it into a blank.
std::optional<std::string> UnescapePath(std::string_view s) { return unescape(s, false); }
std::optional<std::string> UnescapeQuery(std::string_view s) { return unescape(s, true); }

// Splits on '&' and skips empty pairs and any pair holding ';'. It then decodes the key and
// returns the first decodable value for a matching key. "a=1&a=2" gives "1" for key "a". A bare
// "flag" gives "" for key "flag". Pairs whose key or value fails to decode are skipped, not
// treated as errors.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = UnescapeQuery(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = UnescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (v) return v;
  }
  return std::nullopt;
}

// Splits on ';' and trims each part and its name. The name is compared exactly, case included, and
// is not decoded. The first match is returned even when empty; one pair of surrounding double
// quotes is stripped, so name="v" gives v.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos || trim(part.substr(0, eq)) != name) continue;
    std::string_view v = trim(part.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace wire

// Returns the first field in insertion order whose name matches case-insensitively. The view
// points into fields_, so a later Set, Add or Del can leave it dangling.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (wire::EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Removes every field of that name before appending, so the field ends up last and alone.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return wire::EqualFold(f.first, name); });
}

// The lookup is case-sensitive. A missing name gives an empty view, which looks the same as an
// empty value.
std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

// An existing name has its value replaced, so each name appears at most once.
void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

// Appends 64 KiB reads until ReadBody returns 0; the buffer lives on the stack.
std::string Request::ReadAll() {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    size_t n = ReadBody(buf, sizeof buf);
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// The headers must be set before WriteHeader, because they are sent with the status. The body is
// the message plus a newline.
void PlainError(ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

namespace {

// Needs at least one character between the braces: "{}" stays a literal segment, "{id}" is a
// wildcard.
bool isWildcard(const std::string& seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

// The path part of a request target, still escaped ("/a%20b" of "/a%20b?x=1").
std::string_view rawPath(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t start = target.find("//") + 2;
    size_t slash = target.find('/', start);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The still-escaped segments of a request path. Matching runs on every request, often on an
// I/O thread, so it compares escaped segments in place instead of building decoded copies; a
// '%2F' inside a segment stays inside it.
class RawSegments {
 public:
  // False when the path does not start with '/' or holds a malformed escape.
  bool Parse(std::string_view raw) {
    // Every escape is checked before splitting, so segmentEquals and UnescapePath can decode later
    // without bounds checks. "/" yields one empty segment, and "/a/" yields "a" and "". The views
    // point into raw, which must outlive this object.
    if (raw.empty() || raw.front() != '/') return false;
    for (size_t i = 0; i < raw.size(); i++) {
      if (raw[i] == '%' &&
          (i + 2 >= raw.size() || hexDigit(raw[i + 1]) < 0 || hexDigit(raw[i + 2]) < 0)) {
        return false;
      }
    }
    raw.remove_prefix(1);
    for (;;) {
      size_t slash = raw.find('/');
      // The first kInline segments go into the array; any beyond that spill into more_.
      if (n_ < kInline) {
        inline_[n_] = raw.substr(0, slash);
      } else {
        more_.push_back(raw.substr(0, slash));
      }
      n_++;
      if (slash == std::string_view::npos) return true;
      raw.remove_prefix(slash + 1);
    }
  }
  size_t size() const { return n_; }
  std::string_view operator[](size_t i) const {
    return i < kInline ? inline_[i] : more_[i - kInline];
  }

 private:
  static constexpr size_t kInline = 16;
  std::string_view inline_[kInline];
  std::vector<std::string_view> more_;
  size_t n_ = 0;
};

// Whether the escaped segment `raw` decodes to `literal` (escapes already checked).
bool segmentEquals(std::string_view literal, std::string_view raw) {
  // Decodes the escaped segment as it goes. For literal "a b" and raw "a%20b", the three decoded
  // bytes match and j ends at 3 == literal.size().
  size_t j = 0;
  for (size_t i = 0; i < raw.size(); i++, j++) {
    char c = raw[i];
    if (c == '%') {
      c = static_cast<char>(hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]));
      i += 2;
    }
    if (j >= literal.size() || literal[j] != c) return false;
  }
  return j == literal.size();
}

}  // namespace

// Pattern segments are stored decoded, so "%7Bx%7D" becomes "{x}" and counts as a wildcard.
// Dereferencing is sound because Parse already rejected bad escapes. Invalid patterns throw, and
// duplicate patterns are appended, not replaced.
void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  RawSegments raw;
  if (!raw.Parse(pattern)) throw Error("http: invalid route pattern " + std::string(pattern));
  Route r{std::string(method), {}, std::move(handler)};
  for (size_t i = 0; i < raw.size(); i++) r.segments.push_back(*wire::UnescapePath(raw[i]));
  routes_.push_back(std::move(r));
}

// Marks only the route just added by Handle.
void Router::HandleInline(std::string_view method, std::string_view pattern, Handler handler) {
  Handle(method, pattern, std::move(handler));
  routes_.back().inline_ = true;
}

// Both lambdas capture this, so the Router must outlive the returned Handler.
Handler Router::AsHandler() {
  return Handler([this](Request& r, ResponseWriter& w) { Serve(r, w); },
                 [this](const Request& r) { return RunsInline(r); });
}

const Router::Route* Router::match(std::string_view method, std::string_view target,
                                   std::string* allowed) const {
  RawSegments segs;
  if (!segs.Parse(rawPath(target))) return nullptr;
  auto matches = [&](const Route& r) {
    if (r.segments.size() != segs.size()) return false;
    for (size_t i = 0; i < segs.size(); i++) {
      // A wildcard accepts any non-empty escaped segment. A literal must equal the decoded
      // segment, so a decoded '/' inside a segment never splits it.
      if (isWildcard(r.segments[i]) ? segs[i].empty() : !segmentEquals(r.segments[i], segs[i])) {
        return false;
      }
    }
    return true;
  };
  // Of several matching patterns the most specific wins: the first segment where they differ
  // is literal in the winner.
  auto more_specific = [](const Route& a, const Route& b) {
    for (size_t i = 0; i < a.segments.size(); i++) {
      bool wa = isWildcard(a.segments[i]), wb = isWildcard(b.segments[i]);
      if (wa != wb) return !wa;
    }
    return false;
  };
  const Route* best = nullptr;
  const Route* best_get = nullptr;
  for (const auto& r : routes_) {
    // GET routes are kept for every method so that a HEAD request can fall back to them.
    if (r.method != method && r.method != "GET") continue;
    if (!matches(r)) continue;
    if (r.method == method && (!best || more_specific(r, *best))) best = &r;
    if (r.method == "GET" && (!best_get || more_specific(r, *best_get))) best_get = &r;
  }
  // HEAD uses the best GET route only when no HEAD route matched.
  if (!best && method == "HEAD") best = best_get;
  if (best || !allowed) return best;
  // Built only when nothing matched. The std::set sorts and deduplicates the methods, and every
  // GET route also allows HEAD, giving for example "GET, HEAD, POST".
  std::set<std::string> methods;
  for (const auto& r : routes_) {
    if (!matches(r)) continue;
    methods.insert(r.method);
    if (r.method == "GET") methods.insert("HEAD");
  }
  for (const auto& m : methods) {
    if (!allowed->empty()) *allowed += ", ";
    *allowed += m;
  }
  return nullptr;
}

bool Router::RunsInline(const Request& req) const {
  const Route* r = match(req.Method(), req.Target(), nullptr);
  // An unmatched request is answered inline, since its answer is only a plain 404 or 405 text.
  return !r || r->inline_ || r->handler.RunsInline(req);
}

void Router::Serve(Request& req, ResponseWriter& w) const {
  std::string allowed;
  const Route* best = match(req.Method(), req.Target(), &allowed);
  // An empty allowed means no route of any method fits the path (404). Otherwise the path exists
  // under other methods (405 with Allow).
  if (!best) {
    if (allowed.empty()) {
      PlainError(w, 404, "404 page not found");
      return;
    }
    w.Header().Set("Allow", allowed);
    PlainError(w, 405, "Method Not Allowed");
    return;
  }
  RawSegments segs;
  // The target already parsed inside match, so segs lines up with best->segments.
  segs.Parse(rawPath(req.Target()));
  for (size_t i = 0; i < best->segments.size(); i++) {
    const auto& seg = best->segments[i];
    if (isWildcard(seg)) {
      // The name is the text between the braces. The value is the decoded segment, so "a%2Fb"
      // gives "a/b".
      req.SetPathValue(seg.substr(1, seg.size() - 2), *wire::UnescapePath(segs[i]));
    }
  }
  best->handler(req, w);
}

}  // namespace tarvex::http
