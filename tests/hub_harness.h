// An API server in the test's own process: a fresh database and blob directory, the hub's route
// table on a loopback port chosen by the kernel, and helpers to enrol devices and move blobs.
// Tests reach the database, the store and the counters directly.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/chunk/chunk.h"
#include "internal/httpserver/http.h"
#include "internal/hub/blobstore/store.h"
#include "internal/hub/meta/db.h"
#include "internal/hub/server.h"
#include "tests/gzip_helpers.h"
#include "tests/support/client.h"

namespace tarvex::testing {

namespace ts = tarvex::testsupport;

class InProcessHub {
 public:
  struct Device {
    std::string id;
    std::string bearer;
    ts::Client client;
  };

  InProcessHub() {
    db_ = meta::DB::Open(dir_.path() + "/tarvex-hub.db");
    store_ = blobstore::Disk::NewDisk(dir_.path() + "/blobs");
    server_ = std::make_unique<hub::Server>(db_.get(), store_.get());
    http_ = std::make_unique<http::Server>(server_->Handler(), http::ServerOptions{});
    http_->RegisterOnShutdown([this] { server_->CloseEventStreams(); });
    listener_ = http::ListenTCP("127.0.0.1:0");
    const std::string addr = listener_->Addrs().at(0);
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    thread_ = std::thread([this] { http_->Serve(*listener_); });
  }

  ~InProcessHub() { Stop(); }

  // Graceful stop (event streams end); true when everything finished within five seconds.
  bool Stop() {
    if (!thread_.joinable()) return stopped_in_time_;
    stopped_in_time_ = http_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    thread_.join();
    return stopped_in_time_;
  }

  Device Enrol(const std::string& name = "dev") {
    unsigned char raw[16];
    for (auto& b : raw) b = static_cast<unsigned char>(next_token_++ * 37 + 11);
    const std::string token = ts::HexOf(std::string_view(reinterpret_cast<char*>(raw), 16));
    db_->CreateToken(ts::Sha256Hex(token), 0);
    ts::Client client(port_);
    auto key = ts::KeyPair::Generate();
    auto j = ts::Join(client, token, key, name);
    if (j.status != 200) throw std::runtime_error("join failed: " + j.body);
    client.SetBearer(j.bearer);
    return Device{j.device_id, j.bearer, std::move(client)};
  }

  // Stores a blob directly, bypassing the API; returns its key.
  std::string PutBlob(const std::string& data) {
    std::string key = chunk::Hash(data);
    store_->Put(key, data);
    return key;
  }

  int port() const { return port_; }
  meta::DB& db() { return *db_; }
  blobstore::Disk& store() { return *store_; }
  hub::Server& server() { return *server_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  ts::TempDir dir_;
  std::unique_ptr<meta::DB> db_;
  std::unique_ptr<blobstore::Disk> store_;
  std::unique_ptr<hub::Server> server_;
  std::unique_ptr<http::Server> http_;
  std::unique_ptr<http::Listener> listener_;
  std::thread thread_;
  int port_ = 0;
  int next_token_ = 1;
  bool stopped_in_time_ = true;
};

}  // namespace tarvex::testing
