// TCP listeners from "host:port" addresses.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/httpserver/http.h"
#include "internal/httpserver/wire.h"

namespace tarvex::http {

namespace wire {

std::string FormatSockaddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    int port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "?";
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Lowercases the first letter so the reason fits after a colon, e.g. "Address already in use"
  // becomes "address already in use"; a text starting with two capitals is kept as is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace wire

namespace {

class TCPListener final : public Listener {
 public:
  // Closes only the sockets still held; after ReleaseFds there are none.
  ~TCPListener() override { Close(); }

  std::vector<std::string> Addrs() const override { return addrs_; }

  void Close() override {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

  // After this, Close and the destructor no longer close these sockets: the caller owns them.
  std::vector<int> ReleaseFds() override {
    std::lock_guard lock(mu_);
    return std::exchange(fds_, {});
  }

  // Called only while ListenTCPAll builds the listener, before it is shared, so mu_ is not taken.
  void Add(int fd, std::string addr) {
    fds_.push_back(fd);
    addrs_.push_back(std::move(addr));
  }

 private:
  std::mutex mu_;
  std::vector<int> fds_;            // guarded by mu_
  std::vector<std::string> addrs_;  // constant after construction
};

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool dual_stack = false;  // an IPv6 wildcard that also accepts IPv4
};

[[noreturn]] void addrError(const std::string& address, const std::string& why) {
  throw Error("listen tcp: address " + address + ": " + why);
}

// Splits the address, checks the port and produces the endpoints to try in order. The port must be
// 1 to 5 digits and at most 65535; the length check keeps std::stoi from overflowing, so "65536"
// and "123456" both fail as unknown ports.
std::vector<Endpoint> resolve(const std::string& address) {
  std::string host, port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) addrError(address, "missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      addrError(address, "missing port in address");
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) addrError(address, "missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos) addrError(address, "too many colons in address");
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    throw Error("listen tcp: lookup tcp/" + port + ": unknown port");
  }
  uint16_t p = static_cast<uint16_t>(std::stoi(port));

  std::vector<Endpoint> out;
  // An empty host means every interface: an IPv6 wildcard that also takes IPv4 first, then a plain
  // IPv4 wildcard as fallback.
  if (host.empty()) {
    Endpoint v6;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&v6.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(p);
    v6.len = sizeof(sockaddr_in6);
    v6.dual_stack = true;
    Endpoint v4;
    auto* in = reinterpret_cast<sockaddr_in*>(&v4.addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(p);
    v4.len = sizeof(sockaddr_in);
    out.push_back(v6);
    out.push_back(v4);  // used only when the machine has no IPv6
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // Any lookup failure is reported as "no such host", whatever getaddrinfo returned.
  if (rc != 0 || res == nullptr) throw Error("listen tcp: lookup " + host + ": no such host");
  // Like the usual resolvers of servers, a name with both kinds of address binds its first
  // IPv4 address.
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  // With no IPv4 address the first result is used, whatever its family.
  if (!pick) pick = res;
  Endpoint e;
  std::memcpy(&e.addr, pick->ai_addr, pick->ai_addrlen);
  e.len = pick->ai_addrlen;
  if (e.addr.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&e.addr)->sin_port = htons(p);
  } else {
    reinterpret_cast<sockaddr_in6*>(&e.addr)->sin6_port = htons(p);
  }
  freeaddrinfo(res);
  out.push_back(e);
  return out;
}

// Binds one address; returns the listening socket and its actual address.
std::pair<int, std::string> listenOne(const std::string& address) {
  std::vector<Endpoint> eps = resolve(address);
  for (size_t i = 0; i < eps.size(); i++) {
    const Endpoint& e = eps[i];
    // Only the endpoints before the last may be skipped; an error on the last one is thrown.
    bool last = i + 1 == eps.size();
    int fd = ::socket(e.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      int err = errno;
      // The machine lacks this address family (no IPv6), so the IPv4 wildcard is tried next.
      if (!last && (err == EAFNOSUPPORT || err == EPROTONOSUPPORT)) continue;
      throw Error("listen tcp " + address + ": socket: " + wire::ErrnoText(err));
    }
    int one = 1, zero = 0;
    // SO_REUSEADDR lets a restarted server bind the port while old connections are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Clearing IPV6_V6ONLY makes the IPv6 wildcard accept IPv4 connections too, so one socket
    // serves both.
    if (e.dual_stack) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    const char* op = "bind";
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&e.addr), e.len);
    if (rc == 0) {
      op = "listen";
      rc = ::listen(fd, SOMAXCONN);
    }
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      // The socket is closed before the next endpoint is tried, so a skipped attempt leaves no
      // descriptor open.
      if (!last && err == EADDRNOTAVAIL) continue;
      throw Error("listen tcp " + address + ": " + op + ": " + wire::ErrnoText(err));
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // The bound address is read back so that port 0 reports the port the kernel picked.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return {fd, wire::FormatSockaddr(reinterpret_cast<sockaddr*>(&bound))};
  }
  throw Error("listen tcp " + address + ": no usable address");
}

}  // namespace

std::unique_ptr<Listener> ListenTCP(const std::string& address) { return ListenTCPAll({address}); }

// Binds every address or none: if one fails, the throw destroys the listener, whose destructor
// closes the sockets bound so far.
std::unique_ptr<Listener> ListenTCPAll(const std::vector<std::string>& addresses) {
  auto l = std::make_unique<TCPListener>();
  for (const auto& a : addresses) {
    auto [fd, bound] = listenOne(a);
    l->Add(fd, std::move(bound));
  }
  return l;
}

}  // namespace tarvex::http
