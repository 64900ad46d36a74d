/*
 * Tests the hub's tailnet wiring in three parts: tailnetPort validation of --listen text,
 * listenHubWithNode driven by scripted nodes from FakeFactory, and NewLocalNode talking to
 * FakeDaemon. FakeDaemon is an HTTP/1.0 responder on a Unix socket that TARVEX_TAILSCALED_SOCKET
 * points to. FakeFactory records how many nodes were built, the settings and listen address they
 * got, and how often they were closed. Tests use it to check that the tested failure paths close
 * the node and that cleanup closes it exactly once. A driver thread swaps FakeDaemon's status JSON
 * while a node polls it, walking the node through login states.
 */
#include "cmd/tarvex-hub/tailnet.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/error.h"

namespace tarvex::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns what() of a thrown std::exception, or an empty string when fn returns normally, so a
// missing error fails the comparison visibly.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

struct TempDir {
  TempDir() {
    // mkdtemp replaces the X's in this local array in place; path copies the result.
    char tmpl[] = "/tmp/tailnet-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

TEST(TailnetPort, AcceptsOnlyAPortOnEveryAddress) {
  // Only these port-only forms are accepted; any explicit host is refused.
  for (const char* ok : {":8080", "0.0.0.0:8080", "[::]:8080"}) {
    EXPECT_EQ(tailnetPort(ok), "8080") << ok;
  }
  struct Bad {
    const char* listen;
    const char* msg;
  } bad[] = {
      {"127.0.0.1:8080", "--tailscale requires --listen :PORT, not an explicit host"},
      {"hub.example:8080", "--tailscale requires --listen :PORT, not an explicit host"},
      {":0", "invalid Tailscale listen port \"0\""},
      {":65536", "invalid Tailscale listen port \"65536\""},
      {":http", "invalid Tailscale listen port \"http\""},
      {"8080", "Tailscale listen address: address 8080: missing port in address"},
  };
  // Each rejected listen text must throw exactly the listed message.
  for (const auto& b : bad) EXPECT_EQ(errorOf([&] { tailnetPort(b.listen); }), b.msg) << b.listen;
}

// A node whose answers the test chooses; it listens on loopback for real.
struct FakeNode : TailnetServer {
  TailnetStatus status;
  std::string up_error, listen_error;
  // Points into the FakeFactory that made the node, so the factory must outlive it.
  std::atomic<int>* closes;
  std::string* listen_address;
  void Close() override { ++*closes; }
  std::unique_ptr<http::Listener> Listen(const std::string&, const std::string& address) override {
    *listen_address = address;
    if (!listen_error.empty()) throw Error(listen_error);
    // Asks for an OS-chosen loopback port, whatever address the hub requested, so tests never
    // compete for 8080.
    return http::ListenTCP("127.0.0.1:0");
  }
  TailnetStatus Up(std::chrono::steady_clock::time_point, std::stop_token) override {
    if (!up_error.empty()) throw Error(up_error);
    return status;
  }
};

struct FakeFactory {
  TailnetStatus status;
  std::string up_error, listen_error;
  std::atomic<int> closes{0};
  int created = 0;
  NodeSettings settings;
  std::string listen_address;
  // The constructor captures this. Each call copies the factory's current status and errors into
  // the new node, so set them before calling listenHubWithNode.
  NodeConstructor Ctor() {
    return [this](const NodeSettings& s) {
      ++created;
      settings = s;
      auto n = std::make_unique<FakeNode>();
      n->status = status;
      n->up_error = up_error;
      n->listen_error = listen_error;
      n->closes = &closes;
      n->listen_address = &listen_address;
      return n;
    };
  }
};

// Default options with only tailnet mode switched on.
TailnetOptions enabled() {
  TailnetOptions o;
  o.enabled = true;
  return o;
}

TEST(ListenHub, ComposesTheAddressToShow) {
  struct Case {
    std::string dns;
    std::vector<std::string> ips;
    std::string want;
  } cases[] = {
      {"hub.tail1234.ts.net.", {"100.64.0.1"}, "http://hub.tail1234.ts.net:8080"},
      {"", {"100.64.0.1", "fd7a:115c:a1e0::1"}, "http://100.64.0.1:8080"},
      {"", {"fd7a:115c:a1e0::1"}, "http://[fd7a:115c:a1e0::1]:8080"},
  };
  for (const auto& c : cases) {
    TempDir data;
    FakeFactory f;
    f.status.has_self = true;
    f.status.dns_name = c.dns;
    f.status.tailnet_ips = c.ips;
    HubListener hl = listenHubWithNode({}, ":8080", data.path, f.Ctor(), enabled());
    EXPECT_EQ(hl.address, c.want);
    EXPECT_EQ(f.listen_address, ":8080");
    // The node is named tarvex-hub and, with no state_dir, keeps its state under the data
    // directory's tailscale subdirectory.
    EXPECT_EQ(f.settings.hostname, "tarvex-hub");
    EXPECT_EQ(f.settings.dir, data.path + "/tailscale");
    // The node stays open while the listener is in use and is closed once by cleanup.
    EXPECT_EQ(f.closes, 0);
    hl.cleanup();
    EXPECT_EQ(f.closes, 1);
  }
}

// An Up error gains a hint about authentication, while a Listen error passes through unchanged.
// Each case must still close the node exactly once.
TEST(ListenHub, FailuresCloseTheNode) {
  TempDir data;
  {
    FakeFactory f;
    f.up_error = "context deadline exceeded";
    EXPECT_EQ(errorOf([&] { listenHubWithNode({}, ":8080", data.path, f.Ctor(), enabled()); }),
              "start embedded Tailscale: context deadline exceeded (authenticate using the logged "
              "URL or TS_AUTHKEY)");
    EXPECT_EQ(f.closes, 1);
  }
  {
    FakeFactory f;
    f.status.has_self = true;
    f.status.tailnet_ips = {"100.64.0.1"};
    f.listen_error = "listen tcp :8080: address already in use";
    EXPECT_EQ(errorOf([&] { listenHubWithNode({}, ":8080", data.path, f.Ctor(), enabled()); }),
              f.listen_error);
    EXPECT_EQ(f.closes, 1);
  }
  {
    // The default status has no self and no IPs.
    FakeFactory f;  // up, but without DNS name or address
    EXPECT_EQ(errorOf([&] { listenHubWithNode({}, ":8080", data.path, f.Ctor(), enabled()); }),
              "embedded Tailscale has no node address");
    EXPECT_EQ(f.closes, 1);
  }
}

TEST(ListenHub, StateDirectoryIsAbsoluteAndPrivate) {
  TempDir data;
  std::string state = data.path + "/state";
  ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
  FakeFactory f;
  // has_self stays false here; a tailnet IP alone is enough for the call to succeed.
  f.status.tailnet_ips = {"100.64.0.1"};
  TailnetOptions o = enabled();
  o.state_dir = state;
  listenHubWithNode({}, ":8080", data.path, f.Ctor(), o).cleanup();
  struct stat st;
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  // A state directory created as 0755 ends up 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // A relative state directory is handed to the node as an absolute path.
  std::string cwd = fs::current_path();
  fs::current_path(data.path);
  o.state_dir = "rel/node";
  // The data directory "unused" shows that an explicit state_dir replaces the default. The
  // relative path is resolved against the working directory at call time.
  listenHubWithNode({}, ":8080", "unused", f.Ctor(), o).cleanup();
  fs::current_path(cwd);
  EXPECT_EQ(f.settings.dir, data.path + "/rel/node");
}

// Both zero and negative timeouts are refused before any node is built or any tailscale directory
// is made.
TEST(ListenHub, RefusesANonPositiveTimeoutBeforeTouchingTheDisk) {
  TempDir data;
  FakeFactory f;
  TailnetOptions o = enabled();
  o.startup_timeout = 0s;
  EXPECT_EQ(errorOf([&] { listenHubWithNode({}, ":8080", data.path, f.Ctor(), o); }),
            "--tailscale-start-timeout must be positive");
  o.startup_timeout = -1s;
  EXPECT_EQ(errorOf([&] { listenHubWithNode({}, ":8080", data.path, f.Ctor(), o); }),
            "--tailscale-start-timeout must be positive");
  EXPECT_FALSE(fs::exists(data.path + "/tailscale"));
  EXPECT_EQ(f.created, 0);
}

// With tailnet mode off, the address is the listen text unchanged and no node is constructed.
TEST(ListenHub, PlainModeShowsTheListenTextAsTyped) {
  FakeFactory f;
  HubListener hl = listenHubWithNode({}, "127.0.0.1:0", "unused", f.Ctor(), TailnetOptions{});
  EXPECT_EQ(hl.address, "127.0.0.1:0");
  EXPECT_EQ(f.created, 0);
  hl.cleanup();
}

// A stand-in for the host's tailnet daemon: answers its local API on a Unix socket.
class FakeDaemon {
 public:
  // Binds a Unix socket named daemon.sock in dir and starts a thread that serves it until
  // destruction.
  explicit FakeDaemon(std::string dir) : path_(dir + "/daemon.sock") {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    listen(fd_, 16);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeDaemon() {
    // Shutting down the listening socket makes the accept in loop fail, so the thread returns and
    // can be joined.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  const std::string& path() const { return path_; }
  void SetStatus(std::string json) {
    std::lock_guard<std::mutex> l(mu_);
    status_ = std::move(json);
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  // Serves one request per connection. It reads up to the blank line and ignores any body, records
  // the request line, and answers HTTP/1.0 before closing, so the client reads the body to end of
  // file. Only GET status requests receive status_; anything else receives {}.
  void loop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = read(c, buf, sizeof buf);
        if (r <= 0) break;
        req.append(buf, r);
      }
      std::string line = req.substr(0, req.find("\r\n"));
      std::string body;
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(line);
        body = line.rfind("GET /localapi/v0/status", 0) == 0 ? status_ : "{}";
      }
      std::string resp = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
      (void)!write(c, resp.data(), resp.size());
      close(c);
    }
  }
  std::string path_;
  int fd_;
  std::thread thread_;
  std::mutex mu_;
  std::string status_ = R"({"BackendState":"Starting"})";
  std::vector<std::string> requests_;
};

TEST(LocalNode, LogsTheLoginAddressAndListensOnlyOnTailnetAddresses) {
  TempDir dir;
  FakeDaemon daemon(dir.path);
  setenv("TARVEX_TAILSCALED_SOCKET", daemon.path().c_str(), 1);
  // Keeps any auth key in the test environment from reaching the node.
  unsetenv("TS_AUTHKEY");
  daemon.SetStatus(R"({"BackendState":"NeedsLogin","AuthURL":""})");
  std::mutex mu;
  std::vector<std::string> user_lines;
  NodeSettings s;
  s.dir = dir.path;
  s.hostname = "tarvex-hub";
  s.user_log = [&](const std::string& l) {
    std::lock_guard<std::mutex> g(mu);
    user_lines.push_back(l);
  };
  auto node = NewLocalNode(s);
  std::thread driver([&] {
    for (int i = 0; i < 400; ++i) {
      auto reqs = daemon.Requests();
      bool asked = false;
      for (const auto& r : reqs) asked |= r.rfind("POST /localapi/v0/login-interactive", 0) == 0;
      if (asked) break;
      std::this_thread::sleep_for(10ms);
    }
    daemon.SetStatus(R"({"BackendState":"NeedsLogin","AuthURL":"https://login.example/a1"})");
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard<std::mutex> g(mu);
        if (!user_lines.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    daemon.SetStatus(R"({"BackendState":"Running","Self":{"ID":"n1","HostName":"tarvex-hub",
        "DNSName":"hub.example.ts.net.","TailscaleIPs":["127.0.0.1"]}})");
  });
  // The 30s deadline only bounds a hang; the driver normally ends the wait far earlier.
  TailnetStatus st = node->Up(std::chrono::steady_clock::now() + 30s, {});
  driver.join();
  EXPECT_TRUE(st.has_self);
  EXPECT_EQ(st.dns_name, "hub.example.ts.net.");
  EXPECT_EQ(st.tailnet_ips, std::vector<std::string>{"127.0.0.1"});
  ASSERT_FALSE(user_lines.empty());
  EXPECT_NE(user_lines[0].find("https://login.example/a1"), std::string::npos);

  auto l = node->Listen("tcp", ":0");
  auto addrs = l->Addrs();
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].rfind("127.0.0.1:", 0), 0u) << addrs[0];
  l->Close();
  node->Close();
}

TEST(LocalNode, StartUpEndsAtTheDeadlineOrWhenStopped) {
  TempDir dir;
  FakeDaemon daemon(dir.path);
  setenv("TARVEX_TAILSCALED_SOCKET", daemon.path().c_str(), 1);
  daemon.SetStatus(R"({"BackendState":"Starting"})");
  NodeSettings s;
  s.dir = dir.path;
  auto node = NewLocalNode(s);
  // The status never leaves Starting, so Up runs until the 100ms deadline.
  EXPECT_EQ(errorOf([&] { node->Up(std::chrono::steady_clock::now() + 100ms, {}); }),
            "context deadline exceeded");
  std::stop_source stop;
  stop.request_stop();
  // A token stopped in advance ends Up with "context canceled" even though the deadline is 30s
  // away.
  EXPECT_EQ(errorOf([&] { node->Up(std::chrono::steady_clock::now() + 30s, stop.get_token()); }),
            "context canceled");
}

TEST(LocalNode, AMissingDaemonFailsClearly) {
  setenv("TARVEX_TAILSCALED_SOCKET", "/nonexistent/tailscaled.sock", 1);
  auto node = NewLocalNode(NodeSettings{});
  // The error names the socket path the node tried.
  EXPECT_EQ(errorOf([&] { node->Up(std::chrono::steady_clock::now() + 5s, {}); }),
            "connect to tailnet daemon at /nonexistent/tailscaled.sock: no such file or directory");
}

}  // namespace
}  // namespace tarvex::cmd
