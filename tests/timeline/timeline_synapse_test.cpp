// Conversation views through the command dispatcher, as the page uses them, against the real test
// homeserver, with independent clients (the test peer) writing, editing, reacting, redacting,
// replying, threading and typing on the other side.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "matrix/store/account_stores.hpp"
#include "runtime/executor.hpp"
#include "src/lib/commands.hpp"
#include "src/timeline/views.hpp"
#include "tests/support/app_session.hpp"

namespace velto {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::Answer;
using testing::item_by_event;
using testing::PeerProcess;

// A message item's text, or its body type for the others.
std::string text_of(const json& item) {
  const auto& body = item["body"];
  return body["type"] == "text" ? body["text"].get<std::string>() : "<" + body["type"].get<std::string>() + ">";
}

class TimelineSynapseTest : public testing::HomeserverTest {
 protected:
  std::string create_room(const json& invite) {
    return testing::api_call(client(), matrix::core::Method::post, {"_matrix", "client", "v3", "createRoom"},
                             json{{"preset", "private_chat"}, {"invite", invite}, {"name", "history"}})["room_id"];
  }

  // Pages the view back until the room's start and answers its list once the start item shows.
  json page_to_start(const std::string& view) {
    bool at_start = false;
    for (int i = 0; i < 10 && !at_start; ++i) {
      auto paged = call("paginate", {{"viewId", view}, {"forwards", false}});
      EXPECT_TRUE(paged.ok) << paged.text;
      if (!paged.ok) return json::array();
      at_start = paged.value().get<bool>();
    }
    EXPECT_TRUE(at_start);
    return wait_items(view, [&](const json& items) { return !items.empty() && items[0]["kind"] == "start"; });
  }

  // The ids of the room's messages in the event cache, in timeline order; a gap left there fails.
  std::vector<std::string> cached_message_ids(const std::string& room) {
    auto stores = client()->extension<matrix::store::AccountStores>();
    EXPECT_TRUE(stores);
    std::vector<std::string> cached;
    if (!stores) return cached;
    for (const auto& entry : stores->event_cache->latest(room, 1000)) {
      EXPECT_FALSE(entry.gap) << *entry.gap;
      if (entry.event && entry.event->value("type", "") == "m.room.message") cached.push_back((*entry.event)["event_id"]);
    }
    return cached;
  }

  // Opens the view once the room has synced to us.
  void open(const json& args) {
    auto opened = open_view(args);
    ASSERT_TRUE(opened.ok) << opened.text;
  }
};

TEST_F(TimelineSynapseTest, LiveViewPagesToTheStartAndShowsEveryAggregation) {
  const std::string me = sign_in();
  PeerProcess alice, carol;
  auto a = testing::peer_login(alice, homeserver, "alice");
  auto c = testing::peer_login(carol, homeserver, "carol");
  // Our user creates the room, so it may change the pins later.
  const std::string room = create_room({a["user_id"], c["user_id"]});
  alice.call("join", {{"room_id", room}});
  carol.call("join", {{"room_id", room}});

  std::vector<std::string> ids;
  for (int i = 1; i <= 100; ++i)
    ids.push_back(alice.call("send", {{"room_id", room}, {"body", "m" + std::to_string(i)}})["event_id"]);

  // The live view: its first list, then history paged back to the start item.
  open({{"viewId", room}, {"roomId", room}, {"kind", "live"}});
  wait_items(room, [&](const json& items) { return item_by_event(items, ids.back()) != nullptr; });
  auto items = page_to_start(room);
  std::vector<std::string> bodies;
  for (const auto& item : items)
    if (item["kind"] == "message") bodies.push_back(text_of(item));
  ASSERT_EQ(bodies.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(bodies[i], "m" + std::to_string(i + 1));
  for (const auto& item : items) EXPECT_EQ(item["id"].get<std::string>().rfind(room + ":", 0), 0u);

  // What was paged back is in the event cache too, in order and with no gap left, so the room
  // reopens with its history without asking the server.
  EXPECT_EQ(cached_message_ids(room), ids);

  // Aggregations from the peers.
  auto relates = [](const std::string& rel, const std::string& target) {
    return json{{"rel_type", rel}, {"event_id", target}};
  };
  alice.call("send", {{"room_id", room},
                      {"content", {{"msgtype", "m.text"}, {"body", "* m100 edited"},
                                   {"m.new_content", {{"msgtype", "m.text"}, {"body", "m100 edited"}}},
                                   {"m.relates_to", relates("m.replace", ids[99])}}}});
  carol.call("send", {{"room_id", room},
                      {"content", {{"msgtype", "m.text"}, {"body", "* hijacked"},
                                   {"m.new_content", {{"msgtype", "m.text"}, {"body", "hijacked"}}},
                                   {"m.relates_to", relates("m.replace", ids[94])}}}});
  for (auto* peer : {&alice, &carol}) {
    auto rel = relates("m.annotation", ids[98]);
    rel["key"] = "👍";
    peer->call("send", {{"room_id", room}, {"type", "m.reaction"}, {"content", {{"m.relates_to", rel}}}});
  }
  alice.call("redact", {{"room_id", room}, {"event_id", ids[97]}});
  const std::string reply = alice.call(
      "send", {{"room_id", room},
               {"content", {{"msgtype", "m.text"}, {"body", "an answer"},
                            {"m.relates_to", {{"m.in_reply_to", {{"event_id", ids[96]}}}}}}}})["event_id"];
  auto thread_rel = relates("m.thread", ids[95]);
  thread_rel["is_falling_back"] = true;
  thread_rel["m.in_reply_to"] = {{"event_id", ids[95]}};
  const std::string in_thread = alice.call(
      "send", {{"room_id", room}, {"content", {{"msgtype", "m.text"}, {"body", "in thread"}, {"m.relates_to", thread_rel}}}})
                                    ["event_id"];

  items = wait_items(room, [&](const json& items) {
    const json* r = item_by_event(items, reply);
    const json* root = item_by_event(items, ids[95]);
    return r && root && !(*root)["thread"].is_null();
  });
  const json* edited = item_by_event(items, ids[99]);
  ASSERT_TRUE(edited);
  EXPECT_EQ(text_of(*edited), "m100 edited");
  EXPECT_TRUE((*edited)["edited"].get<bool>());
  const json* not_edited = item_by_event(items, ids[94]);
  ASSERT_TRUE(not_edited);
  EXPECT_EQ(text_of(*not_edited), "m95");
  EXPECT_FALSE((*not_edited)["edited"].get<bool>());
  const json* reacted = item_by_event(items, ids[98]);
  ASSERT_TRUE(reacted);
  ASSERT_EQ((*reacted)["reactions"].size(), 1u);
  EXPECT_EQ((*reacted)["reactions"][0]["key"], "👍");
  EXPECT_EQ((*reacted)["reactions"][0]["count"], 2);
  EXPECT_FALSE((*reacted)["reactions"][0]["mine"].get<bool>());
  const json* redacted = item_by_event(items, ids[97]);
  ASSERT_TRUE(redacted);
  EXPECT_EQ(text_of(*redacted), "<redacted>");
  const json* answer = item_by_event(items, reply);
  EXPECT_EQ((*answer)["replyTo"]["eventId"], ids[96]);
  EXPECT_EQ((*answer)["replyTo"]["text"], "m97");
  const json* root = item_by_event(items, ids[95]);
  EXPECT_EQ((*root)["thread"]["count"], 1);
  EXPECT_EQ((*root)["thread"]["latestText"], "in thread");
  EXPECT_FALSE(item_by_event(items, in_thread)) << "a threaded reply stays out of the live view";

  // The thread view shows the root and its reply; the thread list has the thread.
  const std::string thread_view = room + "|thread|" + ids[95];
  open({{"viewId", thread_view}, {"roomId", room}, {"kind", "thread"}, {"target", ids[95]}});
  auto thread_items = wait_items(thread_view, [&](const json& items) {
    return item_by_event(items, ids[95]) && item_by_event(items, in_thread);
  });
  EXPECT_TRUE((*item_by_event(thread_items, in_thread))["inThread"].get<bool>());
  auto threads = call("threads", {{"roomId", room}});
  ASSERT_TRUE(threads.ok) << threads.text;
  ASSERT_EQ(threads.value().size(), 1u);
  EXPECT_EQ(threads.value()[0]["rootId"], ids[95]);
  EXPECT_EQ(threads.value()[0]["count"], 1);
  EXPECT_EQ(threads.value()[0]["latestText"], "in thread");
  EXPECT_EQ(threads.text.rfind(R"([{"rootId":)", 0), 0u) << threads.text;

  // Read receipts: sent for the newest event, then nothing more to send.
  ASSERT_TRUE(call("mark_read", {{"viewId", room}, {"private", false}}).ok);
  EXPECT_TRUE(call("mark_read", {{"viewId", room}, {"private", false}}).ok);
  auto missing = call("mark_read", {{"viewId", room}});
  EXPECT_FALSE(missing.ok);

  // Typing: the peer's notice shows and clears.
  alice.call("typing", {{"room_id", room}, {"typing", true}});
  auto wait_typing = [&](bool someone) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto events = app.payloads("typing");
      if (!events.empty() && events.back()["roomId"] == room && events.back()["users"].empty() != someone)
        return events.back();
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no typing event";
    return json();
  };
  auto typing = wait_typing(true);
  ASSERT_EQ(typing["users"].size(), 1u);
  EXPECT_EQ(typing["users"][0], matrix::UserId::parse(a["user_id"].get<std::string>()).localpart());
  alice.call("typing", {{"room_id", room}, {"typing", false}});
  wait_typing(false);
  EXPECT_TRUE(call("typing", {{"roomId", room}, {"typing", true}}).ok);
  EXPECT_TRUE(call("typing", {{"roomId", room}, {"typing", false}}).ok);

  // Pins: two quick pins keep both; a permalink names the room's server.
  EXPECT_EQ(call("pinned_ids", {{"roomId", room}}).text, "[]");
  ASSERT_TRUE(call("set_pinned", {{"roomId", room}, {"eventId", ids[0]}, {"pinned", true}}).ok);
  ASSERT_TRUE(call("set_pinned", {{"roomId", room}, {"eventId", ids[1]}, {"pinned", true}}).ok);
  // The second pin started from the first one's list: both stay, whenever sync catches up.
  json pinned;
  for (int i = 0; i < 100 && pinned != json{ids[0], ids[1]}; ++i) {
    pinned = call("pinned_ids", {{"roomId", room}}).value();
    if (pinned != json{ids[0], ids[1]}) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(pinned, (json{ids[0], ids[1]}));
  auto bad = call("set_pinned", {{"roomId", room}, {"eventId", "not an id"}, {"pinned", true}});
  EXPECT_FALSE(bad.ok);
  auto link = call("permalink", {{"roomId", room}, {"eventId", ids[0]}});
  ASSERT_TRUE(link.ok) << link.text;
  const std::string server = me.substr(me.find(':') + 1);
  const std::string base = "https://matrix.to/#/" + room + "/" + ids[0];
  const std::string text = link.value().get<std::string>();
  // Every member is on the test server; a server named by an IP address is never a via.
  EXPECT_TRUE(text == base + "?via=" + server || text == base) << text;

  // The pinned view shows the two pinned messages.
  const std::string pinned_view = room + "|pinned";
  open({{"viewId", pinned_view}, {"roomId", room}, {"kind", "pinned"}});
  auto pinned_items = wait_items(pinned_view, [&](const json& items) {
    return item_by_event(items, ids[0]) && item_by_event(items, ids[1]);
  });
  EXPECT_FALSE(item_by_event(pinned_items, ids[2]));
  // It follows later pin changes: one message unpinned, another pinned.
  ASSERT_TRUE(call("set_pinned", {{"roomId", room}, {"eventId", ids[0]}, {"pinned", false}}).ok);
  ASSERT_TRUE(call("set_pinned", {{"roomId", room}, {"eventId", ids[2]}, {"pinned", true}}).ok);
  wait_items(pinned_view, [&](const json& items) {
    return !item_by_event(items, ids[0]) && item_by_event(items, ids[1]) && item_by_event(items, ids[2]);
  });

  // Closing: no more events for the view; a view that is not open is an error for commands.
  ASSERT_TRUE(call("close_view", {{"viewId", room}}).ok);
  auto closed = call("paginate", {{"viewId", room + "|pinned|x"}, {"forwards", false}});
  EXPECT_EQ(closed.text, "This conversation isn't open");
}

TEST_F(TimelineSynapseTest, EncryptedMessagesDecrypt) {
  const std::string me = sign_in();
  PeerProcess alice;
  testing::peer_login(alice, homeserver, "alice");
  const std::string room = alice.call("create_room", {{"encrypted", true}, {"invite", {me}}})["room_id"];
  join(room);
  open({{"viewId", room}, {"roomId", room}, {"kind", "live"}});
  // Alice's client has seen our join, so the room key goes to our device too.
  alice.call("wait_message", {{"room_id", room}, {"type", "m.room.member"}, {"sender", me}});
  const std::string secret = alice.call("send", {{"room_id", room}, {"body", "secret words"}})["event_id"];
  auto items = wait_items(room, [&](const json& items) {
    const json* m = item_by_event(items, secret);
    return m && text_of(*m) == "secret words";
  });
  ASSERT_TRUE(item_by_event(items, secret));
}

TEST_F(TimelineSynapseTest, AViewOpenedTwiceAtOnceLeavesNoStreamBehindWhenClosed) {
  sign_in();
  const std::string room = create_room(json::array());
  auto say = [&](const std::string& text) {
    return testing::api_call(client(), matrix::core::Method::put,
                             {"_matrix", "client", "v3", "rooms", room, "send", "m.room.message",
                              "t" + matrix::testing::random_suffix()},
                             json{{"msgtype", "m.text"}, {"body", text}})["event_id"]
        .get<std::string>();
  };
  const json args = {{"viewId", room}, {"roomId", room}, {"kind", "live"}};
  open(args);
  ASSERT_TRUE(call("close_view", {{"viewId", room}}).ok);
  std::thread second([&] { EXPECT_TRUE(call("open_view", args).ok); });
  EXPECT_TRUE(call("open_view", args).ok);
  second.join();

  const std::string first = say("one");
  wait_items(room, [&](const json& items) { return item_by_event(items, first) != nullptr; });

  // Closed, the view sends nothing more (an item stream left over from the second open would),
  // and commands for it find no open conversation.
  ASSERT_TRUE(call("close_view", {{"viewId", room}}).ok);
  const auto before = app.payloads("timeline").size();
  say("two");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(app.payloads("timeline").size(), before);
  EXPECT_EQ(call("paginate", {{"viewId", room + "|thread|$x"}, {"forwards", false}}).text,
            "This conversation isn't open");
}

TEST_F(TimelineSynapseTest, AMessageWhoseKeyArrivesLateTurnsIntoItsText) {
  const std::string me = sign_in();
  const std::string my_device = client()->device_id()->str();
  PeerProcess alice;
  testing::peer_login(alice, homeserver, "alice");
  const std::string room = alice.call("create_room", {{"encrypted", true}, {"invite", {me}}})["room_id"];
  join(room);
  open({{"viewId", room}, {"roomId", room}, {"kind", "live"}});
  alice.call("wait_message", {{"room_id", room}, {"type", "m.room.member"}, {"sender", me}});

  // The message comes first, its room key not at all yet: the item says it is encrypted.
  auto held = alice.call("send_key_held", {{"room_id", room}, {"body", "words sent before their key"}});
  const std::string late = held["event_id"];
  auto items = wait_items(room, [&](const json& items) {
    const json* m = item_by_event(items, late);
    return m && text_of(*m) == "<encrypted>";
  });
  ASSERT_TRUE(item_by_event(items, late));
  const std::string item_id = (*item_by_event(items, late))["id"];

  // The key arrives by itself, later: the same item turns into the text.
  alice.call("wait_device", {{"user_id", me}, {"device_id", my_device}});
  alice.call("share_held_key", {{"key", held["key"]}, {"user_id", me}, {"device_id", my_device}});
  items = wait_items(room, [&](const json& items) {
    const json* m = item_by_event(items, late);
    return m && text_of(*m) == "words sent before their key";
  });
  ASSERT_TRUE(item_by_event(items, late));
  EXPECT_EQ((*item_by_event(items, late))["id"], item_id);
}

// Read receipts only move forward: a view around an older event has nothing to mark, whatever its
// newest event is, while a new message in the live view moves the receipt up to it.
TEST_F(TimelineSynapseTest, ReadReceiptsMoveForwardOnlyAndAViewAroundAnEventShowsItsContext) {
  const std::string me = sign_in();
  PeerProcess alice;
  auto a = testing::peer_login(alice, homeserver, "alice");
  const std::string room = create_room(json::array({a["user_id"]}));
  alice.call("join", {{"room_id", room}});
  std::vector<std::string> ids;
  for (int i = 1; i <= 60; ++i)
    ids.push_back(alice.call("send", {{"room_id", room}, {"body", "m" + std::to_string(i)}})["event_id"]);

  open({{"viewId", room}, {"roomId", room}, {"kind", "live"}});
  wait_items(room, [&](const json& items) { return item_by_event(items, ids.back()) != nullptr; });
  auto stores = client()->extension<matrix::store::AccountStores>();
  ASSERT_TRUE(stores);
  // The user's receipt of `type` in the room's main thread as sync reported it back.
  auto own_receipt = [&](const std::string& type) -> std::optional<std::string> {
    for (const auto& r : stores->state->receipts(room))
      if (r.user_id == me && r.receipt_type == type && r.thread_id.value_or("main") == "main") return r.event_id;
    return std::nullopt;
  };
  auto receipt_reaches = [&](const std::string& type, const std::string& event_id) {
    for (int i = 0; i < 150; ++i) {
      if (own_receipt(type) == event_id) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  auto timeline_of = [&](const std::string& view_id) { return runtime::block_on(find_view(*engine, view_id)); };

  EXPECT_EQ(call("mark_read", {{"viewId", room}, {"private", false}}).text, "null");
  ASSERT_TRUE(receipt_reaches("m.read", ids.back()));
  EXPECT_FALSE(runtime::block_on(timeline_of(room)->mark_read("m.read"))) << "nothing new to mark";

  // The view around m11 holds its context, not the room's newest messages.
  const std::string around = room + "|event|" + ids[10];
  open({{"viewId", around}, {"roomId", room}, {"kind", "event"}, {"target", ids[10]}});
  auto items = wait_items(around, [&](const json& items) { return item_by_event(items, ids[10]) != nullptr; });
  EXPECT_TRUE(item_by_event(items, ids[9]) && item_by_event(items, ids[11]));
  EXPECT_FALSE(item_by_event(items, ids.back()));
  // Its newest event is older than the one the receipt is on: nothing is sent, and the receipt
  // stays where it was.
  EXPECT_FALSE(runtime::block_on(timeline_of(around)->mark_read("m.read")));
  EXPECT_EQ(call("mark_read", {{"viewId", around}, {"private", false}}).text, "null");
  EXPECT_EQ(own_receipt("m.read"), ids.back());

  // A new message: the live view moves the receipt up to it, publicly or privately.
  ids.push_back(alice.call("send", {{"room_id", room}, {"body", "m61"}})["event_id"]);
  wait_items(room, [&](const json& items) { return item_by_event(items, ids.back()) != nullptr; });
  EXPECT_EQ(call("mark_read", {{"viewId", room}, {"private", false}}).text, "null");
  EXPECT_TRUE(receipt_reaches("m.read", ids.back()));
  ids.push_back(alice.call("send", {{"room_id", room}, {"body", "m62"}})["event_id"]);
  wait_items(room, [&](const json& items) { return item_by_event(items, ids.back()) != nullptr; });
  EXPECT_EQ(call("mark_read", {{"viewId", room}, {"private", true}}).text, "null");
  EXPECT_TRUE(receipt_reaches("m.read.private", ids.back()));
  EXPECT_EQ(call("mark_read", {{"viewId", room}, {"private", "no"}}).text.rfind("invalid args `private`", 0), 0u);
}

// Several history requests at once for one view: they run one after another and the view ends at
// the room's start with every message once, in order, as does the event cache.
TEST_F(TimelineSynapseTest, PaginationsAtOnceNeitherDoubleNorLoseMessages) {
  const std::string me = sign_in();
  auto maker = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(homeserver));
  auto writer_user = runtime::block_on(matrix::testing::register_user(maker->http(), maker->homeserver(), "writer", true));
  auto writer = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(homeserver));
  writer->restore_session({matrix::UserId::parse(writer_user.user_id), matrix::DeviceId::parse(writer_user.device_id),
                           writer_user.access_token, std::nullopt});
  auto as_writer = [&](matrix::core::Method method, std::vector<std::string> path, json body) {
    matrix::core::ApiRequest request;
    request.method = method;
    request.path = std::move(path);
    request.body = std::move(body);
    return runtime::block_on(writer->request(std::move(request)));
  };
  const std::string room = as_writer(matrix::core::Method::post, {"_matrix", "client", "v3", "createRoom"},
                                     {{"preset", "public_chat"}, {"name", "busy"}})["room_id"];
  std::vector<std::string> ids;
  for (int i = 1; i <= 100; ++i)
    ids.push_back(as_writer(matrix::core::Method::put,
                            {"_matrix", "client", "v3", "rooms", room, "send", "m.room.message", "t" + std::to_string(i)},
                            {{"msgtype", "m.text"}, {"body", "m" + std::to_string(i)}})["event_id"]);
  join(room);
  open({{"viewId", room}, {"roomId", room}, {"kind", "live"}});
  wait_items(room, [&](const json& items) { return item_by_event(items, ids.back()) != nullptr; });

  std::vector<std::promise<Answer>> answers(4);
  for (auto& answer : answers)
    dispatch(app, engine, CommandCall{"paginate", json{{"viewId", room}, {"forwards", false}}},
             [&answer](bool ok, std::string text) { answer.set_value({ok, std::move(text)}); });
  for (auto& answer : answers) {
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(90s), std::future_status::ready);
    auto a = future.get();
    EXPECT_TRUE(a.ok) << a.text;
  }
  auto items = page_to_start(room);
  std::vector<std::string> shown;
  for (const auto& item : items)
    if (item["kind"] == "message") shown.push_back(item["eventId"]);
  EXPECT_EQ(shown, ids);
  EXPECT_EQ(cached_message_ids(room), ids);
}

}  // namespace
}  // namespace velto
