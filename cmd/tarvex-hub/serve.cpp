// serve: runs the hub (API server, optional dashboard) until an interrupt or termination signal.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarvex-hub/commands.h"
#include "cmd/tarvex-hub/listen.h"
#include "cmd/tarvex-hub/maintenance.h"
#include "cmd/tarvex-hub/tailnet.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/httpserver/http.h"
#include "internal/hub/blobstore/store.h"
#include "internal/hub/dashboard/dashboard.h"
#include "internal/hub/meta/db.h"
#include "internal/hub/server.h"

namespace tarvex::cmd {
namespace {

using std::chrono::seconds;

constexpr auto kShutdownGrace = seconds(10);

struct ServeOptions {
  std::string data = kDefaultData;
  std::string listen = ":8080";
  bool tailscale = false;
  std::string tailscale_hostname = "tarvex-hub";
  std::string tailscale_state_dir;
  std::string tailscale_start_timeout = "2m0s";
  bool dashboard = false;
  std::string dashboard_addr = "127.0.0.1:8099";
  std::string dashboard_token;
  std::string gc_every = "0s";
  int64_t gc_keep = 10;
  std::string metrics_token;
  bool access_log = false;
  std::vector<std::string> args;  // accepted and ignored
};

// Console output of serve: standard output, each message written and flushed whole, since the
// dashboard task prints beside the main task.
void say(const std::string& text) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Catches SIGINT and SIGTERM from construction to destruction. The signals are blocked in the
// calling thread before any other thread exists (every thread serve starts inherits the mask)
// and read from a signalfd by a watcher thread. The first one requests the stop; later ones are
// swallowed, so a second signal during the grace period does not end the process early.
class SignalCatcher {
 public:
  SignalCatcher() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    if (int rc = pthread_sigmask(SIG_BLOCK, &set_, &old_); rc != 0) {
      throw Error(std::string("signal mask: ") + std::strerror(rc));
    }
    sig_fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    quit_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    fired_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sig_fd_ < 0 || quit_fd_ < 0 || fired_fd_ < 0) {
      int err = errno;
      closeAll();
      throw Error(std::string("signal handling: ") + std::strerror(err));
    }
    watcher_ = std::thread([this] { watch(); });
  }
  ~SignalCatcher() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(quit_fd_, &one, sizeof one);
    watcher_.join();
    closeAll();
  }
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

  // Requested at the first signal; bounds steps that may take long, such as joining a tailnet.
  std::stop_token token() const { return stop_.get_token(); }
  // Readable once a signal has arrived.
  int fired_fd() const { return fired_fd_; }

 private:
  void watch() {
    pollfd fds[2] = {{sig_fd_, POLLIN, 0}, {quit_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      while (::read(sig_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (stop_.request_stop()) {
          uint64_t one = 1;
          [[maybe_unused]] ssize_t n = ::write(fired_fd_, &one, sizeof one);
        }
      }
    }
  }
  void closeAll() {
    // Signals that arrived after the watcher stopped were part of the shutdown; drop them so
    // they do not strike once the mask is restored.
    if (sig_fd_ >= 0) {
      signalfd_siginfo info;
      while (::read(sig_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
    }
    for (int fd : {sig_fd_, quit_fd_, fired_fd_}) {
      if (fd >= 0) ::close(fd);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

  sigset_t set_;
  sigset_t old_;
  int sig_fd_ = -1;
  int quit_fd_ = -1;
  int fired_fd_ = -1;
  std::stop_source stop_;
  std::thread watcher_;
};

// The API task's error queue: room for one error, so the task never blocks on reporting.
class ErrorQueue {
 public:
  ErrorQueue() {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) throw Error(std::string("eventfd: ") + std::strerror(errno));
  }
  ~ErrorQueue() { ::close(fd_); }
  void Put(std::string error) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (error_) return;
      error_ = std::move(error);
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  std::string Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return error_.value_or("");
  }
  int fd() const { return fd_; }

 private:
  std::mutex mu_;
  std::optional<std::string> error_;
  int fd_ = -1;
};

// The two HTTP servers and their tasks. Whatever path leaves serve, the servers are closed and
// their tasks joined before the objects their handlers use are destroyed.
struct Servers {
  std::unique_ptr<http::Server> dash;
  std::thread dash_task;
  std::unique_ptr<http::Server> api;
  std::thread api_task;

  void Join() {
    if (dash_task.joinable()) dash_task.join();
    if (api_task.joinable()) api_task.join();
  }
  ~Servers() {
    if (dash) dash->Close();
    if (api) api->Close();
    Join();
  }
};

void runServe(const ServeOptions& o) {
  const Duration gc_every = ParseDurationFlag("--gc-every", o.gc_every);
  TailnetOptions tailnet;
  tailnet.enabled = o.tailscale;
  tailnet.hostname = o.tailscale_hostname;
  tailnet.state_dir = o.tailscale_state_dir;
  tailnet.startup_timeout =
      ParseDurationFlag("--tailscale-start-timeout", o.tailscale_start_timeout);

  SignalCatcher signals;
  // A listen address the tailnet cannot use is refused before anything touches the disk.
  if (tailnet.enabled) tailnetPort(o.listen);

  std::unique_ptr<meta::DB> db = openDB(o.data);
  struct CloseDB {
    meta::DB* db;
    ~CloseDB() {
      try {
        db->Close();
      } catch (const std::exception&) {
      }
    }
  } close_db{db.get()};

  HubListener hl = listenHub(signals.token(), o.listen, o.data, tailnet);
  struct CloseListener {
    HubListener& hl;
    ~CloseListener() {
      hl.listener->Close();
      if (hl.cleanup) hl.cleanup();
    }
  } close_listener{hl};

  std::unique_ptr<blobstore::Disk> store = blobstore::Disk::NewDisk(o.data + "/blobs");

  hub::Server server(db.get(), store.get());
  server.SetVersion(kVersion);
  server.SetMetricsToken(o.metrics_token);

  std::unique_ptr<dashboard::Dashboard> dash;
  Servers servers;
  if (o.dashboard) {
    dash = dashboard::Dashboard::New(db.get(), kVersion);
    if (!o.dashboard_token.empty()) dash->SetToken(o.dashboard_token);
    server.WithDashboard(dash.get());
    if (!o.dashboard_token.empty()) {
      say("🔐 dashboard requires a token — open http://" + o.dashboard_addr + "/?token=<token>\n");
    } else if (!isLoopback(o.dashboard_addr)) {
      say("⚠️  dashboard on " + o.dashboard_addr +
          " is UNAUTHENTICATED and not loopback — anyone who can reach it sees hub activity. "
          "Pass --dashboard-token, SSH-tunnel instead, or you accept this.\n");
    }
    http::ServerOptions dopts;
    dopts.read_header_timeout = seconds(10);
    dopts.read_timeout = std::chrono::milliseconds(0);
    dopts.idle_timeout = std::chrono::milliseconds(0);
    servers.dash = std::make_unique<http::Server>(dash->Handler(), dopts);
    // An open dashboard page must not hold up the stop.
    servers.dash->RegisterOnShutdown([d = dash.get()] { d->CloseStreams(); });
    servers.dash_task = std::thread([&servers, addr = o.dashboard_addr] {
      say("📊 dashboard live at http://" + addr + "\n");
      try {
        std::unique_ptr<http::Listener> l = http::ListenTCP(addr);
        servers.dash->Serve(*l);
      } catch (const std::exception& e) {
        say(std::string("dashboard server stopped: ") + e.what() + "\n");
      }
    });
  }

  // Declared after the dashboard and the stores so that it stops before any of them goes away.
  std::unique_ptr<GCTimer> gc_timer;
  if (gc_every > Duration::zero()) {
    gc_timer = std::make_unique<GCTimer>(gc_every, std::cout, db.get(), store.get(), o.gc_keep,
                                         dash.get());
  }

  say("🛰️  tarvex-hub " + std::string(kVersion) + " listening on " + hl.address + " (data: " +
      o.data + " · dashboard: " + (o.dashboard ? "on @" + o.dashboard_addr : "off") + ")\n");
  if (tailnet.enabled) {
    say("🔒 built-in Tailscale: tailnet-only API · encrypted transport · tarvex join tokens "
        "required\n");
  } else if (!isLoopback(o.listen)) {
    say("⚠️  API on " + o.listen +
        " serves PLAIN HTTP — bearer tokens travel in cleartext. Put it behind a TLS proxy or "
        "accept the risk.\n");
  }

  http::Handler handler = server.Handler();
  if (o.access_log) handler = hub::AccessLogMiddleware(std::move(handler));
  http::ServerOptions aopts;
  aopts.read_header_timeout = seconds(10);
  aopts.read_timeout = seconds(30);
  aopts.idle_timeout = seconds(120);
  aopts.max_header_bytes = 1 << 20;
  servers.api = std::make_unique<http::Server>(std::move(handler), aopts);
  // Open change-event streams would otherwise keep the graceful stop waiting.
  servers.api->RegisterOnShutdown([&server] { server.CloseEventStreams(); });

  ErrorQueue errors;
  servers.api_task = std::thread([&servers, &errors, &hl] {
    try {
      servers.api->Serve(*hl.listener);
    } catch (const std::exception& e) {
      errors.Put(e.what());
    }
  });

  pollfd fds[2] = {{errors.fd(), POLLIN, 0}, {signals.fired_fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n > 0) break;
    if (n < 0 && errno != EINTR) throw Error(std::string("poll: ") + std::strerror(errno));
  }
  if (fds[0].revents & POLLIN) throw Error(errors.Take());

  say("🛑 shutting down…\n");
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  if (servers.dash) servers.dash->Shutdown(deadline);
  bool finished = servers.api->Shutdown(deadline);
  servers.Join();
  if (!finished) throw Error("context deadline exceeded");
}

}  // namespace

void AddServe(CLI::App& root) {
  auto o = std::make_shared<ServeOptions>();
  CLI::App* cmd = root.add_subcommand("serve", "🚀 run the hub server");
  cmd->add_option("--data", o->data, "hub data directory")->capture_default_str();
  cmd->add_option("--listen", o->listen, "listen address")->capture_default_str();
  cmd->add_flag("--tailscale", o->tailscale,
                "join a tailnet using built-in Tailscale; API listens only on the tailnet");
  cmd->add_option("--tailscale-hostname", o->tailscale_hostname, "embedded Tailscale node name")
      ->capture_default_str();
  cmd->add_option("--tailscale-state-dir", o->tailscale_state_dir,
                  "Tailscale identity directory (default: <data>/tailscale)");
  cmd->add_option("--tailscale-start-timeout", o->tailscale_start_timeout,
                  "maximum time to join the tailnet, including first-run authentication")
      ->capture_default_str();
  cmd->add_flag("--dashboard", o->dashboard, "serve the live web dashboard");
  cmd->add_option("--dashboard-addr", o->dashboard_addr,
                  "dashboard listen address (loopback by default — unauthenticated)")
      ->capture_default_str();
  cmd->add_option("--dashboard-token", o->dashboard_token,
                  "require this token to view the dashboard (recommended for non-loopback binds)");
  cmd->add_option("--gc-every", o->gc_every,
                  "run in-process GC on this interval (0 = off; e.g. 24h) — animates on the "
                  "dashboard")
      ->capture_default_str();
  cmd->add_option("--gc-keep", o->gc_keep, "snapshots to keep per share when --gc-every sweeps")
      ->capture_default_str();
  cmd->add_option("--metrics-token", o->metrics_token,
                  "require this token to access /metrics (empty = open)");
  cmd->add_flag("--access-log", o->access_log,
                "log one line per request to stderr (method, path, status, bytes, addr, "
                "duration)");
  cmd->add_option("args", o->args)->group("");
  cmd->callback([o] { runServe(*o); });
}

}  // namespace tarvex::cmd
