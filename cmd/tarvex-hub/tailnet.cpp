/*
 * Picks the hub's API listener: plain TCP on the --listen address, or, in tailnet mode, a node
 * that is brought up first and then listens only on its tailnet addresses. listenHubWithNode
 * checks the port, prepares the state directory, builds the node through the given constructor,
 * calls Up with a deadline and then Listen, and returns the listener, a cleanup that closes the
 * node, and the banner address. LocalNode talks to the host's daemon with one HTTP/1.0 request per
 * connection on a Unix socket and polls its status until the backend runs. Up must come before
 * Listen, because Up stores the tailnet IPs that Listen binds.
 */
#include "cmd/tarvex-hub/tailnet.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/net.h"
#include "internal/base/text.h"
#include "pkg/proto/json.h"

namespace tarvex::cmd {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Lower-cases the first letter of strerror's text so it reads naturally after a colon inside a
// longer message.
std::string errnoText(int err) {
  std::string s = strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Builds messages of the form "op path: text", e.g. osError("chmod", "/x", EPERM) gives "chmod /x:
// operation not permitted".
Error osError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + errnoText(err));
}

// Creates dir and its missing parents with `mode`, like mkdir -p.
void mkdirAll(const std::string& dir, mode_t mode) {
  // An existing directory ends the recursion; an existing non-directory fails with ENOTDIR rather
  // than being replaced.
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw osError("mkdir", dir, ENOTDIR);
  }
  fs::path p(dir);
  // Parents are created first; the parent_path() != p check stops the recursion at the root, which
  // is its own parent, and a relative single name has no parent at all.
  if (p.has_parent_path() && p.parent_path() != p) mkdirAll(p.parent_path().string(), mode);
  // EEXIST is tolerated because the directory may appear between the stat and the mkdir.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) throw osError("mkdir", dir, errno);
}

// Makes the state directory absolute, creates it with mode 0700 and tightens an existing one.
std::string prepareStateDir(const std::string& configured, const std::string& data_dir) {
  // Falls back to <data_dir>/tailscale when no state directory is configured.
  std::string dir = configured.empty() ? (fs::path(data_dir) / "tailscale").string() : configured;
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) throw Error(ec.message());
  dir = abs.lexically_normal().string();
  // lexically_normal can keep a trailing slash (e.g. "/srv/x/" stays "/srv/x/"), which is dropped
  // unless the whole path is "/".
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  mkdirAll(dir, 0700);
  // chmod runs even when the directory already existed, so a looser existing directory is narrowed
  // to 0700 and the final mode does not depend on the umask.
  if (::chmod(dir.c_str(), 0700) != 0) throw osError("chmod", dir, errno);
  return dir;
}

// Accepts decimal text with an optional sign and succeeds only for 1..65535. Accumulation stops
// early above 1000000 so long digit runs cannot overflow; a leading "-" makes any nonzero value
// negative and thus rejected, e.g. "-80" fails while "+80" gives 80.
bool parsePort(const std::string& text, int* port) {
  size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
  // Empty text or a lone sign has no digits and fails here.
  if (i == text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    if (v > 1000000) return false;
  }
  if (text[0] == '-') v = -v;
  if (v < 1 || v > 65535) return false;
  *port = static_cast<int>(v);
  return true;
}

// One HTTP/1.0 exchange with the daemon's local API over its Unix socket; HTTP/1.0 makes the
// daemon answer with a plain body closed by end of stream.
struct LocalResponse {
  // HTTP status code read from the status line; 0 when no number follows the first space.
  int status = 0;
  std::string body;
};

// Opens a fresh connection per call, sends the whole request, reads until the daemon closes the
// stream and splits the answer at the first blank line. Each error path closes the descriptor
// before throwing.
LocalResponse localRequest(const std::string& socket_path, const std::string& method,
                           const std::string& path, const std::string& body) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw osError("socket", socket_path, errno);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The path plus its terminating NUL must fit in sun_path, hence the >= comparison.
  if (socket_path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    throw Error("tailnet daemon socket path too long: " + socket_path);
  }
  memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    throw Error("connect to tailnet daemon at " + socket_path + ": " + errnoText(err));
  }
  // Ten-second send and receive timeouts stop a stalled daemon from blocking forever; a timed-out
  // recv surfaces as a read error below.
  struct timeval tv {
    10, 0
  };
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string req = method + " " + path + " HTTP/1.0\r\nHost: local-tailscaled.sock\r\n" +
                    "Sec-Tailscale: localapi\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // send may write only part of the request, so the loop resumes at off; MSG_NOSIGNAL turns a
  // closed peer into an error return instead of SIGPIPE.
  for (size_t off = 0; off < req.size();) {
    ssize_t w = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (w <= 0) {
      int err = errno;
      ::close(fd);
      throw Error("write to tailnet daemon: " + errnoText(err));
    }
    off += static_cast<size_t>(w);
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0) {
      int err = errno;
      ::close(fd);
      throw Error("read from tailnet daemon: " + errnoText(err));
    }
    if (r == 0) break;
    raw.append(buf, static_cast<size_t>(r));
    // Reading stops once more than 64 MiB has arrived, and whatever was read is still parsed.
    if (raw.size() > (64u << 20)) break;
  }
  ::close(fd);
  // The status code follows the first space, e.g. "HTTP/1.0 200 OK" gives 200; a first space that
  // lies past the header block means the answer has no status line.
  size_t head_end = raw.find("\r\n\r\n");
  size_t sp = raw.find(' ');
  if (head_end == std::string::npos || sp == std::string::npos || sp > head_end) {
    throw Error("tailnet daemon sent a malformed answer");
  }
  LocalResponse resp;
  resp.status = atoi(raw.c_str() + sp + 1);
  // The body is everything after the blank line, taken as is.
  resp.body = raw.substr(head_end + 4);
  return resp;
}

// Returns the named string member, or "" when obj is null or not an object, or the member is
// missing or not a string, so callers cannot tell a missing member from an empty one.
std::string stringMember(const proto::JsonValue* obj, std::string_view name) {
  if (obj == nullptr || obj->kind() != proto::JsonValue::Kind::kObject) return "";
  const proto::JsonValue* v = obj->Find(name);
  if (v == nullptr || v->kind() != proto::JsonValue::Kind::kString) return "";
  return v->text();
}

class LocalNode : public TailnetServer {
 public:
  // TARVEX_TAILSCALED_SOCKET wins when set and non-empty; otherwise the daemon's default socket
  // path is used.
  explicit LocalNode(NodeSettings settings) : settings_(std::move(settings)) {
    const char* env = getenv("TARVEX_TAILSCALED_SOCKET");
    socket_path_ = env != nullptr && *env != '\0' ? env : "/var/run/tailscale/tailscaled.sock";
  }

  // Only records the close; no request is sent to the daemon.
  void Close() override { closed_ = true; }

  // Accepts only "tcp" and a bare ":PORT", and binds that port on each tailnet IP stored by the
  // last successful Up; before any Up, ips_ is empty and the call throws.
  std::unique_ptr<http::Listener> Listen(const std::string& network,
                                         const std::string& address) override {
    if (network != "tcp") throw Error("tailnet listen: unsupported network " + network);
    auto [host, port] = SplitHostPort(address);
    if (!host.empty()) throw Error("tailnet listen: only a port may be given, not " + host);
    if (ips_.empty()) throw Error("tailnet listen: the node has no tailnet address");
    std::vector<std::string> addrs;
    for (const auto& ip : ips_) addrs.push_back(JoinHostPort(ip, port));
    return http::ListenTCPAll(addrs);
  }

  // Polls the daemon's status about every 250 ms until BackendState is Running with a non-null
  // Self, then returns its DNS name and its string IPs. On NeedsLogin it starts one login per
  // call, and each new AuthURL is shown to the operator once. A non-200 status ends the wait by
  // throwing.
  TailnetStatus Up(Clock::time_point deadline, std::stop_token stop) override {
    bool login_requested = false;
    std::string last_state, logged_url;
    for (;;) {
      // Stop and deadline are checked before each status request, so a request already under way
      // can run past the deadline by up to the socket timeouts.
      if (stop.stop_requested()) throw Error("context canceled");
      if (Clock::now() >= deadline) throw Error("context deadline exceeded");
      LocalResponse resp = localRequest(socket_path_, "GET", "/localapi/v0/status", "");
      if (resp.status != 200) {
        throw Error("tailnet daemon status: HTTP " + std::to_string(resp.status) + ": " +
                    resp.body);
      }
      proto::JsonValue st = proto::ParseJson(resp.body, false);
      std::string state = stringMember(&st, "BackendState");
      const proto::JsonValue* self = st.Find("Self");
      // Only changes are logged, so a long wait in one state gives a single line.
      if (state != last_state) {
        log("tailnet daemon state: " + (state.empty() ? std::string("unknown") : state));
        last_state = state;
      }
      if (state == "Running" && self != nullptr && !self->IsNull()) {
        TailnetStatus status;
        status.has_self = true;
        status.dns_name = stringMember(self, "DNSName");
        if (const proto::JsonValue* ips = self->Find("TailscaleIPs");
            ips != nullptr && ips->kind() == proto::JsonValue::Kind::kArray) {
          // Entries that are not strings are skipped.
          for (const auto& ip : ips->AsArray("Self.TailscaleIPs")) {
            if (ip.kind() == proto::JsonValue::Kind::kString)
              status.tailnet_ips.push_back(ip.text());
          }
        }
        // Stored for Listen, which binds exactly these addresses.
        ips_ = status.tailnet_ips;
        std::string host_name = stringMember(self, "HostName");
        // This node never passes settings_.hostname to the daemon; a different host name is only
        // reported to the operator.
        if (!host_name.empty() && host_name != settings_.hostname && settings_.user_log) {
          settings_.user_log("tailnet node runs under the host's name " + Quote(host_name) +
                             ", not " + Quote(settings_.hostname));
        }
        rememberIdentity(stringMember(self, "ID"), status.dns_name);
        return status;
      }
      if (state == "NeedsLogin" && !login_requested) {
        // An auth key in the environment logs the node in unattended; otherwise the daemon
        // starts an interactive login whose address it then reports in its status.
        login_requested = true;
        const char* key = getenv("TS_AUTHKEY");
        if (key != nullptr && *key != '\0') {
          std::string body;
          body += "{\"AuthKey\":";
          proto::AppendJsonString(body, key);
          body += "}";
          expectOK(localRequest(socket_path_, "POST", "/localapi/v0/start", body), "start");
        } else {
          expectOK(localRequest(socket_path_, "POST", "/localapi/v0/login-interactive", ""),
                   "login");
        }
      }
      // AuthURL is read on every poll, so a URL the daemon reports some time after the login
      // request is still shown, and a changed URL is shown again.
      std::string url = stringMember(&st, "AuthURL");
      if (!url.empty() && url != logged_url && settings_.user_log) {
        settings_.user_log("To authenticate this tailnet node, visit: " + url);
        logged_url = url;
      }
      // Waits in 25 ms steps for up to 250 ms, never past the deadline, so a stop request is
      // noticed within one step.
      auto wake = std::min(deadline, Clock::now() + std::chrono::milliseconds(250));
      while (Clock::now() < wake && !stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
  }

 private:
  static void expectOK(const LocalResponse& resp, const std::string& what) {
    // Any 2xx counts as success here, while the status poll needs exactly 200.
    if (resp.status / 100 != 2) {
      throw Error("tailnet daemon " + what + ": HTTP " + std::to_string(resp.status));
    }
  }

  void log(const std::string& line) {
    if (settings_.backend_log) settings_.backend_log(line);
  }

  // Keeps the node's identity in the state directory so that a change of the tailnet identity
  // between runs is reported to the operator.
  void rememberIdentity(const std::string& id, const std::string& dns_name) {
    // The first line of <dir>/node-id holds the last seen ID; a missing file reads as empty, so
    // the first run reports nothing.
    std::string path = settings_.dir + "/node-id";
    std::ifstream in(path);
    std::string previous;
    std::getline(in, previous);
    if (!previous.empty() && previous != id && settings_.user_log) {
      settings_.user_log("tailnet identity changed since the last run (was " + previous + ", now " +
                         id + " " + dns_name + ")");
    }
    // Rewritten with the current ID on every successful Up, even when it is unchanged.
    std::ofstream out(path, std::ios::trunc);
    out << id << "\n";
  }

  NodeSettings settings_;
  std::string socket_path_;
  // Tailnet IPs from the last successful Up; read by Listen.
  std::vector<std::string> ips_;
  bool closed_ = false;
};

}  // namespace

std::string tailnetPort(const std::string& listen) {
  std::pair<std::string, std::string> hp;
  try {
    hp = SplitHostPort(listen);
  } catch (const Error& e) {
    // Address parse errors are rethrown with the flag's context added.
    throw Wrap("Tailscale listen address", e);
  }
  const auto& [host, port] = hp;
  if (!host.empty() && host != "0.0.0.0" && host != "::") {
    throw Error("--tailscale requires --listen :PORT, not an explicit host");
  }
  int n;
  if (!parsePort(port, &n)) throw Error("invalid Tailscale listen port " + Quote(port));
  return port;
}

HubListener listenHubWithNode(std::stop_token stop, const std::string& listen,
                              const std::string& data_dir, const NodeConstructor& new_node,
                              const TailnetOptions& opts) {
  // Plain mode listens on the address as given and has nothing to clean up.
  if (!opts.enabled) {
    HubListener out;
    out.listener = http::ListenTCP(listen);
    out.cleanup = [] {};
    out.address = listen;
    return out;
  }
  std::string port = tailnetPort(listen);
  // Checked before the state directory and node are created, so a bad timeout creates neither.
  if (opts.startup_timeout <= Duration::zero()) {
    throw Error("--tailscale-start-timeout must be positive");
  }
  std::string dir = prepareStateDir(opts.state_dir, data_dir);

  NodeSettings settings;
  settings.dir = dir;
  settings.hostname = opts.hostname;
  settings.user_log = [](const std::string& line) { LogLine(line); };
  // The node's detailed log is discarded; operator messages go to LogLine.
  settings.backend_log = [](const std::string&) {};
  // The constructor's unique_ptr becomes a shared_ptr so that close_node and the returned cleanup
  // both hold the node.
  std::shared_ptr<TailnetServer> node = new_node(settings);
  // Errors from Close are swallowed so that cleanup never throws, including on the error paths
  // below.
  auto close_node = [node] {
    try {
      node->Close();
    } catch (...) {
    }
  };

  TailnetStatus status;
  try {
    status = node->Up(Clock::now() + opts.startup_timeout, stop);
  } catch (const std::exception& e) {
    close_node();
    throw Error(std::string("start embedded Tailscale: ") + e.what() +
                " (authenticate using the logged URL or TS_AUTHKEY)");
  }
  std::unique_ptr<http::Listener> listener;
  try {
    // Runs only after Up, because LocalNode binds the IPs that Up recorded.
    listener = node->Listen("tcp", ":" + port);
  } catch (...) {
    close_node();
    throw;
  }
  // The DNS name is preferred with its trailing dot removed, e.g. "hub.example." becomes
  // "hub.example"; the first tailnet IP is the fallback.
  std::string host = status.has_self ? status.dns_name : "";
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() && !status.tailnet_ips.empty()) host = status.tailnet_ips.front();
  if (host.empty()) {
    listener->Close();
    close_node();
    throw Error("embedded Tailscale has no node address");
  }
  HubListener out;
  out.listener = std::move(listener);
  out.cleanup = close_node;
  out.address = "http://" + JoinHostPort(host, port);
  return out;
}

HubListener listenHub(std::stop_token stop, const std::string& listen, const std::string& data_dir,
                      const TailnetOptions& opts) {
  return listenHubWithNode(stop, listen, data_dir, NewLocalNode, opts);
}

std::unique_ptr<TailnetServer> NewLocalNode(const NodeSettings& settings) {
  return std::make_unique<LocalNode>(settings);
}

}  // namespace tarvex::cmd
