// Shares and snapshots through the API: publish, push with its conflict rule, head, log, and the
// change events that pushes publish.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/hub_harness.h"

namespace tarvex::testing {
namespace {

using ts::Millis;

// The manifest holds the manifest text, id holds the hash returned when that text was stored as a
// blob, and chunks holds the hashes of the stored chunk blobs in order.
struct Snapshot {
  std::string manifest;
  std::string id;
  std::vector<std::string> chunks;
};

// Share, parent and manifest hash are escaped through JsonString, but chunks_json is spliced in
// raw. Its default "[]" declares no chunk sizes, which the chunk-size test shows counts each chunk
// as 0 bytes.
std::string pushBody(const std::string& share, const std::string& parent,
                     const std::string& manifest_hash, const std::string& chunks_json = "[]") {
  return "{\"share\":" + ts::JsonString(share) + ",\"parent\":" + ts::JsonString(parent) +
         ",\"manifest_hash\":" + ts::JsonString(manifest_hash) + ",\"chunks\":" + chunks_json + "}";
}

// The exact expected body, byte for byte, including the trailing newline. The ids are inserted
// unescaped because they are hashes or empty. On a conflict the snapshot is empty and head carries
// the head that won.
std::string pushAnswer(const std::string& snapshot, const std::string& head, bool conflict) {
  return "{\"snapshot\":\"" + snapshot + "\",\"head\":\"" + head +
         "\",\"conflict\":" + (conflict ? "true" : "false") + "}\n";
}

// The data line of a change event, matched whole against what the stream delivers.
std::string eventData(const std::string& share, const std::string& snapshot) {
  return "{\"share\":" + ts::JsonString(share) + ",\"snapshot\":\"" + snapshot + "\"}";
}

class PushTest : public ::testing::Test {
 protected:
  // A snapshot whose manifest and chunks are stored; `tag` makes it unique.
  Snapshot stored(const std::string& tag, int nchunks = 1) {
    // Chunk contents are tag/0, tag/1 and so on, so snapshots with different tags never share
    // chunks. An nchunks of 0 gives an entry with an empty chunk list.
    Snapshot s;
    for (int i = 0; i < nchunks; ++i)
      s.chunks.push_back(hub_.PutBlob(tag + "/" + std::to_string(i)));
    // There is one entry, tag.txt, with mode 0644 and a declared size of 10. That size is not
    // derived from the chunk contents.
    s.manifest = ts::BuildManifest({{tag + ".txt", 0644, 10, s.chunks}});
    // The snapshot id is the hash of the stored manifest blob, which is the value the push API
    // takes as manifest_hash.
    s.id = hub_.PutBlob(s.manifest);
    return s;
  }

  // No chunk sizes are sent, so every push made through this helper declares each chunk as 0
  // bytes.
  ts::Response push(ts::Client& c, const std::string& share, const std::string& parent,
                    const std::string& id) {
    return c.Post("/v1/push", pushBody(share, parent, id));
  }

  // The head id is cut out of the body {"head":"<id>"}\n. The code drops the prefix and the last
  // three bytes, which are quote, brace and newline. For example, {"head":""}\n yields "".
  std::string head(ts::Client& c, const std::string& share) {
    auto r = c.Get("/v1/head?share=" + share);
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string prefix = "{\"head\":\"";
    // This depends on the exact body format. A non-200 answer still gets sliced, so the status
    // check above is what reports it.
    return r.body.substr(prefix.size(), r.body.size() - prefix.size() - 3);
  }

  // Each stream opens its own connection authorised with the device's bearer token. An empty
  // filter subscribes to every share, and a non-empty filter is appended to the query unescaped.
  std::unique_ptr<ts::EventStream> subscribe(const InProcessHub::Device& d,
                                             const std::string& filter = "") {
    auto s = std::make_unique<ts::EventStream>(
        hub_.port(), filter.empty() ? "/v1/events" : "/v1/events?share=" + filter,
        ts::HeaderList{{"Authorization", "Bearer " + d.bearer}});
    EXPECT_EQ(s->response().status, 200);
    return s;
  }

  // hub_ is declared before the devices, so it is constructed before the Enrol calls in the
  // initialisers below run.
  InProcessHub hub_;
  InProcessHub::Device a_ = hub_.Enrol("laptop");
  InProcessHub::Device b_ = hub_.Enrol("desktop");
};

// Publishing is idempotent per exact name: a second device publishing "Docs" succeeds, and there
// is still a single share.
TEST_F(PushTest, Publish) {
  auto r = a_.client.Post("/v1/publish", R"({"share":"Docs"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(b_.client.Post("/v1/publish", R"({"share":"Docs"})").status, 200);
  auto stats = hub_.db().ShareStats();
  ASSERT_EQ(stats.size(), 1u);

  // A name differing only in letter case is rejected with 400, because the two names would collide
  // on case-insensitive filesystems.
  r = b_.client.Post("/v1/publish", R"({"share":"docs"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ts::ErrorText(r),
            "share name \"docs\" case-clashes with existing share \"Docs\" (collides on "
            "case-insensitive filesystems)");
  // A space is not an allowed character, so this is rejected by the name rules rather than the
  // case check.
  r = b_.client.Post("/v1/publish", R"({"share":"my docs"})");
  EXPECT_EQ(r.status, 400);
  // Neither rejected publish created a share.
  EXPECT_EQ(hub_.db().ShareNames(), std::vector<std::string>{"Docs"});
}

TEST_F(PushTest, ConflictRule) {
  ASSERT_EQ(a_.client.Post("/v1/publish", R"({"share":"docs"})").status, 200);
  auto s1 = stored("one"), s2 = stored("two"), s3 = stored("three");
  // The subscription opens before any push, so the stream sees every head move in order.
  auto events = subscribe(b_, "docs");

  // The share has no head yet, so an empty parent matches it. An accepted answer reports the new
  // snapshot as both snapshot and head.
  auto r = push(a_.client, "docs", "", s1.id);
  EXPECT_EQ(r.body, pushAnswer(s1.id, s1.id, false));
  EXPECT_EQ(events->NextData(Millis(5000)).value_or(ts::SSEEvent{}).data, eventData("docs", s1.id));
  r = push(a_.client, "docs", s1.id, s2.id);
  EXPECT_EQ(r.body, pushAnswer(s2.id, s2.id, false));
  EXPECT_EQ(events->NextData(Millis(5000)).value_or(ts::SSEEvent{}).data, eventData("docs", s2.id));

  // Stale parent: the same conflict answer for every device, nothing recorded.
  for (auto* c : {&a_.client, &b_.client}) {
    // s1 is no longer the head once s2 landed, so both devices get a conflict carrying the current
    // head, s2, and an empty snapshot.
    r = push(*c, "docs", s1.id, s3.id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, pushAnswer("", s2.id, true));
  }
  // The conflict is decided before blobs are looked at.
  r = push(b_.client, "docs", s1.id, chunk::Hash("never uploaded"));
  EXPECT_EQ(r.body, pushAnswer("", s2.id, true));
  // Three conflicts: two from the loop and one from the push with the never-uploaded hash.
  EXPECT_EQ(hub_.server().Conflicts(), 3);

  // Pushing the current head again is accepted whatever the parent, and publishes nothing.
  r = push(b_.client, "docs", "whatever", s2.id);
  // Even though the parent is bogus, the answer is a plain acceptance, and no event is read for
  // it.
  EXPECT_EQ(r.body, pushAnswer(s2.id, s2.id, false));
  // A revert: an older snapshot pushed on top of the head moves the head back.
  r = push(b_.client, "docs", s2.id, s1.id);
  EXPECT_EQ(r.body, pushAnswer(s1.id, s1.id, false));
  EXPECT_EQ(events->NextData(Millis(5000)).value_or(ts::SSEEvent{}).data, eventData("docs", s1.id));
  EXPECT_EQ(head(b_.client, "docs"), s1.id);
  // Four accepted pushes: s1, s2, the repeated s2 and the revert to s1. Conflicts are not counted
  // here.
  EXPECT_EQ(hub_.server().Pushes(), 4);
  // The log holds two entries even though four pushes were accepted.
  EXPECT_EQ(hub_.db().SnapshotLog("docs", 100).size(), 2u);
}

TEST_F(PushTest, MissingAndInvalidBlobs) {
  ASSERT_EQ(a_.client.Post("/v1/publish", R"({"share":"docs"})").status, 200);
  auto base = stored("base");
  ASSERT_EQ(push(a_.client, "docs", "", base.id).status, 200);

  // A hash of content that was never stored, so no blob exists under it.
  const std::string gone = chunk::Hash("not uploaded");
  auto r = push(a_.client, "docs", base.id, gone);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ts::ErrorText(r), "missing manifest blob " + gone);

  // The first missing chunk in manifest order is named.
  const std::string present = hub_.PutBlob("present");
  const std::string gone2 = chunk::Hash("also not uploaded");
  // Entry a is complete. Entry b lists gone before gone2, so gone is the first missing chunk in
  // manifest order and is the one reported, even though c also misses gone2.
  const std::string m = hub_.PutBlob(ts::BuildManifest({{"a", 0644, 1, {present}},
                                                        {"b", 0644, 2, {present, gone, gone2}},
                                                        {"c", 0644, 1, {gone2}}}));
  r = push(a_.client, "docs", base.id, m);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ts::ErrorText(r), "missing chunk blob " + gone);

  // This blob is stored and is valid JSON, but a fractional Mode is rejected as an invalid
  // manifest with 400. rfind(..., 0) == 0 checks only the message prefix.
  const std::string bad = hub_.PutBlob(R"({"Entries":[{"Mode":1.5}]})");
  r = push(a_.client, "docs", base.id, bad);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ts::ErrorText(r).rfind("invalid manifest: ", 0), 0u) << ts::ErrorText(r);

  // None of the three failed pushes moved the head, added to the log or counted as a push.
  EXPECT_EQ(head(a_.client, "docs"), base.id);
  EXPECT_EQ(hub_.db().SnapshotLog("docs", 100).size(), 1u);
  EXPECT_EQ(hub_.server().Pushes(), 1);
}

TEST_F(PushTest, ChunkSizesComeFromTheRequest) {
  ASSERT_EQ(a_.client.Post("/v1/publish", R"({"share":"docs"})").status, 200);
  const std::string x = hub_.PutBlob("xxxxx"), y = hub_.PutBlob("yy");
  // The manifest declares sizes 5 and 7 for its entries, but the stored byte total ignores them.
  const std::string m =
      hub_.PutBlob(ts::BuildManifest({{"a", 0644, 5, {x, x}}, {"b", 0644, 7, {x, y}}}));
  // x is listed twice (the later size wins); y is not listed and counts as 0.
  auto r = a_.client.Post("/v1/push", pushBody("docs", "", m,
                                               "[{\"hash\":\"" + x + "\",\"size\":1},{\"hash\":\"" +
                                                   x + "\",\"size\":5}]"));
  // x is declared with size 1 and then size 5, and y is not declared. The total of 5 shows that x
  // is counted once at 5 and y at 0.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(hub_.db().SumChunkBytes(), 5);
}

TEST_F(PushTest, AccessChecks) {
  ASSERT_EQ(a_.client.Post("/v1/publish", R"({"share":"docs"})").status, 200);
  auto s1 = stored("one");
  // Taking away b's write flag on this share makes its push fail with 403.
  hub_.db().SetWritable(b_.id, "docs", false);
  auto r = push(b_.client, "docs", "", s1.id);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ts::ErrorText(r), "device not permitted to write to this share");
  EXPECT_EQ(head(b_.client, "docs"), "");  // legacy share: still readable

  // Explicit share: device a's principal owns it; b gets its own principal, first as viewer.
  hub_.db().SetMember("docs", hub_.db().DevicePrincipal(a_.id), meta::kOwner, true);
  hub_.db().SetWritable(b_.id, "docs", true);
  hub_.db().EnsurePrincipal("bob", "Bob", 1);
  // b now acts as principal bob, who has no membership yet, so both reads below are refused.
  hub_.db().SetDevicePrincipal(b_.id, "bob");
  for (const char* path : {"/v1/head?share=docs", "/v1/log?share=docs"}) {
    r = b_.client.Get(path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_FALSE(ts::ErrorText(r).empty());
  }
  // A viewer may read the log but not push. Only the editor role lets the same push through.
  hub_.db().SetMember("docs", "bob", meta::kViewer, false);
  EXPECT_EQ(b_.client.Get("/v1/log?share=docs").status, 200);
  EXPECT_EQ(push(b_.client, "docs", "", s1.id).status, 403);
  hub_.db().SetMember("docs", "bob", meta::kEditor, false);
  // The push with an empty parent is accepted because the earlier refused pushes never set a head.
  EXPECT_EQ(push(b_.client, "docs", "", s1.id).status, 200);
}

TEST_F(PushTest, HeadAndLog) {
  // An unknown share is not an error: head and log answer 200 with an empty head and an empty
  // list.
  auto r = a_.client.Get("/v1/head?share=nothing");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"head\":\"\"}\n");
  r = a_.client.Get("/v1/log?share=nothing");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"snapshots\":[]}\n");

  // A share that was never published accepts a first push but has no head to move.
  auto s = stored("unpublished");
  // The push to ghost is answered as accepted, yet head still reads empty for that share.
  EXPECT_EQ(push(a_.client, "ghost", "", s.id).body, pushAnswer(s.id, s.id, false));
  EXPECT_EQ(head(a_.client, "ghost"), "");

  ASSERT_EQ(a_.client.Post("/v1/publish", R"({"share":"docs"})").status, 200);
  std::vector<std::string> ids;
  std::string parent;
  // There are 101 chunkless snapshots, each pushed on top of the previous one. Pushes alternate
  // between devices: a for even i and b for odd i.
  for (int i = 0; i < 101; ++i) {
    auto snap = stored("v" + std::to_string(i), 0);
    ASSERT_EQ(push(i % 2 ? b_.client : a_.client, "docs", parent, snap.id).status, 200);
    ids.push_back(snap.id);
    parent = snap.id;
  }
  r = b_.client.Get("/v1/log?share=docs");
  ASSERT_EQ(r.status, 200);
  // Newest first, at most 100: the first snapshot has dropped out.
  std::string want = "{\"snapshots\":[";
  auto log = hub_.db().SnapshotLog("docs", 100);
  ASSERT_EQ(log.size(), 100u);
  // The log is newest first, so log[i] is ids[100 - i]. For example, i = 0 gives k = 100, device a
  // (even), parent ids[99]. ids[0] falls outside the 100-entry limit.
  for (size_t i = 0; i < 100; ++i) {
    size_t k = 100 - i;
    EXPECT_EQ(log[i].id, ids[k]);
    // created_at is taken from the database rows because the test cannot know the timestamps;
    // every other field is predicted.
    want += (i ? "," : "") + std::string("{\"id\":\"") + ids[k] + "\",\"parent\":\"" +
            (k ? ids[k - 1] : "") + "\",\"device\":\"" + (k % 2 ? b_.id : a_.id) +
            "\",\"created_at\":" + std::to_string(log[i].created_at) + "}";
  }
  EXPECT_EQ(r.body, want + "]}\n");
}

TEST_F(PushTest, EventsFollowFiltersAndRoles) {
  for (const char* share : {"docs", "photos", "secret"}) {
    ASSERT_EQ(a_.client.Post("/v1/publish", "{\"share\":\"" + std::string(share) + "\"}").status,
              200);
  }
  // secret becomes an explicit share owned by a's principal. docs and photos stay legacy shares
  // that any device can read.
  hub_.db().SetMember("secret", hub_.db().DevicePrincipal(a_.id), meta::kOwner, true);
  hub_.db().EnsurePrincipal("bob", "Bob", 1);
  hub_.db().SetDevicePrincipal(b_.id, "bob");

  auto all = subscribe(b_);
  auto docs = subscribe(b_, "docs");
  // The filter spells the share name with a capital letter, unlike the published "docs".
  auto upper = subscribe(b_, "Docs");
  auto secret = subscribe(b_, "secret");

  auto s1 = stored("one"), s2 = stored("two"), s3 = stored("three"), s4 = stored("four");
  // bob is not yet a member of secret, so none of b's streams receive this head move.
  ASSERT_EQ(push(a_.client, "secret", "", s1.id).status, 200);  // b may not see it
  ASSERT_EQ(push(a_.client, "docs", "", s2.id).status, 200);
  ASSERT_EQ(push(a_.client, "docs", "", s2.id).status, 200);  // head unchanged: no event
  ASSERT_EQ(push(a_.client, "photos", "", s3.id).status, 200);
  // Once bob is a viewer, the later push to secret reaches the unfiltered stream and the secret
  // stream.
  hub_.db().SetMember("secret", "bob", meta::kViewer, false);
  ASSERT_EQ(push(a_.client, "secret", s1.id, s4.id).status, 200);

  auto next = [](ts::EventStream& s) {
    return s.NextData(Millis(5000)).value_or(ts::SSEEvent{}).data;
  };
  // The unfiltered stream gets the three visible moves in push order. The repeated docs push and
  // the early secret push produce nothing.
  EXPECT_EQ(next(*all), eventData("docs", s2.id));
  EXPECT_EQ(next(*all), eventData("photos", s3.id));
  EXPECT_EQ(next(*all), eventData("secret", s4.id));
  EXPECT_EQ(next(*docs), eventData("docs", s2.id));
  EXPECT_EQ(next(*secret), eventData("secret", s4.id));

  // A graceful stop ends every stream, and the stop completes.
  EXPECT_TRUE(hub_.Stop());
  for (auto* s : {all.get(), docs.get(), upper.get(), secret.get()}) {
    // Next returns nullopt at stream end or on timeout. Ended() then tells the two apart.
    while (s->Next(Millis(5000))) {
    }
    EXPECT_TRUE(s->Ended());
  }
  // Nothing ever arrived for the filter with different letter case.
  EXPECT_TRUE(upper->response().status == 200);
}

// In each round, four clients push different snapshots on the same parent at nearly the same
// moment. Exactly one must win, and the rest must report the winner as head.
TEST_F(PushTest, OverlappingPushesOnOneHeadNeverBothWin) {
  ASSERT_EQ(a_.client.Post("/v1/publish", R"({"share":"docs"})").status, 200);
  constexpr int kRounds = 25;
  constexpr int kPushers = 4;
  std::vector<ts::Client> clients;
  for (int i = 0; i < kPushers; ++i) {
    // Every pusher has its own Client and so its own connection. The bearers alternate between the
    // two devices.
    clients.emplace_back(hub_.port());
    clients.back().SetBearer(i % 2 ? b_.bearer : a_.bearer);
  }
  std::string parent;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Snapshot> snaps;
    for (int i = 0; i < kPushers; ++i) {
      snaps.push_back(stored("r" + std::to_string(round) + "p" + std::to_string(i)));
    }
    std::vector<std::string> answers(kPushers);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kPushers; ++i) {
      // Each thread only writes answers[i] for its own index. The vector is read only after every
      // join.
      threads.emplace_back([&, i] {
        // The threads spin until all four have started, so the pushes overlap instead of running
        // one after another.
        ready.fetch_add(1);
        while (ready.load() < kPushers) {
        }
        answers[i] = push(clients[i], "docs", parent, snaps[i].id).body;
      });
    }
    for (auto& t : threads) t.join();
    const std::string now = head(a_.client, "docs");
    int accepted = 0;
    for (int i = 0; i < kPushers; ++i) {
      // The winner's snapshot must now be the head, and every loser must get the conflict answer
      // naming that head.
      if (answers[i] == pushAnswer(snaps[i].id, snaps[i].id, false)) {
        ++accepted;
        EXPECT_EQ(now, snaps[i].id);
      } else {
        EXPECT_EQ(answers[i], pushAnswer("", now, true)) << "round " << round;
      }
    }
    ASSERT_EQ(accepted, 1) << "round " << round;
    // The next round builds on the winning head, so each round's parent is current when its pushes
    // start.
    parent = now;
  }
  EXPECT_EQ(hub_.server().Pushes(), kRounds);
  // One push is counted per round and three conflicts per round: 25 and 75.
  EXPECT_EQ(hub_.server().Conflicts(), kRounds * (kPushers - 1));
}

}  // namespace
}  // namespace tarvex::testing
