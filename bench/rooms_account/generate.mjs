// Fills a fresh homeserver with the benchmark account: 1,000 rooms and 5 spaces, every room a
// child of one space (and pointing back at it), a quarter of them encrypted, 20 messages in each.
// Writes the account's user id and password as JSON to the file given.
//   node bench/rooms_account/generate.mjs <homeserver url> <account.json>
//
// The account's only device is this script's, and it keeps no keys: the messages of the
// encrypted rooms are megolm-shaped events whose keys nobody has, just as a freshly signed-in
// device sees a real account's history. The rooms' last activities are spread so that each room
// has its own place in a list ordered by recency.
import crypto from 'node:crypto';
import fs from 'node:fs';

const ROOMS = 1000;
const SPACES = 5;
const MESSAGES = 20;
const PARALLEL = 12;

const [base, accountFile] = process.argv.slice(2);
if (!base || !accountFile) {
  console.error('usage: node generate.mjs <homeserver url> <account.json>');
  process.exit(2);
}
const api = `${base.replace(/\/$/, '')}/_matrix/client/v3`;
let token = null;

async function request(method, path, body) {
  for (let attempt = 1; ; attempt++) {
    const res = await fetch(`${api}${path}`, {
      method,
      headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (res.ok) return JSON.parse(text);
    // The server may still ask to slow down despite the raised limits; anything else is fatal.
    if (res.status === 429 && attempt < 20) {
      await new Promise((r) => setTimeout(r, 200 * attempt));
      continue;
    }
    throw new Error(`${method} ${path}: HTTP ${res.status} ${text}`);
  }
}

// Runs `work(i)` for i in [0, n) with at most PARALLEL at a time.
async function inParallel(n, work) {
  let next = 0;
  const workers = Array.from({ length: Math.min(PARALLEL, n) }, async () => {
    while (next < n) await work(next++);
  });
  await Promise.all(workers);
}

const enc = encodeURIComponent;
let txn = 0;
const send = (room, type, content) => request('PUT', `/rooms/${enc(room)}/send/${enc(type)}/g${++txn}`, content);
const b64 = (bytes) => crypto.randomBytes(bytes).toString('base64').replace(/=+$/, '');
const pad = (i) => String(i).padStart(4, '0');

const started = Date.now();
const localpart = `bench${crypto.randomBytes(4).toString('hex')}`;
const password = crypto.randomBytes(18).toString('base64url');
const registered = await request('POST', '/register', {
  username: localpart,
  password,
  auth: { type: 'm.login.dummy' },
  initial_device_display_name: 'account generator',
});
token = registered.access_token;
const user = registered.user_id;
const deviceId = registered.device_id;
const senderKey = b64(32);
// One megolm session per encrypted room, as a sender would keep.
const sessionOf = (i) => `${pad(i)}${crypto.createHash("sha256").update(`${user}${i}`).digest("base64").slice(0, 39)}`;

const spaces = [];
for (let s = 0; s < SPACES; s++) {
  const { room_id } = await request('POST', '/createRoom', {
    preset: 'private_chat',
    name: `Space ${s + 1}`,
    topic: `The rooms of group ${s + 1}`,
    creation_content: { type: 'm.space' },
    power_level_content_override: { events_default: 100 },
  });
  spaces.push(room_id);
}

const rooms = new Array(ROOMS);
await inParallel(ROOMS, async (i) => {
  const space = spaces[i % SPACES];
  const initial_state = [{ type: 'm.space.parent', state_key: space, content: { via: ['localhost'], canonical: true } }];
  if (i % 4 === 0) initial_state.push({ type: 'm.room.encryption', state_key: '', content: { algorithm: 'm.megolm.v1.aes-sha2' } });
  const { room_id } = await request('POST', '/createRoom', {
    preset: 'private_chat',
    name: `Room ${pad(i)}`,
    topic: `What room ${i} is about, in a sentence or two.`,
    initial_state,
  });
  rooms[i] = room_id;
  await request('PUT', `/rooms/${enc(space)}/state/m.space.child/${enc(room_id)}`, { via: ['localhost'], order: pad(i) });
  if ((i + 1) % 100 === 0) console.error(`generate: ${i + 1} rooms (${((Date.now() - started) / 1000).toFixed(0)} s)`);
});

// Round by round, so every room gets its messages spread over the whole run and the last round
// gives the rooms distinct, increasing last activities.
for (let m = 0; m < MESSAGES; m++) {
  await inParallel(ROOMS, async (i) => {
    const room = rooms[i];
    const body = `Message ${m + 1} of room ${i}: ${'some words of chat '.repeat(1 + (i + m) % 4).trim()}`;
    if (i % 4 === 0) {
      await send(room, 'm.room.encrypted', {
        algorithm: 'm.megolm.v1.aes-sha2',
        sender_key: senderKey,
        device_id: deviceId,
        session_id: sessionOf(i),
        ciphertext: b64(96 + body.length),
      });
    } else {
      await send(room, 'm.room.message', { msgtype: 'm.text', body });
    }
  });
  console.error(`generate: round ${m + 1} of ${MESSAGES} messages (${((Date.now() - started) / 1000).toFixed(0)} s)`);
}

fs.writeFileSync(accountFile, JSON.stringify({ user_id: user, localpart, password, rooms: ROOMS, spaces: SPACES }) + '\n', {
  mode: 0o600,
});
console.error(`generate: done in ${((Date.now() - started) / 1000).toFixed(0)} s`);
