// The live dashboard: records activity events reported by the API and the gc timer, keeps a
// small in-memory history (per-minute buckets, per-device last activity), and serves its page,
// a JSON state document and a server-sent stream of activity events on its own HTTP server.
//
// Thread safety: Emit, Handler's handler and CloseStreams may be called from any thread. mu_
// guards last_seen_ and hist_; the subscriber set has its own lock; the two are never held
// together. Publishing to a page never waits: a page whose queue is full misses the event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpserver/http.h"
#include "internal/hub/meta/db.h"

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

// What the state document reads from the metadata store. meta::DB in the hub; tests supply
// their own to control the rows and inject failures. Calls may throw tarvex::Error.
class StateSource {
 public:
  virtual ~StateSource() = default;
  virtual std::vector<meta::DeviceRow> Devices() = 0;
  virtual std::vector<meta::ShareStat> ShareStats() = 0;
  virtual int64_t Count(std::string_view table) = 0;
  virtual int64_t SumChunkBytes() = 0;
};

// Wall clock in Unix milliseconds.
using Clock = std::function<int64_t()>;

// Capacity of each page's event queue.
inline constexpr size_t kQueueSize = 32;

class Dashboard {
 public:
  // The dashboard of a serving hub: reads `db` (which must outlive it) and the system clock.
  static std::unique_ptr<Dashboard> New(meta::DB* db, std::string version);
  // Same with another state source and clock (the start time is read from `clock`).
  static std::unique_ptr<Dashboard> New(std::unique_ptr<StateSource> source, std::string version,
                                        Clock clock);
  ~Dashboard();

  void SetToken(std::string token);
  // Records and forwards one event.
  void Emit(Event e);
  // The HTTP handler (page, /api/state, /api/events), behind the token check when a token is
  // set at the time of the call. The dashboard must outlive the handler.
  http::Handler Handler();
  // Ends every open activity stream now; streams opened afterwards end at once. Registered as
  // the dashboard server's shutdown hook so that a connected page cannot hold up a stop.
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

// The page served at "/", embedded at build time.
std::string_view PageHTML();

}  // namespace tarvex::dashboard
