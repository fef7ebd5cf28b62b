#pragma once
// The items of a timeline view as plain data: what the aggregator makes of the room's events
// (messages with their reactions, edits, replies, threads and receipts; state and membership
// changes; local echoes of messages being sent) plus the virtual items it inserts (day dividers,
// the read marker, the start of the timeline). Nothing here talks to the network or a store.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "matrix/media/source.hpp"

namespace matrix::timeline {

using media::MediaSource;

// Milliseconds since the Unix epoch, as the Matrix protocol writes times.
using Timestamp = std::uint64_t;

// ---------------------------------------------------------------------------------------------
// Senders

// A member's profile as the room's member state gives it.
struct Profile {
  std::optional<std::string> display_name;
  // Another member of the room uses the same display name.
  bool display_name_ambiguous = false;
  std::optional<std::string> avatar_url;
  friend bool operator==(const Profile&, const Profile&) = default;
};

// ---------------------------------------------------------------------------------------------
// Message types ("msgtype" of m.room.message)

// "formatted_body" with its "format".
struct FormattedBody {
  std::string format;  // "org.matrix.custom.html" for HTML
  std::string body;
};

struct ThumbnailInfo {
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  std::optional<std::string> mimetype;
  std::optional<std::uint64_t> size;
};

struct ImageInfo {
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  std::optional<std::string> mimetype;
  std::optional<std::uint64_t> size;
  std::optional<MediaSource> thumbnail_source;
  std::optional<ThumbnailInfo> thumbnail_info;
};

struct VideoInfo {
  std::optional<std::chrono::nanoseconds> duration;
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  std::optional<std::string> mimetype;
  std::optional<std::uint64_t> size;
  std::optional<MediaSource> thumbnail_source;
  std::optional<ThumbnailInfo> thumbnail_info;
};

struct AudioInfo {
  std::optional<std::chrono::nanoseconds> duration;
  std::optional<std::string> mimetype;
  std::optional<std::uint64_t> size;
};

struct FileInfo {
  std::optional<std::string> mimetype;
  std::optional<std::uint64_t> size;
  std::optional<MediaSource> thumbnail_source;
  std::optional<ThumbnailInfo> thumbnail_info;
};

// The extensible-event audio block ("org.matrix.msc1767.audio"): duration and waveform amplitudes
// (each nominally 0 to 1024).
struct AudioDetails {
  std::chrono::nanoseconds duration{0};
  std::vector<std::uint32_t> waveform;
};

struct TextMessage {
  std::string body;
  std::optional<FormattedBody> formatted;
};
struct EmoteMessage {
  std::string body;
  std::optional<FormattedBody> formatted;
};
struct NoticeMessage {
  std::string body;
  std::optional<FormattedBody> formatted;
};

// An image, video or file message; the three differ only in their info block (an audio message
// carries more and stands on its own below).
template <typename Info>
struct MediaMessage {
  std::string body;
  std::optional<FormattedBody> formatted;
  std::optional<std::string> filename;
  MediaSource source;
  std::optional<Info> info;
};
using ImageMessage = MediaMessage<ImageInfo>;
using VideoMessage = MediaMessage<VideoInfo>;
using FileMessage = MediaMessage<FileInfo>;

struct AudioMessage {
  std::string body;
  std::optional<FormattedBody> formatted;
  std::optional<std::string> filename;
  MediaSource source;
  std::optional<AudioInfo> info;
  std::optional<AudioDetails> audio;
  // Carries the voice-message marker ("org.matrix.msc3245.voice").
  bool voice = false;
};

// One item of a gallery message: a media item with the info block of its kind, or
// (GalleryOther) an item of a type this model does not know, which keeps its type name.
template <typename Info>
struct GalleryMedia {
  std::string body;
  std::optional<std::string> filename;
  MediaSource source;
  std::optional<Info> info;
};
using GalleryImage = GalleryMedia<ImageInfo>;
using GalleryVideo = GalleryMedia<VideoInfo>;
using GalleryAudio = GalleryMedia<AudioInfo>;
using GalleryFile = GalleryMedia<FileInfo>;
struct GalleryOther {
  std::string itemtype;
  std::string body;
};
using GalleryItem = std::variant<GalleryImage, GalleryVideo, GalleryAudio, GalleryFile, GalleryOther>;

struct GalleryMessage {
  std::string body;
  std::optional<FormattedBody> formatted;
  std::vector<GalleryItem> items;
};

// The location block ("m.location") of a location message.
struct LocationBlock {
  std::string uri;
  std::optional<std::string> description;
};

struct LocationMessage {
  std::string body;
  std::string geo_uri;
  std::optional<LocationBlock> location;
};

struct ServerNoticeMessage {
  std::string body;
  std::string server_notice_type;
};

struct VerificationRequestMessage {
  std::string body;
  std::string from_device;
};

// A message type this model does not know.
struct OtherMessage {
  std::string msgtype;
  std::string body;
};

using MessageType =
    std::variant<TextMessage, EmoteMessage, NoticeMessage, ImageMessage, VideoMessage, AudioMessage, FileMessage,
                 GalleryMessage, LocationMessage, ServerNoticeMessage, VerificationRequestMessage, OtherMessage>;

// ---------------------------------------------------------------------------------------------
// Message-like kinds

// An m.room.message event, with its latest edit applied.
struct Message {
  MessageType msgtype;
  // The content was replaced by an edit (msgtype then holds the latest replacement).
  bool edited = false;
};

struct Sticker {
  std::string body;
  ImageInfo info;
  MediaSource source;
};

enum class PollKind { disclosed, undisclosed, other };

struct PollAnswer {
  std::string id;
  std::string text;
};

// A poll with its tally as the aggregator computed it from the responses it has seen.
struct Poll {
  std::string question;
  PollKind kind = PollKind::undisclosed;
  std::uint64_t max_selections = 1;
  std::vector<PollAnswer> answers;
  // Answer id → the users whose counted vote names it, in the order their votes arrived. May hold
  // ids of no answer (a vote that names them still counts in the total).
  std::vector<std::pair<std::string, std::vector<std::string>>> votes;
  // When the poll was ended, if it was.
  std::optional<Timestamp> end_time;
  bool has_been_edited = false;

  bool has_responses() const {
    for (const auto& [id, voters] : votes)
      if (!voters.empty()) return true;
    return false;
  }
};

struct Redacted {};

// Why a message could not be decrypted.
enum class UtdReason {
  unknown,
  missing_room_key,           // no Megolm session for it (yet)
  unknown_message_index,      // we hold the session, but from a later ratchet index
  unsupported_algorithm,
  sender_not_verified,        // refused by the trust requirement
  malformed,                  // the event's encrypted content could not be read
};

struct UnableToDecrypt {
  UtdReason reason = UtdReason::unknown;
  std::optional<std::string> session_id;
};

// A live-location share: the beacon_info state with the latest beacon received.
struct BeaconInfo {
  std::optional<std::string> description;
  bool live = false;
  Timestamp start = 0;
  std::chrono::nanoseconds timeout{0};
};

struct BeaconLocation {
  std::string geo_uri;
  Timestamp ts = 0;
};

struct LiveLocation {
  BeaconInfo beacon;
  std::optional<BeaconLocation> latest;
};

// A message-like event of a type this model does not know.
struct OtherMessageLike {
  std::string event_type;
};

using MsgLikeKind = std::variant<Message, Sticker, Poll, Redacted, UnableToDecrypt, LiveLocation, OtherMessageLike>;

// ---------------------------------------------------------------------------------------------
// Reactions, replies, threads, receipts

struct ReactionSender {
  std::string user_id;
  Timestamp ts = 0;
};

// One reaction key with its senders, in the order they reacted.
struct ReactionGroup {
  std::string key;
  std::vector<ReactionSender> senders;
};

struct TimelineItemContent;

// An event shown inside another item: a replied-to event, or the latest reply of a thread.
struct EmbeddedEvent {
  std::string event_id;
  std::string sender;
  std::optional<Profile> sender_profile;
  Timestamp ts = 0;
  std::shared_ptr<const TimelineItemContent> content;
};

// Loading state of an embedded event.
struct NotLoaded {};        // not asked for yet
struct Loading {};          // asked for, no answer yet
struct LoadFailed {
  std::string error;
};
using EmbeddedState = std::variant<NotLoaded, Loading, LoadFailed, EmbeddedEvent>;

struct InReplyToDetails {
  std::string event_id;
  EmbeddedState event = NotLoaded{};
};

struct ThreadSummary {
  std::uint32_t num_replies = 0;
  EmbeddedState latest_event = NotLoaded{};
};

// Content shared by every message-like kind.
struct MsgLikeContent {
  MsgLikeKind kind;
  std::vector<ReactionGroup> reactions;
  std::optional<InReplyToDetails> in_reply_to;
  // The thread this event belongs to.
  std::optional<std::string> thread_root;
  // Set on a thread root: the thread's reply count and latest reply.
  std::optional<ThreadSummary> thread_summary;
};

// ---------------------------------------------------------------------------------------------
// State-like contents

// The content of an m.room.member event.
struct MemberContent {
  std::string membership;  // "join", "leave", "invite", "ban", "knock"
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> reason;
};

enum class MembershipChangeKind {
  none,
  error,
  joined,
  left,
  banned,
  unbanned,
  kicked,
  invited,
  kicked_and_banned,
  invitation_accepted,
  invitation_rejected,
  invitation_revoked,
  knocked,
  knock_accepted,
  knock_retracted,
  knock_denied,
  not_implemented,
};

struct MembershipChange {
  std::string user_id;  // the member whose membership changed
  // None when the event's content was redacted.
  std::optional<MemberContent> content;
  std::optional<MemberContent> prev_content;
  MembershipChangeKind change = MembershipChangeKind::not_implemented;
};

template <typename T>
struct Change {
  std::optional<T> old_value;
  std::optional<T> new_value;
};

// A member event that changed only the member's profile.
struct ProfileChange {
  std::string user_id;
  std::optional<Change<std::string>> display_name;
  std::optional<Change<std::string>> avatar_url;
};

// Any other state event.
struct OtherState {
  std::string event_type;
  std::string state_key;
};

struct FailedToParseMessageLike {
  std::string event_type;
  std::string error;
};

struct FailedToParseState {
  std::string event_type;
  std::string state_key;
  std::string error;
};

struct CallInvite {};
struct CallNotification {};

struct TimelineItemContent
    : std::variant<MsgLikeContent, MembershipChange, ProfileChange, OtherState, FailedToParseMessageLike,
                   FailedToParseState, CallInvite, CallNotification> {
  using variant::variant;
};

// ---------------------------------------------------------------------------------------------
// Event items

struct NotSentYet {};
struct SendingFailed {
  std::string error;
  // A retry may succeed (network trouble) or not (the server refused the event).
  bool recoverable = true;
};
struct Sent {
  std::string event_id;
};
using SendState = std::variant<NotSentYet, SendingFailed, Sent>;

// An event we are sending, shown before the server has it.
struct LocalEcho {
  std::string transaction_id;
  SendState send_state = NotSentYet{};
};

struct ReadReceipt {
  std::string user_id;
  std::optional<Timestamp> ts;
};

// An event the server gave us.
struct RemoteEvent {
  std::string event_id;
  // Users whose latest read receipt points at this event, in the order they were received.
  std::vector<ReadReceipt> read_receipts;
  bool is_own = false;
  // The push rules flag this event as a highlight for the signed-in user.
  bool is_highlighted = false;
};

struct EventTimelineItem {
  std::string sender;
  // None while the sender's member state is not known.
  std::optional<Profile> sender_profile;
  Timestamp timestamp = 0;
  TimelineItemContent content;
  std::variant<LocalEcho, RemoteEvent> origin;
};

struct DayDivider {
  Timestamp ts = 0;
};
struct ReadMarker {};
struct TimelineStart {};
using VirtualItem = std::variant<DayDivider, ReadMarker, TimelineStart>;

struct TimelineItem {
  // Unique within its view and stable across updates of the view.
  std::string unique_id;
  std::variant<EventTimelineItem, VirtualItem> kind;
};

// ---------------------------------------------------------------------------------------------
// Verdicts the timeline makes about an item

inline bool is_local_echo(const EventTimelineItem& item) { return std::holds_alternative<LocalEcho>(item.origin); }

// Sent by the signed-in user (a local echo always is).
bool is_own(const EventTimelineItem& item);

// The event id: a remote event's, or the one the server gave a sent local echo.
std::optional<std::string> event_id(const EventTimelineItem& item);

// Whether the signed-in user may edit the item: their own text, emote, audio, file, gallery, image
// or video message, or their own poll that nobody answered yet and that has not ended.
bool is_editable(const EventTimelineItem& item);

}  // namespace matrix::timeline
