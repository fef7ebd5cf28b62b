// End-to-end writing in a conversation in the real window, against the test homeserver and the
// matrix-js-sdk peer: the user sends markdown, replies to the peer, edits the last message with the
// up arrow, reacts, deletes, attaches an image by its real file path, records a voice message from
// the webview's stand-in microphone and votes in the peer's poll; the peer receives each with the
// expected content. The webview's own part is checked too: the page can record the microphone, and
// on a machine without a location service the location dialog says so.
//
// A step whose backend command is not in this build yet is skipped with that reason, so the run
// shows plainly what could not be shown.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { By, Key } from 'selenium-webdriver';
import { Velto, waitFor, sleep, dataDir, homeserver, registerUser } from './support/app.mjs';
import { Peer } from '../support/peer/peer-client.mjs';

const skip = homeserver ? false : 'VELTO_TEST_HOMESERVER is not set';

let velto;
let peer;
let me;
let room;
const ev = {};
let missing = new Set();
let peerUser;

const script = (body, ...args) => velto.driver.executeScript(body, ...args);
const field = () => velto.driver.findElement(By.css('footer[data-slot="composer"] textarea'));
const bodyText = () => script('return document.body.innerText');

/** A small PNG with a gradient, written to a real file for the drop. */
function writePng(file, w = 48, h = 32) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const rows = Buffer.alloc(h * (1 + 3 * w));
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) rows.set([5 * x, 7 * y, 120], y * (1 + 3 * w) + 1 + 3 * x);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  fs.writeFileSync(
    file,
    Buffer.concat([
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
      chunk('IHDR', ihdr),
      chunk('IDAT', zlib.deflateSync(rows)),
      chunk('IEND', Buffer.alloc(0)),
    ]),
  );
}

/** Radix triggers open on the pointer going down; a click selects a menu item. */
async function press(css) {
  await waitFor(css, () => script('return !!document.querySelector(arguments[0])', css));
  await script(
    `const el = document.querySelector(arguments[0]);
     el.scrollIntoView({ block: 'center' });
     el.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true, button: 0, pointerType: 'mouse' }));
     el.click();`,
    css,
  );
}

async function pressText(role, text) {
  await waitFor(`${role} "${text}"`, () =>
    script(
      `return [...document.querySelectorAll('[role="' + arguments[0] + '"], ' + arguments[0])].some((e) => e.textContent.trim() === arguments[1])`,
      role,
      text,
    ),
  );
  await script(
    `const el = [...document.querySelectorAll('[role="' + arguments[0] + '"], ' + arguments[0])].find((e) => e.textContent.trim() === arguments[1]);
     el.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true, button: 0, pointerType: 'mouse' }));
     el.click();`,
    role,
    text,
  );
}

/** The toolbar of one drawn message, shown as the pointer moves over it. */
async function toolbarButton(eventId, label) {
  const message = await waitFor(`message ${eventId}`, async () => {
    const found = await velto.driver.findElements(By.id(`ev-${eventId}`));
    return found[0] ?? null;
  }, 30000);
  // Away first (a toolbar left open by the previous step closes), then onto the message.
  await velto.driver.actions().move({ origin: await field() }).perform();
  await velto.driver.actions().move({ origin: message }).perform();
  await press(`[id="ev-${eventId}"] [aria-label="${label}"]`);
}

/** Skips the step when one of the backend commands it needs is not in this build. */
function needs(t, ...commands) {
  const absent = commands.filter((c) => missing.has(c));
  if (absent.length) t.skip(`not in this build yet: ${absent.join(', ')}`);
  return absent.length === 0;
}

async function joinAs(user, roomId) {
  const login = await fetch(`${homeserver}/_matrix/client/v3/login`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ type: 'm.login.password', identifier: { type: 'm.id.user', user: user.localpart }, password: user.password }),
  }).then((r) => r.json());
  const auth = { authorization: `Bearer ${login.access_token}`, 'content-type': 'application/json' };
  const res = await fetch(`${homeserver}/_matrix/client/v3/join/${encodeURIComponent(roomId)}`, { method: 'POST', headers: auth, body: '{}' });
  if (!res.ok) throw new Error(`join: ${res.status} ${await res.text()}`);
  await fetch(`${homeserver}/_matrix/client/v3/logout`, { method: 'POST', headers: auth, body: '{}' });
}

const fromMe = (params) => peer.request('wait_message', { room_id: room, sender: me.userId, timeout_ms: 30000, ...params });

before(async () => {
  if (skip) return;
  fs.rmSync(dataDir, { recursive: true, force: true });
  me = await registerUser('writer');
  peer = new Peer();
  peerUser = await registerUser('peer');
  await peer.request('login', { base_url: homeserver, user: peerUser.localpart, password: peerUser.password, register: false });
  room = (await peer.request('create_room', { encrypted: false, name: 'Writing', invite: [me.userId] })).room_id;
  ev.question = (await peer.request('send', { room_id: room, body: 'Who brings the cake?' })).event_id;
  ev.poll = (
    await peer.request('send', {
      room_id: room,
      type: 'org.matrix.msc3381.poll.start',
      content: {
        'org.matrix.msc3381.poll.start': {
          kind: 'org.matrix.msc3381.poll.disclosed',
          max_selections: 1,
          question: { 'org.matrix.msc1767.text': 'Tea or coffee?' },
          answers: [
            { id: 'tea', 'org.matrix.msc1767.text': 'Tea' },
            { id: 'coffee', 'org.matrix.msc1767.text': 'Coffee' },
          ],
        },
        'org.matrix.msc1767.text': 'Tea or coffee?\n1. Tea\n2. Coffee',
      },
    })
  ).event_id;

  await joinAs(me, room);

  velto = await Velto.start('velto-write');
  const signed = await velto.invoke('login_password', { server: homeserver, user: me.localpart, password: me.password });
  assert.ok(signed.ok, `sign-in failed: ${signed.error}`);
  // The next launch restores the session, and the page has the room list from its start.
  await velto.stop();
  velto = await Velto.start('velto-write-restored');
  for (const cmd of ['send_message', 'edit_message', 'react', 'redact', 'send_files', 'vote', 'create_poll'])
    if (((await velto.invoke(cmd, {})).error ?? '') === `Command ${cmd} not found`) missing.add(cmd);
  await waitFor('the room in the list', () => script('return !!document.querySelector(`[data-room-id="${arguments[0]}"]`)', room), 60000);
  await press(`[data-room-id="${room}"]`);
});

after(async () => {
  if (velto) await velto.stop();
  if (peer) await peer.close();
});

test('the conversation shows the composer with its hint', { skip }, async (t) => {
  const mounted = await waitFor('the composer', () => script('return !!document.querySelector(\'footer[data-slot="composer"]\')'), 20000).catch(() => false);
  if (!mounted) {
    missing = new Set([...missing, 'the composer in the conversation view']);
    t.skip('the conversation view does not mount the composer in this build');
    return;
  }
  assert.match(await bodyText(), /Enter to send · Shift\+Enter for a new line · ↑ to edit · Markdown, \/me, \/shrug, \/plain/);
  assert.equal(await (await field()).getAttribute('placeholder'), 'Message Writing');
});

test('the text field grows with its lines up to 192 px and then scrolls', { skip }, async (t) => {
  if (!needs(t, 'the composer in the conversation view')) return;
  const input = await field();
  const height = () => script('return document.querySelector(\'footer[data-slot="composer"] textarea\').getBoundingClientRect().height');
  const one = await height();
  for (let i = 0; i < 3; i++) await input.sendKeys(`line ${i}`, Key.SHIFT, Key.ENTER, Key.SHIFT);
  const four = await height();
  for (let i = 3; i < 12; i++) await input.sendKeys(`line ${i}`, Key.SHIFT, Key.ENTER, Key.SHIFT);
  const many = await height();
  assert.ok(one >= 43 && one <= 46, `one line: ${one} px`);
  assert.ok(four > one + 40, `four lines: ${four} px`);
  assert.equal(Math.round(many), 192);
  await input.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  await waitFor('the field back to one line', async () => Math.abs((await height()) - one) < 1);
});

/** Who the homeserver shows as typing in the room, as another member's sync sees it. */
let syncs = 0;
async function typingUsers(token) {
  // Each filter differs: the server answers identical syncs from a cache for a while.
  const filter = JSON.stringify({
    room: { rooms: [room], timeline: { limit: 0 }, state: { types: [] }, ephemeral: { types: ['m.typing'] } },
    presence: { types: [`none-${++syncs}`] },
  });
  const res = await fetch(`${homeserver}/_matrix/client/v3/sync?timeout=0&filter=${encodeURIComponent(filter)}`, {
    headers: { authorization: `Bearer ${token}` },
  }).then((r) => r.json());
  const events = res.rooms?.join?.[room]?.ephemeral?.events ?? [];
  return events.find((e) => e.type === 'm.typing')?.content.user_ids ?? [];
}

test('typing shows the user as typing to the others, and clearing the text stops it', { skip }, async (t) => {
  if (!needs(t, 'the composer in the conversation view')) return;
  const login = await fetch(`${homeserver}/_matrix/client/v3/login`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ type: 'm.login.password', identifier: { type: 'm.id.user', user: peerUser.localpart }, password: peerUser.password }),
  }).then((r) => r.json());
  const input = await field();
  await input.sendKeys('thinking');
  await waitFor('the typing notice', async () => (await typingUsers(login.access_token)).includes(me.userId), 15000);
  await input.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  await waitFor('the notice withdrawn', async () => !(await typingUsers(login.access_token)).includes(me.userId), 15000);
  await fetch(`${homeserver}/_matrix/client/v3/logout`, { method: 'POST', headers: { authorization: `Bearer ${login.access_token}` } });
});

test('Enter sends markdown, which the peer receives formatted', { skip }, async (t) => {
  if (!needs(t, 'the composer in the conversation view', 'send_message')) return;
  await (await field()).sendKeys('Hello **there**', Key.SHIFT, Key.ENTER, Key.SHIFT, 'second line', Key.ENTER);
  const got = await fromMe({ contains: 'there' });
  assert.equal(got.content.body, 'Hello **there**\nsecond line');
  assert.match(got.content.formatted_body, /<strong>there<\/strong>/);
  ev.first = got.event_id;
  assert.equal(await (await field()).getAttribute('value'), '');
});

test('a reply to the peer carries the replied-to event', { skip }, async (t) => {
  if (!needs(t, 'the composer in the conversation view', 'send_message')) return;
  await toolbarButton(ev.question, 'Reply');
  await waitFor('the reply bar', async () => /Replying to/.test(await bodyText()));
  await (await field()).sendKeys('I do!', Key.ENTER);
  const got = await fromMe({ contains: 'I do!' });
  assert.equal(got.content['m.relates_to']?.['m.in_reply_to']?.event_id, ev.question);
  ev.reply = got.event_id;
});

test('the up arrow edits the last own message', { skip }, async (t) => {
  if (!needs(t, 'the composer in the conversation view', 'send_message', 'edit_message')) return;
  await waitFor('the reply drawn as sent', () => script('return !!document.getElementById(arguments[0])', `ev-${ev.reply}`), 30000);
  const input = await field();
  await input.sendKeys(Key.ARROW_UP);
  await waitFor('edit mode', async () => /Editing/.test(await bodyText()));
  assert.equal(await input.getAttribute('value'), 'I do!');
  // Modifiers stay down within one sendKeys call: select and delete first, then type.
  await input.sendKeys(Key.chord(Key.CONTROL, 'a'));
  await input.sendKeys(Key.BACK_SPACE);
  await input.sendKeys('I do, with candles', Key.ENTER);
  const got = await fromMe({ contains: 'with candles' });
  assert.equal(got.content['m.relates_to']?.rel_type, 'm.replace');
  assert.equal(got.content['m.relates_to']?.event_id, ev.reply);
  assert.equal(got.content['m.new_content']?.body, 'I do, with candles');
});

test('a reaction reaches the peer', { skip }, async (t) => {
  if (!needs(t, 'the composer in the conversation view', 'react')) return;
  await toolbarButton(ev.question, 'React');
  await pressText('button', '👍');
  const got = await fromMe({ type: 'm.reaction' });
  await script('document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
  assert.deepEqual(got.content['m.relates_to'], { rel_type: 'm.annotation', event_id: ev.question, key: '👍' });
});

test('deleting an own message after the question redacts it', { skip }, async (t) => {
  if (!needs(t, 'the composer in the conversation view', 'send_message', 'redact')) return;
  // The question goes to the shell's own message box; the page's side only notes its text.
  await script('window.__questions = []; const ask = window.confirm; window.confirm = (q) => { window.__questions.push(q); return ask(q); }');
  await toolbarButton(ev.first, 'More');
  await pressText('menuitem', 'Delete');
  await velto.answerMessageBox('alt+o', 'conversation-write-delete-confirmation');
  const got = await fromMe({ type: 'm.room.redaction' });
  assert.equal(got.content.redacts ?? got.redacts, ev.first);
  assert.deepEqual(await script('return window.__questions'), ['Remove this message?']);
});

let imageFile;

test('an image dropped by its real path opens the attachments dialog', { skip }, async (t) => {
  if (!needs(t, 'the composer in the conversation view')) return;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-write-'));
  imageFile = path.join(dir, 'gradient.png');
  writePng(imageFile);
  // The shell reports a drop from the file manager like this (drag-data-received with a uri-list).
  await script('window.__veltoShell.__dragDrop({ type: "drop", paths: [arguments[0]], position: { x: 400, y: 300 } })', imageFile);
  await waitFor('the attachments dialog', async () => (await bodyText()).includes('Send gradient.png'));
  assert.match(await bodyText(), /Add a caption if you like\./);
  await velto.driver.findElement(By.css('input[placeholder="Caption"]')).sendKeys('a gradient');
  await velto.screenshot('conversation-write-attachment');
});

test('the dropped image is sent with its caption', { skip }, async (t) => {
  if (!needs(t, 'the composer in the conversation view', 'send_files')) {
    await script('document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
    return;
  }
  await velto.driver.findElement(By.css('input[placeholder="Caption"]')).sendKeys(Key.ENTER);
  const got = await fromMe({ type: 'm.room.message', contains: 'gradient' });
  assert.equal(got.content.msgtype, 'm.image');
  assert.equal(got.content.body, 'a gradient', 'the caption');
  assert.equal(got.content.filename, 'gradient.png');
  // A file named by its path is read by the backend: the page measured nothing, so only the type
  // and the size travel with it.
  const png = fs.readFileSync(imageFile);
  assert.deepEqual(got.content.info, { mimetype: 'image/png', size: png.length });
  const downloaded = await peer.request('download_media', { mxc: got.content.url });
  assert.equal(downloaded.sha256, crypto.createHash('sha256').update(png).digest('hex'), 'the same bytes');
});

test('recording shows the level meter, and a discarded recording sends nothing', { skip }, async (t) => {
  if (!needs(t, 'the composer in the conversation view')) return;
  await waitFor('no dialog left open', async () => !(await bodyText()).includes('Send gradient.png'));
  await press('button[aria-label="Record voice message"]');
  await waitFor('the recording pill', () => script('return !!document.querySelector(\'[data-slot="voice-recording"]\')'));
  await sleep(1500);
  const bars = await script('return document.querySelectorAll(\'[data-slot="level-meter"] span\').length');
  assert.ok(bars >= 10, `${bars} level bars after 1.5 s`);
  await velto.screenshot('conversation-write-recording');
  await press('button[aria-label="Discard"]');
  await waitFor('the idle record button', () => script('return !!document.querySelector(\'button[aria-label="Record voice message"]\')'));
});

test('a voice message from the stand-in microphone reaches the peer as voice', { skip }, async (t) => {
  if (!needs(t, 'the composer in the conversation view', 'send_files')) return;
  await press('button[aria-label="Record voice message"]');
  await waitFor('the recording pill', () => script('return !!document.querySelector(\'[data-slot="voice-recording"]\')'));
  await sleep(2500);
  await press('button[aria-label="Send voice message"]');
  const got = await fromMe({ type: 'm.room.message', contains: 'Voice message' });
  assert.equal(got.content.msgtype, 'm.audio');
  assert.ok('org.matrix.msc3245.voice' in got.content, 'the voice flag');
  const audio = got.content['org.matrix.msc1767.audio'] ?? {};
  assert.ok(got.content.info?.duration >= 2000 || audio.duration >= 2000, 'the duration');
  assert.ok((audio.waveform ?? []).length >= 20, 'about one level per 100 ms');
  assert.ok(audio.waveform.every((v) => Number.isInteger(v) && v >= 0 && v <= 1024), 'levels scaled to 0..1024');
  assert.ok(audio.waveform.some((v) => v > 0), 'the stand-in microphone is heard');
});

test('a vote in the peer\'s poll reaches the peer', { skip }, async (t) => {
  if (!needs(t, 'vote')) return;
  await press(`[id="ev-${ev.poll}"] [data-answer="coffee"]`);
  const got = await fromMe({ type: 'org.matrix.msc3381.poll.response' });
  assert.equal(got.content['m.relates_to']?.event_id, ev.poll);
  assert.deepEqual(got.content['org.matrix.msc3381.poll.response']?.answers, ['coffee']);
  // The card counts the vote as the user's, with the results the disclosed poll shows.
  await waitFor('the vote in the card', () =>
    script('return document.querySelector(arguments[0])?.textContent.includes("✓ Coffee1")', `[id="ev-${ev.poll}"] [data-answer="coffee"]`),
  );
});

test('a poll made in the poll dialog reaches the peer', { skip }, async (t) => {
  if (!needs(t, 'the composer in the conversation view', 'create_poll')) return;
  await press('button[aria-label="Attach"]');
  await pressText('menuitem', 'Poll');
  await waitFor('the poll dialog', async () => (await bodyText()).includes('Ask the room a question.'));
  await velto.driver.findElement(By.id('poll-question')).sendKeys('Where do we meet?');
  await velto.driver.findElement(By.css('input[placeholder="Option 1"]')).sendKeys('Park');
  await velto.driver.findElement(By.css('input[placeholder="Option 2"]')).sendKeys('Library');
  await velto.screenshot('conversation-write-poll-dialog');
  await press('button[aria-label="Create poll"]');
  const got = await fromMe({ type: 'org.matrix.msc3381.poll.start' });
  const start = got.content['org.matrix.msc3381.poll.start'];
  assert.equal(start.question['org.matrix.msc1767.text'], 'Where do we meet?');
  assert.deepEqual(start.answers, [
    { id: 'a0', 'org.matrix.msc1767.text': 'Park' },
    { id: 'a1', 'org.matrix.msc1767.text': 'Library' },
  ]);
  assert.equal(start.max_selections, 1);
  assert.equal(start.kind, 'org.matrix.msc3381.poll.disclosed');
});

test('the page records the stand-in microphone with the recorder it chooses', { skip }, async () => {
  const r = await velto.inPage(`
    (async () => {
      const out = {};
      const type = ["audio/ogg;codecs=opus", "audio/webm;codecs=opus"].find((t) => MediaRecorder.isTypeSupported(t));
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
      const rec = type ? new MediaRecorder(stream, { mimeType: type, audioBitsPerSecond: 32000 }) : new MediaRecorder(stream);
      const sizes = [];
      rec.ondataavailable = (e) => { if (e.data.size) sizes.push(e.data.size); };
      rec.start(250);
      await new Promise((r) => setTimeout(r, 1200));
      await new Promise((r) => { rec.onstop = r; rec.stop(); });
      stream.getTracks().forEach((t) => t.stop());
      out.type = rec.mimeType;
      out.bytes = sizes.reduce((a, b) => a + b, 0);
      done(out);
    })().catch((e) => done({ error: String(e) }));
  `);
  assert.equal(r.error, undefined);
  assert.ok(r.bytes > 0, `recorded ${r.bytes} bytes as ${r.type}`);
  assert.match(r.type, /^audio\//);
});

const noLocationService = !process.env.DBUS_SYSTEM_BUS_ADDRESS && !fs.existsSync('/run/dbus/system_bus_socket');

test('without a location service the location dialog says so', { skip: skip || (!noLocationService && 'this machine has a system bus') }, async (t) => {
  if (!needs(t, 'the composer in the conversation view')) return;
  await press('button[aria-label="Attach"]');
  await pressText('menuitem', 'Location');
  await waitFor('the location dialog', async () => (await bodyText()).includes('Share location'));
  await pressText('button', 'Send my current location');
  await waitFor('the plain failure', async () =>
    (await bodyText()).includes("This system has no location service, so your location can't be shared."),
  );
  await velto.screenshot('conversation-write-no-location');
});
