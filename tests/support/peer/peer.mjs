// A second Matrix client for the integration tests: one process is one signed-in device.
// Driven over stdin/stdout, one JSON object per line (see README.md):
//   request  {"id": 1, "cmd": "login", ...params}
//   reply    {"id": 1, "ok": true, "result": {...}}  or  {"id": 1, "ok": false, "error": "...", "errcode": "..."}
//   event    {"event": "message", ...}               (asynchronous notifications, no id)
// Requests run concurrently; replies come in completion order and carry the request's id.
import util from "node:util";
import readline from "node:readline";

// stdout carries the protocol only. The library's own log lines go to stderr when asked for with
// VELTO_PEER_LOG=warn or =debug; the peer's own failure reports always do.
const level = process.env.VELTO_PEER_LOG ?? "";
const toStderr = (...args) => process.stderr.write(util.format(...args) + "\n");
const quiet = () => {};
const libDebug = level === "debug" ? toStderr : quiet;
const libWarn = level === "debug" || level === "warn" ? toStderr : quiet;
console.log = libDebug;
console.info = libDebug;
console.debug = libDebug;
console.trace = libDebug;
console.warn = libWarn;
console.error = libWarn;
const report = toStderr;

await import("fake-indexeddb/auto");
const sdk = await import("matrix-js-sdk");
const cryptoApi = await import("matrix-js-sdk/lib/crypto-api/index.js");

const { ClientEvent, RoomEvent, MatrixEventEvent, SyncState } = sdk;
const { CryptoEvent, VerificationPhase, VerificationRequestEvent, VerifierEvent } = cryptoApi;

function send(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

function emit(event, fields) {
  send({ event, ...fields });
}

class RequestError extends Error {}

function required(params, name) {
  const v = params[name];
  if (v === undefined || v === null || v === "") throw new RequestError(`missing parameter "${name}"`);
  return v;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` until it returns something other than undefined/false, or fails after timeoutMs.
async function until(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v !== undefined && v !== false && v !== null) return v;
    if (Date.now() >= deadline) throw new RequestError(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(50);
  }
}

const state = {
  client: null,
  crypto: null,
  baseUrl: null,
  userId: null,
  password: null,
  // event id -> record of every timeline event seen, decrypted when possible
  events: new Map(),
  // secret-storage key in use: {keyId?, privateKey}
  ssKey: null,
  verifications: new Map(),
  nextVerification: 1,
};

function timeoutOf(params, fallback = 30000) {
  const t = params.timeout_ms ?? fallback;
  if (typeof t !== "number" || t < 0) throw new RequestError(`"timeout_ms" must be a non-negative number`);
  return t;
}

function client() {
  if (!state.client) throw new RequestError("not logged in");
  return state.client;
}

function eventRecord(ev) {
  const rec = {
    room_id: ev.getRoomId(),
    event_id: ev.getId(),
    sender: ev.getSender(),
    type: ev.getType(),
    state_key: ev.getStateKey(),
    content: ev.getContent(),
    encrypted: ev.isEncrypted(),
    origin_server_ts: ev.getTs(),
  };
  if (ev.isDecryptionFailure()) {
    rec.undecryptable = true;
    rec.reason = ev.decryptionFailureReason;
  }
  return rec;
}

function noteEvent(ev) {
  if (!ev.getId() || ev.getId().startsWith("~")) return; // local echo
  if (ev.isBeingDecrypted() || ev.shouldAttemptDecryption()) return; // reported once decrypted
  const rec = eventRecord(ev);
  const known = state.events.get(rec.event_id);
  state.events.set(rec.event_id, { rec, ev });
  if (!known || known.rec.undecryptable !== rec.undecryptable) {
    emit(rec.undecryptable ? "undecryptable" : "timeline", { ...rec, content: rec.undecryptable ? undefined : rec.content });
  }
}

function matchMessage(rec, params) {
  if (rec.undecryptable) return false;
  if (params.room_id && rec.room_id !== params.room_id) return false;
  if (rec.type !== (params.type ?? "m.room.message")) return false;
  if (params.sender && rec.sender !== params.sender) return false;
  if (params.body !== undefined && rec.content.body !== params.body) return false;
  if (params.contains !== undefined && !(typeof rec.content.body === "string" && rec.content.body.includes(params.contains))) return false;
  if (params.content_has !== undefined) {
    for (const [key, value] of Object.entries(params.content_has)) {
      if (JSON.stringify(rec.content[key]) !== JSON.stringify(value)) return false;
    }
  }
  return true;
}

async function withEncryptionInfo(entry) {
  const out = { ...entry.rec };
  if (entry.rec.encrypted && state.crypto) {
    const info = await state.crypto.getEncryptionInfoForEvent(entry.ev);
    if (info) {
      out.shield = {
        colour: cryptoApi.EventShieldColour[info.shieldColour],
        reason: info.shieldReason === null ? null : cryptoApi.EventShieldReason[info.shieldReason],
      };
    }
  }
  return out;
}

function ownMembership(roomId) {
  return state.client.getRoom(roomId)?.getMyMembership();
}

async function waitJoined(roomId, timeoutMs) {
  await until(() => ownMembership(roomId) === "join", timeoutMs, `the join of ${roomId} to sync`);
}

// The crypto layer learns that a room is encrypted from synced state; sending before that would
// go out in the clear, so sends wait for it whenever the room state says it is encrypted.
async function waitEncryptionKnown(roomId, timeoutMs) {
  const room = state.client.getRoom(roomId);
  if (!room?.hasEncryptionStateEvent()) return;
  await until(() => state.crypto.isEncryptionEnabledInRoom(roomId), timeoutMs, `encryption of ${roomId} to be known`);
}

function secretStorageCallbacks() {
  return {
    getSecretStorageKey: async ({ keys }) => {
      if (!state.ssKey) return null;
      const keyId = state.ssKey.keyId && keys[state.ssKey.keyId] ? state.ssKey.keyId : Object.keys(keys)[0];
      return keyId ? [keyId, state.ssKey.privateKey] : null;
    },
    cacheSecretStorageKey: (keyId, _info, key) => {
      state.ssKey = { keyId, privateKey: key };
    },
  };
}

// ---- verification ----

function verificationEntry(request) {
  for (const e of state.verifications.values()) if (e.request === request) return e;
  const entry = { id: `v${state.nextVerification++}`, request, verifier: null, sas: null, done: null, error: null };
  state.verifications.set(entry.id, entry);
  request.on(VerificationRequestEvent.Change, () => {
    attachVerifier(entry);
    emit("verification", verificationSummary(entry));
  });
  attachVerifier(entry);
  return entry;
}

const phaseNames = {
  [VerificationPhase.Unsent]: "unsent",
  [VerificationPhase.Requested]: "requested",
  [VerificationPhase.Ready]: "ready",
  [VerificationPhase.Started]: "started",
  [VerificationPhase.Cancelled]: "cancelled",
  [VerificationPhase.Done]: "done",
};

function verificationSummary(entry) {
  const r = entry.request;
  const out = {
    verification_id: entry.id,
    phase: phaseNames[r.phase] ?? String(r.phase),
    transaction_id: r.transactionId ?? null,
    other_user_id: r.otherUserId,
    other_device_id: r.otherDeviceId ?? null,
    initiated_by_me: r.initiatedByMe,
  };
  if (r.phase === VerificationPhase.Cancelled) {
    out.cancellation_code = r.cancellationCode;
    out.cancelled_by = r.cancellingUserId ?? null;
  }
  return out;
}

function sasSummary(entry) {
  return {
    verification_id: entry.id,
    emojis: (entry.sas.sas.emoji ?? []).map(([emoji, name]) => ({ emoji, name })),
    decimals: entry.sas.sas.decimal ?? null,
  };
}

// Runs the verifier as soon as one exists (started by either side); the SAS shows up once the
// key exchange is through.
function attachVerifier(entry) {
  const v = entry.request.verifier;
  if (!v || entry.verifier === v) return;
  entry.verifier = v;
  v.on(VerifierEvent.ShowSas, (sas) => {
    entry.sas = sas;
    emit("verification_sas", sasSummary(entry));
  });
  entry.done = v.verify().then(
    () => true,
    (e) => {
      entry.error = e?.message ?? String(e);
      return false;
    },
  );
}

function verification(params) {
  const id = required(params, "verification_id");
  const entry = state.verifications.get(id);
  if (!entry) throw new RequestError(`no verification "${id}"`);
  return entry;
}

async function backupStatus() {
  const c = client();
  let server = null;
  try {
    server = await c.http.authedRequest(sdk.Method.Get, "/room_keys/version");
  } catch (e) {
    if (e.errcode !== "M_NOT_FOUND") throw e;
  }
  return {
    active_version: await state.crypto.getActiveSessionBackupVersion(),
    server_version: server?.version ?? null,
    server_count: server?.count ?? null,
    algorithm: server?.algorithm ?? null,
  };
}

// A device that just logged in reaches other devices' lists only with a later sync; verification
// requests from a device the receiver does not know yet are dropped by the receiver.
async function waitDevice(userId, deviceId, timeoutMs) {
  const found = await until(
    async () => (await state.crypto.getUserDeviceInfo([userId], true)).get(userId)?.get(deviceId),
    timeoutMs,
    `device ${deviceId} of ${userId} to be known`,
  );
  return found;
}

// ---- commands ----

// Megolm sessions made by send_key_held, by handle; libolm (the reference implementation, loaded
// only when used) makes them.
const heldKeys = {
  count: 0,
  sessions: new Map(),
  loaded: null,
  olm() {
    this.loaded ??= import("@matrix-org/olm").then(async (m) => {
      const Olm = m.default ?? m;
      await Olm.init();
      return Olm;
    });
    return this.loaded;
  },
};

const commands = {
  async login(params) {
    if (state.client) throw new RequestError("already logged in");
    const baseUrl = required(params, "base_url");
    const user = required(params, "user");
    const password = required(params, "password");
    const anon = sdk.createClient({ baseUrl });
    if (params.register !== false) {
      try {
        await anon.registerRequest({ username: user, password, auth: { type: "m.login.dummy" }, inhibit_login: true });
      } catch (e) {
        if (e.errcode !== "M_USER_IN_USE") throw e;
      }
    }
    const login = await anon.loginRequest({
      type: "m.login.password",
      identifier: { type: "m.id.user", user },
      password,
      initial_device_display_name: params.device_name ?? "test peer",
    });
    const c = sdk.createClient({
      baseUrl,
      userId: login.user_id,
      deviceId: login.device_id,
      accessToken: login.access_token,
      cryptoCallbacks: secretStorageCallbacks(),
      verificationMethods: params.verification_methods ?? ["m.sas.v1"],
    });
    await c.initRustCrypto({ useIndexedDB: true });
    state.client = c;
    state.crypto = c.getCrypto();
    state.baseUrl = baseUrl;
    state.userId = login.user_id;
    state.password = password;

    c.on(RoomEvent.Timeline, (ev) => noteEvent(ev));
    c.on(MatrixEventEvent.Decrypted, (ev) => noteEvent(ev));
    c.on(RoomEvent.MyMembership, (room, membership, prev) => {
      if (membership === "invite" && prev !== "invite") {
        emit("invite", { room_id: room.roomId, inviter: room.getDMInviter() ?? room.getMember(state.userId)?.events.member?.getSender() ?? null });
      }
    });
    c.on(CryptoEvent.VerificationRequestReceived, (request) => {
      const entry = verificationEntry(request);
      emit("verification_request", verificationSummary(entry));
    });

    const prepared = new Promise((resolve, reject) => {
      const onSync = (s, _prev, data) => {
        if (s === SyncState.Prepared || s === SyncState.Syncing) {
          c.off(ClientEvent.Sync, onSync);
          resolve();
        } else if (s === SyncState.Error && !data?.error?.httpStatus) {
          // network errors are retried by the client; keep waiting
        } else if (s === SyncState.Error) {
          c.off(ClientEvent.Sync, onSync);
          reject(data.error);
        }
      };
      c.on(ClientEvent.Sync, onSync);
    });
    await c.startClient({ initialSyncLimit: 50 });
    await Promise.race([prepared, sleep(timeoutOf(params)).then(() => Promise.reject(new RequestError("first sync timed out")))]);
    return { user_id: login.user_id, device_id: login.device_id, access_token: login.access_token };
  },

  joined_rooms() {
    return { count: client().getRooms().filter((r) => r.getMyMembership() === "join").length };
  },

  async whoami() {
    const c = client();
    const keys = await state.crypto.getOwnDeviceKeys();
    return { user_id: c.getUserId(), device_id: c.getDeviceId(), ed25519: keys.ed25519, curve25519: keys.curve25519 };
  },

  async create_room(params) {
    const c = client();
    const encrypted = params.encrypted !== false;
    const invite = params.invite ?? [];
    if (!Array.isArray(invite)) throw new RequestError(`"invite" must be a list of user ids`);
    const opts = { invite, preset: params.preset ?? "private_chat", initial_state: [] };
    if (params.name !== undefined) opts.name = params.name;
    if (params.topic !== undefined) opts.topic = params.topic;
    if (params.is_direct !== undefined) opts.is_direct = params.is_direct;
    if (encrypted) {
      opts.initial_state.push({ type: "m.room.encryption", state_key: "", content: { algorithm: "m.megolm.v1.aes-sha2" } });
    }
    if (params.history_visibility) {
      opts.initial_state.push({ type: "m.room.history_visibility", state_key: "", content: { history_visibility: params.history_visibility } });
    }
    const { room_id } = await c.createRoom(opts);
    const t = timeoutOf(params);
    await waitJoined(room_id, t);
    if (encrypted) await until(() => state.crypto.isEncryptionEnabledInRoom(room_id), t, `encryption of ${room_id} to be known`);
    return { room_id };
  },

  async invite(params) {
    await client().invite(required(params, "room_id"), required(params, "user_id"));
    return {};
  },

  async wait_invite(params) {
    const c = client();
    const roomId = params.room_id;
    const room = await until(
      () => c.getRooms().find((r) => r.getMyMembership() === "invite" && (!roomId || r.roomId === roomId)),
      timeoutOf(params),
      roomId ? `an invite to ${roomId}` : "an invite",
    );
    return { room_id: room.roomId };
  },

  async join(params) {
    const roomId = required(params, "room_id");
    await client().joinRoom(roomId);
    await waitJoined(roomId, timeoutOf(params));
    return { room_id: roomId };
  },

  async leave(params) {
    await client().leave(required(params, "room_id"));
    return {};
  },

  async send(params) {
    const c = client();
    const roomId = required(params, "room_id");
    let content = params.content;
    if (content === undefined) content = { msgtype: params.msgtype ?? "m.text", body: required(params, "body") };
    if (typeof content !== "object" || content === null) throw new RequestError(`"content" must be an object`);
    const t = timeoutOf(params);
    await waitJoined(roomId, t);
    await waitEncryptionKnown(roomId, t);
    const { event_id } = await c.sendEvent(roomId, params.type ?? "m.room.message", content);
    return { event_id };
  },

  // A message whose room key this device keeps back: encrypted under a Megolm session made here
  // (not by the library, which always shares its keys before it sends), so a test can deliver
  // the key later with share_held_key and watch the other client decrypt the message then.
  async send_key_held(params) {
    const c = client();
    const roomId = required(params, "room_id");
    const t = timeoutOf(params);
    await waitJoined(roomId, t);
    const Olm = await heldKeys.olm();
    const session = new Olm.OutboundGroupSession();
    session.create();
    const sessionKey = session.session_key();  // at index 0, before the message uses it
    const payload = {
      type: "m.room.message",
      room_id: roomId,
      content: { msgtype: "m.text", body: required(params, "body") },
    };
    const keys = await state.crypto.getOwnDeviceKeys();
    const content = {
      algorithm: "m.megolm.v1.aes-sha2",
      sender_key: keys.curve25519,
      device_id: c.getDeviceId(),
      session_id: session.session_id(),
      ciphertext: session.encrypt(JSON.stringify(payload)),
    };
    const handle = `k${++heldKeys.count}`;
    heldKeys.sessions.set(handle, { roomId, sessionId: session.session_id(), sessionKey });
    session.free();
    const txn = `held-${Date.now()}-${heldKeys.count}`;
    const path = `/rooms/${encodeURIComponent(roomId)}/send/m.room.encrypted/${encodeURIComponent(txn)}`;
    const { event_id } = await c.http.authedRequest(sdk.Method.Put, path, undefined, content);
    return { event_id, key: handle, session_id: content.session_id };
  },

  // Sends the key kept back by send_key_held, Olm-encrypted, to one device.
  async share_held_key(params) {
    const held = heldKeys.sessions.get(required(params, "key"));
    if (!held) throw new RequestError(`no held key "${params.key}"`);
    const device = { userId: required(params, "user_id"), deviceId: required(params, "device_id") };
    const content = {
      algorithm: "m.megolm.v1.aes-sha2",
      room_id: held.roomId,
      session_id: held.sessionId,
      session_key: held.sessionKey,
    };
    const batch = await state.crypto.encryptToDeviceMessages("m.room_key", [device], content);
    if (batch.batch.length !== 1) throw new RequestError("the device's keys are not known: no Olm message was made");
    await client().queueToDevice(batch);
    return {};
  },

  // Downloads a file through the authenticated media endpoint. With `file` (the "file" object of an
  // encrypted attachment) the ciphertext's SHA-256 is checked against the one the sender gave and
  // the content decrypted (AES-256-CTR), independently of the client under test. Returns the
  // content's size and SHA-256 (hex), not the content.
  async download_media(params) {
    const c = client();
    const file = params.file;
    const mxc = file ? file.url : required(params, "mxc");
    const match = /^mxc:\/\/([^/]+)\/([A-Za-z0-9_-]+)$/.exec(mxc ?? "");
    if (!match) throw new RequestError(`not a content URI: ${mxc}`);
    const url = `${c.baseUrl}/_matrix/client/v1/media/download/${encodeURIComponent(match[1])}/${encodeURIComponent(match[2])}`;
    const response = await fetch(url, { headers: { Authorization: `Bearer ${c.getAccessToken()}` } });
    if (!response.ok) throw new RequestError(`download of ${mxc} failed: HTTP ${response.status}`);
    let data = Buffer.from(await response.arrayBuffer());
    if (file) {
      const { createHash, createDecipheriv } = await import("node:crypto");
      const unpad = (b64) => b64.replace(/=+$/, "");
      const digest = createHash("sha256").update(data).digest("base64");
      if (unpad(digest) !== unpad(file.hashes?.sha256 ?? "")) throw new RequestError("the attachment's hash does not match");
      if (file.key?.alg !== "A256CTR" || file.v !== "v2") throw new RequestError("unsupported attachment encryption");
      const key = Buffer.from(file.key.k, "base64url");
      const iv = Buffer.from(file.iv, "base64");
      const decipher = createDecipheriv("aes-256-ctr", key, iv);
      data = Buffer.concat([decipher.update(data), decipher.final()]);
    }
    const { createHash } = await import("node:crypto");
    return { size: data.length, sha256: createHash("sha256").update(data).digest("hex") };
  },

  async redact(params) {
    const roomId = required(params, "room_id");
    const { event_id } = await client().redactEvent(roomId, required(params, "event_id"));
    return { event_id };
  },

  async typing(params) {
    await client().sendTyping(required(params, "room_id"), params.typing ?? true, params.server_timeout_ms ?? 30000);
    return {};
  },

  async wait_message(params) {
    if (params.body === undefined && params.contains === undefined && params.sender === undefined && params.type === undefined && params.content_has === undefined) {
      throw new RequestError(`wait_message needs at least one of "body", "contains", "sender", "type"`);
    }
    client();
    const entry = await until(
      () => [...state.events.values()].find((e) => matchMessage(e.rec, params)),
      timeoutOf(params),
      "a matching message",
    );
    return await withEncryptionInfo(entry);
  },

  async undecryptable(params) {
    client();
    const out = [];
    for (const { rec } of state.events.values()) {
      if (rec.undecryptable && (!params.room_id || rec.room_id === params.room_id)) {
        out.push({ room_id: rec.room_id, event_id: rec.event_id, sender: rec.sender, reason: rec.reason });
      }
    }
    return { events: out };
  },

  async wait_undecryptable(params) {
    client();
    const rec = await until(
      () =>
        [...state.events.values()]
          .map((e) => e.rec)
          .find((r) => r.undecryptable && (!params.room_id || r.room_id === params.room_id) && (!params.event_id || r.event_id === params.event_id)),
      timeoutOf(params),
      "an undecryptable event",
    );
    return { room_id: rec.room_id, event_id: rec.event_id, sender: rec.sender, reason: rec.reason };
  },

  async bootstrap_cross_signing(params) {
    const c = client();
    const password = params.password ?? state.password;
    await state.crypto.bootstrapCrossSigning({
      setupNewCrossSigning: params.reset === true,
      authUploadDeviceSigningKeys: async (makeRequest) => {
        await makeRequest({ type: "m.login.password", identifier: { type: "m.id.user", user: c.getUserId() }, password });
      },
    });
    const status = await state.crypto.getCrossSigningStatus();
    return { ready: await state.crypto.isCrossSigningReady(), master_key: await state.crypto.getCrossSigningKeyId(), status };
  },

  // Secret storage with a new recovery key (from the passphrase when one is given), the
  // cross-signing secrets stored in it, and a new key backup whose key is stored there too.
  async setup_key_backup(params) {
    client();
    const key = await state.crypto.createRecoveryKeyFromPassphrase(params.passphrase);
    state.ssKey = { privateKey: key.privateKey };
    await state.crypto.bootstrapSecretStorage({
      createSecretStorageKey: async () => key,
      setupNewSecretStorage: true,
      setupNewKeyBackup: true,
    });
    const version = await until(() => state.crypto.getActiveSessionBackupVersion(), timeoutOf(params), "key backup to start");
    return { recovery_key: key.encodedPrivateKey, backup_version: version };
  },

  async backup_status() {
    return await backupStatus();
  },

  // Keys are uploaded to the backup in the background, after a random delay of up to 10 s:
  // waits until the server's current backup holds at least `count` room keys.
  async wait_backup(params) {
    const count = params.count ?? 1;
    if (!Number.isInteger(count) || count < 0) throw new RequestError(`"count" must be a non-negative integer`);
    return await until(async () => {
      const s = await backupStatus();
      return s.server_count !== null && s.server_count >= count ? s : undefined;
    }, timeoutOf(params), `${count} room keys in the backup`);
  },

  // Restores the whole key backup using the secret-storage key given as a recovery key or passphrase.
  async restore_key_backup(params) {
    const c = client();
    if (params.recovery_key) {
      state.ssKey = { privateKey: cryptoApi.decodeRecoveryKey(params.recovery_key) };
    } else if (params.passphrase) {
      const found = await c.secretStorage.getKey();
      if (!found) throw new RequestError("the account has no secret storage key");
      const [keyId, info] = found;
      if (!info.passphrase) throw new RequestError("the secret storage key was not made from a passphrase");
      const pk = await cryptoApi.deriveRecoveryKeyFromPassphrase(params.passphrase, info.passphrase.salt, info.passphrase.iterations, info.passphrase.bits);
      state.ssKey = { keyId, privateKey: pk };
    } else {
      throw new RequestError(`restore_key_backup needs "recovery_key" or "passphrase"`);
    }
    await state.crypto.loadSessionBackupPrivateKeyFromSecretStorage();
    const r = await state.crypto.restoreKeyBackup();
    return { imported: r.imported, total: r.total };
  },

  async wait_device(params) {
    client();
    const userId = required(params, "user_id");
    const d = await waitDevice(userId, required(params, "device_id"), timeoutOf(params));
    return { user_id: userId, device_id: d.deviceId, ed25519: d.getFingerprint(), curve25519: d.getIdentityKey() };
  },

  async verification_status(params) {
    client();
    const userId = required(params, "user_id");
    const user = await state.crypto.getUserVerificationStatus(userId);
    const out = { user_verified: user.isVerified(), user_cross_signing_verified: user.isCrossSigningVerified() };
    if (params.device_id) {
      const d = await state.crypto.getDeviceVerificationStatus(userId, params.device_id);
      out.device = d
        ? { verified: d.isVerified(), cross_signing_verified: d.crossSigningVerified, locally_verified: d.localVerified, signed_by_owner: d.signedByOwner }
        : null;
    }
    return out;
  },

  async request_verification(params) {
    client();
    const userId = params.user_id ?? state.userId;
    let request;
    if (params.device_id) {
      await waitDevice(userId, params.device_id, timeoutOf(params));
      request = await state.crypto.requestDeviceVerification(userId, params.device_id);
    }
    else if (params.room_id) request = await state.crypto.requestVerificationDM(userId, params.room_id);
    else if (userId === state.userId) request = await state.crypto.requestOwnUserVerification();
    else throw new RequestError(`verifying another user needs "device_id" or "room_id"`);
    return verificationSummary(verificationEntry(request));
  },

  async wait_verification_request(params) {
    client();
    const entry = await until(
      () =>
        [...state.verifications.values()].find(
          (e) => !e.request.initiatedByMe && e.request.phase === VerificationPhase.Requested && (!params.user_id || e.request.otherUserId === params.user_id),
        ),
      timeoutOf(params),
      "a verification request",
    );
    return verificationSummary(entry);
  },

  async accept_verification(params) {
    const entry = verification(params);
    await entry.request.accept();
    return verificationSummary(entry);
  },

  async start_sas(params) {
    const entry = verification(params);
    const t = timeoutOf(params);
    await until(() => entry.request.phase === VerificationPhase.Ready || entry.request.phase >= VerificationPhase.Cancelled, t, "the request to be ready");
    if (entry.request.phase !== VerificationPhase.Ready) throw new RequestError(`verification is ${phaseNames[entry.request.phase]}`);
    await entry.request.startVerification("m.sas.v1");
    attachVerifier(entry);
    return verificationSummary(entry);
  },

  async wait_sas(params) {
    const entry = verification(params);
    await until(() => entry.sas || entry.request.phase === VerificationPhase.Cancelled, timeoutOf(params), "the emojis");
    if (!entry.sas) throw new RequestError(`verification cancelled (${entry.request.cancellationCode})`);
    return sasSummary(entry);
  },

  async confirm_sas(params) {
    const entry = verification(params);
    if (!entry.sas) throw new RequestError("no emojis shown yet");
    if (params.match === false) {
      entry.sas.mismatch();
    } else {
      await entry.sas.confirm();
    }
    return verificationSummary(entry);
  },

  async wait_verification_done(params) {
    const entry = verification(params);
    await until(
      () => entry.request.phase === VerificationPhase.Done || entry.request.phase === VerificationPhase.Cancelled,
      timeoutOf(params),
      "the verification to finish",
    );
    if (entry.done) await entry.done;
    const out = verificationSummary(entry);
    if (entry.error) out.error = entry.error;
    return out;
  },

  async cancel_verification(params) {
    const entry = verification(params);
    await entry.request.cancel();
    return verificationSummary(entry);
  },

  async quit() {
    setImmediate(shutdown);
    return {};
  },
};

let stopping = false;
async function shutdown() {
  if (stopping) return;
  stopping = true;
  try {
    state.client?.stopClient();
  } catch {
    // already stopped
  }
  process.exit(0);
}

async function handle(line) {
  let req;
  try {
    req = JSON.parse(line);
    if (typeof req !== "object" || req === null || Array.isArray(req)) throw new Error("not an object");
  } catch (e) {
    send({ id: null, ok: false, error: `bad request line: ${e.message}` });
    return;
  }
  const id = req.id ?? null;
  const fn = Object.hasOwn(commands, req.cmd) ? commands[req.cmd] : undefined;
  if (!fn) {
    send({ id, ok: false, error: `unknown command "${req.cmd}"` });
    return;
  }
  try {
    const result = await fn(req);
    send({ id, ok: true, result });
  } catch (e) {
    const reply = { id, ok: false, error: e?.message ?? String(e) };
    if (e?.errcode) reply.errcode = e.errcode;
    if (e?.httpStatus) reply.http_status = e.httpStatus;
    if (!(e instanceof RequestError)) report(`peer: ${req.cmd} failed:`, e);
    send(reply);
  }
}

const rl = readline.createInterface({ input: process.stdin });
rl.on("line", (line) => {
  if (line.trim()) handle(line);
});
rl.on("close", shutdown);
emit("ready", { pid: process.pid });
