// In-memory stand-ins for http::Request and http::ResponseWriter, for unit tests that call
// handlers directly without a socket.
//
// Thread safety: one request and writer per test thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/httpserver/http.h"

namespace tarvex::testsupport {

// The body is served from memory through a read cursor and queries come from a map set by
// SetQuery. Cookies are always absent, the request is never cancelled, and the remote address
// defaults to a fixed loopback value.
class FakeRequest : public http::Request {
 public:
  FakeRequest(std::string method, std::string path, std::string body = "")
      : method_(std::move(method)), path_(std::move(path)), body_(std::move(body)) {}

  std::string_view Method() const override { return method_; }
  std::string_view Target() const override { return path_; }
  const std::string& Path() const override { return path_; }
  const http::Headers& Header() const override { return headers_; }
  // An unset key gives "", the same as a key set to an empty value.
  std::string Query(std::string_view key) const override {
    auto it = query_.find(std::string(key));
    return it == query_.end() ? "" : it->second;
  }
  std::optional<std::string> Cookie(std::string_view) const override { return std::nullopt; }
  const std::string& RemoteAddr() const override { return remote_; }
  void SetBodyLimit(uint64_t limit) override { limit_ = limit; }
  // Returns 0 once the cursor reaches the end of the body. The limit is checked before copying,
  // against bytes already read plus this read: with limit 10, a 12-byte body and n = 4, reads
  // return 4 and 4, then the third read (8 + 4 > 10) throws and leaves the cursor at 8.
  size_t ReadBody(char* buf, size_t n) override {
    size_t take = std::min(n, body_.size() - pos_);
    if (limit_ && pos_ + take > *limit_) throw http::BodyTooLarge();
    body_.copy(buf, take, pos_);
    pos_ += take;
    return take;
  }
  bool Cancelled() const override { return false; }

  http::Headers& headers() { return headers_; }
  void SetQuery(std::string key, std::string value) { query_[std::move(key)] = std::move(value); }
  void SetRemoteAddr(std::string addr) { remote_ = std::move(addr); }

 private:
  std::string method_, path_, body_;
  size_t pos_ = 0;
  std::optional<uint64_t> limit_;
  http::Headers headers_;
  std::map<std::string, std::string> query_;
  std::string remote_ = "127.0.0.1:40000";
};

// Records the first status together with a snapshot of the headers at that moment, appends written
// bytes to body_, and keeps any stream source and finish callbacks so the test can inspect or run
// them.
class FakeWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  // Only the first call counts: after WriteHeader(404), a later Write keeps 404, and header
  // changes made afterwards do not show in SentHeader.
  void WriteHeader(int status) override {
    if (status_ == 0) {
      status_ = status;
      sent_headers_ = headers_;
    }
  }
  // Sends an implicit 200 if no status has gone out yet, then reports every byte as written.
  size_t Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
    return data.size();
  }
  bool CanFlush() const override { return true; }
  void Flush() override { WriteHeader(200); }
  // The descriptor is never read; the body stays unchanged and the whole size is reported as sent.
  uint64_t SendFile(int, uint64_t size) override {
    WriteHeader(200);
    return size;
  }
  // Only stored; nothing is pulled from the source until a test does so through stream().
  void StartStream(std::shared_ptr<http::EventSource> source) override { stream_ = source; }
  void OnFinish(std::function<void()> fn) override { finish_.push_back(std::move(fn)); }
  const std::string& RemoteAddr() const override { return remote_; }

  // Runs what was registered with OnFinish, as the connection does once the answer is sent.
  void Finish() {
    // Moving the list out first runs each callback once; callbacks registered while these run are
    // kept for a later Finish.
    auto fns = std::move(finish_);
    for (auto& fn : fns) fn();
  }

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  // Headers as they were when the status went out.
  std::string SentHeader(std::string_view name) const {
    return std::string(sent_headers_.Get(name).value_or(""));
  }
  const std::shared_ptr<http::EventSource>& stream() const { return stream_; }

 private:
  http::Headers headers_, sent_headers_;
  int status_ = 0;
  std::string body_;
  std::shared_ptr<http::EventSource> stream_;
  std::vector<std::function<void()>> finish_;
  std::string remote_ = "127.0.0.1:40000";
};

}  // namespace tarvex::testsupport
