// Header table, the handler-side helpers of Request, plain-text errors and the router.

#include <algorithm>
#include <cstring>
#include <set>

#include "internal/httpserver/http.h"
#include "internal/httpserver/wire.h"

namespace tarvex::http {

namespace wire {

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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> UnescapePath(std::string_view s) { return unescape(s, false); }
std::optional<std::string> UnescapeQuery(std::string_view s) { return unescape(s, true); }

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

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (wire::EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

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

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

std::string Request::ReadAll() {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    size_t n = ReadBody(buf, sizeof buf);
    if (n == 0) return out;
    out.append(buf, n);
  }
}

void PlainError(ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

namespace {

// Splits an escaped path into its decoded segments; a '%2F' inside a segment stays inside it.
std::optional<std::vector<std::string>> pathSegments(std::string_view raw) {
  std::vector<std::string> out;
  if (raw.empty() || raw.front() != '/') return std::nullopt;
  raw.remove_prefix(1);
  for (;;) {
    size_t slash = raw.find('/');
    auto seg = wire::UnescapePath(raw.substr(0, slash));
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
    if (slash == std::string_view::npos) return out;
    raw.remove_prefix(slash + 1);
  }
}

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

}  // namespace

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  auto segs = pathSegments(pattern);
  if (!segs) throw Error("http: invalid route pattern " + std::string(pattern));
  routes_.push_back(Route{std::string(method), std::move(*segs), std::move(handler)});
}

Handler Router::AsHandler() {
  return [this](Request& r, ResponseWriter& w) { Serve(r, w); };
}

void Router::Serve(Request& req, ResponseWriter& w) const {
  auto segs = pathSegments(rawPath(req.Target()));
  if (!segs) {
    PlainError(w, 404, "404 page not found");
    return;
  }
  auto matches = [&](const Route& r) {
    if (r.segments.size() != segs->size()) return false;
    for (size_t i = 0; i < segs->size(); i++) {
      if (isWildcard(r.segments[i]) ? (*segs)[i].empty() : r.segments[i] != (*segs)[i]) {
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
  std::string_view method = req.Method();
  const Route* best = nullptr;
  const Route* best_get = nullptr;
  std::set<std::string> allowed;
  for (const auto& r : routes_) {
    if (!matches(r)) continue;
    allowed.insert(r.method);
    if (r.method == "GET") allowed.insert("HEAD");
    if (r.method == method && (!best || more_specific(r, *best))) best = &r;
    if (r.method == "GET" && (!best_get || more_specific(r, *best_get))) best_get = &r;
  }
  if (!best && method == "HEAD") best = best_get;
  if (!best) {
    if (allowed.empty()) {
      PlainError(w, 404, "404 page not found");
      return;
    }
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Header().Set("Allow", allow);
    PlainError(w, 405, "Method Not Allowed");
    return;
  }
  for (size_t i = 0; i < best->segments.size(); i++) {
    const auto& seg = best->segments[i];
    if (isWildcard(seg)) req.SetPathValue(seg.substr(1, seg.size() - 2), (*segs)[i]);
  }
  best->handler(req, w);
}

}  // namespace tarvex::http
