// The API listener of `serve`: plain TCP on the --listen address, or, with --tailscale, only on
// the tailnet addresses of a tailnet node, so the API is reachable only over the tailnet.
//
// The node is reached through the TailnetServer interface so tests can supply their own. The
// node this program uses (LocalNode) drives the tailnet daemon that runs on the host through its
// local API on a Unix socket and listens on that node's tailnet addresses only; it never falls
// back to other interfaces.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/duration.h"
#include "internal/httpserver/http.h"

namespace tarvex::cmd {

struct TailnetOptions {
  bool enabled = false;
  std::string hostname = "tarvex-hub";
  std::string state_dir;  // empty: <data>/tailscale
  Duration startup_timeout = std::chrono::seconds(120);
};

// What the program reads from a node once it is up.
struct TailnetStatus {
  bool has_self = false;
  std::string dns_name;                  // may end with a dot
  std::vector<std::string> tailnet_ips;  // textual IPv4/IPv6 addresses
};

// The settings a node is created with.
struct NodeSettings {
  std::string dir;  // absolute state directory
  std::string hostname;
  std::function<void(const std::string&)> user_log;     // messages for the operator
  std::function<void(const std::string&)> backend_log;  // the node's own detailed log
};

class TailnetServer {
 public:
  virtual ~TailnetServer() = default;
  virtual void Close() = 0;
  virtual std::unique_ptr<http::Listener> Listen(const std::string& network,
                                                 const std::string& address) = 0;
  // Returns once the node is connected to the tailnet. Throws "context deadline exceeded" when
  // the deadline passes first and "context canceled" when `stop` is requested.
  virtual TailnetStatus Up(std::chrono::steady_clock::time_point deadline,
                           std::stop_token stop) = 0;
};

using NodeConstructor = std::function<std::unique_ptr<TailnetServer>(const NodeSettings&)>;

struct HubListener {
  std::unique_ptr<http::Listener> listener;
  std::function<void()> cleanup;  // closes the node (nothing in plain mode)
  std::string address;            // the address to show in the banner
};

// Validates --listen for tailnet mode and returns its port text.
std::string tailnetPort(const std::string& listen);

HubListener listenHubWithNode(std::stop_token stop, const std::string& listen,
                              const std::string& data_dir, const NodeConstructor& new_node,
                              const TailnetOptions& opts);
// listenHubWithNode with the host daemon's node (LocalNode).
HubListener listenHub(std::stop_token stop, const std::string& listen, const std::string& data_dir,
                      const TailnetOptions& opts);

// A node driven through the local API of the tailnet daemon on this host. The daemon's socket is
// /var/run/tailscale/tailscaled.sock unless TARVEX_TAILSCALED_SOCKET names another.
std::unique_ptr<TailnetServer> NewLocalNode(const NodeSettings& settings);

}  // namespace tarvex::cmd
