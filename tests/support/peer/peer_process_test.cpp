/*
 * Checks that a peer process carries out commands and that refusals come back as PeerError. The
 * first test needs no homeserver; the second is skipped unless VELTO_TEST_HOMESERVER is set. There
 * both peers log in, one invites the other, and a message is sent while the receiver's wait is
 * already pending.
 */
#include "tests/support/peer/peer_process.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using velto::testing::PeerError;
using velto::testing::PeerProcess;

// Two random numbers after the prefix make a clash with users left by earlier runs on the same
// homeserver unlikely.
std::string fresh(const std::string& prefix) {
  std::random_device rd;
  return prefix + "-" + std::to_string(rd()) + std::to_string(rd());
}

TEST(PeerProcess, RefusalsArriveAsErrorsWithoutAServer) {
  PeerProcess peer;
  try {
    peer.call("send", {{"room_id", "!x:localhost"}, {"body", "x"}});
    FAIL() << "send before login succeeded";
  } catch (const PeerError& e) {
    EXPECT_STREQ(e.what(), "send: not logged in");
    // An empty errcode tells this refusal from one by the homeserver, which carries a code such as
    // M_FORBIDDEN.
    EXPECT_EQ(e.errcode, "");
  }
  EXPECT_THROW(peer.call("no_such_command"), PeerError);
}

TEST(PeerProcess, TwoPeersExchangeAnEncryptedMessageWhileOneWaits) {
  const char* hs = std::getenv("VELTO_TEST_HOMESERVER");
  if (!hs) GTEST_SKIP() << "VELTO_TEST_HOMESERVER is not set";
  PeerProcess alice, bob;
  auto a = alice.call("login", {{"base_url", hs}, {"user", fresh("alice")}, {"password", "pw-a"}});
  auto b = bob.call("login", {{"base_url", hs}, {"user", fresh("bob")}, {"password", "pw-b"}});
  // The invite needs the user_id from bob's login reply, so both logins come before it.
  auto room = alice.call("create_room", {{"invite", {b["user_id"]}}})["room_id"].get<std::string>();
  bob.call("join", {{"room_id", room}});

  // Waiting and acting overlap: the wait is sent first, its reply read after the send.
  int waiting = bob.send_request("wait_message", {{"room_id", room}, {"body", "over the wire"}});
  auto sent = alice.call("send", {{"room_id", room}, {"body", "over the wire"}});
  auto got = bob.await_reply(waiting);
  EXPECT_EQ(got["event_id"], sent["event_id"]);
  EXPECT_EQ(got["sender"], a["user_id"]);
  EXPECT_EQ(got["encrypted"], true);

  // The homeserver's refusal reaches the test with its errcode and status.
  auto closed = alice.call("create_room", {{"encrypted", false}})["room_id"];
  try {
    bob.call("join", {{"room_id", closed}});
    FAIL() << "joining a private room without an invite succeeded";
  } catch (const PeerError& e) {
    EXPECT_EQ(e.errcode, "M_FORBIDDEN");
    EXPECT_EQ(e.http_status, 403);
  }
}

}  // namespace
