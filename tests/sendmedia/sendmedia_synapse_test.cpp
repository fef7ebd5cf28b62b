// Files, locations, link previews and live locations through the command dispatcher and the media layer,
// against the real test homeserver, with an independent client (the test peer) on the other side
// of an encrypted room decrypting what arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "matrix/client.hpp"
#include "matrix/core/testing/homeserver.hpp"
#include "matrix/core/testing/mock_http_server.hpp"
#include "matrix/media/attachment.hpp"
#include "matrix/media/attachment_upload.hpp"
#include "matrix/media/upload.hpp"
#include "matrix/room/actions.hpp"
#include "matrix/room/attachment_content.hpp"
#include "matrix/room/live_location.hpp"
#include "matrix/room/requests.hpp"
#include "matrix/room/send.hpp"
#include "matrix/send/send_queue.hpp"
#include "runtime/executor.hpp"
#include "src/media/media_key.hpp"
#include "tests/support/app_session.hpp"

namespace velto {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::item_by_event;
using testing::PeerProcess;

// Deterministic bytes of any length.
std::string pattern_bytes(std::size_t size, unsigned seed) {
  // The output depends on size and seed alone, so a test can rebuild the same content to compare
  // hashes, and different seeds keep the files of one message distinguishable.
  std::string out(size, '\0');
  // The generator below shifts and xors its own state, so a state of zero would stay zero and fill
  // the output with zero bytes. Adding one keeps seed 0 from starting there. The multiplication
  // wraps as unsigned arithmetic.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  // Each pair of digits becomes one byte, so "89" gives the value 137. An odd digit at the end is
  // dropped by the loop condition, and a pair that does not start with a hex digit makes std::stoi
  // throw.
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Writes two lower-case digits per byte, high half first, so a byte of 10 gives "0a" and the
// result has 64 characters. The peer reports its hashes as text, so both sides must use this same
// form for the comparisons to hold.
std::string hex_sha256(const std::string& data) {
  auto digest = matrix::crypto::sha256(matrix::crypto::as_bytes(data));
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : digest) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string instead of an exception, so a missing file shows up as a failed comparison in the caller.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SendMediaSynapseTest : public testing::HomeserverTest {
 protected:
  void SetUp() override {
    HomeserverTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function only, so execution
    // still gets here. The engine check keeps this from creating directories when there is no
    // session to test.
    if (engine) std::filesystem::create_directories(data_dir / "files");
  }

  // An encrypted room of ours with the peer in it, known to our client.
  std::string encrypted_room_with(PeerProcess& peer, const std::string& peer_user) {
    matrix::room::CreateRoomRequest create;
    create.preset = "private_chat";
    create.invite = {peer_user};
    // Encryption is part of the room's initial state, so there is no moment after creation in
    // which the room exists unencrypted.
    create.initial_state = {matrix::room::encryption_initial_state()};
    auto c = client();
    auto room = runtime::block_on(matrix::room::create_room(*c, create));
    peer.call("join", {{"room_id", room}});
    // The room was created and joined through requests, but the client's own record of it is
    // filled separately. This polls up to 300 times with 100 ms between tries, about 30 seconds,
    // until that record says both joined and encrypted. Sending earlier could act on a room the
    // client does not yet know to be encrypted.
    for (int i = 0; i < 300; ++i) {
      auto known = runtime::block_on(matrix::room::known_room(c, room));
      if (known && known->membership == matrix::store::Membership::joined && known->encrypted) return room;
      std::this_thread::sleep_for(100ms);
    }
    // A fatal assertion cannot be used in a function that returns a value, so this records the
    // failure and the test goes on with the room id.
    ADD_FAILURE() << "the room did not sync";
    return room;
  }

  // Puts the content under the "files" directory and returns the full path for use in a "path"
  // argument. An existing file of that name is overwritten. The temporary stream is closed at the
  // end of its statement, so the content is on disk before the path is handed out.
  std::string write(const std::string& name, const std::string& content) {
    auto path = data_dir / "files" / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // The page's "bytes" of a file: one number per byte.
  static json byte_array(const std::string& content) {
    json out = json::array();
    // Reading each byte as unsigned keeps values above 127 positive. A byte of 0xff goes out as
    // 255, where a signed char would give -1.
    for (unsigned char c : content) out.push_back(c);
    return out;
  }

  // The peer fetches (and for an encrypted room decrypts) the file an event names.
  static json download(PeerProcess& peer, const json& file_holder) {
    EXPECT_TRUE(file_holder.contains("file")) << "an encrypted room gets encrypted files: " << file_holder.dump();
    // The whole "file" object is passed on, since the peer needs its decryption data as well as
    // its location. The answer carries a size and a hash, not the bytes themselves.
    return peer.call("download_media", {{"file", file_holder["file"]}, {"timeout_ms", 60000}});
  }

  // Gives the tests a direct look at the queue that send_files fills, so they can read its echoes
  // and pending requests without going through the dispatcher.
  std::shared_ptr<matrix::send::RoomSendQueue> queue(const std::string& room) {
    return matrix::send::SendQueues::of(client())->room(room);
  }
};

TEST_F(SendMediaSynapseTest, LinkPreviewOfALoopbackPageAndSavingItsImage) {
  sign_in();
  // A real 8×8 image: the server makes thumbnails of the page's image.
  const std::string png = from_hex(
      "89504e470d0a1a0a0000000d49484452000000080000000808020000004b6d29dc0000006c49444154789c15cd41150051"
      "084251a3188528467951884214a2cc1f975c0ece0c3b68b881c143860e33cb2e5a6e61f192a5fb40ac903881b088a81e1c"
      "7be8b883c3478ede837fe0555ff89f21d0f76ecc1a99f31fdbc4d40fc20685cb5f7648681e942d2ad77fc225a5e503c67b"
      "58019f57de740000000049454e44ae426082");
  // The page has to name its own address in the image link, but that address is known only once
  // the server is running. The handler therefore captures this string by reference, and it is
  // filled in right after construction, before any request can arrive.
  std::string base;
  matrix::testing::MockHttpServer site([&](const matrix::testing::MockRequest& request) {
    matrix::testing::MockReply reply;
    if (request.target == "/image.png") {
      reply.content_type = "image/png";
      reply.body = png;
    } else {
      // Any target other than the image gets the page, including the one with a query string used
      // below. The title element and the og:title differ on purpose of the check: the record must
      // hold the og:title.
      reply.content_type = "text/html; charset=utf-8";
      reply.body = "<html><head><title>fallback</title>"
                   "<meta property=\"og:title\" content=\"A small test page\">"
                   "<meta property=\"og:description\" content=\"Served on loopback.\">"
                   "<meta property=\"og:site_name\" content=\"Loopback\">"
                   "<meta property=\"og:image\" content=\"" + base + "/image.png\">"
                   "</head><body>hello</body></html>";
    }
    return reply;
  });
  base = site.url();
  const std::string url = base + "/page?x=1";

  auto preview = call("link_preview", {{"url", url}});
  ASSERT_TRUE(preview.ok) << preview.text;
  auto record = json::parse(preview.text, nullptr, true, false);
  // The parsed object sorts its keys and so cannot show their order. The raw text is checked
  // instead, and the expected prefix is exactly eight characters long.
  EXPECT_EQ(preview.text.substr(0, 8), "{\"url\":\"") << "keys in the documented order";
  EXPECT_EQ(record["url"], url);
  EXPECT_EQ(record["title"], "A small test page");
  EXPECT_EQ(record["description"], "Served on loopback.");
  EXPECT_EQ(record["site"], "Loopback");
  // This stops the test if there is no image, because the string is read on the next line and then
  // used as the token for save_media.
  ASSERT_TRUE(record["image"].is_string()) << preview.text;
  EXPECT_EQ(record["image"].get<std::string>().size(), 16u);

  // The image the server stored is saved whole; an existing file is replaced.
  auto saved = data_dir / "files" / "saved.png";
  // The old content is much longer than the image. If saving wrote over it without truncating, the
  // leftover tail would make the comparison below fail.
  std::ofstream(saved) << std::string(5000, 'x');
  auto save = call("save_media", {{"token", record["image"]}, {"path", saved.string()}});
  ASSERT_TRUE(save.ok) << save.text;
  // Comparing inside EXPECT_TRUE keeps binary content out of the failure message.
  EXPECT_TRUE(read_file(saved) == png);

  // The parent directory does not exist, and saving does not create it. The system's own error
  // text is the whole answer.
  EXPECT_EQ(call("save_media", {{"token", record["image"]}, {"path", (data_dir / "nope" / "x.png").string()}}).text,
            "No such file or directory");
  // This token has the right length but was never handed out, so the failure comes from the lookup
  // and not from the path, which is writable.
  EXPECT_EQ(call("save_media", {{"token", "0000000000000000"}, {"path", saved.string()}}).text, "unknown media");

  // A page the server cannot fetch is the server's refusal.
  auto refused = call("link_preview", {{"url", "http://10.255.255.1/"}});
  EXPECT_FALSE(refused.ok);
}

TEST_F(SendMediaSynapseTest, LargeEncryptedFileStreamsUpAndDecryptsAtThePeer) {
  const std::string me = sign_in();
  PeerProcess bob;
  auto b = testing::peer_login(bob, homeserver, "bob");
  const std::string room = encrypted_room_with(bob, b["user_id"]);
  auto c = client();

  // The server's limit is read before anything is: a file above it is refused unread.
  auto limit = runtime::block_on(matrix::media::fetch_upload_size_limit(c));
  // The test relies on the server being configured with a limit of 50 MiB, which is 52428800
  // bytes. A server that reports no limit fails here too, so the limit can be dereferenced below.
  ASSERT_EQ(limit, std::optional<std::uint64_t>(50ull * 1024 * 1024));
  auto sparse = data_dir / "files" / "huge.bin";
  { std::ofstream(sparse, std::ios::binary); }
  // Extending an empty file gives it the size without writing its content. One byte above the
  // limit is the smallest size that must be refused.
  std::filesystem::resize_file(sparse, *limit + 1);
  matrix::media::UploadSource huge{sparse, nullptr};
  EXPECT_THROW(matrix::media::check_upload_size("huge.bin", matrix::media::upload_source_size(huge), limit),
               matrix::Error);

  // 20 MB by its path: staged encrypted chunk by chunk, uploaded from the staged copy by the
  // send queue, then its event sent.
  const std::string content = pattern_bytes(20 * 1024 * 1024, 20);
  // The braces matter to the JSON library: the inner pair forms an object with "path", and the
  // extra pair around it makes "files" an array with one element.
  auto sent = call("send_files", {{"viewId", room}, {"files", {{{"path", write("big.bin", content)}}}}});
  ASSERT_TRUE(sent.ok) << sent.text;

  auto got = bob.call("wait_message", {{"room_id", room}, {"body", "big.bin"}, {"timeout_ms", 60000}});
  EXPECT_TRUE(got["encrypted"].get<bool>());
  EXPECT_FALSE(got["content"].contains("url")) << "an encrypted room gets no plain content URI";
  // The size announced in the event is that of the original content, and the peer must get the
  // same number after decryption.
  EXPECT_EQ(got["content"]["info"]["size"], content.size());
  auto downloaded = bob.call("download_media", {{"file", got["content"]["file"]}, {"timeout_ms", 60000}});
  EXPECT_EQ(downloaded["size"], content.size());
  EXPECT_EQ(downloaded["sha256"], hex_sha256(content));
  // The peer has already received the event, so the upload is over by now. The directory must
  // exist at this point, because is_empty throws on a missing path; a file has been staged in it.
  auto staging = matrix::media::upload_staging_dir(*c);
  EXPECT_TRUE(std::filesystem::is_empty(staging)) << "the staged copy goes once uploaded";

  // Saving the same media on our side decrypts it to the original.
  auto key = register_media_source(matrix::media::encrypted_file_from_json(got["content"]["file"]));
  auto saved = data_dir / "files" / "saved.bin";
  auto save = call("save_media", {{"token", key}, {"path", saved.string()}});
  ASSERT_TRUE(save.ok) << save.text;
  // Hashes are compared so that a mismatch prints two short strings instead of 20 MB of bytes.
  EXPECT_EQ(hex_sha256(read_file(saved)), hex_sha256(content));
}

TEST_F(SendMediaSynapseTest, GalleryImageAndVoiceMessageArriveEncryptedAndDecryptAtThePeer) {
  const std::string me = sign_in();
  PeerProcess bob;
  auto b = testing::peer_login(bob, homeserver, "bob");
  const std::string room = encrypted_room_with(bob, b["user_id"]);
  auto from_me = [&](json query) {
    query["room_id"] = room;
    query["sender"] = me;
    // The query is a copy, so each call adds the room, the sender and a 60 second timeout to its
    // own conditions. Naming the sender keeps messages the peer itself sent from matching.
    query["timeout_ms"] = 60000;
    return bob.call("wait_message", query);
  };

  // Three files in one message, in the order given, with a Markdown caption.
  const std::string png = pattern_bytes(5000, 1), pdf = pattern_bytes(7000, 2), txt = pattern_bytes(3000, 3);
  // Both ways of giving a file are mixed here. A path supplies the name by itself, while raw bytes
  // need an explicit one. The contents are generated patterns and no real images, so the width and
  // height in the event can come only from these arguments, and the MIME types only from the
  // names.
  auto sent = call("send_files", {{"viewId", room},
                                  {"files", {{{"path", write("a.png", png)}, {"width", 40}, {"height", 30}},
                                             {{"path", write("b.pdf", pdf)}},
                                             {{"bytes", byte_array(txt)}, {"name", "notes.txt"}}}},
                                  {"caption", "three **files**"}});
  ASSERT_TRUE(sent.ok) << sent.text;
  // The answer carries no event id, so the id needed for the later edit is taken from the event
  // the peer received.
  EXPECT_EQ(sent.text, "null");
  auto gallery = from_me({{"body", "three **files**"}});
  EXPECT_TRUE(gallery["encrypted"].get<bool>());
  EXPECT_EQ(gallery["content"]["msgtype"], "dm.filament.gallery");
  EXPECT_EQ(gallery["content"]["formatted_body"], "three <strong>files</strong>");
  const auto& items = gallery["content"]["items"];
  ASSERT_EQ(items.size(), 3u);
  // Each info object is compared as a whole, so an unexpected key fails as well: the two plain
  // files must not carry a width or height.
  const struct {
    const char* name;
    const char* itemtype;
    json info;
    const std::string* content;
  } expected[] = {
      {"a.png", "m.image", {{"mimetype", "image/png"}, {"size", 5000}, {"w", 40}, {"h", 30}}, &png},
      {"b.pdf", "m.file", {{"mimetype", "application/pdf"}, {"size", 7000}}, &pdf},
      {"notes.txt", "m.file", {{"mimetype", "text/plain"}, {"size", 3000}}, &txt},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(items[i]["body"], expected[i].name);
    EXPECT_EQ(items[i]["itemtype"], expected[i].itemtype);
    EXPECT_EQ(items[i]["info"], expected[i].info);
    EXPECT_FALSE(items[i].contains("url"));
    EXPECT_EQ(download(bob, items[i])["sha256"], hex_sha256(*expected[i].content));
  }

  // Its caption edited: the peer gets the new caption with the same files, and our view shows it.
  const std::string gallery_id = gallery["event_id"];
  // The returned pointer points into the list passed in, so it may be used only while that list is
  // alive. This is why the later result of wait_items is kept in a variable.
  auto gallery_item = [&](const json& list) { return item_by_event(list, gallery_id); };
  // The edit names the gallery by its event id, so our own view must list it under that id first.
  wait_items(room, [&](const json& list) { return gallery_item(list) != nullptr; });
  auto edited = call("edit_message", {{"viewId", room},
                                      {"eventId", gallery_id},
                                      {"message", {{"body", "two *edited* words"}}},
                                      {"caption", true}});
  ASSERT_TRUE(edited.ok) << edited.text;
  // The replacing event carries a "* " before the new text as a fallback for clients that do not
  // understand edits. The text without that prefix is in m.new_content, checked below.
  auto edit = from_me({{"body", "* two *edited* words"}});
  EXPECT_TRUE(edit["encrypted"].get<bool>());
  EXPECT_EQ(edit["content"]["m.relates_to"], (json{{"rel_type", "m.replace"}, {"event_id", gallery_id}}));
  const json& replaced = edit["content"]["m.new_content"];
  EXPECT_EQ(replaced["msgtype"], "dm.filament.gallery");
  EXPECT_EQ(replaced["body"], "two *edited* words");
  EXPECT_EQ(replaced["formatted_body"], "two <em>edited</em> words");
  // The items are equal down to their file entries, so the edit refers to the uploads already made
  // and nothing is uploaded again.
  EXPECT_EQ(replaced["items"], items);
  auto shown = wait_items(room, [&](const json& list) {
    const json* g = gallery_item(list);
    // The default is a null value, so an item that has no caption yet compares unequal and the
    // wait continues instead of throwing.
    return g && (*g)["body"].value("caption", json()) == "two *edited* words";
  });
  ASSERT_TRUE(gallery_item(shown));
  EXPECT_EQ((*gallery_item(shown))["body"]["items"].size(), 3u);

  // One image, as a reply to the peer.
  const std::string hello = bob.call("send", {{"room_id", room}, {"body", "hello"}})["event_id"];
  const std::string jpeg = pattern_bytes(9000, 4);
  // The upper-case extension must still give image/jpeg, while the body keeps the name exactly as
  // written.
  sent = call("send_files", {{"viewId", room},
                             {"files", {{{"path", write("Photo.JPG", jpeg)}, {"width", 640}, {"height", 480}}}},
                             {"replyTo", hello}});
  ASSERT_TRUE(sent.ok) << sent.text;
  auto image = from_me({{"body", "Photo.JPG"}});
  EXPECT_EQ(image["content"]["msgtype"], "m.image");
  EXPECT_EQ(image["content"]["info"], (json{{"mimetype", "image/jpeg"}, {"size", 9000}, {"w", 640}, {"h", 480}}));
  EXPECT_EQ(image["content"]["m.relates_to"], (json{{"m.in_reply_to", {{"event_id", hello}}}}));
  EXPECT_EQ(download(bob, image["content"])["sha256"], hex_sha256(jpeg));

  // A recorded voice message: the page's 0..1 samples reach receivers as 0..1024.
  const std::string voice = pattern_bytes(12000, 5);
  sent = call("send_files", {{"viewId", room},
                             {"files", {{{"bytes", byte_array(voice)}, {"name", "Voice message.webm"},
                                         {"mime", "audio/webm"}, {"durationMs", 1500},
                                         {"waveform", {0, 0.25, 0.5, 1, 1.5, -0.2}}, {"voice", true}}}}});
  ASSERT_TRUE(sent.ok) << sent.text;
  auto audio = from_me({{"body", "Voice message.webm"}});
  const auto& c = audio["content"];
  EXPECT_EQ(c["msgtype"], "m.audio");
  EXPECT_EQ(c["info"], (json{{"mimetype", "audio/webm"}, {"size", 12000}, {"duration", 1500}}));
  // Samples are multiplied by 1024, so 0.25 gives 256 and 0.5 gives 512. Values outside the range
  // are clamped: 1.5 becomes 1024 and -0.2 becomes 0.
  EXPECT_EQ(c["org.matrix.msc1767.audio"], (json{{"duration", 1500}, {"waveform", {0, 256, 512, 1024, 1024, 0}}}));
  // An empty object is the whole marker; its presence is what sets a voice message apart from an
  // ordinary audio file.
  EXPECT_EQ(c["org.matrix.msc3245.voice"], json::object());
  EXPECT_EQ(download(bob, c)["sha256"], hex_sha256(voice));
}

TEST_F(SendMediaSynapseTest, FilesThatCannotBeSentAnswerWhyAndSendNothing) {
  sign_in();
  PeerProcess bob;
  auto b = testing::peer_login(bob, homeserver, "bob");
  const std::string room = encrypted_room_with(bob, b["user_id"]);
  const std::string present = write("present.txt", "here");
  const std::string missing = (data_dir / "files" / "missing.txt").string();
  auto huge = data_dir / "files" / "huge.bin";
  { std::ofstream(huge, std::ios::binary); }
  std::filesystem::resize_file(huge, 50ull * 1024 * 1024 + 1);  // one byte above the server's limit (sparse)

  // Some cases contain two problems to fix the order of the checks. The bad reply target comes
  // with an empty file list, yet the answer is about the target. In the lists that mix good and
  // bad files, one bad file refuses the whole message.
  const struct {
    const char* what;
    json args;
    std::string error;
  } cases[] = {
      {"no files", {{"files", json::array()}}, "no files"},
      {"a reply target checked first", {{"files", json::array()}, {"replyTo", "nope"}},
       "leading sigil is incorrect or missing"},
      {"neither path nor bytes", {{"files", {{{"name", "x.txt"}}}}}, "nothing to send"},
      {"the second of three missing", {{"files", {{{"path", present}}, {{"path", missing}}, {{"path", present}}}}},
       "couldn't read " + missing + ": No such file or directory"},
      {"a path wins over bytes", {{"files", {{{"path", missing}, {"bytes", {1, 2, 3}}}}}},
       "couldn't read " + missing + ": No such file or directory"},
      {"above the server's limit", {{"files", {{{"path", present}}, {{"path", huge.string()}}}}},
       "huge.bin is too large to send: it has 52428801 bytes and the server accepts at most 52428800"},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["viewId"] = room;
    auto answer = call("send_files", args);
    EXPECT_FALSE(answer.ok) << c.what;
    EXPECT_EQ(answer.text, c.error) << c.what;
  }
  // Checked after all the cases, so it also covers those in which a readable file came before the
  // bad one.
  EXPECT_TRUE(queue(room)->echoes().empty()) << "nothing was queued";
  auto staging = matrix::media::upload_staging_dir(*client());
  // The staging directory may not have been created at all, and is_empty would throw on a missing
  // path, so existence is tested first.
  EXPECT_TRUE(!std::filesystem::exists(staging) || std::filesystem::is_empty(staging)) << "nothing was staged";
  EXPECT_EQ(call("send_files", {{"viewId", "room:nowhere"}, {"files", json::array()}}).text,
            "This conversation isn't open")
      << "the view comes before the files";
}

// Holds every upload until released, then uploads as the session does.
struct HeldUploads {
  // Both fields are atomic because the test thread reads and writes them while the hook runs on
  // the client's executor.
  std::atomic<bool> held{true};
  std::atomic<int> entered{0};

  matrix::send::UploadHook hook() {
    // The coroutine keeps a pointer to this object, so the object must outlive every upload
    // started through the hook.
    return [this](std::shared_ptr<matrix::Client> client, std::string room_id, json upload,
                  json content) -> boost::asio::awaitable<json> {
      // Counting comes before the wait, so a test can tell that an upload has begun while it is
      // still being held.
      ++entered;
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      // Waiting on a timer suspends the coroutine without blocking its thread, so other work on
      // the executor goes on. A release is noticed within about 20 ms.
      while (held) {
        timer.expires_after(20ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      co_return co_await matrix::media::carry_attachment_upload(std::move(client), std::move(room_id),
                                                                std::move(upload), std::move(content));
    };
  }
};

TEST_F(SendMediaSynapseTest, CaptionOfAFileNotSentYetChangesWhatIsSent) {
  const std::string me = sign_in();
  PeerProcess bob;
  auto b = testing::peer_login(bob, homeserver, "bob");
  const std::string room = encrypted_room_with(bob, b["user_id"]);
  HeldUploads uploads;
  // The hook has to be in place before the first send, or that upload could finish before the test
  // looks at the queue.
  matrix::send::SendQueues::of(client())->set_upload_hook(uploads.hook());

  ASSERT_TRUE(call("send_files", {{"viewId", room}, {"files", {{{"path", write("first.txt", "one")}}}}}).ok);
  const std::string picture = pattern_bytes(4000, 7);
  ASSERT_TRUE(call("send_files", {{"viewId", room},
                                  {"files", {{{"path", write("second.png", picture)}}}},
                                  {"caption", "old caption"}})
                  .ok);
  for (int i = 0; i < 200 && uploads.entered == 0; ++i) std::this_thread::sleep_for(20ms);
  // The loop above waits about four seconds for the first upload to start. A count of exactly one
  // also shows that the queue does not start the second upload while the first is held.
  ASSERT_EQ(uploads.entered, 1) << "the first file is being uploaded, the second waits";
  auto echoes = queue(room)->echoes();
  ASSERT_EQ(echoes.size(), 2u);
  // Echoes are listed in sending order. Neither message has an event id yet, so edit_message is
  // given these transaction ids in its place.
  const std::string uploading = echoes[0].transaction_id, waiting = echoes[1].transaction_id;
  auto edit = [&](const std::string& item, const std::string& body, bool caption) {
    return call("edit_message", {{"viewId", room}, {"eventId", item}, {"message", {{"body", body}}}, {"caption", caption}});
  };

  EXPECT_EQ(edit(uploading, "too late", true).text, "The caption can be changed once the file is sent");
  EXPECT_EQ(edit(waiting, "a text instead", false).text, "Only the caption of a file can be changed before it is sent");
  auto changed = edit(waiting, "new **caption**", true);
  ASSERT_TRUE(changed.ok) << changed.text;
  EXPECT_EQ(queue(room)->request(waiting)->content["body"], "new **caption**") << "the echo shows the new caption";

  uploads.held = false;
  // Only the second file has a caption, so looking for that word cannot match the first one, whose
  // body is its file name. Both the old and the new caption would match, which leaves the checks
  // below to tell them apart.
  auto second = bob.call("wait_message", {{"room_id", room}, {"sender", me}, {"contains", "caption"}, {"timeout_ms", 60000}});
  EXPECT_EQ(second["content"]["body"], "new **caption**");
  EXPECT_EQ(second["content"]["formatted_body"], "new <strong>caption</strong>");
  // With a caption in the body, the file's name needs a field of its own.
  EXPECT_EQ(second["content"]["filename"], "second.png");
  EXPECT_FALSE(second["content"].contains("m.relates_to")) << "the message itself changed; no edit follows it";
  EXPECT_EQ(download(bob, second["content"])["sha256"], hex_sha256(picture));
  // The refused edit left no trace: the first file arrives with its name as the body. Waiting for
  // it also means both held uploads are done before the hook's object goes away.
  bob.call("wait_message", {{"room_id", room}, {"sender", me}, {"body", "first.txt"}, {"timeout_ms", 60000}});
}

TEST_F(SendMediaSynapseTest, StaticLocationArrivesWithTheExactContent) {
  const std::string me = sign_in();
  PeerProcess bob;
  auto b = testing::peer_login(bob, homeserver, "bob");
  const std::string room = encrypted_room_with(bob, b["user_id"]);

  ASSERT_TRUE(call("send_location", {{"viewId", room}, {"lat", -33.8688}, {"lon", 151.2093}, {"accuracy", 12.5}}).ok);
  auto plain = bob.call("wait_message", {{"room_id", room}, {"sender", me}, {"body", "Location: -33.86880, 151.20930"}});
  EXPECT_TRUE(plain["encrypted"].get<bool>());
  // The content is compared whole, so extra keys fail. The readable text has five decimals and the
  // URI six, and an accuracy of 12.5 becomes the whole number 12.
  EXPECT_EQ(plain["content"], (json{{"msgtype", "m.location"},
                                    {"body", "Location: -33.86880, 151.20930"},
                                    {"geo_uri", "geo:-33.868800,151.209300;u=12"},
                                    {"org.matrix.msc1767.text", "Location: -33.86880, 151.20930"},
                                    {"org.matrix.msc3488.location", {{"uri", "geo:-33.868800,151.209300;u=12"}}},
                                    {"org.matrix.msc3488.asset", {{"type", "m.self"}}}}));

  // An integer position, no accuracy, and an empty description: the body is the description.
  ASSERT_TRUE(call("send_location", {{"viewId", room}, {"lat", 10}, {"lon", 20}, {"accuracy", nullptr},
                                     {"description", ""}})
                  .ok);
  // The body is empty here and says nothing about the event, so the peer looks for the URI
  // instead. Without an accuracy the URI has no u parameter.
  auto described = bob.call("wait_message", {{"room_id", room}, {"sender", me},
                                             {"content_has", {{"geo_uri", "geo:10.000000,20.000000"}}}});
  // An empty description is still a description: it replaces the generated text and appears in the
  // location object, whereas the first message, sent without one, has no such key.
  EXPECT_EQ(described["content"], (json{{"msgtype", "m.location"},
                                        {"body", ""},
                                        {"geo_uri", "geo:10.000000,20.000000"},
                                        {"org.matrix.msc1767.text", ""},
                                        {"org.matrix.msc3488.location", {{"uri", "geo:10.000000,20.000000"}, {"description", ""}}},
                                        {"org.matrix.msc3488.asset", {{"type", "m.self"}}}}));
}

TEST_F(SendMediaSynapseTest, LiveLocationStartTwoUpdatesStopAndStopAtSignOut) {
  const std::string me = sign_in();
  PeerProcess bob;
  auto b = testing::peer_login(bob, homeserver, "bob");
  const std::string room = encrypted_room_with(bob, b["user_id"]);
  const std::string info_type(matrix::room::kBeaconInfoType);

  // A week is 7 × 24 × 60 = 10080 minutes, so this is the first value over the limit. The refusal
  // must also leave no entry in the list of sharing rooms.
  EXPECT_EQ(call("start_live_location", {{"roomId", room}, {"minutes", 10081}}).text,
            "a live location can be shared for at most a week (10080 minutes)");
  EXPECT_EQ(call("live_location_rooms").text, "[]");

  ASSERT_TRUE(call("start_live_location", {{"roomId", room}, {"minutes", 15}}).ok);
  auto started = bob.call("wait_message", {{"room_id", room}, {"type", info_type}, {"sender", me},
                                           {"content_has", {{"live", true}}}});
  EXPECT_EQ(started["state_key"], me);
  // The timeout is in milliseconds: 15 × 60 × 1000 = 900000.
  EXPECT_EQ(started["content"]["timeout"], 900000);
  EXPECT_EQ(started["content"]["description"], "Live location");
  EXPECT_EQ(call("live_location_rooms").value(), json::array({room}));

  auto first = call("update_live_location", {{"roomId", room}, {"lat", 52.52}, {"lon", 13.405}});
  ASSERT_TRUE(first.ok) << first.text;
  ASSERT_TRUE(call("update_live_location", {{"roomId", room}, {"lat", 52.53}, {"lon", 13.41}, {"accuracy", 12.5}}).ok);
  for (const char* uri : {"geo:52.520000,13.405000", "geo:52.530000,13.410000;u=12"}) {
    auto beacon = bob.call("wait_message", {{"room_id", room}, {"type", matrix::room::kBeaconType}, {"sender", me},
                                            {"content_has", {{"org.matrix.msc3488.location", {{"uri", uri}}}}}});
    EXPECT_TRUE(beacon["encrypted"].get<bool>());
    // Both positions refer to the event that started the share, which is how a receiver assigns
    // them to it.
    EXPECT_EQ(beacon["content"]["m.relates_to"]["event_id"], started["event_id"]);
  }

  ASSERT_TRUE(call("stop_live_location", {{"roomId", room}}).ok);
  auto stopped = bob.call("wait_message", {{"room_id", room}, {"type", info_type}, {"sender", me},
                                           {"content_has", {{"live", false}}}});
  // The stop repeats the start's timestamp, so it ends the same share instead of describing a new
  // one.
  EXPECT_EQ(stopped["content"]["org.matrix.msc3488.ts"], started["content"]["org.matrix.msc3488.ts"]);
  EXPECT_EQ(call("live_location_rooms").text, "[]");
  EXPECT_EQ(call("stop_live_location", {{"roomId", room}}).text, "the live location share in this room has ended");
  EXPECT_EQ(call("update_live_location", {{"roomId", room}, {"lat", 1}, {"lon", 2}}).text,
            "the live location share in this room has ended");

  // A share left running is stopped when the user signs out, before the server sign-out.
  ASSERT_TRUE(call("start_live_location", {{"roomId", room}, {"minutes", 60}}).ok);
  // The one-hour timeout, 60 × 60 × 1000 = 3600000, tells this share apart from the earlier one of
  // 900000 in the same room. The wait for its end below needs the same condition, since the first
  // share's stop event also has live set to false.
  auto again = bob.call("wait_message", {{"room_id", room}, {"type", info_type}, {"sender", me},
                                         {"content_has", {{"live", true}, {"timeout", 3600000}}}});
  ASSERT_TRUE(call("logout").ok);
  auto ended = bob.call("wait_message", {{"room_id", room}, {"type", info_type}, {"sender", me},
                                         {"content_has", {{"live", false}, {"timeout", 3600000}}}});
  EXPECT_EQ(ended["content"]["org.matrix.msc3488.ts"], again["content"]["org.matrix.msc3488.ts"]);
}

TEST_F(SendMediaSynapseTest, ZeroMinuteShareEndsAtOnce) {
  const std::string me = sign_in();
  PeerProcess bob;
  auto b = testing::peer_login(bob, homeserver, "bob");
  const std::string room = encrypted_room_with(bob, b["user_id"]);
  ASSERT_TRUE(call("start_live_location", {{"roomId", room}, {"minutes", 0}}).ok);
  // The timer fires at once and stops the share on the server.
  bob.call("wait_message", {{"room_id", room}, {"type", matrix::room::kBeaconInfoType}, {"sender", me},
                            {"content_has", {{"live", false}, {"timeout", 0}}}});
  // The peer has seen the stop by now, so this update meets an ended share and gets the same
  // answer as after an explicit stop.
  EXPECT_EQ(call("update_live_location", {{"roomId", room}, {"lat", 1}, {"lon", 2}}).text,
            "the live location share in this room has ended");
  // An explicit stop removes the room from this list, but a share that runs out stays in it even
  // though updates are refused.
  EXPECT_EQ(call("live_location_rooms").value(), json::array({room})) << "expiry leaves the entry";
}

}  // namespace
}  // namespace velto
