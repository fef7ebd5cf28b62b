#include "matrix/crypto/megolm/group_session.hpp"

#include <gtest/gtest.h>

#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/error.hpp"
#include "matrix/crypto/test_util.hpp"
#include "matrix/crypto/wire.hpp"

namespace matrix::crypto::megolm {
namespace {

using testing::FixedRandom;
using testing::ScriptedRandom;

CryptoError::Kind failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CryptoError& e) {
    return e.reason();
  }
  ADD_FAILURE() << "no error";
  return CryptoError::Kind::library;
}

TEST(MegolmRatchet, JumpsEqualSingleSteps) {
  ScriptedRandom random;
  Ratchet start = Ratchet::from_bytes(random.take(kRatchetLength), 0);
  Ratchet stepped = start;
  for (std::uint32_t target : {1u, 2u, 255u, 256u, 257u, 1000u, 65535u, 65536u, 65537u, 70000u}) {
    while (stepped.counter < target) stepped.advance();
    Ratchet jumped = start;
    jumped.advance_to(target);
    EXPECT_EQ(jumped.counter, target);
    EXPECT_EQ(jumped.data, stepped.data) << target;
  }
  // Jumping in stages equals one jump, also across the higher parts and the 2^32 wrap.
  for (auto [from, mid, to] : {std::tuple{0u, 0x00ff00ffu, 0x01020304u}, std::tuple{0xfffffff0u, 0xffffffffu, 0x00000005u}}) {
    Ratchet a = Ratchet::from_bytes(start.data, from), b = a;
    a.advance_to(mid);
    a.advance_to(to);
    b.advance_to(to);
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(a.counter, to);
  }
}

TEST(MegolmSession, SharedKeyDecryptsFromItsIndexOn) {
  OutboundGroupSession out = OutboundGroupSession::create();
  const Bytes early = out.encrypt(as_bytes("before sharing"));
  const std::string key = out.session_key();
  InboundGroupSession in = InboundGroupSession::from_session_key(key);
  EXPECT_EQ(in.session_id(), out.session_id());
  EXPECT_EQ(in.first_known_index(), 1u);
  EXPECT_TRUE(in.is_verified());

  std::vector<Bytes> sent;
  for (int i = 0; i < 4; ++i) sent.push_back(out.encrypt(as_bytes("msg " + std::to_string(i))));
  EXPECT_EQ(out.message_index(), 5u);
  // Any order works, and so does decrypting the same message twice (a replay is for the caller
  // to judge by event).
  for (int i : {2, 0, 3, 1, 2}) {
    auto d = in.decrypt(sent[i]);
    EXPECT_EQ(to_string(d.plaintext), "msg " + std::to_string(i));
    EXPECT_EQ(d.message_index, static_cast<std::uint32_t>(i + 1));
  }
  EXPECT_EQ(failure_of([&] { in.decrypt(early); }), CryptoError::Kind::unknown_index);

  // Export from a later index: the imported copy cannot go back further.
  InboundGroupSession imported = InboundGroupSession::import(in.export_at(3));
  EXPECT_FALSE(imported.is_verified());
  EXPECT_EQ(imported.first_known_index(), 3u);
  EXPECT_EQ(to_string(imported.decrypt(sent[3]).plaintext), "msg 3");
  EXPECT_TRUE(imported.is_verified());
  EXPECT_EQ(failure_of([&] { imported.decrypt(sent[1]); }), CryptoError::Kind::unknown_index);
  EXPECT_EQ(failure_of([&] { in.export_at(0); }), CryptoError::Kind::unknown_index);

  // State survives serialisation on both sides.
  OutboundGroupSession out2 = OutboundGroupSession::deserialise(out.serialise());
  InboundGroupSession in2 = InboundGroupSession::deserialise(in.serialise());
  EXPECT_EQ(to_string(in2.decrypt(out2.encrypt(as_bytes("later"))).plaintext), "later");
  EXPECT_THROW(InboundGroupSession::deserialise(out.serialise()), CryptoError);
}

TEST(MegolmSession, ForgedAndDamagedInputIsRejected) {
  ScriptedRandom random;
  const Bytes seed_bytes = random.take(160);
  FixedRandom fixed(seed_bytes);
  OutboundGroupSession out = OutboundGroupSession::create(fixed);
  const auto signer = Ed25519KeyPair::from_seed(ByteView(seed_bytes).last(32));
  InboundGroupSession in = InboundGroupSession::from_session_key(out.session_key());
  const Bytes good = out.encrypt(as_bytes("genuine"));

  // Any changed byte breaks the signature.
  for (std::size_t pos : {std::size_t{6}, good.size() - 70, good.size() - 1}) {
    Bytes bad = good;
    bad[pos] ^= 0x01;
    EXPECT_EQ(failure_of([&] { in.decrypt(bad); }), CryptoError::Kind::bad_signature) << pos;
  }
  // Signed by the session key but with a wrong MAC (someone holding the signing key, or a bug).
  Bytes bad_mac(good.begin(), good.end() - 64);
  bad_mac.back() ^= 0x01;
  const auto sig = signer.sign(bad_mac);
  bad_mac.insert(bad_mac.end(), sig.begin(), sig.end());
  EXPECT_EQ(failure_of([&] { in.decrypt(bad_mac); }), CryptoError::Kind::bad_mac);
  EXPECT_EQ(failure_of([&] { in.decrypt(ByteView(good).first(40)); }), CryptoError::Kind::malformed);
  EXPECT_EQ(to_string(in.decrypt(good).plaintext), "genuine");

  // A session key whose signature does not match its content.
  Bytes key = base64_decode(out.session_key());
  key[10] ^= 0x01;
  EXPECT_EQ(failure_of([&] { InboundGroupSession::from_session_key(base64_encode(key)); }), CryptoError::Kind::bad_signature);
  EXPECT_EQ(failure_of([&] { InboundGroupSession::from_session_key("AAAA"); }), CryptoError::Kind::malformed);
  EXPECT_EQ(failure_of([&] { InboundGroupSession::import(out.session_key()); }), CryptoError::Kind::malformed);
}

TEST(MegolmReplayGuard, SameIndexWithAnotherEventIsRejected) {
  ReplayGuard guard;
  guard.check("s1", 4, "$a", 100);
  guard.check("s1", 4, "$a", 100);  // the same event decrypted again is fine
  guard.check("s2", 4, "$b", 100);  // another session
  guard.check("s1", 5, "$b", 101);
  EXPECT_EQ(failure_of([&] { guard.check("s1", 4, "$b", 100); }), CryptoError::Kind::replayed_index);
  EXPECT_EQ(failure_of([&] { guard.check("s1", 4, "$a", 999); }), CryptoError::Kind::replayed_index);
}

}  // namespace
}  // namespace matrix::crypto::megolm
