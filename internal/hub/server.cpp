// The API server frame: construction, the route table, JSON answers, health probes and the
// access log.
#include "internal/hub/server.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/log.h"
#include "internal/hub/events.h"
#include "internal/hub/handlers.h"
#include "internal/hub/meta/db.h"

namespace tarvex::hub {

Server::Server(meta::DB* db, blobstore::Store* store)
    : db_(db), store_(store), broker_(std::make_unique<Broker>()) {}

Server::~Server() = default;

void Server::SetVersion(std::string version) { version_ = std::move(version); }

void Server::SetMetricsToken(std::string token) { metrics_token_ = std::move(token); }

void Server::WithDashboard(dashboard::Dashboard* dash) { dash_ = dash; }

void Server::CloseEventStreams() { broker_->shutdown(); }

namespace {

// A handler that lets no exception escape: what no handler anticipated is a server fault,
// answered 500 with its text.
http::Handler guarded(http::Handler h) {
  return [h = std::move(h)](http::Request& r, http::ResponseWriter& w) {
    try {
      h(r, w);
    } catch (const std::exception& e) {
      writeErr(w, 500, e.what());
    }
  };
}

}  // namespace

http::Handler Server::Handler() {
  router_ = std::make_unique<http::Router>();
  http::Router& rt = *router_;
  auto add = [&rt](std::string_view method, std::string_view pattern, http::Handler h) {
    rt.Handle(method, pattern, guarded(std::move(h)));
  };
  auto plain = [this](void (Server::*h)(http::Request&, http::ResponseWriter&)) -> http::Handler {
    return [this, h](http::Request& r, http::ResponseWriter& w) { (this->*h)(r, w); };
  };
  // Registration order is the documented order of the API's routes.
  add("POST", "/v1/join", plain(&Server::handleJoin));
  add("POST", "/v1/publish", auth(&Server::handlePublish));
  add("POST", "/v1/invite/revoke", auth(&Server::handleInviteRevoke));
  add("POST", "/v1/have", auth(&Server::handleHave));
  add("PUT", "/v1/blob/{hash}", auth(&Server::handleBlob));
  add("GET", "/v1/blob/{hash}", auth(&Server::handleGetBlob));
  add("POST", "/v1/push", auth(&Server::handlePush));
  add("GET", "/v1/head", auth(&Server::handleHead));
  add("GET", "/v1/log", auth(&Server::handleLog));
  add("GET", "/v1/members", auth(&Server::handleMembers));
  add("POST", "/v1/invite", auth(&Server::handleInvite));
  add("GET", "/v1/events", auth(&Server::handleEvents));
  add("GET", "/metrics", plain(&Server::handleMetrics));
  rt.HandleInline("GET", "/healthz", guarded(plain(&Server::handleHealthz)));  // touches no DB
  add("GET", "/readyz", plain(&Server::handleReadyz));
  return router_->AsHandler();
}

void writeRawJSON(http::ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string out;
  out.reserve(json.size() + 1);
  out.append(json);
  out.push_back('\n');
  w.Write(out);
}

void writeErr(http::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, proto::Error{std::string(message)});
}

bool readJSONBody(http::Request& r, http::ResponseWriter& w, std::string& body) {
  r.SetBodyLimit(kMaxJSONBody);
  try {
    body = r.ReadAll();
  } catch (const http::BodyTooLarge& e) {
    writeErr(w, 413, e.what());
    return false;
  } catch (const std::exception& e) {
    writeErr(w, 400, e.what());
    return false;
  }
  return true;
}

void Server::handleHealthz(http::Request&, http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write(version_.empty() ? std::string("ok\n") : "ok " + version_ + "\n");
}

void Server::handleReadyz(http::Request&, http::ResponseWriter& w) {
  try {
    db_->Count("devices");
  } catch (const std::exception& e) {
    http::PlainError(w, 503, std::string("not ready: ") + e.what());
    return;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write("ready\n");
}

// ---- access log ----

namespace {

// What one request's log line needs; shared by the wrapper, a streamed answer's source and the
// finish callback, whichever lives longest.
struct LogState {
  std::chrono::steady_clock::time_point start;
  std::string method;
  std::string path;
  std::string addr;
  std::string device;  // the bearer check's slot
  int status = 200;
  bool status_sent = false;
  int64_t bytes = 0;
  std::vector<std::function<void()>> inner_finish;
};

void writeLogLine(const LogState& st) {
  auto elapsed = std::chrono::steady_clock::now() - st.start;
  std::string line = st.method;
  line += ' ';
  line += st.path;
  line += ' ';
  line += std::to_string(st.status);
  line += ' ';
  line += std::to_string(st.bytes);
  line += ' ';
  line += st.addr;
  line += ' ';
  line += FormatDuration(std::chrono::duration_cast<Duration>(elapsed));
  line += ' ';
  line += st.device.empty() ? std::string("-") : st.device;
  LogLine(line);
}

// Counts what a streamed answer (server-sent events) sends after its handler has returned.
class CountingSource : public http::EventSource {
 public:
  CountingSource(std::shared_ptr<http::EventSource> inner, std::shared_ptr<LogState> st)
      : inner_(std::move(inner)), st_(std::move(st)) {}

  void Attach(std::function<void()> wake) override { inner_->Attach(std::move(wake)); }
  bool Poll(std::string& out) override {
    size_t before = out.size();
    bool more = inner_->Poll(out);
    st_->bytes += static_cast<int64_t>(out.size() - before);
    return more;
  }
  std::chrono::milliseconds PingInterval() const override { return inner_->PingInterval(); }
  void Ping(std::string& out) override {
    size_t before = out.size();
    inner_->Ping(out);
    st_->bytes += static_cast<int64_t>(out.size() - before);
  }
  void Close() override { inner_->Close(); }
  bool NonBlocking() const override { return inner_->NonBlocking(); }

 private:
  std::shared_ptr<http::EventSource> inner_;
  std::shared_ptr<LogState> st_;
};

class loggingResponseWriter : public http::ResponseWriter {
 public:
  loggingResponseWriter(http::ResponseWriter& w, std::shared_ptr<LogState> st)
      : w_(w), st_(std::move(st)) {}

  http::Headers& Header() override { return w_.Header(); }
  // The status logged is the one the client got: the first sent, or 200 when the body started
  // without one.
  void WriteHeader(int status) override {
    if (!st_->status_sent) {
      st_->status = status;
      st_->status_sent = true;
    }
    w_.WriteHeader(status);
  }
  size_t Write(std::string_view data) override {
    st_->status_sent = true;
    size_t n = w_.Write(data);
    st_->bytes += static_cast<int64_t>(n);
    return n;
  }
  bool CanFlush() const override { return w_.CanFlush(); }
  void Flush() override {
    st_->status_sent = true;
    w_.Flush();
  }
  uint64_t SendFile(int fd, uint64_t size) override {
    st_->status_sent = true;
    uint64_t n = w_.SendFile(fd, size);
    st_->bytes += static_cast<int64_t>(n);
    return n;
  }
  void StartStream(std::shared_ptr<http::EventSource> source) override {
    st_->status_sent = true;
    w_.StartStream(std::make_shared<CountingSource>(std::move(source), st_));
  }
  void OnFinish(std::function<void()> fn) override { st_->inner_finish.push_back(std::move(fn)); }
  const std::string& RemoteAddr() const override { return w_.RemoteAddr(); }

 private:
  http::ResponseWriter& w_;
  std::shared_ptr<LogState> st_;
};

}  // namespace

http::Handler AccessLogMiddleware(http::Handler next) {
  // The wrapper itself never blocks (the line is written from OnFinish, on a worker), so the
  // routes that run inline stay inline.
  return next.WrappedBy([next](http::Request& r, http::ResponseWriter& w) {
    auto st = std::make_shared<LogState>();
    st->start = std::chrono::steady_clock::now();
    st->method = std::string(r.Method());
    st->path = r.Path();
    st->addr = r.RemoteAddr();
    // The line is written once the answer is complete, so a streamed answer is logged when its
    // stream ends, with everything it sent.
    w.OnFinish([st] {
      for (auto& fn : st->inner_finish) fn();
      writeLogLine(*st);
    });
    r.log_slot = &st->device;
    loggingResponseWriter lw(w, st);
    next(r, lw);
  });
}

}  // namespace tarvex::hub
