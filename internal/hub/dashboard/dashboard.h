// The live dashboard: records activity events reported by the API and the gc timer, keeps a
// small in-memory history (per-minute buckets, per-device last activity), and serves its page,
// a JSON state document and a server-sent stream of activity events on its own HTTP server.
//
// Thread safety: Emit may be called from any thread. mu_ guards last_seen_ and hist_; the
// subscriber set has its own lock; the two are never held together.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/httpserver/http.h"

namespace tarvex::meta {
class DB;
}

namespace tarvex::dashboard {

// One activity event. JSON members: "ts", "type", "device", "device_name" always; "share",
// "bytes", "chunks", "pruned", "snapshot", "new_head" only when non-empty/non-zero/true.
struct Event {
  int64_t ts = 0;  // Unix milliseconds; stamped by Emit when 0
  std::string type;
  std::string device;
  std::string device_name;
  std::string share;
  int64_t bytes = 0;
  int64_t chunks = 0;
  int64_t pruned = 0;
  std::string snapshot;
  bool new_head = false;
};

std::string EventJSON(const Event& e);

class Dashboard {
 public:
  static std::unique_ptr<Dashboard> New(meta::DB* db, std::string version);
  ~Dashboard();

  void SetToken(std::string token);
  // Records and forwards one event.
  void Emit(Event e);
  // The HTTP handler (page, /api/state, /api/events), behind the token check when a token is
  // set. The dashboard must outlive the handler.
  http::Handler Handler();
  // Ends every open activity stream (registered as the dashboard server's shutdown hook).
  void CloseStreams();

 private:
  Dashboard() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Emit on an absent dashboard does nothing.
inline void Emit(Dashboard* d, Event e) {
  if (d != nullptr) d->Emit(std::move(e));
}

}  // namespace tarvex::dashboard
