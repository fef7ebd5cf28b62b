/*
 * Turns the raw JSON of a room event into the typed content a timeline item shows.
 * parse_event_content is the entry for a whole event: it splits off state events, reads the
 * relation to other events, handles redaction and then picks a parser by event type. Message
 * bodies go on to parse_message_type, which leans on small readers for media sources, info blocks
 * and formatted text. Optional fields that cannot be read become unset or get a default, while a
 * missing essential field makes the result fall back to a more general type or a parse failure.
 * Nothing is kept between calls.
 */
#include "matrix/timeline/event_content.hpp"

#include "matrix/core/json.hpp"
#include "matrix/media/attachment.hpp"
#include "matrix/room/attachment_content.hpp"

namespace matrix::timeline {
namespace {

using core::get_int;
using core::get_string;

// A missing key, a value of another type and a parent that is no object all give null, so callers
// need one check. The pointer points into `j` and is valid only while `j` lives unchanged.
const json* object_at(const json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? &*it : nullptr;
}

// The first of two keys (stable name, then unstable name) that holds an object.
const json* either_object(const json& j, std::string_view stable, std::string_view unstable) {
  // A stable key that holds something other than an object does not block the unstable one, but an
  // empty stable object does win.
  if (const auto* v = object_at(j, stable)) return v;
  return object_at(j, unstable);
}

// Negative numbers count as absent, because the cast would wrap them: -1 would become the largest
// 64-bit value.
std::optional<std::uint64_t> get_uint(const json& j, std::string_view key) {
  auto v = get_int(j, key);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// The return converts milliseconds to nanoseconds: 1500 in the event becomes 1,500,000,000.
std::optional<std::chrono::nanoseconds> get_duration_ms(const json& j, std::string_view key) {
  auto v = get_uint(j, key);
  if (!v) return std::nullopt;
  return std::chrono::milliseconds(*v);
}

// Both keys are needed, or there is no formatted body. The format name is passed on unchecked, so
// whoever renders the body has to look at it first.
std::optional<FormattedBody> formatted_of(const json& content) {
  auto format = get_string(content, "format");
  auto body = get_string(content, "formatted_body");
  if (!format || !body) return std::nullopt;
  return FormattedBody{*format, *body};
}

// "url" for a plain source, "file" for an encrypted one.
std::optional<MediaSource> source_of(const json& content, std::string_view url_key, std::string_view file_key) {
  // The encrypted form is looked at first and wins when an event carries both.
  if (const auto* file = object_at(content, file_key)) {
    try {
      return MediaSource{media::encrypted_file_from_json(*file)};
    } catch (const std::exception&) {
      // A malformed encrypted file means no source at all; the plain url is not tried in its
      // place.
      return std::nullopt;
    }
  }
  if (auto url = get_string(content, url_key)) return MediaSource{*url};
  return std::nullopt;
}

// Unset only when the block itself is missing; each field inside may be unset on its own.
std::optional<ThumbnailInfo> thumbnail_info_of(const json& info) {
  const auto* t = object_at(info, "thumbnail_info");
  if (!t) return std::nullopt;
  return ThumbnailInfo{get_uint(*t, "w"), get_uint(*t, "h"), get_string(*t, "mimetype"), get_uint(*t, "size")};
}

ImageInfo image_info_of(const json& info) {
  ImageInfo i;
  i.width = get_uint(info, "w");
  i.height = get_uint(info, "h");
  i.mimetype = get_string(info, "mimetype");
  i.size = get_uint(info, "size");
  // An unreadable thumbnail leaves just this field unset and the rest of the info stays usable.
  i.thumbnail_source = source_of(info, "thumbnail_url", "thumbnail_file");
  i.thumbnail_info = thumbnail_info_of(info);
  return i;
}

VideoInfo video_info_of(const json& info) {
  VideoInfo i;
  i.duration = get_duration_ms(info, "duration");
  i.width = get_uint(info, "w");
  i.height = get_uint(info, "h");
  i.mimetype = get_string(info, "mimetype");
  i.size = get_uint(info, "size");
  i.thumbnail_source = source_of(info, "thumbnail_url", "thumbnail_file");
  i.thumbnail_info = thumbnail_info_of(info);
  return i;
}

AudioInfo audio_info_of(const json& info) {
  return AudioInfo{get_duration_ms(info, "duration"), get_string(info, "mimetype"), get_uint(info, "size")};
}

FileInfo file_info_of(const json& info) {
  FileInfo i;
  i.mimetype = get_string(info, "mimetype");
  i.size = get_uint(info, "size");
  i.thumbnail_source = source_of(info, "thumbnail_url", "thumbnail_file");
  i.thumbnail_info = thumbnail_info_of(info);
  return i;
}

// `Info` appears only in the return type, so callers must name it. An empty info object still
// gives an `Info` with its fields unset, which differs from no info at all.
template <typename Info, typename Read>
std::optional<Info> info_of(const json& content, Read read) {
  const auto* info = object_at(content, "info");
  if (!info) return std::nullopt;
  return read(*info);
}

// The source is the one thing required. Without it the caller gets nothing and parse_message_type
// falls through to OtherMessage.
template <typename Info, typename Read>
std::optional<MediaMessage<Info>> media_message(const json& content, std::string body, Read read) {
  auto source = source_of(content, "url", "file");
  if (!source) return std::nullopt;
  return MediaMessage<Info>{std::move(body), formatted_of(content), get_string(content, "filename"), std::move(*source),
                            info_of<Info>(content, read)};
}

// Gives an item for every input, so a gallery keeps its count and order even when some entries
// cannot be shown.
std::optional<GalleryItem> gallery_item(const json& item) {
  auto type = get_string(item, "itemtype").value_or("");
  auto body = get_string(item, "body").value_or("");
  auto source = source_of(item, "url", "file");
  auto filename = get_string(item, "filename");
  if (source) {
    if (type == "m.image") return GalleryImage{body, filename, *source, info_of<ImageInfo>(item, image_info_of)};
    if (type == "m.video") return GalleryVideo{body, filename, *source, info_of<VideoInfo>(item, video_info_of)};
    if (type == "m.audio") return GalleryAudio{body, filename, *source, info_of<AudioInfo>(item, audio_info_of)};
    if (type == "m.file") return GalleryFile{body, filename, *source, info_of<FileInfo>(item, file_info_of)};
  }
  // Reached for an unknown type and also for a known one without a usable source: an image lacking
  // both url and file becomes GalleryOther with type "m.image".
  return GalleryOther{type, body};
}

// The text of an extensible-event text block: a string, or a list of {mimetype, body} with the
// plain text preferred.
std::optional<std::string> text_block(const json& content, std::string_view stable, std::string_view unstable) {
  // The unstable key is tried when the stable one is missing or yields no text, for instance an
  // empty list.
  for (auto key : {stable, unstable}) {
    auto it = content.find(key);
    if (it == content.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_array()) {
      std::optional<std::string> any;
      for (const auto& part : *it) {
        auto body = get_string(part, "body");
        if (!body) continue;
        // A part without a mimetype counts as plain text. With an HTML part first and an untyped
        // part second, the second is returned.
        auto mime = get_string(part, "mimetype").value_or("text/plain");
        if (mime == "text/plain") return body;
        // Remembers the first part of another type, used only if the whole list has no plain one.
        if (!any) any = body;
      }
      if (any) return any;
    }
  }
  return std::nullopt;
}

}  // namespace

// Without a relation the result is a default Relation. Inside one, a missing type or event id
// becomes an empty string, which callers test for.
Relation relation_of(const json& content) {
  Relation r;
  const auto* rel = object_at(content, "m.relates_to");
  if (!rel) return r;
  r.rel_type = get_string(*rel, "rel_type").value_or("");
  r.event_id = get_string(*rel, "event_id").value_or("");
  r.key = get_string(*rel, "key");
  r.is_falling_back = core::get_bool(*rel, "is_falling_back").value_or(false);
  // The replied-to id sits one level deeper than the relation's own event_id, so a thread relation
  // can carry both.
  if (const auto* reply = object_at(*rel, "m.in_reply_to")) r.in_reply_to = get_string(*reply, "event_id");
  return r;
}

// These predicates accept the stable and the unstable name alike, so callers need not care which
// one the sender used.
bool is_poll_start(std::string_view t) { return t == "m.poll.start" || t == "org.matrix.msc3381.poll.start"; }
bool is_poll_response(std::string_view t) {
  return t == "m.poll.response" || t == "org.matrix.msc3381.poll.response";
}
bool is_poll_end(std::string_view t) { return t == "m.poll.end" || t == "org.matrix.msc3381.poll.end"; }
bool is_beacon_info(std::string_view t) { return t == "m.beacon_info" || t == "org.matrix.msc3672.beacon_info"; }
bool is_beacon(std::string_view t) { return t == "m.beacon" || t == "org.matrix.msc3672.beacon"; }

// Always gives a message: a missing body becomes an empty string, and a branch that lacks its
// essential field returns nothing and lets control reach the OtherMessage at the end.
MessageType parse_message_type(const json& content) {
  auto msgtype = get_string(content, "msgtype").value_or("");
  auto body = get_string(content, "body").value_or("");
  if (msgtype == "m.text") return TextMessage{body, formatted_of(content)};
  if (msgtype == "m.emote") return EmoteMessage{body, formatted_of(content)};
  if (msgtype == "m.notice") return NoticeMessage{body, formatted_of(content)};
  if (msgtype == "m.image") {
    if (auto m = media_message<ImageInfo>(content, body, image_info_of)) return *m;
  } else if (msgtype == "m.video") {
    if (auto m = media_message<VideoInfo>(content, body, video_info_of)) return *m;
  } else if (msgtype == "m.file") {
    if (auto m = media_message<FileInfo>(content, body, file_info_of)) return *m;
  } else if (msgtype == "m.audio") {
    // Built by hand instead of through media_message because an audio message also carries the
    // details and the voice flag set below.
    if (auto source = source_of(content, "url", "file")) {
      AudioMessage m{body, formatted_of(content), get_string(content, "filename"), *source,
                     info_of<AudioInfo>(content, audio_info_of), std::nullopt, false};
      if (const auto* a = either_object(content, "m.audio", "org.matrix.msc1767.audio")) {
        AudioDetails details;
        // Within the details a missing duration is zero, while the one in the info block stays
        // unset.
        details.duration = get_duration_ms(*a, "duration").value_or(std::chrono::nanoseconds{0});
        // Samples that are negative or not integers are skipped, and larger ones are capped at
        // 1024 before the narrowing cast: 12, -3, 0.5, 5000 becomes 12, 1024.
        if (auto it = a->find("waveform"); it != a->end() && it->is_array())
          for (const auto& v : *it)
            if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
              details.waveform.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(v.get<std::int64_t>(), 1024)));
        m.audio = std::move(details);
      }
      // The mere presence of either key marks a voice message; its value is not read, and the
      // audio details need not exist.
      m.voice = content.contains("org.matrix.msc3245.voice") || content.contains("m.voice");
      return m;
    }
  } else if (msgtype == "m.location") {
    // geo_uri is required even when a location block is present; the block only adds to it, and is
    // left out when it has no uri.
    if (auto geo = get_string(content, "geo_uri")) {
      LocationMessage m{body, *geo, std::nullopt};
      if (const auto* loc = either_object(content, "m.location", "org.matrix.msc3488.location"))
        if (auto uri = get_string(*loc, "uri")) m.location = LocationBlock{*uri, get_string(*loc, "description")};
      return m;
    }
  } else if (room::is_gallery_msgtype(msgtype)) {
    // A gallery without an items array is still a gallery, with an empty list.
    GalleryMessage m{body, formatted_of(content), {}};
    if (auto it = content.find("items"); it != content.end() && it->is_array())
      for (const auto& item : *it)
        if (auto g = gallery_item(item)) m.items.push_back(std::move(*g));
    return m;
  } else if (msgtype == "m.server_notice") {
    return ServerNoticeMessage{body, get_string(content, "server_notice_type").value_or("")};
  } else if (msgtype == "m.key.verification.request") {
    return VerificationRequestMessage{body, get_string(content, "from_device").value_or("")};
  }
  // Unknown types end here, and so do known ones missing what they need, such as an "m.image"
  // without a source; the type and body are kept for display.
  return OtherMessage{msgtype, body};
}

// Gives nothing unless there is a start block, a question with text and at least one usable
// answer.
std::optional<Poll> parse_poll_start(const json& content) {
  const auto* start = either_object(content, "m.poll", "org.matrix.msc3381.poll.start");
  // A third place the block may be, tried after the other two.
  if (!start) start = object_at(content, "m.poll.start");
  if (!start) return std::nullopt;
  Poll poll;
  const auto* question = object_at(*start, "question");
  if (!question) return std::nullopt;
  auto text = text_block(*question, "m.text", "org.matrix.msc1767.text");
  if (!text) text = get_string(*question, "body");
  if (!text) return std::nullopt;
  poll.question = *text;
  auto kind = get_string(*start, "kind").value_or("");
  // An unknown or missing kind does not reject the poll; it becomes `other`.
  poll.kind = (kind == "m.poll.disclosed" || kind == "org.matrix.msc3381.poll.disclosed") ? PollKind::disclosed
              : (kind == "m.poll.undisclosed" || kind == "org.matrix.msc3381.poll.undisclosed")
                  ? PollKind::undisclosed
                  : PollKind::other;
  auto max = get_uint(*start, "max_selections").value_or(1);
  // Keeps the limit at 1 or more: missing, negative and zero all give 1. It is not compared with
  // the number of answers.
  poll.max_selections = max == 0 ? 1 : max;
  auto answers = start->find("answers");
  if (answers == start->end() || !answers->is_array()) return std::nullopt;
  for (const auto& a : *answers) {
    auto id = get_string(a, "id");
    if (!id) id = get_string(a, "m.id");
    auto answer_text = text_block(a, "m.text", "org.matrix.msc1767.text");
    // An answer without an id or text is dropped alone; the poll fails only if none remain.
    if (!id || !answer_text) continue;
    poll.answers.push_back({*id, *answer_text});
  }
  if (poll.answers.empty()) return std::nullopt;
  return poll;
}

// Cannot fail: a missing live flag reads as not live, and a missing timeout or start as zero.
BeaconInfo parse_beacon_info(const json& content) {
  BeaconInfo info;
  info.description = get_string(content, "description");
  info.live = core::get_bool(content, "live").value_or(false);
  info.timeout = get_duration_ms(content, "timeout").value_or(std::chrono::nanoseconds{0});
  info.start = get_uint(content, "m.ts").value_or(get_uint(content, "org.matrix.msc3488.ts").value_or(0));
  return info;
}

// Only the uri is required. Without a timestamp of its own, the location takes the time passed in
// as origin_server_ts.
std::optional<BeaconLocation> parse_beacon(const json& content, Timestamp origin_server_ts) {
  const auto* loc = either_object(content, "m.location", "org.matrix.msc3488.location");
  if (!loc) return std::nullopt;
  auto uri = get_string(*loc, "uri");
  if (!uri) return std::nullopt;
  auto ts = get_uint(content, "m.ts");
  if (!ts) ts = get_uint(content, "org.matrix.msc3488.ts");
  return BeaconLocation{*uri, ts.value_or(origin_server_ts)};
}

// Only the presence of the key counts, not what it holds.
bool is_server_redacted(const json& event) {
  const auto* u = object_at(event, "unsigned");
  return u && u->contains("redacted_because");
}

namespace {

// Takes null so that the result of object_at can be passed straight in. Content without a
// membership counts as no content.
std::optional<MemberContent> member_content(const json* content) {
  if (!content) return std::nullopt;
  auto membership = get_string(*content, "membership");
  if (!membership) return std::nullopt;
  return MemberContent{*membership, get_string(*content, "displayname"), get_string(*content, "avatar_url"),
                       get_string(*content, "reason")};
}

// Names the step from the old membership to the new one. `by_self` separates a user's own act from
// someone else's: invite to leave is a rejected invitation when done by the user, a revoked one
// otherwise.
MembershipChangeKind change_kind(const std::optional<MemberContent>& now, const std::optional<MemberContent>& before,
                                 bool by_self) {
  using K = MembershipChangeKind;
  if (!now) return K::none;
  // With no known earlier membership the user is taken to have been outside the room, so a first
  // join gives `joined` and a first invite `invited`.
  const std::string was = before ? before->membership : "leave";
  const std::string& is = now->membership;
  if (is == "join") {
    if (was == "invite") return K::invitation_accepted;
    if (was == "knock") return K::joined;
    return was == "join" ? K::none : K::joined;
  }
  if (is == "leave") {
    if (was == "invite") return by_self ? K::invitation_rejected : K::invitation_revoked;
    if (was == "ban") return K::unbanned;
    if (was == "knock") return by_self ? K::knock_retracted : K::knock_denied;
    if (was == "join") return by_self ? K::left : K::kicked;
    return K::none;
  }
  // Only a ban of a joined user also counts as a kick; banning an invited one is plain `banned`.
  if (is == "ban") return was == "join" ? K::kicked_and_banned : K::banned;
  if (is == "invite") return was == "knock" ? K::knock_accepted : K::invited;
  if (is == "knock") return K::knocked;
  return K::not_implemented;
}

// The state key names the user the event is about and the sender the one who acted. If they
// differ, a step from join to leave is a kick.
TimelineItemContent member_event(const json& event, const json* content) {
  auto user_id = get_string(event, "state_key").value_or("");
  auto now = member_content(content);
  const json* prev = nullptr;
  if (const auto* u = object_at(event, "unsigned")) prev = object_at(*u, "prev_content");
  auto before = member_content(prev);
  const bool by_self = get_string(event, "sender").value_or("") == user_id;
  // Join after join means the user stayed and only the profile may differ, so this is settled
  // before change_kind. If neither name nor avatar changed, both fields stay unset.
  if (now && before && now->membership == "join" && before->membership == "join") {
    ProfileChange p{user_id, std::nullopt, std::nullopt};
    // Either side of the change may be unset: a name set for the first time has no old value, a
    // removed one no new value.
    if (now->display_name != before->display_name) p.display_name = Change<std::string>{before->display_name, now->display_name};
    if (now->avatar_url != before->avatar_url) p.avatar_url = Change<std::string>{before->avatar_url, now->avatar_url};
    return p;
  }
  return MembershipChange{user_id, now, before, change_kind(now, before, by_self)};
}

// In a thread, a reply marked as falling back is there for clients that do not show threads, so it
// is not a real reply. One without the mark is kept.
std::optional<std::string> reply_target(const Relation& r) {
  if (r.rel_type == "m.thread" && r.is_falling_back) return std::nullopt;
  return r.in_reply_to;
}

}  // namespace

TimelineItemContent parse_event_content(const json& event) {
  const auto type = get_string(event, "type").value_or("");
  const json* content = object_at(event, "content");
  // Stands in for missing content so the lookups below simply find nothing. It is static so that
  // the reference `c` can bind to it without a copy.
  static const json empty = json::object();
  const json& c = content ? *content : empty;
  // An empty state key still makes a state event; only its presence matters.
  const bool is_state = event.contains("state_key");

  // Beacon info is a state event too, but it is shown like a message, so it goes on below. The
  // other state events return here, before the redaction check.
  if (is_state && !is_beacon_info(type)) {
    if (type == "m.room.member") return member_event(event, content);
    return OtherState{type, get_string(event, "state_key").value_or("")};
  }

  auto rel = relation_of(c);
  // Starts out as redacted, which is what the early return below relies on. Each later branch must
  // set `kind` or return something else, or the event would show as redacted.
  MsgLikeContent msg{Redacted{}, {}, std::nullopt, std::nullopt, std::nullopt};
  // Only the target's id is known here, hence NotLoaded.
  if (auto target = reply_target(rel)) msg.in_reply_to = InReplyToDetails{*target, NotLoaded{}};
  if (rel.rel_type == "m.thread" && !rel.event_id.empty()) msg.thread_root = rel.event_id;

  // Must come before the checks by type: a redacted message has lost its msgtype and would
  // otherwise be reported as failing to parse. The reply is dropped but the thread root stays, so
  // the item keeps its place in the thread.
  if (is_server_redacted(event)) {
    msg.in_reply_to.reset();
    return msg;
  }
  if (type == "m.room.message") {
    if (!c.contains("msgtype")) return FailedToParseMessageLike{type, "the message has no msgtype"};
    msg.kind = Message{parse_message_type(c), false};
  } else if (type == "m.sticker") {
    // Only a plain url is accepted here; an encrypted file is not looked for.
    auto url = get_string(c, "url");
    if (!url) return FailedToParseMessageLike{type, "the sticker has no url"};
    msg.kind = Sticker{get_string(c, "body").value_or(""), info_of<ImageInfo>(c, image_info_of).value_or(ImageInfo{}),
                       MediaSource{*url}};
  } else if (is_poll_start(type)) {
    auto poll = parse_poll_start(c);
    if (!poll) return FailedToParseMessageLike{type, "the poll has no question or answers"};
    msg.kind = std::move(*poll);
  } else if (type == "m.room.encrypted") {
    // No decryption is tried here. The session id is kept with the item to tell which session it
    // was encrypted in.
    msg.kind = UnableToDecrypt{UtdReason::missing_room_key, get_string(c, "session_id")};
  } else if (is_beacon_info(type)) {
    // The beacon info event carries no position, so the second field starts unset.
    msg.kind = LiveLocation{parse_beacon_info(c), std::nullopt};
  } else if (type == "m.call.invite") {
    // Returned in place of `msg`, so the reply and thread read above are not carried along; the
    // same goes for call notifications.
    return CallInvite{};
  } else if (type == "m.call.notify" || type == "org.matrix.msc4075.call.notify" || type == "m.rtc.notification") {
    return CallNotification{};
  } else {
    // Also takes poll responses, poll ends and beacon locations, which get no content of their own
    // here; only the type name is kept.
    msg.kind = OtherMessageLike{type};
  }
  return msg;
}

}  // namespace matrix::timeline
