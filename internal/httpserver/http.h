// An HTTP/1.1 server for the hub's API and dashboard, written over Boost.Asio/Beast with C++20
// coroutines. This header offers plain types only; no Boost type appears here.
//
// Model:
//  - Connections are coroutines on a few I/O threads, each with its own event loop. Handlers
//    are blocking functions run on a bounded worker pool, never on an I/O thread, unless a
//    handler says that it never blocks for a request (Handler, Router::HandleInline): then it
//    runs on the I/O thread.
//  - A handler reads the request body as a stream (Request::ReadBody) and writes its answer
//    through ResponseWriter. Nothing buffers a whole body unless the handler asks for it.
//  - Long-lived answers (server-sent events) are handed back to the connection as an
//    EventSource after the handler returns; an idle stream then holds no thread at all.
//  - Shutdown(deadline) stops accepting, runs the shutdown hooks (which end event streams),
//    closes idle connections and waits for active requests until the deadline.
//
// Thread safety: Request and ResponseWriter belong to one request and are used only by the
// thread running its handler. Server, Router and Listener may be shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace tarvex::http {

// Thrown by Request::ReadBody when the body goes past the limit set by SetBodyLimit.
class BodyTooLarge : public Error {
 public:
  BodyTooLarge() : Error("http: request body too large") {}
};

// Header fields in order; names compared without regard to ASCII case.
class Headers {
 public:
  // First value of `name`, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces every value of name
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class Request {
 public:
  virtual ~Request() = default;

  virtual std::string_view Method() const = 0;
  virtual std::string_view Target() const = 0;  // request target as sent
  virtual const std::string& Path() const = 0;  // percent-decoded path, without the query
  virtual const Headers& Header() const = 0;
  // First value of the query parameter `key` (decoded), "" when absent.
  virtual std::string Query(std::string_view key) const = 0;
  // Value of a cookie sent by the client, nullopt when absent.
  virtual std::optional<std::string> Cookie(std::string_view name) const = 0;
  // Peer address as "host:port" (IPv6 hosts in brackets).
  virtual const std::string& RemoteAddr() const = 0;

  // Value of the `{name}` wildcard that the router matched, "" when none.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // Body streaming, blocking. After SetBodyLimit(n), reading more than n bytes in total throws
  // BodyTooLarge. ReadBody returns 0 at the end of the body; read errors (timeout, broken
  // connection) throw tarvex::Error with the reason. A body left unread by the handler is
  // drained or the connection closed afterwards, so it never corrupts the next request.
  virtual void SetBodyLimit(uint64_t limit) = 0;
  virtual size_t ReadBody(char* buf, size_t n) = 0;
  // Reads the whole remaining body into memory (subject to the body limit).
  std::string ReadAll();

  // True once the client has gone away or the server is closing the connection.
  virtual bool Cancelled() const = 0;

  // One per-request slot that the access log offers to inner handlers (the bearer check writes
  // the authenticated device id into it). Null when no access log wraps the handler.
  std::string* log_slot = nullptr;

 private:
  std::vector<std::pair<std::string, std::string>> path_values_;
};

// A long-lived streamed answer, driven by the connection after the handler has returned.
// Attach and PingInterval run where the handler ran. Poll, Ping and Close run one at a time for
// a given source: on a worker thread (the streams woken by one event share a few worker jobs),
// or on the connection's I/O thread when the source says that they never block.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Called once when streaming starts; `wake` may be called from any thread at any time (it
  // never blocks) to make the connection call Poll soon.
  virtual void Attach(std::function<void()> wake) = 0;
  // True when Poll, Ping and Close never block: they take only short locks and format what is
  // queued in memory (no database, no files). The connection then calls them on its I/O thread
  // as soon as it is woken, with no hop to a worker and back. Asked once, after Attach.
  virtual bool NonBlocking() const { return false; }
  // Appends what is to be sent now to `out`. Returning false ends the stream after `out` is
  // written.
  virtual bool Poll(std::string& out) = 0;
  // The keep-alive interval, and the text to send when it elapses without other output.
  virtual std::chrono::milliseconds PingInterval() const = 0;
  virtual void Ping(std::string& out) = 0;
  // Called exactly once when the stream has ended for any reason (Poll returned false, the
  // client went away, the server closed the connection).
  virtual void Close() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sends the status line and headers; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (sending status 200 first if no status was sent). Returns the number of
  // bytes accepted; write failures are not reported (the client sees a cut-off body).
  virtual size_t Write(std::string_view data) = 0;
  // Whether Flush works on this writer; Flush pushes buffered output to the client now.
  virtual bool CanFlush() const = 0;
  virtual void Flush() = 0;
  // Sends `size` bytes of the open file `fd` from offset 0 as the body, without copying it
  // through user space where possible. Sets Content-Length. The writer keeps its own duplicate
  // of `fd`, so the caller may close it at once; the bytes go out after the handler returns, so
  // no worker thread waits on a slow client. Returns `size` (also for HEAD, whose answer
  // carries the length but no body); 0 when the status allows no body.
  virtual uint64_t SendFile(int fd, uint64_t size) = 0;
  // Hands the rest of the answer to `source` (see EventSource). Status and headers must have
  // been sent (and flushed) before.
  virtual void StartStream(std::shared_ptr<EventSource> source) = 0;
  // Runs `fn` on a worker once the answer is complete: the handler has returned and the rest of
  // the answer is on its way (for a streamed answer: once the stream has ended). The callbacks
  // of all requests run one at a time, in the order their answers completed.
  virtual void OnFinish(std::function<void()> fn) = 0;
  // Peer address of the connection, as Request::RemoteAddr.
  virtual const std::string& RemoteAddr() const = 0;
};

// A request handler. By default it may block (database, files, reading the body), so the server
// runs it on the worker pool. A handler may also say, before it is called, that serving a given
// request never blocks; the server then runs it directly on the connection's I/O thread, which
// saves two thread hops per request. Such a handler must not touch the database or files, wait on
// anything but short locks, or read a request body; it writes a small answer, which the server
// sends after the handler returns.
class Handler {
 public:
  using Func = std::function<void(Request&, ResponseWriter&)>;
  // Decides from the request line and headers (the body is not read yet) whether serving the
  // request never blocks. Runs on an I/O thread; must itself never block.
  using InlineCheck = std::function<bool(const Request&)>;

  Handler() = default;
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, Handler> &&
           std::is_invocable_r_v<void, F&, Request&, ResponseWriter&>) Handler(F&& fn)
      : fn_(std::forward<F>(fn)) {}  // NOLINT: handlers convert from lambdas
  Handler(Func fn, InlineCheck runs_inline)
      : fn_(std::move(fn)), runs_inline_(std::move(runs_inline)) {}
  // A handler that never blocks for any request.
  static Handler Inline(Func fn) {
    return Handler(std::move(fn), [](const Request&) { return true; });
  }

  void operator()(Request& r, ResponseWriter& w) const { fn_(r, w); }
  explicit operator bool() const { return static_cast<bool>(fn_); }
  bool RunsInline(const Request& r) const { return runs_inline_ && runs_inline_(r); }
  // Wraps this handler in `outer`, which calls through to it and adds nothing that blocks (a
  // token check, an access-log line written from OnFinish): the requests that this handler
  // serves inline stay inline.
  Handler WrappedBy(Func outer) const { return Handler(std::move(outer), runs_inline_); }

 private:
  Func fn_;
  InlineCheck runs_inline_;
};

// Method-and-path routing. A pattern is an exact path whose segments may be one-segment
// wildcards ("{hash}"); a GET route also answers HEAD. An unmatched path answers 404
// "404 page not found", a matched path with another method 405 (plain text, Allow header).
// The router's own 404 and 405 answers never block.
class Router {
 public:
  // A route whose handler may block; it runs inline only where `handler` itself says so.
  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  // A route whose handler never blocks (see Handler): served on the I/O thread.
  void HandleInline(std::string_view method, std::string_view pattern, Handler handler);
  // The router as a handler that knows its inline routes (the router must outlive it).
  Handler AsHandler();
  void Serve(Request& req, ResponseWriter& w) const;
  // Whether serving `req` never blocks: its route is inline, or no route serves it.
  bool RunsInline(const Request& req) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    bool inline_ = false;
  };
  // The route that serves the request, with the methods the path allows when none does. Null
  // with an empty `allowed` when nothing matches the path.
  const Route* match(std::string_view method, std::string_view target, std::string* allowed) const;
  std::vector<Route> routes_;
};

// Writes a plain-text answer: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", the status, and `message` followed by a line feed.
void PlainError(ResponseWriter& w, int status, std::string_view message);

// A set of bound TCP acceptors that one Server serves.
class Listener {
 public:
  virtual ~Listener() = default;
  // Addresses actually bound ("127.0.0.1:41234", "[::1]:8080"), one per acceptor.
  virtual std::vector<std::string> Addrs() const = 0;
  // Stops accepting; idempotent; errors are ignored. Once a Server has taken the sockets
  // (Server::Serve), the server owns them and closes them when it stops; Close is then a no-op.
  virtual void Close() = 0;
  // Hands the listening sockets over to the caller (used by Server::Serve); afterwards the
  // listener holds none.
  virtual std::vector<int> ReleaseFds() = 0;
};

// Listens on a Go-style address: "host:port", ":port" (every interface), "[v6]:port",
// "localhost:port"; port 0 picks a free port. Throws tarvex::Error on failure
// ("listen tcp :8080: bind: address already in use").
std::unique_ptr<Listener> ListenTCP(const std::string& address);
// Listens on each of several addresses (all must succeed); used to bind only chosen interfaces.
std::unique_ptr<Listener> ListenTCPAll(const std::vector<std::string>& addresses);

struct ServerOptions {
  // Zero disables a timeout. The header timeout runs from the start of a request's headers
  // (from the accept for the first request); the read timeout covers the whole request, body
  // included; the idle timeout bounds the wait for the next request on a kept-alive
  // connection (zero: the read timeout applies; both zero: no limit). Writes have no timeout,
  // so event streams can stay open.
  std::chrono::milliseconds read_header_timeout{10000};
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds idle_timeout{0};
  // Request line plus header fields; a larger header is answered 431 and the connection closed.
  size_t max_header_bytes = 1 << 20;
  int io_threads = 2;
  int worker_threads = 64;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Hooks run once, at the start of Shutdown.
  void RegisterOnShutdown(std::function<void()> hook);
  // Serves the listener until Shutdown or Close; blocks. Returns normally when the server was
  // shut down or closed ("server closed"); throws tarvex::Error on any other failure. A server
  // may serve several listeners, each from its own Serve call.
  void Serve(Listener& listener);
  // Graceful stop: stop accepting, run hooks, close idle connections, wait for active requests
  // (event streams included) until `deadline`. Must not be called from a handler. Returns true when
  // everything finished in time; false when the deadline passed first (remaining connections are
  // then closed).
  bool Shutdown(std::chrono::steady_clock::time_point deadline);
  // Immediate stop: closes listeners and every connection. Handlers still running see
  // Cancelled() and failing reads and writes.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::http
