// Files, link previews and live locations through the command dispatcher and the media layer,
// against the real test homeserver, with an independent client (the test peer) on the other side
// of an encrypted room decrypting what arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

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
#include "runtime/executor.hpp"
#include "src/core/credential_store.hpp"
#include "src/core/stored_session.hpp"
#include "src/core/engine.hpp"
#include "src/lib/commands.hpp"
#include "src/lib/test_app.hpp"
#include "src/media/media_key.hpp"
#include "tests/support/peer/peer_process.hpp"

namespace velto {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::PeerProcess;

class NoCredentialStore : public CredentialStore {
 public:
  bool set(const std::string&, const std::string&, const std::string&) override { return false; }
  std::optional<std::string> get(const std::string&, const std::string&) override { return std::nullopt; }
  bool remove(const std::string&, const std::string&) override { return false; }
};

struct Answer {
  bool ok;
  std::string text;
  json value() const { return json::parse(text); }
};

// Deterministic bytes of any length.
std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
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
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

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

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SendMediaSynapseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hs = matrix::testing::test_homeserver();
    if (!hs) GTEST_SKIP() << "VELTO_TEST_HOMESERVER is not set";
    homeserver = *hs;
    set_credential_store(std::make_shared<NoCredentialStore>());
    data_dir = std::filesystem::temp_directory_path() / ("velto-sendmedia-" + matrix::testing::random_suffix());
    std::filesystem::create_directories(data_dir / "files");
    engine = engine_new(&app, data_dir);
  }
  void TearDown() override {
    if (engine && signed_in) call("logout");
    engine.reset();
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
  }

  Answer call(const std::string& name, json payload = json::object()) {
    std::promise<Answer> answer;
    bool handled = dispatch(app, engine, CommandCall{name, payload},
                            [&](bool ok, std::string text) { answer.set_value({ok, std::move(text)}); });
    if (!handled) return {false, "Command " + name + " not found"};
    auto future = answer.get_future();
    if (future.wait_for(120s) != std::future_status::ready) return {false, "timed out"};
    return future.get();
  }

  std::string sign_in() {
    auto client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(homeserver));
    auto user = runtime::block_on(matrix::testing::register_user(client->http(), client->homeserver(), "velto"));
    auto in = call("login_password", {{"server", homeserver}, {"user", user.localpart}, {"password", user.password}});
    EXPECT_TRUE(in.ok) << in.text;
    signed_in = in.ok;
    return user.user_id;
  }

  std::shared_ptr<matrix::Client> client() { return runtime::block_on(current_client(*engine)); }

  // An encrypted room of ours with the peer in it, known to our client.
  std::string encrypted_room_with(PeerProcess& peer, const std::string& peer_user) {
    matrix::room::CreateRoomRequest create;
    create.preset = "private_chat";
    create.invite = {peer_user};
    create.initial_state = {matrix::room::encryption_initial_state()};
    auto c = client();
    auto room = runtime::block_on(matrix::room::create_room(*c, create));
    peer.call("join", {{"room_id", room}});
    for (int i = 0; i < 300; ++i) {
      auto known = runtime::block_on(matrix::room::known_room(c, room));
      if (known && known->membership == matrix::store::Membership::joined && known->encrypted) return room;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the room did not sync";
    return room;
  }

  std::string write(const std::string& name, const std::string& content) {
    auto path = data_dir / "files" / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  testing::RecordingApp app;
  std::string homeserver;
  std::filesystem::path data_dir;
  std::shared_ptr<Engine> engine;
  bool signed_in = false;
};

TEST_F(SendMediaSynapseTest, LinkPreviewOfALoopbackPageAndSavingItsImage) {
  sign_in();
  // A real 8×8 image: the server makes thumbnails of the page's image.
  const std::string png = from_hex(
      "89504e470d0a1a0a0000000d49484452000000080000000808020000004b6d29dc0000006c49444154789c15cd41150051"
      "084251a3188528467951884214a2cc1f975c0ece0c3b68b881c143860e33cb2e5a6e61f192a5fb40ac903881b088a81e1c"
      "7be8b883c3478ede837fe0555ff89f21d0f76ecc1a99f31fdbc4d40fc20685cb5f7648681e942d2ad77fc225a5e503c67b"
      "58019f57de740000000049454e44ae426082");
  std::string base;
  matrix::testing::MockHttpServer site([&](const matrix::testing::MockRequest& request) {
    matrix::testing::MockReply reply;
    if (request.target == "/image.png") {
      reply.content_type = "image/png";
      reply.body = png;
    } else {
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
  EXPECT_EQ(preview.text.substr(0, 8), "{\"url\":\"") << "keys in the documented order";
  EXPECT_EQ(record["url"], url);
  EXPECT_EQ(record["title"], "A small test page");
  EXPECT_EQ(record["description"], "Served on loopback.");
  EXPECT_EQ(record["site"], "Loopback");
  ASSERT_TRUE(record["image"].is_string()) << preview.text;
  EXPECT_EQ(record["image"].get<std::string>().size(), 16u);

  // The image the server stored is saved whole; an existing file is replaced.
  auto saved = data_dir / "files" / "saved.png";
  std::ofstream(saved) << std::string(5000, 'x');
  auto save = call("save_media", {{"token", record["image"]}, {"path", saved.string()}});
  ASSERT_TRUE(save.ok) << save.text;
  EXPECT_TRUE(read_file(saved) == png);

  EXPECT_EQ(call("save_media", {{"token", record["image"]}, {"path", (data_dir / "nope" / "x.png").string()}}).text,
            "No such file or directory");
  EXPECT_EQ(call("save_media", {{"token", "0000000000000000"}, {"path", saved.string()}}).text, "unknown media");

  // A page the server cannot fetch is the server's refusal.
  auto refused = call("link_preview", {{"url", "http://10.255.255.1/"}});
  EXPECT_FALSE(refused.ok);
}

TEST_F(SendMediaSynapseTest, LargeEncryptedFileStreamsUpAndDecryptsAtThePeer) {
  const std::string me = sign_in();
  PeerProcess bob;
  auto b = bob.call("login", {{"base_url", homeserver}, {"user", "bob_" + matrix::testing::random_suffix()},
                              {"password", "pw bob"}});
  const std::string room = encrypted_room_with(bob, b["user_id"]);
  auto c = client();

  // The server's limit is read before anything is: a file above it is refused unread.
  auto limit = runtime::block_on(matrix::media::fetch_upload_size_limit(c));
  ASSERT_EQ(limit, std::optional<std::uint64_t>(50ull * 1024 * 1024));
  auto sparse = data_dir / "files" / "huge.bin";
  { std::ofstream(sparse, std::ios::binary); }
  std::filesystem::resize_file(sparse, *limit + 1);
  matrix::media::UploadSource huge{sparse, nullptr};
  EXPECT_THROW(matrix::media::check_upload_size("huge.bin", matrix::media::upload_source_size(huge), limit),
               matrix::Error);

  // 20 MB, staged encrypted chunk by chunk, then carried as the send queue carries a file
  // message: uploaded from the staged copy, and the event's content made.
  const std::string content = pattern_bytes(20 * 1024 * 1024, 20);
  auto path = write("big.bin", content);
  auto staged = matrix::media::stage_upload({std::filesystem::path(path), nullptr}, "big.bin", "application/octet-stream",
                                            true, matrix::media::upload_staging_dir(*c), matrix::crypto::system_random());
  std::vector<matrix::media::AttachmentPlan> plans{
      {staged, "application/octet-stream", matrix::room::build_attachment_info({}, "application", staged.size)}};
  auto event = runtime::block_on(matrix::media::carry_attachment_upload(
      c, room, matrix::media::attachment_upload_record(plans, std::nullopt),
      matrix::media::attachment_echo_content(plans, std::nullopt)));
  EXPECT_FALSE(std::filesystem::exists(staged.file)) << "the staged copy goes once uploaded";
  matrix::room::UploadedFile file{"big.bin", "application/octet-stream",
                                  matrix::media::encrypted_file_from_json(event.at("file")), plans[0].info};
  runtime::block_on(matrix::room::send_event(c, room, "m.room.message", event, matrix::room::make_transaction_id()));

  auto got = bob.call("wait_message", {{"room_id", room}, {"body", "big.bin"}, {"timeout_ms", 60000}});
  EXPECT_TRUE(got["encrypted"].get<bool>());
  EXPECT_FALSE(got["content"].contains("url")) << "an encrypted room gets no plain content URI";
  EXPECT_EQ(got["content"]["info"]["size"], content.size());
  auto downloaded = bob.call("download_media", {{"file", got["content"]["file"]}, {"timeout_ms", 60000}});
  EXPECT_EQ(downloaded["size"], content.size());
  EXPECT_EQ(downloaded["sha256"], hex_sha256(content));

  // Saving the same media on our side decrypts it to the original.
  auto key = register_media_source(file.source);
  auto saved = data_dir / "files" / "saved.bin";
  auto save = call("save_media", {{"token", key}, {"path", saved.string()}});
  ASSERT_TRUE(save.ok) << save.text;
  EXPECT_EQ(hex_sha256(read_file(saved)), hex_sha256(content));
}

TEST_F(SendMediaSynapseTest, LiveLocationStartTwoUpdatesStopAndStopAtSignOut) {
  const std::string me = sign_in();
  PeerProcess bob;
  auto b = bob.call("login", {{"base_url", homeserver}, {"user", "bob_" + matrix::testing::random_suffix()},
                              {"password", "pw bob"}});
  const std::string room = encrypted_room_with(bob, b["user_id"]);
  const std::string info_type(matrix::room::kBeaconInfoType);

  EXPECT_EQ(call("start_live_location", {{"roomId", room}, {"minutes", 10081}}).text,
            "a live location can be shared for at most a week (10080 minutes)");
  EXPECT_EQ(call("live_location_rooms").text, "[]");

  ASSERT_TRUE(call("start_live_location", {{"roomId", room}, {"minutes", 15}}).ok);
  auto started = bob.call("wait_message", {{"room_id", room}, {"type", info_type}, {"sender", me},
                                           {"content_has", {{"live", true}}}});
  EXPECT_EQ(started["state_key"], me);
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
    EXPECT_EQ(beacon["content"]["m.relates_to"]["event_id"], started["event_id"]);
  }

  ASSERT_TRUE(call("stop_live_location", {{"roomId", room}}).ok);
  auto stopped = bob.call("wait_message", {{"room_id", room}, {"type", info_type}, {"sender", me},
                                           {"content_has", {{"live", false}}}});
  EXPECT_EQ(stopped["content"]["org.matrix.msc3488.ts"], started["content"]["org.matrix.msc3488.ts"]);
  EXPECT_EQ(call("live_location_rooms").text, "[]");
  EXPECT_EQ(call("stop_live_location", {{"roomId", room}}).text, "the live location share in this room has ended");
  EXPECT_EQ(call("update_live_location", {{"roomId", room}, {"lat", 1}, {"lon", 2}}).text,
            "the live location share in this room has ended");

  // A share left running is stopped when the user signs out, before the server sign-out.
  ASSERT_TRUE(call("start_live_location", {{"roomId", room}, {"minutes", 60}}).ok);
  auto again = bob.call("wait_message", {{"room_id", room}, {"type", info_type}, {"sender", me},
                                         {"content_has", {{"live", true}, {"timeout", 3600000}}}});
  ASSERT_TRUE(call("logout").ok);
  signed_in = false;
  auto ended = bob.call("wait_message", {{"room_id", room}, {"type", info_type}, {"sender", me},
                                         {"content_has", {{"live", false}, {"timeout", 3600000}}}});
  EXPECT_EQ(ended["content"]["org.matrix.msc3488.ts"], again["content"]["org.matrix.msc3488.ts"]);
}

TEST_F(SendMediaSynapseTest, ZeroMinuteShareEndsAtOnce) {
  const std::string me = sign_in();
  PeerProcess bob;
  auto b = bob.call("login", {{"base_url", homeserver}, {"user", "bob_" + matrix::testing::random_suffix()},
                              {"password", "pw bob"}});
  const std::string room = encrypted_room_with(bob, b["user_id"]);
  ASSERT_TRUE(call("start_live_location", {{"roomId", room}, {"minutes", 0}}).ok);
  // The timer fires at once and stops the share on the server.
  bob.call("wait_message", {{"room_id", room}, {"type", matrix::room::kBeaconInfoType}, {"sender", me},
                            {"content_has", {{"live", false}, {"timeout", 0}}}});
  EXPECT_EQ(call("update_live_location", {{"roomId", room}, {"lat", 1}, {"lon", 2}}).text,
            "the live location share in this room has ended");
  EXPECT_EQ(call("live_location_rooms").value(), json::array({room})) << "expiry leaves the entry";
}

}  // namespace
}  // namespace velto
