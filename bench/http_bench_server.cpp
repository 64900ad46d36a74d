// A stand-alone server over the hub's HTTP layer for load tests of that layer alone:
//   GET /healthz        the health answer of the hub ("ok v2.2.0")
//   GET /file/{name}    a file of --files DIR, sent with sendfile
//   PUT /sink           reads the body and answers its length
//   GET /events         an event stream (?blocking=1: polled on workers); POST /publish wakes
//                       every open stream with one event
// Usage: http_bench_server ADDR [--files DIR]. Prints "listening on HOST:PORT"; stops on
// SIGINT or SIGTERM with a graceful shutdown.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "internal/httpserver/http.h"

using namespace tarvex;

namespace {

class Broadcaster;

class Stream : public http::EventSource {
 public:
  Stream(Broadcaster* b, bool nonblocking) : b_(b), nonblocking_(nonblocking) {}
  void Attach(std::function<void()> wake) override;
  // Drains every queued event as a server-sent-events "data:" record, so two queued events "a" and
  // "b" append "data: a\n\ndata: b\n\n"; returns false once the end mark is set, which ends the
  // stream after this last batch is written.
  bool Poll(std::string& out) override {
    std::lock_guard l(mu_);
    for (; !queue_.empty(); queue_.pop_front()) out += "data: " + queue_.front() + "\n\n";
    return !done_;
  }
  std::chrono::milliseconds PingInterval() const override { return std::chrono::seconds(25); }
  void Ping(std::string& out) override { out += ": ping\n\n"; }
  void Close() override;
  bool NonBlocking() const override { return nonblocking_; }
  // An end mark sets done_ and queues nothing; an ordinary event is dropped while 16 are already
  // waiting. The wake callback is copied under the lock and run after it is released, so the
  // callback never runs while mu_ is held.
  void Offer(const std::string& ev, bool end) {
    std::function<void()> wake;
    {
      std::lock_guard l(mu_);
      if (end) done_ = true;
      if (!end && queue_.size() < 16) queue_.push_back(ev);
      wake = wake_;
    }
    if (wake) wake();
  }

 private:
  Broadcaster* b_;
  const bool nonblocking_;
  std::mutex mu_;
  std::deque<std::string> queue_;
  bool done_ = false;
  std::function<void()> wake_;
};

class Broadcaster {
 public:
  // The set holds shared ownership, keeping each stream alive until Close removes it.
  void Add(std::shared_ptr<Stream> s) {
    std::lock_guard l(mu_);
    subs_.insert(s);
  }
  // Finds the entry by raw pointer with a linear scan, because Close only has `this`; an absent
  // pointer is ignored.
  void Remove(Stream* s) {
    std::lock_guard l(mu_);
    for (auto it = subs_.begin(); it != subs_.end(); ++it) {
      if (it->get() == s) {
        subs_.erase(it);
        return;
      }
    }
  }
  // Offers the event to every subscriber while holding the set's lock and returns how many there
  // were, which /publish sends back.
  size_t Publish(const std::string& ev, bool end = false) {
    std::lock_guard l(mu_);
    for (auto& s : subs_) s->Offer(ev, end);
    return subs_.size();
  }

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<Stream>> subs_;
};

// If the end mark arrived before a wake callback existed, that Offer had nothing to call, so the
// stream is woken here at once instead of waiting forever.
void Stream::Attach(std::function<void()> wake) {
  std::lock_guard l(mu_);
  wake_ = std::move(wake);
  if (done_) wake_();
}

void Stream::Close() { b_->Remove(this); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: http_bench_server ADDR [--files DIR]\n";
    return 2;
  }
  std::string addr = argv[1];
  std::string files = ".";
  // Options are read in pairs after ADDR; a trailing "--files" with no value is ignored.
  for (int i = 2; i + 1 < argc; i++) {
    if (std::string(argv[i]) == "--files") files = argv[++i];
  }
  // SIGINT and SIGTERM are blocked before any thread starts, so every thread inherits the mask and
  // only the stopper thread receives them through sigwait.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  Broadcaster broadcaster;
  http::Router router;
  router.HandleInline("GET", "/healthz", [](http::Request&, http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    w.Write("ok v2.2.0\n");
  });
  router.Handle("GET", "/file/{name}", [&](http::Request& r, http::ResponseWriter& w) {
    std::string name(r.PathValue("name"));
    // Names holding '/' or starting with '.' are refused, which keeps lookups inside the files
    // directory and also hides dot files.
    if (name.find('/') != std::string::npos || name.starts_with(".")) {
      return http::PlainError(w, 404, "404 page not found");
    }
    int fd = open((files + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return http::PlainError(w, 404, "404 page not found");
    struct stat st;
    fstat(fd, &st);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.SendFile(fd, static_cast<uint64_t>(st.st_size));
    close(fd);
  });
  router.Handle("GET", "/events", [&](http::Request& r, http::ResponseWriter& w) {
    // ?blocking=1: Poll goes through the worker pool, as for a source that reads a database.
    auto s = std::make_shared<Stream>(&broadcaster, r.Query("blocking") != "1");
    broadcaster.Add(s);
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    // The headers are flushed before streaming starts, so the client sees the 200 answer before
    // any event.
    w.Flush();
    w.StartStream(s);
  });
  router.Handle("PUT", "/sink", [](http::Request& r, http::ResponseWriter& w) {
    char buf[64 * 1024];
    uint64_t total = 0;
    // Counts the body in 64 KiB pieces without storing it, until ReadBody returns 0.
    for (size_t n; (n = r.ReadBody(buf, sizeof buf)) > 0;) total += n;
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write(std::to_string(total) + "\n");
  });
  router.Handle("POST", "/publish", [&](http::Request& r, http::ResponseWriter& w) {
    std::string ev = r.ReadAll();
    // An empty body is published as "{}".
    size_t n = broadcaster.Publish(ev.empty() ? "{}" : ev);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write(std::to_string(n) + "\n");
  });

  http::ServerOptions opt;  // the API server's settings
  if (const char* w = getenv("BENCH_WORKERS")) opt.worker_threads = atoi(w);
  opt.read_header_timeout = std::chrono::seconds(10);
  opt.read_timeout = std::chrono::seconds(30);
  opt.idle_timeout = std::chrono::seconds(120);
  opt.max_header_bytes = 1 << 20;
  try {
    auto listener = http::ListenTCP(addr);
    http::Server server(router.AsHandler(), opt);
    // On shutdown every open stream gets the end mark, so their Poll returns false and they close.
    server.RegisterOnShutdown([&] { broadcaster.Publish("", true); });
    std::cout << "listening on " << listener->Addrs().at(0) << std::endl;
    std::thread stopper([&] {
      int sig;
      sigwait(&sigs, &sig);
      server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    });
    try {
      server.Serve(*listener);
    } catch (const std::exception& e) {
      std::cerr << "error: " << e.what() << "\n";
      // Exits directly because returning would destroy the still-joinable stopper thread, which
      // calls std::terminate.
      _exit(1);
    }
    stopper.join();
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
