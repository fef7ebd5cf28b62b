/*
 * Turns a RoomInfo into a compact byte string and back, and also reads the older JSON form. The
 * first byte decides which decoder runs. Writer and Reader are mirror images: the compact form
 * carries no field names, so encode_room_info and decode_compact must handle the fields in exactly
 * the same order. Damaged input ends in a StoreError, whether a decoder finds it or the JSON
 * library throws. The latest event is reduced by preview_event and held as JSON text, which
 * LatestEvent::event parses on demand.
 */
#include "matrix/store/room_info_codec.hpp"

#include <array>
#include <cstdint>

#include "matrix/store/error.hpp"

namespace matrix::store {
namespace {

using nlohmann::json;

// The compact form starts with this byte; a JSON object starts with '{'.
constexpr char kCompactVersion = 1;

// Shared by both decoders; being noreturn, it can end a function that otherwise returns a value.
[[noreturn]] void malformed() { throw StoreError("a stored room record is malformed"); }

// The stored codes of the memberships, apart from the enum's order.
constexpr std::array<Membership, 5> kMemberships = {Membership::joined, Membership::left, Membership::invited,
                                                    Membership::knocked, Membership::banned};

// The code is the position in kMemberships, so reordering that list would change the meaning of
// stored records. A value not in the list is written as 1, the code for left.
std::uint8_t membership_code(Membership m) {
  for (std::size_t i = 0; i < kMemberships.size(); ++i)
    if (kMemberships[i] == m) return static_cast<std::uint8_t>(i);
  return 1;
}

// Bits of the single flags byte in a compact record. They are stored, so their values must stay as
// they are.
enum Flags : std::uint8_t { is_dm = 1, encrypted = 2, marked_unread = 4, direct = 8 };

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  // Writes seven bits at a time, lowest first, with the high bit set on every byte but the last.
  // 300 becomes 0xAC 0x02: its low seven bits are 0x2C, marked with 0x80, and 300 >> 7 is 2.
  // Values below 128 take one byte.
  void number(std::uint64_t v) {
    while (v >= 0x80) {
      byte(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    byte(static_cast<std::uint8_t>(v));
  }
  // The length in bytes comes first, so the text needs no terminator and may hold any byte.
  void text(std::string_view s) {
    number(s.size());
    out_.append(s);
  }
  // The leading byte keeps an absent text apart from an empty one: absent is 0, empty is 1
  // followed by a length of 0.
  void optional_text(const std::optional<std::string>& s) {
    byte(s ? 1 : 0);
    if (s) text(*s);
  }
  void optional_number(const std::optional<std::uint64_t>& v) {
    byte(v ? 1 : 0);
    if (v) number(*v);
  }
  void texts(const std::vector<std::string>& list) {
    number(list.size());
    for (const std::string& s : list) text(s);
  }

 private:
  std::string& out_;
};

class Reader {
 public:
  // Keeps a view, not a copy, so the record must outlive the reader and the views it hands out.
  explicit Reader(std::string_view in) : in_(in) {}

  bool done() const { return at_ == in_.size(); }
  std::uint8_t byte() {
    if (at_ >= in_.size()) malformed();
    return static_cast<std::uint8_t>(in_[at_++]);
  }
  std::uint64_t number() {
    std::uint64_t v = 0;
    // The shift runs 0, 7, … 63, so at most ten bytes are read; a number still marked as
    // continuing after that is malformed.
    for (int shift = 0; shift < 64; shift += 7) {
      const std::uint8_t b = byte();
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    malformed();
  }
  // A count of items that each take at least one byte, so a damaged count cannot ask for more
  // than the record holds.
  std::size_t count() {
    const std::uint64_t n = number();
    // at_ never passes the end, so the subtraction cannot wrap around.
    if (n > in_.size() - at_) malformed();
    return static_cast<std::size_t>(n);
  }
  std::string_view text_view() {
    // count has already checked that this many bytes remain, so the substring is never cut short.
    const std::size_t n = count();
    std::string_view s = in_.substr(at_, n);
    at_ += n;
    return s;
  }
  std::string text() { return std::string(text_view()); }
  bool present() {
    const std::uint8_t b = byte();
    // Nothing but 0 and 1 is ever written here, so another value means the reader has lost its
    // place or the record is damaged.
    if (b > 1) malformed();
    return b == 1;
  }
  std::optional<std::string> optional_text() { return present() ? std::optional(text()) : std::nullopt; }
  std::optional<std::uint64_t> optional_number() { return present() ? std::optional(number()) : std::nullopt; }
  std::vector<std::string> texts() {
    std::vector<std::string> list(count());
    for (std::string& s : list) s = text();
    return list;
  }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
};

void write_links(Writer& w, const std::vector<SpaceLink>& links) {
  w.number(links.size());
  for (const SpaceLink& l : links) {
    w.text(l.room_id);
    w.texts(l.via);
    w.optional_text(l.order);
  }
}

std::vector<SpaceLink> read_links(Reader& r) {
  // Even an empty link takes three bytes (two zero lengths and a presence byte), which satisfies
  // the one-byte minimum that count relies on.
  std::vector<SpaceLink> links(r.count());
  for (SpaceLink& l : links) {
    l.room_id = r.text();
    l.via = r.texts();
    l.order = r.optional_text();
  }
  return links;
}

// Expects a non-empty record whose first byte the caller has already checked. Each read begins
// where the one before it stopped, so a field added, removed or moved here needs the same change
// in encode_room_info and a way to tell old records apart.
RoomInfo decode_compact(std::string_view record) {
  Reader r(record.substr(1));
  RoomInfo info;
  info.room_id = r.text();
  const std::uint8_t membership = r.byte();
  // Checked before it is used as an index into the table.
  if (membership >= kMemberships.size()) malformed();
  info.membership = kMemberships[membership];
  const std::uint8_t flags = r.byte();
  // On the right these names are the Flags bits, not the fields of RoomInfo. Bits beyond the four
  // are ignored.
  info.is_dm = flags & is_dm;
  info.encrypted = flags & encrypted;
  info.marked_unread = flags & marked_unread;
  info.direct = flags & direct;
  for (auto* field : {&info.name, &info.avatar, &info.room_type, &info.successor, &info.topic, &info.canonical_alias,
                      &info.own_display_name})
    *field = r.optional_text();
  info.joined_count = r.optional_number();
  info.invited_count = r.optional_number();
  info.bump_stamp = r.optional_number();
  info.notification_count = r.number();
  info.highlight_count = r.number();
  info.unread_messages = r.number();
  info.recency = r.number();
  info.tags = r.texts();
  info.call_members = r.texts();
  info.heroes.resize(r.count());
  for (Hero& h : info.heroes) {
    h.user_id = r.text();
    h.display_name = r.optional_text();
    h.avatar_url = r.optional_text();
  }
  info.parents = read_links(r);
  info.children = read_links(r);
  if (r.present()) {
    LatestEvent l;
    l.event_id = r.text();
    l.sender = r.text();
    l.sender_name = r.optional_text();
    l.ts = r.number();
    // Checked here, so that reading it later cannot fail; kept as it was written.
    const std::string_view text = r.text_view();
    // The first-character test is needed because accept also passes arrays, numbers and other JSON
    // that is not an object. It also refuses leading white space.
    if (text.empty() || text.front() != '{' || !json::accept(text)) malformed();
    l.event_text = text;
    info.latest_event = std::move(l);
  }
  // Bytes left over mean the record does not match this layout, even if every field could be read.
  if (!r.done()) malformed();
  return info;
}

// The JSON object of earlier releases. Its strings and the latest event are moved out of the
// parsed value rather than copied.
std::string take_string(json& v) {
  if (!v.is_string()) malformed();
  return std::move(v.get_ref<std::string&>());
}

std::string take_string_at(json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) malformed();
  return take_string(*it);
}

// A missing key and a null both leave the field unset; a value of another type is malformed.
void take_opt(json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = take_string(*it);
}

template <typename T>
void opt_from(const json& j, const char* key, std::optional<T>& v) {
  auto it = j.find(key);
  // A value that cannot be converted makes get throw a json exception, which decode_room_info
  // turns into a StoreError.
  if (it != j.end() && !it->is_null()) v = it->get<T>();
}

// Consumes the parsed value. Only the room id and the membership are required of the room itself;
// other fields fall back to a default when their key is absent.
RoomInfo decode_json(json&& j) {
  if (!j.is_object()) malformed();
  RoomInfo r;
  r.room_id = take_string_at(j, "room_id");
  // A missing membership is malformed, but one whose text is not recognised is read as left.
  r.membership = membership_from_event_value(take_string_at(j, "membership")).value_or(Membership::left);
  // The default covers an absent key only; a null or another non-boolean value throws.
  r.is_dm = j.value("is_dm", false);
  r.notification_count = j.value("notification_count", std::uint64_t{0});
  r.highlight_count = j.value("highlight_count", std::uint64_t{0});
  r.encrypted = j.value("encrypted", false);
  take_opt(j, "name", r.name);
  take_opt(j, "avatar", r.avatar);
  opt_from(j, "joined_count", r.joined_count);
  opt_from(j, "invited_count", r.invited_count);
  opt_from(j, "bump_stamp", r.bump_stamp);
  take_opt(j, "room_type", r.room_type);
  take_opt(j, "successor", r.successor);
  take_opt(j, "topic", r.topic);
  take_opt(j, "canonical_alias", r.canonical_alias);
  r.tags = j.value("tags", std::vector<std::string>{});
  r.marked_unread = j.value("marked_unread", false);
  r.direct = j.value("direct", false);
  r.unread_messages = j.value("unread_messages", std::uint64_t{0});
  take_opt(j, "own_display_name", r.own_display_name);
  if (auto it = j.find("latest_event"); it != j.end() && it->is_object()) {
    json& e = *it;
    // The text starts as an empty object, so a latest event stored without its body still gives a
    // JSON object and can be encoded and read back.
    LatestEvent l{take_string_at(e, "event_id"), take_string_at(e, "sender"), {}, e.value("ts", std::uint64_t{0}),
                  "{}"};
    // Older records hold the whole event, so it is cut down here.
    if (auto body = e.find("event"); body != e.end()) l.event_text = event_text(preview_event(*body));
    take_opt(e, "sender_name", l.sender_name);
    r.latest_event = std::move(l);
  }
  r.recency = j.value("recency", std::uint64_t{0});
  // A key that is missing or is not an array gives no links, while an entry without a room id
  // refuses the whole record.
  auto links_from = [&](const char* key, std::vector<SpaceLink>& links) {
    if (auto it = j.find(key); it != j.end() && it->is_array())
      for (json& e : *it) {
        SpaceLink l{take_string_at(e, "room_id"), e.value("via", std::vector<std::string>{}), {}};
        take_opt(e, "order", l.order);
        links.push_back(std::move(l));
      }
  };
  links_from("parents", r.parents);
  links_from("children", r.children);
  r.call_members = j.value("call_members", std::vector<std::string>{});
  if (auto it = j.find("heroes"); it != j.end() && it->is_array())
    for (json& e : *it) {
      Hero h{take_string_at(e, "user_id"), {}, {}};
      take_opt(e, "displayname", h.display_name);
      take_opt(e, "avatar_url", h.avatar_url);
      r.heroes.push_back(std::move(h));
    }
  return r;
}

}  // namespace

// The order of these writes is the format; decode_compact reads them back in the same sequence.
std::string encode_room_info(const RoomInfo& room) {
  std::string out;
  out.reserve(256);
  out.push_back(kCompactVersion);
  Writer w(out);
  w.text(room.room_id);
  w.byte(membership_code(room.membership));
  w.byte(static_cast<std::uint8_t>((room.is_dm ? is_dm : 0) | (room.encrypted ? encrypted : 0) |
                                   (room.marked_unread ? marked_unread : 0) | (room.direct ? direct : 0)));
  for (const auto* field : {&room.name, &room.avatar, &room.room_type, &room.successor, &room.topic,
                            &room.canonical_alias, &room.own_display_name})
    w.optional_text(*field);
  w.optional_number(room.joined_count);
  w.optional_number(room.invited_count);
  w.optional_number(room.bump_stamp);
  w.number(room.notification_count);
  w.number(room.highlight_count);
  w.number(room.unread_messages);
  w.number(room.recency);
  w.texts(room.tags);
  w.texts(room.call_members);
  w.number(room.heroes.size());
  for (const Hero& h : room.heroes) {
    w.text(h.user_id);
    w.optional_text(h.display_name);
    w.optional_text(h.avatar_url);
  }
  write_links(w, room.parents);
  write_links(w, room.children);
  w.byte(room.latest_event ? 1 : 0);
  if (const auto& l = room.latest_event) {
    w.text(l->event_id);
    w.text(l->sender);
    w.optional_text(l->sender_name);
    w.number(l->ts);
    w.text(l->event_text);
  }
  return out;
}

RoomInfo decode_room_info(std::string_view record) {
  // An empty record falls through to the JSON parser, which rejects it.
  if (!record.empty() && record.front() == kCompactVersion) return decode_compact(record);
  json j = json::parse(record, nullptr, false);
  if (j.is_discarded()) throw StoreError("a stored value is not valid JSON");
  // Conversions inside decode_json can throw the library's own exceptions; callers get a
  // StoreError for those too.
  try {
    return decode_json(std::move(j));
  } catch (const json::exception&) {
    malformed();
  }
}

// Returns an object even when the event is not one, so the text made from it starts with '{', as
// decode_compact demands.
json preview_event(const json& event) {
  json out = json::object();
  if (!event.is_object()) return out;
  for (const char* key : {"type", "state_key"})
    if (auto it = event.find(key); it != event.end()) out[key] = *it;
  if (auto content = event.find("content"); content != event.end()) {
    const auto type = event.find("type");
    // An encrypted event loses its ciphertext here, which keeps the record small. Content that is
    // not an object is copied unchanged by the other branch.
    if (type != event.end() && *type == "m.room.encrypted" && content->is_object()) {
      json kept = json::object();
      for (const char* key : {"algorithm", "session_id"})
        if (auto it = content->find(key); it != content->end()) kept[key] = *it;
      out["content"] = std::move(kept);
    } else {
      out["content"] = *content;
    }
  }
  // Only the presence of the mark is kept, as an empty object in place of the redaction event.
  if (auto u = event.find("unsigned"); u != event.end() && u->is_object() && u->contains("redacted_because"))
    out["unsigned"] = {{"redacted_because", json::object()}};
  return out;
}

// Text that is not valid UTF-8 gets replacement characters; the default handler would throw and
// the room could not be saved.
std::string event_text(const json& preview) { return preview.dump(-1, ' ', false, json::error_handler_t::replace); }

// Parses anew on each call. Empty or unparsable text gives a JSON null rather than an exception.
json LatestEvent::event() const {
  if (event_text.empty()) return nullptr;
  json event = json::parse(event_text, nullptr, false);
  return event.is_discarded() ? json() : event;
}

}  // namespace matrix::store
