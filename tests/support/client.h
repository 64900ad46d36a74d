// Test support shared by the end-to-end tests and the benchmarks: a blocking HTTP/1.1 client with
// keep-alive, a server-sent-events reader, Ed25519 device keys and the join request, a manifest
// builder, and HubProcess, which runs the real tarvex-hub binary on a free loopback port with a
// temporary data directory.
//
// Thread safety: a Client, EventStream or KeyPair belongs to one thread at a time. HubProcess
// collects the child's output on its own threads; its accessors may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarvex::testsupport {

namespace detail {
struct Conn;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using Millis = std::chrono::milliseconds;

struct Response {
  int status = 0;
  HeaderList headers;
  std::string body;  // empty when the request streamed it to on_body

  // First value of the header `name` (ASCII case ignored), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string target = "/";  // path and query, sent as written
  HeaderList headers;
  std::string body;
  // When set, the body comes from repeated calls until one returns 0 (the `body` member is then
  // ignored). It is sent with Content-Length when body_size >= 0, else chunked.
  std::function<size_t(char* buf, size_t n)> body_source;
  int64_t body_size = -1;
  // When set, the response body is handed over piece by piece instead of collected.
  std::function<void(std::string_view)> on_body;
};

// A non-pipelined HTTP/1.1 client on one keep-alive connection, reopened when the server closed
// it. Every socket operation is bounded by the timeout; a timeout or broken connection throws
// tarvex::Error.
class Client {
 public:
  explicit Client(int port, std::string host = "127.0.0.1");
  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetTimeout(Millis timeout) { timeout_ = timeout; }
  // Sent as "Authorization: Bearer <bearer>" on requests that carry no Authorization header.
  void SetBearer(std::string bearer) { bearer_ = std::move(bearer); }

  Response Do(const Request& req);
  Response Get(const std::string& target, HeaderList headers = {});
  Response Post(const std::string& target, std::string body, HeaderList headers = {});
  Response Put(const std::string& target, std::string body, HeaderList headers = {});

  // Drops the current connection; the next request opens a new one.
  void Close();
  // TCP connections opened so far (lets tests see keep-alive at work).
  int Connects() const { return connects_; }
  int port() const { return port_; }
  const std::string& host() const { return host_; }

 private:
  Response doOnce(const Request& req, bool* retryable);

  std::string host_;
  int port_;
  Millis timeout_{30000};
  std::string bearer_;
  std::unique_ptr<detail::Conn> conn_;
  int uses_ = 0;  // requests answered on conn_
  int connects_ = 0;
};

// One server-sent event: "field: value" lines up to a blank line. A block made only of comment
// lines (": ping") comes back with `comments` set and the other members empty.
struct SSEEvent {
  std::string event;
  std::string data;  // data lines joined by "\n"
  std::string id;
  std::vector<std::string> comments;  // comment texts without the leading ':' and one blank
};

// A GET that stays open, read line by line as the server sends (chunked or not).
class EventStream {
 public:
  // Sends the request and reads the status and headers. When the status is not 200 the body is
  // read whole into response().body and the stream has ended.
  EventStream(int port, const std::string& target, HeaderList headers = {},
              std::string host = "127.0.0.1", Millis timeout = Millis(10000));
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  const Response& response() const { return response_; }
  // The next line without its line end; nullopt when nothing complete arrived within `timeout`
  // or the stream has ended (Ended() tells which).
  std::optional<std::string> ReadLine(Millis timeout);
  // The next event block; nullopt as ReadLine.
  std::optional<SSEEvent> Next(Millis timeout);
  // The next event block that is not only comments.
  std::optional<SSEEvent> NextData(Millis timeout);
  bool Ended() const { return ended_; }
  void Close();

 private:
  bool fillDecoded(std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<detail::Conn> conn_;
  Response response_;
  bool chunked_ = false;
  int64_t chunk_left_ = 0;  // bytes left in the current chunk; -1 means read the CRLF after it
  bool ended_ = false;
  std::string lines_;  // decoded body bytes not yet returned
};

// An Ed25519 key pair (libsodium): 32-byte public key, 64-byte secret key.
struct KeyPair {
  std::string public_key;
  std::string secret_key;

  static KeyPair Generate();
  static KeyPair FromSeed(std::string_view seed32);
  std::string Sign(std::string_view message) const;  // 64-byte detached signature
  std::string DeviceID() const;                      // first 8 bytes of SHA-256(public key), hex
};

// The bytes a device signs to enrol: "tarvex-join", 0, token, 0, public key.
std::string JoinChallenge(std::string_view token, std::string_view public_key);
// Standard base64 with padding.
std::string Base64(std::string_view data);
std::string Sha256Hex(std::string_view data);
// Content address (BLAKE3-256, lowercase hex).
std::string Blake3Hex(std::string_view data);
// Standard lowercase hex of raw bytes.
std::string HexOf(std::string_view data);
// A JSON string literal of s (quotes included).
std::string JsonString(std::string_view s);

// The JSON body of POST /v1/join with the given raw public key and signature.
std::string JoinBody(std::string_view token, std::string_view name, std::string_view public_key,
                     std::string_view signature);

struct JoinResult {
  int status = 0;
  std::string device_id;
  std::string bearer;
  std::string error;  // the "error" member of a refused join
  std::string body;
};

// Signs the join challenge for `token` with `key` and posts it.
JoinResult Join(Client& client, const std::string& token, const KeyPair& key,
                const std::string& name = "test-device");

// The "error" member of a JSON error answer, "" when there is none.
std::string ErrorText(const Response& r);

struct ManifestEntry {
  std::string path;
  uint32_t mode = 0644;
  int64_t size = 0;
  std::vector<std::string> chunks;
};

// A manifest document: {"Entries":[{"Path":…,"Mode":…,"Size":…,"Chunks":[…]}]}.
std::string BuildManifest(const std::vector<ManifestEntry>& entries);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A temporary directory removed (recursively) with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Path of the tarvex-hub binary: $TARVEX_HUB_BIN, else the one this build made.
std::string HubBinary();

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs the hub binary with `args` to completion.
CommandResult RunHub(const std::vector<std::string>& args);

struct HubOptions {
  // Flags after "serve" besides --data and --listen.
  std::vector<std::string> args;
  // Data directory; empty makes a fresh temporary one, removed afterwards.
  std::string data_dir;
  // Host part of --listen; the port is chosen free. "" listens on every interface.
  std::string listen_host = "127.0.0.1";
  // When set, used verbatim as --listen (no free-port search, no readiness wait).
  std::optional<std::string> listen;
  // Wait until GET /healthz answers before the constructor returns.
  bool wait_ready = true;
};

// The real binary running `serve`. The destructor kills a child that is still running.
class HubProcess {
 public:
  explicit HubProcess(HubOptions options = {});
  ~HubProcess();
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& data_dir() const { return data_dir_; }
  Client NewClient() const;

  // Output collected so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until `text` appears in stdout (or stderr); false on timeout or exit without it.
  bool WaitStdout(std::string_view text, Millis timeout = Millis(10000)) const;
  bool WaitStderr(std::string_view text, Millis timeout = Millis(10000)) const;

  void Signal(int sig);
  // The exit status (128 + signal when killed), or nullopt when still running after `timeout`.
  std::optional<int> Wait(Millis timeout = Millis(20000));
  bool Running() const;

  // A fresh one-time join token for this hub's data directory (no expiry check beyond `ttl`).
  std::string MintToken(const std::string& ttl = "1h") const;
  // A registered device: its key, id and bearer, with a client that sends the bearer.
  struct Device {
    KeyPair key;
    std::string id;
    std::string bearer;
    Client client;
  };
  Device Enrol(const std::string& name = "test-device") const;

 private:
  void startServing(const HubOptions& options, const std::string& host);
  void start(const std::vector<std::string>& argv);
  bool waitText(bool err, std::string_view text, Millis timeout) const;

  std::unique_ptr<TempDir> temp_;
  std::string data_dir_;
  std::string connect_host_ = "127.0.0.1";
  int port_ = 0;
  pid_t pid_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_, err_;
  bool exited_ = false;
  int exit_status_ = -1;
  int open_pipes_ = 0;
  std::thread out_reader_, err_reader_, waiter_;
};

}  // namespace tarvex::testsupport
