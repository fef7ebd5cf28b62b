// Two peers against the test homeserver: the encrypted path the C++ tests rely on works end to end.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { Peer } from "./peer-client.mjs";

const homeserver = process.env.VELTO_TEST_HOMESERVER;
const skip = homeserver ? false : "VELTO_TEST_HOMESERVER is not set";
const peers = [];

function freshUser(prefix) {
  return `${prefix}-${randomBytes(6).toString("hex")}`;
}

async function loggedInPeer(prefix) {
  const peer = new Peer();
  peers.push(peer);
  const me = await peer.request("login", { base_url: homeserver, user: freshUser(prefix), password: "pw-" + randomBytes(8).toString("hex") });
  return { peer, me };
}

after(async () => {
  await Promise.all(peers.map((p) => p.close()));
});

test("an encrypted message from one peer is decrypted by the other", { skip, timeout: 120000 }, async () => {
  const [{ peer: a }, { peer: b, me: bob }] = await Promise.all([loggedInPeer("alice"), loggedInPeer("bob")]);

  const { room_id } = await a.request("create_room", { name: "secret", encrypted: true, invite: [bob.user_id] });
  await b.request("wait_invite", { room_id });
  await b.request("join", { room_id });

  const body = "hello " + randomBytes(4).toString("hex");
  const { event_id } = await a.request("send", { room_id, body });
  const got = await b.request("wait_message", { room_id, body, timeout_ms: 30000 });

  assert.equal(got.event_id, event_id);
  assert.equal(got.encrypted, true, "the message went out encrypted");
  assert.equal(got.content.body, body);
  assert.deepEqual((await b.request("undecryptable", { room_id })).events, []);
});

test("a message sent before a device joined is reported undecryptable with its reason", { skip, timeout: 120000 }, async () => {
  const { peer: a } = await loggedInPeer("carol");
  const { room_id } = await a.request("create_room", { encrypted: true, history_visibility: "shared" });
  const { event_id } = await a.request("send", { room_id, body: "before you came" });

  // Invited only afterwards: the room key was never shared with this user's device.
  const { peer: b, me: bob } = await loggedInPeer("dave");
  await a.request("invite", { room_id, user_id: bob.user_id });
  await b.request("join", { room_id });
  const failed = await b.request("wait_undecryptable", { room_id, event_id, timeout_ms: 30000 });
  assert.equal(failed.event_id, event_id);
  assert.match(failed.reason, /^[A-Z_]+$/);
});

test("a second device restores the key backup and verifies the first by emoji", { skip, timeout: 120000 }, async () => {
  const user = freshUser("erin");
  const password = "pw-" + randomBytes(8).toString("hex");
  const first = new Peer();
  const second = new Peer();
  peers.push(first, second);
  const one = await first.request("login", { base_url: homeserver, user, password });

  const cs = await first.request("bootstrap_cross_signing", {});
  assert.equal(cs.ready, true);
  const backup = await first.request("setup_key_backup", { passphrase: "correct horse battery staple" });
  assert.match(backup.recovery_key, /^(\w{4} ){11}\w{4}$/);
  const { room_id } = await first.request("create_room", { encrypted: true });
  await first.request("send", { room_id, body: "kept in the backup" });
  const status = await first.request("wait_backup", { count: 1, timeout_ms: 30000 });
  assert.equal(status.server_version, backup.backup_version);

  const two = await second.request("login", { base_url: homeserver, user, password });
  // Before the restore the new device has no key for the earlier message.
  await second.request("wait_undecryptable", { room_id, timeout_ms: 30000 });
  const restored = await second.request("restore_key_backup", { passphrase: "correct horse battery staple" });
  assert.ok(restored.imported >= 1, `imported ${restored.imported} keys`);
  const msg = await second.request("wait_message", { room_id, body: "kept in the backup", timeout_ms: 30000 });
  assert.equal(msg.encrypted, true);

  await first.request("wait_device", { user_id: one.user_id, device_id: two.device_id });
  const asked = await second.request("request_verification", {});
  const incoming = await first.request("wait_verification_request", { user_id: one.user_id, timeout_ms: 30000 });
  assert.equal(incoming.transaction_id, asked.transaction_id);
  await first.request("accept_verification", { verification_id: incoming.verification_id });
  await second.request("start_sas", { verification_id: asked.verification_id });
  const [sasOne, sasTwo] = await Promise.all([
    first.request("wait_sas", { verification_id: incoming.verification_id }),
    second.request("wait_sas", { verification_id: asked.verification_id }),
  ]);
  assert.equal(sasOne.emojis.length, 7);
  assert.deepEqual(sasOne.emojis, sasTwo.emojis);
  await Promise.all([
    first.request("confirm_sas", { verification_id: incoming.verification_id }),
    second.request("confirm_sas", { verification_id: asked.verification_id }),
  ]);
  const done = await first.request("wait_verification_done", { verification_id: incoming.verification_id });
  assert.equal(done.phase, "done");
  const trust = await first.request("verification_status", { user_id: one.user_id, device_id: two.device_id });
  assert.equal(trust.device.verified, true);
});

test("an emoji mismatch cancels the verification on both sides", { skip, timeout: 120000 }, async () => {
  const user = freshUser("frank");
  const password = "pw-" + randomBytes(8).toString("hex");
  const first = new Peer();
  const second = new Peer();
  peers.push(first, second);
  const one = await first.request("login", { base_url: homeserver, user, password });
  await first.request("bootstrap_cross_signing", {});
  const two = await second.request("login", { base_url: homeserver, user, password });

  // The receiving device drops requests from devices it does not know yet.
  await second.request("wait_device", { user_id: one.user_id, device_id: one.device_id });
  const asked = await first.request("request_verification", { user_id: one.user_id, device_id: two.device_id });
  const incoming = await second.request("wait_verification_request", { timeout_ms: 30000 });
  await second.request("accept_verification", { verification_id: incoming.verification_id });
  await first.request("start_sas", { verification_id: asked.verification_id });
  await Promise.all([
    first.request("wait_sas", { verification_id: asked.verification_id }),
    second.request("wait_sas", { verification_id: incoming.verification_id }),
  ]);
  await second.request("confirm_sas", { verification_id: incoming.verification_id, match: false });
  const [a, b] = await Promise.all([
    first.request("wait_verification_done", { verification_id: asked.verification_id }),
    second.request("wait_verification_done", { verification_id: incoming.verification_id }),
  ]);
  assert.equal(a.phase, "cancelled");
  assert.equal(b.phase, "cancelled");
  assert.equal(a.cancellation_code, "m.mismatched_sas");
  const trust = await first.request("verification_status", { user_id: one.user_id, device_id: two.device_id });
  assert.equal(trust.device.verified, false);
});

test("bad requests get an error reply with their id", { timeout: 30000 }, async () => {
  const peer = new Peer();
  peers.push(peer);
  await assert.rejects(peer.request("no_such_command"), /unknown command "no_such_command"/);
  await assert.rejects(peer.request("send", { room_id: "!x:localhost", body: "x" }), /not logged in/);
  await assert.rejects(peer.request("login", { base_url: "http://127.0.0.1:9" }), /missing parameter "user"/);
});
