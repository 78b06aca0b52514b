/*
 * Exercises the event hub from the outside: how many events `Recent` keeps and slices, that it
 * hands out copies, fan-out to bounded queues that never blocks the publisher, the id sequence,
 * and how unsubscribing closes a queue. It also checks the JSON form of events and how data is
 * shaped, and runs a mixed concurrent workload for ThreadSanitizer. Most tests read a queue with
 * `drain` and `Recent` with `messages`, so expectations compare plain message strings.
 */
#include "internal/events/events.h"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "tests/support/support.h"

namespace events {
namespace {

// Publishes "e<from>" .. "e<to-1>".
void publishRange(Hub& hub, int from, int to) {
  // Messages carry their index: (0, 3) publishes "e0", "e1", "e2" in that order.
  for (int i = from; i < to; ++i) hub.Publish("test.event", "e" + std::to_string(i));
}

// Uses `tryPop`, so it never waits; it returns the messages queued so far, oldest first, and
// leaves the queue empty.
std::vector<std::string> drain(Queue& q) {
  std::vector<std::string> got;
  while (auto e = q.tryPop()) got.push_back(e->message);
  return got;
}

std::vector<std::string> messages(const std::vector<Event>& evs) {
  std::vector<std::string> out;
  for (auto& e : evs) out.push_back(e.message);
  return out;
}

// 301 publishes into 300 slots shift "e0" out, leaving "e1" through "e300".
TEST(HubTest, KeepsTheLast300) {
  Hub hub;
  publishRange(hub, 0, 301);
  auto all = hub.Recent(0);
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(all.front().message, "e1");
  EXPECT_EQ(all.back().message, "e300");
}

TEST(HubTest, RecentCounts) {
  Hub hub;
  // With nothing recorded, `Recent` returns empty for any n, including a positive one.
  EXPECT_TRUE(hub.Recent(0).empty());
  EXPECT_TRUE(hub.Recent(5).empty());
  publishRange(hub, 0, 10);
  struct Case {
    int n;
    std::vector<std::string> want;
  };
  std::vector<std::string> all;
  for (int i = 0; i < 10; ++i) all.push_back("e" + std::to_string(i));
  // Of ten events, n=9 yields "e1".."e9". n=0, n=-1, n=10 and n=1000 all fall back to the full
  // list.
  for (const Case& c : std::vector<Case>{
           {1, {"e9"}}, {3, {"e7", "e8", "e9"}}, {9, {all.begin() + 1, all.end()}},
           {10, all}, {0, all}, {-1, all}, {1000, all}}) {
    EXPECT_EQ(messages(hub.Recent(c.n)), c.want) << "n=" << c.n;
  }
}

// Changing the message and data of a returned event must not reach the hub's stored event.
TEST(HubTest, RecentIsACopy) {
  Hub hub;
  hub.Publish("a", "one", base::json{{"k", 1}});
  auto got = hub.Recent(0);
  got[0].message = "changed";
  (*got[0].data)["k"] = 2;
  auto again = hub.Recent(0);
  EXPECT_EQ(again[0].message, "one");
  EXPECT_EQ((*again[0].data)["k"], 1);
}

// `busyQ` is drained after each batch of 100, so it never holds more than 100 of its 128 slots and
// gets all 500. `idleQ` is never read, so it fills with "e0".."e127" and `tryPush` drops
// "e128".."e499".
TEST(HubTest, SlowSubscriberGetsFirst128AndOthersGetAll) {
  Hub hub;
  auto [idle, idleQ] = hub.Subscribe();
  auto [busy, busyQ] = hub.Subscribe();
  std::vector<std::string> busyGot;
  // The publisher runs on this thread with nobody reading idleQ: if it ever
  // waited for room the test would hang here.
  for (int batch = 0; batch < 5; ++batch) {
    publishRange(hub, batch * 100, batch * 100 + 100);
    for (auto& m : drain(*busyQ)) busyGot.push_back(m);
  }
  auto idleGot = drain(*idleQ);
  ASSERT_EQ(idleGot.size(), 128u);
  EXPECT_EQ(idleGot.front(), "e0");
  EXPECT_EQ(idleGot.back(), "e127");
  ASSERT_EQ(busyGot.size(), 500u);
  EXPECT_EQ(busyGot.back(), "e499");
  // Room made by reading lets later events in again.
  hub.Publish("test.event", "late");
  EXPECT_EQ(drain(*idleQ), std::vector<std::string>{"late"});
}

// Events published before `Subscribe` stay only in `Recent`; the new queue gets just "e3" and
// "e4".
TEST(HubTest, SubscriberSeesOnlyLaterEvents) {
  Hub hub;
  publishRange(hub, 0, 3);
  auto [id, q] = hub.Subscribe();
  publishRange(hub, 3, 5);
  EXPECT_EQ(drain(*q), (std::vector<std::string>{"e3", "e4"}));
}

TEST(HubTest, IdsStartAtOneAndAreNeverReused) {
  Hub hub;
  auto [a, qa] = hub.Subscribe();
  auto [b, qb] = hub.Subscribe();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  hub.Unsubscribe(b);
  hub.Unsubscribe(b);    // twice: nothing happens
  hub.Unsubscribe(42);   // never handed out
  // Unsubscribing the removed id, an id never handed out and 0 are all silent no-ops.
  hub.Unsubscribe(0);
  auto [c, qc] = hub.Subscribe();
  // `nextID_` only counts up, so removing `b` does not free 2 and `c` is 3.
  EXPECT_EQ(c, 3);
  hub.Publish("x", "after");
  EXPECT_EQ(drain(*qa).size(), 1u);
  EXPECT_EQ(drain(*qc).size(), 1u);
  EXPECT_TRUE(qb->closed());
  EXPECT_FALSE(qa->closed());
}

TEST(HubTest, UnsubscribeEndsABlockedReceiver) {
  Hub hub;
  auto [id, q] = hub.Subscribe();
  hub.Publish("x", "queued");
  std::atomic<bool> ended{false};
  std::vector<std::string> got;  // read only after join
  // The reader's scope never ends: only the unsubscribe can end its wait.
  auto [scope, cancel] = base::Context::withCancel(base::Context::background());
  std::thread reader([&, q = q, scope = scope] {
    while (auto e = q->pop(scope)) got.push_back(e->message);
    ended = true;
  });
  // A pop registers with its scope only once the queue is empty: the reader
  // has taken "queued" and waits for more.
  EXPECT_TRUE(testsupport::eventually([&] { return scope.registeredCallbacks() == 1; }));
  // Still false here because the reader is blocked in `pop`, not finished.
  EXPECT_FALSE(ended);
  hub.Unsubscribe(id);
  reader.join();
  // Cancelling only after `join` shows that closing the queue, not the scope, ended the wait.
  cancel();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, std::vector<std::string>{"queued"});
  hub.Publish("x", "after");  // no longer offered to the closed queue
  // Zero because `Unsubscribe` erased the queue from `clients_`, so `Publish` no longer reaches
  // it.
  EXPECT_EQ(q->size(), 0u);
}

TEST(EventTest, JSONForm) {
  Hub hub;
  hub.Publish("vm.exit", "plain");
  base::json record = base::json::object();
  record["zeta"] = 1;
  record["alpha"] = "<&>";
  hub.Publish("prepare.job", "record", record);
  std::map<std::string, base::json> m{{"b", 2}, {"a", 1}};
  hub.Publish("download.progress", "map", base::sortedObject(m));
  // `nullptr` becomes a JSON null, which `Publish` resets to no data, so `toJSON` omits the key.
  hub.Publish("warn", "null data", nullptr);
  auto evs = hub.Recent(0);
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_FALSE(toJSON(evs[3]).contains("data"));

  auto plain = toJSON(evs[0]);
  EXPECT_FALSE(plain.contains("data"));
  std::vector<std::string> keys;
  for (auto& [k, v] : plain.items()) keys.push_back(k);
  // Keys appear in the order `toJSON` inserts them, so the object must keep insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "message", "timestamp"}));

  std::string ts = plain["timestamp"];
  EXPECT_TRUE(base::endsWith(ts, "Z")) << ts;
  auto parsed = base::parseRFC3339(ts);
  ASSERT_TRUE(parsed.has_value()) << ts;
  EXPECT_EQ(*parsed, evs[0].timestamp);
  auto dot = ts.find('.');
  if (dot != std::string::npos) {
    // For "...05.123Z", size - dot - 2 counts the digits between the dot and the trailing Z. Here
    // that is 3; the limit is 9, nanosecond precision.
    EXPECT_LE(ts.size() - dot - 2, 9u) << ts;
  }

  std::string text = base::marshalCompact(toJSON(evs[1]));
  EXPECT_EQ(text.substr(0, text.find(",\"timestamp\"")),
            R"({"type":"prepare.job","message":"record","data":{"zeta":1,"alpha":"\u003c\u0026\u003e"})");
  // `sortedObject` orders keys, so "a" precedes "b" whatever order the map was built in.
  EXPECT_EQ(base::marshalCompact(*evs[2].data), R"({"a":1,"b":2})");
}

// Publishers, subscribers that come and go, and Recent readers at once; run
// under ThreadSanitizer to check the hub's locking.
TEST(HubTest, ConcurrentPublishSubscribeUnsubscribe) {
  auto hub = NewHub();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([hub, p] {
      // 4 publishers × 2000 = 8000 events, far more than the 300 kept, so the final `Recent(0)`
      // must be full.
      for (int i = 0; i < 2000; ++i) hub->Publish("race", std::to_string(p), base::json{{"i", i}});
    });
  }
  for (int s = 0; s < 4; ++s) {
    threads.emplace_back([hub, &stop] {
      while (!stop) {
        auto [id, q] = hub->Subscribe();
        std::thread reader([q = q] {
          // A background context never cancels, so only `Unsubscribe` closing the queue lets this
          // loop end and `join` return.
          while (q->pop(base::Context::background())) {
          }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        hub->Unsubscribe(id);
        reader.join();
      }
    });
  }
  threads.emplace_back([hub, &stop] {
    while (!stop) (void)hub->Recent(200);
  });
  // The first four threads are the publishers. `stop` is set only after they finish, then the
  // churners and the reader are joined.
  for (int p = 0; p < 4; ++p) threads[p].join();
  stop = true;
  for (size_t t = 4; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(hub->Recent(0).size(), 300u);
}

}  // namespace
}  // namespace events
