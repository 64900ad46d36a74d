// Connections, the worker pool and the server's lifecycle.
//
// Each I/O thread runs its own event loop, and each connection lives on one loop as one
// coroutine, so nothing of a connection needs a strand. The coroutine reads a request's header
// and either runs the handler right there (a request without a body whose handler never blocks;
// its writer only buffers) or hands the request to the worker pool and waits; a worker's handler
// reads the body and writes flushed output itself with blocking calls on the non-blocking socket
// (poll on EAGAIN), while the coroutine holds no pending operation on the socket. What the
// handler left to send (a buffered answer, a file, an event stream) the connection sends
// asynchronously after the handler has returned, so slow clients hold no worker thread.
//
// Event streams run on callbacks rather than on the coroutine: a wake-up queues the connection
// on its loop's ready list (one loop job for all the streams one publish woke), the source is
// polled on the loop or on a few worker jobs shared by all streams, and the output usually goes
// out in one send.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "internal/httpserver/http.h"
#include "internal/httpserver/wire.h"

namespace tarvex::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Answers up to this size are sent whole with a Content-Length; larger ones are chunked.
constexpr size_t kMaxBuffered = 64 * 1024;
// An unread request body up to this size is read and dropped to keep the connection.
constexpr uint64_t kMaxDrain = 256 * 1024;
// After an answer on a connection whose request was not read to its end, the client gets this
// long to see the answer before the connection closes (a close with unread data resets it).
constexpr auto kLinger = std::chrono::milliseconds(500);
// A connection that has not started a request is closed by Shutdown only after this long, so a
// request already on its way is not cut off.
constexpr auto kNewConnGrace = std::chrono::seconds(5);
// Blocking waits on a worker wake up this often to notice that the server closes.
constexpr int kPollSliceMs = 200;
constexpr Clock::time_point kNever = Clock::time_point::max();

std::string httpDate() {
  thread_local time_t cached_sec = 0;
  thread_local char cached[64];
  time_t now = time(nullptr);
  if (now != cached_sec) {
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_sec = now;
  }
  return cached;
}

bool bodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

void appendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  if (bhttp::int_to_status(static_cast<unsigned>(status)) == bhttp::status::unknown) {
    out += "status code " + std::to_string(status);
  } else {
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
}

bool validHeaderName(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  return true;
}

void appendHeaderValue(std::string& out, std::string_view v) {
  // A line break in a value would let handler-supplied text start new header lines.
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::string hexSize(size_t n) {
  char buf[32];
  int len = snprintf(buf, sizeof buf, "%zx\r\n", n);
  return std::string(buf, static_cast<size_t>(len));
}

std::string bodyErrorText(const error_code& ec) {
  if (ec == bhttp::error::partial_message || ec == asio::error::eof) return "unexpected EOF";
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == asio::error::operation_aborted) return "http: connection closed by the server";
  return ec.message();
}

void raiseFileLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

class Conn;
class RequestImpl;
class ResponseImpl;

struct ServeState {
  int running = 0;  // accept loops still running; guarded by Core::mu
  std::string error;
};

// One I/O thread with its own event loop. A connection lives on one loop for its whole life, so
// its coroutine, socket and timers need no strand; other threads reach it only by posting.
struct Loop {
  Loop() : ioc(1), work(asio::make_work_guard(ioc)) {}

  // Any thread: has `c` handle its wake-ups (or a worker's result) on this loop soon. One
  // publish wakes thousands of streams; they are collected here and handled by one job.
  void schedule(std::shared_ptr<Conn> c);
  void drain();

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;

  std::mutex ready_mu;
  std::vector<std::shared_ptr<Conn>> ready;     // guarded by ready_mu
  bool drain_posted = false;                    // guarded by ready_mu
  std::vector<std::shared_ptr<Conn>> draining;  // loop thread only
};

// The server's state shared with its connections.
struct Core {
  Core(Handler h, ServerOptions o)
      : handler(std::move(h)),
        opt(o),
        pool(static_cast<size_t>(std::max(1, o.worker_threads))),
        finish_strand(asio::make_strand(pool)),
        max_feed_runners(std::clamp(o.worker_threads / 2, 1, 4)) {
    for (int i = 0; i < std::max(1, opt.io_threads); i++) loops.push_back(std::make_unique<Loop>());
  }

  void start() {
    for (auto& l : loops) l->thread = std::thread([l = l.get()] { l->ioc.run(); });
  }
  Loop& nextLoop() { return *loops[next_loop.fetch_add(1) % loops.size()]; }

  asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acc, std::string addr,
                                   std::shared_ptr<ServeState> state);
  void startConn(Loop* loop, tcp::socket sock);
  void removeConn(Conn* c);
  void closeAcceptors();
  // Queues a stream's Poll or Ping for a worker. Streams whose source may block share a few
  // worker jobs that take them one after another, instead of one job (and two thread hops) per
  // stream per event.
  void submitFeedJob(std::shared_ptr<Conn> c);
  void runFeedJobs();

  const Handler handler;
  const ServerOptions opt;
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> next_loop{0};
  asio::thread_pool pool;
  // Runs OnFinish callbacks one at a time, in the order their answers completed, so that what
  // they record (access-log lines) follows the order in which clients saw the answers.
  asio::strand<asio::thread_pool::executor_type> finish_strand;

  std::atomic<bool> shutting_down{false};  // no more keep-alive; new answers close
  std::atomic<bool> closed{false};         // Close: every connection is being torn down

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;                                   // guarded by mu: Shutdown or Close began
  std::vector<std::function<void()>> hooks;               // guarded by mu
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;  // guarded by mu
  std::unordered_set<Conn*> conns;                        // guarded by mu

  const int max_feed_runners;
  std::mutex feed_mu;
  std::deque<std::shared_ptr<Conn>> feed_jobs;  // guarded by feed_mu
  int feed_runners = 0;                         // guarded by feed_mu
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Core* srv, Loop* loop, tcp::socket sock)
      : srv_(srv),
        loop_(loop),
        sock_(std::move(sock)),
        deadline_timer_(sock_.get_executor()),
        ping_timer_(sock_.get_executor()),
        feed_end_timer_(sock_.get_executor()),
        accepted_(Clock::now()) {
    fd_ = sock_.native_handle();
    error_code ec;
    auto peer = sock_.remote_endpoint(ec);
    remote_ = ec ? "?" : wire::FormatSockaddr(peer.data());
    sock_.non_blocking(true, ec);
    sock_.set_option(tcp::no_delay(true), ec);
  }

  asio::any_io_executor executor() { return sock_.get_executor(); }

  asio::awaitable<void> Run();

  // Any thread: makes the connection end as soon as possible.
  void Abort() {
    closing_ = true;
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      // Wakes whatever the connection waits for; an event stream sees the client gone.
      if (self->sock_.is_open()) {
        self->sock_.shutdown(tcp::socket::shutdown_both, ec);
      }
    });
  }

  // Loop thread: what woke the connection through Loop::schedule.
  void onReady();
  // Worker thread: one Poll or Ping of the stream's source, for Core::runFeedJobs.
  void runFeedJob();

  bool idle() const { return idle_.load(); }
  bool fresh() const { return !served_any_.load() && Clock::now() - accepted_ < kNewConnGrace; }
  bool closing() const { return closing_.load(); }
  const std::string& remote() const { return remote_; }
  Core* srv() const { return srv_; }

  // --- Worker side: used only while the coroutine waits for the handler. ---

  // Waits until the socket is ready for `events`; false with `ec` set on timeout or close.
  bool waitFd(short events, Clock::time_point deadline, error_code& ec) {
    for (;;) {
      if (closing_) {
        ec = asio::error::operation_aborted;
        return false;
      }
      int slice = kPollSliceMs;
      if (deadline != kNever) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          ec = beast::error::timeout;
          return false;
        }
        slice = static_cast<int>(std::min<int64_t>(left.count() + 1, kPollSliceMs));
      }
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, slice);
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  // Writes every byte of `iov`, blocking the worker as long as needed (no write timeout).
  bool sendAll(iovec* iov, int cnt) {
    if (broken_) return false;
    while (cnt > 0) {
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = static_cast<size_t>(cnt);
      ssize_t r = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        error_code ec;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFd(POLLOUT, kNever, ec)) continue;
        broken_ = true;
        return false;
      }
      auto n = static_cast<size_t>(r);
      while (cnt > 0 && n >= iov->iov_len) {
        n -= iov->iov_len;
        iov++;
        cnt--;
      }
      if (cnt > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + n;
        iov->iov_len -= n;
      }
    }
    return true;
  }

  bool sendAll(std::string_view s) {
    iovec v{const_cast<char*>(s.data()), s.size()};
    return sendAll(&v, 1);
  }

  // Blocking read of request body bytes through the parser (chunked framing included).
  // Returns 0 at the end of the body; sets `ec` on failure.
  size_t readBody(char* out, size_t n, Clock::time_point deadline, error_code& ec);

  bool peerGone() {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

  bool bodyDone() const { return parser_->is_done(); }
  std::optional<uint64_t> bodyRemaining() const {
    auto cl = parser_->content_length_remaining();
    if (cl) return *cl;
    return std::nullopt;
  }

  bool broken_ = false;  // a write failed; set on the worker or the strand, never both at once

 private:
  struct FdReader;
  friend struct FdReader;

  template <class F>
  asio::awaitable<void> onWorker(F&& f);
  // What is left to do for a request once its handler has returned and its answer is out.
  struct Outcome {
    bool close = true;
    std::shared_ptr<EventSource> stream;
    std::chrono::milliseconds ping{0};
    bool nonblocking = false;
    std::vector<std::function<void()>> on_finish;
  };

  asio::awaitable<void> serveLoop();
  asio::awaitable<Outcome> handleRequest(Clock::time_point read_deadline);
  asio::awaitable<void> writeSimple(std::string_view text);
  // Reads until the request's header is parsed (or fails); pipelined bytes already in buf_
  // are parsed without waiting.
  asio::awaitable<error_code> readHeader();
  // Sets when the current read phase ends (kNever: no limit); see deadline_timer_.
  void setDeadline(Clock::time_point d);
  asio::awaitable<void> lingerClose();
  asio::awaitable<bool> drainBody(Clock::time_point deadline);
  asio::awaitable<void> sendFile(int file_fd, uint64_t size);
  asio::awaitable<void> runStream(std::shared_ptr<EventSource> src, std::chrono::milliseconds ping,
                                  bool nonblocking);
  void runHandler(RequestImpl& req, ResponseImpl& w);
  void watchClient();
  void wake();
  // The event stream, driven by callbacks on the loop rather than by a coroutine: a wake-up
  // then costs one entry in the loop's ready list, a Poll and (usually) one send.
  void feedStep();
  void feedOutput(bool polled, bool more, std::string_view out);
  void feedSend();
  void feedArmPing();
  void feedEnd();
  void finish(std::vector<std::function<void()>> fns) {
    for (auto& fn : fns) {
      asio::post(srv_->finish_strand, [fn = std::move(fn)] {
        try {
          fn();
        } catch (...) {
        }
      });
    }
  }

  // State of an event stream; loop thread only, except the job_ fields, which belong to the
  // worker while on_worker is set and are handed back through Loop::schedule.
  struct Feed {
    std::shared_ptr<EventSource> src;
    std::chrono::milliseconds ping{0};
    bool nonblocking = false;
    Clock::time_point last_out;  // last output queued (or ping asked for)
    std::string pending;         // framed bytes the socket has not taken yet
    size_t pending_off = 0;
    bool write_waiting = false;  // waiting for the socket to take more
    bool on_worker = false;      // a Poll or Ping job is queued or running
    bool source_done = false;    // Poll returned false: the last chunk is queued
    bool ended = false;          // Close has been called or handed to a worker
    bool closed = false;         // Close has returned
    bool job_poll = false;
    bool job_more = true;
    std::string job_out;
    std::atomic<bool> job_done{false};
  };

  Core* const srv_;
  Loop* const loop_;
  tcp::socket sock_;
  // One lazily re-armed timer bounds every read phase: moving the deadline later (as each new
  // request does) only writes deadline_; the timer, when it fires early, re-arms itself for the
  // current deadline. Per-operation timers would cost timer-queue work (and often a timerfd
  // update) on every request.
  asio::steady_timer deadline_timer_;
  Clock::time_point deadline_ = kNever;  // the current read phase ends by then
  Clock::time_point armed_ = kNever;     // when deadline_timer_ fires next
  bool timed_out_ = false;               // the deadline passed and cancelled the socket's reads
  asio::steady_timer ping_timer_;
  asio::steady_timer feed_end_timer_;  // the coroutine waits on it while the stream runs
  std::unique_ptr<Feed> feed_;
  std::string feed_out_;  // scratch for Poll and Ping on the loop
  const Clock::time_point accepted_;
  int fd_ = -1;
  std::string remote_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> idle_{false};
  std::atomic<bool> served_any_{false};
  std::atomic<bool> wake_pending_{false};
  bool client_gone_ = false;  // strand only
  char watch_buf_[64];
};

struct Conn::FdReader {
  Conn* c;
  Clock::time_point deadline;

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    iovec iov[8];
    int cnt = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && cnt < 8; ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() > 0) iov[cnt++] = iovec{b.data(), b.size()};
    }
    if (cnt == 0) return 0;
    for (;;) {
      ssize_t r = ::readv(c->fd_, iov, cnt);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!c->waitFd(POLLIN, deadline, ec)) return 0;
        continue;
      }
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

size_t Conn::readBody(char* out, size_t n, Clock::time_point deadline, error_code& ec) {
  auto& p = *parser_;
  size_t got = 0;
  while (got == 0 && !p.is_done()) {
    auto& body = p.get().body();
    body.data = out;
    body.size = n;
    body.more = true;
    FdReader rd{this, deadline};
    bhttp::read_some(rd, buf_, p, ec);
    got = n - body.size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return got;
  }
  return got;
}

class RequestImpl final : public Request {
 public:
  RequestImpl(Conn* c, const bhttp::request_parser<bhttp::buffer_body>::value_type& h,
              Clock::time_point read_deadline)
      : conn_(c), read_deadline_(read_deadline) {
    method_ = std::string(h.method_string());
    target_ = std::string(h.target());
    for (const auto& f : h) headers_.Add(f.name_string(), f.value());
    http10_ = h.version() < 11;
    auto expect = headers_.Get("Expect");
    expect_continue_ = expect && wire::EqualFold(*expect, "100-continue") && !http10_;
  }

  // Parses the target; false when it is not a valid request target.
  bool ParseTarget() {
    std::string_view t = target_;
    if (t.starts_with("http://") || t.starts_with("https://")) {
      size_t start = t.find("//") + 2;
      size_t slash = t.find('/', start);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    size_t q = t.find('?');
    std::string_view raw = t.substr(0, q);
    if (q != std::string_view::npos) query_ = std::string(t.substr(q + 1));
    if (raw.empty() || raw.front() != '/') return target_ == "*" && method_ == "OPTIONS";
    auto p = wire::UnescapePath(raw);
    if (!p) return false;
    path_ = std::move(*p);
    return true;
  }

  std::string_view Method() const override { return method_; }
  std::string_view Target() const override { return target_; }
  const std::string& Path() const override { return path_; }
  const Headers& Header() const override { return headers_; }
  std::string Query(std::string_view key) const override {
    return wire::QueryValue(query_, key).value_or("");
  }
  std::optional<std::string> Cookie(std::string_view name) const override {
    for (const auto& [k, v] : headers_.fields()) {
      if (!wire::EqualFold(k, "Cookie")) continue;
      if (auto c = wire::CookieValue(v, name)) return c;
    }
    return std::nullopt;
  }
  const std::string& RemoteAddr() const override { return conn_->remote(); }

  void SetBodyLimit(uint64_t limit) override { limit_ = limit; }

  size_t ReadBody(char* buf, size_t n) override {
    if (too_large_) throw BodyTooLarge();
    if (!body_error_.empty()) throw Error(body_error_);
    if (conn_->bodyDone() || n == 0) return 0;
    if (limit_) {
      auto rem = conn_->bodyRemaining();
      if (consumed_ > *limit_ || (rem && consumed_ + *rem > *limit_)) {
        too_large_ = true;
        throw BodyTooLarge();
      }
      // One byte past the limit is enough to know that the body is too large.
      n = static_cast<size_t>(std::min<uint64_t>(n, *limit_ - consumed_ + 1));
    }
    if (expect_continue_ && !continue_sent_ && !response_started_) {
      continue_sent_ = true;
      if (!conn_->sendAll("HTTP/1.1 100 Continue\r\n\r\n")) {
        body_error_ = "http: connection broken";
        throw Error(body_error_);
      }
    }
    error_code ec;
    size_t got = conn_->readBody(buf, n, read_deadline_, ec);
    consumed_ += got;
    if (limit_ && consumed_ > *limit_) {
      too_large_ = true;
      throw BodyTooLarge();
    }
    if (ec) {
      body_error_ = bodyErrorText(ec);
      if (got == 0) throw Error(body_error_);
    }
    return got;
  }

  bool Cancelled() const override { return conn_->closing() || conn_->peerGone(); }

  bool http10() const { return http10_; }
  // Whether the connection cannot carry another request once the answer is sent, judged from
  // what is left of the body.
  bool bodyForcesClose() const {
    if (conn_->bodyDone()) return false;
    if (too_large_ || !body_error_.empty()) return true;
    // The client waits for "100 Continue" before it sends the body; it never came.
    if (expect_continue_ && !continue_sent_) return true;
    auto rem = conn_->bodyRemaining();
    return rem && *rem > kMaxDrain;
  }
  void markResponseStarted() { response_started_ = true; }

 private:
  Conn* const conn_;
  const Clock::time_point read_deadline_;
  std::string method_, target_, path_, query_;
  Headers headers_;
  bool http10_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool response_started_ = false;
  std::optional<uint64_t> limit_;
  uint64_t consumed_ = 0;
  bool too_large_ = false;
  std::string body_error_;
};

class ResponseImpl final : public ResponseWriter {
 public:
  // A deferred writer (for handlers run on the I/O thread) never touches the socket: what it
  // would send goes to `out`, which the connection sends once the handler has returned.
  ResponseImpl(Conn* c, RequestImpl* req, bool keep_alive, bool deferred)
      : close_(!keep_alive),
        conn_(c),
        req_(req),
        head_(req->Method() == "HEAD"),
        deferred_(deferred) {}

  ~ResponseImpl() override {
    if (file_fd_ >= 0) ::close(file_fd_);
  }

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    if (status < 100 || status > 999) status = 500;
    wrote_header_ = true;
    status_ = status;
    if (auto cl = headers_.Get("Content-Length")) {
      uint64_t v = 0;
      bool ok = !cl->empty() && cl->size() < 20;
      for (char ch : *cl) {
        if (ch < '0' || ch > '9') ok = false;
        v = v * 10 + static_cast<uint64_t>(ch - '0');
      }
      if (ok)
        declared_ = v;
      else
        headers_.Del("Content-Length");
    }
    if (auto c = headers_.Get("Connection"); c && wire::EqualFold(*c, "close")) close_ = true;
  }

  size_t Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(200);
    if (conn_->broken_ || file_fd_ >= 0 || stream_ || !bodyAllowed(status_)) return 0;
    if (declared_) {
      uint64_t left = *declared_ - std::min(*declared_, written_);
      if (data.size() > left) data = data.substr(0, static_cast<size_t>(left));
    }
    written_ += data.size();
    if (head_) return data.size();
    if (headers_sent_ && data.size() >= kMaxBuffered) {
      flushOut(data);
      return data.size();
    }
    buffer_.append(data);
    if (buffer_.size() >= kMaxBuffered) flushOut({});
    return data.size();
  }

  bool CanFlush() const override { return true; }

  void Flush() override {
    if (!wrote_header_) WriteHeader(200);
    flushOut({});
  }

  uint64_t SendFile(int fd, uint64_t size) override {
    if (!wrote_header_) WriteHeader(200);
    if (conn_->broken_ || stream_ || !bodyAllowed(status_)) return 0;
    if (headers_sent_ || file_fd_ >= 0) return copyFile(fd, size);
    int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) throw Error("http: sendfile: " + wire::ErrnoText(errno));
    file_fd_ = dup_fd;
    file_size_ = size;
    declared_ = buffer_.size() + size;
    written_ = *declared_;
    return size;
  }

  void StartStream(std::shared_ptr<EventSource> source) override {
    if (!wrote_header_) WriteHeader(200);
    flushOut({});
    stream_ = std::move(source);
  }

  void OnFinish(std::function<void()> fn) override { on_finish_.push_back(std::move(fn)); }

  const std::string& RemoteAddr() const override { return conn_->remote(); }

  // After the handler threw: a fresh plain-text answer when nothing went out yet, otherwise the
  // connection is cut so the client cannot take the partial answer for a complete one.
  void Fail(int status, std::string_view message) {
    if (stream_) {
      endStream();
    }
    if (headers_sent_ && deferred_) {
      // Nothing has reached the client yet: the partial answer can still be replaced.
      out.clear();
      headers_sent_ = false;
      chunked_ = false;
    }
    if (headers_sent_) {
      close_ = true;
      abandoned_ = true;
      return;
    }
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = -1;
    headers_ = Headers();
    buffer_.clear();
    written_ = 0;
    declared_.reset();
    wrote_header_ = false;
    PlainError(*this, status, message);
  }

  // After the handler returned: decides the connection's fate and prepares the bytes that the
  // connection sends next (`out`, then the file or the stream).
  void Finish() {
    if (!wrote_header_) WriteHeader(200);
    if (req_->bodyForcesClose() || conn_->srv()->shutting_down) close_ = true;
    if (abandoned_ || conn_->broken_) {
      close_ = true;
      return;
    }
    if (stream_) {
      flushOut({});
      return;
    }
    if (!headers_sent_) {
      bool allowed = bodyAllowed(status_);
      std::optional<uint64_t> length;
      if (allowed) length = declared_ ? *declared_ : (head_ ? written_ : buffer_.size());
      if (allowed && !head_ && file_fd_ < 0 && declared_ && written_ < *declared_) {
        close_ = true;  // the handler promised more than it wrote
      }
      if (out.empty()) {
        out = buildHeader(length, false);  // the usual case: no copy
      } else {
        out += buildHeader(length, false);
      }
      headers_sent_ = true;
      if (!head_ && allowed) out += buffer_;
      if (head_ && file_fd_ >= 0) {
        ::close(file_fd_);
        file_fd_ = -1;
      }
      return;
    }
    if (chunked_) {
      if (!buffer_.empty()) out += hexSize(buffer_.size()) + buffer_ + "\r\n";
      out += "0\r\n\r\n";
    } else {
      out += buffer_;
      if (!declared_ || written_ < *declared_) close_ = true;
    }
  }

  // Calls the stream's Close once, when the stream never got going.
  void endStream() {
    if (!stream_) return;
    try {
      stream_->Close();
    } catch (...) {
    }
    stream_.reset();
  }

  std::string out;
  int file_fd_ = -1;
  uint64_t file_size_ = 0;
  std::shared_ptr<EventSource> stream_;
  std::chrono::milliseconds ping_{0};
  bool nonblocking_stream_ = false;
  std::vector<std::function<void()>> on_finish_;
  bool close_;

 private:
  std::string buildHeader(std::optional<uint64_t> length, bool chunked) {
    req_->markResponseStarted();
    std::string h;
    h.reserve(256);
    appendStatusLine(h, status_);
    bool has_date = false;
    for (const auto& [k, v] : headers_.fields()) {
      if (!validHeaderName(k) || wire::EqualFold(k, "Content-Length") ||
          wire::EqualFold(k, "Transfer-Encoding")) {
        continue;
      }
      if (wire::EqualFold(k, "Connection") && close_) continue;
      if (wire::EqualFold(k, "Date")) has_date = true;
      h += k;
      h += ": ";
      appendHeaderValue(h, v);
      h += "\r\n";
    }
    if (!has_date) {
      h += "Date: ";
      h += httpDate();
      h += "\r\n";
    }
    if (length) {
      h += "Content-Length: ";
      h += std::to_string(*length);
      h += "\r\n";
    }
    if (chunked) h += "Transfer-Encoding: chunked\r\n";
    if (close_) {
      h += "Connection: close\r\n";
    } else if (req_->http10()) {
      h += "Connection: keep-alive\r\n";
    }
    h += "\r\n";
    return h;
  }

  // Sends the header (when not yet sent), the buffered body and `extra` now.
  void flushOut(std::string_view extra) {
    if (conn_->broken_) return;
    std::string head;
    if (!headers_sent_) {
      if (req_->bodyForcesClose() || conn_->srv()->shutting_down) close_ = true;
      bool allowed = bodyAllowed(status_);
      if (declared_ || !allowed || head_) {
        head = buildHeader(allowed ? declared_ : std::nullopt, false);
      } else if (req_->http10()) {
        close_ = true;  // no chunked framing: the end of the body is the end of the connection
        head = buildHeader(std::nullopt, false);
      } else {
        chunked_ = true;
        head = buildHeader(std::nullopt, true);
      }
      headers_sent_ = true;
    }
    size_t body = buffer_.size() + extra.size();
    std::string size_line;
    iovec iov[5];
    int cnt = 0;
    if (!head.empty()) iov[cnt++] = iovec{head.data(), head.size()};
    if (body > 0 && chunked_) {
      size_line = hexSize(body);
      iov[cnt++] = iovec{size_line.data(), size_line.size()};
    }
    if (!buffer_.empty()) iov[cnt++] = iovec{buffer_.data(), buffer_.size()};
    if (!extra.empty()) iov[cnt++] = iovec{const_cast<char*>(extra.data()), extra.size()};
    if (body > 0 && chunked_) iov[cnt++] = iovec{const_cast<char*>("\r\n"), 2};
    if (deferred_) {
      for (int i = 0; i < cnt; i++) out.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
    } else if (cnt > 0) {
      conn_->sendAll(iov, cnt);
    }
    buffer_.clear();
  }

  // A file after output already went out: copied through the ordinary write path.
  uint64_t copyFile(int fd, uint64_t size) {
    std::string chunk(256 * 1024, '\0');
    uint64_t done = 0;
    while (done < size) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
      ssize_t r = ::pread(fd, chunk.data(), want, static_cast<off_t>(done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      Write(std::string_view(chunk.data(), static_cast<size_t>(r)));
      done += static_cast<uint64_t>(r);
    }
    return done;
  }

  Conn* const conn_;
  RequestImpl* const req_;
  const bool head_;
  const bool deferred_;
  Headers headers_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool headers_sent_ = false;
  bool chunked_ = false;
  bool abandoned_ = false;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string buffer_;
};

template <class F>
asio::awaitable<void> Conn::onWorker(F&& f) {
  auto& pool = srv_->pool;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&pool, &f](auto handler) {
        asio::post(pool, [&f, handler = std::move(handler)]() mutable {
          f();
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
}

void Conn::wake() {
  if (wake_pending_.exchange(true)) return;
  loop_->schedule(shared_from_this());
}

void Conn::runHandler(RequestImpl& req, ResponseImpl& w) {
  try {
    srv_->handler(req, w);
  } catch (const BodyTooLarge& e) {
    w.Fail(413, e.what());
  } catch (const std::exception& e) {
    w.Fail(500, e.what());
  } catch (...) {
    w.Fail(500, "http: handler failed");
  }
  try {
    w.Finish();
  } catch (...) {
    w.close_ = true;
  }
  if (!w.stream_) return;
  if (broken_ || closing_) {
    w.endStream();
    return;
  }
  std::weak_ptr<Conn> weak = weak_from_this();
  try {
    w.ping_ = w.stream_->PingInterval();
    w.nonblocking_stream_ = w.stream_->NonBlocking();
    w.stream_->Attach([weak] {
      if (auto c = weak.lock()) c->wake();
    });
  } catch (...) {
    w.endStream();
    w.close_ = true;
  }
}

asio::awaitable<void> Conn::Run() {
  try {
    co_await serveLoop();
  } catch (...) {
  }
  error_code ec;
  sock_.close(ec);
  ping_timer_.cancel();
  deadline_timer_.cancel();
  srv_->removeConn(this);
}

void Conn::setDeadline(Clock::time_point d) {
  deadline_ = d;
  timed_out_ = false;
  if (d >= armed_) return;
  armed_ = d;
  deadline_timer_.expires_at(d);
  deadline_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec) return;  // re-armed earlier, or the connection is closing
    self->armed_ = kNever;
    if (self->deadline_ == kNever) return;
    if (Clock::now() < self->deadline_) {
      self->setDeadline(self->deadline_);
      return;
    }
    self->timed_out_ = true;
    error_code ignored;
    self->sock_.cancel(ignored);
  });
}

asio::awaitable<void> Conn::writeSimple(std::string_view text) {
  // Most answers fit the socket's buffer: sent right here, without a round through the loop.
  while (!text.empty()) {
    ssize_t r = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      text.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    broken_ = true;
    co_return;
  }
  if (text.empty()) co_return;
  error_code ec;
  co_await asio::async_write(sock_, asio::buffer(text.data(), text.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) broken_ = true;
}

asio::awaitable<error_code> Conn::readHeader() {
  for (;;) {
    error_code ec;
    if (buf_.size() > 0) {
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec != bhttp::error::need_more) {
        if (ec || parser_->is_header_done()) co_return ec;
        if (used > 0) continue;
      }
    }
    size_t n = co_await sock_.async_read_some(buf_.prepare(8192),
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return timed_out_ ? beast::error::timeout : ec;
    buf_.commit(n);
  }
}

asio::awaitable<void> Conn::lingerClose() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  setDeadline(Clock::now() + kLinger);
  for (;;) {
    buf_.clear();
    co_await sock_.async_read_some(buf_.prepare(16 * 1024),
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

asio::awaitable<bool> Conn::drainBody(Clock::time_point deadline) {
  auto scratch = std::make_unique<char[]>(16 * 1024);
  uint64_t drained = 0;
  if (deadline == kNever) deadline = Clock::now() + std::chrono::seconds(10);
  setDeadline(deadline);
  while (!parser_->is_done()) {
    auto& body = parser_->get().body();
    body.data = scratch.get();
    body.size = 16 * 1024;
    body.more = true;
    error_code ec;
    co_await bhttp::async_read_some(sock_, buf_, *parser_,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return false;
    drained += 16 * 1024 - body.size;
    if (drained > kMaxDrain) co_return false;
  }
  setDeadline(kNever);
  co_return true;
}

asio::awaitable<void> Conn::sendFile(int file_fd, uint64_t size) {
  off_t off = 0;
  uint64_t left = size;
  while (left > 0 && !broken_) {
    ssize_t r =
        ::sendfile(fd_, file_fd, &off, static_cast<size_t>(std::min<uint64_t>(left, 1 << 30)));
    if (r > 0) {
      left -= static_cast<uint64_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      error_code ec;
      co_await sock_.async_wait(tcp::socket::wait_write,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) broken_ = true;
      continue;
    }
    // The file ended early or the connection broke: the promised length cannot be kept.
    broken_ = true;
  }
}

void Conn::watchClient() {
  sock_.async_read_some(asio::buffer(watch_buf_),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (ec) {
                            self->client_gone_ = true;
                            self->feedStep();
                            return;
                          }
                          self->watchClient();  // bytes from the client during a stream are ignored
                        });
}

asio::awaitable<void> Conn::runStream(std::shared_ptr<EventSource> src,
                                      std::chrono::milliseconds ping, bool nonblocking) {
  feed_ = std::make_unique<Feed>();
  feed_->src = std::move(src);
  feed_->ping = ping;
  feed_->nonblocking = nonblocking;
  feed_->last_out = Clock::now();
  feed_end_timer_.expires_at(kNever);
  watchClient();
  feedArmPing();
  // Posted, so that the wait below is in place before anything can end the stream.
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->feedStep(); });
  error_code ec;
  while (!feed_->closed) {
    co_await feed_end_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void Conn::feedStep() {
  if (!feed_ || feed_->ended || feed_->on_worker) return;
  Feed& f = *feed_;
  for (;;) {
    if (broken_ || client_gone_ || closing_) break;
    if (f.write_waiting) return;  // the socket's readiness brings us back
    if (f.source_done) break;     // and everything is written
    bool poll = wake_pending_.exchange(false);
    bool ping = !poll && f.ping.count() > 0 && Clock::now() >= f.last_out + f.ping;
    if (!poll && !ping) return;
    if (!poll) f.last_out = Clock::now();
    if (!f.nonblocking) {
      f.on_worker = true;
      f.job_poll = poll;
      srv_->submitFeedJob(shared_from_this());
      return;
    }
    feed_out_.clear();
    bool more = true;
    try {
      if (poll) {
        more = f.src->Poll(feed_out_);
      } else {
        f.src->Ping(feed_out_);
      }
    } catch (...) {
      more = !poll;
    }
    feedOutput(poll, more, feed_out_);
  }
  feedEnd();
}

void Conn::feedOutput(bool polled, bool more, std::string_view out) {
  Feed& f = *feed_;
  if (!out.empty()) {
    char size_line[32];
    int n = snprintf(size_line, sizeof size_line, "%zx\r\n", out.size());
    f.pending.append(size_line, static_cast<size_t>(n));
    f.pending.append(out);
    f.pending.append("\r\n");
    if (polled) f.last_out = Clock::now();
  }
  if (polled && !more) {
    f.source_done = true;
    if (!broken_ && !client_gone_ && !closing_) f.pending.append("0\r\n\r\n");
  }
  if (!f.write_waiting) feedSend();
}

void Conn::feedSend() {
  Feed& f = *feed_;
  while (f.pending_off < f.pending.size() && !broken_) {
    ssize_t r = ::send(fd_, f.pending.data() + f.pending_off, f.pending.size() - f.pending_off,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      f.pending_off += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      f.write_waiting = true;
      sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
        Feed& f = *self->feed_;
        f.write_waiting = false;
        if (f.ended) return;
        if (ec) self->broken_ = true;
        self->feedSend();
        self->feedStep();
      });
      return;
    }
    broken_ = true;
  }
  f.pending.clear();
  f.pending_off = 0;
}

void Conn::feedArmPing() {
  Feed& f = *feed_;
  if (f.ping.count() <= 0 || f.ended) return;
  // Re-armed only when it fires, not after every event: most events then touch no timer.
  auto now = Clock::now();
  auto at = f.last_out + f.ping;
  if (at <= now) at = now + f.ping;
  ping_timer_.expires_at(at);
  ping_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->feed_->ended) return;
    self->feedStep();
    self->feedArmPing();
  });
}

void Conn::feedEnd() {
  Feed& f = *feed_;
  f.ended = true;
  ping_timer_.cancel();
  auto resume = [self = shared_from_this()] {
    self->feed_->closed = true;
    self->feed_end_timer_.cancel();
  };
  if (f.nonblocking) {
    try {
      f.src->Close();
    } catch (...) {
    }
    asio::post(sock_.get_executor(), std::move(resume));
    return;
  }
  asio::post(srv_->pool, [self = shared_from_this(), resume = std::move(resume)]() mutable {
    try {
      self->feed_->src->Close();
    } catch (...) {
    }
    asio::post(self->sock_.get_executor(), std::move(resume));
  });
}

void Conn::onReady() {
  if (!feed_ || feed_->ended) return;
  Feed& f = *feed_;
  if (f.job_done.exchange(false)) {
    f.on_worker = false;
    if (!broken_ && !client_gone_ && !closing_) feedOutput(f.job_poll, f.job_more, f.job_out);
  }
  feedStep();
}

void Conn::runFeedJob() {
  Feed& f = *feed_;
  f.job_out.clear();
  f.job_more = true;
  try {
    if (f.job_poll) {
      f.job_more = f.src->Poll(f.job_out);
    } else {
      f.src->Ping(f.job_out);
    }
  } catch (...) {
    f.job_more = !f.job_poll;
  }
  f.job_done = true;
  loop_->schedule(shared_from_this());
}

void Loop::schedule(std::shared_ptr<Conn> c) {
  std::lock_guard lock(ready_mu);
  ready.push_back(std::move(c));
  if (drain_posted) return;
  drain_posted = true;
  asio::post(ioc, [this] { drain(); });
}

void Loop::drain() {
  {
    std::lock_guard lock(ready_mu);
    draining.swap(ready);
    drain_posted = false;
  }
  for (auto& c : draining) c->onReady();
  draining.clear();
}

void Core::submitFeedJob(std::shared_ptr<Conn> c) {
  std::lock_guard lock(feed_mu);
  feed_jobs.push_back(std::move(c));
  if (feed_runners >= max_feed_runners) return;
  feed_runners++;
  asio::post(pool, [this] { runFeedJobs(); });
}

void Core::runFeedJobs() {
  for (;;) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(feed_mu);
      if (feed_jobs.empty()) {
        feed_runners--;
        return;
      }
      c = std::move(feed_jobs.front());
      feed_jobs.pop_front();
    }
    c->runFeedJob();
  }
}

asio::awaitable<Conn::Outcome> Conn::handleRequest(Clock::time_point read_deadline) {
  Outcome o;
  RequestImpl req(this, parser_->get(), read_deadline);
  if (!req.ParseTarget()) {
    co_await writeSimple(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n400 Bad Request");
    co_return o;
  }
  if (auto expect = req.Header().Get("Expect");
      expect && !wire::EqualFold(*expect, "100-continue")) {
    co_await writeSimple(
        "HTTP/1.1 417 Expectation Failed\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n417 Expectation Failed");
    co_return o;
  }

  // A request without a body whose handler never blocks is served right here; anything else
  // goes to a worker (reading a body may wait on the client).
  bool run_inline = false;
  if (parser_->is_done()) {
    try {
      run_inline = srv_->handler.RunsInline(req);
    } catch (...) {
    }
  }
  ResponseImpl w(this, &req, parser_->keep_alive() && !srv_->shutting_down, run_inline);
  if (run_inline) {
    runHandler(req, w);
  } else {
    co_await onWorker([&] { runHandler(req, w); });
  }
  o.close = w.close_ || broken_ || closing_;
  o.stream = std::move(w.stream_);
  o.ping = w.ping_;
  o.nonblocking = w.nonblocking_stream_;
  o.on_finish = std::move(w.on_finish_);
  // The answer is complete once the handler has returned; its callbacks are queued before
  // its bytes go out, so a client that sends its next request after reading this answer
  // finds them queued ahead of that request's.
  if (!o.stream) {
    finish(std::move(o.on_finish));
    o.on_finish.clear();
  }
  if (!w.out.empty() && !broken_) co_await writeSimple(w.out);
  if (w.file_fd_ >= 0 && !broken_) co_await sendFile(w.file_fd_, w.file_size_);
  o.close = o.close || w.close_ || broken_ || closing_;
  co_return o;
}

asio::awaitable<void> Conn::serveLoop() {
  const ServerOptions& opt = srv_->opt;
  bool first = true;
  for (;;) {
    Clock::time_point start = first ? accepted_ : Clock::now();
    auto header_deadline =
        opt.read_header_timeout.count() > 0 ? start + opt.read_header_timeout : kNever;
    auto read_deadline = opt.read_timeout.count() > 0 ? start + opt.read_timeout : kNever;
    if (buf_.size() == 0) {
      // Waiting for the first byte of a request: the connection is idle.
      Clock::time_point wait_deadline = std::min(header_deadline, read_deadline);
      if (!first) {
        if (srv_->shutting_down) co_return;
        auto idle = opt.idle_timeout.count() > 0 ? opt.idle_timeout : opt.read_timeout;
        wait_deadline = idle.count() > 0 ? Clock::now() + idle : kNever;
      }
      setDeadline(wait_deadline);
      idle_ = true;
      error_code ec;
      size_t n = co_await sock_.async_read_some(buf_.prepare(4096),
                                                asio::redirect_error(asio::use_awaitable, ec));
      idle_ = false;
      if (ec || closing_) co_return;
      buf_.commit(n);
      if (!first) {
        start = Clock::now();
        header_deadline =
            opt.read_header_timeout.count() > 0 ? start + opt.read_header_timeout : kNever;
        read_deadline = opt.read_timeout.count() > 0 ? start + opt.read_timeout : kNever;
      }
    }
    first = false;

    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(opt.max_header_bytes, std::numeric_limits<uint32_t>::max())));
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    setDeadline(std::min(header_deadline, read_deadline));
    error_code ec = co_await readHeader();
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await writeSimple(
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
        co_await lingerClose();
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await writeSimple(
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request");
        co_await lingerClose();
      }
      co_return;
    }
    setDeadline(kNever);
    served_any_ = true;

    Outcome o = co_await handleRequest(read_deadline);
    if (o.stream) {
      // The request is done with; an open stream keeps only what it needs.
      parser_.reset();
      buf_ = beast::flat_buffer();
      co_await runStream(std::move(o.stream), o.ping, o.nonblocking);
    }
    finish(std::move(o.on_finish));
    if (!parser_) co_return;  // after a stream: a pending read watched the client, no reuse
    if (o.close || broken_ || closing_) {
      if (!parser_->is_done() && !broken_) co_await lingerClose();
      co_return;
    }
    if (!parser_->is_done() && !co_await drainBody(read_deadline)) {
      co_await lingerClose();
      co_return;
    }
    parser_.reset();
    if (buf_.size() == 0) buf_.shrink_to_fit();
  }
}

asio::awaitable<void> Core::acceptLoop(std::shared_ptr<tcp::acceptor> acc, std::string addr,
                                       std::shared_ptr<ServeState> state) {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    error_code ec;
    Loop& loop = nextLoop();  // connections are spread over the loops in turn
    tcp::socket sock =
        co_await acc->async_accept(loop.ioc, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      {
        std::lock_guard lock(mu);
        if (stopped || ec == asio::error::operation_aborted) break;
      }
      // Running out of descriptors or memory passes; wait and retry instead of failing.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec == asio::error::interrupted || ec.value() == ENFILE) {
        asio::steady_timer t(acc->get_executor(), backoff);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      std::lock_guard lock(mu);
      if (state->error.empty()) state->error = "accept tcp " + addr + ": " + ec.message();
      break;
    }
    backoff = std::chrono::milliseconds(5);
    startConn(&loop, std::move(sock));
  }
  std::lock_guard lock(mu);
  state->running--;
  cv.notify_all();
}

void Core::startConn(Loop* loop, tcp::socket sock) {
  auto c = std::make_shared<Conn>(this, loop, std::move(sock));
  {
    std::lock_guard lock(mu);
    if (closed) return;
    conns.insert(c.get());
  }
  asio::co_spawn(
      c->executor(), [c]() -> asio::awaitable<void> { co_await c->Run(); }, asio::detached);
}

void Core::removeConn(Conn* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
  cv.notify_all();
}

void Core::closeAcceptors() {
  std::vector<std::shared_ptr<tcp::acceptor>> accs;
  {
    std::lock_guard lock(mu);
    accs.swap(acceptors);
  }
  for (auto& acc : accs) {
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(acc->get_executor(), [acc, &done] {
      error_code ec;
      acc->close(ec);
      done.set_value();
    });
    fut.wait();
  }
}

}  // namespace

struct Server::Impl : Core {
  using Core::Core;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {
  // Writes to a vanished client must fail with EPIPE rather than kill the process (sendfile
  // has no flag to suppress the signal).
  signal(SIGPIPE, SIG_IGN);
  // Every open connection (10,000 event streams) is a descriptor.
  raiseFileLimit();
  impl_->start();
}

Server::~Server() {
  Close();
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->conns.empty(); });
  }
  for (auto& l : impl_->loops) {
    l->work.reset();
    l->ioc.stop();
  }
  for (auto& l : impl_->loops) l->thread.join();
  impl_->pool.join();
}

void Server::RegisterOnShutdown(std::function<void()> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->hooks.push_back(std::move(hook));
}

void Server::Serve(Listener& listener) {
  std::vector<int> fds = listener.ReleaseFds();
  std::vector<std::string> addrs = listener.Addrs();
  auto state = std::make_shared<ServeState>();
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) {
      for (int fd : fds) ::close(fd);
      return;
    }
    for (size_t i = 0; i < fds.size(); i++) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      getsockname(fds[i], reinterpret_cast<sockaddr*>(&ss), &len);
      auto acc = std::make_shared<tcp::acceptor>(impl_->nextLoop().ioc);
      error_code ec;
      acc->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fds[i], ec);
      if (ec) {
        ::close(fds[i]);
        continue;
      }
      impl_->acceptors.push_back(acc);
      state->running++;
      std::string addr = i < addrs.size() ? addrs[i] : "?";
      asio::co_spawn(acc->get_executor(), impl_->acceptLoop(acc, addr, state), asio::detached);
    }
  }
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopped || state->running == 0; });
  if (impl_->stopped) return;
  throw Error(state->error.empty() ? "http: listener closed" : state->error);
}

bool Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
    impl_->shutting_down = true;
    hooks.swap(impl_->hooks);
    impl_->cv.notify_all();
  }
  impl_->closeAcceptors();
  for (auto& h : hooks) h();
  auto interval = std::chrono::milliseconds(1);
  {
    std::unique_lock lock(impl_->mu);
    for (;;) {
      for (Conn* c : impl_->conns) {
        if (c->idle() && !c->fresh()) c->Abort();
      }
      if (impl_->conns.empty()) return true;
      auto now = Clock::now();
      if (now >= deadline) break;
      impl_->cv.wait_until(lock, std::min(deadline, now + interval));
      interval = std::min(interval * 2, std::chrono::milliseconds(100));
    }
  }
  Close();
  return false;
}

void Server::Close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
    impl_->shutting_down = true;
    impl_->closed = true;
    impl_->cv.notify_all();
  }
  impl_->closeAcceptors();
  std::lock_guard lock(impl_->mu);
  for (Conn* c : impl_->conns) c->Abort();
}

}  // namespace tarvex::http
