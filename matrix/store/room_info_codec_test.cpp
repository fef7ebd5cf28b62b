/*
 * Checks the room record codec from both ends: what is encoded must decode to an equal RoomInfo,
 * and JSON records must still be readable. Damaged records of both forms must throw StoreError.
 * full_room supplies a record that exercises the compact layout, and json_record supplies the
 * older form. The last test sends the same room through a StateStore on disk, where encryption and
 * the database are involved as well.
 */
#include "matrix/store/room_info_codec.hpp"

#include <gtest/gtest.h>

#include "matrix/core/testing/temp_dir.hpp"
#include "matrix/store/error.hpp"

using nlohmann::json;
using namespace matrix::store;

namespace {

constexpr const char* pass = "Qm9vLWJvby1ib28tYm9vLWJvby1ib28tYm9vLWJvby1";

// Every field set, each list with more than one entry.
RoomInfo full_room() {
  // A field left at its default would compare equal even if the codec forgot it, so a field added
  // to RoomInfo should be given a distinct value here too.
  RoomInfo r;
  r.room_id = "!full:example.org";
  r.membership = Membership::invited;
  r.name = "Plans";
  r.avatar = "mxc://example.org/avatar";
  r.is_dm = true;
  // The second hero has neither name nor avatar, so present and absent optional texts are both
  // covered inside a list.
  r.heroes = {{"@bob:example.org", "Bob", "mxc://example.org/bob"}, {"@carol:example.org", std::nullopt, std::nullopt}};
  r.joined_count = 3;
  // A count that is set to zero must come back as zero, not as absent.
  r.invited_count = 0;
  r.notification_count = 5;
  r.highlight_count = 1;
  // Needs 41 bits, so it is written in six bytes and would be damaged by any step that narrowed it
  // to 32 bits.
  r.bump_stamp = 1ull << 40;
  r.encrypted = true;
  r.room_type = "m.space";
  r.successor = "!next:example.org";
  // Characters of more than one byte show that lengths count bytes, and the line break that text
  // is not split on it.
  r.topic = "ünïcode topic\nwith a line break";
  r.canonical_alias = "#plans:example.org";
  r.tags = {"m.favourite", "u.work"};
  r.marked_unread = true;
  r.direct = true;
  // Above 127, so this count takes two bytes.
  r.unread_messages = 300;
  r.own_display_name = "Me";
  r.latest_event = LatestEvent{"$e", "@bob:example.org", "Bob", 1797545556718,
                               event_text({{"type", "m.room.message"}, {"content", {{"msgtype", "m.text"}, {"body", "Hi"}}}})};
  r.recency = 1797545556718;
  r.parents = {{"!space:example.org", {"example.org", "other.org"}, std::nullopt}};
  r.children = {{"!a:example.org", {"example.org"}, "a"}, {"!b:example.org", {"example.org"}, std::nullopt}};
  r.call_members = {"_@bob:example.org_DEVICE", "_@carol:example.org_DEVICE"};
  return r;
}

// A record as earlier releases wrote it: a JSON object holding the latest event as sync
// delivered it (taken from a real account).
constexpr const char* json_record = R"({"bump_stamp":29501,"encrypted":true,"highlight_count":0,"invited_count":0,
"is_dm":false,"joined_count":1,"latest_event":{"event":{"content":{"algorithm":"m.megolm.v1.aes-sha2",
"ciphertext":"Ad+kqgvy1nEQtrSczZScNRZwJrI53DSfDwkvutasMKjl1CdJ8lbuic6qXsmZZTYhgDYzUMJ5t1Hft32gZXSpPyQ",
"device_id":"IETORXCHXJ","sender_key":"27sJKuUFekVrhIVsZFqvw/nDhBtdrIddO00FRLCAKxo",
"session_id":"0208ksrx7Zi0STou7tg/rAVdnxYZciDr/yu2tGUtNpy"},"event_id":"$qfhdv","origin_server_ts":1797545556718,
"sender":"@bench:localhost","type":"m.room.encrypted","unsigned":{"age":20171122,"membership":"join"}},
"event_id":"$qfhdv","sender":"@bench:localhost","sender_name":"bench","ts":1797545556718},"membership":"join",
"name":"Room 0208","notification_count":2,"own_display_name":"bench","parents":[{"room_id":"!space:localhost",
"via":["localhost"]}],"heroes":[{"user_id":"@bob:localhost","displayname":"Bob"}],"tags":["m.lowpriority"],
"recency":1797545556718,"room_id":"!STkNlxDmFTeoJRZadt:localhost","topic":"What room 208 is about."})";

}  // namespace

// The bare room covers the opposite of full_room: absent optionals, empty lists and no latest
// event.
TEST(RoomInfoCodec, CompactRecordsReadBackEqual) {
  RoomInfo bare;
  bare.room_id = "!bare:example.org";
  std::vector<RoomInfo> rooms = {full_room(), bare};
  // Invited is left out because full_room already has it; together they cover the five stored
  // codes.
  for (Membership m : {Membership::joined, Membership::left, Membership::knocked, Membership::banned}) {
    RoomInfo r = bare;
    r.membership = m;
    rooms.push_back(r);
  }
  for (const RoomInfo& r : rooms) {
    const std::string record = encode_room_info(r);
    // The decoder tells the two forms apart by the first byte, so a compact record must never
    // begin like a JSON object.
    EXPECT_NE(record.front(), '{');
    EXPECT_EQ(decode_room_info(record), r) << r.room_id << " " << to_string(r.membership);
  }
}

// Covers the renamed and reshaped parts of the older form: "join" becomes Membership::joined,
// "displayname" becomes display_name, and the nested event is cut to its preview.
TEST(RoomInfoCodec, ReadsTheJsonRecordsOfEarlierReleases) {
  const RoomInfo r = decode_room_info(json_record);
  EXPECT_EQ(r.room_id, "!STkNlxDmFTeoJRZadt:localhost");
  EXPECT_EQ(r.membership, Membership::joined);
  EXPECT_EQ(r.name, "Room 0208");
  EXPECT_EQ(r.topic, "What room 208 is about.");
  EXPECT_TRUE(r.encrypted);
  EXPECT_EQ(r.joined_count, 1u);
  EXPECT_EQ(r.bump_stamp, 29501u);
  EXPECT_EQ(r.notification_count, 2u);
  EXPECT_EQ(r.recency, 1797545556718u);
  EXPECT_EQ(r.tags, std::vector<std::string>{"m.lowpriority"});
  // Asserted rather than expected, because the next line indexes the list and would read past its
  // end if it were empty.
  ASSERT_EQ(r.heroes.size(), 1u);
  EXPECT_EQ(r.heroes[0].display_name, "Bob");
  ASSERT_EQ(r.parents.size(), 1u);
  EXPECT_EQ(r.parents[0].via, std::vector<std::string>{"localhost"});
  ASSERT_TRUE(r.latest_event);
  EXPECT_EQ(r.latest_event->event_id, "$qfhdv");
  EXPECT_EQ(r.latest_event->sender_name, "bench");
  EXPECT_EQ(r.latest_event->ts, 1797545556718u);
  // Only what the preview reads of the event is kept.
  EXPECT_EQ(r.latest_event->event(),
            (json{{"type", "m.room.encrypted"},
                  {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"session_id", "0208ksrx7Zi0STou7tg/rAVdnxYZciDr/yu2tGUtNpy"}}}}));
  // Written again, it is in the compact form and reads back the same.
  EXPECT_EQ(decode_room_info(encode_room_info(r)), r);
}

// Covers both decoders: cuts, an extra byte and a bad code for the compact form, then wrong or
// incomplete JSON for the older one.
TEST(RoomInfoCodec, RefusesMalformedRecords) {
  // The full room puts lengths, counts and optional fields at many offsets, so the cuts below land
  // inside each kind. The cut to zero bytes leaves no version byte and is refused by the JSON
  // path.
  const std::string good = encode_room_info(full_room());
  // Cut anywhere, the record is refused rather than read short.
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_THROW(decode_room_info(good.substr(0, n)), StoreError) << n;
  // The record itself is complete, so this fails only at the final check that nothing is left
  // over.
  EXPECT_THROW(decode_room_info(good + "x"), StoreError);
  std::string bad_membership = encode_room_info(RoomInfo{});
  // Byte 0 is the version and byte 1 the zero length of the id, which puts the membership at byte
  // 2. Valid codes run from 0 to 4.
  bad_membership[2] = 9;  // after the version byte and the empty room id
  EXPECT_THROW(decode_room_info(bad_membership), StoreError);
  // In order: not an object, no room id, a room id that is not a string, no membership, and text
  // that does not parse.
  for (const char* text : {"[]", "{}", R"({"room_id":5,"membership":"join"})", R"({"room_id":"!r:x"})", "{"})
    EXPECT_THROW(decode_room_info(text), StoreError) << text;
}

// Compares whole objects, so a key that should have been dropped fails the test just as a missing
// one does.
TEST(RoomInfoCodec, PreviewEventKeepsWhatThePreviewReads) {
  struct Case {
    const char* what;
    json event;
    json kept;
  };
  // Shared by the input and the expected output of the first case, since unencrypted content must
  // pass through unchanged, formatting included.
  const json message_content = {{"msgtype", "m.text"}, {"body", "Hi"}, {"format", "org.matrix.custom.html"},
                                {"formatted_body", "<b>Hi</b>"}};
  const std::vector<Case> cases = {
      {"a message keeps its content",
       json{{"type", "m.room.message"}, {"event_id", "$1"}, {"sender", "@b:x"}, {"origin_server_ts", 5},
            {"content", message_content}, {"unsigned", {{"age", 10}}}},
       json{{"type", "m.room.message"}, {"content", message_content}}},
      {"an encrypted event keeps its algorithm and session",
       json{{"type", "m.room.encrypted"},
            {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AAAA"}, {"sender_key", "k"}, {"session_id", "s"}}}},
       json{{"type", "m.room.encrypted"}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"session_id", "s"}}}}},
      {"a redacted event keeps the mark",
       json{{"type", "m.room.message"}, {"content", json::object()},
            {"unsigned", {{"age", 1}, {"redacted_because", {{"type", "m.room.redaction"}, {"sender", "@b:x"}}}}}},
       json{{"type", "m.room.message"}, {"content", json::object()}, {"unsigned", {{"redacted_because", json::object()}}}}},
      {"an invitation keeps its state key",
       json{{"type", "m.room.member"}, {"state_key", "@me:x"}, {"sender", "@b:x"}, {"content", {{"membership", "invite"}}}},
       json{{"type", "m.room.member"}, {"state_key", "@me:x"}, {"content", {{"membership", "invite"}}}}},
  };
  // The description is printed on failure to show which case broke.
  for (const Case& c : cases) EXPECT_EQ(preview_event(c.event), c.kept) << c.what;
}

// Through a real store file, what is written reads back whole, by itself and among all rooms (a
// store holding records of the earlier form is read in store_test).
TEST(RoomInfoCodec, StateStoreWritesCompactRecordsAndReadsBoth) {
  matrix::testing::TempDir dir;
  const auto file = dir.path() / StateStore::file_name;
  const RoomInfo full = full_room();
  {
    // The inner scope destroys this store before the file is opened again, so the reads below
    // depend on what was saved and not on the first object's memory.
    StateStore s(file, pass);
    s.put_room(full);
  }
  StateStore s(file, pass);
  // Reads by id first, then through the list of rooms, as the two calls may take different paths
  // to the decoder.
  EXPECT_EQ(s.room(full.room_id), full);
  const auto all = s.rooms();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], full);
}
