#pragma once
// The content of a "message" timeline record as the page renders it. Media is named by MediaKey
// only; sources are registered on the way.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/timeline/item.hpp"
#include "src/media/media_key.hpp"

namespace velto {

struct TextBody {
  std::string text;
  std::optional<std::string> html;
  bool emote = false;
  bool notice = false;
};

struct ImageBody {
  MediaKey media;
  std::optional<MediaKey> thumb;
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  std::optional<std::string> caption;
  std::optional<std::string> html_caption;
  std::string name;
  bool sticker = false;
  std::optional<std::string> mime;
};

struct VideoBody {
  MediaKey media;
  std::optional<MediaKey> thumb;
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  std::optional<std::string> caption;
  std::string name;
  std::optional<std::uint64_t> duration;  // milliseconds
  std::optional<std::string> mime;
};

struct AudioBody {
  MediaKey media;
  std::string name;
  std::optional<std::uint64_t> duration;  // milliseconds
  bool voice = false;
  std::vector<float> waveform;  // amplitudes scaled to 0..1
  std::optional<std::string> caption;
  std::optional<std::string> mime;
};

struct FileBody {
  MediaKey media;
  std::string name;
  std::optional<std::uint64_t> size;  // bytes
  std::optional<std::string> caption;
  std::optional<std::string> mime;
};

struct GalleryEntry {
  std::string kind;  // "image", "video", "file" or "audio"
  MediaKey media;
  std::optional<MediaKey> thumb;
  std::string name;
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  std::optional<std::string> mime;
};

struct GalleryBody {
  std::optional<std::string> caption;
  std::vector<GalleryEntry> items;
};

struct LocationBody {
  std::string geo;
  std::optional<std::string> description;
  bool live = false;
  std::optional<std::uint64_t> until;    // ms since the epoch when a live share ends
  std::optional<std::uint64_t> updated;  // ms since the epoch of a live share's latest position
};

struct PollChoice {
  std::string id;
  std::string text;
  std::uint64_t votes = 0;
  bool mine = false;
};

struct PollBody {
  std::string question;
  std::vector<PollChoice> answers;
  bool ended = false;
  bool disclosed = false;
  std::uint64_t total = 0;
  std::uint64_t max = 0;
};

struct RedactedBody {};
struct EncryptedBody {};
struct UnsupportedBody {
  std::string text;
};

using MessageBody = std::variant<TextBody, ImageBody, VideoBody, AudioBody, FileBody, GalleryBody, LocationBody,
                                 PollBody, RedactedBody, EncryptedBody, UnsupportedBody>;

// The body of a message-like item; none for message-like events this model does not show.
// `now_ms` decides whether a live-location share is still live.
std::optional<MessageBody> build_message_body(const matrix::timeline::MsgLikeKind& kind, std::string_view own_user_id,
                                              std::uint64_t now_ms);

// The body of one message.
MessageBody build_message_body(const matrix::timeline::MessageType& message);

// Steps through a gallery's items, skipping those of a kind other than image, video, file and
// audio; none at the end.
std::optional<GalleryEntry> next_gallery_entry(std::vector<matrix::timeline::GalleryItem>::const_iterator& it,
                                               std::vector<matrix::timeline::GalleryItem>::const_iterator end);

// Writes `body` as a JSON object under the key "body" of `item`.
void serialize_message_body(nlohmann::json& item, const MessageBody& body);
nlohmann::json message_body_json(const MessageBody& body);

// A duration in whole milliseconds, rounded down.
std::uint64_t duration_ms(std::chrono::nanoseconds duration);

}  // namespace velto
