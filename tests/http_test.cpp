/*
 * Tests for the HTTP server, its router, listeners and event streams, driven over real loopback
 * sockets with hand-written HTTP text. TestServer binds a free port, runs Server::Serve on its own
 * thread and closes and joins it when destroyed. The get, post and chunked helpers build raw
 * requests, which RawConn or testing::Do send and parse back into RawResponse. Router cases check
 * dispatch, 404/405 answers and which requests run inline on I/O threads. Server, EventStream,
 * Shutdown and Listen cases check bodies, limits, timeouts, cancellation, file sending, streaming,
 * draining and address parsing.
 */
#include "internal/httpserver/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "tests/support/raw_http.h"

namespace tarvex::http {
namespace {

using testing::RawConn;
using testing::RawResponse;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // generous bound for things that must happen "soon"

// Two I/O threads and four workers. Tests that need every worker held override worker_threads to
// 1, and the multi-stream test relies on connections spreading over both I/O threads.
ServerOptions testOptions() {
  ServerOptions o;
  o.io_threads = 2;
  o.worker_threads = 4;
  return o;
}

// A server on a free loopback port, served on its own thread.
class TestServer {
 public:
  // Port 0 lets the kernel choose a free port. addr_ is read from the listener before the serving
  // thread starts, so addr() is usable as soon as construction ends. Anything Serve throws is
  // stored in serve_error_ so that it does not escape the thread and end the process.
  explicit TestServer(Handler h, ServerOptions opt = testOptions())
      : server_(std::move(h), opt), listener_(ListenTCP("127.0.0.1:0")) {
    addr_ = listener_->Addrs().at(0);
    thread_ = std::thread([this] {
      try {
        server_.Serve(*listener_);
      } catch (const std::exception& e) {
        serve_error_ = e.what();
      }
    });
  }
  // join only returns once Serve does, so Close must come first or the destructor would hang.
  ~TestServer() {
    server_.Close();
    thread_.join();
  }
  const std::string& addr() const { return addr_; }
  Server& server() { return server_; }
  // Turns a relative wait into a steady_clock deadline. Tests expect true when active requests
  // finished in time and false when the deadline passed first.
  bool Shutdown(std::chrono::milliseconds d) {
    return server_.Shutdown(std::chrono::steady_clock::now() + d);
  }
  // Stays empty unless Serve threw. The shutdown test checks it to confirm that Serve ended
  // normally.
  std::string serve_error_;

 private:
  Server server_;
  std::unique_ptr<Listener> listener_;
  std::string addr_;
  std::thread thread_;
};

// `extra` must be whole header lines, each ending in \r\n. The final \r\n closes the header block,
// and no body follows.
std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// Content-Length is taken from body.size(), and the body follows the blank line unchanged.
std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}

// Each piece becomes a hex size line, the data and a CRLF; "12345" becomes "5\r\n12345\r\n". The
// closing "0\r\n\r\n" is the last chunk with an empty trailer. Pieces must be non-empty, because
// an empty one would write that closing chunk early.
std::string chunked(const std::string& path, const std::vector<std::string>& pieces) {
  std::string s = "POST " + path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (const auto& p : pieces) {
    snprintf(size, sizeof size, "%zx\r\n", p.size());
    s += size + p + "\r\n";
  }
  return s + "0\r\n\r\n";
}

// The Content-Type header is set before WriteHeader, and callers choose the status for error
// answers.
void text(ResponseWriter& w, std::string_view body, int status = 200) {
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(status);
  w.Write(body);
}

// The cases check several behaviours. Query values are decoded and only the first "q" counts;
// "a+b%21" gives "a b!". A quoted cookie is unquoted. A %2F stays inside one segment and is
// decoded into the value "a/b". A literal segment beats the wildcard, also after decoding
// "speci%61l". A 405 lists the allowed methods, with HEAD added for GET. An empty or extra segment
// gets 404.
TEST(Router, MatchesMethodPathAndWildcards) {
  Router r;
  // Each route reports its own name, the {hash} value, the first "q" and cookie "c", with "-" when
  // there is no cookie.
  auto echo = [](std::string name) {
    return [name](Request& req, ResponseWriter& w) {
      text(w, name + " hash=" + std::string(req.PathValue("hash")) + " q=" + req.Query("q") +
                  " c=" + req.Cookie("c").value_or("-"));
    };
  };
  r.Handle("GET", "/v1/blob/{hash}", echo("get"));
  r.Handle("PUT", "/v1/blob/{hash}", echo("put"));
  r.Handle("GET", "/v1/blob/special", echo("special"));
  r.Handle("POST", "/v1/push", echo("push"));
  TestServer s(r.AsHandler());

  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string allow;
  } cases[] = {
      {get("/v1/blob/ab12"), 200, "get hash=ab12 q= c=-", ""},
      {get("/v1/blob/ab12?q=a+b%21&q=2", "Cookie: x=1; c=\"v 1\"\r\n"), 200,
       "get hash=ab12 q=a b! c=v 1", ""},
      {get("/v1/blob/a%2Fb"), 200, "get hash=a/b q= c=-", ""},
      {get("/v1/blob/special"), 200, "special hash= q= c=-", ""},
      {get("/v1/blob/speci%61l"), 200, "special hash= q= c=-", ""},
      {post("/v1/blob/x", ""), 405, "Method Not Allowed\n", "GET, HEAD, PUT"},
      {get("/v1/push"), 405, "Method Not Allowed\n", "POST"},
      {get("/v1/nothing"), 404, "404 page not found\n", ""},
      {get("/v1/blob/"), 404, "404 page not found\n", ""},
      {get("/v1/blob/a/b"), 404, "404 page not found\n", ""},
  };
  // Each case goes over a fresh connection. Every error answer must carry the plain-text type and
  // nosniff header.
  for (const auto& c : cases) {
    RawResponse resp = testing::Do(s.addr(), c.request);
    EXPECT_EQ(resp.status, c.status) << c.request;
    EXPECT_EQ(resp.body, c.body) << c.request;
    EXPECT_EQ(resp.Header("allow"), c.allow) << c.request;
    if (c.status >= 400) {
      EXPECT_EQ(resp.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(resp.Header("x-content-type-options"), "nosniff");
    }
  }

  // HEAD is answered by the GET route, with the length of the body it would have had.
  RawConn c(s.addr());
  // The HEAD is pipelined before a GET on one connection. Read(true) leaves any body unread, as it
  // does after stream heads. The length 20 is that of "get hash=ab12 q= c=-".
  c.Send("HEAD /v1/blob/ab12 HTTP/1.1\r\nHost: t\r\n\r\n" + get("/v1/blob/cd"));
  RawResponse head = c.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "20");
  EXPECT_EQ(c.Read().body, "get hash=cd q= c=-");  // nothing of a body came before it
}

// A request as the router sees it before dispatch: method and target only.
class FakeRequest : public Request {
 public:
  FakeRequest(std::string method, std::string target)
      : method_(std::move(method)), target_(std::move(target)) {}
  std::string_view Method() const override { return method_; }
  std::string_view Target() const override { return target_; }
  const std::string& Path() const override { return target_; }
  const Headers& Header() const override { return headers_; }
  std::string Query(std::string_view) const override { return ""; }
  std::optional<std::string> Cookie(std::string_view) const override { return std::nullopt; }
  const std::string& RemoteAddr() const override { return target_; }
  void SetBodyLimit(uint64_t) override {}
  size_t ReadBody(char*, size_t) override { return 0; }
  bool Cancelled() const override { return false; }

 private:
  std::string method_, target_;
  Headers headers_;
};

// The cases check several rules. HEAD follows its GET route, and a query string is ignored.
// Percent escapes are decoded before matching. A POST on a path with an inline GET does not run
// inline. Requests the router answers itself (404, or 405 such as DELETE /readyz) run inline.
// Absolute-form targets are judged by their path. The router and its AsHandler result must agree
// on every case.
TEST(Router, KnowsWhichRequestsRunInline) {
  Router r;
  auto nop = [](Request&, ResponseWriter&) {};
  r.HandleInline("GET", "/healthz", nop);
  r.Handle("GET", "/readyz", nop);
  r.Handle("GET", "/v1/blob/{hash}", nop);
  r.HandleInline("GET", "/v1/blob/fixed", nop);
  r.Handle("POST", "/healthz", nop);
  // A blocking route whose handler decides per request (a nested router, for one).
  r.Handle("GET", "/v1/mixed",
           Handler(nop, [](const Request& q) { return q.Target().ends_with("?cheap"); }));
  Handler h = r.AsHandler();
  struct Case {
    const char* method;
    const char* target;
    bool runs_inline;
  } cases[] = {
      {"GET", "/healthz", true},         {"HEAD", "/healthz", true},
      {"GET", "/healthz?x=1", true},     {"GET", "/heal%74hz", true},
      {"POST", "/healthz", false},       {"GET", "/readyz", false},
      {"GET", "/v1/blob/ab", false},     {"GET", "/v1/blob/fixed", true},
      {"GET", "/nothing", true},         {"DELETE", "/readyz", true},
      {"GET", "/v1/mixed", false},       {"GET", "/v1/mixed?cheap", true},
      {"GET", "http://h/healthz", true}, {"GET", "http://h/readyz", false},
  };
  for (const auto& c : cases) {
    FakeRequest req(c.method, c.target);
    EXPECT_EQ(r.RunsInline(req), c.runs_inline) << c.method << " " << c.target;
    EXPECT_EQ(h.RunsInline(req), c.runs_inline) << c.method << " " << c.target;
  }
  // Wrapping keeps the classification; a plain lambda knows of no inline route.
  EXPECT_TRUE(h.WrappedBy(nop).RunsInline(FakeRequest("GET", "/healthz")));
  EXPECT_FALSE(Handler(nop).RunsInline(FakeRequest("GET", "/healthz")));
}

// Tells apart the thread that served an answer, so a test can see whether it ran on the worker or
// elsewhere.
std::string threadTag() {
  return std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

TEST(Server, InlineRoutesAnswerWhileEveryWorkerIsBusy) {
  std::promise<std::string> blocked_on;
  std::promise<void> release;
  auto released = release.get_future().share();
  Router r;
  // The handler reports its thread, then holds the worker until the test sets `release`.
  r.Handle("GET", "/block", [&](Request&, ResponseWriter& w) {
    blocked_on.set_value(threadTag());
    released.wait();
    text(w, "unblocked");
  });
  r.HandleInline("GET", "/healthz", [](Request&, ResponseWriter& w) { text(w, "ok"); });
  r.HandleInline("GET", "/thread", [](Request&, ResponseWriter& w) { text(w, threadTag()); });
  r.HandleInline("POST", "/thread",
                 [](Request& q, ResponseWriter& w) { text(w, threadTag() + " " + q.ReadAll()); });
  r.HandleInline("GET", "/throw", [](Request&, ResponseWriter&) { throw Error("inline failure"); });
  r.HandleInline("GET", "/late", [](Request&, ResponseWriter& w) {
    w.Write(std::string(200000, 'x'));  // past the buffered size: framing has begun
    throw Error("too late");
  });
  // A Flush between two writes in an inline handler still yields one whole body of 200000 bytes:
  // 100000 'a' followed by 100000 'b'.
  r.HandleInline("GET", "/big", [](Request&, ResponseWriter& w) {
    w.Write(std::string(100000, 'a'));
    w.Flush();
    w.Write(std::string(100000, 'b'));
  });
  ServerOptions opt = testOptions();
  // With a single worker, /block occupies every worker.
  opt.worker_threads = 1;
  TestServer s(r.AsHandler(), opt);

  // Frees the worker even when a check below fails, so that the server can stop.
  std::once_flag released_once;
  auto unblock = [&] { std::call_once(released_once, [&] { release.set_value(); }); };
  // The null shared_ptr's deleter runs unblock on any exit from the test, including an ASSERT
  // return. call_once keeps set_value from running twice, which would throw std::future_error.
  std::shared_ptr<void> guard(nullptr, [&](void*) { unblock(); });
  RawConn busy(s.addr());
  busy.Send(get("/block"));
  auto worker = blocked_on.get_future();
  // The test waits until the worker is inside /block, so the requests below really meet a busy
  // server.
  ASSERT_EQ(worker.wait_for(kWait), std::future_status::ready);
  std::string worker_tag = worker.get();

  // The only worker is held; inline routes and the router's own answers still come, several on
  // one kept-alive connection.
  RawConn c(s.addr());
  // Seven requests are pipelined on one connection and their answers are read in order. DELETE
  // /thread gets 405 because only GET and POST are registered, so Allow reads "GET, HEAD, POST".
  c.Send(get("/healthz") + get("/nothing") + "DELETE /thread HTTP/1.1\r\nHost: t\r\n\r\n" +
         get("/throw") + get("/late") + get("/big") + get("/thread"));
  EXPECT_EQ(c.Read().body, "ok");
  EXPECT_EQ(c.Read().status, 404);
  RawResponse not_allowed = c.Read();
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_EQ(not_allowed.Header("allow"), "GET, HEAD, POST");
  RawResponse failed = c.Read();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "inline failure\n");
  // Nothing of an inline answer has left before the handler returns, so even a failure after
  // a large write is a clean 500.
  RawResponse late = c.Read();
  EXPECT_EQ(late.status, 500);
  EXPECT_EQ(late.body, "too late\n");
  RawResponse big = c.Read();
  ASSERT_EQ(big.body.size(), 200000u);
  EXPECT_EQ(big.body.substr(99999, 2), "ab");
  // /thread ran on an I/O thread, so its tag differs from the held worker's.
  EXPECT_NE(c.Read().body, worker_tag);

  unblock();
  EXPECT_EQ(busy.Read().body, "unblocked");
  // A request with a body never runs on an I/O thread: reading it may wait on the client.
  busy.Send(post("/thread", "hi"));
  EXPECT_EQ(busy.Read().body, worker_tag + " hi");
}

// What OnFinish records (the access log) follows the order in which the client saw the answers,
// whichever thread served them.
TEST(Server, FinishCallbacksFollowTheOrderOfAnswers) {
  // Each round sends a worker request and then an inline one, each on a new connection, and waits
  // for each answer. The client therefore sees "wi" fifty times. OnFinish callbacks append under
  // mu, and cv wakes the final wait.
  std::mutex mu;
  std::string order;
  std::condition_variable cv;
  auto record = [&](char tag) {
    return [&, tag](Request&, ResponseWriter& w) {
      w.OnFinish([&, tag] {
        std::lock_guard l(mu);
        order.push_back(tag);
        cv.notify_all();
      });
      text(w, "ok");
    };
  };
  Router r;
  r.Handle("GET", "/worker", record('w'));
  r.HandleInline("GET", "/inline", record('i'));
  TestServer s(r.AsHandler());
  std::string want;
  for (int i = 0; i < 50; i++) {
    for (const char* path : {"/worker", "/inline"}) {
      RawConn c(s.addr());  // a fresh connection may land on either I/O thread
      c.Send(get(path));
      c.Read();
    }
    want += "wi";
  }
  std::unique_lock l(mu);
  // If the wait times out, the comparison still runs and reports what did arrive.
  cv.wait_for(l, kWait, [&] { return order.size() == want.size(); });
  EXPECT_EQ(order, want);
}

// The expected peer address is the client socket's own ip:port from getsockname. Path comes back
// decoded ("%20" becomes a space) and without the query.
TEST(Server, RemoteAddrAndBadRequests) {
  TestServer s([](Request& r, ResponseWriter& w) { text(w, r.RemoteAddr() + " " + r.Path()); });
  RawConn c(s.addr());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len);
  c.Send(get("/a%20b?x=1"));
  EXPECT_EQ(c.Read().body, "127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + " /a b");

  // HTTP/1.0 without keep-alive: the answer says so and the connection ends.
  RawConn old(s.addr());
  old.Send("GET /old HTTP/1.0\r\n\r\n");
  RawResponse r10 = old.Read();
  // Only the suffix is checked, since the body starts with the client's variable address and port.
  EXPECT_EQ(r10.body.substr(r10.body.size() - 5), " /old");
  EXPECT_EQ(r10.Header("connection"), "close");
  EXPECT_TRUE(old.Closed());

  // A malformed percent escape and a garbage request line each get 400, and the connection closes.
  for (std::string bad : {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "NOT HTTP AT ALL\r\n\r\n"}) {
    RawConn b(s.addr());
    b.Send(bad);
    RawResponse r = b.Read();
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(b.Closed());
  }
}

// Each body contains a complete GET /evil. The server must skip a body the handler never read, so
// that the fake request is not served and the connection stays open, which shows as no Connection
// header.
TEST(Server, UnreadBodyDoesNotCorruptNextRequest) {
  Router r;
  r.Handle("POST", "/ignore", [](Request&, ResponseWriter& w) { text(w, "ignored"); });
  r.Handle("GET", "/next", [](Request&, ResponseWriter& w) { text(w, "next"); });
  TestServer s(r.AsHandler());
  // Bodies that look like requests themselves, sent pipelined with the next request.
  std::string fake = get("/evil");
  for (const std::string& first : {post("/ignore", fake), chunked("/ignore", {fake, fake})}) {
    RawConn c(s.addr());
    c.Send(first + get("/next"));
    RawResponse a = c.Read();
    EXPECT_EQ(a.body, "ignored");
    EXPECT_EQ(a.Header("connection"), "");
    EXPECT_EQ(c.Read().body, "next");
  }

  // A body too large to drain ends the connection after the answer.
  RawConn c(s.addr());
  // The 1 MiB body is sent from another thread, because the server may answer and close before
  // reading it all. Send may then block or fail, which is why its exceptions are swallowed.
  std::string big(1 << 20, 'x');
  std::thread sender([&] {
    try {
      c.Send(post("/ignore", big));
    } catch (...) {
    }
  });
  RawResponse a = c.Read();
  EXPECT_EQ(a.body, "ignored");
  EXPECT_EQ(a.Header("connection"), "close");
  EXPECT_TRUE(c.Closed());
  sender.join();
}

// Both routes cap the body at 10 bytes. Exactly 10 passes and 11 fails, for Content-Length and for
// chunked bodies summed across chunks. /escape lets BodyTooLarge leave the handler, and the server
// still answers 413 with its message. Every 413 closes the connection.
TEST(Server, BodyLimit) {
  Router r;
  r.Handle("POST", "/catch", [](Request& req, ResponseWriter& w) {
    req.SetBodyLimit(10);
    try {
      text(w, std::to_string(req.ReadAll().size()));
    } catch (const BodyTooLarge& e) {
      PlainError(w, 413, e.what());
    }
  });
  r.Handle("POST", "/escape", [](Request& req, ResponseWriter& w) {
    req.SetBodyLimit(10);
    text(w, req.ReadAll());
  });
  TestServer s(r.AsHandler());
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {post("/catch", std::string(10, 'a')), 200, "10"},
      {post("/catch", std::string(11, 'a')), 413, "http: request body too large\n"},
      {post("/catch", std::string(100000, 'a')), 413, "http: request body too large\n"},
      {chunked("/catch", {"12345", "67890"}), 200, "10"},
      {chunked("/catch", {"12345", "678901"}), 413, "http: request body too large\n"},
      {post("/escape", std::string(11, 'a')), 413, "http: request body too large\n"},
  };
  for (const auto& c : cases) {
    RawConn conn(s.addr());
    conn.Send(c.request);
    RawResponse resp = conn.Read();
    EXPECT_EQ(resp.status, c.status) << c.request.substr(0, 60);
    EXPECT_EQ(resp.body, c.body) << c.request.substr(0, 60);
    if (c.status == 413) {
      EXPECT_EQ(resp.Header("connection"), "close");
    }
  }
}

// Reads the body in small pieces and answers its length and a checksum.
void sumBody(Request& req, ResponseWriter& w) {
  char buf[7000];
  uint64_t total = 0, sum = 0;
  for (size_t n; (n = req.ReadBody(buf, sizeof buf)) > 0;) {
    for (size_t i = 0; i < n; i++) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
    total += n;
  }
  text(w, std::to_string(total) + " " + std::to_string(sum));
}

// This computes the same rolling sum over the whole string. It also treats bytes as unsigned, so
// values above 127 hash alike on both sides.
std::string expectedSum(const std::string& s) {
  uint64_t sum = 0;
  for (unsigned char ch : s) sum = sum * 31 + ch;
  return std::to_string(s.size()) + " " + std::to_string(sum);
}

// The 24 MiB body is sent once with Content-Length and once as 384 chunks of 64 KiB. Send runs on
// its own thread, so reading the answer does not wait for the whole upload to be accepted.
TEST(Server, StreamsLargeBodiesBothWays) {
  Router r;
  r.Handle("POST", "/sum", sumBody);
  r.Handle("GET", "/big", [](Request&, ResponseWriter& w) {
    // Four hundred writes of 10000 bytes make 4,000,000 bytes with no length set, so the answer is
    // chunked. The last piece is 'a' + 399 % 26, which is 'a' + 9.
    std::string piece(10000, '\0');
    for (int i = 0; i < 400; i++) {
      std::fill(piece.begin(), piece.end(), static_cast<char>('a' + i % 26));
      w.Write(piece);
    }
  });
  TestServer s(r.AsHandler());

  std::string body;
  for (int i = 0; i < (24 << 20); i++) body.push_back(static_cast<char>(i * 7 + i / 4096));
  std::vector<std::string> pieces;
  for (size_t off = 0; off < body.size(); off += 65536) pieces.push_back(body.substr(off, 65536));
  for (const std::string& req : {post("/sum", body), chunked("/sum", pieces)}) {
    RawConn c(s.addr());
    std::thread sender([&] { c.Send(req); });
    RawResponse resp = c.Read();
    sender.join();
    EXPECT_EQ(resp.body, expectedSum(body));
  }

  RawResponse big = testing::Do(s.addr(), get("/big"));
  EXPECT_TRUE(big.chunked);
  ASSERT_EQ(big.body.size(), 4000000u);
  EXPECT_EQ(big.body[0], 'a');
  EXPECT_EQ(big.body[3999999], static_cast<char>('a' + 399 % 26));
}

// The first connection gets the interim "100 Continue" before it sends its body. /reject answers
// without reading the body, so no 100 is sent and the connection closes instead of waiting for a
// body that never comes.
TEST(Server, ExpectContinue) {
  Router r;
  r.Handle("POST", "/sum", sumBody);
  r.Handle("POST", "/reject", [](Request&, ResponseWriter& w) { PlainError(w, 403, "no"); });
  TestServer s(r.AsHandler());

  RawConn c(s.addr());
  c.Send("POST /sum HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadStatusLine(), "HTTP/1.1 100 Continue");
  c.Send("hello");
  EXPECT_EQ(c.Read().body, expectedSum("hello"));

  // Refused without reading: no 100, and the body the client holds back cannot follow.
  RawConn d(s.addr());
  d.Send("POST /reject HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  RawResponse resp = d.Read();
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(resp.Header("connection"), "close");
  EXPECT_TRUE(d.Closed());
}

// The file is 3 MiB plus 17 bytes, each byte i % 251. It is served with SendFile, and both GET and
// HEAD must report its full size as Content-Length.
TEST(Server, SendFile) {
  char path[] = "/tmp/http_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content;
  for (int i = 0; i < 3 * 1024 * 1024 + 17; i++) content.push_back(static_cast<char>(i % 251));
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  std::string file = path;
  TestServer s([&](Request&, ResponseWriter& w) {
    int f = open(file.c_str(), O_RDONLY);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.SendFile(f, content.size());
    close(f);  // the writer keeps its own descriptor
  });
  RawConn c(s.addr());
  c.Send(get("/f"));
  RawResponse resp = c.Read();
  EXPECT_EQ(resp.Header("content-length"), std::to_string(content.size()));
  // EXPECT_TRUE is used so that a mismatch does not print two 3 MiB strings.
  EXPECT_TRUE(resp.body == content);
  c.Send("HEAD /f HTTP/1.1\r\nHost: t\r\n\r\n" + get("/f"));
  RawResponse head = c.Read(true);
  EXPECT_EQ(head.Header("content-length"), std::to_string(content.size()));
  EXPECT_TRUE(c.Read().body == content);
  unlink(path);
}

// A throw before anything is sent becomes a 500 whose body is the message plus a newline. After
// 200000 bytes have gone out, the connection is cut, and Do throws for lack of a complete answer.
TEST(Server, HandlerErrors) {
  Router r;
  r.Handle("GET", "/throw", [](Request&, ResponseWriter&) { throw Error("database is locked"); });
  r.Handle("GET", "/late", [](Request&, ResponseWriter& w) {
    w.Write(std::string(200000, 'x'));
    throw Error("too late");
  });
  TestServer s(r.AsHandler());
  RawResponse resp = testing::Do(s.addr(), get("/throw"));
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "database is locked\n");
  EXPECT_EQ(resp.Header("content-type"), "text/plain; charset=utf-8");
  // Once part of the answer went out, the connection is cut: no complete answer arrives.
  EXPECT_ANY_THROW(testing::Do(s.addr(), get("/late")));
}

// The test checks four limits. An 8000-byte header over the 4096 limit gets 431 and a close. A
// request line alone is dropped after the 200 ms header timeout. A kept-alive connection idle past
// 400 ms is closed. A body stalled at 2 of 10 bytes makes ReadAll throw "i/o timeout", which the
// handler answers with status 400.
TEST(Server, HeaderLimitAndTimeouts) {
  ServerOptions opt = testOptions();
  opt.max_header_bytes = 4096;
  opt.read_header_timeout = 200ms;
  opt.read_timeout = 400ms;
  TestServer s(
      [](Request& r, ResponseWriter& w) {
        try {
          text(w, std::to_string(r.ReadAll().size()));
        } catch (const Error& e) {
          text(w, e.what(), 400);
        }
      },
      opt);
  RawConn big(s.addr());
  big.Send(get("/", "X-Big: " + std::string(8000, 'a') + "\r\n"));
  RawResponse resp = big.Read();
  EXPECT_EQ(resp.status, 431);
  EXPECT_TRUE(big.Closed());

  RawConn slow_header(s.addr());
  slow_header.Send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(slow_header.Closed());

  RawConn kept(s.addr());  // idle between requests longer than the read timeout: closed
  kept.Send(get("/"));
  EXPECT_EQ(kept.Read().status, 200);
  EXPECT_TRUE(kept.Closed());

  RawConn slow_body(s.addr());
  slow_body.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab");
  resp = slow_body.Read();
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, "i/o timeout");
}

// The client connection is destroyed at the end of the inner scope, only after the handler has
// started. The handler polls Cancelled every 5 ms, and it must see cancellation within kWait.
TEST(Server, CancelledWhenClientLeaves) {
  std::promise<void> started, saw_cancel;
  TestServer s([&](Request& r, ResponseWriter&) {
    started.set_value();
    while (!r.Cancelled()) std::this_thread::sleep_for(5ms);
    saw_cancel.set_value();
  });
  {
    RawConn c(s.addr());
    c.Send(get("/"));
    ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  }
  EXPECT_EQ(saw_cancel.get_future().wait_for(kWait), std::future_status::ready);
}

// Push queues an event and calls the stored wake function. Poll drains the queue as "data:" lines
// and returns false once the source has ended. Close only counts its calls, so tests can check
// that a source was closed exactly once. mu_ guards every member, since Push runs on test threads
// while Poll and Close run on server threads.
class TestSource : public EventSource {
 public:
  explicit TestSource(std::chrono::milliseconds ping, bool nonblocking = false)
      : ping_(ping), nonblocking_(nonblocking) {}
  bool NonBlocking() const override { return nonblocking_; }
  void Attach(std::function<void()> wake) override {
    std::lock_guard l(mu_);
    wake_ = std::move(wake);
    // Calling wake at once when events are pending or the source is already done means nothing
    // pushed before Attach is missed. Wake runs under mu_, so it must not call back into Poll on
    // the same thread, because the std::mutex is not recursive.
    if (!queue_.empty() || done_) wake_();
  }
  bool Poll(std::string& out) override {
    std::lock_guard l(mu_);
    for (; !queue_.empty(); queue_.pop_front()) out += "data: " + queue_.front() + "\n\n";
    // Events queued before the end are still written to `out` on the call that reports the end.
    return !done_;
  }
  std::chrono::milliseconds PingInterval() const override { return ping_; }
  void Ping(std::string& out) override { out += ": ping\n\n"; }
  void Close() override {
    std::lock_guard l(mu_);
    closes_++;
    cv_.notify_all();
  }
  void Push(std::string ev, bool end = false) {
    std::lock_guard l(mu_);
    // An empty event queues nothing. It is used to end the stream or only to wake it.
    if (!ev.empty()) queue_.push_back(std::move(ev));
    done_ = done_ || end;
    if (wake_) wake_();
  }
  // Returns the close count after waiting up to kWait, or 0 if Close was never called.
  int WaitClosed() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, kWait, [&] { return closes_ > 0; });
    return closes_;
  }

 private:
  const std::chrono::milliseconds ping_;
  const bool nonblocking_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> wake_;
  std::deque<std::string> queue_;
  bool done_ = false;
  int closes_ = 0;
};

// Other paths get a plain-text answer. For /events, the head is written and flushed before
// StartStream, so the client reads it before any event. The source is shared, so the test can keep
// pushing to it.
Handler streamHandler(std::shared_ptr<TestSource> src) {
  return [src](Request& r, ResponseWriter& w) {
    if (r.Path() != "/events") return text(w, "not a stream");
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    w.Flush();
    w.StartStream(src);
  };
}

// Every stream test runs with a source polled on workers and one polled on the I/O thread.
class EventStream : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Sources, EventStream, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NonBlocking" : "OnWorkers"; });

// Pings come every 30 ms. The shutdown hook ends the source, so Shutdown can finish the stream
// with its closing chunk and close the source once.
TEST_P(EventStream, WakePollPingAndShutdown) {
  auto src = std::make_shared<TestSource>(30ms, GetParam());
  ServerOptions opt = testOptions();
  opt.worker_threads = 1;  // an open stream must not hold the only worker
  TestServer s(streamHandler(src), opt);
  s.server().RegisterOnShutdown([src] { src->Push("", true); });
  RawConn c(s.addr());
  c.Send(get("/events"));
  RawResponse head = c.Read(true);
  EXPECT_EQ(head.Header("content-type"), "text/event-stream");
  EXPECT_EQ(head.Header("transfer-encoding"), "chunked");

  // The push comes from a thread the server has never seen, which is joined before the test reads.
  std::thread([src] { src->Push("one"); }).join();
  c.ReadUntil("data: one\n\n");
  c.ReadUntil(": ping\n\n");
  // Another request is served meanwhile by the single worker.
  EXPECT_EQ(testing::Do(s.addr(), get("/x")).status, 200);
  src->Push("two");
  c.ReadUntil("data: two\n\n");

  EXPECT_TRUE(s.Shutdown(kWait));
  c.ReadUntil("0\r\n\r\n");
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(src->WaitClosed(), 1);
}

TEST_P(EventStream, ClientLeavingClosesSource) {
  auto src = std::make_shared<TestSource>(0ms, GetParam());
  TestServer s(streamHandler(src));
  {
    RawConn c(s.addr());
    c.Send(get("/events"));
    c.Read(true);
    src->Push("one");
    c.ReadUntil("data: one\n\n");
  }
  EXPECT_EQ(src->WaitClosed(), 1);
  // After the client has left, neither a later push nor Shutdown may close the source a second
  // time.
  src->Push("late");  // waking a finished stream is harmless
  EXPECT_TRUE(s.Shutdown(kWait));
  EXPECT_EQ(src->WaitClosed(), 1);
}

// One publish to many streams spread over both I/O threads reaches each of them, and a source
// that ends its stream gets the closing chunk out first.
TEST_P(EventStream, OnePublishReachesEveryStream) {
  // Each incoming request takes the next source through the atomic counter. Pushing "news" with
  // end=true must yield the event chunk, its CRLF and then "0\r\n\r\n", followed by a close, on
  // every one of the 200 connections.
  constexpr int kStreams = 200;
  std::vector<std::shared_ptr<TestSource>> srcs;
  for (int i = 0; i < kStreams; i++) srcs.push_back(std::make_shared<TestSource>(0ms, GetParam()));
  std::atomic<size_t> next{0};
  TestServer s([&](Request& r, ResponseWriter& w) { streamHandler(srcs[next++])(r, w); });
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kStreams; i++) {
    conns.push_back(std::make_unique<RawConn>(s.addr()));
    conns.back()->Send(get("/events"));
    conns.back()->Read(true);
  }
  for (auto& src : srcs) src->Push("news", true);
  for (auto& c : conns) {
    c->ReadUntil("data: news\n\n\r\n0\r\n\r\n");
    EXPECT_TRUE(c->Closed());
  }
  for (auto& src : srcs) EXPECT_EQ(src->WaitClosed(), 1);
}

// A client that does not read: output waits for the socket, the source is not polled meanwhile
// (its queue holds what comes), and everything arrives in order once the client reads.
TEST_P(EventStream, SlowClientGetsEverythingInOrder) {
  auto src = std::make_shared<TestSource>(0ms, GetParam());
  TestServer s(streamHandler(src));
  RawConn c(s.addr());
  // The receive buffer is set after connect but before any event, so the server's socket fills
  // long before the 1000 events are done.
  int rcvbuf = 256 * 1024;  // bounded, so that the server's socket fills well before the end
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  c.Send(get("/events"));
  c.Read(true);
  const std::string filler(32 * 1024, 'x');
  // Each event is 32 KiB of 'x' followed by "<i>", so ">\n\n" appears only at an event's end. Each
  // ReadUntil then stops at exactly one event, and ends_with checks that event i arrives i-th.
  auto event = [&](int i) { return filler + "<" + std::to_string(i) + ">"; };
  // 32 MiB: far more than the socket buffers of both ends hold.
  for (int i = 0; i < 1000; i++) src->Push(event(i));
  for (int i = 0; i < 1000; i++) {
    std::string got = c.ReadUntil(">\n\n");
    ASSERT_TRUE(got.ends_with("data: " + event(i) + "\n\n")) << "event " << i;
  }
  src->Push("", true);
  c.ReadUntil("0\r\n\r\n");
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(src->WaitClosed(), 1);
}

// The idle kept-alive connection is closed at once. The busy /slow request is allowed to finish
// and carries Connection: close. Shutdown then returns true, the hook has run, Serve ended without
// error and the port no longer accepts connections.
TEST(Shutdown, WaitsForActiveRequests) {
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool hook_ran = false;
  Router r;
  r.Handle("GET", "/slow", [&](Request&, ResponseWriter& w) {
    started.set_value();
    released.wait();
    text(w, "done");
  });
  r.Handle("GET", "/fast", [](Request&, ResponseWriter& w) { text(w, "fast"); });
  TestServer s(r.AsHandler());
  s.server().RegisterOnShutdown([&] { hook_ran = true; });

  RawConn idle(s.addr());  // a kept-alive connection between requests is closed at once
  idle.Send(get("/fast"));
  idle.Read();
  RawConn busy(s.addr());
  busy.Send(get("/slow"));
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);

  // Shutdown blocks until /slow finishes, and that needs `release` from this thread, so Shutdown
  // runs asynchronously.
  auto result = std::async(std::launch::async, [&] { return s.Shutdown(kWait); });
  EXPECT_TRUE(idle.Closed());
  release.set_value();
  RawResponse resp = busy.Read();
  EXPECT_EQ(resp.body, "done");
  EXPECT_EQ(resp.Header("connection"), "close");
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(hook_ran);
  EXPECT_EQ(s.serve_error_, "");
  EXPECT_THROW(RawConn again(s.addr()), std::exception);  // no longer listening
}

TEST(Shutdown, DeadlinePassesThenCloses) {
  std::promise<void> started, saw_cancel;
  TestServer s([&](Request& r, ResponseWriter&) {
    started.set_value();
    while (!r.Cancelled()) std::this_thread::sleep_for(5ms);
    saw_cancel.set_value();
  });
  RawConn c(s.addr());
  c.Send(get("/"));
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  // The handler never returns by itself, so the 50 ms deadline passes and Shutdown returns false.
  // The server must then cancel the request and close the connection.
  EXPECT_FALSE(s.Shutdown(50ms));
  EXPECT_EQ(saw_cancel.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(c.Closed());
}

// Binding the same address twice must fail with the given message. The bad addresses are a bare
// number, an unclosed bracket, bare colons, a named port and a port above 65535, and each must
// throw Error.
TEST(Listen, Addresses) {
  auto l = ListenTCP("127.0.0.1:0");
  std::string addr = l->Addrs().at(0);
  try {
    ListenTCP(addr);
    ADD_FAILURE() << "second listen on " << addr << " succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "listen tcp " + addr + ": bind: address already in use");
  }
  for (std::string bad : {"8080", "[::1:80", "1:2:3", "127.0.0.1:http", "127.0.0.1:70000"}) {
    EXPECT_THROW(ListenTCP(bad), Error) << bad;
  }

  // ":port" serves IPv4 and IPv6 alike; RemoteAddr shows IPv6 peers in brackets.
  auto any = ListenTCP(":0");
  // The port is the text after the last ':', which works for both plain IPv4 and bracketed IPv6
  // addresses.
  std::string port = any->Addrs().at(0).substr(any->Addrs().at(0).rfind(':') + 1);
  Server server([](Request& r, ResponseWriter& w) { text(w, r.RemoteAddr()); }, testOptions());
  // Serve runs on its own thread until Shutdown makes it return, so join then completes.
  std::thread t([&] { server.Serve(*any); });
  EXPECT_TRUE(testing::Do("127.0.0.1:" + port, get("/")).body.starts_with("127.0.0.1:"));
  bool has_v6 = true;
  try {
    RawConn probe("[::1]:" + port);
  } catch (...) {
    has_v6 = false;
  }
  if (has_v6) {
    EXPECT_TRUE(testing::Do("[::1]:" + port, get("/")).body.starts_with("[::1]:"));
  }
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + kWait));
  t.join();

  // Both addresses are listened on and reported in order, and the test expects "localhost" to be
  // reported as 127.0.0.1.
  auto two = ListenTCPAll({"127.0.0.1:0", "localhost:0"});
  EXPECT_EQ(two->Addrs().size(), 2u);
  EXPECT_TRUE(two->Addrs()[1].starts_with("127.0.0.1:"));
}

}  // namespace
}  // namespace tarvex::http
