#include "matrix/crypto/machine/machine.hpp"

#include <gtest/gtest.h>

#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/canonical_json.hpp"
#include "matrix/crypto/error.hpp"

namespace matrix::crypto {
namespace {

using json = nlohmann::json;

// Plays the homeserver's part for the key endpoints and to-device delivery, in memory, so two
// machines can talk exactly as they would through a server.
struct KeyServer {
  json device_keys = json::object();                             // user → device → keys
  std::map<std::pair<std::string, std::string>, json> otks;      // (user, device) → key id → object
  std::map<std::pair<std::string, std::string>, json> fallback;  // (user, device) → key id → object
  std::map<std::pair<std::string, std::string>, std::vector<json>> inbox;

  json answer(OlmMachine& m, const OutgoingRequest& r) {
    const auto self = std::make_pair(m.user_id(), m.device_id());
    switch (r.type) {
      case OutgoingRequest::Type::keys_upload: {
        if (r.body.contains("device_keys")) device_keys[m.user_id()][m.device_id()] = r.body["device_keys"];
        if (r.body.contains("one_time_keys")) otks[self].update(r.body["one_time_keys"]);
        if (r.body.contains("fallback_keys")) fallback[self] = r.body["fallback_keys"];
        return {{"one_time_key_counts", {{"signed_curve25519", otks[self].size()}}}};
      }
      case OutgoingRequest::Type::keys_query: {
        json out = {{"device_keys", json::object()}, {"failures", json::object()}};
        for (const auto& [user, unused] : r.body["device_keys"].items())
          out["device_keys"][user] = device_keys.contains(user) ? device_keys[user] : json::object();
        return out;
      }
      case OutgoingRequest::Type::keys_claim: {
        json out = {{"one_time_keys", json::object()}};
        for (const auto& [user, devices] : r.body["one_time_keys"].items())
          for (const auto& [device, algorithm] : devices.items()) {
            auto& pool = otks[{user, device}];
            if (!pool.empty()) {
              out["one_time_keys"][user][device] = {{pool.begin().key(), pool.begin().value()}};
              pool.erase(pool.begin());
            } else if (!fallback[{user, device}].empty()) {
              out["one_time_keys"][user][device] = fallback[{user, device}];
            }
          }
        return out;
      }
      case OutgoingRequest::Type::to_device: {
        for (const auto& [user, devices] : r.body["messages"].items())
          for (const auto& [device, content] : devices.items())
            inbox[{user, device}].push_back({{"sender", m.user_id()}, {"type", "m.room.encrypted"}, {"content", content}});
        return json::object();
      }
    }
    return json::object();
  }

  void run(OlmMachine& m) {
    for (const auto& r : m.outgoing_requests()) m.mark_request_as_sent(r.id, answer(m, r));
  }
  void send(OlmMachine& m, const std::vector<OutgoingRequest>& requests) {
    for (const auto& r : requests) m.mark_request_as_sent(r.id, answer(m, r));
  }
  SyncOutcome deliver(OlmMachine& m) {
    SyncChanges changes;
    changes.to_device_events = std::move(inbox[{m.user_id(), m.device_id()}]);
    inbox.erase({m.user_id(), m.device_id()});
    changes.one_time_key_counts = {{"signed_curve25519", otks[{m.user_id(), m.device_id()}].size()}};
    return m.receive_sync_changes(changes);
  }
};

const std::string kRoom = "!room:example.org";

json room_event(const json& content, const std::string& event_id, std::int64_t ts = 1000) {
  return {{"type", "m.room.encrypted"}, {"sender", "@alice:example.org"}, {"event_id", event_id},
          {"origin_server_ts", ts}, {"room_id", kRoom}, {"content", content}};
}

DecryptionError::Reason failure_of(OlmMachine& m, const std::string& room, const json& event) {
  try {
    m.decrypt_room_event(room, event);
  } catch (const DecryptionError& e) {
    return e.reason();
  }
  ADD_FAILURE() << "decrypted";
  return DecryptionError::Reason::malformed;
}

struct Room {
  KeyServer server;
  OlmMachine alice = OlmMachine::create("@alice:example.org", "ALICEDEV");
  OlmMachine bob = OlmMachine::create("@bob:example.org", "BOBDEV");

  Room() {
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
    if (auto claim = alice.get_missing_sessions(members())) server.send(alice, {*claim});
    server.send(alice, alice.share_room_key(kRoom, members(), settings, now));
    server.deliver(bob);
  }
};

TEST(OlmMachine, UploadsSignedDeviceKeysOneTimeKeysAndFallbackKey) {
  OlmMachine m = OlmMachine::create("@me:example.org", "DEV1");
  auto requests = m.outgoing_requests();
  const auto upload = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.type == OutgoingRequest::Type::keys_upload; });
  ASSERT_NE(upload, requests.end());
  EXPECT_EQ(upload->path, "/_matrix/client/v3/keys/upload");
  const json body = upload->body;
  const json dk = body["device_keys"];
  EXPECT_EQ(dk["user_id"], "@me:example.org");
  EXPECT_EQ(dk["device_id"], "DEV1");
  EXPECT_EQ(dk["keys"]["ed25519:DEV1"], m.identity_ed25519());
  EXPECT_EQ(m.identity_ed25519().size(), 43u);
  EXPECT_EQ(dk["algorithms"], json({"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}));
  EXPECT_TRUE(verify_json_signature(dk, m.identity_ed25519(), "@me:example.org", "ed25519:DEV1"));
  ASSERT_EQ(body["one_time_keys"].size(), 50u);
  for (const auto& [id, obj] : body["one_time_keys"].items()) {
    EXPECT_EQ(id.rfind("signed_curve25519:", 0), 0u);
    EXPECT_TRUE(verify_json_signature(obj, m.identity_ed25519(), "@me:example.org", "ed25519:DEV1")) << id;
  }
  ASSERT_EQ(body["fallback_keys"].size(), 1u);
  EXPECT_EQ(body["fallback_keys"].begin().value()["fallback"], true);
  EXPECT_TRUE(verify_json_signature(body["fallback_keys"].begin().value(), m.identity_ed25519(), "@me:example.org", "ed25519:DEV1"));

  // Until answered the same request stays pending; afterwards nothing more is due.
  EXPECT_EQ(m.outgoing_requests().size(), requests.size());
  m.mark_request_as_sent(upload->id, {{"one_time_key_counts", {{"signed_curve25519", 50}}}});
  for (const auto& r : m.outgoing_requests()) EXPECT_NE(r.type, OutgoingRequest::Type::keys_upload);

  // Claims used keys up and the fallback key: the next sync tops both up, without device keys.
  SyncChanges changes;
  changes.one_time_key_counts = {{"signed_curve25519", 10}};
  changes.unused_fallback_key_types = std::vector<std::string>{};
  m.receive_sync_changes(changes);
  requests = m.outgoing_requests();
  const auto again = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.type == OutgoingRequest::Type::keys_upload; });
  ASSERT_NE(again, requests.end());
  EXPECT_FALSE(again->body.contains("device_keys"));
  EXPECT_EQ(again->body["one_time_keys"].size(), 40u);
  EXPECT_EQ(again->body["fallback_keys"].size(), 1u);
  EXPECT_EQ(m.device_keys(), dk);
}

TEST(OlmMachine, KeysQueryKeepsOnlyProperlySignedDevices) {
  OlmMachine me = OlmMachine::create("@me:example.org", "MINE");
  OlmMachine eve = OlmMachine::create("@eve:example.org", "EVE1");
  OlmMachine other = OlmMachine::create("@eve:example.org", "EVE2");
  me.update_tracked_users({"@eve:example.org"});
  auto query = [&](const json& devices) {
    for (const auto& r : me.outgoing_requests())
      if (r.type == OutgoingRequest::Type::keys_query) {
        EXPECT_TRUE(r.body["device_keys"].contains("@eve:example.org"));
        me.mark_request_as_sent(r.id, {{"device_keys", {{"@eve:example.org", devices}}}});
      } else {
        me.mark_request_as_sent(r.id, json::object());
      }
  };
  json good = eve.device_keys();
  json forged = other.device_keys();
  forged["keys"]["curve25519:EVE2"] = eve.identity_curve25519();  // changed after signing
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
  changes.changed_users = {"@eve:example.org"};
  me.receive_sync_changes(changes);
  query({{"EVE1", impostor.device_keys()}, {"EVE2", other.device_keys()}});
  EXPECT_EQ(me.device("@eve:example.org", "EVE1")->ed25519_key, eve.identity_ed25519());
  EXPECT_TRUE(me.device("@eve:example.org", "EVE2"));

  // The server's copy of our own device must carry our own keys.
  OlmMachine twin = OlmMachine::create("@me:example.org", "MINE");
  for (const auto& r : me.outgoing_requests())
    me.mark_request_as_sent(r.id, {{"device_keys", {{"@me:example.org", {{"MINE", twin.device_keys()}}}}}});
  EXPECT_FALSE(me.device("@me:example.org", "MINE"));
  for (const auto& r : me.outgoing_requests()) EXPECT_NE(r.type, OutgoingRequest::Type::keys_query);
}

TEST(OlmMachine, ToDeviceMessagesCheckSenderAndRecipient) {
  Room r;
  auto claim = r.alice.get_missing_sessions({"@bob:example.org"});
  ASSERT_TRUE(claim);
  r.server.send(r.alice, {*claim});
  EXPECT_FALSE(r.alice.get_missing_sessions({"@bob:example.org"}));
  const Device bob = *r.alice.device("@bob:example.org", "BOBDEV");
  const json content = r.alice.encrypt_to_device(bob, "m.dummy", {{"hello", "bob"}});
  json event = {{"sender", "@alice:example.org"}, {"type", "m.room.encrypted"}, {"content", content}};

  // The server claims another sender than the encrypted payload names.
  json spoofed = event;
  spoofed["sender"] = "@mallory:example.org";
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
  EXPECT_EQ(reply["ciphertext"][alice.curve25519_key]["type"], 1);
  EXPECT_EQ(r.alice.decrypt_to_device({{"sender", "@bob:example.org"}, {"content", reply}}).type, "m.dummy");

  // A message for Bob's device, handed to another device of the same account, is refused.
  OlmMachine bob2 = OlmMachine::create("@bob:example.org", "BOBDEV2");
  json redirected = content;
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
  EXPECT_EQ(d.sender_device, "ALICEDEV");
  json relabelled = room_event(first, "$1");
  relabelled["sender"] = "@mallory:example.org";  // another user presenting Alice's message
  EXPECT_FALSE(r.bob.decrypt_room_event(kRoom, relabelled).sender_device);
  // Alice reads her own messages.
  EXPECT_EQ(r.alice.decrypt_room_event(kRoom, room_event(first, "$1")).event["content"]["body"], "hi Bob");

  // The same event again is fine; the same index under another event is a replay.
  EXPECT_NO_THROW(r.bob.decrypt_room_event(kRoom, room_event(first, "$1")));
  EXPECT_EQ(failure_of(r.bob, kRoom, room_event(first, "$forged")), DecryptionError::Reason::replayed_index);

  json tampered = first;
  Bytes raw = base64_decode(tampered["ciphertext"].get<std::string>());
  raw[8] ^= 1;
  tampered["ciphertext"] = base64_encode(raw);
  EXPECT_EQ(failure_of(r.bob, kRoom, room_event(tampered, "$2")), DecryptionError::Reason::tampered);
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
  changes.changed_users = {"@bob:example.org"};
  r.alice.receive_sync_changes(changes);
  r.server.run(r.alice);
  r.share();
  r.server.deliver(bob2);
  const json second = r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "welcome"}});
  EXPECT_EQ(bob2.decrypt_room_event(kRoom, room_event(second, "$6")).event["content"]["body"], "welcome");
  EXPECT_EQ(failure_of(bob2, kRoom, room_event(first, "$1")), DecryptionError::Reason::unknown_message_index);
}

TEST(OlmMachine, DeviceWithoutOlmSessionIsToldTheKeyIsWithheld) {
  Room r;
  r.server.otks.clear();  // Bob's one-time keys are all gone and he has no fallback key
  r.server.fallback.clear();
  auto claim = r.alice.get_missing_sessions(r.members());
  ASSERT_TRUE(claim);
  r.server.send(r.alice, {*claim});
  const auto requests = r.alice.share_room_key(kRoom, r.members(), {}, 0);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/_matrix/client/v3/sendToDevice/m.room_key.withheld/" + requests[0].id);
  const json& notice = requests[0].body["messages"]["@bob:example.org"]["BOBDEV"];
  EXPECT_EQ(notice["code"], "m.no_olm");
  EXPECT_EQ(notice["room_id"], kRoom);

  const json msg = r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "unreadable for Bob"}});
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
  settings.rotation_period_messages = 2;
  settings.rotation_period_ms = 1000;
  r.share(settings, 0);
  const std::string first_id = r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "1"}})["session_id"];
  r.share(settings, 10);
  EXPECT_EQ(r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "2"}})["session_id"], first_id);
  r.share(settings, 20);  // two messages sent: a new session
  const std::string second_id = r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "3"}})["session_id"];
  EXPECT_NE(second_id, first_id);
  r.share(settings, 5000);  // too old: a new session
  EXPECT_NE(r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "4"}})["session_id"], second_id);
  r.alice.invalidate_group_session(kRoom);
  EXPECT_THROW(r.alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "5"}}), matrix::Error);

  // Both machines continue after a round trip through their exported state.
  r.share(settings, 6000);
  OlmMachine alice = OlmMachine::import_state(r.alice.export_state());
  OlmMachine bob = OlmMachine::import_state(r.bob.export_state());
  EXPECT_EQ(alice.identity_ed25519(), r.alice.identity_ed25519());
  const json msg = alice.encrypt_room_event(kRoom, "m.room.message", {{"body", "after restart"}});
  EXPECT_EQ(r.bob.decrypt_room_event(kRoom, room_event(msg, "$9")).event["content"]["body"], "after restart");
  // What was decrypted before is remembered across the restart: a replay is still caught.
  bob = OlmMachine::import_state(r.bob.export_state());
  EXPECT_EQ(failure_of(bob, kRoom, room_event(msg, "$forged")), DecryptionError::Reason::replayed_index);
  EXPECT_EQ(bob.decrypt_room_event(kRoom, room_event(msg, "$9")).event["content"]["body"], "after restart");
  const Device bob_dev = *alice.device("@bob:example.org", "BOBDEV");
  EXPECT_EQ(bob.decrypt_to_device({{"sender", "@alice:example.org"}, {"content", alice.encrypt_to_device(bob_dev, "m.dummy", json::object())}}).type,
            "m.dummy");
  EXPECT_THROW(OlmMachine::import_state({{"version", 1}}), CryptoError);
}

TEST(DeviceKeys, FirstKeyOfAlgorithmInKeyIdOrder) {
  const json raw = {{"user_id", "@u:x"},
                    {"device_id", "D"},
                    {"algorithms", json::array()},
                    {"keys", {{"ed25519:ZZZ", "late"}, {"curve25519:D", "c"}, {"ed25519:AAA", "early"}, {"ed25519x:A", "no"}}}};
  const DeviceKeys k = parse_device_keys(raw);
  EXPECT_EQ(k.first_key_of("ed25519"), "early");
  EXPECT_EQ(k.first_key_of("curve25519"), "c");
  EXPECT_FALSE(k.first_key_of("signed_curve25519"));
  EXPECT_FALSE(has_valid_self_signature(k));
  EXPECT_THROW(parse_device_keys({{"user_id", "@u:x"}}), CryptoError);
  EXPECT_THROW(parse_device_keys({{"user_id", "@u:x"}, {"device_id", "D"}, {"algorithms", json::array()}, {"keys", {{"a", 1}}}}), CryptoError);
}

}  // namespace
}  // namespace matrix::crypto
