#include "src/timeline/item_stream.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/broadcast.hpp"
#include "runtime/executor.hpp"
#include "src/lib/test_app.hpp"
#include "src/model/timeline_item.hpp"

namespace velto {
namespace {

namespace tl = matrix::timeline;
namespace list = matrix::list;
using nlohmann::json;

constexpr const char* kMe = "@me:example.org";

tl::ItemPtr message(std::string id, std::string body) {
  tl::EventTimelineItem ev;
  ev.sender = "@bob:example.org";
  ev.timestamp = 1'700'000'000'000;
  ev.content = tl::MsgLikeContent{tl::Message{tl::TextMessage{std::move(body), {}}}, {}, {}, {}, {}};
  ev.origin = tl::RemoteEvent{"$" + id, {}, false, false};
  return std::make_shared<const tl::TimelineItem>(tl::TimelineItem{std::move(id), std::move(ev)});
}

// An event the page does not show (a state change of an unknown type has no sentence).
tl::ItemPtr unshown(std::string id) {
  tl::EventTimelineItem ev;
  ev.sender = "@bob:example.org";
  ev.content = tl::OtherState{"org.example.unknown", ""};
  ev.origin = tl::RemoteEvent{"$" + id, {}, false, false};
  return std::make_shared<const tl::TimelineItem>(tl::TimelineItem{std::move(id), std::move(ev)});
}

// The item ids of one "timeline" payload.
std::vector<std::string> ids_of(const std::string& payload) {
  std::vector<std::string> ids;
  const json parsed = json::parse(payload);
  for (const auto& item : parsed.at("items")) ids.push_back(item.at("id").get<std::string>());
  return ids;
}

// Runs a view's stream over the snapshot and the batches sent before it starts, until the
// subscription closes; returns the payloads of the "timeline" events it sent.
std::vector<std::string> stream(std::vector<tl::ItemPtr> snapshot, const std::vector<tl::ItemBatch>& batches) {
  testing::RecordingApp app;
  runtime::Broadcast<tl::BatchPtr> source(64);
  tl::ItemSubscription sub{std::move(snapshot), source.subscribe()};
  for (const auto& b : batches) source.send(std::make_shared<const tl::ItemBatch>(b));
  source.close();
  runtime::block_on(stream_view_items(&app, "!room:example.org", kMe, std::move(sub)));
  std::vector<std::string> payloads;
  for (const auto& [name, payload] : app.events) {
    EXPECT_EQ(name, "timeline");
    payloads.push_back(payload);
  }
  return payloads;
}

TEST(ViewItemStream, EmptyViewSendsAnEmptyListAtOnceAndNothingWhenTheSubscriptionEnds) {
  auto events = stream({}, {});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"({"items":[],"viewId":"!room:example.org"})");
}

// Each case: a snapshot of a, b, c, one batch, and the list the next event carries.
TEST(ViewItemStream, EachChangeKindGivesOneEventWithTheWholeList) {
  auto a = message("a", "A"), b = message("b", "B"), c = message("c", "C"), d = message("d", "D");
  tl::ItemBatch fifty;
  for (int i = 0; i < 50; ++i) {
    tl::ItemPtr item = message("n" + std::to_string(i), "n");
    fifty.emplace_back(std::in_place_type<list::PushBack<tl::ItemPtr>>, list::PushBack<tl::ItemPtr>{std::move(item)});
  }
  struct Case {
    const char* name;
    tl::ItemBatch batch;
    std::vector<std::string> expected;
  };
  std::vector<std::string> after_fifty{"a", "b", "c"};
  for (int i = 0; i < 50; ++i) after_fifty.push_back("n" + std::to_string(i));
  const std::vector<Case> cases = {
      {"append", {list::Append<tl::ItemPtr>{{d}}}, {"a", "b", "c", "d"}},
      {"clear", {list::Clear{}}, {}},
      {"push front", {list::PushFront<tl::ItemPtr>{d}}, {"d", "a", "b", "c"}},
      {"pop front and back", {list::PopFront{}, list::PopBack{}}, {"b"}},
      {"insert at the length appends", {list::Insert<tl::ItemPtr>{3, d}}, {"a", "b", "c", "d"}},
      {"set", {list::Set<tl::ItemPtr>{1, d}}, {"a", "d", "c"}},
      {"remove", {list::Remove{0}}, {"b", "c"}},
      {"truncate at or past the length changes nothing", {list::Truncate{3}, list::Truncate{7}}, {"a", "b", "c"}},
      {"truncate", {list::Truncate{1}}, {"a"}},
      {"reset", {list::Reset<tl::ItemPtr>{{d, a}}}, {"d", "a"}},
      {"an empty batch", {}, {"a", "b", "c"}},
      {"fifty changes", fifty, after_fifty},
  };
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.name);
    auto events = stream({a, b, c}, {c_.batch});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(ids_of(events[0]), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ids_of(events[1]), c_.expected);
  }
}

TEST(ViewItemStream, BatchesThatPiledUpGoOutAsOneEvent) {
  auto a = message("a", "A"), b = message("b", "B"), c = message("c", "C");
  auto events = stream({a}, {{list::PushBack<tl::ItemPtr>{b}}, {list::PushBack<tl::ItemPtr>{c}}, {list::Remove{0}}});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(ids_of(events[1]), (std::vector<std::string>{"b", "c"}));
}

TEST(ViewItemStream, ItemsWithoutARecordAreLeftOutInOrder) {
  auto events = stream({message("a", "A"), unshown("x"), message("b", "B")}, {});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(ids_of(events[0]), (std::vector<std::string>{"a", "b"}));
}

// The writer reuses the text of unchanged snapshots; its payload must stay exactly what
// converting every item afresh gives, also after an item changed under the same id.
TEST(TimelinePayloadWriter, ReusedTextsGiveTheSamePayloadAsAFreshConversion) {
  auto fresh = [](const std::vector<tl::ItemPtr>& items) {
    json records = json::array();
    for (const auto& item : items)
      if (auto record = build_timeline_item(kMe, *item)) records.push_back(timeline_item_json(*record));
    return json{{"items", std::move(records)}, {"viewId", "!room:example.org|thread|$root"}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
  };
  TimelinePayloadWriter writer("!room:example.org|thread|$root", kMe);
  std::vector<tl::ItemPtr> items{message("a", "A \"quoted\" ünïcode"), unshown("x"), message("b", "B")};
  EXPECT_EQ(writer.payload(items), fresh(items));
  items[2] = message("b", "B, edited");  // a new snapshot under the same id
  items.push_back(message("c", "C"));
  const auto second = writer.payload(items);
  EXPECT_EQ(second, fresh(items));
  EXPECT_NE(second.find("B, edited"), std::string::npos);
  items.erase(items.begin());
  EXPECT_EQ(writer.payload(items), fresh(items));
  EXPECT_EQ(writer.cached(), 3u);  // "a" left the list and is forgotten
}

}  // namespace
}  // namespace velto
