/*
 * Builds the sentence for membership, profile, room-state and call items. state_item_text picks
 * the helper by content type and passes the sender's name along; each helper returns either a
 * finished sentence or nothing, and nothing means that the item gets no line. Membership sentences
 * may name two people, the sender and the member concerned, while the others speak of the sender
 * or of nobody.
 */
#include "src/model/state_text.hpp"

#include <fmt/format.h>

namespace velto {
namespace tl = matrix::timeline;
namespace {

// The target's name: the current content's display name, else the previous one, else the user id;
// a redacted member event names the user id.
std::string target_name(const tl::MembershipChange& change) {
  if (!change.content) return change.user_id;
  // Only a missing name moves on to the next choice; an empty one is used as it is and gives "
  // joined".
  if (change.content->display_name) return *change.content->display_name;
  if (change.prev_content && change.prev_content->display_name) return *change.prev_content->display_name;
  return change.user_id;
}

// Here s is the sender and t the member concerned. Changes worded as the member's own name only t;
// those done to the member name both, as in "Alice banned Bob".
std::optional<std::string> membership_text(const tl::MembershipChange& change, std::string_view s) {
  using K = tl::MembershipChangeKind;
  const std::string t = target_name(change);
  switch (change.change) {
    case K::joined: return fmt::format("{} joined", t);
    case K::left: return fmt::format("{} left", t);
    case K::banned: return fmt::format("{} banned {}", s, t);
    case K::unbanned: return fmt::format("{} unbanned {}", s, t);
    case K::kicked: return fmt::format("{} removed {}", s, t);
    case K::invited: return fmt::format("{} invited {}", s, t);
    case K::kicked_and_banned: return fmt::format("{} removed and banned {}", s, t);
    case K::invitation_accepted: return fmt::format("{} accepted the invitation", t);
    case K::invitation_rejected: return fmt::format("{} declined the invitation", t);
    case K::invitation_revoked: return fmt::format("{} withdrew {}'s invitation", s, t);
    case K::knocked: return fmt::format("{} asked to join", t);
    // These kinds are listed one by one instead of under a default label, so that compilers can
    // warn when a new enumerator has no case.
    case K::none:
    case K::error:
    case K::knock_accepted:
    case K::knock_retracted:
    case K::knock_denied:
    case K::not_implemented:
      return std::nullopt;
  }
  // Reached only if the value matches none of the listed enumerators.
  return std::nullopt;
}

// A name change wins over an avatar change: when both come in one event, only the name is
// reported.
std::optional<std::string> profile_text(const tl::ProfileChange& change, std::string_view s) {
  if (const auto& name = change.display_name) {
    // The new value is tested first, so a change with neither value reads as a removal. Past both
    // tests the old and new values are present and can be dereferenced.
    if (!name->new_value) return fmt::format("{} removed their display name", s);
    if (!name->old_value) return fmt::format("{} set their name to {}", s, *name->new_value);
    // Uses the old name and not s, because the sender's name may already be the new one: "Old is
    // now New".
    return fmt::format("{} is now {}", *name->old_value, *name->new_value);
  }
  if (change.avatar_url) return fmt::format("{} changed their avatar", s);
  return std::nullopt;
}

// Matches the exact event type and never looks at the new value, so the sentence says that
// something changed but not to what.
std::optional<std::string> other_state_text(const tl::OtherState& state, std::string_view s) {
  const auto& type = state.event_type;
  if (type == "m.room.avatar") return fmt::format("{} changed the room avatar", s);
  if (type == "m.room.create") return fmt::format("{} created the room", s);
  // The one sentence here that leaves out the sender.
  if (type == "m.room.encryption") return "Messages in this room are end-to-end encrypted";
  if (type == "m.room.history_visibility") return fmt::format("{} changed who can read history", s);
  if (type == "m.room.join_rules") return fmt::format("{} changed who can join", s);
  if (type == "m.room.name") return fmt::format("{} changed the room name", s);
  if (type == "m.room.pinned_events") return fmt::format("{} changed the pinned messages", s);
  if (type == "m.room.power_levels") return fmt::format("{} changed permissions", s);
  if (type == "m.room.topic") return fmt::format("{} changed the topic", s);
  return std::nullopt;
}

}  // namespace

// Message-like contents and events that failed to parse end in the last branch and give none.
std::optional<std::string> state_item_text(const tl::TimelineItemContent& content, std::string_view sender_name) {
  return std::visit(
      [&](const auto& c) -> std::optional<std::string> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, tl::MembershipChange>) return membership_text(c, sender_name);
        else if constexpr (std::is_same_v<T, tl::ProfileChange>) return profile_text(c, sender_name);
        else if constexpr (std::is_same_v<T, tl::OtherState>) return other_state_text(c, sender_name);
        else if constexpr (std::is_same_v<T, tl::CallInvite> || std::is_same_v<T, tl::CallNotification>)
          return fmt::format("📞 {} started a call", sender_name);
        else return std::nullopt;
      },
      static_cast<const tl::TimelineItemContent::variant&>(content));
}

}  // namespace velto
