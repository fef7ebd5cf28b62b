/*
 * Checks each sentence of state_item_text word for word, through the public function only. One
 * table covers the membership kinds, one the choice of the member's name, one the profile changes
 * and one the room-state types, with calls checked after it. The sender is mostly "Alice" and the
 * member "Bob", so a swapped pair of names fails a test.
 */
#include "src/model/state_text.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {
namespace tl = matrix::timeline;
using K = tl::MembershipChangeKind;

// Membership content with just a display name. Passing an empty optional gives content without a
// name, which is not the same as having no content.
tl::MemberContent member(std::optional<std::string> name) { return {"join", std::move(name), {}, {}}; }

// Contains a row for each kind that membership_text lists, including those expected to give no
// line. A new kind needs a row here as well.
TEST(StateItemText, MembershipSentences) {
  const tl::MembershipChange named{"@bob:x", member("Bob"), {}, K::joined};
  struct Case {
    K change;
    std::optional<std::string> expected;
  } cases[] = {
      {K::joined, "Bob joined"},
      {K::left, "Bob left"},
      {K::banned, "Alice banned Bob"},
      {K::unbanned, "Alice unbanned Bob"},
      {K::kicked, "Alice removed Bob"},
      {K::invited, "Alice invited Bob"},
      {K::kicked_and_banned, "Alice removed and banned Bob"},
      {K::invitation_accepted, "Bob accepted the invitation"},
      {K::invitation_rejected, "Bob declined the invitation"},
      {K::invitation_revoked, "Alice withdrew Bob's invitation"},
      {K::knocked, "Bob asked to join"},
      {K::none, std::nullopt},
      {K::error, std::nullopt},
      {K::knock_accepted, std::nullopt},
      {K::knock_retracted, std::nullopt},
      {K::knock_denied, std::nullopt},
      {K::not_implemented, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh copy, so only the kind differs between rows.
    auto change = named;
    change.change = c.change;
    // The number printed on failure is the enumerator's value, as the rows carry no name.
    EXPECT_EQ(state_item_text(change, "Alice"), c.expected) << static_cast<int>(c.change);
  }
}

// Walks down the order of choices: current name, previous name, user id. In the rows, member({})
// is content without a name, while a bare {} is no content. That is why the last row gives the
// user id although "Old" was known before.
TEST(StateItemText, TargetNameRules) {
  struct Case {
    std::string name;
    std::optional<tl::MemberContent> content, prev;
    std::string expected;
  } cases[] = {
      {"current display name", member("Bob"), member("Old"), "Bob joined"},
      {"empty display name kept", member(""), member("Old"), " joined"},
      {"previous display name", member({}), member("Old"), "Old joined"},
      {"neither: user id", member({}), member({}), "@bob:x joined"},
      {"no previous content: user id", member({}), {}, "@bob:x joined"},
      {"redacted content: user id whatever came before", {}, member("Old"), "@bob:x joined"},
  };
  // The kind is always joined, whose sentence holds only the member's name; the sender "S" must
  // not appear.
  for (const auto& c : cases)
    EXPECT_EQ(state_item_text(tl::MembershipChange{"@bob:x", c.content, c.prev, K::joined}, "S"), c.expected) << c.name;
}

// Each change holds an old and a new value, either of which may be missing. The row with both
// missing fixes the order of the tests: no new value means removed, whatever the old one was.
TEST(StateItemText, ProfileSentences) {
  using Name = tl::Change<std::string>;
  struct Case {
    std::string name;
    std::optional<Name> display_name;
    std::optional<Name> avatar;
    std::optional<std::string> expected;
  } cases[] = {
      {"name removed", Name{"Old", {}}, {}, "Alice removed their display name"},
      {"name removed, none before either", Name{{}, {}}, {}, "Alice removed their display name"},
      {"name set", Name{{}, "New"}, {}, "Alice set their name to New"},
      {"renamed: old name first", Name{"Old", "New"}, {}, "Old is now New"},
      {"renamed and new avatar: only the name", Name{"Old", "New"}, Name{"mxc://x/a", "mxc://x/b"}, "Old is now New"},
      {"avatar only", {}, Name{{}, "mxc://x/b"}, "Alice changed their avatar"},
      {"nothing", {}, {}, std::nullopt},
  };
  // The renamed row expects "Old is now New" although the sender is "Alice", so the sentence must
  // come from the change itself.
  for (const auto& c : cases)
    EXPECT_EQ(state_item_text(tl::ProfileChange{"@alice:x", c.display_name, c.avatar}, "Alice"), c.expected) << c.name;
}

TEST(StateItemText, OtherStateAndCalls) {
  struct Case {
    std::string type;
    std::optional<std::string> expected;
  } cases[] = {
      {"m.room.avatar", "Alice changed the room avatar"},
      {"m.room.create", "Alice created the room"},
      {"m.room.encryption", "Messages in this room are end-to-end encrypted"},
      {"m.room.history_visibility", "Alice changed who can read history"},
      {"m.room.join_rules", "Alice changed who can join"},
      {"m.room.name", "Alice changed the room name"},
      {"m.room.pinned_events", "Alice changed the pinned messages"},
      {"m.room.power_levels", "Alice changed permissions"},
      {"m.room.topic", "Alice changed the topic"},
      {"m.room.canonical_alias", std::nullopt},
      {"m.room.tombstone", std::nullopt},
      {"m.space.child", std::nullopt},
      {"m.space.parent", std::nullopt},
      {"org.example.custom", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(state_item_text(tl::OtherState{c.type, ""}, "Alice"), c.expected) << c.type;
  // A second sender gives the same sentence, which proves that the name is not used.
  EXPECT_EQ(state_item_text(tl::OtherState{"m.room.encryption", ""}, "Someone else"),
            "Messages in this room are end-to-end encrypted");
  EXPECT_EQ(state_item_text(tl::CallInvite{}, "Alice"), "📞 Alice started a call");
  // A user id passed as the sender's name is shown unchanged.
  EXPECT_EQ(state_item_text(tl::CallNotification{}, "@a:x"), "📞 @a:x started a call");
  // The event type in a failed event is a known one, yet it gives no line: the content type
  // decides before the event type is looked at.
  EXPECT_EQ(state_item_text(tl::FailedToParseState{"m.room.name", "", "bad"}, "Alice"), std::nullopt);
}

}  // namespace
}  // namespace velto
