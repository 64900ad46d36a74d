// Unit tests of the API server frame: JSON body reading, health probes, the access log line and
// the metrics text, with handlers called directly on in-memory requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include "cmd/tarvex-hub/listen.h"
#include "internal/hub/handlers.h"
#include "internal/hub/meta/db.h"
#include "internal/hub/server.h"
#include "tests/support/client.h"
#include "tests/support/fake_http.h"

namespace tarvex::hub {
namespace {

using testsupport::FakeRequest;
using testsupport::FakeWriter;
using testsupport::TempDir;

// Collects what is written to file descriptor 2 while it lives.
class StderrCapture {
 public:
  // Keeps a duplicate of the real descriptor 2 in saved_ and points 2 at a truncated file in this
  // object's temp directory. Everything written to stderr, such as the access log line, lands in
  // that file until restore runs.
  StderrCapture() {
    path_ = dir_.path() + "/stderr";
    fd_ = open(path_.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  // Restores stderr even when a test ends before calling Text.
  ~StderrCapture() { restore(); }
  // Restores stderr first, so the file holds everything that was written and later writes reach
  // the real stderr again. It then reads the whole file back in 4096-byte pieces.
  std::string Text() {
    restore();
    FILE* f = fopen(path_.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }

 private:
  // A saved_ of -1 means stderr is already restored. This check lets Text and the destructor both
  // call restore while each descriptor is closed only once.
  void restore() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
      close(fd_);
      saved_ = -1;
    }
  }
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  int saved_ = -1;
};

class FrameTest : public ::testing::Test {
 protected:
  // The server gets a null blob store, because these tests reach only the health, readiness and
  // metrics routes. The file path is kept so that dropTable can open the same database separately.
  void SetUp() override {
    db_path_ = dir_.path() + "/tarvex-hub.db";
    db_ = meta::DB::Open(db_path_);
    server_ = std::make_unique<Server>(db_.get(), nullptr);
    handler_ = server_->Handler();
  }

  // Runs the whole route table on one in-memory request and returns the writer, which holds the
  // status, the headers and the body.
  FakeWriter serve(FakeRequest& r) {
    FakeWriter w;
    handler_(r, w);
    return w;
  }

  // Breaks the database under the server the way a damaged file would.
  void dropTable(const std::string& table) {
    // A second sqlite connection drops the table under the server's open handle. Foreign keys are
    // switched off so that the drop cannot fail on rows in other tables that point at it.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    std::string sql = "PRAGMA foreign_keys=OFF; DROP TABLE " + table;
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
    sqlite3_close(raw);
  }

  TempDir dir_;
  std::string db_path_;
  std::unique_ptr<meta::DB> db_;
  std::unique_ptr<Server> server_;
  http::Handler handler_;
};

// The health body is "ok" alone until a version is set. After that the version follows "ok" after
// one blank.
TEST_F(FrameTest, HealthzShowsVersionWhenSet) {
  FakeRequest r("GET", "/healthz");
  FakeWriter w = serve(r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "ok\n");
  EXPECT_EQ(w.SentHeader("Content-Type"), "text/plain; charset=utf-8");

  server_->SetVersion("v2.2.0");
  FakeRequest r2("GET", "/healthz");
  EXPECT_EQ(serve(r2).body(), "ok v2.2.0\n");
}

TEST_F(FrameTest, ReadyzReportsDatabaseFailure) {
  FakeRequest r("GET", "/readyz");
  FakeWriter w = serve(r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "ready\n");

  // Without the devices table the readiness query fails. The answer is a 503 whose body starts
  // with "not ready: " and carries the database error, which names the table.
  dropTable("devices");
  FakeRequest r2("GET", "/readyz");
  FakeWriter w2 = serve(r2);
  EXPECT_EQ(w2.status(), 503);
  EXPECT_EQ(w2.body().rfind("not ready: ", 0), 0u) << w2.body();
  EXPECT_NE(w2.body().find("devices"), std::string::npos) << w2.body();
  EXPECT_EQ(w2.SentHeader("X-Content-Type-Options"), "nosniff");
}

// Each case feeds a body to decode for an invite-revoke request. On success decode writes nothing,
// so the status stays 0. On failure decode has already written a JSON error that ends in a line
// feed.
TEST(DecodeTest, LimitsAndDecoderErrors) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    int status;
    std::string error;  // "" = any decoder text
  };
  // 12 is the length of the wrapper {"token":""}: 10 characters before the filler and 2 after. The
  // body is therefore exactly kMaxJSONBody bytes, and one added blank makes it too large.
  std::string exact = "{\"token\":\"" + std::string(kMaxJSONBody - 12, 'a') + "\"}";
  ASSERT_EQ(exact.size(), kMaxJSONBody);
  const Case cases[] = {
      {"exactly at the limit", exact, true, 0, ""},
      {"one byte over", exact + " ", false, 413, "http: request body too large"},
      {"empty", "", false, 400, ""},
      {"not JSON", "token=x", false, 400, ""},
      {"wrong member type", "{\"token\":5}", false, 400, ""},
      {"other letter case and unknown member", "{\"TOKEN\":\"t\",\"extra\":[1]}", true, 0, ""},
      {"trailing garbage after the value", "{\"token\":\"t\"} trailing", true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRequest r("POST", "/v1/invite/revoke", c.body);
    FakeWriter w;
    proto::InviteRevokeRequest req;
    EXPECT_EQ(decode(r, w, req), c.ok);
    if (c.ok) {
      EXPECT_EQ(w.status(), 0);
      continue;
    }
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.SentHeader("Content-Type"), "application/json");
    std::string error = testsupport::ErrorText(testsupport::Response{c.status, {}, w.body()});
    EXPECT_FALSE(error.empty()) << w.body();
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(w.body().back(), '\n');
  }
}

TEST(WriteJSONTest, CompactWithLineFeedAndHubEscaping) {
  FakeWriter w;
  writeErr(w, 409, "a<b>&c");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.SentHeader("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"error\":\"a\\u003cb\\u003e\\u0026c\"}\n");
}

// ---- access log ----

const std::regex kLogLine(
    R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\S+) (\S+) (\d+) (\d+) (\S+) (\S+) (\S+)\n$)");

// Each inner handler is wrapped by AccessLogMiddleware and called once. After Finish, stderr must
// hold one line with the method, path, status, byte count, peer, duration and device. A handler
// names the device by writing to the request's log_slot, and "-" is logged when it does not.
TEST(AccessLogTest, LineAfterTheAnswerWithStatusBytesPeerAndDevice) {
  struct Case {
    std::string name;
    http::Handler inner;
    std::string status, bytes, device;
  };
  const Case cases[] = {
      {"implicit 200, no device", [](http::Request&, http::ResponseWriter& w) { w.Write("hello"); },
       "200", "5", "-"},
      {"explicit status and device from the bearer check",
       [](http::Request& r, http::ResponseWriter& w) {
         *r.log_slot = "0123456789abcdef";
         w.WriteHeader(201);
         w.Write("ab");
         w.Write("c");
       },
       "201", "3", "0123456789abcdef"},
      {"file body counts the bytes sent",
       [](http::Request&, http::ResponseWriter& w) { w.SendFile(0, 1234); }, "200", "1234", "-"},
      {"status of a late WriteHeader is not what the client got",
       [](http::Request&, http::ResponseWriter& w) {
         // The body byte fixes the status at 200, so the later WriteHeader(500) must not show in
         // the log.
         w.Write("x");
         w.WriteHeader(500);
       },
       "200", "1", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Handler h = AccessLogMiddleware(c.inner);
    FakeRequest r("GET", "/v1/some path");
    r.SetRemoteAddr("[::1]:5555");
    FakeWriter w;
    StderrCapture cap;
    h(r, w);
    // The line is expected only after Finish, so the capture is read after it.
    w.Finish();
    std::string text = cap.Text();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m,
                                 std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                            R"(GET /v1/some path (\d+) (\d+) )"
                                            R"(\[::1\]:5555 (\S+) (\S+)\n$)")))
        << text;
    EXPECT_EQ(m[1], c.status);
    EXPECT_EQ(m[2], c.bytes);
    // The duration is either exactly 0s or a decimal number followed by ns, µs, ms or s.
    EXPECT_TRUE(std::regex_match(m[3].str(), std::regex(R"(^(0s|[0-9.]+(ns|µs|ms|s))$)"))) << m[3];
    EXPECT_EQ(m[4], c.device);
  }
}

// A stream that sends two events and ends.
class TwoEvents : public http::EventSource {
 public:
  void Attach(std::function<void()>) override {}
  // Appends one event on each call and returns false on the second call, so a draining loop sees
  // two events and then the end.
  bool Poll(std::string& out) override {
    out += "data: 1\n\n";
    return ++polls_ < 2;
  }
  std::chrono::milliseconds PingInterval() const override { return std::chrono::seconds(25); }
  void Ping(std::string& out) override { out += ": ping\n\n"; }
  // Records the call so the test can check that closing the middleware's stream reaches this
  // source.
  void Close() override { closed_ = true; }
  int polls_ = 0;
  bool closed_ = false;
};

// The middleware must leave the writer flushable and accept the stream. It logs only when Finish
// runs after the stream ended, and the byte count covers everything the stream produced, the ping
// included.
TEST(AccessLogTest, StreamedAnswerIsLoggedWhenItEndsWithEverythingSent) {
  auto src = std::make_shared<TwoEvents>();
  bool inner_finished = false;
  http::Handler h = AccessLogMiddleware([&](http::Request&, http::ResponseWriter& w) {
    EXPECT_TRUE(w.CanFlush());
    w.OnFinish([&] { inner_finished = true; });
    w.WriteHeader(200);
    w.Flush();
    w.StartStream(src);
  });
  FakeRequest r("GET", "/v1/events");
  FakeWriter w;
  StderrCapture cap;
  h(r, w);
  ASSERT_NE(w.stream(), nullptr);
  // The connection drives the stream after the handler returned.
  std::string out;
  // Drains the stream the way the connection would: events until Poll says the end, then a ping,
  // then Close. out collects every byte the stream produced.
  while (w.stream()->Poll(out)) {
  }
  w.stream()->Ping(out);
  w.stream()->Close();
  EXPECT_TRUE(src->closed_);
  w.Finish();
  EXPECT_TRUE(inner_finished);
  std::string text = cap.Text();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, kLogLine)) << text;
  // Group 4 of kLogLine is the byte count. Two 9-byte events and an 8-byte ping give 26.
  EXPECT_EQ(m[4], std::to_string(out.size()));
}

// ---- metrics ----

// The metrics text of a hub with `devices` devices and nothing else.
std::string freshMetrics(int devices) {
  // Gauges come first in a fixed order (devices, shares, snapshots, chunks), then the four
  // counters, each with its HELP and TYPE lines. Tests compare the whole text, so reordering or
  // rewording any line breaks them.
  return "# HELP tarvex_devices Number of enrolled devices.\n"
         "# TYPE tarvex_devices gauge\n"
         "tarvex_devices " +
         std::to_string(devices) +
         "\n"
         "# HELP tarvex_shares Number of shares.\n"
         "# TYPE tarvex_shares gauge\n"
         "tarvex_shares 0\n"
         "# HELP tarvex_snapshots Number of snapshots.\n"
         "# TYPE tarvex_snapshots gauge\n"
         "tarvex_snapshots 0\n"
         "# HELP tarvex_chunks Number of distinct chunks.\n"
         "# TYPE tarvex_chunks gauge\n"
         "tarvex_chunks 0\n"
         "# HELP tarvex_blob_bytes_in_total Total bytes received in blob uploads (stored, "
         "post-decompress).\n"
         "# TYPE tarvex_blob_bytes_in_total counter\n"
         "tarvex_blob_bytes_in_total 0\n"
         "# HELP tarvex_blob_bytes_out_total Total bytes served in blob downloads (pre-compress).\n"
         "# TYPE tarvex_blob_bytes_out_total counter\n"
         "tarvex_blob_bytes_out_total 0\n"
         "# HELP tarvex_pushes_total Total push commits accepted.\n"
         "# TYPE tarvex_pushes_total counter\n"
         "tarvex_pushes_total 0\n"
         "# HELP tarvex_conflicts_total Total pushes rejected as stale-parent conflicts.\n"
         "# TYPE tarvex_conflicts_total counter\n"
         "tarvex_conflicts_total 0\n";
}

TEST_F(FrameTest, MetricsTextInOrder) {
  db_->AddDevice("0123456789abcdef", "d", std::string(32, 'k'), 1);
  db_->Revoke("0123456789abcdef");  // revoked devices still count
  FakeRequest r("GET", "/metrics");
  FakeWriter w = serve(r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.SentHeader("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(w.body(), freshMetrics(1));
}

// Once a token is set, a request without a match gets a 401 with a plain-text body. A match is the
// exact token in the query, or the exact "Bearer " prefix followed by the token in the header. A
// query that is present decides on its own, so a wrong query fails even next to a right header.
TEST_F(FrameTest, MetricsToken) {
  server_->SetMetricsToken("s3cret");
  struct Case {
    std::string name;
    std::string query;
    std::string header;
    int status;
  };
  const Case cases[] = {
      {"query parameter", "s3cret", "", 200},
      {"bearer header", "", "Bearer s3cret", 200},
      {"nothing", "", "", 401},
      {"wrong query", "s3cre7", "", 401},
      {"prefix of the token", "s3cre", "", 401},
      {"header word in another case", "", "bearer s3cret", 401},
      {"wrong query beats a right header", "nope", "Bearer s3cret", 401},
      {"header without the blank", "", "Bearers3cret", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRequest r("GET", "/metrics");
    if (!c.query.empty()) r.SetQuery("token", c.query);
    if (!c.header.empty()) r.headers().Set("Authorization", c.header);
    FakeWriter w = serve(r);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 401) {
      EXPECT_EQ(w.body(), "unauthorized\n");
      EXPECT_EQ(w.SentHeader("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// devices is counted first, so this failure happens before any byte is written and the server can
// still answer 500.
TEST_F(FrameTest, MetricsCountFailure) {
  // Failing before anything was sent: a plain 500.
  dropTable("devices");
  FakeRequest r("GET", "/metrics");
  FakeWriter w = serve(r);
  EXPECT_EQ(w.status(), 500);
  EXPECT_NE(w.body().find("devices"), std::string::npos) << w.body();
}

// snapshots is the third gauge. head is every line before its block. What follows head must be
// only the error text: it names the table, has no further HELP or TYPE line and ends in a line
// feed.
TEST_F(FrameTest, MetricsCountFailureMidAnswer) {
  dropTable("snapshots");
  FakeRequest r("GET", "/metrics");
  FakeWriter w = serve(r);
  // The first two gauges were already on their way with status 200; the error text follows.
  EXPECT_EQ(w.status(), 200);
  std::string body = w.body();
  std::string full = freshMetrics(0);
  std::string head = full.substr(0, full.find("# HELP tarvex_snapshots"));
  ASSERT_EQ(body.rfind(head, 0), 0u) << body;
  std::string rest = body.substr(head.size());
  EXPECT_NE(rest.find("snapshots"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("# "), std::string::npos) << rest;
  EXPECT_EQ(rest.back(), '\n');
}

// The cases show the rule. An empty host (":8080" or "") counts as loopback, as do lowercase
// localhost, any 127.x address, ::1 and the IPv4-mapped form of a 127 address. Wildcards, other
// addresses, names in upper case, plain host names and zoned link-local addresses do not count.
TEST(IsLoopbackTest, Table) {
  struct Case {
    std::string addr;
    bool loopback;
  };
  const Case cases[] = {
      {":8080", true},
      {"", true},
      {"localhost:8080", true},
      {"LOCALHOST:8080", false},
      {"127.0.0.1:8080", true},
      {"127.255.0.9:1", true},
      {"[::1]:8080", true},
      {"[::ffff:127.0.0.1]:8080", true},
      {"[::ffff:10.0.0.1]:8080", false},
      {"0.0.0.0:8080", false},
      {"[::]:8080", false},
      {"10.1.2.3:8080", false},
      {"hub.example:8080", false},
      {"127.0.0.1", true},  // no port: the whole text is the host
      {"::1", true},
      {"128.0.0.1:80", false},
      {"[fe80::1%eth0]:80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cmd::isLoopback(c.addr), c.loopback) << c.addr;
  }
}

}  // namespace
}  // namespace tarvex::hub
