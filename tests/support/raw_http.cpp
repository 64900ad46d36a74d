/*
 * Implements RawConn, a test client that connects a TCP socket, writes the caller's bytes
 * unchanged and parses HTTP/1.x answers out of one read buffer. Every reader consumes from buf_
 * and calls fill only when it lacks bytes. Bytes received past one answer therefore stay buffered
 * for the next call, which lets pipelined answers be read one by one. A read that outlasts the
 * SO_RCVTIMEO timeout makes fill report failure, and the readers then throw.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tarvex::testing {

RawConn::RawConn(const std::string& addr, std::chrono::milliseconds timeout) {
  // The port is taken after the last colon, so for "[::1]:8080" the host is "[::1]" and the port
  // 8080.
  size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  int port = std::stoi(addr.substr(colon + 1));
  sockaddr_storage ss{};
  socklen_t len;
  if (!host.empty() && host.front() == '[') {
    // Strips the brackets: "[::1]" becomes "::1".
    host = host.substr(1, host.size() - 2);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    // An empty host, as in ":8080", connects to the IPv4 loopback address.
    inet_pton(AF_INET, host.empty() ? "127.0.0.1" : host.c_str(), &in->sin_addr);
    len = sizeof *in;
  }
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    throw std::runtime_error("connect " + addr + ": " + std::strerror(errno));
  }
  // Splits the timeout into seconds and microseconds: 2500ms gives tv_sec 2 and tv_usec 500000.
  // Only receives are time-limited.
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error that is thrown, instead of
    // raising SIGPIPE in the test process. The loop resends whatever a partial send left over.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void RawConn::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Appends one recv's worth to buf_. It returns false on end of file, on an error, or when the
// receive timeout expires, and retries only EINTR.
bool RawConn::fill() {
  char tmp[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

// Returns the text before the next CRLF and consumes the CRLF with it.
std::string RawConn::line() {
  for (;;) {
    size_t pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      std::string l = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return l;
    }
    if (!fill()) throw std::runtime_error("connection closed or timed out reading a line");
  }
}

std::string RawConn::take(size_t n) {
  while (buf_.size() < n) {
    if (!fill()) throw std::runtime_error("connection closed or timed out reading the body");
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

std::string RawConn::ReadStatusLine() {
  std::string status = line();
  // Skips header lines up to the blank line. After an interim 100 answer, the final answer stays
  // unread for a later Read.
  while (!line().empty()) {
  }
  return status;
}

std::string RawConn::ReadUntil(std::string_view stop) {
  for (;;) {
    size_t pos = buf_.find(stop);
    if (pos != std::string::npos) {
      // The returned text includes stop itself.
      std::string out = buf_.substr(0, pos + stop.size());
      buf_.erase(0, pos + stop.size());
      return out;
    }
    if (!fill()) throw std::runtime_error("connection closed or timed out waiting for text");
  }
}

RawResponse RawConn::Read(bool head) {
  RawResponse r;
  std::string status = line();
  // In "HTTP/1.1 200 OK" the code sits at offset 9. The 12-character minimum guarantees that all
  // three digits exist.
  if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0) {
    throw std::runtime_error("bad status line: " + status);
  }
  r.status = std::stoi(status.substr(9, 3));
  for (std::string l = line(); !l.empty(); l = line()) {
    size_t colon = l.find(':');
    std::string name = l.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string value = l.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[name] = value;
  }
  // HEAD answers, 204, 304 and every 1xx status carry no body.
  if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
  if (r.Header("transfer-encoding") == "chunked") {
    r.chunked = true;
    for (;;) {
      // Chunk sizes are hex, so "1a" is 26. stoul stops at a ';' extension.
      size_t n = std::stoul(line(), nullptr, 16);
      if (n == 0) {
        // Skips trailer lines up to the blank line that ends the message.
        while (!line().empty()) {
        }
        break;
      }
      r.body += take(n);
      take(2);  // the CRLF after the chunk data
    }
  } else if (r.headers.count("content-length")) {
    r.body = take(std::stoul(r.Header("content-length")));
  } else {
    // Without a length or chunking, the body runs to end of file.
    while (fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
  }
  return r;
}

// Bytes that arrive before the close are appended to buf_, not dropped. A timeout fails recv with
// an error other than ECONNRESET, so it returns false.
bool RawConn::Closed() {
  for (;;) {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

RawResponse Do(const std::string& addr, const std::string& request, bool head) {
  RawConn c(addr);
  c.Send(request);
  return c.Read(head);
}

}  // namespace tarvex::testing
