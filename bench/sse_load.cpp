// Opens many event streams (GET /events) on one server, reports the server's memory and threads
// while they are all open and idle, then publishes one event (POST /publish) and measures how
// long it takes to reach every stream.
// Usage: sse_load HOST:PORT STREAMS SERVER_PID [PATH]   (PATH defaults to /events)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Holds one stream's state. got buffers received bytes that have not been matched yet. headers and
// event each flip once, so a stream is counted at most once per phase. latency_ms is set only when
// the event arrives.
struct Stream {
  int fd = -1;
  std::string got;
  bool headers = false;
  bool event = false;
  double latency_ms = 0;
};

// Returns the text after "key:" on its line, with leading spaces and tabs stripped. For example,
// "VmRSS:\t  1234 kB" gives "1234 kB". Returns "?" when the key isn't found or the file can't be
// read.
std::string procField(int pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // rfind at position 0 is a prefix test. The appended colon stops a longer key that starts with
    // the same letters from matching.
    if (line.rfind(key + ":", 0) == 0) {
      line = line.substr(key.size() + 1);
      line.erase(0, line.find_first_not_of(" \t"));
      return line;
    }
  }
  return "?";
}

sockaddr_in parseAddr(const std::string& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  size_t colon = addr.rfind(':');
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  return sa;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: sse_load HOST:PORT STREAMS SERVER_PID [PATH]\n";
    return 2;
  }
  sockaddr_in sa = parseAddr(argv[1]);
  int n = std::stoi(argv[2]);
  int server_pid = std::stoi(argv[3]);
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // Raises the soft open-file limit to the hard limit, because each stream holds its own socket.
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  std::string rss_before = procField(server_pid, "VmRSS");
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Stream> streams(static_cast<size_t>(n));
  const std::string path = argc > 4 ? argv[4] : "/events";
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  auto start = Clock::now();
  int open_headers = 0;
  char buf[4096];
  // Waits up to timeout_ms for at most 256 readable sockets. It drains each socket until recv
  // returns 0 or less, then passes the stream to on_data. data.u32 is the stream's index, and buf
  // is shared by all streams.
  auto pump = [&](int timeout_ms, auto&& on_data) {
    epoll_event evs[256];
    int k = epoll_wait(ep, evs, 256, timeout_ms);
    for (int i = 0; i < k; i++) {
      Stream& s = streams[evs[i].data.u32];
      for (;;) {
        ssize_t r = recv(s.fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        s.got.append(buf, static_cast<size_t>(r));
      }
      on_data(s);
    }
  };
  // A stream counts as open once the blank line ending the headers arrives. got is then cleared,
  // so the event match only sees bytes received after the headers.
  auto on_headers = [&](Stream& s) {
    if (!s.headers && s.got.find("\r\n\r\n") != std::string::npos) {
      s.headers = true;
      open_headers++;
      s.got.clear();
    }
  };
  for (int i = 0; i < n; i++) {
    Stream& s = streams[static_cast<size_t>(i)];
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0 || connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::cerr << "connect " << i << ": " << strerror(errno) << "\n";
      return 1;
    }
    // The request is sent while the socket still blocks. The socket is then made nonblocking, so
    // pump's recv loop stops when no data is left. MSG_NOSIGNAL makes a closed peer return an
    // error instead of raising SIGPIPE.
    send(s.fd, req.data(), req.size(), MSG_NOSIGNAL);
    fcntl(s.fd, F_SETFL, O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
    // Every 256 connects, a zero-timeout pump reads the headers that have already arrived.
    if (i % 256 == 255) pump(0, on_headers);  // keep the accept backlog moving
  }
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (open_headers < n && Clock::now() < deadline) pump(100, on_headers);
  double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (open_headers < n) {
    std::cerr << "only " << open_headers << " of " << n << " streams started\n";
    return 1;
  }
  // Let the server settle, then read its footprint with every stream open and idle.
  for (int i = 0; i < 5; i++) pump(100, on_headers);
  std::string rss_open = procField(server_pid, "VmRSS");
  std::string threads = procField(server_pid, "Threads");

  int pub = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(pub, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const std::string post =
      "POST /publish HTTP/1.1\r\nHost: bench\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
      "{\"n\":12345}";
  // t0 is taken just before the POST is sent, so each latency includes sending the publish and the
  // server handling it.
  auto t0 = Clock::now();
  send(pub, post.data(), post.size(), MSG_NOSIGNAL);
  int delivered = 0;
  auto on_event = [&](Stream& s) {
    // The match runs against everything gathered since the headers, so an event split across
    // several reads is still found.
    if (!s.event && s.got.find("data: {\"n\":12345}") != std::string::npos) {
      s.event = true;
      s.latency_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      delivered++;
    }
  };
  // Streams that haven't received the event after 30 s are left out of the latency list.
  deadline = Clock::now() + std::chrono::seconds(30);
  while (delivered < n && Clock::now() < deadline) pump(100, on_event);
  close(pub);
  std::vector<double> lat;
  for (auto& s : streams) {
    if (s.event) lat.push_back(s.latency_ms);
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    // Picks the index floor(p·size), clamped to the last element. With 1000 latencies, p 0.99
    // picks index 990 and p 0.5 picks index 500. An empty list gives 0.
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))];
  };
  printf("  streams opened:        %d in %.0f ms\n", n, open_ms);
  printf("  server RSS:            %s before, %s with all streams open\n", rss_before.c_str(),
         rss_open.c_str());
  printf("  server threads:        %s with all streams open\n", threads.c_str());
  printf("  one publish reached:   %d of %d streams; p50 %.1f ms, p99 %.1f ms, last %.1f ms\n",
         delivered, n, pct(0.5), pct(0.99), lat.empty() ? 0.0 : lat.back());
  for (auto& s : streams) close(s.fd);
  // Exits with status 0 only when every stream received the event.
  return delivered == n ? 0 : 1;
}
