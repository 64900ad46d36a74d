// The HTTP/1.1 client and the event-stream reader over plain POSIX sockets.
#include "tests/support/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/error.h"

namespace tarvex::testsupport {

using Clock = std::chrono::steady_clock;

namespace {

// This compares ASCII case-insensitively. Each byte is widened to unsigned char before tolower,
// which keeps bytes above 0x7F valid arguments. Different lengths never match.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// Milliseconds until the deadline, clamped at 0 once it has passed and capped at 2^30 so the value
// fits poll's int timeout.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Trims spaces and tabs at both ends and a carriage return at the end. This serves header values
// and chunk-size lines.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

}  // namespace

namespace detail {

// One TCP connection with a read buffer. Reads wait with poll() until a deadline.
struct Conn {
  // -1 means no socket, and the destructor closes only a real one.
  int fd = -1;
  // buf holds received bytes. Everything before pos has already been consumed.
  std::string buf;
  size_t pos = 0;  // first unread byte of buf
  // Set when recv returned 0 or the peer reset the connection. After that, Fill never reads again.
  bool eof = false;

  ~Conn() {
    if (fd >= 0) ::close(fd);
  }

  // Resolves the host, stripping brackets from an IPv6 literal. It tries each address in resolver
  // order until a connect succeeds within the timeout. The socket stays non-blocking, which is why
  // every read and write waits with poll. If all addresses fail, the thrown error carries the last
  // attempt's errno text.
  static std::unique_ptr<Conn> Dial(const std::string& host, int port, Millis timeout) {
    std::string h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(h.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) throw Error("resolve " + host + ": " + gai_strerror(rc));
    std::string last = "no address";
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      // A non-blocking connect normally reports EINPROGRESS. Writability within the timeout then
      // signals completion, and SO_ERROR tells success from failure.
      if (r != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          r = err == 0 ? 0 : -1;
          errno = err;
        } else {
          // Covers both a poll timeout and a poll failure.
          errno = ETIMEDOUT;
        }
      }
      if (r == 0) {
        int one = 1;
        // Disables Nagle so small request heads go out without delay.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        freeaddrinfo(res);
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        return c;
      }
      last = std::strerror(errno);
      ::close(fd);
    }
    freeaddrinfo(res);
    throw Error("dial " + host + ":" + service + ": " + last);
  }

  size_t Available() const { return buf.size() - pos; }

  // A fully consumed buffer is reset for free. Otherwise, the consumed prefix is erased only after
  // it passes 64 KiB, so bytes are not moved on every read.
  void compact() {
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    } else if (pos > (1 << 16)) {
      buf.erase(0, pos);
      pos = 0;
    }
  }

  // Reads what the socket has. False on timeout; sets eof at the end of the stream.
  bool Fill(Clock::time_point deadline) {
    // After end of stream, Fill reports success without reading, so callers must check eof
    // themselves.
    if (eof) return true;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno != EINTR) throw Error(std::string("poll: ") + std::strerror(errno));
    // Zero means the deadline passed with nothing to read.
    if (r <= 0) return false;
    compact();
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0) {
      // A spurious wakeup is reported as progress, so the caller simply loops.
      if (errno == EAGAIN || errno == EINTR) return true;
      // A reset is treated as an ordinary end of stream rather than an error.
      if (errno == ECONNRESET) {
        eof = true;
        return true;
      }
      throw Error(std::string("recv: ") + std::strerror(errno));
    }
    if (n == 0) {
      eof = true;
      return true;
    }
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  // A complete line (without CRLF/LF), or nullopt on timeout. Throws at EOF before a line.
  std::optional<std::string> Line(Clock::time_point deadline) {
    for (;;) {
      // The search starts at pos, so lines already handed out are never scanned again.
      size_t nl = buf.find('\n', pos);
      if (nl != std::string::npos) {
        std::string line = buf.substr(pos, nl - pos);
        pos = nl + 1;
        // Dropping a trailing CR lets both CRLF and bare LF line endings work.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // If the stream ends with a partial line left in the buffer, that is still an error.
      if (eof) throw Error("connection closed by the server");
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  std::string MustLine(Clock::time_point deadline) {
    auto l = Line(deadline);
    if (!l) throw Error("timeout waiting for the server");
    return *l;
  }

  // Hands exactly n bytes to sink.
  void Exact(uint64_t n, Clock::time_point deadline,
             const std::function<void(std::string_view)>& sink) {
    // Consumes buffered bytes first and refills only when the buffer is empty. The sink may be
    // called several times for one body.
    while (n > 0) {
      if (Available() == 0) {
        if (eof) throw Error("connection closed in the middle of a body");
        if (!Fill(deadline)) throw Error("timeout reading a body");
        continue;
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, Available()));
      sink(std::string_view(buf).substr(pos, take));
      pos += take;
      n -= take;
    }
  }

  // Used for bodies that have neither a length nor chunking: everything until the server closes
  // belongs to the body.
  void UntilEOF(Clock::time_point deadline, const std::function<void(std::string_view)>& sink) {
    for (;;) {
      if (Available() > 0) {
        sink(std::string_view(buf).substr(pos));
        pos = buf.size();
      }
      if (eof) return;
      if (!Fill(deadline)) throw Error("timeout reading a body");
    }
  }

  // Writes all of data. Returns false when the server has started answering (readable socket)
  // or has closed its side, so the caller stops sending and reads the answer.
  bool Send(std::string_view data, Clock::time_point deadline) {
    // Waits for both readable and writable. Early input, a hangup or an error means the server has
    // answered or given up, and the caller turns that into closing the connection afterwards.
    while (!data.empty()) {
      pollfd p{fd, POLLOUT | POLLIN, 0};
      int r = ::poll(&p, 1, remainingMs(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw Error("timeout sending a request");
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) return false;
      // MSG_NOSIGNAL makes a send on a closed peer fail with an error instead of raising SIGPIPE.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        // Other send errors also stop sending quietly. The answer read that follows decides what
        // the caller sees.
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

}  // namespace detail

using detail::Conn;

// Returns the first header matching case-insensitively, or "" if none matches. Use HasHeader to
// tell a missing header from an empty one.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

bool Response::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

namespace {

bool hasHeader(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

// Host and Authorization are added only if the caller did not set them, and the caller's headers
// follow. Chunked bodies get Transfer-Encoding. Otherwise, Content-Length is added when the body
// is non-empty, or for any POST or PUT. So an empty POST sends "Content-Length: 0", while an empty
// GET sends no length header.
std::string requestHead(const std::string& host, int port, const Request& req,
                        const std::string& bearer, bool chunked, uint64_t length) {
  std::string head = req.method + " " + req.target + " HTTP/1.1\r\n";
  if (!hasHeader(req.headers, "Host")) {
    head += "Host: " + host + ":" + std::to_string(port) + "\r\n";
  }
  if (!bearer.empty() && !hasHeader(req.headers, "Authorization")) {
    head += "Authorization: Bearer " + bearer + "\r\n";
  }
  for (const auto& [k, v] : req.headers) head += k + ": " + v + "\r\n";
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (length > 0 || req.method == "POST" || req.method == "PUT") {
    if (!hasHeader(req.headers, "Content-Length")) {
      head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
  }
  head += "\r\n";
  return head;
}

// Reads the status line and headers, skipping 1xx answers. Returns false when the server
// closed the connection before sending anything.
bool readHead(Conn& c, Clock::time_point deadline, Response& resp) {
  for (;;) {
    // Filling before reading a line lets an idle connection that the server closed return false,
    // instead of failing inside MustLine.
    if (c.Available() == 0 && !c.eof) {
      if (!c.Fill(deadline)) throw Error("timeout waiting for the answer");
    }
    if (c.Available() == 0 && c.eof) return false;
    std::string status_line = c.MustLine(deadline);
    // "HTTP/1.1 200 OK"
    if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) {
      throw Error("malformed status line: " + status_line);
    }
    // The status is read from characters 9 to 11. For example, "HTTP/1.1 200 OK" gives 200.
    resp.status = std::stoi(status_line.substr(9, 3));
    // Headers from a skipped 1xx answer are discarded before the final head is parsed.
    resp.headers.clear();
    for (;;) {
      std::string line = c.MustLine(deadline);
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) throw Error("malformed header line: " + line);
      resp.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    // A 1xx answer, such as 100 Continue, is followed by the real answer on the same connection.
    if (resp.status >= 100 && resp.status < 200) continue;
    return true;
  }
}

// The header value is lowercased and searched for "chunked", so any letter case and any position
// in a coding list match.
bool isChunked(const Response& r) {
  std::string te = r.Header("Transfer-Encoding");
  for (auto& ch : te) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return te.find("chunked") != std::string::npos;
}

// The chunk size is hex, and any extension after ';' is dropped. For example, "1a;x=y" gives 26.
uint64_t parseChunkSize(const std::string& line) {
  std::string hex = line.substr(0, line.find(';'));
  hex = trim(hex);
  if (hex.empty()) throw Error("malformed chunk size line");
  return std::stoull(hex, nullptr, 16);
}

}  // namespace

Client::Client(int port, std::string host) : host_(std::move(host)), port_(port) {}
Client::~Client() = default;
Client::Client(Client&& other) noexcept = default;
Client& Client::operator=(Client&& other) noexcept = default;

// Dropping the connection resets the count of requests served on it. The next request dials again.
void Client::Close() {
  conn_.reset();
  uses_ = 0;
}

// At most one retry. It happens only when doOnce marked the failure retryable.
Response Client::Do(const Request& req) {
  bool retryable = false;
  try {
    return doOnce(req, &retryable);
  } catch (const Error&) {
    // A kept-alive connection that the server closed meanwhile fails before any answer arrives;
    // the request is then sent once more on a fresh connection.
    if (!retryable) throw;
  }
  // Closing first forces the retry onto a freshly dialed connection.
  Close();
  return doOnce(req, &retryable);
}

Response Client::doOnce(const Request& req, bool* retryable) {
  // The deadline is recomputed at each stage, so dialing, sending and each read each get the full
  // timeout.
  auto deadline = [this] { return Clock::now() + timeout_; };
  // A connection the server already closed is not reused.
  if (conn_ && conn_->eof) Close();
  bool reused = conn_ != nullptr;
  if (!conn_) {
    conn_ = Conn::Dial(host_, port_, timeout_);
    // connects_ counts dials, which shows whether requests share a connection.
    connects_++;
  }
  *retryable = false;
  // A body_source means a streamed body. A negative body_size means its length is unknown, so it
  // is sent chunked.
  const bool streamed = static_cast<bool>(req.body_source);
  const bool chunked = streamed && req.body_size < 0;
  const uint64_t length =
      streamed ? (chunked ? 0 : static_cast<uint64_t>(req.body_size)) : req.body.size();
  std::string head = requestHead(host_, port_, req, bearer_, chunked, length);

  bool sent_all = true;
  if (!streamed) {
    // Small bodies go out in a single write together with the head. Large ones are sent
    // separately, so the head is not copied onto them.
    if (req.body.size() < 65536) {
      sent_all = conn_->Send(head + req.body, deadline());
    } else {
      sent_all = conn_->Send(head, deadline()) && conn_->Send(req.body, deadline());
    }
  } else {
    sent_all = conn_->Send(head, deadline());
    std::vector<char> buf(1 << 16);
    while (sent_all) {
      // body_source fills up to the buffer size and returns the byte count. A return of 0 means
      // the body is finished.
      size_t n = req.body_source(buf.data(), buf.size());
      if (chunked) {
        char size_line[32];
        // Each chunk is framed as a hex size line, the data and a CRLF. For example, 5 bytes
        // become "5\r\n" plus the data plus "\r\n".
        snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        std::string framed = size_line;
        framed.append(buf.data(), n);
        framed += "\r\n";
        // The final zero-size chunk with an empty trailer ends a chunked body.
        if (n == 0) framed = "0\r\n\r\n";
        sent_all = conn_->Send(framed, deadline());
      } else if (n > 0) {
        sent_all = conn_->Send(std::string_view(buf.data(), n), deadline());
      }
      // If the server answers early, sent_all turns false and the loop stops without reading the
      // rest of the source.
      if (n == 0) break;
    }
  }

  Response resp;
  bool got = false;
  try {
    got = readHead(*conn_, deadline(), resp);
  } catch (const Error&) {
    *retryable = reused && !streamed && conn_->Available() == 0;
    throw;
  }
  // A reused connection that closed without answering gets one retry. A streamed body cannot be
  // retried because its source has already been consumed.
  if (!got) {
    *retryable = reused && !streamed;
    throw Error("connection closed by the server before an answer");
  }

  // With on_body set, pieces go to the caller and resp.body stays empty.
  auto sink = [&](std::string_view piece) {
    if (req.on_body) {
      req.on_body(piece);
    } else {
      resp.body.append(piece);
    }
  };
  // If the request was cut short, the connection's state is unknown, so it is closed after the
  // answer. The same happens when the server asks to close.
  bool close_after = !sent_all || equalFold(resp.Header("Connection"), "close");
  // HEAD answers and statuses 204 and 304 never carry a body, whatever their headers say.
  if (req.method == "HEAD" || resp.status == 204 || resp.status == 304) {
    // no body
  } else if (isChunked(resp)) {
    // Each chunk is a size line, the data and a CRLF. After the zero chunk, trailer lines are
    // skipped up to the blank line.
    for (;;) {
      uint64_t n = parseChunkSize(conn_->MustLine(deadline()));
      if (n == 0) {
        while (!conn_->MustLine(deadline()).empty()) {
        }
        break;
      }
      conn_->Exact(n, deadline(), sink);
      // Consumes the CRLF that ends each chunk's data.
      conn_->MustLine(deadline());
    }
  } else if (resp.HasHeader("Content-Length")) {
    conn_->Exact(std::stoull(resp.Header("Content-Length")), deadline(), sink);
  } else {
    // A body delimited only by connection close leaves nothing reusable, so the connection is
    // closed.
    conn_->UntilEOF(deadline(), sink);
    close_after = true;
  }
  // A request counts as a use only once its whole answer has been read.
  uses_++;
  if (close_after) Close();
  return resp;
}

Response Client::Get(const std::string& target, HeaderList headers) {
  Request r;
  r.method = "GET";
  r.target = target;
  r.headers = std::move(headers);
  return Do(r);
}

Response Client::Post(const std::string& target, std::string body, HeaderList headers) {
  Request r;
  r.method = "POST";
  r.target = target;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return Do(r);
}

Response Client::Put(const std::string& target, std::string body, HeaderList headers) {
  Request r;
  r.method = "PUT";
  r.target = target;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return Do(r);
}

// The stream has its own connection, separate from any Client, and shares one deadline across
// dialing, the request and the answer head. The bearer argument is empty, so authorisation comes
// only from the caller's headers.
EventStream::EventStream(int port, const std::string& target, HeaderList headers, std::string host,
                         Millis timeout) {
  auto deadline = Clock::now() + timeout;
  conn_ = Conn::Dial(host, port, timeout);
  Request req;
  req.target = target;
  req.headers = std::move(headers);
  req.headers.emplace_back("Accept", "text/event-stream");
  // The request has no body, so it carries no length header.
  conn_->Send(requestHead(host, port, req, "", false, 0), deadline);
  if (!readHead(*conn_, deadline, response_)) throw Error("connection closed before an answer");
  // Decides whether fillDecoded strips chunk framing or passes bytes through.
  chunked_ = isChunked(response_);
  // A non-200 answer is read whole into the body and the stream is marked ended, so Next returns
  // nothing.
  if (response_.status != 200) {
    // Read the (short) error answer whole.
    while (auto line = ReadLine(Millis(remainingMs(deadline)))) {
      response_.body += *line + "\n";
    }
    ended_ = true;
  }
}

EventStream::~EventStream() = default;

// Marking the stream ended makes later reads return nullopt at once.
void EventStream::Close() {
  conn_.reset();
  ended_ = true;
}

// Moves decoded body bytes from the connection into lines_. False on timeout.
bool EventStream::fillDecoded(Clock::time_point deadline) {
  // chunk_left_ tracks the chunked state. A positive value is the number of data bytes left in the
  // current chunk, -1 means the chunk's closing CRLF is pending, and 0 means a size line comes
  // next. The function returns after each append so that ReadLine can check lines_ again.
  for (;;) {
    if (!conn_ || ended_) return true;
    Conn& c = *conn_;
    // Without chunking, every buffered byte is body data.
    if (!chunked_) {
      if (c.Available() > 0) {
        lines_.append(c.buf, c.pos, c.Available());
        c.pos = c.buf.size();
        return true;
      }
      if (c.eof) {
        ended_ = true;
        return true;
      }
      if (!c.Fill(deadline)) return false;
      continue;
    }
    if (chunk_left_ > 0) {
      if (c.Available() == 0) {
        if (c.eof) {
          ended_ = true;
          return true;
        }
        if (!c.Fill(deadline)) return false;
        continue;
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>(chunk_left_, c.Available()));
      lines_.append(c.buf, c.pos, take);
      c.pos += take;
      chunk_left_ -= static_cast<int64_t>(take);
      // A finished chunk still owes its CRLF, which the -1 state consumes next.
      if (chunk_left_ == 0) chunk_left_ = -1;
      return true;
    }
    std::optional<std::string> line;
    try {
      line = c.Line(deadline);
    } catch (const Error&) {
      // The connection closed between chunks, which also ends the stream.
      ended_ = true;  // closed between chunks
      return true;
    }
    if (!line) return false;
    if (chunk_left_ == -1) {  // the CRLF after a chunk's data
      chunk_left_ = 0;
      continue;
    }
    uint64_t n = parseChunkSize(*line);
    // The zero-size chunk ends the stream. Its trailer is never read.
    if (n == 0) {
      ended_ = true;
      return true;
    }
    chunk_left_ = static_cast<int64_t>(n);
  }
}

// Returns complete lines only. A trailing partial line is lost once the stream ends, and nullopt
// means either end of stream or timeout.
std::optional<std::string> EventStream::ReadLine(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t nl = lines_.find('\n');
    if (nl != std::string::npos) {
      std::string line = lines_.substr(0, nl);
      lines_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (ended_) return std::nullopt;
    if (!fillDecoded(deadline)) return std::nullopt;
  }
}

// Parses one server-sent event. Blank lines before any field are skipped, and the first blank line
// after one ends the event. Comment lines are kept without their colon and one space. Repeated
// data lines join with "\n", so "data: a" and "data: b" give "a\nb". Unknown fields are ignored. A
// timeout or end of stream discards a partly read event.
std::optional<SSEEvent> EventStream::Next(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  SSEEvent ev;
  bool any = false;
  bool has_data = false;
  for (;;) {
    // All lines of one event share a single deadline.
    auto line = ReadLine(Millis(remainingMs(deadline)));
    if (!line) return std::nullopt;
    if (line->empty()) {
      if (any) return ev;
      continue;
    }
    any = true;
    if ((*line)[0] == ':') {
      std::string_view c = std::string_view(*line).substr(1);
      if (!c.empty() && c[0] == ' ') c.remove_prefix(1);
      ev.comments.emplace_back(c);
      continue;
    }
    size_t colon = line->find(':');
    std::string field = line->substr(0, colon);
    std::string value;
    if (colon != std::string::npos) {
      value = line->substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    }
    if (field == "data") {
      if (has_data) ev.data += "\n";
      ev.data += value;
      has_data = true;
    } else if (field == "event") {
      ev.event = value;
    } else if (field == "id") {
      ev.id = value;
    }
  }
}

// Skips events that carry neither data nor an event name, such as comment-only ones, within one
// shared deadline.
std::optional<SSEEvent> EventStream::NextData(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto ev = Next(Millis(remainingMs(deadline)));
    if (!ev) return std::nullopt;
    if (!ev->data.empty() || !ev->event.empty()) return ev;
  }
}

// Binding to loopback port 0 lets the kernel choose a free port. The port number is read back and
// the socket is closed before returning.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw Error(std::string("bind: ") + std::strerror(errno));
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace tarvex::testsupport
