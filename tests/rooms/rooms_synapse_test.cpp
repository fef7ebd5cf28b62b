// The room commands through the command dispatcher, as the page calls them, against the real test
// homeserver. One signed-in account (alice, through the commands) and one peer account (bob,
// driven with plain requests) are shared by every case.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "matrix/client.hpp"
#include "matrix/core/testing/homeserver.hpp"
#include "matrix/push/room_mode.hpp"
#include "matrix/push/rule_requests.hpp"
#include "matrix/push/rules.hpp"
#include "matrix/room/actions.hpp"
#include "matrix/room/requests.hpp"
#include "runtime/executor.hpp"
#include "src/lib/commands.hpp"
#include "tests/support/app_session.hpp"

namespace velto {
namespace {

using nlohmann::json;
using matrix::core::Method;

// Builds a path as separate segments, so ids holding characters such as '!' or ':' are passed
// whole: v3({"join", room}) gives {"_matrix", "client", "v3", "join", room}.
std::vector<std::string> v3(std::vector<std::string> tail) {
  std::vector<std::string> path{"_matrix", "client", "v3"};
  path.insert(path.end(), tail.begin(), tail.end());
  return path;
}

using testing::Answer;

// What every case shares: the homeserver, alice signed in through the commands, bob as a peer.
struct Shared : testing::AppSession {
  std::string server_name;
  // The localpart and password made here are what the sign-in command is given; bob's record is
  // turned into a client directly, without a command.
  matrix::testing::TestUser alice_user, bob_user;
  std::string alice, bob;
  // alice_client is the client the sign-in command produced, so checks made through it see the
  // same records as the commands. bob_client stands outside the app session.
  std::shared_ptr<matrix::Client> alice_client, bob_client;
};

// The cases share both accounts and leave their rooms, lists and settings behind. A case therefore
// makes its own rooms, often with random words in names and aliases, and compares whole account
// lists only where no other case adds to them.
class RoomCommandsTest : public ::testing::Test {
 protected:
  // Null means that no homeserver was found. It is set once for the suite, and the static helpers
  // below read it without checking, which holds because SetUp skips the test bodies when it is
  // null.
  static inline Shared* s = nullptr;

  static void SetUpTestSuite() {
    auto hs = matrix::testing::test_homeserver();
    if (!hs) return;
    // Must be set before the first command is issued, since call() goes through this pointer.
    s = new Shared;
    s->start(*hs, "rooms");
    s->alice_user = s->new_user("alice");
    s->bob_user = s->new_user("bob", true);
    s->alice = s->alice_user.user_id;
    s->bob = s->bob_user.user_id;
    // Cuts at the first colon only, so a port stays part of the name: "@alice:localhost:8008"
    // gives "localhost:8008".
    s->server_name = s->alice.substr(s->alice.find(':') + 1);
    s->bob_client = testing::api_client(s->homeserver, s->bob_user);
    auto in = call("login_password",
                   {{"server", s->homeserver}, {"user", s->alice_user.localpart}, {"password", s->alice_user.password}});
    // Without a sign-in there is no client to take on the next line, so the suite stops here with
    // the command's own error text.
    if (!in.ok) throw std::runtime_error("sign-in failed: " + in.text);
    s->alice_client = s->client();
  }

  static void TearDownTestSuite() {
    if (!s) return;
    // The fixture gives up its reference to alice's client before the session is stopped, so it
    // does not keep the client alive through the shutdown.
    s->alice_client.reset();
    s->stop();
    delete s;
    s = nullptr;
  }

  void SetUp() override {
    // GTEST_SKIP in SetUp also keeps the test body from running, so no case reaches the null
    // pointer.
    if (!s) GTEST_SKIP() << "VELTO_TEST_HOMESERVER is not set";
  }

  // Static, because SetUpTestSuite uses it before a fixture object exists. The default payload is
  // an empty object rather than null, which lets a command without arguments be called by name
  // alone.
  static Answer call(const std::string& name, json payload = json::object()) { return s->call(name, std::move(payload)); }

  // The room id a successful command answered.
  static std::string room_of(const Answer& a) {
    // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure
    // the caller gets an empty id and goes on, so the first message logged carries the command's
    // error text.
    EXPECT_TRUE(a.ok) << a.text;
    if (!a.ok) return "";
    return a.value().get<std::string>();
  }

  // Sends a plain request as the given user, past the command layer. It serves both to set up what
  // a command should meet and to read back what the server stored.
  static json as(std::shared_ptr<matrix::Client> client, Method method, std::vector<std::string> path,
                 json body = nullptr) {
    return testing::api_call(client, method, std::move(path), std::move(body));
  }

  // Waits (up to 30 s) until `ready` holds, looking again every 100 ms.
  static bool eventually(const std::function<bool()>& ready) {
    // The condition may be evaluated some hundreds of times, so it has to be repeatable. Several
    // callers store the last answer in an outer variable from inside it, which is then printed if
    // the wait fails.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < until;) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last look after the deadline, so a condition that became true during the final sleep
    // still counts.
    return ready();
  }

  // Alice's client record of a room, as sync left it.
  static std::optional<matrix::store::RoomInfo> known(const std::string& room_id) {
    return runtime::block_on(matrix::room::known_room(s->alice_client, room_id));
  }
  // Waits for sync to bring the room to alice's client. A command can answer with a room id before
  // that, and commands that look the room up would then say "Unknown room". A room not yet known
  // and one with another membership are both simply not ready.
  static bool knows_as(const std::string& room_id, matrix::store::Membership m) {
    return eventually([&] {
      auto info = known(room_id);
      return info && info->membership == m;
    });
  }

  // Empty when the room has no such event. The client passed in decides whose access the read
  // uses, which matters once alice is no longer in a room.
  static std::optional<json> state_of(std::shared_ptr<matrix::Client> client, const std::string& room_id,
                                      const std::string& type, const std::string& key = "") {
    return runtime::block_on(matrix::room::fetch_state_event(*client, room_id, type, key));
  }

  static std::string bob_creates(json body) {
    return as(s->bob_client, Method::post, v3({"createRoom"}), std::move(body)).at("room_id").get<std::string>();
  }
};

TEST_F(RoomCommandsTest, CreatingAndJoiningRooms) {
  // A private room asked for encryption carries it from its creation.
  auto priv = room_of(call("create_room", {{"name", "Private"}, {"topic", nullptr}, {"public", false}, {"encrypted", true}}));
  ASSERT_EQ(priv.front(), '!');
  auto encryption = state_of(s->alice_client, priv, "m.room.encryption");
  ASSERT_TRUE(encryption);
  // Compared as a whole, so an additional key would fail too. The period is seven days: 7 * 24 *
  // 3600 * 1000 = 604800000 ms.
  EXPECT_EQ(*encryption, json::parse(
                             R"({"algorithm":"m.megolm.v1.aes-sha2","rotation_period_ms":604800000,"rotation_period_msgs":100})"));
  EXPECT_EQ(state_of(s->alice_client, priv, "m.room.join_rules")->at("join_rule"), "invite");

  // A public room is never encrypted, gets its address and is listed in the directory.
  auto word = "pub" + matrix::testing::random_suffix();
  // The alias is given with a doubled '#' and another server's name. Only the word in the middle
  // survives: "##pub1:elsewhere" becomes "#pub1" on alice's own server. The encrypted flag is true
  // here to show that public wins over it.
  auto pub = room_of(call("create_room", {{"name", "Public " + word},
                                          {"topic", "About"},
                                          {"public", true},
                                          {"alias", "##" + word + ":elsewhere"},
                                          {"encrypted", true},
                                          {"parent", nullptr}}));
  EXPECT_FALSE(state_of(s->alice_client, pub, "m.room.encryption"));
  EXPECT_EQ(state_of(s->alice_client, pub, "m.room.canonical_alias")->at("alias"), "#" + word + ":" + s->server_name);
  ASSERT_TRUE(knows_as(pub, matrix::store::Membership::joined));
  // The server lists a new room once its statistics caught up.
  Answer listed;
  // An empty list is a successful answer, so it has to be told apart from the awaited one by its
  // text. The blank server name is accepted and searches the user's own server.
  ASSERT_TRUE(eventually([&] {
    listed = call("public_rooms", {{"server", "  "}, {"query", word}});
    return listed.ok && listed.text != "[]";
  })) << listed.text;
  // Both sides are parsed JSON, whose objects compare without regard to key order. This checks the
  // values only; the order of keys is checked on raw text in other cases.
  EXPECT_EQ(listed.value(), json::parse(R"([{"id":")" + pub + R"(","name":"Public )" + word +
                                        R"(","avatar":null,"topic":"About","members":1,"children":0,"isSpace":false,)"
                                        R"("joined":true,"invited":false,"alias":"#)" + word + ":" + s->server_name +
                                        R"(","via":[]}])"));
  // The server argument may be left out entirely, and a search without hits is an empty list
  // rather than an error.
  EXPECT_EQ(call("public_rooms", {{"query", "no-such-room-" + word}}).text, "[]");

  // With a parent space: the room is linked both ways.
  auto space = as(s->alice_client, Method::post, v3({"createRoom"}),
             {{"name", "A space"}, {"creation_content", {{"type", "m.space"}}}})
              .at("room_id")
              .get<std::string>();
  // The link to the parent depends on the client knowing the space as joined. Without this wait
  // the child could be treated like the room with the foreign space below, and get no links.
  ASSERT_TRUE(knows_as(space, matrix::store::Membership::joined));
  auto child = room_of(call("create_room", {{"name", "Child"}, {"public", false}, {"encrypted", true}, {"parent", space}}));
  auto child_link = state_of(s->alice_client, space, "m.space.child", child);
  ASSERT_TRUE(child_link);
  EXPECT_EQ(child_link->at("via"), json::array({s->server_name}));
  // The optional keys are left out of both link events, not written as false.
  EXPECT_FALSE(child_link->contains("suggested"));
  auto parent_link = state_of(s->alice_client, child, "m.space.parent", space);
  ASSERT_TRUE(parent_link);
  EXPECT_FALSE(parent_link->contains("canonical"));
  // A space the user has not joined: the room is made and the command succeeds.
  auto foreign_space = bob_creates({{"name", "Bob's space"}, {"creation_content", {{"type", "m.space"}}}});
  auto lone = room_of(call("create_room", {{"name", "Lone"}, {"public", false}, {"encrypted", false}, {"parent", foreign_space}}));
  EXPECT_FALSE(state_of(s->alice_client, lone, "m.space.parent", foreign_space));

  // A parent that is not a room id: the room is made, the command reports the id's fault.
  auto bad_parent = call("create_room", {{"name", "Orphan"}, {"public", false}, {"encrypted", false}, {"parent", "#space:x"}});
  EXPECT_FALSE(bad_parent.ok);
  EXPECT_EQ(bad_parent.text, "leading sigil is incorrect or missing");
  // rfind with position 0 returns 0 only when the text starts with the prefix. The remainder of
  // the message, which describes the wrong type, is left open.
  EXPECT_EQ(call("create_room", {{"name", "x"}, {"public", "yes"}, {"encrypted", false}}).text.rfind("invalid args `public`", 0), 0u);

  // Joining bob's rooms by id, by alias and by permalink.
  auto by_id = bob_creates({{"preset", "public_chat"}, {"name", "By id"}});
  // Spaces around the id are trimmed, and via entries that are no server names do not make the
  // join fail.
  EXPECT_EQ(room_of(call("join_room", {{"target", "  " + by_id + " "}, {"via", json::array({"", "not a server"})}})), by_id);
  auto alias_word = "join" + matrix::testing::random_suffix();
  auto by_alias = bob_creates({{"preset", "public_chat"}, {"room_alias_name", alias_word}});
  EXPECT_EQ(room_of(call("join_room", {{"target", "#" + alias_word + ":" + s->server_name}, {"via", json::array()}})), by_alias);
  auto link_word = "link" + matrix::testing::random_suffix();
  auto by_link = bob_creates({{"preset", "public_chat"}, {"room_alias_name", link_word}});
  // In the link %23 stands for '#' and %3A for ':', so the part before '?' decodes to the alias
  // "#link...:server". The link brings a via server of its own, which does not keep the alias from
  // being joined.
  auto permalink = "https://matrix.to/#/%23" + link_word + "%3A" + s->server_name + "?via=unused.example";
  EXPECT_EQ(room_of(call("join_room", {{"target", permalink}, {"via", json::array({s->server_name})}})), by_link);
  // Asked through bob, so the answer is the server's view of alice's membership and not her
  // client's.
  EXPECT_EQ(as(s->bob_client, Method::get, v3({"rooms", by_link, "state", "m.room.member", s->alice}))["membership"], "join");

  // Targets refused for their form: a matrix: URI does not start with a sigil, "#noserver" has one
  // but no colon after it, and the last link has nothing at all between "#/" and "?".
  struct Refused {
    std::string target, text;
  } refused[] = {
      {"matrix:r/room:example.org", "leading sigil is incorrect or missing"},
      {"#noserver", "required colon is missing"},
      {"https://matrix.to/#/?via=x", "leading sigil is incorrect or missing"},
  };
  for (const auto& r : refused) EXPECT_EQ(call("join_room", {{"target", r.target}, {"via", json::array()}}).text, r.text);
  // A well-formed alias passes the form checks, so the refusal comes from looking it up. Its
  // wording is not fixed here, only that there is some.
  auto unknown = call("join_room", {{"target", "#nothing-here:" + s->server_name}, {"via", json::array()}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_FALSE(unknown.text.empty());
}

TEST_F(RoomCommandsTest, DirectChatsAndUserSearch) {
  auto dm = room_of(call("start_dm", {{"userId", " " + s->bob + "\t"}}));
  ASSERT_FALSE(dm.empty());
  // Encrypted from its creation, bob invited, and recorded in m.direct.
  EXPECT_EQ(state_of(s->alice_client, dm, "m.room.encryption")->at("rotation_period_msgs"), 100);
  EXPECT_EQ(state_of(s->alice_client, dm, "m.room.member", s->bob)->at("membership"), "invite");
  auto direct = as(s->alice_client, Method::get, v3({"user", s->alice, "account_data", "m.direct"}));
  // The list is compared whole, so this must be the first direct chat between alice and bob. A
  // case placed earlier that opens one would break it.
  EXPECT_EQ(direct[s->bob], json::array({dm}));
  // Found again without a new room once the client knows it as joined.
  ASSERT_TRUE(knows_as(dm, matrix::store::Membership::joined));
  EXPECT_EQ(room_of(call("start_dm", {{"userId", s->bob}})), dm);

  // The id is trimmed first, so blanks become an empty string and fail on the missing '@'. The
  // next two get one step further each: to the missing colon, then to the empty server name.
  EXPECT_EQ(call("start_dm", {{"userId", "   "}}).text, "leading sigil is incorrect or missing");
  EXPECT_EQ(call("start_dm", {{"userId", "@bob"}}).text, "required colon is missing");
  EXPECT_EQ(call("start_dm", {{"userId", "@bob:"}}).text, "server name is not a valid IP address or domain name");

  // Bob accepts, so the two share a room and the directory finds him by his name.
  runtime::block_on(matrix::room::join_room(*s->bob_client, dm, {}));
  as(s->bob_client, Method::put, v3({"profile", s->bob, "displayname"}), {{"displayname", "Bob Builder"}});
  // The server's user directory may lag behind the join and the new name, so the search is
  // repeated until it finds exactly one user.
  ASSERT_TRUE(eventually([&] {
    auto found = call("search_users", {{"term", s->bob_user.localpart}});
    return found.ok && found.value().size() == 1;
  }));
  auto found = call("search_users", {{"term", s->bob_user.localpart}});
  EXPECT_EQ(found.text, R"([{"userId":")" + s->bob + R"(","name":"Bob Builder","avatar":null}])");
  EXPECT_EQ(call("search_users", {{"term", "zz-nobody-" + matrix::testing::random_suffix()}}).text, "[]");
  // A term that is itself a complete user id is offered as a result even though the directory has
  // no such user. It is trimmed, and name and avatar are null because nothing is known about them.
  EXPECT_EQ(call("search_users", {{"term", "  @ghost-" + s->bob_user.localpart + ":example.org "}}).text,
            R"([{"userId":"@ghost-)" + s->bob_user.localpart + R"(:example.org","name":null,"avatar":null}])");
}

TEST_F(RoomCommandsTest, MembershipChanges) {
  auto room = room_of(call("create_room", {{"name", "Members"}, {"public", false}, {"encrypted", false}}));
  // Needed before the first command on the room: invite looks the room up in the client and
  // refuses one that sync has not brought yet.
  ASSERT_TRUE(knows_as(room, matrix::store::Membership::joined));

  // invite trims the user id; kick and ban carry their reasons.
  EXPECT_EQ(call("invite", {{"roomId", room}, {"userId", "  " + s->bob + " "}}).text, "null");
  EXPECT_EQ(state_of(s->alice_client, room, "m.room.member", s->bob)->at("membership"), "invite");
  runtime::block_on(matrix::room::join_room(*s->bob_client, room, {}));
  // Set here again, although another case does the same, so that this case also passes when run
  // alone.
  as(s->bob_client, Method::put, v3({"profile", s->bob, "displayname"}), {{"displayname", "Bob Builder"}});
  // Members: the creator's power first; bob by his display name.
  Answer listed;
  ASSERT_TRUE(eventually([&] {
    listed = call("members", {{"roomId", room}});
    // The checks stand in this order so that index 1 is read only from a list that has two
    // entries.
    return listed.ok && listed.value().size() == 2 && listed.value()[1]["name"] == "Bob Builder";
  })) << listed.text;
  // Compared as raw text, so the order of the keys and of the two members counts here, not just
  // the values.
  EXPECT_EQ(listed.text, R"([{"userId":")" + s->alice + R"(","name":")" + s->alice_user.localpart +
                             R"(","avatar":null,"power":100,"role":"admin","membership":"join","ignored":false},)"
                             R"({"userId":")" + s->bob + R"(","name":"Bob Builder","avatar":null,"power":0,)"
                             R"("role":"member","membership":"join","ignored":false}])");
  EXPECT_EQ(call("kick", {{"roomId", room}, {"userId", s->bob}, {"reason", "quiet please"}}).text, "null");
  auto kicked = state_of(s->alice_client, room, "m.room.member", s->bob);
  EXPECT_EQ(kicked->at("membership"), "leave");
  EXPECT_EQ(kicked->at("reason"), "quiet please");
  // Bob has already been kicked, so this also shows that someone outside the room can be banned. A
  // null reason leaves the key out of the event.
  EXPECT_EQ(call("ban", {{"roomId", room}, {"userId", s->bob}, {"reason", nullptr}}).text, "null");
  auto banned = state_of(s->alice_client, room, "m.room.member", s->bob);
  EXPECT_EQ(banned->at("membership"), "ban");
  EXPECT_FALSE(banned->contains("reason"));

  // The two invite rows share the bad user id "bob" but differ in the room: the unknown room is
  // reported first, so the room is looked up before the user id is parsed. The kick row shows that
  // a leading space is refused there, while invite trims it.
  struct Refused {
    std::string command;
    json payload;
    std::string text;
  } refused[] = {
      {"invite", {{"roomId", room}, {"userId", "bob"}}, "leading sigil is incorrect or missing"},
      {"invite", {{"roomId", "!unknown:x"}, {"userId", "bob"}}, "Unknown room"},
      {"kick", {{"roomId", room}, {"userId", " " + s->bob}}, "leading sigil is incorrect or missing"},
      {"ban", {{"roomId", "#alias:x"}, {"userId", s->bob}}, "leading sigil is incorrect or missing"},
      {"forget_room", {{"roomId", room}}, "wrong room state: expected: Left / Banned, got: Joined"},
  };
  for (const auto& r : refused) EXPECT_EQ(call(r.command, r.payload).text, r.text) << r.command;
  // The id is well formed and the room is known, so the command has no reason of its own to
  // refuse.
  auto kicked_again = call("kick", {{"roomId", room}, {"userId", "@never-here:" + s->server_name}});
  EXPECT_FALSE(kicked_again.ok);  // the homeserver decides

  // An upgraded room: leaving the new one leaves the old one too.
  auto upgraded = as(s->alice_client, Method::post, v3({"rooms", room, "upgrade"}), {{"new_version", "10"}});
  auto successor = upgraded.at("replacement_room").get<std::string>();
  // A chain of two is the new room followed back to the old one. Leaving must wait for it, because
  // the old room can only be left along with the new one once the client knows how they are
  // connected. While the successor is unknown the chain is empty and the wait goes on.
  ASSERT_TRUE(eventually([&] {
    auto info = known(successor);
    auto create = info ? runtime::block_on(matrix::room::predecessor_chain(s->alice_client, *info))
                       : std::vector<matrix::store::RoomInfo>{};
    return create.size() == 2;
  }));
  EXPECT_EQ(call("leave_room", {{"roomId", successor}}).text, "null");
  auto joined = as(s->alice_client, Method::get, v3({"joined_rooms"}))["joined_rooms"];
  EXPECT_EQ(std::count(joined.begin(), joined.end(), json(successor)), 0);
  EXPECT_EQ(std::count(joined.begin(), joined.end(), json(room)), 0);
  // Read without waiting, so the leave command itself has to update the client's record and may
  // not depend on sync for it.
  EXPECT_EQ(known(room)->membership, matrix::store::Membership::left);
  // Leaving again sends nothing and succeeds; forgetting removes the room from the client.
  EXPECT_EQ(call("leave_room", {{"roomId", room}}).text, "null");
  EXPECT_EQ(call("forget_room", {{"roomId", room}}).text, "null");
  EXPECT_EQ(call("leave_room", {{"roomId", room}}).text, "Unknown room");

  // An invitation: the joined-only commands refuse it; leaving declines and forgets it.
  auto invited = bob_creates({{"preset", "private_chat"}, {"invite", {s->alice}}});
  ASSERT_TRUE(knows_as(invited, matrix::store::Membership::invited));
  EXPECT_EQ(call("set_room_name", {{"roomId", invited}, {"name", "mine"}}).text,
            "wrong room state: expected: Joined, got: Invited");
  EXPECT_EQ(call("forget_room", {{"roomId", invited}}).text, "wrong room state: expected: Left / Banned, got: Invited");
  EXPECT_EQ(call("leave_room", {{"roomId", invited}}).text, "null");
  // Asked through bob, who is still in the room; alice declined and has no access to its state.
  EXPECT_EQ(state_of(s->bob_client, invited, "m.room.member", s->alice)->at("membership"), "leave");
  // Declined means forgotten: the client no longer holds it as an invitation (a sync answer that
  // was under way may still bring the leave, which then shows as a left room).
  auto declined = known(invited);
  EXPECT_TRUE(!declined || declined->membership == matrix::store::Membership::left);
}

TEST_F(RoomCommandsTest, NameTopicAndEncryption) {
  auto room = room_of(call("create_room", {{"name", "Before"}, {"public", false}, {"encrypted", false}}));
  ASSERT_TRUE(knows_as(room, matrix::store::Membership::joined));
  // Names are stored exactly as given, blanks included, unlike the user id of an invite, which is
  // trimmed.
  EXPECT_EQ(call("set_room_name", {{"roomId", room}, {"name", "  After  "}}).text, "null");
  EXPECT_EQ(state_of(s->alice_client, room, "m.room.name")->at("name"), "  After  ");
  EXPECT_EQ(call("set_room_topic", {{"roomId", room}, {"topic", ""}}).text, "null");
  // The details read right after show both, before sync brings the events back.
  auto details = call("room_info", {{"roomId", room}}).value();
  EXPECT_EQ(details["name"], "  After  ");
  EXPECT_EQ(details["topic"], "");
  // The topic goes out in two forms, the plain string and the m.topic text block, and an empty
  // topic fills both with an empty string instead of dropping them.
  EXPECT_EQ(*state_of(s->alice_client, room, "m.room.topic"),
            json::parse(R"({"topic":"","m.topic":{"m.text":[{"body":""}]}})"));
  // Null is no way to clear a name: it fails while the arguments are read, whereas create_room
  // accepts a null topic.
  EXPECT_EQ(call("set_room_name", {{"roomId", room}, {"name", nullptr}}).text.rfind("invalid args `name`", 0), 0u);

  EXPECT_EQ(call("enable_encryption", {{"roomId", room}}).text, "null");
  // Encryption switched on later carries the algorithm alone; a room created encrypted also has
  // the two rotation periods.
  EXPECT_EQ(*state_of(s->alice_client, room, "m.room.encryption"), json::parse(R"({"algorithm":"m.megolm.v1.aes-sha2"})"));
  EXPECT_TRUE(runtime::block_on(matrix::room::is_encrypted(s->alice_client, room)));
  // Already encrypted: nothing is sent (the state event keeps its id).
  auto encryption_event_id = [&] {
    matrix::core::ApiRequest request;
    request.path = v3({"rooms", room, "state"});
    auto response = runtime::block_on(s->alice_client->send(std::move(request)));
    for (const auto& event : json::parse(response.body))
      if (event["type"] == "m.room.encryption") return event["event_id"].get<std::string>();
    return std::string();
  };
  auto before = encryption_event_id();
  // Guards the comparison below: two lookups that both found nothing would also be equal.
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(call("enable_encryption", {{"roomId", room}}).text, "null");
  EXPECT_EQ(encryption_event_id(), before);
  EXPECT_EQ(call("enable_encryption", {{"roomId", "!nowhere:x"}}).text, "Unknown room");
}

TEST_F(RoomCommandsTest, RoomInfoAndSpaceChildren) {
  // Bob's room with a canonical alias and a topic; alice joins with moderator rights.
  auto word = "info" + matrix::testing::random_suffix();
  // The override gives alice power 50 before she is a member, so she has moderator rights from the
  // moment she joins. Bob has to be listed at 100, since the given users map replaces the default
  // one that names the creator.
  auto room = bob_creates({{"name", "Info room"},
                           {"topic", "All about it"},
                           {"preset", "public_chat"},
                           {"room_alias_name", word},
                           {"power_level_content_override", {{"users", {{s->bob, 100}, {s->alice, 50}}}}}});
  // Joined with a plain request, so her client hears of the room only through sync.
  as(s->alice_client, Method::post, v3({"join", room}));
  ASSERT_TRUE(knows_as(room, matrix::store::Membership::joined));
  // A refusal is returned as a JSON string holding its text, which makes the command's error show
  // up in the message of a failed wait.
  auto info_of = [](const std::string& id) {
    auto a = call("room_info", {{"roomId", id}});
    return a.ok ? a.value() : json(a.text);
  };
  ASSERT_TRUE(eventually([&] { return info_of(room)["joinedMembers"] == 2; })) << info_of(room);
  ASSERT_EQ(call("set_favourite", {{"roomId", room}, {"on", true}}).text, "null");
  ASSERT_EQ(call("set_notification_mode", {{"roomId", room}, {"mode", "mute"}}).text, "null");
  json info;
  ASSERT_TRUE(eventually([&] {
    info = info_of(room);
    // The object check comes first, since indexing the JSON string of a refusal by key would
    // throw. Both marks are awaited together because they may reach the client in separate sync
    // answers.
    return info.is_object() && info["isFavourite"] == true && info["notificationMode"] == "mute";
  })) << info;
  const std::string alias = "#" + word + ":" + s->server_name;
  // The permalink writes the port's colon percent-encoded: "localhost:8008" becomes
  // "localhost%3A8008". A server name without a port is left as it is.
  std::string encoded_server = s->server_name;
  if (auto colon = encoded_server.find(':'); colon != std::string::npos) encoded_server.replace(colon, 1, "%3A");
  // Muting the room changes notificationMode only; defaultMode still tells what would apply
  // without the room's own setting. Power 50 is enough for each of the can... flags in this room.
  EXPECT_EQ(info, json::parse(R"({"id":")" + room + R"(","name":"Info room","topic":"All about it","avatar":null,)"
                              R"("alias":")" + alias + R"(","permalink":"https://matrix.to/#/%23)" + word + "%3A" +
                              encoded_server + R"(","encrypted":false,"isDm":false,"isPublic":true,)"
                              R"("isFavourite":true,"isLowPriority":false,"notificationMode":"mute",)"
                              R"("defaultMode":"all","joinedMembers":2,"canInvite":true,"canEdit":true,)"
                              R"("canKick":true,"canBan":true,"canPin":true,"canRedactOthers":true,)"
                              R"("ownPower":50,"dmUser":null})"));
  // Members by power: bob (100) comes before alice (50), although her name sorts first.
  json members;
  ASSERT_TRUE(eventually([&] {
    auto a = call("members", {{"roomId", room}});
    members = a.ok ? a.value() : json(a.text);
    return members.is_array() && members.size() == 2;
  })) << members;
  EXPECT_EQ(members[0]["userId"], s->bob);
  EXPECT_EQ(members[0]["power"], 100);
  EXPECT_EQ(members[0]["role"], "admin");
  EXPECT_EQ(members[1]["userId"], s->alice);
  EXPECT_EQ(members[1]["power"], 50);
  EXPECT_EQ(members[1]["role"], "moderator");

  // The record's keys in their fixed order, as the page reads them.
  auto text = call("room_info", {{"roomId", room}}).text;
  // Checked on raw text, since parsing into json sorts the keys. A sorted record would start with
  // "alias" instead of "id".
  EXPECT_EQ(text.rfind(R"({"id":")" + room + R"(","name":)", 0), 0u) << text;

  // A direct chat names its other user.
  auto dm = room_of(call("start_dm", {{"userId", s->bob}}));
  // This may be a chat opened by an earlier case or a new one; either way its details must come to
  // name bob.
  ASSERT_TRUE(eventually([&] { return info_of(dm)["dmUser"] == s->bob; })) << info_of(dm);
  EXPECT_EQ(info_of(dm)["encrypted"], true);
  EXPECT_EQ(info_of(dm)["isDm"], true);

  for (const auto& [id, text] : std::vector<std::pair<std::string, std::string>>{
           {"#alias:x", "leading sigil is incorrect or missing"}, {"!nowhere:x", "Unknown room"}})
    EXPECT_EQ(call("room_info", {{"roomId", id}}).text, text);

  // A space with a room and a subspace, seen by a user who joined neither.
  auto space = bob_creates({{"name", "Hub"}, {"preset", "public_chat"}, {"creation_content", {{"type", "m.space"}}}});
  auto sub = bob_creates({{"name", "Sub hub"}, {"preset", "public_chat"}, {"creation_content", {{"type", "m.space"}}}});
  for (const auto& child : {room, sub})
    as(s->bob_client, Method::put, v3({"rooms", space, "state", "m.space.child", child}), {{"via", {s->server_name}}});
  json children;
  ASSERT_TRUE(eventually([&] {
    auto a = call("space_children", {{"spaceId", space}});
    if (!a.ok) return false;
    children = a.value();
    return children.size() == 2;
  })) << children;
  // Indexed by id so that the checks do not depend on the order in which the children are listed.
  std::map<std::string, json> by_id;
  for (const auto& c : children) by_id[c["id"]] = c;
  EXPECT_EQ(by_id[room], json::parse(R"({"id":")" + room + R"(","name":"Info room","avatar":null,"topic":"All about it",)"
                                     R"("members":2,"children":0,"isSpace":false,"joined":true,"invited":false,)"
                                     R"("alias":")" + alias + R"(","via":[")" + s->server_name + R"("]})"));
  EXPECT_EQ(by_id[sub]["isSpace"], true);
  EXPECT_EQ(by_id[sub]["joined"], false);

  // Failures: the server refuses the hierarchy of an unknown room, which is an empty list.
  EXPECT_EQ(call("space_children", {{"spaceId", "!nowhere:" + s->server_name}}).text, "[]");
  EXPECT_EQ(call("space_children", {{"spaceId", "#hub:x"}}).text, "leading sigil is incorrect or missing");
  EXPECT_EQ(call("space_children", json::object()).text.rfind("invalid args `spaceId`", 0), 0u);
}

TEST_F(RoomCommandsTest, AccountListsAndRoomMarks) {
  // Two quick changes of the ignored list: neither undoes the other.
  auto carol = "@carol-" + matrix::testing::random_suffix() + ":" + s->server_name;
  auto dave = "@dave-" + matrix::testing::random_suffix() + ":" + s->server_name;
  // The list is one account data event that is replaced as a whole, so two overlapping changes
  // could each write a list lacking the other's user. dispatch is used directly to start the
  // second change without waiting for the first.
  std::promise<Answer> first, second;
  dispatch(s->app, s->engine, CommandCall{"set_ignored", json{{"userId", carol}, {"ignored", true}}},
           [&](bool ok, std::string text) { first.set_value({ok, text}); });
  dispatch(s->app, s->engine, CommandCall{"set_ignored", json{{"userId", dave}, {"ignored", true}}},
           [&](bool ok, std::string text) { second.set_value({ok, text}); });
  // Both answers are awaited before the case goes on. The callbacks refer to the promises by
  // reference, so the promises must outlive them.
  EXPECT_EQ(first.get_future().get().text, "null");
  EXPECT_EQ(second.get_future().get().text, "null");
  auto stored = as(s->alice_client, Method::get, v3({"user", s->alice, "account_data", "m.ignored_user_list"}));
  EXPECT_TRUE(stored["ignored_users"].contains(carol) && stored["ignored_users"].contains(dave)) << stored;
  // The client's copy follows (a sync answer under way may show the older list for a moment).
  auto listed_as = [&](json expected) {
    return eventually([&] { return call("ignored_users").value() == expected; });
  };
  EXPECT_TRUE(listed_as(json::array({carol, dave})));  // the library holds them ordered by id

  EXPECT_EQ(call("set_ignored", {{"userId", carol}, {"ignored", false}}).text, "null");
  EXPECT_TRUE(listed_as(json::array({dave})));
  stored = as(s->alice_client, Method::get, v3({"user", s->alice, "account_data", "m.ignored_user_list"}));
  EXPECT_EQ(stored["ignored_users"], json::parse(R"({")" + dave + R"(":{}})"));
  EXPECT_EQ(call("set_ignored", {{"userId", s->alice}, {"ignored", true}}).text, "can't ignore the logged-in user");
  // The id is taken as it stands: the leading space makes it invalid, although the same user is on
  // the list.
  EXPECT_EQ(call("set_ignored", {{"userId", " " + dave}, {"ignored", false}}).text, "leading sigil is incorrect or missing");

  // Favourite and low priority exclude each other; marked unread is a flag of its own.
  auto room = room_of(call("create_room", {{"name", "Marks"}, {"public", false}, {"encrypted", false}}));
  ASSERT_TRUE(knows_as(room, matrix::store::Membership::joined));
  // Fetches the tags from the server at each call, so every check sees what the last command
  // stored.
  auto tags = [&] { return as(s->alice_client, Method::get, v3({"user", s->alice, "rooms", room, "tags"}))["tags"]; };
  EXPECT_EQ(call("set_favourite", {{"roomId", room}, {"on", true}}).text, "null");
  EXPECT_EQ(tags(), json::parse(R"({"m.favourite":{}})"));
  // The client keeps the tag it set at once, so the swap right after knows to take it away.
  EXPECT_EQ(call("set_low_priority", {{"roomId", room}, {"on", true}}).text, "null");
  EXPECT_EQ(tags(), json::parse(R"({"m.lowpriority":{}})"));
  // Taking away a favourite mark that is no longer there succeeds and must leave the low priority
  // tag alone.
  EXPECT_EQ(call("set_favourite", {{"roomId", room}, {"on", false}}).text, "null");
  EXPECT_EQ(tags(), json::parse(R"({"m.lowpriority":{}})"));

  EXPECT_EQ(call("set_marked_unread", {{"roomId", room}, {"on", true}}).text, "null");
  EXPECT_EQ(as(s->alice_client, Method::get, v3({"user", s->alice, "rooms", room, "account_data", "m.marked_unread"})),
            json::parse(R"({"unread":true})"));
  EXPECT_EQ(call("set_marked_unread", {{"roomId", room}, {"on", "yes"}}).text.rfind("invalid args `on`", 0), 0u);
  EXPECT_EQ(call("set_favourite", {{"roomId", "!unknown:x"}, {"on", true}}).text, "Unknown room");
}

TEST_F(RoomCommandsTest, NotificationModes) {
  using matrix::push::RoomMode;
  auto room = room_of(call("create_room", {{"name", "Modes"}, {"public", false}, {"encrypted", false}}));
  // Derives the mode from push rules freshly fetched from the server, so no wait for sync is
  // needed after a command. No value means that the room has no setting of its own and follows the
  // defaults.
  auto own_mode = [&](const std::string& id) {
    auto rules = runtime::block_on(matrix::push::fetch_push_rules(*s->alice_client));
    return matrix::push::user_defined_mode(matrix::push::ruleset_from_account_data(rules, s->alice), id);
  };
  // The steps run in order on one room, each starting from the rules the previous one left. Null
  // removes the setting, and the second mute shows that it can be set again after that.
  struct Step {
    json mode;
    std::optional<RoomMode> expected;
  } steps[] = {
      {"all", RoomMode::all_messages},
      {"mentions", RoomMode::mentions_and_keywords},
      {"mute", RoomMode::mute},
      {nullptr, std::nullopt},
      {"mute", RoomMode::mute},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(call("set_notification_mode", {{"roomId", room}, {"mode", step.mode}}).text, "null") << step.mode;
    EXPECT_EQ(own_mode(room), step.expected) << step.mode;
  }
  // A missing mode is the default too.
  EXPECT_EQ(call("set_notification_mode", {{"roomId", room}}).text, "null");
  EXPECT_EQ(own_mode(room), std::nullopt);

  // Mode words are matched exactly: case counts, and neither an empty string nor "default" means
  // the default. The last row has a bad room id and a bad mode, and the id's error is the one
  // reported.
  struct Refused {
    json payload;
    std::string text;
  } refused[] = {
      {{{"roomId", room}, {"mode", "Mute"}}, "unknown mode Mute"},
      {{{"roomId", room}, {"mode", ""}}, "unknown mode "},
      {{{"roomId", room}, {"mode", "default"}}, "unknown mode default"},
      {{{"roomId", "#alias:x"}, {"mode", "nonsense"}}, "leading sigil is incorrect or missing"},
  };
  for (const auto& r : refused) EXPECT_EQ(call("set_notification_mode", r.payload).text, r.text) << r.payload;
  // A value of the wrong type fails while the arguments are read and gives a different error from
  // an unknown word.
  EXPECT_EQ(call("set_notification_mode", {{"roomId", room}, {"mode", 1}}).text.rfind("invalid args `mode`", 0), 0u);
  // A room the client does not know is given its mode all the same.
  auto elsewhere = "!not-known-" + matrix::testing::random_suffix() + ":" + s->server_name;
  EXPECT_EQ(call("set_notification_mode", {{"roomId", elsewhere}, {"mode", "mentions"}}).text, "null");
  EXPECT_EQ(own_mode(elsewhere), RoomMode::mentions_and_keywords);
}

}  // namespace
}  // namespace velto
