// A minimal HTTP/1.1 client over a plain socket for tests of the server layer: it sends exactly
// the bytes a test gives it and parses answers (Content-Length, chunked or close-delimited), so
// tests can pipeline, half-send bodies, or send malformed requests.
//
// Thread safety: one RawConn per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::testing {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; last value wins
  std::string body;
  bool chunked = false;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

class RawConn {
 public:
  // Connects to "host:port" (IPv4 or bracketed IPv6). Reads give up after `timeout`.
  explicit RawConn(const std::string& addr,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  void Send(std::string_view bytes);
  // Reads one answer; the body is not read for HEAD requests. Throws on a closed connection
  // or a timeout.
  RawResponse Read(bool head = false);
  // Reads until the headers of an answer end and returns the status line only (for 100).
  std::string ReadStatusLine();
  // Reads exactly n bytes, or until `stop` appears when n is 0.
  std::string ReadUntil(std::string_view stop);
  // True when the server closed the connection (reads EOF, or a reset) within the timeout.
  bool Closed();
  void ShutdownWrite();
  int fd() const { return fd_; }

 private:
  bool fill();
  std::string line();
  std::string take(size_t n);

  int fd_ = -1;
  std::string buf_;
};

// Sends one request on a fresh connection and reads its answer.
RawResponse Do(const std::string& addr, const std::string& request, bool head = false);

}  // namespace tarvex::testing
