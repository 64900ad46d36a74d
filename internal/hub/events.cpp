#include "internal/hub/events.h"

#include <string>
#include <utility>

namespace tarvex::hub {

std::shared_ptr<Broker::Queue> Broker::sub(std::string filter) {
  std::shared_ptr<Queue> q(new Queue(std::move(filter)));
  std::lock_guard<std::mutex> lock(mu_);
  subs_.emplace(q.get(), q);
  return q;
}

void Broker::unsub(const std::shared_ptr<Queue>& queue) {
  std::lock_guard<std::mutex> lock(mu_);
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
    ChangeEvent& slot = q->ring_[(q->first_ + q->count_) % kQueueCapacity];
    slot.share = share;
    slot.snapshot = snapshot;
    ++q->count_;
    if (q->wake_) q->wake_();
  }
}

void Broker::shutdown() {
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
  if (queue.wake_ && (queue.count_ > 0 || stopped())) queue.wake_();
}

size_t Broker::subscribers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subs_.size();
}

}  // namespace tarvex::hub
