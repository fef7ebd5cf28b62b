// Our Megolm against the reference library: the same random bytes give the same session key
// and byte-identical messages; each side decrypts the other's and the exports agree.
#include <gtest/gtest.h>

#if __has_include(<olm/olm.h>)

#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/error.hpp"
#include "matrix/crypto/libolm_oracle.hpp"
#include "matrix/crypto/megolm/group_session.hpp"
#include "matrix/crypto/test_util.hpp"

namespace matrix::crypto::megolm {
namespace {

using testing::FixedRandom;
using testing::ScriptedRandom;

TEST(MegolmOracle, MessagesKeysAndExportsMatch) {
  ScriptedRandom random(23);
  const Bytes bytes = random.take(160);
  FixedRandom fixed(bytes);
  OutboundGroupSession ours = OutboundGroupSession::create(fixed);
  EXPECT_EQ(fixed.remaining(), 0u);
  oracle::OutboundGroup theirs;
  theirs.init(bytes);
  EXPECT_EQ(ours.session_id(), theirs.id());
  EXPECT_EQ(ours.session_key(), theirs.session_key());

  InboundGroupSession our_in = InboundGroupSession::from_session_key(theirs.session_key());
  oracle::InboundGroup their_in;
  their_in.init(ours.session_key());

  const std::vector<std::string> texts = {"first", "", std::string(333, 'q'), "{\"type\":\"m.room.message\"}", "last"};
  std::vector<std::string> sent;
  for (const auto& text : texts) {
    const std::string mine = base64_encode(ours.encrypt(as_bytes(text)));
    const std::string other = theirs.encrypt(text);
    EXPECT_EQ(mine, other) << "messages differ for \"" << text << "\"";
    sent.push_back(mine);
    EXPECT_EQ(ours.message_index(), theirs.index());
  }
  EXPECT_EQ(ours.session_key(), theirs.session_key());  // also after advancing
  for (std::size_t i : {std::size_t{3}, std::size_t{0}, std::size_t{4}, std::size_t{1}, std::size_t{2}}) {
    const auto [plain, index] = their_in.decrypt(sent[i]);
    EXPECT_EQ(plain, texts[i]);
    EXPECT_EQ(index, i);
    const auto d = our_in.decrypt(base64_decode(sent[i]));
    EXPECT_EQ(to_string(d.plaintext), texts[i]);
    EXPECT_EQ(d.message_index, i);
  }
  EXPECT_EQ(our_in.first_known_index(), their_in.first_known_index());

  // Exports at small, large and wrapping indexes agree, in both directions of import.
  for (std::uint32_t index : {0u, 2u, 300u, 0x00010203u, 0x7fffffffu}) EXPECT_EQ(our_in.export_at(index), their_in.export_at(index)) << index;
  // Indexes compare within a window of 2^31 and wrap at 2^32: hop up in two steps, then past
  // the wrap.
  oracle::InboundGroup their_mid;
  their_mid.import(our_in.export_at(0x7ffffff0u));
  InboundGroupSession our_mid = InboundGroupSession::import(their_in.export_at(0x7ffffff0u));
  EXPECT_EQ(our_mid.first_known_index(), their_mid.first_known_index());
  EXPECT_EQ(our_mid.export_at(0xffffffe0u), their_mid.export_at(0xffffffe0u));
  oracle::InboundGroup their_late;
  their_late.import(our_mid.export_at(0xffffffe0u));
  InboundGroupSession our_late = InboundGroupSession::import(their_mid.export_at(0xffffffe0u));
  EXPECT_EQ(our_late.export_at(5u), their_late.export_at(5u));
  EXPECT_THROW(our_in.export_at(0xfffffff0u), CryptoError);  // outside the window of what it knows

  // The exported form decrypts what follows its index and refuses what precedes it.
  InboundGroupSession from_export = InboundGroupSession::import(their_in.export_at(2));
  EXPECT_EQ(to_string(from_export.decrypt(base64_decode(sent[2])).plaintext), texts[2]);
  EXPECT_THROW(from_export.decrypt(base64_decode(sent[1])), CryptoError);
  oracle::InboundGroup their_from_export;
  their_from_export.import(our_in.export_at(2));
  EXPECT_EQ(their_from_export.decrypt(sent[4]).first, texts[4]);
}

TEST(MegolmOracle, TamperedOracleMessagesAreRejected) {
  ScriptedRandom random(29);
  oracle::OutboundGroup theirs;
  theirs.init(random.take(160));
  InboundGroupSession ours = InboundGroupSession::from_session_key(theirs.session_key());
  const Bytes good = base64_decode(theirs.encrypt("genuine"));
  for (std::size_t pos : {std::size_t{2}, good.size() - 65, good.size() - 1}) {
    Bytes bad = good;
    bad[pos] ^= 0x80;
    EXPECT_THROW(ours.decrypt(bad), CryptoError) << pos;
  }
  EXPECT_EQ(to_string(ours.decrypt(good).plaintext), "genuine");
}

}  // namespace
}  // namespace matrix::crypto::megolm

#else
TEST(MegolmOracle, RequiresTheReferenceLibrary) { GTEST_SKIP() << "libolm-dev is not installed"; }
#endif
