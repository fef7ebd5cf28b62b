/*
 * Exercises sessions between accounts in memory, without a reference library. Most session tests
 * start from a connected pair, in which Alice has sent one pre-key message and Bob has read it.
 * From there they check ratchet steps, reordering, limits, rejected input and restoring from
 * bytes. Others build accounts by hand to follow what happens to one-time and fallback keys.
 */
#include "matrix/crypto/olm/session.hpp"

#include <gtest/gtest.h>

#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/error.hpp"
#include "matrix/crypto/olm/account.hpp"
#include "matrix/crypto/test_util.hpp"

namespace matrix::crypto::olm {
namespace {

using testing::ScriptedRandom;

// Declaration order matters: the accounts must exist before `start` runs, and `a` must be built
// before `b`, because `answer` encrypts with it. Afterwards Bob can reply, but Alice has not heard
// from him yet.
struct Pair {
  Account alice = Account::create();
  Account bob = Account::create();
  Session a;
  Session b;

  // Alice starts towards one of Bob's one-time keys; Bob answers her first pre-key message.
  Pair() : a(start()), b(answer()) {}

  Session start() {
    // Only one key is generated, so `begin()` below must be that key, and using it leaves Bob with
    // none.
    bob.generate_one_time_keys(1);
    const Bytes key = base64_decode(bob.one_time_keys().begin()->second);
    return alice.create_outbound_session(bob.curve25519().public_key, key);
  }
  Session answer() {
    // This uses index 0 of Alice's first chain, so the next message she sends has index 1.
    Message first = a.encrypt(as_bytes("hello"));
    EXPECT_EQ(first.type, MessageType::prekey);
    auto in = bob.create_inbound_session(first.body, &alice.curve25519().public_key);
    EXPECT_EQ(to_string(in.plaintext), "hello");
    return std::move(in.session);
  }
};

TEST(OlmSession, ConversationBothWaysWithRatchetSteps) {
  Pair p;
  EXPECT_EQ(p.a.session_id(), p.b.session_id());
  EXPECT_EQ(p.bob.one_time_key_count(), 0u);  // the one-time key is used up

  // Until Alice hears back, she keeps sending pre-key messages.
  Message again = p.a.encrypt(as_bytes("still there?"));
  EXPECT_EQ(again.type, MessageType::prekey);
  // Checked before decrypting, as a receiver would do to find the right session for a pre-key
  // message.
  EXPECT_TRUE(p.b.matches_inbound(again.body));
  EXPECT_EQ(to_string(p.b.decrypt(again)), "still there?");

  // In each round both sides meet a new ratchet key: Bob's reply makes Alice drop her sending
  // chain, and her answer does the same to his.
  for (int round = 0; round < 3; ++round) {
    Message reply = p.b.encrypt(as_bytes("reply " + std::to_string(round)));
    EXPECT_EQ(reply.type, MessageType::normal);
    EXPECT_EQ(to_string(p.a.decrypt(reply)), "reply " + std::to_string(round));
    Message next = p.a.encrypt(as_bytes("next " + std::to_string(round)));
    EXPECT_EQ(next.type, MessageType::normal);
    EXPECT_EQ(to_string(p.b.decrypt(next)), "next " + std::to_string(round));
  }
  EXPECT_TRUE(p.a.has_received_message());
}

TEST(OlmSession, OutOfOrderMessagesUseSkippedKeysOnce) {
  Pair p;
  std::vector<Message> sent;
  // Bob reads nothing in between, so all five messages share one chain, with indexes 0 to 4.
  for (int i = 0; i < 5; ++i) sent.push_back(p.b.encrypt(as_bytes("m" + std::to_string(i))));
  // Reading index 4 stores the keys of 0 to 3 and moves the chain to 5. The older messages can
  // then be opened only from the stored keys.
  EXPECT_EQ(to_string(p.a.decrypt(sent[4])), "m4");
  EXPECT_EQ(to_string(p.a.decrypt(sent[1])), "m1");
  EXPECT_EQ(to_string(p.a.decrypt(sent[0])), "m0");
  // A replay finds its key gone.
  try {
    p.a.decrypt(sent[1]);
    FAIL() << "replayed message decrypted";
  } catch (const CryptoError& e) {
    // The kind is checked as well, to tell a used key from a damaged message. Index 1 is below the
    // chain's 5 and its stored key was erased on first use.
    EXPECT_EQ(e.reason(), CryptoError::Kind::unknown_key);
  }
  EXPECT_EQ(to_string(p.a.decrypt(sent[3])), "m3");
  EXPECT_EQ(to_string(p.a.decrypt(sent[2])), "m2");
}

TEST(OlmSession, SkippedKeysAndGapAreBounded) {
  Pair p;
  std::vector<Message> sent;
  // 43 messages have indexes 0 to 42. Reading the last one passes 42 keys, of which the newest 40
  // are kept, 2 to 41.
  for (std::size_t i = 0; i < kMaxSkippedMessageKeys + 3; ++i) sent.push_back(p.b.encrypt(as_bytes("x")));
  p.a.decrypt(sent.back());
  // The oldest skipped keys were dropped, the newest kept.
  EXPECT_THROW(p.a.decrypt(sent[0]), CryptoError);
  // This is index 41, the newest key kept.
  EXPECT_NO_THROW(p.a.decrypt(sent[sent.size() - 2]));

  Pair q;
  Message far;
  // The loop includes its upper bound, so it sends 2002 messages and the last has index 2001, one
  // more than the gap allows from a chain at 0.
  for (std::uint32_t i = 0; i <= kMaxMessageGap + 1; ++i) far = q.b.encrypt(as_bytes("y"));
  try {
    q.a.decrypt(far);
    FAIL() << "message beyond the gap decrypted";
  } catch (const CryptoError& e) {
    EXPECT_EQ(e.reason(), CryptoError::Kind::limit);
  }
}

TEST(OlmSession, TamperedMessagesAreRejectedWithoutChangingState) {
  Pair p;
  const Message good = p.b.encrypt(as_bytes("secret"));
  // The serialised form covers the session's whole state, including the chains and skipped keys,
  // so equal bytes mean that nothing changed.
  const Bytes before = p.a.serialise();
  // An early byte, one near the end and the last one, which is part of the MAC.
  for (std::size_t pos : {std::size_t{5}, good.body.size() - 12, good.body.size() - 1}) {
    Message bad = good;
    bad.body[pos] ^= 0x40;
    EXPECT_THROW(p.a.decrypt(bad), CryptoError) << pos;
    EXPECT_EQ(p.a.serialise(), before) << "state changed by a rejected message";
  }
  Message truncated = good;
  // Too short to hold a complete message, so this tests the handling of cut-off input rather than
  // of a wrong MAC.
  truncated.body.resize(6);
  EXPECT_THROW(p.a.decrypt(truncated), CryptoError);
  Message wrong_version = good;
  wrong_version.body[0] = 4;
  EXPECT_THROW(p.a.decrypt(wrong_version), CryptoError);
  // Proves that the rejected variants did not use up the key of the real message.
  EXPECT_EQ(to_string(p.a.decrypt(good)), "secret");
}

TEST(OlmSession, InboundChecksIdentityAndKeepsKeyOnFailure) {
  Account alice = Account::create(), bob = Account::create(), mallory = Account::create();
  // Two keys let the count show the difference between a kept key (2) and a used one (1).
  bob.generate_one_time_keys(2);
  Bytes otk = base64_decode(bob.one_time_keys().begin()->second);
  Session a = alice.create_outbound_session(bob.curve25519().public_key, otk);
  Message m = a.encrypt(as_bytes("hi"));

  // Claimed sender differs from the key inside the message.
  EXPECT_THROW(bob.create_inbound_session(m.body, &mallory.curve25519().public_key), CryptoError);
  // A damaged inner message does not use up the one-time key.
  Bytes broken = m.body;
  // The identity check is left out in the next call, so the failure comes from the damage alone.
  broken[broken.size() - 1] ^= 1;
  EXPECT_THROW(bob.create_inbound_session(broken), CryptoError);
  EXPECT_EQ(bob.one_time_key_count(), 2u);
  // The same message, undamaged, still finds its one-time key, and only now is that key removed.
  auto in = bob.create_inbound_session(m.body);
  EXPECT_EQ(to_string(in.plaintext), "hi");
  EXPECT_EQ(bob.one_time_key_count(), 1u);
  // Replaying the same pre-key message cannot open a second session.
  EXPECT_THROW(bob.create_inbound_session(m.body), CryptoError);
}

TEST(OlmSession, FallbackKeyIsReusable) {
  Account alice = Account::create(), carol = Account::create(), bob = Account::create();
  bob.generate_fallback_key();
  // Read before publishing, since the listing is empty afterwards although the key itself still
  // works.
  const auto fb = bob.unpublished_fallback_key();
  ASSERT_EQ(fb.size(), 1u);
  bob.mark_keys_as_published();
  EXPECT_TRUE(bob.unpublished_fallback_key().empty());
  const Bytes key = base64_decode(fb.begin()->second);
  // Two independent senders use the same key. A one-time key would be gone after the first
  // session.
  for (Account* sender : {&alice, &carol}) {
    Session s = sender->create_outbound_session(bob.curve25519().public_key, key);
    EXPECT_EQ(to_string(bob.create_inbound_session(s.encrypt(as_bytes("via fallback")).body).plaintext), "via fallback");
  }
  // After rotation the previous fallback key works until it is forgotten.
  Session late = alice.create_outbound_session(bob.curve25519().public_key, key);
  // Generating a new key moves the current one to the previous slot. The message below is still
  // addressed to the old key.
  bob.generate_fallback_key();
  const Message m = late.encrypt(as_bytes("late"));
  EXPECT_EQ(to_string(bob.create_inbound_session(m.body).plaintext), "late");
  bob.forget_old_fallback_key();
  // The very message that opened before now fails, so the forgotten key is what makes the
  // difference.
  EXPECT_THROW(bob.create_inbound_session(m.body), CryptoError);
}

TEST(OlmSession, SerialisedStateContinuesTheConversation) {
  Pair p;
  Message m1 = p.b.encrypt(as_bytes("one"));
  Message m2 = p.b.encrypt(as_bytes("two"));
  p.a.decrypt(m2);  // leaves a skipped key for m1
  // Taken while Alice holds a stored key and has no sending chain, because Bob's new ratchet key
  // cleared it.
  Session restored_a = Session::deserialise(p.a.serialise());
  Session restored_b = Session::deserialise(p.b.serialise());
  EXPECT_EQ(restored_a.session_id(), p.a.session_id());
  // Works only if the skipped key survived the round trip.
  EXPECT_EQ(to_string(restored_a.decrypt(m1)), "one");
  // Alice must start a new ratchet step, which needs her restored root key and Bob's ratchet key.
  // Bob needs his restored ratchet private key to follow.
  EXPECT_EQ(to_string(restored_b.decrypt(restored_a.encrypt(as_bytes("three")))), "three");

  Account restored = Account::deserialise(p.alice.serialise());
  EXPECT_EQ(restored.identity_keys(), p.alice.identity_keys());
  // Comparing the bytes also covers the private keys, which `identity_keys` does not show.
  EXPECT_EQ(restored.serialise(), p.alice.serialise());

  Bytes damaged = p.a.serialise();
  // One missing byte at the end must be noticed rather than read as a shorter session.
  damaged.pop_back();
  EXPECT_THROW(Session::deserialise(damaged), CryptoError);
  // Session bytes must not be accepted as an account.
  EXPECT_THROW(Account::deserialise(p.a.serialise()), CryptoError);
}

TEST(OlmAccount, OneTimeKeysAreListedUntilPublishedAndCapped) {
  ScriptedRandom random;
  Account a = Account::create(random);
  a.generate_one_time_keys(3, random);
  auto keys = a.one_time_keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys.contains("AAAAAQ") && keys.contains("AAAAAg") && keys.contains("AAAAAw"));
  // Publishing hides keys from the listing but does not delete them, so they still count towards
  // the cap.
  a.mark_keys_as_published();
  EXPECT_TRUE(a.one_time_keys().empty());
  // 3 existing keys plus 100 new ones make 103, so the oldest 3 have to go.
  a.generate_one_time_keys(kMaxOneTimeKeys, random);
  EXPECT_EQ(a.one_time_key_count(), kMaxOneTimeKeys);
  EXPECT_EQ(a.one_time_keys().size(), kMaxOneTimeKeys);  // the three published ones were pushed out
}

}  // namespace
}  // namespace matrix::crypto::olm
