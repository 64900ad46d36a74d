/*
 * Fans out share change events from the hub to open GET /v1/events streams. Broker holds every
 * subscriber queue, each a fixed ring of kQueueCapacity events, and all queue fields are guarded
 * by the broker's one mutex. publish appends to each matching queue and calls its wake; the
 * connection then polls the EventStream, which drains the queue and formats the events the device
 * may still see. The order is sub, headers and StartStream, Attach (setting wake), then Close,
 * which unsubscribes; shutdown wakes every stream so each Poll ends it.
 */
#include "internal/hub/events.h"

#include <chrono>
#include <string>
#include <utility>

#include "internal/hub/handlers.h"
#include "internal/hub/meta/db.h"
#include "internal/hub/server.h"
#include "pkg/proto/json.h"

namespace tarvex::hub {

std::shared_ptr<Broker::Queue> Broker::sub(std::string filter) {
  std::shared_ptr<Queue> q(new Queue(std::move(filter)));
  std::lock_guard<std::mutex> lock(mu_);
  subs_.emplace(q.get(), q);
  return q;
}

void Broker::unsub(const std::shared_ptr<Queue>& queue) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second unsub (Close after the failure path below) finds nothing and changes nothing;
  // clearing wake_ drops the connection's callback and pending events.
  if (subs_.erase(queue.get()) == 0) return;
  queue->closed_ = true;
  queue->count_ = 0;
  queue->wake_ = nullptr;
}

void Broker::publish(const std::string& share, const std::string& snapshot) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [ptr, q] : subs_) {
    if (!q->filter_.empty() && q->filter_ != share) continue;
    if (q->count_ == kQueueCapacity) continue;  // full: dropped for this subscriber only
    // The slot just past the newest event, wrapping; with a capacity of 8, first_ 6 and count_ 3
    // give slot 1.
    ChangeEvent& slot = q->ring_[(q->first_ + q->count_) % kQueueCapacity];
    slot.share = share;
    slot.snapshot = snapshot;
    ++q->count_;
    // The wake runs with mu_ held, so it must not call back into the broker.
    if (q->wake_) q->wake_();
  }
}

void Broker::shutdown() {
  // Either setWake runs before this takes mu_ and its wake is called here, or it runs after and
  // sees stopped(), so no stream misses the shutdown.
  std::call_once(closeOnce_, [this] {
    done_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [ptr, q] : subs_) {
      if (q->wake_) q->wake_();
    }
  });
}

std::vector<ChangeEvent> Broker::drain(Queue& queue) {
  std::vector<ChangeEvent> out;
  std::lock_guard<std::mutex> lock(mu_);
  out.reserve(queue.count_);
  for (; queue.count_ > 0; --queue.count_) {
    out.push_back(std::move(queue.ring_[queue.first_]));
    queue.first_ = (queue.first_ + 1) % kQueueCapacity;
  }
  return out;
}

void Broker::setWake(Queue& queue, std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mu_);
  if (queue.closed_) return;
  queue.wake_ = std::move(wake);
  // Waking at once covers events queued, or a shutdown, before the connection attached.
  if (queue.wake_ && (queue.count_ > 0 || stopped())) queue.wake_();
}

size_t Broker::subscribers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subs_.size();
}

namespace {

constexpr std::chrono::milliseconds kPingInterval{25000};

// One GET /v1/events answer once its headers are out. The connection drives it: Poll after a
// wake, Ping when idle for the interval, Close once at the end. Each event is checked against
// the device's current role, so a device that loses access stops seeing that share's events.
class EventStream : public http::EventSource {
 public:
  EventStream(Broker* broker, meta::DB* db, std::string device,
              std::shared_ptr<Broker::Queue> queue)
      : broker_(broker), db_(db), device_(std::move(device)), queue_(std::move(queue)) {}

  void Attach(std::function<void()> wake) override { broker_->setWake(*queue_, std::move(wake)); }

  bool Poll(std::string& out) override {
    // Once stopped, events still queued are never sent.
    if (broker_->stopped()) return false;
    for (const ChangeEvent& e : broker_->drain(*queue_)) {
      int level = 0;
      try {
        // The role is read per event, so a change takes effect on the next event.
        level = db_->EffectiveMember(device_, e.share).level;
      } catch (const std::exception&) {
        continue;  // the access question failed: skip this event, keep the stream
      }
      if (level < meta::kViewer) continue;
      out += "data: {\"share\":";
      proto::AppendJsonString(out, e.share);
      out += ",\"snapshot\":";
      proto::AppendJsonString(out, e.snapshot);
      out += "}\n\n";
    }
    return true;
  }

  std::chrono::milliseconds PingInterval() const override { return kPingInterval; }
  void Ping(std::string& out) override { out += ": ping\n\n"; }
  void Close() override { broker_->unsub(queue_); }

 private:
  Broker* const broker_;
  meta::DB* const db_;
  const std::string device_;
  const std::shared_ptr<Broker::Queue> queue_;
};

}  // namespace

void Server::handleEvents(http::Request& r, http::ResponseWriter& w, const std::string& device) {
  if (!w.CanFlush()) {
    writeErr(w, 500, "streaming unsupported");
    return;
  }
  // An empty share query subscribes to every share.
  auto queue = broker_->sub(r.Query("share"));
  auto stream = std::make_shared<EventStream>(broker_.get(), db_, device, queue);
  try {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Cache-Control", "no-cache");
    w.Header().Set("Connection", "keep-alive");
    w.WriteHeader(200);
    w.Flush();
    w.StartStream(stream);
  } catch (...) {
    // Without this the queue would stay registered with no stream to close it.
    broker_->unsub(queue);
    throw;
  }
}

}  // namespace tarvex::hub
