/*
 * Tests the dashboard through fakes. fakeSource supplies database rows and can throw on demand,
 * fakeRequest and fakeWriter stand in for the HTTP layer, and fixture drives a Dashboard with a
 * clock the test moves by hand. Events go in through Emit and come out in three places: the
 * per-minute history in /api/state, event streams from /api/events polled through
 * http::EventSource, and the counters of the state document. The last tests run the same handler
 * behind a real http::Server on a loopback port, using raw sockets to check routing, HEAD, cookies
 * and shutdown.
 */
#include "internal/hub/dashboard/dashboard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpserver/http.h"
#include "pkg/proto/json.h"

namespace tarvex::dashboard {
namespace {

constexpr int64_t kT0 = 1'699'999'980'000;  // a whole minute, in milliseconds

// Rows and failures under the test's control.
struct fakeSource : StateSource {
  // Each getter returns these fields as they are unless its fail_ flag is set, so a test edits
  // them between requests to change what the dashboard sees.
  std::vector<meta::DeviceRow> devices;
  std::vector<meta::ShareStat> shares;
  // std::less<> allows find with the string_view that Count receives, without building a
  // std::string.
  std::map<std::string, int64_t, std::less<>> counts;
  int64_t bytes = 0;
  // fail_totals makes both Count and SumChunkBytes throw, which lets one flag blank all five
  // totals at once.
  bool fail_devices = false, fail_shares = false, fail_totals = false;

  std::vector<meta::DeviceRow> Devices() override {
    if (fail_devices) throw Error("database is locked");
    return devices;
  }
  std::vector<meta::ShareStat> ShareStats() override {
    if (fail_shares) throw Error("no such table: shares");
    return shares;
  }
  int64_t Count(std::string_view table) override {
    if (fail_totals) throw Error("disk I/O error");
    auto it = counts.find(table);
    return it == counts.end() ? 0 : it->second;
  }
  int64_t SumChunkBytes() override {
    if (fail_totals) throw Error("disk I/O error");
    return bytes;
  }
};

// A request with a fixed method, path and remote address; tests fill headers, query and cookies
// directly to reach each authorization branch.
class fakeRequest : public http::Request {
 public:
  explicit fakeRequest(std::string method, std::string path) : method_(method), path_(path) {}
  std::string_view Method() const override { return method_; }
  std::string_view Target() const override { return path_; }
  const std::string& Path() const override { return path_; }
  const http::Headers& Header() const override { return headers; }
  std::string Query(std::string_view key) const override {
    auto it = query.find(std::string(key));
    return it == query.end() ? "" : it->second;
  }
  std::optional<std::string> Cookie(std::string_view name) const override {
    auto it = cookies.find(std::string(name));
    if (it == cookies.end()) return std::nullopt;
    return it->second;
  }
  const std::string& RemoteAddr() const override { return addr_; }
  void SetBodyLimit(uint64_t) override {}
  // There is never a body to read, which is enough for the GET and HEAD requests these tests send.
  size_t ReadBody(char*, size_t) override { return 0; }
  bool Cancelled() const override { return false; }

  http::Headers headers;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> cookies;

 private:
  std::string method_, path_, addr_ = "127.0.0.1:5555";
};

// Records what a handler writes, so tests can inspect the status, headers, body and any event
// stream handed over.
class fakeWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    // The first status wins, and Write sets 200 only when nothing was set before; an explicit
    // error status therefore survives a later body write.
    if (status == 0) status = s;
  }
  size_t Write(std::string_view data) override {
    WriteHeader(200);
    body += data;
    return data.size();
  }
  // Tests switch can_flush off to check that the events route refuses writers that cannot flush.
  bool CanFlush() const override { return can_flush; }
  void Flush() override {}
  uint64_t SendFile(int, uint64_t) override { return 0; }
  // The handler hands the event stream over here instead of writing it, so tests keep the stream
  // and poll it themselves.
  void StartStream(std::shared_ptr<http::EventSource> s) override { stream = std::move(s); }
  void OnFinish(std::function<void()>) override {}
  const std::string& RemoteAddr() const override { return addr_; }

  http::Headers headers;
  int status = 0;
  std::string body;
  bool can_flush = true;
  std::shared_ptr<http::EventSource> stream;

 private:
  std::string addr_ = "127.0.0.1:5555";
};

// Owns one Dashboard with a fake source and a controllable clock, plus shortcuts for serving
// requests and reading the parsed state document.
struct fixture {
  fakeSource* source;
  // Starts at kT0, a whole minute, so the history bucket arithmetic in the tests works out to
  // round numbers.
  std::atomic<int64_t> now_ms{kT0};
  std::unique_ptr<Dashboard> dash;

  explicit fixture(std::string token = "") {
    auto src = std::make_unique<fakeSource>();
    // The fixture keeps a non-owning pointer so tests can still change the rows after ownership
    // moves into the dashboard.
    source = src.get();
    // The clock lambda reads now_ms on every call, so advance or a direct assignment moves
    // dashboard time. dash is declared after now_ms, so it is destroyed first while the counter it
    // reads is still alive.
    dash = Dashboard::New(std::move(src), "v2.2.0", [this] { return now_ms.load(); });
    // An empty token leaves the dashboard open; any other value turns on the token check.
    if (!token.empty()) dash->SetToken(token);
  }

  fakeWriter serve(fakeRequest& r) {
    fakeWriter w;
    dash->Handler()(r, w);
    return w;
  }
  fakeWriter get(std::string path) {
    fakeRequest r("GET", path);
    return serve(r);
  }
  proto::JsonValue state() {
    fakeWriter w = get("/api/state");
    EXPECT_EQ(w.status, 200) << w.body;
    // Any status other than 200 is reported with its body before the parse.
    return proto::ParseJson(w.body, false);
  }
  // Seconds are converted to the clock's milliseconds.
  void advance(int64_t seconds) { now_ms += seconds * 1000; }
};

std::string pollAll(http::EventSource& s, bool* open = nullptr) {
  std::string out;
  // A single Poll appends what is queued to out, and its return value tells whether the stream is
  // still open.
  bool more = s.Poll(out);
  if (open != nullptr) *open = more;
  return out;
}

int countEvents(std::string_view stream) {
  int n = 0;
  // Counts "data: " prefixes, one per server-sent event, stepping past each match so the same one
  // is never counted twice.
  for (size_t p = 0; (p = stream.find("data: ", p)) != std::string_view::npos; p += 6) n++;
  return n;
}

TEST(EventJSON, WritesFixedMembersAlwaysAndTheRestWhenSet) {
  // With every field at its default, only ts, type, device and device_name appear; the optional
  // members are omitted.
  EXPECT_EQ(EventJSON(Event{}), R"({"ts":0,"type":"","device":"","device_name":""})");
  Event full{.ts = 1700000000123,
             .type = "push",
             .device = "0123456789abcdef",
             .device_name = "<laptop> & co",
             .share = "docs",
             .bytes = 4096,
             .chunks = 3,
             .pruned = 2,
             .snapshot = "abcdefabcdef",
             .new_head = true};
  EXPECT_EQ(EventJSON(full),
            R"({"ts":1700000000123,"type":"push","device":"0123456789abcdef",)"
            R"("device_name":"\u003claptop\u003e \u0026 co","share":"docs","bytes":4096,)"
            R"("chunks":3,"pruned":2,"snapshot":"abcdefabcdef","new_head":true})");
}

// A null dashboard must be accepted and ignored, so callers can emit without checking whether a
// dashboard exists.
TEST(Dashboard, EmitOnAbsentDashboardDoesNothing) { Emit(nullptr, Event{.type = "push"}); }

TEST(Dashboard, HistoryKeepsOneBucketPerActiveMinuteAndAtMostSixty) {
  // Times are seconds after kT0: 5 and 35 fall in minute 0, 95 in minute 1, and 695 in minute 11
  // (695/60 rounds down to 11, so 660).
  fixture f;
  f.advance(5);
  f.dash->Emit({.type = "push", .device = "d1", .bytes = 100});
  f.advance(30);
  f.dash->Emit({.type = "push", .device = "d1", .bytes = 50});
  f.dash->Emit({.type = "conflict", .device = "d1", .share = "docs"});
  f.advance(60);  // next minute
  f.dash->Emit({.type = "pull", .device = "d2"});
  f.dash->Emit({.type = "gc", .chunks = 3});
  f.advance(600);  // a quiet gap leaves no buckets
  f.dash->Emit({.type = "join", .device = "d3", .device_name = "new"});

  // Buckets exist only for minutes that had an event, so the quiet ten minutes add none and three
  // remain.
  auto hist = f.state().Find("history")->AsArray("history");
  ASSERT_EQ(hist.size(), 3u);
  struct Want {
    int64_t ts, bytes, pushes, pulls, conflicts, gcs;
  } want[] = {
      {kT0 / 1000, 150, 2, 0, 1, 0},
      {kT0 / 1000 + 60, 0, 0, 1, 0, 1},
      {kT0 / 1000 + 660, 0, 0, 0, 0, 0},  // a join opens the minute but counts nothing
  };
  for (size_t i = 0; i < 3; ++i) {
    const auto& b = hist[i];
    EXPECT_EQ(b.Find("ts")->AsInt64("ts"), want[i].ts) << i;
    EXPECT_EQ(b.Find("bytes")->AsInt64("bytes"), want[i].bytes) << i;
    EXPECT_EQ(b.Find("pushes")->AsInt64("pushes"), want[i].pushes) << i;
    EXPECT_EQ(b.Find("pulls")->AsInt64("pulls"), want[i].pulls) << i;
    EXPECT_EQ(b.Find("conflicts")->AsInt64("conflicts"), want[i].conflicts) << i;
    EXPECT_EQ(b.Find("gcs")->AsInt64("gcs"), want[i].gcs) << i;
  }

  fixture g;
  // Events fall in 61 consecutive minutes, 0 to 60, each with bytes equal to its minute.
  for (int m = 0; m < 61; ++m) {
    g.dash->Emit({.type = "push", .bytes = m});
    g.advance(60);
  }
  hist = g.state().Find("history")->AsArray("history");
  // With a limit of 60, the bucket of minute 0 is dropped, so the oldest left is minute 1 (bytes
  // 1, ts +60) and the newest is minute 60 (ts +3600).
  ASSERT_EQ(hist.size(), 60u);
  EXPECT_EQ(hist.front().Find("ts")->AsInt64("ts"), kT0 / 1000 + 60);
  EXPECT_EQ(hist.front().Find("bytes")->AsInt64("bytes"), 1);
  EXPECT_EQ(hist.back().Find("ts")->AsInt64("ts"), kT0 / 1000 + 60 * 60);
}

TEST(Dashboard, EmitStampsOnlyMissingTimes) {
  fixture f;
  fakeWriter w = f.get("/api/events");
  ASSERT_TRUE(w.stream);
  // The stream queues events only after Attach, so attaching before emitting makes both events
  // visible to the poll.
  w.stream->Attach([] {});
  f.dash->Emit({.type = "pull"});
  f.dash->Emit({.ts = 42, .type = "pull"});
  std::string out = pollAll(*w.stream);
  // The event without a time receives the clock's kT0, while the one that carries ts 42 keeps it.
  EXPECT_NE(out.find("data: {\"ts\":" + std::to_string(kT0) + ",\"type\":\"pull\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("data: {\"ts\":42,"), std::string::npos) << out;
}

TEST(Dashboard, DeviceIsOnlineForTwoMinutesAfterItsLastEvent) {
  fixture f;
  // Rows come back in this order, so devices[0] is the active device and devices[1] the quiet one.
  f.source->devices = {
      {.id = "aaaa", .name = "active", .principal = "owner", .last_seen = 1},
      // Recently seen by the database, but no activity since the dashboard started.
      {.id = "bbbb", .name = "quiet", .principal = "owner", .last_seen = kT0 / 1000},
  };
  // Only Emit marks a device as active; the quiet row's recent last_seen from the database never
  // makes it online.
  f.dash->Emit({.type = "join", .device = "aaaa"});
  struct Case {
    int64_t after;
    bool online;
  } cases[] = {{0, true}, {120, true}, {121, false}};
  for (const auto& c : cases) {
    f.now_ms = kT0 + c.after * 1000;
    auto st = f.state();
    auto devices = st.Find("devices")->AsArray("devices");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].Find("online")->AsBool("online"), c.online) << c.after;
    EXPECT_FALSE(devices[1].Find("online")->AsBool("online"));
    // The online total counts the same two-minute rule across all devices.
    EXPECT_EQ(st.Find("totals")->Find("online")->AsInt64("online"), c.online ? 1 : 0);
  }
}

TEST(Dashboard, StateDocumentHasEveryMemberInOrder) {
  fixture f;
  // Empty hub: lists are [] and uptime counts from construction.
  f.advance(90);
  fakeWriter w = f.get("/api/state");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type").value_or(""), "application/json");
  // The member order and the trailing newline are part of the checked output, so any change to
  // serialization order breaks this comparison.
  EXPECT_EQ(w.body, R"({"hub":{"version":"v2.2.0","uptime_s":90},"totals":{"devices":0,"online":0,)"
                    R"("shares":0,"snapshots":0,"chunks":0,"bytes":0},"devices":[],"shares":[],)"
                    R"("history":[]})"
                    "\n");

  f.source->devices = {{.id = "0123456789abcdef",
                        .name = "<b>pc</b>",
                        .principal = "alice",
                        .last_seen = 1700000000,
                        .revoked = true}};
  f.source->shares = {{.name = "docs",
                       .head = "ff00",
                       .acl_mode = "explicit",
                       .snapshots = 4,
                       .members = 2,
                       .updated_at = 1700000001}};
  f.source->counts = {{"devices", 1}, {"shares", 1}, {"snapshots", 4}, {"chunks", 9}};
  f.source->bytes = 123456;
  // The emitted device is the only one with a recent event, so the online total becomes 1 even
  // though the row is revoked.
  f.dash->Emit({.type = "push", .device = "0123456789abcdef", .bytes = 10});
  w = f.get("/api/state");
  // Floors the current time to its minute: kT0/1000+90 becomes kT0/1000+60, the bucket the push
  // lands in.
  int64_t minute = (kT0 / 1000 + 90) / 60 * 60;
  EXPECT_EQ(w.body,
            R"({"hub":{"version":"v2.2.0","uptime_s":90},"totals":{"devices":1,"online":1,)"
            R"("shares":1,"snapshots":4,"chunks":9,"bytes":123456},"devices":[{"id":)"
            R"("0123456789abcdef","name":"\u003cb\u003epc\u003c/b\u003e","last_seen":1700000000,)"
            R"("online":true,"principal":"alice","revoked":true}],"shares":[{"name":"docs",)"
            R"("head":"ff00","snapshots":4,"members":2,"acl_mode":"explicit",)"
            R"("updated_at":1700000001}],"history":[{"ts":)" +
                std::to_string(minute) +
                R"(,"bytes":10,"pushes":1,"pulls":0,"conflicts":0,"gcs":0}]})"
                "\n");
}

TEST(Dashboard, StateFailures) {
  fixture f;
  f.source->devices = {{.id = "d1"}};
  f.source->counts = {{"devices", 1}};
  f.source->bytes = 5;
  // A failing total does not fail the request; each of the five totals reads 0 and the status
  // stays 200.
  f.source->fail_totals = true;
  proto::JsonValue st = f.state();
  const proto::JsonValue* totals = st.Find("totals");
  for (const char* k : {"devices", "shares", "snapshots", "chunks", "bytes"}) {
    EXPECT_EQ(totals->Find(k)->AsInt64(k), 0) << k;
  }

  f.source->fail_shares = true;
  fakeWriter w = f.get("/api/state");
  // A failing share or device query fails the whole document with 500, and the plain-text body
  // carries the thrown message.
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "no such table: shares\n");
  EXPECT_EQ(w.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");

  f.source->fail_devices = true;
  w = f.get("/api/state");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "database is locked\n");
}

TEST(Dashboard, FullQueueDropsForThatPageOnly) {
  fixture f;
  fakeWriter slow = f.get("/api/events");
  fakeWriter quick = f.get("/api/events");
  ASSERT_TRUE(slow.stream && quick.stream);
  EXPECT_EQ(slow.headers.Get("Content-Type").value_or(""), "text/event-stream");
  EXPECT_EQ(slow.headers.Get("Cache-Control").value_or(""), "no-cache");
  int wakes = 0;
  slow.stream->Attach([&] { wakes++; });
  quick.stream->Attach([] {});

  // 32 events fill the slow page's queue exactly, while the quick page is drained right away and
  // keeps room.
  for (int i = 1; i <= 32; ++i) f.dash->Emit({.type = "push", .chunks = i});
  EXPECT_EQ(countEvents(pollAll(*quick.stream)), 32);
  // The 33rd event finds the slow page's queue full, so that page loses it, while the quick page
  // still gets it.
  f.dash->Emit({.type = "push", .chunks = 33});

  bool open = false;
  std::string got = pollAll(*slow.stream, &open);
  EXPECT_TRUE(open);
  // The slow page keeps its first 32 events and stays open; overflow drops only the newest event,
  // not the stream.
  EXPECT_EQ(countEvents(got), 32);
  EXPECT_NE(got.find("\"chunks\":32}"), std::string::npos);
  EXPECT_EQ(got.find("\"chunks\":33}"), std::string::npos);
  EXPECT_GE(wakes, 1);
  got = pollAll(*quick.stream);
  // Only the 33rd event is left for the quick page, stamped with the unchanged clock kT0.
  EXPECT_EQ(got, "data: " + EventJSON({.ts = kT0, .type = "push", .chunks = 33}) + "\n\n");

  // The history saw every event, whatever the pages missed.
  auto hist = f.state().Find("history")->AsArray("history");
  // All 33 pushes fall in one minute, and the history counts every one of them even though one
  // page lost an event.
  EXPECT_EQ(hist.back().Find("pushes")->AsInt64("pushes"), 33);

  std::string ping;
  slow.stream->Ping(ping);
  EXPECT_EQ(ping, ": ping\n\n");
  // Keep-alive comments go out every 25 seconds, written as an SSE comment line.
  EXPECT_EQ(slow.stream->PingInterval(), std::chrono::seconds(25));

  // A closed page no longer receives anything; the other still does.
  slow.stream->Close();
  f.dash->Emit({.type = "pull"});
  EXPECT_EQ(pollAll(*slow.stream), "");
  EXPECT_EQ(countEvents(pollAll(*quick.stream)), 1);
}

TEST(Dashboard, CloseStreamsEndsOpenAndLaterStreams) {
  fixture f;
  fakeWriter page = f.get("/api/events");
  ASSERT_TRUE(page.stream);
  std::atomic<int> wakes{0};
  page.stream->Attach([&] { wakes++; });
  // CloseStreams must wake each attached page so that its next Poll sees the end of the stream.
  f.dash->CloseStreams();
  EXPECT_GE(wakes.load(), 1);
  bool open = true;
  pollAll(*page.stream, &open);
  EXPECT_FALSE(open);

  fakeWriter late = f.get("/api/events");
  ASSERT_TRUE(late.stream);
  int late_wakes = 0;
  late.stream->Attach([&] { late_wakes++; });
  // A stream opened after CloseStreams is woken once as soon as it attaches and then reports
  // closed, so it never waits for events.
  EXPECT_EQ(late_wakes, 1);
  pollAll(*late.stream, &open);
  EXPECT_FALSE(open);

  // Events still count after the streams are gone.
  f.dash->Emit({.type = "pull"});
  // Closing streams stops only delivery; Emit still opens a history bucket.
  EXPECT_EQ(f.state().Find("history")->AsArray("history").size(), 1u);
}

TEST(Dashboard, StreamNeedsAFlushableWriter) {
  fixture f;
  fakeRequest r("GET", "/api/events");
  fakeWriter w;
  w.can_flush = false;
  f.dash->Handler()(r, w);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "streaming unsupported\n");
  // The refusal comes before any stream is handed over, so no EventSource is left behind.
  EXPECT_FALSE(w.stream);
}

TEST(Dashboard, TokenCheck) {
  const std::string kToken = "s3cret-token";
  const std::string kCookie = "tarvex_dash=s3cret-token; Path=/; HttpOnly; SameSite=Strict";
  struct Case {
    std::string name, path, query, authorization, cookie;
    int status;
    bool sets_cookie;
  } cases[] = {
      {"query on the page redirects", "/", kToken, "", "", 303, true},
      {"query on the state passes", "/api/state", kToken, "", "", 200, true},
      {"wrong query", "/", "s3cret-tokem", "", "", 401, false},
      {"wrong query, right cookie", "/", "nope", "", kToken, 200, false},
      {"bearer", "/api/state", "", "Bearer " + kToken, "", 200, false},
      {"bearer, wrong case", "/api/state", "", "bearer " + kToken, "", 401, false},
      {"bearer, two blanks", "/api/state", "", "Bearer  " + kToken, "", 401, false},
      {"bearer, longer", "/api/state", "", "Bearer " + kToken + "x", "", 401, false},
      {"bearer, shorter", "/api/state", "", "Bearer s3cret", "", 401, false},
      {"cookie", "/", "", "", kToken, 200, false},
      {"wrong cookie", "/", "", "", "s3cret-tokeN", 401, false},
      {"nothing", "/api/events", "", "", "", 401, false},
      {"nothing, unknown path", "/favicon.ico", "", "", "", 401, false},
      {"authorised, unknown path", "/favicon.ico", "", "Bearer " + kToken, "", 404, false},
  };
  fixture f(kToken);
  for (const auto& c : cases) {
    fakeRequest r("GET", c.path);
    if (!c.query.empty()) r.query["token"] = c.query;
    if (!c.authorization.empty()) r.headers.Set("Authorization", c.authorization);
    if (!c.cookie.empty()) r.cookies["tarvex_dash"] = c.cookie;
    fakeWriter w = f.serve(r);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.headers.Get("Set-Cookie").value_or(""), c.sets_cookie ? kCookie : "") << c.name;
    if (c.status == 303) {
      EXPECT_EQ(w.headers.Get("Location").value_or(""), "/") << c.name;
    }
    if (c.status == 401) {
      // Every refusal carries the same challenge header and a body that tells how to open the
      // dashboard.
      EXPECT_EQ(w.headers.Get("WWW-Authenticate").value_or(""), "Bearer realm=\"tarvex dashboard\"")
          << c.name;
      EXPECT_EQ(w.body, "unauthorized — open the dashboard with ?token=<dashboard token>\n")
          << c.name;
    }
  }

  // Without a token nothing is checked.
  fixture open;
  for (const char* path : {"/", "/api/state", "/api/events"}) {
    EXPECT_EQ(open.get(path).status, 200) << path;
  }
}

// --- Through a real HTTP server on a free loopback port ---

struct httpReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

int dial(int port) {
  // A receive timeout of 20 seconds makes a stalled server fail the test instead of hanging it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    throw Error("connect failed");
  }
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, and the
    // loop resends whatever a short send left over.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) throw Error("send failed");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until `until` appears (or the connection ends when empty).
std::string readUntil(int fd, std::string& buf, std::string_view until) {
  char chunk[4096];
  // With an empty marker, the loop runs until recv returns 0 or fails, meaning end of connection
  // or timeout; otherwise it stops once the marker is in buf.
  while (until.empty() || buf.find(until) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return buf;
}

httpReply roundTrip(int port, std::string_view method, std::string_view target,
                    std::string_view extra_headers = "") {
  int fd = dial(port);
  // "Connection: close" makes the server end the connection after one reply, which lets the
  // read-to-end below finish.
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    std::string(extra_headers) + "\r\n";
  sendAll(fd, req);
  std::string buf;
  readUntil(fd, buf, "");
  ::close(fd);
  httpReply r;
  // The head is everything before the first blank line and excludes that line's CRLF; without a
  // blank line the whole buffer becomes the head and the body is empty.
  size_t split = buf.find("\r\n\r\n");
  r.head = buf.substr(0, split);
  r.body = split == std::string::npos ? "" : buf.substr(split + 4);
  // The status code is at offsets 9 to 11 of "HTTP/1.1 200 ...", so shorter replies leave status
  // at 0.
  if (buf.size() > 12) r.status = std::stoi(buf.substr(9, 3));
  return r;
}

bool hasHeader(const httpReply& r, std::string_view line) {
  // Matches a whole header line either between two CRLFs or at the end of the head, so a header
  // that is only a prefix of a longer one does not match.
  return r.head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos ||
         r.head.ends_with("\r\n" + std::string(line));
}

struct liveServer {
  fixture f;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<http::Listener> listener;
  std::thread thread;
  int port = 0;

  explicit liveServer(std::string token = "") : f(std::move(token)) {
    server = std::make_unique<http::Server>(f.dash->Handler(), http::ServerOptions{});
    // Closing the dashboard streams on shutdown lets Shutdown finish without waiting for open
    // event connections to end.
    server->RegisterOnShutdown([d = f.dash.get()] { d->CloseStreams(); });
    listener = http::ListenTCP("127.0.0.1:0");
    std::string addr = listener->Addrs().at(0);
    // The chosen port is read after the last colon of the listener's address.
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    thread = std::thread([this] { server->Serve(*listener); });
  }
  ~liveServer() {
    // Close stops Serve, so the join does not block.
    server->Close();
    thread.join();
  }
};

TEST(DashboardHTTP, RoutesMethodsAndHead) {
  liveServer s;
  httpReply page = roundTrip(s.port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(hasHeader(page, "Content-Type: text/html; charset=utf-8")) << page.head;
  EXPECT_EQ(page.body, PageHTML());

  httpReply head = roundTrip(s.port, "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(hasHeader(head, "Content-Type: text/html; charset=utf-8")) << head.head;
  // HEAD gives the same status and Content-Type as GET, but no body.
  EXPECT_EQ(head.body, "");

  httpReply state_head = roundTrip(s.port, "HEAD", "/api/state");
  EXPECT_EQ(state_head.status, 200);
  EXPECT_TRUE(hasHeader(state_head, "Content-Type: application/json")) << state_head.head;
  EXPECT_EQ(state_head.body, "");

  httpReply events_head = roundTrip(s.port, "HEAD", "/api/events");
  EXPECT_EQ(events_head.status, 200);
  // Only the response head is read here; with Connection: close, the event stream ends once the
  // response is complete.
  EXPECT_TRUE(hasHeader(events_head, "Content-Type: text/event-stream")) << events_head.head;

  // Routing matches whole paths exactly, so neighbours and extensions of the known paths answer
  // 404.
  for (const char* path : {"/favicon.ico", "/index.html", "/api", "/api/state/x"}) {
    httpReply r = roundTrip(s.port, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    // Content-Length: 0 tells the server the body is empty, so the method check alone decides the
    // 405.
    EXPECT_EQ(roundTrip(s.port, method, "/", "Content-Length: 0\r\n").status, 405) << method;
    EXPECT_EQ(roundTrip(s.port, method, "/api/state", "Content-Length: 0\r\n").status, 405)
        << method;
  }
}

TEST(DashboardHTTP, TokenCookieRoundTrip) {
  liveServer s("tok3n");
  httpReply first = roundTrip(s.port, "GET", "/?token=tok3n");
  EXPECT_EQ(first.status, 303);
  EXPECT_TRUE(hasHeader(first, "Location: /")) << first.head;
  EXPECT_TRUE(hasHeader(first, "Set-Cookie: tarvex_dash=tok3n; Path=/; HttpOnly; SameSite=Strict"))
      << first.head;
  // The dashboard cookie is found among other cookies in the same header.
  httpReply again =
      roundTrip(s.port, "GET", "/api/state", "Cookie: other=1; tarvex_dash=tok3n\r\n");
  EXPECT_EQ(again.status, 200);
  httpReply denied = roundTrip(s.port, "GET", "/api/state", "Cookie: tarvex_dash=tok3m\r\n");
  EXPECT_EQ(denied.status, 401);
  EXPECT_TRUE(hasHeader(denied, "WWW-Authenticate: Bearer realm=\"tarvex dashboard\""))
      << denied.head;
}

TEST(DashboardHTTP, StreamDeliversEventsAndShutdownEndsIt) {
  liveServer s;
  int fd = dial(s.port);
  // Without Connection: close the stream stays open, and only the head is read first, up to the
  // blank line.
  sendAll(fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string buf;
  readUntil(fd, buf, "\r\n\r\n");
  ASSERT_NE(buf.find("200"), std::string::npos) << buf;
  EXPECT_NE(buf.find("Content-Type: text/event-stream"), std::string::npos) << buf;

  s.f.dash->Emit({.type = "push", .device = "d1", .share = "docs", .bytes = 7, .new_head = true});
  std::string want = "data: " +
                     EventJSON({.ts = kT0,
                                .type = "push",
                                .device = "d1",
                                .share = "docs",
                                .bytes = 7,
                                .new_head = true}) +
                     "\n\n";
  // Blocks until the event's exact frame arrives, or until the 20-second receive timeout runs out.
  readUntil(fd, buf, want);
  EXPECT_NE(buf.find(want), std::string::npos) << buf;

  // A connected page must not hold the graceful stop up to its deadline.
  bool finished = s.server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_TRUE(finished);
  ::close(fd);
}

}  // namespace
}  // namespace tarvex::dashboard
