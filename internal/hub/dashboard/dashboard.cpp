#include "internal/hub/dashboard/dashboard.h"

#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/base/text.h"
#include "pkg/proto/json.h"

namespace tarvex::dashboard {
namespace {

constexpr size_t kMaxBuckets = 60;
constexpr int64_t kOnlineWindowSeconds = 120;
constexpr std::chrono::milliseconds kPingInterval{25000};
constexpr std::string_view kCookieName = "tarvex_dash";
constexpr std::string_view kUnauthorized =
    "unauthorized — open the dashboard with ?token=<dashboard token>";

struct histBucket {
  int64_t ts = 0;  // Unix seconds of the start of the minute
  int64_t bytes = 0;
  int64_t pushes = 0;
  int64_t pulls = 0;
  int64_t conflicts = 0;
  int64_t gcs = 0;
};

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Compares without stopping at the first difference, so the time taken does not reveal how
// much of a guessed token was right. Only the length leaks, which the token's owner chose.
bool tokenEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// A cookie value may hold only cookie-octets; a value with a blank or comma travels quoted.
// Other bytes cannot travel in a cookie at all and are left out (a token made of them can
// still be presented as a bearer header or in the query).
std::string cookieValue(std::string_view token) {
  std::string v;
  bool quote = false;
  for (unsigned char c : token) {
    if (c == ' ' || c == ',') {
      quote = true;
      v += static_cast<char>(c);
    } else if (c >= 0x21 && c <= 0x7e && c != '"' && c != ';' && c != '\\') {
      v += static_cast<char>(c);
    }
  }
  return quote ? "\"" + v + "\"" : v;
}

// A page's queue of pending events, and the stream the HTTP layer drives from it.
class broker;

class subscriber : public http::EventSource {
 public:
  explicit subscriber(std::weak_ptr<broker> owner) : owner_(std::move(owner)) {}

  // Never waits for the page: a full queue drops the event for this page only.
  void Offer(const std::string& json) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (ended_ || queue_.size() >= kQueueSize) return;
      queue_.push_back(json);
      wake = wake_;
    }
    if (wake) wake();
  }

  void End() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      wake = wake_;
    }
    if (wake) wake();
  }

  void Attach(std::function<void()> wake) override {
    bool pending;
    {
      std::lock_guard lock(mu_);
      wake_ = wake;
      pending = ended_ || !queue_.empty();
    }
    if (pending) wake();
  }

  bool Poll(std::string& out) override {
    std::lock_guard lock(mu_);
    while (!queue_.empty()) {
      out += "data: ";
      out += queue_.front();
      out += "\n\n";
      queue_.pop_front();
    }
    return !ended_;
  }

  std::chrono::milliseconds PingInterval() const override { return kPingInterval; }
  void Ping(std::string& out) override { out += ": ping\n\n"; }
  void Close() override;
  // Poll only formats what Offer queued and Close only leaves the broker: both take short locks
  // and nothing else, so the connection may call them on its I/O thread.
  bool NonBlocking() const override { return true; }

 private:
  std::weak_ptr<broker> owner_;
  std::mutex mu_;
  std::deque<std::string> queue_;
  std::function<void()> wake_;
  bool ended_ = false;
};

// The dashboard's own fan-out of activity events to the open pages.
class broker : public std::enable_shared_from_this<broker> {
 public:
  std::shared_ptr<subscriber> Subscribe() {
    auto sub = std::make_shared<subscriber>(weak_from_this());
    std::lock_guard lock(mu_);
    if (closed_) {
      sub->End();
    } else {
      subs_.emplace(sub.get(), sub);
    }
    return sub;
  }

  void Unsubscribe(subscriber* sub) {
    std::lock_guard lock(mu_);
    subs_.erase(sub);
  }

  bool HasSubscribers() {
    std::lock_guard lock(mu_);
    return !subs_.empty();
  }

  void Publish(const std::string& json) {
    std::lock_guard lock(mu_);
    for (const auto& [ptr, sub] : subs_) sub->Offer(json);
  }

  void CloseAll() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& [ptr, sub] : subs_) sub->End();
    subs_.clear();
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<subscriber*, std::shared_ptr<subscriber>> subs_;
};

void subscriber::Close() {
  if (auto owner = owner_.lock()) owner->Unsubscribe(this);
}

void writeEvent(proto::JsonWriter& j, const Event& e) {
  j.BeginObject();
  j.Key("ts");
  j.Int(e.ts);
  j.Key("type");
  j.String(e.type);
  j.Key("device");
  j.String(e.device);
  j.Key("device_name");
  j.String(e.device_name);
  if (!e.share.empty()) {
    j.Key("share");
    j.String(e.share);
  }
  if (e.bytes != 0) {
    j.Key("bytes");
    j.Int(e.bytes);
  }
  if (e.chunks != 0) {
    j.Key("chunks");
    j.Int(e.chunks);
  }
  if (e.pruned != 0) {
    j.Key("pruned");
    j.Int(e.pruned);
  }
  if (!e.snapshot.empty()) {
    j.Key("snapshot");
    j.String(e.snapshot);
  }
  if (e.new_head) {
    j.Key("new_head");
    j.Bool(true);
  }
  j.EndObject();
}

void intMember(proto::JsonWriter& j, std::string_view key, int64_t v) {
  j.Key(key);
  j.Int(v);
}

void stringMember(proto::JsonWriter& j, std::string_view key, std::string_view v) {
  j.Key(key);
  j.String(v);
}

void boolMember(proto::JsonWriter& j, std::string_view key, bool v) {
  j.Key(key);
  j.Bool(v);
}

}  // namespace

std::string EventJSON(const Event& e) {
  proto::JsonWriter j;
  writeEvent(j, e);
  return j.Take();
}

struct Dashboard::Impl {
  // Constant after construction (token: before Handler is called).
  std::unique_ptr<StateSource> source;
  std::string version;
  Clock clock;
  int64_t started_ms = 0;
  std::string token;
  std::shared_ptr<broker> events = std::make_shared<broker>();
  http::Router router;

  std::mutex mu;
  std::map<std::string, int64_t> last_seen;  // guarded by mu; entries are never removed
  std::deque<histBucket> hist;               // guarded by mu; oldest first

  int64_t nowUnix() const { return floorDiv(clock(), 1000); }

  // Caller holds mu.
  void recordLocked(const Event& e, int64_t now) {
    int64_t minute = floorDiv(now, 60) * 60;
    if (hist.empty() || hist.back().ts != minute) {
      hist.push_back(histBucket{.ts = minute});
      while (hist.size() > kMaxBuckets) hist.pop_front();
    }
    histBucket& b = hist.back();
    if (e.type == "push") {
      b.pushes++;
      b.bytes += e.bytes;
    } else if (e.type == "pull") {
      b.pulls++;
    } else if (e.type == "conflict") {
      b.conflicts++;
    } else if (e.type == "gc") {
      b.gcs++;
    }
  }

  bool online(const std::string& id, int64_t now) {
    std::lock_guard lock(mu);
    auto it = last_seen.find(id);
    return it != last_seen.end() && now - it->second <= kOnlineWindowSeconds;
  }

  void handlePage(http::Request& r, http::ResponseWriter& w) {
    if (r.Path() != "/") {
      http::PlainError(w, 404, "404 page not found");
      return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    w.Write(PageHTML());
  }

  void handleState(http::Request&, http::ResponseWriter& w) {
    int64_t now_ms = clock();
    int64_t now = floorDiv(now_ms, 1000);

    std::vector<meta::DeviceRow> devices;
    std::vector<meta::ShareStat> shares;
    try {
      devices = source->Devices();
    } catch (const std::exception& e) {
      http::PlainError(w, 500, e.what());
      return;
    }
    std::vector<bool> device_online;
    int64_t online_count = 0;
    for (const auto& d : devices) {
      bool on = online(d.id, now);
      device_online.push_back(on);
      if (on) online_count++;
    }
    try {
      shares = source->ShareStats();
    } catch (const std::exception& e) {
      http::PlainError(w, 500, e.what());
      return;
    }
    // The totals are decoration: a failing count shows as zero rather than hiding the page.
    auto orZero = [](auto fn) -> int64_t {
      try {
        return fn();
      } catch (const std::exception&) {
        return 0;
      }
    };
    int64_t bytes = orZero([&] { return source->SumChunkBytes(); });
    int64_t n_devices = orZero([&] { return source->Count("devices"); });
    int64_t n_shares = orZero([&] { return source->Count("shares"); });
    int64_t n_snapshots = orZero([&] { return source->Count("snapshots"); });
    int64_t n_chunks = orZero([&] { return source->Count("chunks"); });
    std::deque<histBucket> history;
    {
      std::lock_guard lock(mu);
      history = hist;
    }

    proto::JsonWriter j;
    j.BeginObject();
    j.Key("hub");
    j.BeginObject();
    stringMember(j, "version", version);
    intMember(j, "uptime_s", floorDiv(now_ms - started_ms, 1000));
    j.EndObject();
    j.Key("totals");
    j.BeginObject();
    intMember(j, "devices", n_devices);
    intMember(j, "online", online_count);
    intMember(j, "shares", n_shares);
    intMember(j, "snapshots", n_snapshots);
    intMember(j, "chunks", n_chunks);
    intMember(j, "bytes", bytes);
    j.EndObject();
    j.Key("devices");
    j.BeginArray();
    for (size_t i = 0; i < devices.size(); ++i) {
      const auto& d = devices[i];
      j.BeginObject();
      stringMember(j, "id", d.id);
      stringMember(j, "name", d.name);
      intMember(j, "last_seen", d.last_seen);
      boolMember(j, "online", device_online[i]);
      stringMember(j, "principal", d.principal);
      boolMember(j, "revoked", d.revoked);
      j.EndObject();
    }
    j.EndArray();
    j.Key("shares");
    j.BeginArray();
    for (const auto& s : shares) {
      j.BeginObject();
      stringMember(j, "name", s.name);
      stringMember(j, "head", s.head);
      intMember(j, "snapshots", s.snapshots);
      intMember(j, "members", s.members);
      stringMember(j, "acl_mode", s.acl_mode);
      intMember(j, "updated_at", s.updated_at);
      j.EndObject();
    }
    j.EndArray();
    j.Key("history");
    j.BeginArray();
    for (const auto& b : history) {
      j.BeginObject();
      intMember(j, "ts", b.ts);
      intMember(j, "bytes", b.bytes);
      intMember(j, "pushes", b.pushes);
      intMember(j, "pulls", b.pulls);
      intMember(j, "conflicts", b.conflicts);
      intMember(j, "gcs", b.gcs);
      j.EndObject();
    }
    j.EndArray();
    j.EndObject();

    std::string body = j.Take();
    body += '\n';
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(body);
  }

  void handleEvents(http::Request& r, http::ResponseWriter& w) {
    if (!w.CanFlush()) {
      http::PlainError(w, 500, "streaming unsupported");
      return;
    }
    auto setHeaders = [&w] {
      w.Header().Set("Content-Type", "text/event-stream");
      w.Header().Set("Cache-Control", "no-cache");
      w.Header().Set("Connection", "keep-alive");
    };
    // A HEAD answer carries no body, so there is nothing to stream.
    if (r.Method() == "HEAD") {
      setHeaders();
      w.WriteHeader(200);
      return;
    }
    auto sub = events->Subscribe();
    setHeaders();
    w.WriteHeader(200);
    w.Flush();
    w.StartStream(sub);
  }
};

std::unique_ptr<Dashboard> Dashboard::New(std::unique_ptr<StateSource> source, std::string version,
                                          Clock clock) {
  std::unique_ptr<Dashboard> d(new Dashboard());
  d->impl_ = std::make_unique<Impl>();
  Impl* impl = d->impl_.get();
  impl->source = std::move(source);
  impl->version = std::move(version);
  impl->clock = std::move(clock);
  impl->started_ms = impl->clock();
  impl->router.Handle(
      "GET", "/", [impl](http::Request& r, http::ResponseWriter& w) { impl->handlePage(r, w); });
  impl->router.Handle("GET", "/api/state", [impl](http::Request& r, http::ResponseWriter& w) {
    impl->handleState(r, w);
  });
  impl->router.Handle("GET", "/api/events", [impl](http::Request& r, http::ResponseWriter& w) {
    impl->handleEvents(r, w);
  });
  return d;
}

Dashboard::~Dashboard() = default;

void Dashboard::SetToken(std::string token) { impl_->token = std::move(token); }

void Dashboard::Emit(Event e) {
  if (e.ts == 0) e.ts = impl_->clock();
  int64_t now = impl_->nowUnix();
  {
    std::lock_guard lock(impl_->mu);
    if (!e.device.empty()) impl_->last_seen[e.device] = now;
    impl_->recordLocked(e, now);
  }
  if (impl_->events->HasSubscribers()) impl_->events->Publish(EventJSON(e));
}

void Dashboard::CloseStreams() { impl_->events->CloseAll(); }

namespace {

// Without a token every route is open. With one, a request passes with the token in the query
// (which also sets the cookie the page relies on afterwards), as a bearer header, or in the
// cookie.
http::Handler withAuth(std::string token, http::Handler next) {
  return [token = std::move(token), next = std::move(next)](http::Request& r,
                                                            http::ResponseWriter& w) {
    std::string query = r.Query("token");
    if (!query.empty() && tokenEqual(query, token)) {
      std::string cookie(kCookieName);
      cookie += "=" + cookieValue(token) + "; Path=/; HttpOnly; SameSite=Strict";
      w.Header().Add("Set-Cookie", cookie);
      if (r.Path() == "/") {
        // Takes the token out of the address bar (and out of the browser's history).
        w.Header().Set("Location", "/");
        w.WriteHeader(303);
        return;
      }
      next(r, w);
      return;
    }
    auto authorization = r.Header().Get("Authorization");
    if (authorization && authorization->starts_with("Bearer ") &&
        tokenEqual(authorization->substr(7), token)) {
      next(r, w);
      return;
    }
    auto cookie = r.Cookie(kCookieName);
    if (cookie && tokenEqual(*cookie, token)) {
      next(r, w);
      return;
    }
    w.Header().Set("WWW-Authenticate", "Bearer realm=\"tarvex dashboard\"");
    http::PlainError(w, 401, kUnauthorized);
  };
}

}  // namespace

http::Handler Dashboard::Handler() {
  Impl* impl = impl_.get();
  http::Handler routes = [impl](http::Request& r, http::ResponseWriter& w) {
    impl->router.Serve(r, w);
  };
  if (impl->token.empty()) return routes;
  return withAuth(impl->token, std::move(routes));
}

}  // namespace tarvex::dashboard
