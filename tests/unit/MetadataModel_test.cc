// The metadata model: identifier rules, the operations that change it, and the
// front-end that adds motion and rule events.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/ombrix_mtd/MetadataWriter.h"

using namespace ombrix_mtd;

namespace {

// Names come back in list order, so a comparison with a literal vector checks position as well as
// content.
std::vector<std::string> EventNames(const MetadataWriterImpl& w) {
  std::vector<std::string> names;
  for (const Event& e : w.m_events) names.push_back(e.name);
  return names;
}

// Owners are listed in storage order, one entry per statistic, so an owner with two statistics
// appears twice.
std::vector<int> StatisticOwners(const MetadataWriterImpl& w) {
  std::vector<int> owners;
  for (const Statistic& s : w.m_statistics) owners.push_back(s.owner);
  return owners;
}

}  // namespace

// An id is a base for the type plus the instance number: motion starts at 30001 and people
// counting at 30501. The counter runs per type, so the first people counting event is instance 1
// although a motion event came before it.
TEST(MetadataModel, EventIdsAndNamesFollowTypeAndInstance) {
  MetadataWriterImpl w(100, 100);
  Event& first = w.AddEvent(EVENT_MOTION, "Motion Event");
  EXPECT_EQ(first.id, 30001);
  EXPECT_EQ(first.name, "Motion Event #1");
  EXPECT_EQ(first.instance, 1);
  EXPECT_EQ(first.typeName, "Motion Event");
  EXPECT_TRUE(w.m_configDirty);

  EXPECT_EQ(w.AddEvent(EVENT_PEOPLE_COUNTING, "People Counting Event").id, 30501);
  Event& pc2 = w.AddEvent(EVENT_PEOPLE_COUNTING, "People Counting Event");
  EXPECT_EQ(pc2.id, 30502);
  EXPECT_EQ(pc2.name, "People Counting Event #2");
  // AddEvent hands back a reference to the stored element at the end of the list, not to a copy,
  // so callers may go on editing the event through it.
  EXPECT_EQ(&w.m_events.back(), &pc2);
}

// The instance counter does not step back on removal. With #1 gone and the list empty, the next
// motion event is still #2 with id 30002, so an old id cannot come to mean a new event.
TEST(MetadataModel, InstanceNumbersAreNeverReused) {
  MetadataWriterImpl w(100, 100);
  w.AddEvent(EVENT_MOTION, "Motion Event");
  ASSERT_TRUE(w.RemoveEvent(30001));
  EXPECT_TRUE(w.m_events.empty());
  Event& again = w.AddEvent(EVENT_MOTION, "Motion Event");
  EXPECT_EQ(again.id, 30002);
  EXPECT_EQ(again.name, "Motion Event #2");
}

TEST(MetadataModel, RenameKeepsNamesUnique) {
  MetadataWriterImpl w(100, 100);
  w.AddEvent(EVENT_MOTION, "Motion Event");
  w.AddEvent(EVENT_QUEUE, "Queue Event");
  // AddEvent has set the flag; clearing it here lets the checks below see what RenameEvent alone
  // does to it.
  w.m_configDirty = false;

  // The name is held by event 30001, so giving it to 30401 is refused, and a refused rename leaves
  // both the names and the dirty flag as they were.
  EXPECT_FALSE(w.RenameEvent("Motion Event #1", 30401));
  EXPECT_EQ(EventNames(w), (std::vector<std::string>{"Motion Event #1", "Queue Event #1"}));
  EXPECT_FALSE(w.m_configDirty);

  EXPECT_FALSE(w.RenameEvent("Lobby", 39999));  // no such event
  EXPECT_FALSE(w.m_configDirty);

  // A clash counts just against other events. Renaming an event to the name it already has
  // succeeds and still marks the configuration as changed.
  EXPECT_TRUE(w.RenameEvent("Queue Event #1", 30401));  // its own name
  EXPECT_TRUE(w.m_configDirty);
  EXPECT_TRUE(w.RenameEvent("Lobby", 30401));
  EXPECT_EQ(EventNames(w), (std::vector<std::string>{"Motion Event #1", "Lobby"}));
}

TEST(MetadataModel, RenameOfADuplicatedIdTakesTheLastEvent) {
  MetadataWriterImpl w(100, 100);
  w.AddEvent(EVENT_MOTION, "Motion Event");
  w.AddEvent(EVENT_MOTION, "Motion Event");
  // AddEvent gives distinct ids, so the clash has to be made by hand. The second event keeps the
  // name "Motion Event #2" until the rename reaches it.
  w.m_events.back().id = 30001;  // two events with one id
  EXPECT_TRUE(w.RenameEvent("Hall", 30001));
  EXPECT_EQ(EventNames(w), (std::vector<std::string>{"Motion Event #1", "Hall"}));
}

TEST(MetadataModel, RemoveEventErasesItsStatisticsEvenWithoutTheEvent) {
  MetadataWriterImpl w(100, 100);
  w.AddStatistic("Orphan", 30777);
  w.AddStatistic("Kept", 30001);
  w.m_configDirty = false;
  // The result and the dirty flag speak of the event, not of the statistics: no event 30777
  // exists, so the call returns false and leaves the flag clear, yet the statistic owned by 30777
  // is gone.
  EXPECT_FALSE(w.RemoveEvent(30777));
  EXPECT_EQ(StatisticOwners(w), (std::vector<int>{30001}));
  EXPECT_FALSE(w.m_configDirty);
  // The last id given stays at 2 after the erasure, which is why the next statistic gets 3 rather
  // than a number freed by the removal.
  EXPECT_EQ(w.m_lastStatisticId, 2);
  w.AddStatistic("Next", 30001);
  EXPECT_EQ(w.m_statistics.back().id, 3);  // ids are not given twice
}

TEST(MetadataModel, RemoveEventTakesItsOccurrencesOffTheLiveCount) {
  MetadataWriterImpl w(100, 100);
  w.AddEvent(EVENT_MOTION, "Motion Event");
  w.AddEvent(EVENT_QUEUE, "Queue Event");
  ASSERT_TRUE(w.AddOccurrence(30001, Occurrence{1, true}));
  ASSERT_TRUE(w.AddOccurrence(30001, Occurrence{2, true}));
  ASSERT_TRUE(w.AddOccurrence(30401, Occurrence{3, true}));
  // There is no event 30002, so the occurrence is refused and must not be counted; the total below
  // stays at the three accepted ones.
  EXPECT_FALSE(w.AddOccurrence(30002, Occurrence{4, true}));
  EXPECT_EQ(w.m_liveOccurrences, 3u);
  ASSERT_TRUE(w.RemoveEvent(30001));
  // Event 30001 held two of the three live occurrences, so 3 - 2 leaves the one that belongs to
  // 30401.
  EXPECT_EQ(w.m_liveOccurrences, 1u);
}

TEST(MetadataModel, AddResourceKeepsTheOneThatStandsThere) {
  MetadataWriterImpl w(100, 100);
  Resource& r = w.AddResource(1, 20000, 0, "MotionBoxes");
  // The id is owner * 1000 + slot: 20000 * 1000 + 1 = 20000001.
  EXPECT_EQ(r.id, 20000001);
  EXPECT_EQ(r.owner, 20000);
  // Slot 1 is taken, so the owner, mode and name of this call are ignored and the caller gets the
  // resource that is already there.
  Resource& again = w.AddResource(1, 30001, 1, "Other");
  EXPECT_EQ(&again, &r);
  EXPECT_EQ(again.name, "MotionBoxes");
  EXPECT_EQ(again.owner, 20000);
  EXPECT_EQ(again.mod, 0);
  EXPECT_FALSE(w.m_configDirty);
}

TEST(MetadataModel, SetBoxesActsOnlyWhileBoxesAreOn) {
  MetadataWriterImpl w(100, 100);
  // Boxes are off in a new writer, so this list is dropped rather than kept for the time they are
  // switched on.
  w.SetBoxes({{1, 2, 3, 4}});
  EXPECT_TRUE(w.m_boxes.empty());
  w.m_motionBoxesOn = true;
  w.SetBoxes({{1, 2, 3, 4}, {5, 6, 7, 8}});
  ASSERT_EQ(w.m_boxes.size(), 2u);
  EXPECT_EQ(w.m_boxes[1].left, 5);
  // A call replaces the whole list, so an empty one clears it. Boxes belong to the data record,
  // hence the configuration flag stays clear throughout.
  w.SetBoxes({});
  EXPECT_TRUE(w.m_boxes.empty());
  EXPECT_FALSE(w.m_configDirty);
}

TEST(MetadataModel, SetAttributeReplacesInPlaceOrAppends) {
  Owner o;
  o.SetAttribute("a", 1);
  o.SetAttribute("b", -1);
  // Replacing "a" keeps it at index 0, ahead of "b". Values are held as text, and 4294967295 next
  // to -1 shows that unsigned and signed arguments are each converted by their own type.
  o.SetAttribute("a", 4294967295u);
  o.SetAttribute("c", 0u);
  ASSERT_EQ(o.attributes.size(), 3u);
  EXPECT_EQ(o.attributes[0].name, "a");
  EXPECT_EQ(o.attributes[0].value, "4294967295");
  EXPECT_EQ(o.attributes[1].value, "-1");
  EXPECT_EQ(o.attributes[2].name, "c");
}

TEST(MetadataModel, MovingAnEventTransfersItsOccurrences) {
  Event e;
  e.name = "x";
  e.SetAttribute("k", 1);
  e.occurrences.push_back(Occurrence{9});
  // The occurrences must travel with the event when it is moved. The checks look just at the new
  // object, as nothing is assumed about what remains in the old one.
  Event moved(std::move(e));
  EXPECT_EQ(moved.name, "x");
  ASSERT_EQ(moved.occurrences.size(), 1u);
  EXPECT_EQ(moved.occurrences[0].id, 9);
  EXPECT_EQ(moved.attributes.size(), 1u);
}

// ---- Front-end ----

TEST(MetadataFrontEnd, LevelAndBoxesShareOneEventAndEngine) {
  MetadataWriter mw(10000, 10000);
  MetadataWriterImpl& w = mw.Impl();
  mw.AddMotionLevel();
  mw.AddMotionBoxes();
  EXPECT_TRUE(w.m_motionLevelOn);
  EXPECT_TRUE(w.m_motionBoxesOn);
  // The second call finds the motion event and engine made by the first and adds just its own
  // resource: slot 0 for the level, slot 1 for the boxes, both owned by engine 20000.
  ASSERT_EQ(w.m_events.size(), 1u);
  EXPECT_EQ(w.m_events.front().id, 30001);
  ASSERT_EQ(w.m_engines.size(), 1u);
  EXPECT_EQ(w.m_engines.at(0).name, "Motion Engine");
  EXPECT_EQ(w.m_engines.at(0).id, 20000);
  ASSERT_EQ(w.m_resources.size(), 2u);
  EXPECT_EQ(w.m_resources.at(0).name, "MotionLevel");
  EXPECT_EQ(w.m_resources.at(0).id, 20000000);
  EXPECT_EQ(w.m_resources.at(1).name, "MotionBoxes");
  EXPECT_EQ(w.m_resources.at(1).id, 20000001);
  EXPECT_EQ(w.m_resources.at(1).owner, 20000);
}

TEST(MetadataFrontEnd, RemovingBoxesKeepsTheLevelsEventAndEngine) {
  MetadataWriter mw(100, 100);
  MetadataWriterImpl& w = mw.Impl();
  mw.AddMotionLevel();
  mw.AddMotionBoxes();
  w.m_configDirty = false;
  // The level is still on and needs the shared event and engine, so the removal takes away slot 1
  // and nothing else.
  mw.RemoveMotionBoxes();
  EXPECT_FALSE(w.m_motionBoxesOn);
  EXPECT_EQ(w.m_resources.count(1), 0u);
  EXPECT_EQ(w.m_events.size(), 1u);
  EXPECT_EQ(w.m_engines.size(), 1u);
  EXPECT_FALSE(w.m_configDirty);  // the resource alone changes no configuration
}

TEST(MetadataFrontEnd, BoxesAloneComeAndGoWithTheirEventAndEngine) {
  MetadataWriter mw(100, 100);
  MetadataWriterImpl& w = mw.Impl();
  mw.AddMotionBoxes();
  w.m_configDirty = false;
  mw.RemoveMotionBoxes();
  EXPECT_TRUE(w.m_events.empty());
  EXPECT_TRUE(w.m_engines.empty());
  EXPECT_TRUE(w.m_resources.empty());
  // Unlike the removal of a resource alone, taking away the event and engine changes the
  // configuration, so the flag is set again.
  EXPECT_TRUE(w.m_configDirty);

  mw.AddMotionBoxes();
  ASSERT_EQ(w.m_events.size(), 1u);
  EXPECT_EQ(w.m_events.front().id, 30002);
  EXPECT_EQ(w.m_events.front().name, "Motion Event #2");
  // The removal takes the live motion event, not the first one the writer made.
  mw.RemoveMotionBoxes();
  EXPECT_TRUE(w.m_events.empty());
  EXPECT_TRUE(w.m_engines.empty());
}

TEST(MetadataFrontEnd, RemovingBoxesThatWereNeverOnRemovesTheFirstMotionEvent) {
  MetadataWriter mw(100, 100);
  // The event is added directly to the implementation, so the boxes flag is off. RemoveMotionBoxes
  // does not depend on that flag: with the level off too, it goes on to remove the motion event.
  mw.Impl().AddEvent(EVENT_MOTION, "Motion Event");
  mw.RemoveMotionBoxes();
  EXPECT_TRUE(mw.Impl().m_events.empty());
}

TEST(MetadataFrontEnd, RuleEventsCarryAttributeAndTwoStatistics) {
  // One row per rule type. Member pointers let the same checks run through three pairs of
  // front-end methods; firstId is the id expected for instance 1.
  struct Case {
    int (MetadataWriter::*add)();
    bool (MetadataWriter::*setRuleId)(const int&, unsigned);
    int firstId;
    const char* typeName;
    const char* stat1;
    const char* stat2;
  };
  const Case cases[] = {
      {&MetadataWriter::AddPeopleCountingEvent, &MetadataWriter::SetPeopleCountingRuleId, 30501,
       "People Counting Event", "Entries", "Exits"},
      {&MetadataWriter::AddQueueEvent, &MetadataWriter::SetQueueRuleId, 30401, "Queue Event",
       "Queue Length", "Wait Time"},
      {&MetadataWriter::AddDwellTimeEvent, &MetadataWriter::SetDwellTimeRuleId, 30301,
       "Dwell Time Event", "Visitors", "Dwelling Time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typeName);
    // A fresh writer per row restarts the instance and statistic counters, so the literal numbers
    // below hold for each type.
    MetadataWriter mw(100, 100);
    MetadataWriterImpl& w = mw.Impl();
    // The return value is the instance number, not the event id, and it is what the matching
    // setter takes to find the event.
    EXPECT_EQ((mw.*c.add)(), 1);
    EXPECT_EQ((mw.*c.add)(), 2);
    const Event& e = w.m_events.front();
    EXPECT_EQ(e.id, c.firstId);
    EXPECT_EQ(e.typeName, c.typeName);
    ASSERT_EQ(e.attributes.size(), 1u);
    EXPECT_EQ(e.attributes[0].name, "Talvane Event Id");
    EXPECT_EQ(e.attributes[0].value, "1");
    // Two events with two statistics each make four. Statistic ids run on across events, so the
    // third entry has id 3 and belongs to the second event.
    ASSERT_EQ(w.m_statistics.size(), 4u);
    auto s = w.m_statistics.begin();
    EXPECT_EQ(s->name, c.stat1);
    EXPECT_EQ(s->id, 1);
    EXPECT_EQ(s->owner, c.firstId);
    ++s;
    EXPECT_EQ(s->name, c.stat2);
    ++s;
    EXPECT_EQ(s->id, 3);
    EXPECT_EQ(s->owner, c.firstId + 1);

    w.m_configDirty = false;
    // Just instances 1 and 2 exist, so 3 is refused and the flag stays clear.
    EXPECT_FALSE((mw.*c.setRuleId)(3, 7));
    EXPECT_FALSE(w.m_configDirty);
    // 4000000000 is above the largest signed 32-bit value, 2147483647, so the rule id has to stay
    // unsigned all the way into the attribute text.
    EXPECT_TRUE((mw.*c.setRuleId)(2, 4000000000u));
    EXPECT_TRUE(w.m_configDirty);
    EXPECT_EQ(w.m_events.back().attributes[0].value, "4000000000");
    // The attribute added with the event is overwritten in place; a second entry of the same name
    // would make this count 2.
    EXPECT_EQ(w.m_events.back().attributes.size(), 1u);
  }
}
