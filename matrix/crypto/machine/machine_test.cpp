/*
 * Drives whole OlmMachine objects through key upload, device queries, Olm and Megolm messaging,
 * rotation, and saving and restoring. Where machines must talk, a KeyServer object answers them:
 * run works through what a machine wants to send, send passes on the given requests, and deliver
 * hands over waiting to-device messages. Order matters throughout: keys are uploaded before a peer
 * queries them, an Olm session is claimed before a room key can travel over it, and the key is
 * delivered before the receiver can decrypt. Restarts are played by building a new machine from
 * the records of an old one.
 */
#include "matrix/crypto/machine/machine.hpp"

#include <gtest/gtest.h>

#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/canonical_json.hpp"
#include "matrix/crypto/error.hpp"
#include "matrix/crypto/testing/key_server.hpp"

namespace matrix::crypto {
namespace {

using json = nlohmann::json;
using testing::KeyServer;

const std::string kRoom = "!room:example.org";

// Wraps encrypted content in the event envelope a room would deliver. The replay checks depend on
// the same content being wrapped under different event ids, while the default timestamp keeps
// repeated wrappings with one id identical.
json room_event(const json& content, const std::string& event_id, std::int64_t ts = 1000) {
  return {{"type", "m.room.encrypted"}, {"sender", "@alice:example.org"}, {"event_id", event_id},
          {"origin_server_ts", ts}, {"room_id", kRoom}, {"content", content}};
}

// The machine as a restart reads it back from its stored records.
OlmMachine restored(const OlmMachine& m) {
  // Only the collection part of each key is kept, so a record's text must itself hold all that
  // loading needs, such as the peer of an Olm session.
  StoredRecords stored;
  for (const auto& [key, text] : m.all_records().records) stored[key.collection].push_back(*text);
  return OlmMachine::from_records(stored);
}

// Returns why decryption failed. If the event decrypts after all, the test is marked as failed and
// `malformed` is returned only because a value is needed; an exception of another type passes
// through to the test.
DecryptionError::Reason failure_of(OlmMachine& m, const std::string& room, const json& event) {
  try {
    m.decrypt_room_event(room, event);
  } catch (const DecryptionError& e) {
    return e.reason();
  }
  ADD_FAILURE() << "decrypted";
  return DecryptionError::Reason::malformed;
}

// Alice and Bob with one device each, knowing each other's device keys but sharing no Olm session
// and no room key yet; share() sets those up.
struct Room {
  KeyServer server;
  OlmMachine alice = OlmMachine::create("@alice:example.org", "ALICEDEV");
  OlmMachine bob = OlmMachine::create("@bob:example.org", "BOBDEV");

  Room() {
    // Both machines upload their keys before either starts tracking users, so the queries sent in
    // the loop below find both devices on the server.
    server.run(alice);
    server.run(bob);
    for (OlmMachine* m : {&alice, &bob}) {
      m->update_tracked_users({"@alice:example.org", "@bob:example.org"});
      server.run(*m);
    }
  }
  std::vector<std::string> members() const { return {"@alice:example.org", "@bob:example.org"}; }
  // Alice makes sure Bob's devices have the room key.
  void share(const EncryptionSettings& settings = {}, std::int64_t now = 0) {
    // The claim comes first because a device without an Olm session cannot be sent the room key
    // and gets a withheld notice instead. There is nothing to claim once sessions exist, so
    // calling share() again only repeats the sharing step.
    if (auto claim = alice.get_missing_sessions(members())) server.send(alice, {*claim});
    server.send(alice, alice.share_room_key(kRoom, members(), settings, now));
    server.deliver(bob);
  }
};

// The pointer refers into the given vector, so that vector must outlive it and must not be
// reassigned while the pointer is in use. Null means that no upload is pending.
const KeysUploadRequest* upload_in(const std::vector<OutgoingRequest>& requests) {
  for (const auto& r : requests)
    if (r.type() == OutgoingRequest::Type::keys_upload) return &r.as<KeysUploadRequest>();
  return nullptr;
}

// An empty result means that no upload is pending.
std::string upload_id(const std::vector<OutgoingRequest>& requests) {
  for (const auto& r : requests)
    if (r.type() == OutgoingRequest::Type::keys_upload) return r.id;
  return "";
}

TEST(OlmMachine, UploadsSignedDeviceKeysOneTimeKeysAndFallbackKey) {
  OlmMachine m = OlmMachine::create("@me:example.org", "DEV1");
  auto requests = m.outgoing_requests(0);
  const KeysUploadRequest* upload = upload_in(requests);
  ASSERT_TRUE(upload);
  ASSERT_TRUE(upload->device_keys);
  // A copy, because `upload` points into `requests`, which is reassigned below, and the keys are
  // compared once more at the end of the test.
  const json dk = *upload->device_keys;
  EXPECT_EQ(dk["user_id"], "@me:example.org");
  EXPECT_EQ(dk["device_id"], "DEV1");
  EXPECT_EQ(dk["keys"]["ed25519:DEV1"], m.identity_ed25519());
  // 32 key bytes are 256 bits; at 6 bits per base64 character that takes 43 characters without
  // padding.
  EXPECT_EQ(m.identity_ed25519().size(), 43u);
  EXPECT_EQ(dk["algorithms"], json({"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}));
  EXPECT_TRUE(verify_json_signature(dk, m.identity_ed25519(), "@me:example.org", "ed25519:DEV1"));
  // No one-time keys until the server has said how many it holds.
  EXPECT_TRUE(upload->one_time_keys.empty());
  ASSERT_EQ(upload->fallback_keys.size(), 1u);
  EXPECT_EQ(upload->fallback_keys.begin().value()["fallback"], true);
  EXPECT_TRUE(verify_json_signature(upload->fallback_keys.begin().value(), m.identity_ed25519(), "@me:example.org", "ed25519:DEV1"));

  // Until answered the same request stays pending; its answer gives the count, and the server
  // is filled up to half of what the account can hold.
  EXPECT_EQ(upload_id(m.outgoing_requests(0)), upload_id(requests));
  // A count of 0 against a target of 50 makes the next upload carry 50 keys. Marking the request
  // as sent also settles the device keys, which are not uploaded again.
  m.mark_request_as_sent(upload_id(requests), {{"one_time_key_counts", {{"signed_curve25519", 0}}}});
  requests = m.outgoing_requests(0);
  upload = upload_in(requests);
  ASSERT_TRUE(upload);
  EXPECT_FALSE(upload->device_keys);
  ASSERT_EQ(upload->one_time_keys.size(), 50u);
  for (const auto& [id, obj] : upload->one_time_keys.items()) {
    EXPECT_EQ(id.rfind("signed_curve25519:", 0), 0u);
    EXPECT_TRUE(verify_json_signature(obj, m.identity_ed25519(), "@me:example.org", "ed25519:DEV1")) << id;
  }
  // The server now reports the full target of 50, so nothing is left to upload.
  m.mark_request_as_sent(upload_id(requests), {{"one_time_key_counts", {{"signed_curve25519", 50}}}});
  EXPECT_FALSE(upload_in(m.outgoing_requests(0)));

  // Claims used keys up and the fallback key: the next sync tops both up, without device keys.
  SyncChanges changes;
  // 10 keys remain of the target of 50, so 40 are added.
  changes.one_time_key_counts = {{"signed_curve25519", 10}};
  // An empty list says that the server holds no unused fallback key, which calls for another one.
  changes.unused_fallback_key_types = std::vector<std::string>{};
  m.receive_sync_changes(changes);
  requests = m.outgoing_requests(0);
  upload = upload_in(requests);
  ASSERT_TRUE(upload);
  EXPECT_FALSE(upload->device_keys);
  EXPECT_EQ(upload->one_time_keys.size(), 40u);
  EXPECT_EQ(upload->fallback_keys.size(), 1u);
  EXPECT_EQ(m.device_keys(), dk);
}

// Every start used to publish 50 more keys before the first sync said how many the server held,
// until the server handed out keys the account had long forgotten.
TEST(OlmMachine, RestartsPublishNoKeysBeyondWhatTheServerNeeds) {
  KeyServer server;
  StoredRecords stored;
  // Clearing first makes each save a full replacement; otherwise records from earlier starts would
  // pile up and be loaded again.
  auto save = [&](OlmMachine& m) {
    stored.clear();
    for (const auto& [key, text] : m.all_records().records) stored[key.collection].push_back(*text);
  };
  OlmMachine first = OlmMachine::create("@me:example.org", "DEV1");
  server.run(first);
  const KeyServer::DeviceKey self{"@me:example.org", "DEV1"};
  EXPECT_EQ(server.otks[self].size(), 50u);
  EXPECT_EQ(first.server_one_time_key_count(), 50u);
  save(first);
  // Each start continues from what the one before it saved, so an error that adds a few keys per
  // start would add up over the ten rounds.
  for (int start = 0; start < 10; ++start) {
    OlmMachine m = OlmMachine::from_records(stored);
    // The count comes from the stored records, so the machine knows before any sync that the
    // target of 50 is already met.
    EXPECT_EQ(m.server_one_time_key_count(), 50u);
    server.run(m);  // before any sync
    server.deliver(m);
    server.run(m);
    save(m);
  }
  // Publishing 50 more keys on each of the ten starts would have left 550 here.
  EXPECT_EQ(server.otks[self].size(), 50u);

  // A peer claims one of the keys the server holds: this device can still open the session.
  OlmMachine peer = OlmMachine::create("@peer:example.org", "PEER");
  server.run(peer);
  peer.update_tracked_users({"@me:example.org"});
  server.run(peer);
  // This machine comes from the last saved records, so opening the session proves that the private
  // half of the claimed key was stored as well.
  OlmMachine me = OlmMachine::from_records(stored);
  auto claim = peer.get_missing_sessions({"@me:example.org"});
  ASSERT_TRUE(claim);
  server.send(peer, {*claim});
  const json content = peer.encrypt_to_device(*peer.device("@me:example.org", "DEV1"), "m.dummy", json::object());
  // `me` has never queried the peer's devices: the pre-key message is enough to set up the inbound
  // session.
  EXPECT_EQ(me.decrypt_to_device({{"sender", "@peer:example.org"}, {"content", content}}).type, "m.dummy");
}

TEST(OlmMachine, KeysQueryKeepsOnlyProperlySignedDevices) {
  OlmMachine me = OlmMachine::create("@me:example.org", "MINE");
  OlmMachine eve = OlmMachine::create("@eve:example.org", "EVE1");
  OlmMachine other = OlmMachine::create("@eve:example.org", "EVE2");
  me.update_tracked_users({"@eve:example.org"});
  // Answers everything `me` has pending: a keys query gets the given devices for Eve, and any
  // other request an empty object. It also checks that each keys query asks for Eve.
  auto query = [&](const json& devices) {
    for (const auto& r : me.outgoing_requests(0))
      if (r.type() == OutgoingRequest::Type::keys_query) {
        const auto& users = r.as<KeysQueryRequest>().users;
        EXPECT_NE(std::find(users.begin(), users.end(), "@eve:example.org"), users.end());
        me.mark_request_as_sent(r.id, {{"device_keys", {{"@eve:example.org", devices}}}});
      } else {
        me.mark_request_as_sent(r.id, json::object());
      }
  };
  json good = eve.device_keys();
  // `other` is a genuine second device of Eve, so these keys are validly signed until they are
  // altered below.
  json forged = other.device_keys();
  forged["keys"]["curve25519:EVE2"] = eve.identity_curve25519();  // changed after signing
  // The signature is intact here, but the keys name device EVE2 while the answer lists them under
  // EVE3, so checking the signature alone would let them in.
  json misfiled = other.device_keys();                             // filed under another id
  query({{"EVE1", good}, {"EVE2", forged}, {"EVE3", misfiled}});
  ASSERT_EQ(me.devices("@eve:example.org").size(), 1u);
  const auto d = me.device("@eve:example.org", "EVE1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ed25519_key, eve.identity_ed25519());
  EXPECT_EQ(d->curve25519_key, eve.identity_curve25519());

  // A device list change: a new, validly self-signed key under a known device id is refused.
  OlmMachine impostor = OlmMachine::create("@eve:example.org", "EVE1");
  SyncChanges changes;
  // Marks Eve's device list as outdated, without which no new keys query would go out to be
  // answered.
  changes.changed_users = {"@eve:example.org"};
  me.receive_sync_changes(changes);
  query({{"EVE1", impostor.device_keys()}, {"EVE2", other.device_keys()}});
  // Refusing EVE1 keeps the earlier key and does not spoil the rest of the answer: EVE2 is
  // accepted this time, since its keys are now unaltered.
  EXPECT_EQ(me.device("@eve:example.org", "EVE1")->ed25519_key, eve.identity_ed25519());
  EXPECT_TRUE(me.device("@eve:example.org", "EVE2"));

  // The server's copy of our own device must carry our own keys.
  OlmMachine twin = OlmMachine::create("@me:example.org", "MINE");
  for (const auto& r : me.outgoing_requests(0))
    me.mark_request_as_sent(r.id, {{"device_keys", {{"@me:example.org", {{"MINE", twin.device_keys()}}}}}});
  EXPECT_FALSE(me.device("@me:example.org", "MINE"));
  // No keys query is outstanding after the refusal, so wrong keys from the server do not make the
  // machine ask in a loop.
  for (const auto& r : me.outgoing_requests(0)) EXPECT_NE(r.type(), OutgoingRequest::Type::keys_query);
}

// Asking again after every sync for a user the server will not answer for would never end.
TEST(OlmMachine, UserLeftOutOfAKeysQueryIsAskedAgainOnlyAfterAGrowingPause) {
  KeyServer server;
  OlmMachine me = OlmMachine::create("@me:example.org", "MINE");
  server.run(me);
  const std::string gone = "@gone:unreachable.example.org";
  // The server leaves this user out of its answers altogether, which differs from answering with
  // an empty device list.
  server.omitted_users = {gone};
  me.update_tracked_users({gone});
  // Whether a query for `gone` goes out at `now` (it is answered at once).
  auto asks_at = [&](std::int64_t now) {
    bool asked = false;
    for (const auto& r : me.outgoing_requests(now)) {
      if (r.type() == OutgoingRequest::Type::keys_query) {
        const auto& users = r.as<KeysQueryRequest>().users;
        asked = asked || std::find(users.begin(), users.end(), gone) != users.end();
      }
      me.mark_request_as_sent(r.id, server.answer(me, r));
    }
    return asked;
  };
  struct Step {
    std::int64_t now;
    bool asks;
  };
  // The first omission at 1,000 starts a pause of 30 s, so 30,999 is too early and 31,000 is due.
  // The second omission doubles the pause to 60 s, which ends at 91,000; each boundary is tested
  // one millisecond before and right on it.
  for (const Step& s : std::vector<Step>{{1'000, true}, {2'000, false}, {30'999, false}, {31'000, true},
                                         {90'999, false}, {91'000, true}, {92'000, false}})
    EXPECT_EQ(asks_at(s.now), s.asks) << s.now;
  // Being left out only delays the next query; the user is not dropped from the tracked ones.
  EXPECT_TRUE(me.is_user_tracked(gone));

  // The server says their devices changed: worth asking at once.
  SyncChanges changes;
  // The pause that began at 91,000 was still running at 92,000, so the query at 93,000 can only
  // come from this change.
  changes.changed_users = {gone};
  me.receive_sync_changes(changes);
  EXPECT_TRUE(asks_at(93'000));
  // Left out once more, then answered after the pause: the list is current and nobody asks again.
  server.omitted_users.clear();
  EXPECT_FALSE(asks_at(94'000));
  // The change also reset the pause: the omission at 93,000 is followed by 30 s again, ending at
  // 123,000. This time the user is answered for, which ends the retries.
  EXPECT_TRUE(asks_at(123'000));
  EXPECT_FALSE(asks_at(400'000));
}

TEST(OlmMachine, ToDeviceMessagesCheckSenderAndRecipient) {
  Room r;
  auto claim = r.alice.get_missing_sessions({"@bob:example.org"});
  ASSERT_TRUE(claim);
  r.server.send(r.alice, {*claim});
  // With a session in place there is nothing left to claim, so the result is empty.
  EXPECT_FALSE(r.alice.get_missing_sessions({"@bob:example.org"}));
  const Device bob = *r.alice.device("@bob:example.org", "BOBDEV");
  const json content = r.alice.encrypt_to_device(bob, "m.dummy", {{"hello", "bob"}});
  json event = {{"sender", "@alice:example.org"}, {"type", "m.room.encrypted"}, {"content", content}};

  // The server claims another sender than the encrypted payload names.
  json spoofed = event;
  spoofed["sender"] = "@mallory:example.org";
  // This runs before the genuine event on purpose. The ciphertext is the same, so if the rejected
  // attempt had used up the one-time key or kept the session, the decryption below would not show
  // a clean first reading.
  EXPECT_THROW(r.bob.decrypt_to_device(spoofed), CryptoError);

  const DecryptedToDevice d = r.bob.decrypt_to_device(event);
  EXPECT_EQ(d.sender, "@alice:example.org");
  EXPECT_EQ(d.type, "m.dummy");
  EXPECT_EQ(d.content, json({{"hello", "bob"}}));
  EXPECT_EQ(d.sender_curve25519_key, r.alice.identity_curve25519());
  EXPECT_EQ(d.sender_ed25519_key, r.alice.identity_ed25519());

  // Bob answers over the same session: a normal message now.
  const Device alice = *r.bob.device("@alice:example.org", "ALICEDEV");
  const json reply = r.bob.encrypt_to_device(alice, "m.dummy", json::object());
  // Type 0 is an Olm pre-key message and type 1 a normal one. Bob's session came from Alice's
  // pre-key message, so his replies need not carry the key material that sets a session up.
  EXPECT_EQ(reply["ciphertext"][alice.curve25519_key]["type"], 1);
  EXPECT_EQ(r.alice.decrypt_to_device({{"sender", "@bob:example.org"}, {"content", reply}}).type, "m.dummy");

  // A message for Bob's device, handed to another device of the same account, is refused.
  OlmMachine bob2 = OlmMachine::create("@bob:example.org", "BOBDEV2");
  json redirected = content;
  // The ciphertext object is keyed by the recipient's Curve25519 key, so the entry has to be moved
  // to the second device's key for that device to consider it at all.
  redirected["ciphertext"] = {{bob2.identity_curve25519(), content["ciphertext"][bob.curve25519_key]}};
  EXPECT_THROW(bob2.decrypt_to_device({{"sender", "@alice:example.org"}, {"content", redirected}}), CryptoError);
}

TEST(OlmMachine, RoomMessagesDecryptWithReasonsForFailures) {
  Room r;
  r.share();
  const json first = r.alice.encrypt_room_event(kRoom, "m.room.message", {{"msgtype", "m.text"}, {"body", "hi Bob"}});
  const auto d = r.bob.decrypt_room_event(kRoom, room_event(first, "$1"));
  EXPECT_EQ(d.event["type"], "m.room.message");
  EXPECT_EQ(d.event["content"]["body"], "hi Bob");
  EXPECT_EQ(d.event["event_id"], "$1");
  EXPECT_EQ(d.sender_curve25519_key, r.alice.identity_curve25519());
  EXPECT_EQ(d.sender_claimed_ed25519_key, r.alice.identity_ed25519());
  EXPECT_EQ(d.message_index, 0u);
  // Bob can name the device because he queried Alice's keys when the room was set up.
  EXPECT_EQ(d.sender_device, "ALICEDEV");
  json relabelled = room_event(first, "$1");
  relabelled["sender"] = "@mallory:example.org";  // another user presenting Alice's message
  // The event still decrypts, since the sender field lies outside the ciphertext, but the
  // session's key belongs to no known device of this sender, so no device is named.
  EXPECT_FALSE(r.bob.decrypt_room_event(kRoom, relabelled).sender_device);
  // Alice reads her own messages.
  EXPECT_EQ(r.alice.decrypt_room_event(kRoom, room_event(first, "$1")).event["content"]["body"], "hi Bob");

  // The same event again is fine; the same index under another event is a replay.
  EXPECT_NO_THROW(r.bob.decrypt_room_event(kRoom, room_event(first, "$1")));
  // Index 0 was recorded with "$1" at the first reading, and "$forged" does not match it.
  EXPECT_EQ(failure_of(r.bob, kRoom, room_event(first, "$forged")), DecryptionError::Reason::replayed_index);

  json tampered = first;
  Bytes raw = base64_decode(tampered["ciphertext"].get<std::string>());
  // One flipped bit inside the ciphertext leaves the message parseable, so the failure is reported
  // as `tampered` and not as `malformed`.
  raw[8] ^= 1;
  tampered["ciphertext"] = base64_encode(raw);
  EXPECT_EQ(failure_of(r.bob, kRoom, room_event(tampered, "$2")), DecryptionError::Reason::tampered);
  // The room is part of the lookup: a session known in one room counts as missing in another, even
  // with the right session id.
  EXPECT_EQ(failure_of(r.bob, "!other:example.org", room_event(first, "$3")), DecryptionError::Reason::missing_room_key);
  json unknown = first;
  unknown["session_id"] = "nope";
  EXPECT_EQ(failure_of(r.bob, kRoom, room_event(unknown, "$4")), DecryptionError::Reason::missing_room_key);
  json other_alg = first;
  other_alg["algorithm"] = "m.olm.v1.curve25519-aes-sha2";
  EXPECT_EQ(failure_of(r.bob, kRoom, room_event(other_alg, "$5")), DecryptionError::Reason::unsupported_algorithm);

  // A device that joins later gets the key from the current index on: earlier messages stay
  // unreadable with their reason.
  OlmMachine bob2 = OlmMachine::create("@bob:example.org", "BOBDEV2");
  r.server.run(bob2);
  SyncChanges changes;
  // Makes Alice query Bob's devices again; without it she would share only with the devices she
  // already knows.
  changes.changed_users = {"@bob:example.org"};
  r.alice.receive_sync_changes(changes);
  r.server.run(r.alice);
  // Alice has sent one message, so the new device gets the same session starting at index 1.
  r.share();
  r.server.deliver(bob2);
  const json second = r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "welcome"}});
  EXPECT_EQ(bob2.decrypt_room_event(kRoom, room_event(second, "$6")).event["content"]["body"], "welcome");
  // `first` was sent at index 0, before the point where this device's key begins. The reason is
  // not `missing_room_key`, because the session itself is known.
  EXPECT_EQ(failure_of(bob2, kRoom, room_event(first, "$1")), DecryptionError::Reason::unknown_message_index);
}

TEST(OlmMachine, DeviceWithoutOlmSessionIsToldTheKeyIsWithheld) {
  Room r;
  r.server.otks.clear();  // Bob's one-time keys are all gone and he has no fallback key
  r.server.fallback.clear();
  auto claim = r.alice.get_missing_sessions(r.members());
  ASSERT_TRUE(claim);
  // The claim is answered without any key, so Alice still has no Olm session with Bob's device.
  r.server.send(r.alice, {*claim});
  const auto requests = r.alice.share_room_key(kRoom, r.members(), {}, 0);
  // The single request is the notice: with no session there is nobody to send the room key to.
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].type(), OutgoingRequest::Type::to_device);
  EXPECT_EQ(requests[0].as<ToDeviceRequest>().event_type, "m.room_key.withheld");
  const json& notice = requests[0].as<ToDeviceRequest>().messages["@bob:example.org"]["BOBDEV"];
  EXPECT_EQ(notice["code"], "m.no_olm");
  EXPECT_EQ(notice["room_id"], kRoom);

  const json msg = r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "unreadable for Bob"}});
  // Before the notice arrives Bob can only tell that the key is missing; afterwards the same event
  // fails with the more precise reason.
  EXPECT_EQ(failure_of(r.bob, kRoom, room_event(msg, "$1")), DecryptionError::Reason::missing_room_key);
  SyncChanges changes;
  changes.to_device_events = {{{"sender", "@alice:example.org"}, {"type", "m.room_key.withheld"}, {"content", notice}}};
  r.bob.receive_sync_changes(changes);
  EXPECT_EQ(failure_of(r.bob, kRoom, room_event(msg, "$1")), DecryptionError::Reason::withheld);
  // Told once per device, not on every share.
  r.alice.invalidate_group_session(kRoom);
  EXPECT_TRUE(r.alice.share_room_key(kRoom, r.members(), {}, 0).empty());
}

TEST(OlmMachine, RoomKeysOnlyCountWhenOlmEncrypted) {
  Room r;
  r.share();
  const json msg = r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "x"}});
  // A plain m.room_key to-device event is never trusted.
  OlmMachine carol = OlmMachine::create("@carol:example.org", "C");
  // The plain event names the room and session of `msg`, so the last check looks up exactly the
  // session that the event tried to supply.
  SyncChanges changes;
  changes.to_device_events = {{{"sender", "@alice:example.org"},
                               {"type", "m.room_key"},
                               {"content", {{"algorithm", kMegolmAlgorithm}, {"room_id", kRoom}, {"session_id", msg["session_id"]}, {"session_key", "AAAA"}}}}};
  const SyncOutcome out = carol.receive_sync_changes(changes);
  EXPECT_TRUE(out.room_keys.empty());
  EXPECT_EQ(out.to_device_events.size(), 1u);  // passed through as a plain event, not used as a key
  EXPECT_EQ(failure_of(carol, kRoom, room_event(msg, "$1")), DecryptionError::Reason::missing_room_key);
}

TEST(OlmMachine, OutboundSessionRotatesAndStateSurvivesExport) {
  Room r;
  EncryptionSettings settings;
  // Whichever limit is reached first ends the session: two messages sent, or an age of 1000 ms.
  // Sharing is where this is judged; encrypt_room_event is not even given the time.
  settings.rotation_period_messages = 2;
  settings.rotation_period_ms = 1000;
  r.share(settings, 0);
  const std::string first_id = r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "1"}})["session_id"];
  // One message sent and an age of 10 ms are both below the limits, so the session stays.
  r.share(settings, 10);
  EXPECT_EQ(r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "2"}})["session_id"], first_id);
  r.share(settings, 20);  // two messages sent: a new session
  const std::string second_id = r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "3"}})["session_id"];
  EXPECT_NE(second_id, first_id);
  // Only one message was sent on the second session, but it was made at 20 and is now 4980 ms old.
  r.share(settings, 5000);  // too old: a new session
  EXPECT_NE(r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "4"}})["session_id"], second_id);
  r.alice.invalidate_group_session(kRoom);
  // Encrypting does not create a session by itself; it fails until the next share.
  EXPECT_THROW(r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "5"}}), matrix::Error);

  // Both machines continue after a round trip through their stored records.
  r.share(settings, 6000);
  OlmMachine alice = restored(r.alice);
  OlmMachine bob = restored(r.bob);
  EXPECT_EQ(alice.identity_ed25519(), r.alice.identity_ed25519());
  // No share happens after the restore, so this works only if the outbound session was among the
  // records.
  const json msg = alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "after restart"}});
  EXPECT_EQ(r.bob.decrypt_room_event(kRoom, room_event(msg, "$9")).event["content"]["body"], "after restart");
  // What was decrypted before is remembered across the restart: a replay is still caught.
  bob = restored(r.bob);
  EXPECT_EQ(failure_of(bob, kRoom, room_event(msg, "$forged")), DecryptionError::Reason::replayed_index);
  EXPECT_EQ(bob.decrypt_room_event(kRoom, room_event(msg, "$9")).event["content"]["body"], "after restart");
  const Device bob_dev = *alice.device("@bob:example.org", "BOBDEV");
  EXPECT_EQ(bob.decrypt_to_device({{"sender", "@alice:example.org"}, {"content", alice.encrypt_to_device(bob_dev, "m.dummy", json::object())}}).type,
            "m.dummy");
  // Neither an empty store nor an account record without its fields yields a machine; both throw.
  EXPECT_THROW(OlmMachine::from_records({}), CryptoError);
  EXPECT_THROW(OlmMachine::from_records({{"account", {"{}"}}}), CryptoError);
}

// A machine's records as a store keeps them: written only through take_changes().
struct SavedRecords {
  std::map<RecordKey, std::string> rows;
  std::size_t last_written = 0;

  // Applies the changes as a store would: a record with text is inserted or replaced, and one
  // without text is deleted.
  StateChanges save(OlmMachine& m) {
    StateChanges changes = m.take_changes();
    for (const auto& [key, text] : changes.records)
      if (text)
        rows[key] = *text;
      else
        rows.erase(key);
    last_written = changes.size();
    return changes;
  }
  OlmMachine restart() const {
    StoredRecords stored;
    // The rows come out in key order, not in order of use, so any order that matters has to be
    // restored from the texts themselves.
    for (const auto& [key, text] : rows) stored[key.collection].push_back(text);
    return OlmMachine::from_records(stored);
  }
};

TEST(OlmMachine, SavedChangesRestoreTheSameStateAfterEachStep) {
  Room r;
  SavedRecords alice_rows, bob_rows;
  std::vector<json> sent;
  // The steps build on each other and must run in this order: "decrypt" reads what "encrypt" put
  // into `sent`, which in turn needs the key from "share".
  std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"first save", [] {}},
      {"share", [&] { r.share(); }},
      {"encrypt", [&] {
         for (int i = 0; i < 5; ++i)
           sent.push_back(room_event(r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", std::to_string(i)}}),
                                     "$e" + std::to_string(i)));
       }},
      {"decrypt", [&] {
         for (const json& e : sent) r.bob.decrypt_room_event(kRoom, e);
       }},
      {"withheld notice", [&] {
         SyncChanges changes;
         changes.to_device_events = {{{"sender", "@alice:example.org"}, {"type", "m.room_key.withheld"},
                                      {"content", {{"room_id", kRoom}, {"session_id", "gone"}, {"code", "m.unverified"}}}}};
         r.bob.receive_sync_changes(changes);
       }},
      {"new device and rotation", [&] {
         OlmMachine bob2 = OlmMachine::create("@bob:example.org", "BOBDEV2");
         r.server.run(bob2);
         SyncChanges changes;
         changes.changed_users = {"@bob:example.org"};
         r.alice.receive_sync_changes(changes);
         r.server.run(r.alice);
         // Dropping the session forces a new one, so the share below both rotates the key and
         // reaches the added device.
         r.alice.invalidate_group_session(kRoom);
         r.share();
       }},
      {"user left", [&] {
         SyncChanges changes;
         // Whatever Alice drops here must be reported as a record without text, or the rows would
         // keep what she no longer has.
         changes.left_users = {"@bob:example.org"};
         r.alice.receive_sync_changes(changes);
       }},
  };
  for (auto& [name, step] : steps) {
    step();
    alice_rows.save(r.alice);
    bob_rows.save(r.bob);
    // Rows built up from changes alone must equal the live machine's full records. A state change
    // that was not reported shows up here as a difference, labelled with the step that caused it.
    for (auto [live, rows] : {std::pair{&r.alice, &alice_rows}, std::pair{&r.bob, &bob_rows}})
      EXPECT_EQ(rows->restart().all_records().records, live->all_records().records) << name << " " << live->device_id();
  }
}

TEST(OlmMachine, DecryptingWritesOnlyTheReplayRecordOfEachNewEvent) {
  Room r;
  r.share();
  std::vector<json> events;
  for (int i = 0; i < 8; ++i)
    events.push_back(room_event(r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "x"}}), "$" + std::to_string(i)));
  // Discards the changes left by sharing the key, so that only those made by decrypting are
  // counted.
  r.bob.take_changes();
  for (const json& e : events) r.bob.decrypt_room_event(kRoom, e);
  const StateChanges changes = r.bob.take_changes();
  // Eight events give exactly eight records, so the group session itself is not written again for
  // each message.
  ASSERT_EQ(changes.size(), events.size());
  for (const auto& [key, text] : changes.records) {
    EXPECT_EQ(key.collection, GroupSessions::replay_collection);
    EXPECT_TRUE(text);
  }
  // Reading them again changes nothing.
  for (const json& e : events) r.bob.decrypt_room_event(kRoom, e);
  EXPECT_TRUE(r.bob.take_changes().empty());
}

// Stores written whole by an earlier version are read once and then kept as records.
TEST(OlmMachine, ImportsAStateSavedWhole) {
  Room r;
  r.share();
  const json msg = r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "old"}});
  r.bob.decrypt_room_event(kRoom, room_event(msg, "$1"));
  // Bob's state in the whole-state layout, built from his records.
  json whole = {{"version", 1}, {"tracked_users", json::object()}, {"devices", json::object()},
                {"olm_sessions", json::object()}, {"inbound_group_sessions", json::array()},
                {"outbound_group_sessions", json::object()}, {"replay_guard", json::array()},
                {"withheld", json::array()}, {"no_olm_notified", json::array()}};
  // Sorts each record into its place in the whole layout. Collections without a branch keep the
  // empty values set above.
  for (const auto& [key, text] : r.bob.all_records().records) {
    const json j = json::parse(*text);
    if (key.collection == "account") {
      // The server's one-time key count is not copied, which is why the imported machine does not
      // know it.
      for (const char* f : {"user_id", "device_id", "account", "device_keys_uploaded", "fallback_needed"}) whole[f] = j[f];
    } else if (key.collection == "tracked_users") {
      whole["tracked_users"][j["user_id"].get<std::string>()] = j["outdated"];
    } else if (key.collection == "devices") {
      whole["devices"][j["user_id"].get<std::string>()][j["device_id"].get<std::string>()] = j["keys"];
    } else if (key.collection == "olm_sessions") {
      // Only the serialised session is taken over; the record's `used` number has no place in this
      // layout.
      whole["olm_sessions"][j["peer"].get<std::string>()].push_back(j["session"]);
    } else if (key.collection == "inbound_group_sessions") {
      whole["inbound_group_sessions"].push_back(j);
    } else if (key.collection == "megolm_replay") {
      // These entries are plain arrays, so the order of the four values is what gives them
      // meaning.
      whole["replay_guard"].push_back({j["session_id"], j["index"], j["event_id"], j["ts"]});
    }
  }
  OlmMachine bob = OlmMachine::import_state(whole);
  EXPECT_EQ(bob.identity_curve25519(), r.bob.identity_curve25519());
  EXPECT_FALSE(bob.server_one_time_key_count());  // the old layout did not keep it
  EXPECT_EQ(failure_of(bob, kRoom, room_event(msg, "$other")), DecryptionError::Reason::replayed_index);
  // Alice continues the same session at index 1, so reading this needs the imported inbound
  // session and not just the replay entries.
  const json next = r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "new"}});
  EXPECT_EQ(bob.decrypt_room_event(kRoom, room_event(next, "$2")).event["content"]["body"], "new");
  // A version number alone is not enough; the state itself must be present.
  EXPECT_THROW(OlmMachine::import_state({{"version", 1}}), CryptoError);
}

TEST(DeviceKeys, FirstKeyOfAlgorithmInKeyIdOrder) {
  const json raw = {{"user_id", "@u:x"},
                    {"device_id", "D"},
                    {"algorithms", json::array()},
                    {"keys", {{"ed25519:ZZZ", "late"}, {"curve25519:D", "c"}, {"ed25519:AAA", "early"}, {"ed25519x:A", "no"}}}};
  const DeviceKeys k = parse_device_keys(raw);
  // JSON objects are ordered by key, so "ed25519:AAA" comes before "ed25519:ZZZ" although it was
  // written later. "ed25519x:A" must not match, as the algorithm is the whole part before the
  // colon.
  EXPECT_EQ(k.first_key_of("ed25519"), "early");
  EXPECT_EQ(k.first_key_of("curve25519"), "c");
  EXPECT_FALSE(k.first_key_of("signed_curve25519"));
  // Missing signatures count as not valid and do not throw.
  EXPECT_FALSE(has_valid_self_signature(k));
  EXPECT_THROW(parse_device_keys({{"user_id", "@u:x"}}), CryptoError);
  // Every required field is present here, but the value of the key is a number instead of a
  // string.
  EXPECT_THROW(parse_device_keys({{"user_id", "@u:x"}, {"device_id", "D"}, {"algorithms", json::array()}, {"keys", {{"a", 1}}}}), CryptoError);
}

}  // namespace
}  // namespace matrix::crypto
