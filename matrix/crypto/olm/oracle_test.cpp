// Our Olm against the reference library: fed the same random bytes, both must produce the same
// keys and the same messages, byte for byte, and each must read what the other wrote.
#include <gtest/gtest.h>

#if __has_include(<olm/olm.h>)

#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/error.hpp"
#include "matrix/crypto/libolm_oracle.hpp"
#include "matrix/crypto/olm/account.hpp"
#include "matrix/crypto/test_util.hpp"

namespace matrix::crypto::olm {
namespace {

using testing::FixedRandom;
using testing::ScriptedRandom;

// Our account and the oracle's, built from the same bytes.
struct Twin {
  Account ours;
  oracle::Account theirs;

  // Draws 64 bytes from the script once and feeds the same bytes to both accounts. `remaining()`
  // must be zero, which shows that our account consumed exactly the amount the other was given.
  explicit Twin(ScriptedRandom& random) {
    const Bytes seed = random.take(64);
    FixedRandom fixed(seed);
    ours = Account::create(fixed);
    EXPECT_EQ(fixed.remaining(), 0u);
    theirs.create(seed);
  }
  void one_time_keys(std::size_t n, ScriptedRandom& random) {
    // One draw of 32 bytes per key, so n = 5 takes 160 bytes. Both sides must cut them into keys
    // in the same order for the lists to match.
    const Bytes bytes = random.take(32 * n);
    FixedRandom fixed(bytes);
    ours.generate_one_time_keys(n, fixed);
    EXPECT_EQ(fixed.remaining(), 0u);
    theirs.generate_one_time_keys(n, bytes);
  }
};

// Wraps our id-to-key map in the oracle's JSON shape. Starting from `object()` matters for an
// empty map: a default json value is null, which would not compare equal to `{}`.
nlohmann::json as_json(const std::map<std::string, std::string>& keys) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [id, key] : keys) out[id] = key;
  return {{"curve25519", out}};
}

TEST(OlmOracle, AccountKeysOneTimeKeysFallbackAndSignaturesMatch) {
  ScriptedRandom random(7);
  Twin t(random);
  EXPECT_EQ(t.ours.identity_keys(), t.theirs.identity_keys());

  t.one_time_keys(5, random);
  EXPECT_EQ(as_json(t.ours.one_time_keys()), t.theirs.one_time_keys());

  // The draws from `random` are shared with the steps above, so adding or reordering one changes
  // the bytes that later steps see, though still equally for both twins.
  const Bytes fb = random.take(32);
  FixedRandom fixed(fb);
  t.ours.generate_fallback_key(fixed);
  t.theirs.generate_fallback_key(fb);
  EXPECT_EQ(as_json(t.ours.unpublished_fallback_key()), t.theirs.unpublished_fallback_key());

  // Publishing must affect both listings in the same way, so the one-time keys and the fallback
  // key are compared again afterwards.
  t.ours.mark_keys_as_published();
  t.theirs.mark_published();
  EXPECT_EQ(as_json(t.ours.one_time_keys()), t.theirs.one_time_keys());
  EXPECT_EQ(as_json(t.ours.unpublished_fallback_key()), t.theirs.unpublished_fallback_key());

  for (const std::string& msg : std::vector<std::string>{"", "{\"a\":1}", std::string(1000, 'x')}) EXPECT_EQ(t.ours.sign(msg), t.theirs.sign(msg));
}

// Encrypts the same plaintext on both twins of a sender with the same random bytes, checks that
// the two messages are identical and returns it.
Message produce(Session& ours, oracle::Session& theirs, const std::string& plaintext, ScriptedRandom& random) {
  // The oracle decides how many bytes this message needs. Our session must then use exactly that
  // many: if it started a ratchet step at a different moment, either the bytes would run short or
  // some would remain.
  const Bytes bytes = random.take(theirs.random_needed());
  FixedRandom fixed(bytes);
  Message m = ours.encrypt(as_bytes(plaintext), fixed);
  EXPECT_EQ(fixed.remaining(), 0u);
  // The oracle reports the type as a plain integer, which is why the numeric values of
  // `MessageType` (0 for pre-key, 1 for normal) matter here.
  const auto [type, body] = theirs.encrypt(plaintext, bytes);
  EXPECT_EQ(static_cast<int>(m.type), type);
  EXPECT_EQ(base64_encode(m.body), body) << "messages differ for \"" << plaintext << "\"";
  return m;
}

// Each receiver twin reads the message; the oracle gets our bytes, we get the oracle's (equal).
void receive(Session& ours, oracle::Session& theirs, const Message& m, const std::string& plaintext) {
  // Both receivers advance by one message here, so the pair stays in step and can be used for the
  // next exchange.
  EXPECT_EQ(theirs.decrypt(static_cast<int>(m.type), base64_encode(m.body)), plaintext);
  EXPECT_EQ(to_string(ours.decrypt(m)), plaintext);
}

// Members are initialised in declaration order, so `random` must stay ahead of the twins that draw
// from it: Alice gets the first 64 bytes and Bob the next 64.
struct Conversation {
  ScriptedRandom random{11};
  Twin alice{random}, bob{random};
  Session our_alice, our_bob;
  oracle::Session their_alice, their_bob;

  // Alice's twins start towards Bob's key `bob_key` (a one-time or fallback key); Bob's twins
  // answer the first pre-key message.
  void start(const std::string& bob_key) {
    // 64 bytes cover two private keys, the base key first and then the ratchet key. Swapping them
    // would still give a working session but a different id and first message.
    const Bytes bytes = random.take(64);
    FixedRandom fixed(bytes);
    our_alice = alice.ours.create_outbound_session(bob.ours.curve25519().public_key, base64_decode(bob_key), fixed);
    EXPECT_EQ(fixed.remaining(), 0u);
    their_alice.create_outbound(alice.theirs, bob.ours.curve25519_key(), bob_key, bytes);
    EXPECT_EQ(our_alice.session_id(), their_alice.id());

    const Message first = produce(our_alice, their_alice, "first contact", random);
    // ASSERT only leaves `start`, not the test that called it.
    ASSERT_EQ(first.type, MessageType::prekey);
    // The oracle creates the session and decrypts in two calls, while `create_inbound_session`
    // below does both at once and also checks the sender's identity key.
    their_bob.create_inbound(bob.theirs, alice.ours.curve25519_key(), base64_encode(first.body));
    EXPECT_EQ(their_bob.decrypt(0, base64_encode(first.body)), "first contact");
    auto in = bob.ours.create_inbound_session(first.body, &alice.ours.curve25519().public_key);
    EXPECT_EQ(to_string(in.plaintext), "first contact");
    our_bob = std::move(in.session);
    EXPECT_EQ(our_bob.session_id(), their_bob.id());
  }
};

TEST(OlmOracle, SessionsProduceIdenticalMessagesAndReadEachOther) {
  Conversation c;
  // Two keys are made so that one is left after `start`, which gives the comparison below
  // something to show besides an empty list.
  c.bob.one_time_keys(2, c.random);
  c.start(c.bob.ours.one_time_keys().begin()->second);
  EXPECT_EQ(as_json(c.bob.ours.one_time_keys()), c.bob.theirs.one_time_keys());  // both used up the same key

  auto a_to_b = [&](const std::string& text) { receive(c.our_bob, c.their_bob, produce(c.our_alice, c.their_alice, text, c.random), text); };
  auto b_to_a = [&](const std::string& text) { receive(c.our_alice, c.their_alice, produce(c.our_bob, c.their_bob, text, c.random), text); };
  a_to_b("another pre-key message");
  // Bob's session was created without a sending chain, so this message draws 32 random bytes for a
  // new ratchet key. The empty message after it continues that chain and draws none.
  b_to_a("Bob's first reply starts a ratchet step");
  b_to_a("");
  // Bob's new ratchet key made Alice drop her sending chain, so she also starts a new one here,
  // and having heard back she no longer wraps her messages as pre-key messages.
  a_to_b("Alice now sends normal messages");
  a_to_b(std::string(1000, 'z'));
  b_to_a("back and forth");
  a_to_b("\u00e9t\u00e9 \xf0\x9f\x90\xbe");

  // Out of order: both implementations keep the skipped keys.
  std::vector<std::pair<Message, std::string>> sent;
  for (int i = 0; i < 4; ++i) {
    const std::string text = "out of order " + std::to_string(i);
    sent.emplace_back(produce(c.our_bob, c.their_bob, text, c.random), text);
  }
  // Reading 3 first steps over 0, 1 and 2 and stores their keys. The remaining three are then
  // opened from that store, in an order that is neither ascending nor descending.
  for (int i : {3, 0, 2, 1}) receive(c.our_alice, c.their_alice, sent[i].first, sent[i].second);
  a_to_b("after the gap");
}

TEST(OlmOracle, FallbackKeySessionMatches) {
  Conversation c;
  const Bytes fb = c.random.take(32);
  FixedRandom fixed(fb);
  c.bob.ours.generate_fallback_key(fixed);
  c.bob.theirs.generate_fallback_key(fb);
  // The key must be read before anything marks it as published, because the map is empty from then
  // on and `begin()` would have nothing to point at.
  c.start(c.bob.ours.unpublished_fallback_key().begin()->second);
  receive(c.our_alice, c.their_alice, produce(c.our_bob, c.their_bob, "over the fallback key", c.random), "over the fallback key");
}

TEST(OlmOracle, TamperedOracleMessagesAreRejected) {
  Conversation c;
  c.bob.one_time_keys(1, c.random);
  c.start(c.bob.ours.one_time_keys().begin()->second);
  const auto [type, body] = c.their_bob.encrypt("authentic", c.random.take(c.their_bob.random_needed()));
  Bytes raw = base64_decode(body);
  // The last byte belongs to the MAC at the end of the message; the other two positions lie before
  // it.
  for (std::size_t pos : {raw.size() - 1, raw.size() - 9, std::size_t{3}}) {
    Bytes bad = raw;
    bad[pos] ^= 0x01;
    EXPECT_THROW(c.our_alice.decrypt({MessageType::normal, bad}), CryptoError) << pos;
  }
  // The untouched message still opens, so the failed attempts neither used up its key nor moved
  // the ratchet.
  EXPECT_EQ(to_string(c.our_alice.decrypt({static_cast<MessageType>(type), raw})), "authentic");
}

}  // namespace
}  // namespace matrix::crypto::olm

#else
// Without the library's header this single skipped test takes the place of the suite, so the gap
// shows up in the test report.
TEST(OlmOracle, RequiresTheReferenceLibrary) { GTEST_SKIP() << "libolm-dev is not installed"; }
#endif
