/*
 * Turns Matrix timeline content into the bodies the page draws, then into JSON. The two
 * build_message_body overloads visit a variant and hand the media, gallery, location and poll
 * alternatives to small builders, which fill one plain struct each. Builders that meet a media
 * source register it as they run and keep just the key, so building a body changes the media
 * registry as well as returning a value. message_body_json then maps a finished struct to an
 * object whose "type" tells the page which fields to expect, and it registers nothing.
 */
#include "src/model/message_body.hpp"

#include <cmath>

#include "src/model/preview.hpp"
#include "runtime/text.hpp"

namespace velto {
namespace tl = matrix::timeline;
using nlohmann::json;

namespace {

// The body counts as a caption only beside a file name that differs from it. "my *cat*" with
// "cat.png" is a caption; "cat.png" with "cat.png", or with no file name, gives none because the
// body is then the name.
std::optional<std::string> caption_of(const std::string& body, const std::optional<std::string>& filename) {
  if (filename && *filename != body) return body;
  return std::nullopt;
}

std::string name_of(const std::string& body, const std::optional<std::string>& filename) {
  return filename ? *filename : body;
}

// An absent source registers nothing and stays absent, so the page can tell "no thumbnail" from a
// key.
std::optional<MediaKey> thumb_of(const std::optional<tl::MediaSource>& source) {
  if (!source) return std::nullopt;
  return register_media_source(*source);
}

template <typename Info>
std::optional<MediaKey> info_thumb(const std::optional<Info>& info) {
  return info ? thumb_of(info->thumbnail_source) : std::nullopt;
}

// The result type is the selected field's own type without reference or const. Since the
// missing-info path returns nullopt, `field` must select an optional member; a plain one would not
// compile.
template <typename Info, typename F>
auto from_info(const std::optional<Info>& info, F field) -> std::remove_cvref_t<decltype(field(*info))> {
  if (!info) return std::nullopt;
  return field(*info);
}

// Absent stays absent here, whereas a negative duration becomes 0 in duration_ms.
std::optional<std::uint64_t> info_duration(const std::optional<std::chrono::nanoseconds>& d) {
  if (!d) return std::nullopt;
  return duration_ms(*d);
}

ImageBody image_body(const tl::ImageMessage& m) {
  ImageBody b;
  b.media = register_media_source(m.source);
  b.thumb = info_thumb(m.info);
  b.width = from_info(m.info, [](const auto& i) { return i.width; });
  b.height = from_info(m.info, [](const auto& i) { return i.height; });
  b.caption = caption_of(m.body, m.filename);
  // Must follow the caption assignment, because it tests b.caption. When the body is merely the
  // file name, its HTML form is dropped too.
  if (b.caption && m.formatted && m.formatted->format == kHtmlFormat) b.html_caption = m.formatted->body;
  b.name = name_of(m.body, m.filename);
  b.mime = from_info(m.info, [](const auto& i) { return i.mimetype; });
  return b;
}

VideoBody video_body(const tl::VideoMessage& m) {
  VideoBody b;
  b.media = register_media_source(m.source);
  b.thumb = info_thumb(m.info);
  b.width = from_info(m.info, [](const auto& i) { return i.width; });
  b.height = from_info(m.info, [](const auto& i) { return i.height; });
  b.caption = caption_of(m.body, m.filename);
  b.name = name_of(m.body, m.filename);
  // Two levels can be missing, the info block or the duration inside it, and both end as no
  // duration.
  b.duration = m.info ? info_duration(m.info->duration) : std::nullopt;
  b.mime = from_info(m.info, [](const auto& i) { return i.mimetype; });
  return b;
}

AudioBody audio_body(const tl::AudioMessage& m) {
  AudioBody b;
  b.media = register_media_source(m.source);
  b.name = name_of(m.body, m.filename);
  b.caption = caption_of(m.body, m.filename);
  b.mime = from_info(m.info, [](const auto& i) { return i.mimetype; });
  // The audio details take precedence over the info block: with 2500 ms here and 9000 ms there,
  // the body says 2500. Without them the waveform stays empty and the info duration is used.
  if (m.audio) {
    b.duration = duration_ms(m.audio->duration);
    b.waveform.reserve(m.audio->waveform.size());
    // Dividing by 1024 maps 512 to 0.5 and 1024 to 1.0. Nothing is clamped, so 2048 becomes 2.0.
    for (auto amplitude : m.audio->waveform) b.waveform.push_back(static_cast<float>(amplitude) * (1.0f / 1024.0f));
  } else {
    b.duration = m.info ? info_duration(m.info->duration) : std::nullopt;
  }
  b.voice = m.voice;
  return b;
}

FileBody file_body(const tl::FileMessage& m) {
  FileBody b;
  b.media = register_media_source(m.source);
  b.name = name_of(m.body, m.filename);
  b.caption = caption_of(m.body, m.filename);
  b.size = from_info(m.info, [](const auto& i) { return i.size; });
  b.mime = from_info(m.info, [](const auto& i) { return i.mimetype; });
  return b;
}

GalleryBody gallery_body(const tl::GalleryMessage& m) {
  GalleryBody b;
  // Only a wholly blank body is dropped. Otherwise the text is kept untrimmed, so " trip " keeps
  // its spaces.
  if (!text::is_blank(m.body)) b.caption = m.body;
  // next_gallery_entry takes this iterator by reference and moves it past what it returns, which
  // is what ends the loop below.
  auto it = m.items.cbegin();
  while (auto entry = next_gallery_entry(it, m.items.cend())) b.items.push_back(std::move(*entry));
  return b;
}

LocationBody location_body(const tl::LocationMessage& m) {
  LocationBody b;
  b.geo = m.geo_uri;
  // The block's description wins, then the body, unless that is just a geo URI and would repeat
  // b.geo as text. The prefix test is case-sensitive, and an empty body is kept as an empty
  // description rather than none.
  if (m.location && m.location->description) {
    b.description = m.location->description;
  } else if (!m.body.starts_with("geo:")) {
    b.description = m.body;
  }
  return b;
}

LocationBody live_location_body(const tl::LiveLocation& l, std::uint64_t now_ms) {
  LocationBody b;
  // A share that has no position yet yields an empty geo string, and `updated` stays unset.
  b.geo = l.latest ? l.latest->geo_uri : std::string();
  b.description = l.beacon.description;
  // Start is in milliseconds, so the timeout is converted before adding: 1000000 plus 60 s gives
  // 1060000.
  const std::uint64_t until = l.beacon.start + duration_ms(l.beacon.timeout);
  // Both conditions are needed, as the flag can still be set after the time has run out. The
  // comparison is strict: at exactly `until` the share is no longer live.
  b.live = l.beacon.live && until > now_ms;
  b.until = until;
  if (l.latest) b.updated = l.latest->ts;
  return b;
}

PollBody poll_body(const tl::Poll& p, std::string_view own_user_id) {
  PollBody b;
  b.question = p.question;
  for (const auto& answer : p.answers) {
    PollChoice choice{answer.id, answer.text, 0, false};
    // The votes are scanned for each answer, so answers keep the poll's order and one without a
    // matching entry stays at 0 votes.
    for (const auto& [id, voters] : p.votes) {
      if (id != answer.id) continue;
      choice.votes += voters.size();
      for (const auto& voter : voters)
        if (voter == own_user_id) choice.mine = true;
    }
    b.answers.push_back(std::move(choice));
  }
  // Counts selections, not people: one voter choosing two answers adds 2. Entries whose id matches
  // no answer are included as well, so this can exceed the sum over the choices.
  for (const auto& [id, voters] : p.votes) b.total += voters.size();
  // The mere presence of an end time marks the poll as ended; its value is not compared with the
  // clock.
  b.ended = p.end_time.has_value();
  b.disclosed = p.kind == tl::PollKind::disclosed;
  b.max = p.max_selections;
  return b;
}

// Stickers share ImageBody and differ by the flag. The thumbnail in the info is not registered, so
// `thumb` stays empty, as do the captions.
ImageBody sticker_body(const tl::Sticker& s) {
  ImageBody b;
  b.media = register_media_source(s.source);
  b.width = s.info.width;
  b.height = s.info.height;
  b.mime = s.info.mimetype;
  b.name = s.body;
  b.sticker = true;
  return b;
}

// Absent values become null instead of leaving the key out, so bodies of one type have the same
// set of keys.
json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json optional_json(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }

json gallery_entry_json(const GalleryEntry& e) {
  return json{{"kind", e.kind},
              {"media", e.media},
              {"thumb", optional_json(e.thumb)},
              {"name", e.name},
              {"width", optional_json(e.width)},
              {"height", optional_json(e.height)},
              {"mime", optional_json(e.mime)}};
}

}  // namespace

std::uint64_t duration_ms(std::chrono::nanoseconds duration) {
  // Without this check the cast to unsigned would turn -1 ms into an enormous number. For what
  // remains, duration_cast's truncation is rounding down: 61999.6 ms gives 61999.
  if (duration.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// On return `it` stands just past the entry handed out, or at `end` when there was none, so a
// caller can keep calling with the same iterator.
std::optional<GalleryEntry> next_gallery_entry(std::vector<tl::GalleryItem>::const_iterator& it,
                                               std::vector<tl::GalleryItem>::const_iterator end) {
  for (; it != end; ++it) {
    auto entry = std::visit(
        [](const auto& item) -> std::optional<GalleryEntry> {
          using T = std::decay_t<decltype(item)>;
          // The compile-time branch keeps the media code below from being instantiated for this
          // type.
          if constexpr (std::is_same_v<T, tl::GalleryOther>) {
            return std::nullopt;
          } else {
            GalleryEntry e;
            e.media = register_media_source(item.source);
            e.name = name_of(item.body, item.filename);
            e.mime = from_info(item.info, [](const auto& i) { return i.mimetype; });
            // Thumbnail and size are read for images and videos alone. A file's thumbnail is
            // neither registered nor reported, even if its info has one.
            if constexpr (std::is_same_v<T, tl::GalleryImage> || std::is_same_v<T, tl::GalleryVideo>) {
              e.kind = std::is_same_v<T, tl::GalleryImage> ? "image" : "video";
              e.thumb = info_thumb(item.info);
              e.width = from_info(item.info, [](const auto& i) { return i.width; });
              e.height = from_info(item.info, [](const auto& i) { return i.height; });
            } else {
              // Whatever is not a file here is labelled audio, so a new gallery alternative needs
              // its own case or it will be named "audio".
              e.kind = std::is_same_v<T, tl::GalleryFile> ? "file" : "audio";
            }
            return e;
          }
        },
        *it);
    if (entry) {
      // Step before returning; otherwise the next call would yield the same item and gallery_body
      // would never finish.
      ++it;
      return entry;
    }
  }
  return std::nullopt;
}

MessageBody build_message_body(const tl::MessageType& message) {
  // Types without a case fall to the last branch and still give a body, holding the preview text
  // of the whole message.
  return std::visit(
      [&](const auto& m) -> MessageBody {
        using T = std::decay_t<decltype(m)>;
        // Formatted text in a format other than kHtmlFormat is ignored, leaving only the plain
        // body.
        auto html = [](const std::optional<tl::FormattedBody>& f) -> std::optional<std::string> {
          if (f && f->format == kHtmlFormat) return f->body;
          return std::nullopt;
        };
        // The trailing booleans fill `emote` and `notice` by position, so reordering TextBody's
        // members would silently swap them.
        if constexpr (std::is_same_v<T, tl::TextMessage>) return TextBody{m.body, html(m.formatted), false, false};
        else if constexpr (std::is_same_v<T, tl::EmoteMessage>) return TextBody{m.body, html(m.formatted), true, false};
        else if constexpr (std::is_same_v<T, tl::NoticeMessage>) return TextBody{m.body, html(m.formatted), false, true};
        else if constexpr (std::is_same_v<T, tl::ImageMessage>) return image_body(m);
        else if constexpr (std::is_same_v<T, tl::VideoMessage>) return video_body(m);
        else if constexpr (std::is_same_v<T, tl::AudioMessage>) return audio_body(m);
        else if constexpr (std::is_same_v<T, tl::FileMessage>) return file_body(m);
        else if constexpr (std::is_same_v<T, tl::GalleryMessage>) return gallery_body(m);
        else if constexpr (std::is_same_v<T, tl::LocationMessage>) return location_body(m);
        else return UnsupportedBody{message_preview_text(message)};
      },
      message);
}

// No result means the event has no body at all, unlike an unsupported message, which gets an
// UnsupportedBody. The user id matters only to polls and the time only to live locations.
std::optional<MessageBody> build_message_body(const tl::MsgLikeKind& kind, std::string_view own_user_id,
                                              std::uint64_t now_ms) {
  return std::visit(
      [&](const auto& k) -> std::optional<MessageBody> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, tl::Message>) return build_message_body(k.msgtype);
        else if constexpr (std::is_same_v<K, tl::Sticker>) return sticker_body(k);
        else if constexpr (std::is_same_v<K, tl::Poll>) return poll_body(k, own_user_id);
        else if constexpr (std::is_same_v<K, tl::Redacted>) return RedactedBody{};
        else if constexpr (std::is_same_v<K, tl::UnableToDecrypt>) return EncryptedBody{};
        else if constexpr (std::is_same_v<K, tl::LiveLocation>) return live_location_body(k, now_ms);
        else return std::nullopt;
      },
      kind);
}

json message_body_json(const MessageBody& body) {
  return std::visit(
      [](const auto& b) -> json {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, TextBody>) {
          // nlohmann::json reads a braced list of pairs that each start with a string as an
          // object, which these returns rely on.
          return {{"type", "text"}, {"text", b.text}, {"html", optional_json(b.html)}, {"emote", b.emote},
                  {"notice", b.notice}};
        } else if constexpr (std::is_same_v<T, ImageBody>) {
          return {{"type", "image"},
                  {"media", b.media},
                  {"thumb", optional_json(b.thumb)},
                  {"width", optional_json(b.width)},
                  {"height", optional_json(b.height)},
                  {"caption", optional_json(b.caption)},
                  {"htmlCaption", optional_json(b.html_caption)},
                  {"name", b.name},
                  {"sticker", b.sticker},
                  {"mime", optional_json(b.mime)}};
        } else if constexpr (std::is_same_v<T, VideoBody>) {
          return {{"type", "video"},
                  {"media", b.media},
                  {"thumb", optional_json(b.thumb)},
                  {"width", optional_json(b.width)},
                  {"height", optional_json(b.height)},
                  {"caption", optional_json(b.caption)},
                  {"name", b.name},
                  {"duration", optional_json(b.duration)},
                  {"mime", optional_json(b.mime)}};
        } else if constexpr (std::is_same_v<T, AudioBody>) {
          // Starting from an explicit array makes an empty waveform print as [] and not null;
          // items and answers below do the same.
          json waveform = json::array();
          // JSON has no number for NaN or infinity, so such a sample becomes null and later
          // samples keep their positions.
          for (float v : b.waveform) waveform.push_back(std::isfinite(v) ? json(static_cast<double>(v)) : json(nullptr));
          return {{"type", "audio"},
                  {"media", b.media},
                  {"name", b.name},
                  {"duration", optional_json(b.duration)},
                  {"voice", b.voice},
                  {"waveform", std::move(waveform)},
                  {"caption", optional_json(b.caption)},
                  {"mime", optional_json(b.mime)}};
        } else if constexpr (std::is_same_v<T, FileBody>) {
          return {{"type", "file"},
                  {"media", b.media},
                  {"name", b.name},
                  {"size", optional_json(b.size)},
                  {"caption", optional_json(b.caption)},
                  {"mime", optional_json(b.mime)}};
        } else if constexpr (std::is_same_v<T, GalleryBody>) {
          json items = json::array();
          for (const auto& e : b.items) items.push_back(gallery_entry_json(e));
          return {{"type", "gallery"}, {"caption", optional_json(b.caption)}, {"items", std::move(items)}};
        } else if constexpr (std::is_same_v<T, LocationBody>) {
          return {{"type", "location"},
                  {"geo", b.geo},
                  {"description", optional_json(b.description)},
                  {"live", b.live},
                  {"until", optional_json(b.until)},
                  {"updated", optional_json(b.updated)}};
        } else if constexpr (std::is_same_v<T, PollBody>) {
          json answers = json::array();
          for (const auto& a : b.answers)
            answers.push_back({{"id", a.id}, {"text", a.text}, {"votes", a.votes}, {"mine", a.mine}});
          return {{"type", "poll"},      {"question", b.question}, {"answers", std::move(answers)},
                  {"ended", b.ended},    {"disclosed", b.disclosed}, {"total", b.total},
                  {"max", b.max}};
        } else if constexpr (std::is_same_v<T, RedactedBody>) {
          return {{"type", "redacted"}};
        } else if constexpr (std::is_same_v<T, EncryptedBody>) {
          return {{"type", "encrypted"}};
        } else {
          return {{"type", "unsupported"}, {"text", b.text}};
        }
      },
      body);
}

// Replaces an existing "body" and leaves other keys alone. `item` must be an object or null, since
// a string key on another JSON type throws.
void serialize_message_body(json& item, const MessageBody& body) { item["body"] = message_body_json(body); }

}  // namespace velto
