// Load scenarios for blob transfer, pushes, /v1/have and change-event fan-out against the real
// tarvex-hub binary, each printed beside a reference figure measured in the same run (nginx
// serving or storing the same 4 MiB files; a local hash-and-write loop).
//
//   hub_bench blobs  [--seconds N]   downloads and uploads of 4 MiB blobs, concurrency 1 and 8
//   hub_bench push                   pushes of manifests naming 100,000 chunks
//   hub_bench have                   POST /v1/have with 10,000 hashes
//   hub_bench events [--streams N]   N idle event streams, one push fanned out to all
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/chunk/chunk.h"
#include "internal/hub/blobstore/store.h"
#include "tests/support/client.h"

namespace ts = tarvex::testsupport;
using Clock = std::chrono::steady_clock;
using tarvex::chunk::Hash;

namespace {

// 4 << 20 is 4 MiB; it is a multiple of 8, so randomBytes fills every byte of such a body.
constexpr size_t kBlobSize = 4 << 20;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// VmRSS and VmHWM of a process in MiB.
std::pair<double, double> memoryOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  double rss = 0, hwm = 0;
  while (std::getline(f, line)) {
    // /proc status reports these fields in kB, so dividing by 1024 gives MiB.
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stod(line.substr(6)) / 1024;
  }
  return {rss, hwm};
}

// Takes the copy sorted and picks the rounded rank p*(n-1): with 100 samples and p=0.99 the index
// is 98.51 truncated to 98; an empty vector gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Result {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  double seconds = 0;
  std::vector<double> latency_ms;
  uint64_t failures = 0;
};

void printRow(const std::string& name, const Result& r) {
  std::printf("  %-40s %9.1f MiB/s %8.1f req/s  p50 %7.2f ms  p99 %7.2f ms%s\n", name.c_str(),
              r.bytes / r.seconds / (1 << 20), r.requests / r.seconds,
              percentile(r.latency_ms, 0.5), percentile(r.latency_ms, 0.99),
              r.failures ? ("  FAILURES " + std::to_string(r.failures)).c_str() : "");
}

// Runs `op(thread, i)` from `threads` threads, either for `seconds` or `count` operations in
// all. `op` returns the bytes moved, or -1 for a failure.
Result runLoad(int threads, double seconds, uint64_t count,
               const std::function<int64_t(int thread, uint64_t i)>& op) {
  // Threads claim operation numbers from this shared counter, so in count mode each i below count
  // runs exactly once across all threads.
  std::atomic<uint64_t> next{0};
  std::mutex mu;
  Result total;
  auto start = Clock::now();
  auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      Result mine;
      for (;;) {
        uint64_t i = next.fetch_add(1);
        // A nonzero count selects count mode and ignores the deadline; a zero count runs until the
        // deadline.
        if (count > 0 ? i >= count : Clock::now() >= deadline) break;
        auto t0 = Clock::now();
        int64_t n = op(t, i);
        // Latency is recorded for failed operations too, while bytes and requests count only
        // successes.
        mine.latency_ms.push_back(secondsSince(t0) * 1000);
        if (n < 0) {
          ++mine.failures;
        } else {
          mine.bytes += static_cast<uint64_t>(n);
          ++mine.requests;
        }
      }
      // Each thread merges its own totals once at the end, so the mutex is taken once per thread.
      std::lock_guard<std::mutex> lock(mu);
      total.requests += mine.requests;
      total.bytes += mine.bytes;
      total.failures += mine.failures;
      total.latency_ms.insert(total.latency_ms.end(), mine.latency_ms.begin(),
                              mine.latency_ms.end());
    });
  }
  for (auto& th : pool) th.join();
  total.seconds = secondsSince(start);
  return total;
}

// nginx serving a directory and accepting PUTs into another, on a free loopback port.
class Nginx {
 public:
  Nginx(const std::string& serve_root, const std::string& put_root) {
    port_ = ts::FreePort();
    const std::string conf = dir_.path() + "/nginx.conf";
    std::ofstream f(conf);
    f << "worker_processes 2;\nuser root;\npid " << dir_.path() << "/nginx.pid;\n"
      << "error_log " << dir_.path() << "/error.log;\n"
      << "events { worker_connections 1024; }\n"
      << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
      << "  client_body_temp_path " << put_root << "/.tmp;\n"
      << "  proxy_temp_path " << dir_.path() << "/proxy;\n"
      << "  fastcgi_temp_path " << dir_.path() << "/fastcgi;\n"
      << "  uwsgi_temp_path " << dir_.path() << "/uwsgi;\n"
      << "  scgi_temp_path " << dir_.path() << "/scgi;\n"
      << "  default_type application/octet-stream;\n"
      << "  gzip_types application/octet-stream;\n  gzip_comp_level 6;\n"
      << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
      << "    client_max_body_size 300m;\n"
      << "    location /get/ { alias " << serve_root << "/; }\n"
      << "    location /gz/ { alias " << serve_root << "/; gzip on; }\n"
      << "    location /put/ { alias " << put_root << "/; dav_methods PUT; "
      << "create_full_put_path on; }\n"
      << "  }\n}\n";
    f.close();
    std::filesystem::create_directories(put_root + "/.tmp");
    pid_ = fork();
    if (pid_ == 0) {
      execlp("nginx", "nginx", "-p", dir_.path().c_str(), "-c", conf.c_str(), "-g", "daemon off;",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // Waits up to 200 tries, 25 ms apart, for nginx to accept; any HTTP status counts as ready,
    // even a 403 or 404 for the directory listing.
    for (int i = 0; i < 200; ++i) {
      try {
        ts::Client c(port_);
        c.SetTimeout(std::chrono::milliseconds(200));
        if (c.Get("/get/").status != 0) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Reached when no try got an answer; the child process is not killed here.
    throw std::runtime_error("nginx did not start");
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  ts::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Puts a key under a directory named by its first two characters, so "ab12..." becomes
// "ab/ab12..."; nginx downloads from the store root only work if the store keeps that layout.
std::string shardPath(const std::string& key) { return key.substr(0, 2) + "/" + key; }

// Writes a blob file straight into the store's layout (no flush): bench set-up only.
void writeBlobFile(tarvex::blobstore::Disk& disk, const std::string& key, std::string_view data) {
  std::string path = disk.PathOf(key);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Fills the string eight bytes at a time from a seeded generator, so the same seed always gives
// the same bytes; a tail shorter than eight bytes stays zero.
std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// A body of kBlobSize bytes: `base` with its first 8 bytes replaced by `id`.
std::string variant(const std::string& base, uint64_t id) {
  std::string s = base;
  std::memcpy(s.data(), &id, 8);
  return s;
}

int scenarioBlobs(double seconds) {
  std::printf("== blobs: 4 MiB blobs, %.0f s per download run\n", seconds);
  ts::HubProcess hub;
  auto dev = hub.Enrol("bench");
  auto disk = tarvex::blobstore::Disk::NewDisk(hub.data_dir() + "/blobs");
  // Every blob shares this random base and differs only in its first eight bytes, so each variant
  // has its own hash while the bytes stay incompressible.
  const std::string base = randomBytes(kBlobSize, 1);
  constexpr int kBlobs = 16;
  std::vector<std::string> keys;
  // The 16 download blobs use ids 1000 to 1015 and are uploaded through the hub, so nginx serves
  // the very files the hub wrote.
  for (int i = 0; i < kBlobs; ++i) {
    std::string data = variant(base, 1000 + i);
    keys.push_back(Hash(data));
    auto r = dev.client.Put("/v1/blob/" + keys.back(), data);
    if (r.status != 200) throw std::runtime_error("upload failed: " + r.body);
  }
  ts::TempDir put_root;
  Nginx nginx(disk->root(), put_root.path());
  std::printf("  hub pid %d, nginx pid %d\n", hub.pid(), nginx.pid());

  // gzip answers are counted as kBlobSize blob bytes rather than the compressed bytes received, so
  // both servers are rated on blob bytes per second.
  auto download = [&](int port, const std::string& prefix, bool hub_route, bool gzip, int threads) {
    std::vector<ts::Client> clients;
    for (int t = 0; t < threads; ++t) {
      clients.emplace_back(port);
      if (hub_route) clients.back().SetBearer(dev.bearer);
    }
    return runLoad(threads, seconds, 0, [&](int t, uint64_t i) -> int64_t {
      // Operation i cycles through the 16 keys, so concurrent threads mostly request different
      // blobs.
      const std::string& key = keys[i % keys.size()];
      ts::Request req;
      req.target = prefix + (hub_route ? key : shardPath(key));
      if (gzip) req.headers.push_back({"Accept-Encoding", "gzip"});
      int64_t got = 0;
      req.on_body = [&](std::string_view piece) { got += static_cast<int64_t>(piece.size()); };
      auto r = clients[t].Do(req);
      return r.status == 200 ? (gzip ? static_cast<int64_t>(kBlobSize) : got) : -1;
    });
  };
  for (int c : {1, 8}) {
    std::printf(" downloads, concurrency %d\n", c);
    printRow("hub  GET /v1/blob", download(hub.port(), "/v1/blob/", true, false, c));
    printRow("nginx GET (sendfile)", download(nginx.port(), "/get/", false, false, c));
  }
  std::printf(" gzip downloads (level 6, random data, MiB/s of blob bytes), concurrency 1\n");
  printRow("hub  GET /v1/blob gzip", download(hub.port(), "/v1/blob/", true, true, 1));
  printRow("nginx GET gzip", download(nginx.port(), "/gz/", false, true, 1));

  // Upload ids start at 1 << 20, well clear of the download ids; each concurrency round uses count
  // ids for the HTTP uploads and the next count for the local reference, hence the step of 2 *
  // count.
  uint64_t next_id = 1 << 20;
  for (int c : {1, 8}) {
    const uint64_t count = c == 1 ? 32 : 96;
    std::vector<std::string> up_keys;
    // Keys are computed up front from the same bytes the body source streams, so the hash in the
    // URL matches the body.
    for (uint64_t i = 0; i < count; ++i) up_keys.push_back(Hash(variant(base, next_id + i)));
    auto upload = [&](int port, bool hub_route) {
      std::vector<ts::Client> clients;
      for (int t = 0; t < c; ++t) {
        clients.emplace_back(port);
        if (hub_route) clients.back().SetBearer(dev.bearer);
      }
      // The hub and nginx runs upload the same ids, each into its own store.
      return runLoad(c, 0, count, [&](int t, uint64_t i) -> int64_t {
        ts::Request req;
        req.method = "PUT";
        req.target = hub_route ? "/v1/blob/" + up_keys[i] : "/put/" + shardPath(up_keys[i]);
        uint64_t id = next_id + i;
        size_t off = 0;
        req.body_size = kBlobSize;
        // Streams the base in whatever piece sizes the client asks for and overwrites bytes 0 to 7
        // with the id, rebuilding variant(base, id) without a 4 MiB copy; with off 0 and n 65536
        // the first eight bytes of buf become the id.
        req.body_source = [&](char* buf, size_t n) -> size_t {
          n = std::min(n, kBlobSize - off);
          std::memcpy(buf, base.data() + off, n);
          if (off < 8) {
            for (size_t k = off; k < 8 && k < off + n; ++k) {
              buf[k - off] = reinterpret_cast<const char*>(&id)[k];
            }
          }
          off += n;
          return n;
        };
        auto r = clients[t].Do(req);
        // 200, 201 and 204 all count as a stored upload, since the hub and nginx answer PUT
        // differently.
        return (r.status == 200 || r.status == 201 || r.status == 204)
                   ? static_cast<int64_t>(kBlobSize)
                   : -1;
      });
    };
    std::printf(" uploads of new blobs, concurrency %d (%llu blobs)\n", c,
                static_cast<unsigned long long>(count));
    printRow("hub  PUT /v1/blob (hash, flush, rename)", upload(hub.port(), true));
    printRow("nginx PUT (dav: write, rename)", upload(nginx.port(), false));
    // Reference without the network: hash and write through the store's own writer.
    Result local = runLoad(c, 0, count, [&](int, uint64_t i) -> int64_t {
      // Uses ids after the HTTP ones, so every local write stores a new blob.
      std::string data = variant(base, next_id + count + i);
      auto w = disk->OpenWrite(Hash(data));
      w->Write(data.data(), data.size());
      w->Commit();
      return static_cast<int64_t>(data.size());
    });
    printRow("local hash + store write (no HTTP)", local);
    next_id += 2 * count;
  }
  auto [rss, hwm] = memoryOf(hub.pid());
  std::printf("  hub memory: VmRSS %.1f MiB, VmHWM %.1f MiB\n", rss, hwm);
  return 0;
}

std::string manifestOf(const std::vector<std::string>& chunks, const std::string& tag) {
  std::vector<ts::ManifestEntry> entries;
  // Groups the chunks ten to an entry, so 100,000 chunks give 10,000 entries; every entry claims a
  // size of 160.
  for (size_t i = 0; i < chunks.size(); i += 10) {
    ts::ManifestEntry e;
    e.path = tag + "/file" + std::to_string(i / 10);
    e.size = 10 * 16;
    for (size_t k = i; k < std::min(chunks.size(), i + 10); ++k) e.chunks.push_back(chunks[k]);
    entries.push_back(std::move(e));
  }
  return ts::BuildManifest(entries);
}

int scenarioPush() {
  constexpr int kChunks = 100000;
  std::printf("== push: manifests naming %d chunks\n", kChunks);
  ts::HubProcess hub;
  auto dev = hub.Enrol("bench");
  auto disk = tarvex::blobstore::Disk::NewDisk(hub.data_dir() + "/blobs");
  std::vector<std::string> chunks;
  auto t0 = Clock::now();
  // Chunks are written straight into the blob layout, so the pushes need not upload any data.
  for (int i = 0; i < kChunks; ++i) {
    std::string data = "chunk-" + std::to_string(i) + "-padding!";
    chunks.push_back(Hash(data));
    writeBlobFile(*disk, chunks.back(), data);
  }
  std::printf("  set-up: %d chunk files written in %.1f s\n", kChunks, secondsSince(t0));
  if (dev.client.Post("/v1/publish", R"({"share":"big"})").status != 200) return 1;
  std::string parent;
  // The round tag puts different paths in each manifest, so every round pushes a new manifest hash
  // over the same chunk list.
  for (int round = 0; round < 3; ++round) {
    std::string m = manifestOf(chunks, "r" + std::to_string(round));
    std::string mh = Hash(m);
    auto up = dev.client.Put("/v1/blob/" + mh, m);
    if (up.status != 200) throw std::runtime_error("manifest upload: " + up.body);
    // The first push sends an empty parent; later pushes name the previous manifest hash as
    // parent, and chunks stays empty.
    std::string body = "{\"share\":\"big\",\"parent\":\"" + parent + "\",\"manifest_hash\":\"" +
                       mh + "\",\"chunks\":[]}";
    auto t = Clock::now();
    auto r = dev.client.Post("/v1/push", body);
    double ms = secondsSince(t) * 1000;
    if (r.status != 200) throw std::runtime_error("push: " + r.body);
    std::printf("  push %d (%s, manifest %.1f MiB): %.0f ms\n", round + 1,
                round == 0 ? "100,000 new chunk rows" : "same chunks, references counted",
                m.size() / 1048576.0, ms);
    parent = mh;
  }
  auto [rss, hwm] = memoryOf(hub.pid());
  std::printf("  hub memory: VmRSS %.1f MiB, VmHWM %.1f MiB\n", rss, hwm);
  return 0;
}

int scenarioHave() {
  constexpr int kHashes = 10000;
  std::printf("== have: %d hashes per request, half of them stored\n", kHashes);
  ts::HubProcess hub;
  auto dev = hub.Enrol("bench");
  auto disk = tarvex::blobstore::Disk::NewDisk(hub.data_dir() + "/blobs");
  std::string body = "{\"hashes\":[";
  for (int i = 0; i < kHashes; ++i) {
    std::string data = "blob-" + std::to_string(i);
    std::string key = Hash(data);
    // Only even-numbered blobs are written, so half of the listed hashes are stored.
    if (i % 2 == 0) writeBlobFile(*disk, key, data);
    body += (i ? ",\"" : "\"") + key + "\"";
  }
  body += "]}";
  // One thread, 30 requests in all, each sending the same body.
  Result r = runLoad(1, 0, 30, [&](int, uint64_t) -> int64_t {
    auto resp = dev.client.Post("/v1/have", body);
    return resp.status == 200 ? static_cast<int64_t>(body.size()) : -1;
  });
  std::printf("  %llu requests: p50 %.1f ms, p99 %.1f ms, %.1f req/s%s\n",
              static_cast<unsigned long long>(r.requests), percentile(r.latency_ms, 0.5),
              percentile(r.latency_ms, 0.99), r.requests / r.seconds,
              r.failures ? "  FAILURES" : "");
  return 0;
}

// Event streams held open with epoll: one request each, then wait for "data:".
int scenarioEvents(int streams) {
  std::printf("== events: %d idle streams, one push fanned out to all\n", streams);
  ts::HubProcess hub;
  auto dev = hub.Enrol("bench");
  auto before = memoryOf(hub.pid());
  const std::string request =
      "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + dev.bearer +
      "\r\n\r\n";
  int ep = epoll_create1(0);
  struct Conn {
    int fd;
    std::string buf;
    bool headers = false;
    bool got = false;
  };
  std::vector<Conn> conns(streams);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(hub.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int established = 0;
  // Handles ready sockets until done() holds or 60 seconds pass; each readable socket is read
  // until read stops returning data, its headers are checked and stripped once, and the first
  // "data: " after them marks the event as received.
  auto pump = [&](int timeout_ms, const std::function<bool()>& done) {
    epoll_event evs[256];
    char buf[4096];
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!done() && Clock::now() < deadline) {
      int n = epoll_wait(ep, evs, 256, timeout_ms);
      for (int i = 0; i < n; ++i) {
        // The event carries the connection's index in conns, set when the socket was added.
        Conn& c = conns[evs[i].data.u32];
        ssize_t got;
        while ((got = read(c.fd, buf, sizeof buf)) > 0) c.buf.append(buf, static_cast<size_t>(got));
        if (!c.headers && c.buf.find("\r\n\r\n") != std::string::npos) {
          // Any answer other than a 200 aborts the whole scenario.
          if (c.buf.rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("stream refused");
          c.headers = true;
          ++established;
          c.buf.erase(0, c.buf.find("\r\n\r\n") + 4);
        }
        if (c.headers && !c.got && c.buf.find("data: ") != std::string::npos) c.got = true;
      }
    }
  };
  auto t0 = Clock::now();
  constexpr int kBatch = 500;
  // Each connection is opened and its request written while the socket is still blocking; only
  // then is it made non-blocking and watched for input.
  for (int i = 0; i < streams; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("write failed");
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    conns[i].fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    // After every 500 connections, and after the last, waits until all opened so far have their
    // 200 headers, so the hub never has more than 500 pending at once.
    if ((i + 1) % kBatch == 0 || i + 1 == streams) {
      pump(100, [&] { return established == i + 1; });
    }
  }
  if (established != streams) throw std::runtime_error("not every stream was established");
  std::printf("  %d streams open after %.1f s\n", streams, secondsSince(t0));
  auto open = memoryOf(hub.pid());
  std::printf(
      "  hub memory: before %.1f MiB, with streams open VmRSS %.1f MiB (%.1f KiB per "
      "stream)\n",
      before.first, open.first, (open.first - before.first) * 1024 / streams);

  const std::string data = "fan-out";
  const std::string key = Hash(data);
  // One file entry of mode 0644 and size 7, the length of "fan-out", with the one chunk.
  const std::string m = ts::BuildManifest({{"f", 0644, 7, {key}}});
  dev.client.Post("/v1/publish", R"({"share":"docs"})");
  dev.client.Put("/v1/blob/" + key, data);
  dev.client.Put("/v1/blob/" + Hash(m), m);
  int received = 0;
  auto t = Clock::now();
  auto r =
      dev.client.Post("/v1/push", "{\"share\":\"docs\",\"manifest_hash\":\"" + Hash(m) + "\"}");
  double push_ms = secondsSince(t) * 1000;
  // The fan-out time runs from the start of the push until every connection has seen an event, so
  // it includes the push's own answer time.
  pump(100, [&] {
    received = 0;
    for (auto& c : conns) received += c.got ? 1 : 0;
    return received == streams;
  });
  double all_ms = secondsSince(t) * 1000;
  std::printf(
      "  push answered in %.1f ms (status %d); all %d/%d streams had the event after %.0f "
      "ms\n",
      push_ms, r.status, received, streams, all_ms);
  auto after = memoryOf(hub.pid());
  std::printf("  hub memory after fan-out: VmRSS %.1f MiB, VmHWM %.1f MiB\n", after.first,
              after.second);
  for (auto& c : conns) close(c.fd);
  close(ep);
  return received == streams ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a closed socket fails with an error instead of killing the
  // bench.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "usage: hub_bench blobs|push|have|events [--seconds N] [--streams N]\n");
    return 2;
  }
  std::string scenario = argv[1];
  double seconds = 3;
  int streams = 10000;
  // Flags are read as name and value pairs; a trailing name without a value is ignored.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::stod(argv[i + 1]);
    if (flag == "--streams") streams = std::stoi(argv[i + 1]);
  }
  try {
    if (scenario == "blobs") return scenarioBlobs(seconds);
    if (scenario == "push") return scenarioPush();
    if (scenario == "have") return scenarioHave();
    if (scenario == "events") return scenarioEvents(streams);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hub_bench %s: %s\n", scenario.c_str(), e.what());
    return 1;
  }
  std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
  return 2;
}
