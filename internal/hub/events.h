// Change events: the in-process fan-out that tells open GET /v1/events streams when a push moved
// a share's head. Each stream subscribes with a share filter (empty: every share) and gets a
// queue of fixed capacity; publishing offers the event to every matching queue and drops it for
// a queue that is full, so a stalled client loses events but never delays a push. Delivery is a
// hint to read the head again, not a history.
//
// Thread safety: every member function may be called from any thread. mu_ guards the subscriber
// table and every queue's contents; no callback runs while it is held except a queue's wake
// function, which never blocks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvex::hub {

// One change: `share`'s head is now `snapshot`.
struct ChangeEvent {
  std::string share;
  std::string snapshot;
};

class Broker {
 public:
  static constexpr size_t kQueueCapacity = 16;

  // A subscriber's queue. Its contents belong to the broker (guarded by the broker's mutex).
  class Queue {
   public:
    const std::string& filter() const { return filter_; }

   private:
    friend class Broker;
    explicit Queue(std::string filter) : filter_(std::move(filter)) {}

    const std::string filter_;
    std::array<ChangeEvent, kQueueCapacity> ring_;
    size_t first_ = 0;
    size_t count_ = 0;
    bool closed_ = false;
    std::function<void()> wake_;
  };

  Broker() = default;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Enters a new queue for `filter` (matched byte for byte; empty matches every share).
  std::shared_ptr<Queue> sub(std::string filter);
  // Removes and closes `queue`; does nothing when it is not subscribed.
  void unsub(const std::shared_ptr<Queue>& queue);
  // Offers the event to every matching queue that has room, without waiting.
  void publish(const std::string& share, const std::string& snapshot);
  // Closes the stop signal (once; later calls do nothing) and wakes every subscriber so that
  // its stream ends now.
  void shutdown();
  bool stopped() const { return done_.load(std::memory_order_acquire); }

  // Takes every event queued for `queue`, oldest first.
  std::vector<ChangeEvent> drain(Queue& queue);
  // Sets the function called (under the broker's lock) whenever `queue` gets an event or the
  // broker stops. When something is already waiting, `wake` is called at once.
  void setWake(Queue& queue, std::function<void()> wake);

  size_t subscribers() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<Queue*, std::shared_ptr<Queue>> subs_;  // guarded by mu_
  std::atomic<bool> done_{false};
  std::once_flag closeOnce_;
};

}  // namespace tarvex::hub
