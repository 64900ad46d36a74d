/*
 * Checks the hub's event Broker: subscribers filter by share name, publish fills a bounded queue
 * for each subscriber, drain empties it, and wake callbacks fire on publish and on shutdown. The
 * tests use `sub` with a filter (empty means every share), `publish`, `drain` and `unsub`, in that
 * order.
 */
#include "internal/hub/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex::hub {
namespace {

// Drains the queue and formats each event as "share@snapshot", so a whole queue compares as one
// vector.
std::vector<std::string> snapshots(Broker& b, Broker::Queue& q) {
  std::vector<std::string> out;
  for (const auto& e : b.drain(q)) out.push_back(e.share + "@" + e.snapshot);
  return out;
}

TEST(Broker, FiltersByExactShareName) {
  Broker b;
  // An empty filter receives every share; "Docs" gets nothing from "docs", so the match is exact
  // and case-sensitive.
  auto all = b.sub("");
  auto docs = b.sub("docs");
  auto upper = b.sub("Docs");
  b.publish("docs", "s1");
  b.publish("photos", "s2");
  EXPECT_EQ(snapshots(b, *all), (std::vector<std::string>{"docs@s1", "photos@s2"}));
  EXPECT_EQ(snapshots(b, *docs), (std::vector<std::string>{"docs@s1"}));
  EXPECT_TRUE(snapshots(b, *upper).empty());
}

TEST(Broker, FullQueueDropsForThatSubscriberOnly) {
  Broker b;
  auto stalled = b.sub("");
  auto reader = b.sub("docs");
  std::vector<std::string> read;
  // The reader is drained after every publish, so its queue never fills and it sees all 17 events.
  // The stalled queue is never drained, so it keeps s1 to s16 and loses only s17.
  for (int i = 1; i <= 17; ++i) {
    b.publish("docs", "s" + std::to_string(i));
    for (auto& s : snapshots(b, *reader)) read.push_back(s);
  }
  auto queued = snapshots(b, *stalled);
  ASSERT_EQ(queued.size(), Broker::kQueueCapacity);
  EXPECT_EQ(queued.front(), "docs@s1");
  EXPECT_EQ(queued.back(), "docs@s16");
  EXPECT_EQ(read.size(), 17u);
  // Room again after draining; the ring keeps its order across the wrap.
  b.publish("docs", "s18");
  b.publish("docs", "s19");
  EXPECT_EQ(snapshots(b, *stalled), (std::vector<std::string>{"docs@s18", "docs@s19"}));
}

TEST(Broker, WakesOnEventAndOnShutdown) {
  Broker b;
  auto q = b.sub("");
  int wakes = 0;
  b.setWake(*q, [&] { ++wakes; });
  EXPECT_EQ(wakes, 0);
  b.publish("docs", "s1");
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(b.stopped());
  // Shutting down twice wakes the subscriber only once, so wakes goes from 1 to 2, not 3.
  b.shutdown();
  b.shutdown();
  EXPECT_TRUE(b.stopped());
  EXPECT_EQ(wakes, 2);

  // A stream that attaches after the stop is woken at once so that it can end.
  auto late = b.sub("");
  int late_wakes = 0;
  b.setWake(*late, [&] { ++late_wakes; });
  EXPECT_EQ(late_wakes, 1);
}

TEST(Broker, UnsubscribedQueueGetsNothing) {
  Broker b;
  auto q = b.sub("");
  int wakes = 0;
  b.setWake(*q, [&] { ++wakes; });
  b.publish("docs", "s1");
  // After unsub, neither publish nor shutdown calls the wake callback, and the queue stays empty.
  b.unsub(q);
  b.unsub(q);  // a second unsub is harmless
  EXPECT_EQ(b.subscribers(), 0u);
  b.publish("docs", "s2");
  b.shutdown();
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(b.drain(*q).empty());
}

}  // namespace
}  // namespace tarvex::hub
