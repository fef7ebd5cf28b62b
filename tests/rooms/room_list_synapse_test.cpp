// The room list ("rooms") and joined spaces ("spaces") events of a session, as the app runs it:
// sign-in through the command dispatcher, rooms and spaces made through the server's API, and the
// summaries the page receives, against the real test homeserver.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "matrix/spaces/space_service.hpp"
#include "runtime/executor.hpp"
#include "src/core/account_store.hpp"
#include "tests/support/app_session.hpp"

namespace velto {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using testing::api_call;
using testing::api_client;

std::string create_room(const std::shared_ptr<matrix::Client>& c, json body) {
  return api_call(c, matrix::core::Method::post, {"_matrix", "client", "v3", "createRoom"}, std::move(body))
      .at("room_id")
      .get<std::string>();
}

void put_state(const std::shared_ptr<matrix::Client>& c, const std::string& room, const std::string& type,
               const std::string& key, json content) {
  api_call(c, matrix::core::Method::put, {"_matrix", "client", "v3", "rooms", room, "state", type, key}, std::move(content));
}

// The summary of `room_id` in a "rooms" payload, or null.
json summary_of(const json& payload, const std::string& room_id) {
  for (const json& s : payload)
    if (s.value("id", "") == room_id) return s;
  return nullptr;
}

class RoomListEvents : public testing::HomeserverTest {
 protected:
  // Waits until the newest payload of `name` satisfies `ok`; returns it (null on time-out).
  json wait_for(const std::string& name, const std::function<bool(const json&)>& ok, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto text = app.last_text(name)) {
        json p = json::parse(*text);
        if (ok(p)) return p;
      }
      if (std::chrono::steady_clock::now() > end) return nullptr;
      std::this_thread::sleep_for(50ms);
    }
  }
};

TEST_F(RoomListEvents, TheRoomListAndSpacesReachThePageWithTheirSummaries) {
  auto alice = new_user("alice", true);
  auto bob = new_user("bob", true);
  auto a = api_client(homeserver, alice);
  auto b = api_client(homeserver, bob);
  const auto alice_id = matrix::UserId::parse(alice.user_id);
  const std::string server(alice_id.server_name());

  // Alice's account before she signs in on this device: a space with a subspace and rooms in both,
  // a private encrypted room, a room Bob talks in, and an invitation from Bob.
  const std::string team = create_room(a, {{"name", "Team"}, {"creation_content", {{"type", "m.space"}}}});
  const std::string sub = create_room(a, {{"name", "Sub team"}, {"creation_content", {{"type", "m.space"}}}});
  const std::string general = create_room(a, {{"name", "General"}, {"topic", "Everything"}});
  const std::string deep = create_room(a, {{"name", "Deep"}});
  put_state(a, team, "m.space.child", general, {{"via", {server}}});
  put_state(a, team, "m.space.child", sub, {{"via", {server}}});
  put_state(a, sub, "m.space.child", deep, {{"via", {server}}});
  put_state(a, deep, "m.space.parent", sub, {{"via", {server}}});
  const std::string secret = create_room(
      a, {{"name", "Secret"},
          {"initial_state", {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}});
  const std::string chat = create_room(a, {{"name", "Chat"}, {"invite", {bob.user_id}}});
  api_call(b, matrix::core::Method::post, {"_matrix", "client", "v3", "join", chat});
  api_call(b, matrix::core::Method::put,
           {"_matrix", "client", "v3", "rooms", chat, "send", "m.room.message", "t" + random_token()},
           {{"msgtype", "m.text"}, {"body", "hello from bob"}});
  const std::string party = create_room(b, {{"name", "Party"}, {"invite", {alice.user_id}}});
  api_call(a, matrix::core::Method::put, {"_matrix", "client", "v3", "user", alice.user_id, "rooms", secret, "tags", "m.favourite"},
           {{"order", 0.5}});

  auto signed_in = call("login_password", {{"server", homeserver}, {"user", alice.localpart}, {"password", alice.password}});
  ASSERT_TRUE(signed_in.ok) << signed_in.text;

  json rooms = wait_for("rooms", [&](const json& p) {
    for (const auto& id : {general, deep, secret, chat, party})
      if (summary_of(p, id).is_null()) return false;
    return summary_of(p, chat)["preview"].is_string() && summary_of(p, secret)["favourite"] == true;
  });
  ASSERT_FALSE(rooms.is_null()) << "last rooms event: " << app.last_text("rooms").value_or("none");

  // Spaces take no row; the keys come in their fixed order.
  EXPECT_TRUE(summary_of(rooms, team).is_null());
  EXPECT_TRUE(summary_of(rooms, sub).is_null());
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(app.last_text("rooms").value())[0];
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "avatar", "isDm", "isInvite", "isSpace", "encrypted", "unread",
                                            "unreadMessages", "mentions", "markedUnread", "favourite", "lowPriority",
                                            "mode", "hasCall", "spaces", "topic", "preview", "ts"}));

  json g = summary_of(rooms, general);
  EXPECT_EQ(g["name"], "General");
  EXPECT_EQ(g["topic"], "Everything");
  EXPECT_EQ(g["spaces"], json::array({team}));
  EXPECT_EQ(summary_of(rooms, deep)["spaces"], json::array({team}));  // the top-level space, not the subspace
  EXPECT_EQ(summary_of(rooms, secret)["encrypted"], true);
  EXPECT_EQ(summary_of(rooms, secret)["spaces"], json::array());
  json c = summary_of(rooms, chat);
  EXPECT_EQ(c["preview"], bob.localpart + ": hello from bob");
  EXPECT_GT(c["ts"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(c["isInvite"], false);
  json p = summary_of(rooms, party);
  EXPECT_EQ(p["isInvite"], true);
  EXPECT_EQ(p["preview"], "Invitation");

  // Only the top-level joined space is a joined space.
  json spaces = wait_for("spaces", [&](const json& s) { return s.size() == 1 && s[0]["id"] == team; });
  ASSERT_FALSE(spaces.is_null()) << app.last_text("spaces").value_or("none");
  EXPECT_EQ(spaces[0]["name"], "Team");
  EXPECT_EQ(spaces[0]["isSpace"], true);
  EXPECT_EQ(spaces[0]["joined"], true);
  EXPECT_EQ(spaces[0]["children"], 2);

  // Live: the user's own message from another device moves its room up with "You: ".
  api_call(a, matrix::core::Method::put,
           {"_matrix", "client", "v3", "rooms", general, "send", "m.room.message", "t" + random_token()},
           {{"msgtype", "m.text"}, {"body", "morning"}});
  rooms = wait_for("rooms", [&](const json& p) { return !p.empty() && p[0]["id"] == general; });
  ASSERT_FALSE(rooms.is_null()) << app.last_text("rooms").value_or("none");
  EXPECT_EQ(rooms[0]["preview"], "You: morning");

  // A room created in the space through the page's command is listed under the space.
  auto created = call("create_room", {{"name", "Planning"}, {"topic", nullptr}, {"public", false}, {"alias", nullptr},
                                      {"encrypted", true}, {"parent", team}});
  ASSERT_TRUE(created.ok) << created.text;
  const std::string planning = created.value().get<std::string>();
  rooms = wait_for("rooms", [&](const json& p) {
    json s = summary_of(p, planning);
    return !s.is_null() && s["spaces"] == json::array({team});
  });
  ASSERT_FALSE(rooms.is_null()) << app.last_text("rooms").value_or("none");
  EXPECT_EQ(summary_of(rooms, planning)["encrypted"], true);
  spaces = wait_for("spaces", [&](const json& s) { return s.size() == 1 && s[0]["children"] == 3; });
  EXPECT_FALSE(spaces.is_null()) << app.last_text("spaces").value_or("none");

  // The space's children from the server's hierarchy, with what the client knows of each.
  auto session = runtime::block_on(current_session(*engine));
  auto children = session->space_service->space_room_list(team);
  while (!children->is_at_end()) runtime::block_on(children->paginate());
  std::map<std::string, matrix::spaces::SpaceRoom> by_id;
  for (auto& r : children->rooms()) by_id[r.room_id] = r;
  EXPECT_FALSE(by_id.count(team));  // the space itself is not its own child
  ASSERT_TRUE(by_id.count(general) && by_id.count(sub) && by_id.count(planning));
  EXPECT_EQ(by_id[general].name, "General");
  EXPECT_EQ(by_id[general].membership, matrix::store::Membership::joined);
  EXPECT_EQ(by_id[general].via, std::vector<std::string>{server});
  EXPECT_EQ(by_id[sub].room_type, "m.space");
  session.reset();

  // Leaving a room takes it off the list; sign-out ends both publishers.
  api_call(a, matrix::core::Method::post, {"_matrix", "client", "v3", "rooms", secret, "leave"});
  rooms = wait_for("rooms", [&](const json& p) { return summary_of(p, secret).is_null(); });
  EXPECT_FALSE(rooms.is_null());
  ASSERT_TRUE(call("logout").ok);
  const auto events_after_signout = app.payloads("rooms").size();
  api_call(b, matrix::core::Method::put,
           {"_matrix", "client", "v3", "rooms", chat, "send", "m.room.message", "t" + random_token()},
           {{"msgtype", "m.text"}, {"body", "anyone?"}});
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(app.payloads("rooms").size(), events_after_signout);
}

// The unread count of a room in the payload; -1 when the room is not in it.
std::int64_t unread_of(const json& payload, const std::string& room_id) {
  json s = summary_of(payload, room_id);
  return s.is_null() ? -1 : s["unread"].get<std::int64_t>();
}

// A direct chat with another client (the independent peer, encrypted as such clients make them):
// its messages count as unread notifications in the summary, before and after sign-in, until the
// user's read receipt from another device reads them.
TEST_F(RoomListEvents, ADirectChatCountsThePeersMessagesUntilRead) {
  auto alice = new_user("alice", true);
  auto a = api_client(homeserver, alice);
  testing::PeerProcess bob;
  auto b = testing::peer_login(bob, homeserver, "bob");
  const std::string dm =
      bob.call("create_room", {{"is_direct", true}, {"preset", "trusted_private_chat"}, {"invite", {alice.user_id}}})
          .at("room_id");
  api_call(a, matrix::core::Method::post, {"_matrix", "client", "v3", "join", dm});
  api_call(a, matrix::core::Method::put, {"_matrix", "client", "v3", "user", alice.user_id, "account_data", "m.direct"},
           {{b.at("user_id").get<std::string>(), {dm}}});
  bob.call("send", {{"room_id", dm}, {"body", "are you there?"}});

  auto signed_in = call("login_password", {{"server", homeserver}, {"user", alice.localpart}, {"password", alice.password}});
  ASSERT_TRUE(signed_in.ok) << signed_in.text;
  json rooms = wait_for("rooms", [&](const json& p) { return unread_of(p, dm) == 1; });
  ASSERT_FALSE(rooms.is_null()) << app.last_text("rooms").value_or("none");
  EXPECT_EQ(summary_of(rooms, dm)["isDm"], true);
  EXPECT_EQ(summary_of(rooms, dm)["encrypted"], true);

  // Live messages add to the count.
  bob.call("send", {{"room_id", dm}, {"body", "hello?"}});
  const std::string last = bob.call("send", {{"room_id", dm}, {"body", "ping"}}).at("event_id");
  rooms = wait_for("rooms", [&](const json& p) { return unread_of(p, dm) == 3; });
  ASSERT_FALSE(rooms.is_null()) << app.last_text("rooms").value_or("none");
  EXPECT_EQ(summary_of(rooms, dm)["unreadMessages"], 3);
  EXPECT_EQ(summary_of(rooms, dm)["mentions"], 0);

  // Read on another device: the count goes back to nothing.
  api_call(a, matrix::core::Method::post, {"_matrix", "client", "v3", "rooms", dm, "receipt", "m.read", last});
  rooms = wait_for("rooms", [&](const json& p) {
    json s = summary_of(p, dm);
    return !s.is_null() && s["unread"] == 0 && s["unreadMessages"] == 0;
  });
  EXPECT_FALSE(rooms.is_null()) << app.last_text("rooms").value_or("none");
}

// The room commands as the page calls them, each followed by the "rooms" event that shows its
// effect on the room's row.
TEST_F(RoomListEvents, EachRoomCommandShowsInTheRoomList) {
  auto alice = new_user("alice", true);
  auto bob = new_user("bob", true);
  auto b = api_client(homeserver, bob);
  auto signed_in = call("login_password", {{"server", homeserver}, {"user", alice.localpart}, {"password", alice.password}});
  ASSERT_TRUE(signed_in.ok) << signed_in.text;

  auto created = call("create_room", {{"name", "Plain"}, {"topic", nullptr}, {"public", false}, {"alias", nullptr},
                                      {"encrypted", false}, {"parent", nullptr}});
  ASSERT_TRUE(created.ok) << created.text;
  const std::string room = created.value().get<std::string>();
  // The server may report the new room before its name event.
  json rooms = wait_for("rooms", [&](const json& p) { return summary_of(p, room)["name"] == "Plain"; });
  ASSERT_FALSE(rooms.is_null()) << app.last_text("rooms").value_or("none");
  json row = summary_of(rooms, room);
  EXPECT_EQ(row["encrypted"], false);
  EXPECT_EQ(row["mode"], nullptr);

  // Each command's effect reaches the list. The first mark of the room shows in its details at
  // once, before sync brings it back (later ones may meet a sync answer still bringing the one
  // before, which the next answer then corrects).
  struct Step {
    const char* command;
    json args;
    std::function<bool(const json&)> shows;
    std::function<bool(const json&)> details = nullptr;
  } steps[] = {
      {"set_favourite", {{"on", true}}, [](const json& r) { return r["favourite"] == true; },
       [](const json& d) { return d["isFavourite"] == true && d["isLowPriority"] == false; }},
      {"set_low_priority", {{"on", true}},
       [](const json& r) { return r["lowPriority"] == true && r["favourite"] == false; }},
      {"set_marked_unread", {{"on", true}}, [](const json& r) { return r["markedUnread"] == true; }},
      {"set_marked_unread", {{"on", false}}, [](const json& r) { return r["markedUnread"] == false; }},
      {"set_notification_mode", {{"mode", "mute"}}, [](const json& r) { return r["mode"] == "mute"; }},
      {"set_notification_mode", {{"mode", "mentions"}}, [](const json& r) { return r["mode"] == "mentions"; }},
      {"set_notification_mode", {{"mode", "all"}}, [](const json& r) { return r["mode"] == "all"; }},
      {"set_notification_mode", {{"mode", nullptr}}, [](const json& r) { return r["mode"].is_null(); }},
      {"set_room_name", {{"name", "Renamed"}}, [](const json& r) { return r["name"] == "Renamed"; }},
      {"set_room_topic", {{"topic", "New topic"}}, [](const json& r) { return r["topic"] == "New topic"; }},
      {"enable_encryption", json::object(), [](const json& r) { return r["encrypted"] == true; }},
  };
  for (auto& step : steps) {
    json args = step.args;
    args["roomId"] = room;
    auto answer = call(step.command, args);
    EXPECT_EQ(answer, (testing::Answer{true, "null"})) << step.command << " " << step.args;
    if (step.details) {
      auto details = call("room_info", {{"roomId", room}});
      EXPECT_TRUE(details.ok && step.details(details.value())) << step.command << " " << step.args << ": " << details;
    }
    rooms = wait_for("rooms", [&](const json& p) {
      json r = summary_of(p, room);
      return !r.is_null() && step.shows(r);
    });
    EXPECT_FALSE(rooms.is_null()) << step.command << " " << step.args << ": " << app.last_text("rooms").value_or("none");
  }

  // A direct chat started from the page, and a room joined by its alias, get rows of their own.
  auto dm = call("start_dm", {{"userId", bob.user_id}});
  ASSERT_TRUE(dm.ok) << dm.text;
  const std::string dm_room = dm.value().get<std::string>();
  const std::string word = "joined" + matrix::testing::random_suffix();
  const std::string shared = create_room(b, {{"name", "Bob's room"}, {"preset", "public_chat"}, {"room_alias_name", word}});
  const std::string server = bob.user_id.substr(bob.user_id.find(':') + 1);
  auto joined = call("join_room", {{"target", "#" + word + ":" + server}, {"via", json::array()}});
  EXPECT_EQ(joined, (testing::Answer{true, json(shared).dump()}));
  rooms = wait_for("rooms", [&](const json& p) {
    json d = summary_of(p, dm_room), s = summary_of(p, shared);
    return !d.is_null() && d["isDm"] == true && d["encrypted"] == true && !s.is_null() && s["name"] == "Bob's room";
  });
  ASSERT_FALSE(rooms.is_null()) << app.last_text("rooms").value_or("none");
  EXPECT_EQ(summary_of(rooms, shared)["isInvite"], false);
  EXPECT_EQ(summary_of(rooms, shared)["isDm"], false);

  // Leaving takes the room off the list; the others stay.
  EXPECT_EQ(call("leave_room", {{"roomId", room}}), (testing::Answer{true, "null"}));
  rooms = wait_for("rooms", [&](const json& p) { return summary_of(p, room).is_null(); });
  ASSERT_FALSE(rooms.is_null()) << app.last_text("rooms").value_or("none");
  EXPECT_FALSE(summary_of(rooms, dm_room).is_null());
  EXPECT_FALSE(summary_of(rooms, shared).is_null());

  // A space joined by its id is a joined space with its children; leaving it ends that, and the
  // room inside it loses the space.
  const std::string space = create_room(b, {{"name", "Bob's space"}, {"preset", "public_chat"},
                                            {"creation_content", {{"type", "m.space"}}}});
  put_state(b, space, "m.space.child", shared, {{"via", {server}}});
  EXPECT_EQ(call("join_room", {{"target", space}, {"via", json::array({server})}}),
            (testing::Answer{true, json(space).dump()}));
  json spaces = wait_for("spaces", [&](const json& p) { return p.size() == 1 && p[0]["id"] == space; });
  ASSERT_FALSE(spaces.is_null()) << app.last_text("spaces").value_or("none");
  EXPECT_EQ(spaces[0]["name"], "Bob's space");
  EXPECT_EQ(spaces[0]["children"], 1);
  EXPECT_TRUE(summary_of(wait_for("rooms", [&](const json& p) { return summary_of(p, shared)["spaces"] == json::array({space}); }),
                         space)
                  .is_null());  // the space has no row of its own
  EXPECT_EQ(call("leave_room", {{"roomId", space}}), (testing::Answer{true, "null"}));
  spaces = wait_for("spaces", [&](const json& p) { return p.empty(); });
  EXPECT_FALSE(spaces.is_null()) << app.last_text("spaces").value_or("none");
  rooms = wait_for("rooms", [&](const json& p) { return summary_of(p, shared)["spaces"] == json::array(); });
  EXPECT_FALSE(rooms.is_null()) << app.last_text("rooms").value_or("none");
}

TEST_F(RoomListEvents, ADeclinedInvitationLeavesTheList) {
  auto alice = new_user("alice", true);
  auto bob = new_user("bob", true);
  auto b = api_client(homeserver, bob);
  auto signed_in = call("login_password", {{"server", homeserver}, {"user", alice.localpart}, {"password", alice.password}});
  ASSERT_TRUE(signed_in.ok) << signed_in.text;

  auto a = client();
  const std::string direct_type = "m.direct";
  // Declining records the leave, then forgets the room (and takes a direct chat out of the
  // account's direct chats first). The leave sync brings meanwhile changes nothing in the record
  // already kept, and once the room is forgotten the server sends nothing more of it: the list
  // must not wait for sync. A room invitation, then a direct chat one (a longer way to forgetting).
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct chat" : "room");
    const std::string room = create_room(b, {{"preset", "private_chat"}, {"is_direct", direct}, {"invite", {alice.user_id}}});
    if (direct)
      api_call(a, matrix::core::Method::put, {"_matrix", "client", "v3", "user", alice.user_id, "account_data", direct_type},
               {{bob.user_id, {room}}});
    json rooms = wait_for("rooms", [&](const json& p) {
      json r = summary_of(p, room);
      return r["isInvite"] == true && r["isDm"] == direct;
    });
    ASSERT_FALSE(rooms.is_null()) << app.last_text("rooms").value_or("none");
    EXPECT_EQ(call("leave_room", {{"roomId", room}}), (testing::Answer{true, "null"}));
    rooms = wait_for("rooms", [&](const json& p) { return summary_of(p, room).is_null(); }, 20s);
    EXPECT_FALSE(rooms.is_null()) << "still listed: " << app.last_text("rooms").value_or("none");
  }
}

}  // namespace
}  // namespace velto
