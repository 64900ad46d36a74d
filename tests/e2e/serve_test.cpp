// End-to-end tests of `tarvex-hub serve`: start-up messages, the HTTP frame as clients see it,
// the access log, and how the process stops.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client.h"

namespace tarvex::testsupport {
namespace {

// Starts `tarvex-hub serve` as a child process and checks what it prints at start-up, how its HTTP
// layer answers, what the access log writes to stderr, and how it exits on signals. Most tests set
// HubOptions, start a HubProcess, and wait for a line on stdout. They then talk to it through
// Client or EventStream and end with stopCleanly, which signals the hub, expects exit 0 and the
// shutdown line, and, unless told otherwise, an empty stderr. TakenPort keeps a loopback port
// bound and listening so a test can make the API or dashboard bind fail. The last test turns on
// the gc timer and polls stdout until a sweep is announced.
const char* const kPlainWarning = "serves PLAIN HTTP";
// Matched as a substring only, because the address before it differs per case.
const char* const kUnauthenticated = "is UNAUTHENTICATED and not loopback";

// The whole start-up line; dash is "off" or "on @" followed by the dashboard address.
std::string banner(const std::string& listen, const std::string& data, const std::string& dash) {
  return "🛰️  tarvex-hub v2.2.0 listening on " + listen + " (data: " + data +
         " · dashboard: " + dash + ")\n";
}

// Stops the hub with `sig` and expects a clean exit, with nothing on stderr unless the access
// log is on.
void stopCleanly(HubProcess& hub, int sig, bool quiet = true) {
  hub.Signal(sig);
  std::optional<int> status = hub.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << hub.Stderr();
  EXPECT_NE(hub.Stdout().find("🛑 shutting down…\n"), std::string::npos) << hub.Stdout();
  // Callers pass quiet=false when the access log is on, because log lines go to stderr.
  if (quiet) {
    EXPECT_EQ(hub.Stderr(), "");
  }
}

TEST(ServeTest, BannerAndPlainHTTPWarningByListenAddress) {
  struct Case {
    std::string host;
    bool warns;
    int stop_signal;
  };
  const Case cases[] = {
      {"", false, SIGTERM},          // every interface counts as loopback
      {"127.0.0.1", false, SIGINT},  //
      {"localhost", false, SIGTERM}, {"[::1]", false, SIGTERM}, {"0.0.0.0", true, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("host " + c.host);
    HubOptions o;
    o.listen_host = c.host;
    HubProcess hub(o);
    // An empty host gives ":PORT" and "[::1]" keeps its brackets, matching how the banner and
    // warning print the address.
    std::string listen = c.host + ":" + std::to_string(hub.port());
    ASSERT_TRUE(hub.WaitStdout("listening on"));
    std::string out = hub.Stdout();
    EXPECT_NE(out.find(banner(listen, hub.data_dir(), "off")), std::string::npos) << out;
    std::string warning = "⚠️  API on " + listen +
                          " serves PLAIN HTTP — bearer tokens travel in cleartext. Put it behind a "
                          "TLS proxy or accept the risk.\n";
    // Only the wildcard IPv4 address counts as non-loopback here, so only it gets the plain-HTTP
    // warning.
    EXPECT_EQ(out.find(warning) != std::string::npos, c.warns) << out;
    stopCleanly(hub, c.stop_signal);
  }
}

TEST(ServeTest, DashboardMessages) {
  struct Case {
    std::string name;
    bool dashboard;
    std::string host;
    std::string token;
    bool hint, unauthenticated;
  };
  const Case cases[] = {
      {"loopback dashboard", true, "127.0.0.1", "", false, false},
      {"open dashboard on every interface", true, "0.0.0.0", "", false, true},
      {"token protected", true, "0.0.0.0", "tok-do-not-print", true, false},
      {"token without dashboard", false, "0.0.0.0", "tok-do-not-print", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string addr = c.host + ":" + std::to_string(FreePort());
    HubOptions o;
    if (c.dashboard) o.args.push_back("--dashboard");
    // The address flag is passed even when the dashboard is off, to show it alone starts nothing.
    o.args.insert(o.args.end(), {"--dashboard-addr", addr});
    if (!c.token.empty()) o.args.insert(o.args.end(), {"--dashboard-token", c.token});
    HubProcess hub(o);
    if (c.dashboard) {
      ASSERT_TRUE(hub.WaitStdout("📊 dashboard live at http://" + addr + "\n"));
    }
    ASSERT_TRUE(hub.WaitStdout("listening on"));
    std::string out = hub.Stdout();
    std::string listen = "127.0.0.1:" + std::to_string(hub.port());
    EXPECT_NE(out.find(banner(listen, hub.data_dir(), c.dashboard ? "on @" + addr : "off")),
              std::string::npos)
        << out;
    std::string hint = "🔐 dashboard requires a token — open http://" + addr + "/?token=<token>\n";
    EXPECT_EQ(out.find(hint) != std::string::npos, c.hint) << out;
    EXPECT_EQ(
        out.find("⚠️  dashboard on " + addr + " " + kUnauthenticated) != std::string::npos,
        c.unauthenticated)
        << out;
    if (!c.token.empty()) {
      // The token must not be echoed anywhere in the hub's output.
      EXPECT_EQ(out.find(c.token), std::string::npos);
      EXPECT_EQ(hub.Stderr().find(c.token), std::string::npos);
    }
    EXPECT_EQ(out.find(kPlainWarning), std::string::npos);
    stopCleanly(hub, SIGTERM);
  }
}

// A listening socket that keeps an address taken for the test's duration.
class TakenPort {
 public:
  TakenPort() {
    // sin_port is zero from value-initialisation, so bind picks a free loopback port, which
    // getsockname then reads back.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Listening makes the address in use, for binds as well as connections.
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TakenPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST(ServeTest, DashboardAddressInUseLeavesTheAPIServing) {
  TakenPort taken;
  HubOptions o;
  std::string addr = "127.0.0.1:" + std::to_string(taken.port());
  o.args = {"--dashboard", "--dashboard-addr", addr};
  HubProcess hub(o);
  // The dashboard's bind failure is reported on stdout while the process keeps running.
  ASSERT_TRUE(hub.WaitStdout("dashboard server stopped: "));
  EXPECT_NE(hub.Stdout().find("address already in use"), std::string::npos) << hub.Stdout();
  Client c = hub.NewClient();
  // The API still answers after the dashboard failed.
  EXPECT_EQ(c.Get("/healthz").status, 200);
  stopCleanly(hub, SIGTERM);
}

TEST(ServeTest, StartFailuresEndWithTheErrorLine) {
  TakenPort taken;
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  };
  const std::string listen = "127.0.0.1:" + std::to_string(taken.port());
  const Case cases[] = {
      {"API address in use",
       {"serve", "--data", dir.path() + "/a", "--listen", listen},
       "error: listen tcp " + listen + ": bind: address already in use\n"},
      {"malformed gc interval",
       {"serve", "--data", dir.path() + "/b", "--listen", listen, "--gc-every", "soon"},
       "error: invalid argument \"soon\" for \"--gc-every\" flag: "},
      {"unknown flag", {"serve", "--no-such-flag"}, "error: "},
      {"tailnet mode with an explicit host",
       {"serve", "--data", dir.path() + "/c", "--listen", "127.0.0.1:8080", "--tailscale"},
       "error: --tailscale requires --listen :PORT, not an explicit host\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = RunHub(c.args);
    EXPECT_EQ(r.status, 1);
    // rfind at position 0 returns 0 only when err starts with the expected error.
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out.find("listening on"), std::string::npos) << r.out;
  }
  // A listen address the tailnet cannot use is refused before the data directory is made.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/c"));

  // A start timeout of zero is refused once the database is open, before the node's state
  // directory exists.
  CommandResult r = RunHub({"serve", "--data", dir.path() + "/d", "--listen", ":8080",
                            "--tailscale", "--tailscale-start-timeout", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: --tailscale-start-timeout must be positive\n");
  // The database was opened before the refusal, but the node's state directory was never created.
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/d/tarvex-hub.db"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/d/tailscale"));
}

TEST(ServeTest, FrameAnswers) {
  HubProcess hub;
  Client c = hub.NewClient();

  Response r = c.Get("/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok v2.2.0\n");
  r = c.Get("/readyz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ready\n");

  EXPECT_EQ(c.Get("/v1/nothing").status, 404);
  // A known route hit with the wrong method answers 405, an unknown one 404.
  EXPECT_EQ(c.Get("/v1/join").status, 405);
  EXPECT_EQ(c.Get("/v1/push").status, 405);
  EXPECT_EQ(c.Post("/healthz", "").status, 405);

  // A JSON route reads a body of exactly 8 MiB and refuses one byte more.
  const size_t kLimit = 8 << 20;
  // The JSON wrapper takes 12 bytes, so the padding brings the body to exactly the limit.
  std::string exact = "{\"token\":\"" + std::string(kLimit - 12, 'a') + "\"}";
  ASSERT_EQ(exact.size(), kLimit);
  r = c.Post("/v1/join", exact);
  EXPECT_EQ(r.status, 401);  // decoded; refused only for its missing key
  EXPECT_EQ(ErrorText(r), "join signature invalid");
  // A single trailing space makes the body 8388609 bytes, one over the limit.
  r = c.Post("/v1/join", exact + " ");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"error\":\"http: request body too large\"}\n");

  r = c.Post("/v1/join", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(ErrorText(r).empty()) << r.body;
  stopCleanly(hub, SIGTERM);
}

TEST(ServeTest, AccessLogLines) {
  HubOptions o;
  o.args = {"--access-log"};
  HubProcess hub(o);
  // Enrolling sends a join request, which is the first access-log line the test expects.
  HubProcess::Device dev = hub.Enrol();
  Client anon = hub.NewClient();

  ASSERT_EQ(anon.Get("/healthz?probe=1").status, 200);
  ASSERT_EQ(dev.client.Get("/v1/members?share=docs").status, 200);
  // A rejected bearer is logged with "-" as the device.
  ASSERT_EQ(anon.Get("/v1/members?share=docs", {{"Authorization", "Bearer nope"}}).status, 401);
  ASSERT_EQ(anon.Get("/v1/nothing").status, 404);
  // Waiting for the last request's line before reading stderr, so the earlier lines are already
  // there.
  ASSERT_TRUE(hub.WaitStderr("GET /v1/nothing "));

  // date time method path status bytes peer duration device
  const std::regex line(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\S+) (\S+) (\d+) (\d+) 127\.0\.0\.1:\d+ )"
      R"((0s|[0-9.]+(ns|µs|ms|s)) (\S+)$)");
  struct Want {
    std::string method, path, status, device;
  };
  const Want wants[] = {
      {"POST", "/v1/join", "200", "-"},      {"GET", "/healthz", "200", "-"},
      {"GET", "/v1/members", "200", dev.id}, {"GET", "/v1/members", "401", "-"},
      {"GET", "/v1/nothing", "404", "-"},
  };
  std::string err = hub.Stderr();
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string l = err.substr(start, nl - start);
    // Skip the start-up readiness probes.
    if (lines.empty() && l.find(" POST /v1/join ") == std::string::npos) continue;
    lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), std::size(wants)) << err;
  for (size_t i = 0; i < lines.size(); i++) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
    EXPECT_EQ(m[1], wants[i].method);
    EXPECT_EQ(m[2], wants[i].path);
    EXPECT_EQ(m[3], wants[i].status);
    EXPECT_EQ(m[7], wants[i].device);
  }
  // The byte count is what the client received.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, line));
  EXPECT_EQ(m[4], std::to_string(std::string("ok v2.2.0\n").size()));
  stopCleanly(hub, SIGTERM, false);
}

TEST(ServeTest, AccessLogCountsWireBytesAndLetsEventStreamsThrough) {
  HubOptions o;
  o.args = {"--access-log"};
  HubProcess hub(o);
  HubProcess::Device dev = hub.Enrol();
  ASSERT_EQ(dev.client.Post("/v1/publish", "{\"share\":\"docs\"}").status, 200);

  // A download answered with gzip logs the compressed size that went over the wire.
  const std::string blob(64 << 10, 'z');
  const std::string id = Blake3Hex(blob);
  ASSERT_EQ(dev.client.Put("/v1/blob/" + id, blob).status, 200);
  Response got = dev.client.Get("/v1/blob/" + id, {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(got.status, 200);
  ASSERT_EQ(got.Header("Content-Encoding"), "gzip");
  ASSERT_LT(got.body.size(), blob.size());
  ASSERT_TRUE(hub.WaitStderr("GET /v1/blob/" + id + " "));
  EXPECT_NE(
      hub.Stderr().find("GET /v1/blob/" + id + " 200 " + std::to_string(got.body.size()) + " "),
      std::string::npos)
      << hub.Stderr();

  // An event stream works through the log wrapper and is logged once it has ended.
  EventStream events(hub.port(), "/v1/events?share=docs",
                     {{"Authorization", "Bearer " + dev.bearer}});
  ASSERT_EQ(events.response().status, 200);
  const std::string manifest = BuildManifest({{"a", 0644, 0, {}}});
  const std::string manifest_id = Blake3Hex(manifest);
  ASSERT_EQ(dev.client.Put("/v1/blob/" + manifest_id, manifest).status, 200);
  Response push =
      dev.client.Post("/v1/push", "{\"share\":\"docs\",\"manifest_hash\":\"" + manifest_id + "\"}");
  ASSERT_EQ(push.status, 200) << push.body;
  std::optional<SSEEvent> ev = events.NextData(Millis(10000));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->data, "{\"share\":\"docs\",\"snapshot\":\"" + manifest_id + "\"}");
  // While the stream is still open, no access-log line has been written for it.
  EXPECT_EQ(hub.Stderr().find("GET /v1/events "), std::string::npos);

  hub.Signal(SIGTERM);
  ASSERT_EQ(hub.Wait(), 0);
  const std::regex line("GET /v1/events 200 ([0-9]+) \\S+ \\S+ " + dev.id + "\n");
  std::smatch m;
  std::string err = hub.Stderr();
  ASSERT_TRUE(std::regex_search(err, m, line)) << err;
  // The logged bytes cover at least the one event's data sent down the stream.
  EXPECT_GE(std::stoll(m[1]), static_cast<int64_t>(ev->data.size()));
}

TEST(ServeTest, StuckRequestRunsOutTheGracePeriodAndASecondSignalIsSwallowed) {
  HubProcess hub;
  // A request whose body never arrives whole keeps the graceful stop waiting.
  Client c = hub.NewClient();
  ASSERT_EQ(c.Get("/healthz").status, 200);
  Request req;
  req.method = "POST";
  req.target = "/v1/join";
  // Announces 100 bytes but sends only one, so the handler waits for a body that never arrives
  // whole.
  req.body_size = 100;
  bool sent = false;
  std::mutex mu;
  std::condition_variable cv;
  bool hub_gone = false;
  // The first call returns one byte; the second blocks until the hub has exited, then reports end
  // of body.
  req.body_source = [&](char* buf, size_t) -> size_t {
    if (sent) {
      // Hold the rest of the body back until the hub has given up on this request.
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return hub_gone; });
      return 0;
    }
    sent = true;
    buf[0] = '{';
    return 1;
  };
  std::thread stuck([&] {
    try {
      // The connection is dropped when the hub exits, so the client's error is ignored.
      c.Do(req);
    } catch (const std::exception&) {
    }
  });
  // Let the hub read the request head and start its handler.
  std::this_thread::sleep_for(Millis(300));
  hub.Signal(SIGTERM);
  ASSERT_TRUE(hub.WaitStdout("🛑 shutting down…"));
  // A second signal during shutdown does not end the process early; it still runs out the grace
  // period.
  hub.Signal(SIGINT);
  // Up to 30 seconds, enough to outlast the shutdown grace period.
  std::optional<int> status = hub.Wait(Millis(30000));
  {
    // hub_gone is set only after Wait returns, so the blocked body source releases after the hub
    // is gone.
    std::lock_guard<std::mutex> lock(mu);
    hub_gone = true;
  }
  cv.notify_all();
  stuck.join();
  ASSERT_TRUE(status.has_value());
  // Running out the grace period makes the process exit 1 with the deadline error as its only
  // stderr line.
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(hub.Stderr(), "error: context deadline exceeded\n");
}

}  // namespace
}  // namespace tarvex::testsupport

namespace tarvex::testsupport {
namespace {

// With --gc-every the hub sweeps on its own: an old snapshot beyond --gc-keep is pruned and the
// sweep is announced on the console.
TEST(ServeTest, GCTimerSweepsOnItsInterval) {
  HubOptions opts;
  // Keep 0 with a 200ms interval, so any snapshot old enough is pruned on the next tick.
  opts.args = {"--gc-every", "200ms", "--gc-keep", "0"};
  HubProcess hub(opts);
  auto dev = hub.Enrol("laptop");
  ASSERT_EQ(dev.client.Post("/v1/publish", R"({"share":"docs"})").status, 200);
  std::string parent;
  for (const char* path : {"a.txt", "b.txt"}) {
    // Snapshots with no chunks, so the expected sweep reports 0 chunks.
    const std::string manifest = BuildManifest({{path, 0644, 0, {}}});
    const std::string mh = Blake3Hex(manifest);
    ASSERT_EQ(dev.client.Put("/v1/blob/" + mh, manifest).status, 200);
    Response r = dev.client.Post("/v1/push", "{\"share\":\"docs\",\"parent\":\"" + parent +
                                                 "\",\"manifest_hash\":\"" + mh + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    parent = mh;
    if (std::string(path) == "a.txt") {
      // Blobs younger than the sweep's grace period are left alone: age the first manifest.
      const std::string file = hub.data_dir() + "/blobs/" + mh.substr(0, 2) + "/" + mh;
      // Two hours back; the second manifest stays young, so only the first snapshot is old enough
      // to prune.
      struct timespec times[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
    }
  }
  bool pruned = false;
  // Polls up to 200 times at 50ms intervals, about 10 seconds in total.
  for (int i = 0; i < 200 && !pruned; ++i) {
    pruned = hub.Stdout().find("🧹 gc: pruned 1 snapshots, 0 chunks\n") != std::string::npos;
    if (!pruned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(pruned) << hub.Stdout();
  Response log = dev.client.Get("/v1/log?share=docs");
  EXPECT_EQ(std::count(log.body.begin(), log.body.end(), '{'), 2) << log.body;  // one snapshot
  EXPECT_EQ(hub.Stdout().find("gc sweep error"), std::string::npos) << hub.Stdout();
  stopCleanly(hub, SIGTERM);
}

}  // namespace
}  // namespace tarvex::testsupport
