/*
 * Checks the alarm table's reports, stored entries, id mapping and locking by driving it through a
 * small subclass and recording what its callbacks receive. In the fixture, calls on the table
 * reach static callbacks, which append one Report per call to the recorder passed in as a context
 * pointer. Assertions then compare the number and order of reports with what the table still
 * holds. Callbacks have to be registered before the calls whose reports are counted. The locking
 * tests bring their own callbacks and extra threads, because they ask whether the table can be
 * entered while a callback runs.
 */
#include "framework/PluginAlarms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "framework/Clock.h"

namespace {

// Both callbacks fill this by position, so reordering the int fields would silently swap values.
// In a state report, name holds the callback's text, not the entry's name.
struct Report {
  std::string kind;  // "alarm" or "state"
  int id, present, state, type, v1, v2;
  std::string name;
};

struct Recorder {
  std::vector<Report> reports;
  static int OnAlarm(void* ctx2, int id, int present, const char* name, int state, int type, void* ctx1) {
    auto* r = static_cast<Recorder*>(ctx2);
    EXPECT_EQ(ctx1, &r->marker);  // ctx2 first, ctx1 last
    r->reports.push_back({"alarm", id, present, state, type, 0, 0, name});
    return 0;
  }
  static int OnState(void* ctx2, int state, int id, int type, int v1, int v2, const char* text, void* ctx1) {
    auto* r = static_cast<Recorder*>(ctx2);
    EXPECT_EQ(ctx1, &r->marker);
    // The state callback passes state before id, the reverse of the alarm callback. Null text
    // becomes an empty string because std::string cannot be built from a null pointer.
    r->reports.push_back({"state", id, 0, state, type, v1, v2, text != nullptr ? text : ""});
    return 0;
  }
  int marker = 0;
};

class Table : public CVQ_PluginAlarms {
 public:
  Table() : CVQ_PluginAlarms(7, nullptr) {}
  void SetExpire(bool on) { m_expireAlarms = on; }
  // Overwrites the stored time under the table's own mutex, so expiry can be tested at exact
  // limits without waiting. The tests add the id first.
  void SetLastUpdate(int id, int64_t t) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_alarms[static_cast<uint32_t>(id)].lastUpdate = t;
  }
};

class PluginAlarmsTest : public ::testing::Test {
 protected:
  void SetUp() override { table.SetAlarmClbk(&Recorder::OnAlarm, &Recorder::OnState, &rec.marker, &rec); }
  Table table;
  Recorder rec;
};

TEST_F(PluginAlarmsTest, RefreshWithSameNameAndTypeReportsOnce) {
  table.AddAlarm(0, "Motion area 0", 0, 1);
  table.AddAlarm(0, "Motion area 0", 0, 1);
  ASSERT_EQ(rec.reports.size(), 1u);
  EXPECT_EQ(rec.reports[0].present, 1);
  EXPECT_EQ(rec.reports[0].name, "Motion area 0");
}

// The second add reports the 0 it was given, while the entry keeps the 1 from the first add.
TEST_F(PluginAlarmsTest, RenameReportsCallStateButKeepsStoredState) {
  table.AddAlarm(5, "a", 2, 1);
  table.AddAlarm(5, "b", 2, 0);
  ASSERT_EQ(rec.reports.size(), 2u);
  EXPECT_EQ(rec.reports[1].name, "b");
  EXPECT_EQ(rec.reports[1].state, 0);
  CVQ_PluginAlarms::VQAlarmsInfo info;
  ASSERT_TRUE(table.GetAlarm(5, info));
  EXPECT_EQ(info.state, 1);
  EXPECT_EQ(info.name, "b");
  table.AddAlarm(5, "b", 3, 0);  // a type change alone is a change too
  EXPECT_EQ(rec.reports.size(), 3u);
}

// The first removal finds no entry and the third finds it gone, so only the add and the second
// removal report. That removal reports state 0 although 1 was stored, but still carries the type
// and name.
TEST_F(PluginAlarmsTest, RemoveReportsOnlyPresentEntriesOnce) {
  table.RemoveAlarm(3);
  table.AddAlarm(3, "x", 2, 1);
  table.RemoveAlarm(3);
  table.RemoveAlarm(3);
  ASSERT_EQ(rec.reports.size(), 2u);
  const Report& r = rec.reports[1];
  EXPECT_EQ(r.present, 0);
  EXPECT_EQ(r.state, 0);
  EXPECT_EQ(r.type, 2);
  EXPECT_EQ(r.name, "x");
  // An entry stored with the reserved type is erased silently.
  table.AddAlarm(4, "reserved", CVQ_PluginAlarms::kAbsentType, 0);
  table.RemoveAlarm(4);
  // The third report comes from adding id 4; a report for its removal would make four.
  EXPECT_EQ(rec.reports.size(), 3u);
  CVQ_PluginAlarms::VQAlarmsInfo info;
  EXPECT_FALSE(table.GetAlarm(4, info));
}

TEST_F(PluginAlarmsTest, StateReportsChangesOfKnownEntriesOnly) {
  table.SetAlarmState(9, 1, 0, 0, "t");  // unknown: nothing, no entry
  CVQ_PluginAlarms::VQAlarmsInfo info;
  EXPECT_FALSE(table.GetAlarm(9, info));
  table.AddAlarm(9, "Physical connector 1", 2, 0);
  table.SetAlarmState(9, 1, 11, 12, "txt");
  table.SetAlarmState(9, 1, 11, 12, "txt");
  ASSERT_EQ(rec.reports.size(), 2u);
  const Report& s = rec.reports[1];
  EXPECT_EQ(s.kind, "state");
  EXPECT_EQ(s.state, 1);
  EXPECT_EQ(s.id, 9);
  EXPECT_EQ(s.type, 2);
  EXPECT_EQ(s.v1, 11);
  EXPECT_EQ(s.v2, 12);
  EXPECT_EQ(s.name, "txt");
}

// An entry expires only if its time is strictly before the limit: limit stays, limit - 1 goes.
// Reports follow the id and not the age, so 2 comes before the older 3.
TEST_F(PluginAlarmsTest, ExpiryKeepsEntriesRefreshedAtTheLimit) {
  const int64_t limit = NowFileTime();
  table.AddAlarm(1, "keep", 0, 0);
  table.AddAlarm(2, "old", 2, 1);
  table.AddAlarm(3, "older", 20, 1);
  table.SetLastUpdate(1, limit);
  table.SetLastUpdate(2, limit - 1);
  table.SetLastUpdate(3, limit - 1000);
  rec.reports.clear();

  table.SetExpire(false);
  table.ExpireAlarms(limit);
  EXPECT_TRUE(rec.reports.empty());

  table.SetExpire(true);
  table.ExpireAlarms(limit);
  ASSERT_EQ(rec.reports.size(), 2u);
  EXPECT_EQ(rec.reports[0].id, 2);  // lowest id first
  EXPECT_EQ(rec.reports[0].type, 2);
  EXPECT_EQ(rec.reports[0].present, 0);
  EXPECT_EQ(rec.reports[1].id, 3);
  CVQ_PluginAlarms::VQAlarmsInfo info;
  EXPECT_TRUE(table.GetAlarm(1, info));
}

TEST_F(PluginAlarmsTest, ForEachMapsIdsByType) {
  struct Case { int id; int type; int mapped; };
  // Types 2 and 20 map to an id 8 lower (9 to 1, 1008 to 1000), and type 0 takes 2005 to 5 but
  // leaves 0 alone. The five mapped ids differ, so no entry can hide another in the map.
  const Case cases[] = {{2005, 0, 5}, {1999, 1, 1999}, {9, 2, 1}, {1008, 20, 1000}, {0, 0, 0}};
  for (const auto& c : cases) table.AddAlarm(c.id, "n", c.type, 0);
  std::map<int, int> seen;  // id by mapped id
  table.ForEachAlarm([&](int mapped, CVQ_PluginAlarms::VQAlarmsInfo& e) {
    seen[mapped] = e.type;
    return false;
  });
  for (const auto& c : cases) EXPECT_EQ(seen.count(c.mapped), 1u) << c.id;
  int visits = 0;
  table.ForEachAlarm([&](int, CVQ_PluginAlarms::VQAlarmsInfo&) { return ++visits == 2; });
  EXPECT_EQ(visits, 2);  // the walk stops at the first true
}

TEST_F(PluginAlarmsTest, MotionLevelRoundTripThroughVisitors) {
  table.AddAlarm(0, "Motion area 0", 0, 0);
  table.AddAlarm(9, "Physical connector 1", 2, 0);
  // Only the motion entry should receive 73; the walk below then has to find it as the maximum
  // with a connector entry also in the table.
  table.VisitMotionAlarm([](CVQ_PluginAlarms::VQAlarmsInfo& e) { CVQ_PluginAlarms::SetAlarmLevel(73, e); });
  int maximum = 0;
  table.ForEachAlarm([&](int id, CVQ_PluginAlarms::VQAlarmsInfo& e) {
    return CVQ_PluginAlarms::RaiseMaxMotionLevel(maximum, id, e);
  });
  EXPECT_EQ(maximum, 73);
}

TEST_F(PluginAlarmsTest, EmptyVisitorThrowsAfterTheLockIsReleased) {
  table.AddAlarm(0, "m", 0, 0);
  EXPECT_THROW(table.VisitMotionAlarm({}), std::bad_function_call);
  table.AddAlarm(1, "n", 0, 0);  // would deadlock if the lock were still held
  EXPECT_EQ(rec.reports.size(), 2u);
}

// The add/remove callback runs after the table lock: it may call back into the table.
struct Reentrant {
  Table* table = nullptr;
  static int OnAlarm(void* ctx2, int id, int present, const char*, int, int, void*) {
    auto* self = static_cast<Reentrant*>(ctx2);
    // The id test ends the recursion: adding 2 calls back with id 2, which adds nothing more.
    if (present == 1 && id == 1) self->table->AddAlarm(2, "from callback", 0, 0);
    return 0;
  }
};

TEST(PluginAlarmsLocking, AlarmCallbackMayReenterTheTable) {
  Table table;
  Reentrant r;
  r.table = &table;
  table.SetAlarmClbk(&Reentrant::OnAlarm, nullptr, nullptr, &r);
  auto done = std::async(std::launch::async, [&] { table.AddAlarm(1, "first", 0, 0); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "deadlock";
  CVQ_PluginAlarms::VQAlarmsInfo info;
  EXPECT_TRUE(table.GetAlarm(2, info));
}

TEST(PluginAlarmsLocking, StateCallbackRunsUnderTheTableLock) {
  Table table;
  std::atomic<bool> otherDone{false};
  // Starts as true so that the check below fails unless the callback has run and stored false.
  std::atomic<bool> doneWhileInCallback{true};
  struct Ctx { Table* t; std::atomic<bool>* otherDone; std::atomic<bool>* doneWhileInCallback; std::thread other; };
  Ctx ctx{&table, &otherDone, &doneWhileInCallback, {}};
  auto onState = [](void* c2, int, int, int, int, int, const char*, void*) -> int {
    auto* c = static_cast<Ctx*>(c2);
    c->other = std::thread([c] {
      c->t->AddAlarm(3, "other", 0, 0);
      *c->otherDone = true;
    });
    // Gives the other thread time to finish its add if the lock were free; with the lock held, it
    // is still waiting when the flag is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    *c->doneWhileInCallback = c->otherDone->load();
    return 0;
  };
  table.AddAlarm(1, "a", 0, 0);
  table.SetAlarmClbk(nullptr, onState, nullptr, &ctx);
  table.SetAlarmState(1, 1, 0, 0, "");
  // The join has to wait until SetAlarmState has returned and released the lock; inside the
  // callback it would wait forever for a thread blocked on that lock.
  ctx.other.join();
  EXPECT_FALSE(doneWhileInCallback.load()) << "the state callback did not hold the table lock";
  EXPECT_TRUE(otherDone.load());
}

TEST(PluginAlarmsLocking, ConcurrentFeedersAndExpiry) {
  Table table;
  // Atomic because alarm callbacks run outside the table lock, so several threads can be in one at
  // once.
  std::atomic<int> calls{0};
  auto onAlarm = [](void* c2, int, int, const char*, int, int, void*) -> int {
    ++*static_cast<std::atomic<int>*>(c2);
    return 0;
  };
  table.SetAlarmClbk(onAlarm, nullptr, nullptr, &calls);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&table, t] {
      for (int i = 0; i < 500; ++i) {
        // Each thread feeds its own ten ids, such as 1000 to 1009 for t = 1. An id returns every
        // ten rounds with another name (id 3 gets n0, n1, n2 at i = 3, 13, 23), so refreshes keep
        // reporting changes.
        table.AddAlarm(t * 1000 + i % 10, "n" + std::to_string(i % 3), 0, 1);
        table.SetAlarmState(t * 1000 + i % 10, uint8_t(i & 1), 0, 0, "");
        if (i % 7 == 0) table.RemoveAlarm(t * 1000 + i % 10);
        if (i % 50 == 0) table.ExpireAlarms(NowFileTime() - 1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_GT(calls.load(), 0);
}

}  // namespace
