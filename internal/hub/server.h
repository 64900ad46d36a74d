// The hub API server: the route table under /v1 with its bearer check, blob transfer, change
// events, publish/push/head/log, invitations and members, metrics and health probes.
//
// Thread safety: handlers run concurrently on the HTTP server's worker threads. The traffic
// counters are atomics; publishMu_ serialises publish and invite; the change-event broker has
// its own lock; the database and blob store are safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/httpserver/http.h"

namespace tarvex::meta {
class DB;
}
namespace tarvex::blobstore {
class Store;
}
namespace tarvex::dashboard {
class Dashboard;
}

namespace tarvex::hub {

class Broker;  // change-event fan-out (events.h)

class Server {
 public:
  // Builds the server with a new change-event broker; version, metrics token and dashboard start
  // empty. `db` and `store` must outlive the server.
  Server(meta::DB* db, blobstore::Store* store);
  ~Server();

  void SetVersion(std::string version);
  void SetMetricsToken(std::string token);
  void WithDashboard(dashboard::Dashboard* dash);
  // The route table, each route wrapped so that an unexpected failure answers 500 with its text.
  // The server must outlive the handler.
  http::Handler Handler();
  // Ends every open change-event stream (the API server's shutdown hook).
  void CloseEventStreams();

  // Traffic counters (read by the metrics endpoint and tests).
  int64_t BytesIn() const { return bytes_in_.load(); }
  int64_t BytesOut() const { return bytes_out_.load(); }
  int64_t Pushes() const { return pushes_.load(); }
  int64_t Conflicts() const { return conflicts_.load(); }

 private:
  using DeviceHandler = void (Server::*)(http::Request&, http::ResponseWriter&,
                                         const std::string& device);
  // The bearer check: answers 401 (or 500) itself, else calls `next` with the device id.
  http::Handler auth(DeviceHandler next);

  // Handlers are members defined across the hub's .cpp files (one per API area).
  void handleJoin(http::Request& r, http::ResponseWriter& w);
  void handlePublish(http::Request& r, http::ResponseWriter& w, const std::string& device);
  void handleInviteRevoke(http::Request& r, http::ResponseWriter& w, const std::string& device);
  void handleHave(http::Request& r, http::ResponseWriter& w, const std::string& device);
  void handleBlob(http::Request& r, http::ResponseWriter& w, const std::string& device);
  void handleGetBlob(http::Request& r, http::ResponseWriter& w, const std::string& device);
  void handlePush(http::Request& r, http::ResponseWriter& w, const std::string& device);
  void handleHead(http::Request& r, http::ResponseWriter& w, const std::string& device);
  void handleLog(http::Request& r, http::ResponseWriter& w, const std::string& device);
  void handleMembers(http::Request& r, http::ResponseWriter& w, const std::string& device);
  void handleInvite(http::Request& r, http::ResponseWriter& w, const std::string& device);
  void handleEvents(http::Request& r, http::ResponseWriter& w, const std::string& device);
  void handleMetrics(http::Request& r, http::ResponseWriter& w);
  void handleHealthz(http::Request& r, http::ResponseWriter& w);
  void handleReadyz(http::Request& r, http::ResponseWriter& w);

  // Constant after construction / before serving.
  meta::DB* const db_;
  blobstore::Store* const store_;
  std::unique_ptr<Broker> broker_;
  dashboard::Dashboard* dash_ = nullptr;
  std::string version_;
  std::string metrics_token_;

  std::mutex publishMu_;
  std::atomic<int64_t> bytes_in_{0};
  std::atomic<int64_t> bytes_out_{0};
  std::atomic<int64_t> pushes_{0};
  std::atomic<int64_t> conflicts_{0};

  std::unique_ptr<http::Router> router_;
};

// Wraps `next` so that one line per request goes to the standard log on stderr:
// "method path status bytes addr duration device".
http::Handler AccessLogMiddleware(http::Handler next);

}  // namespace tarvex::hub
