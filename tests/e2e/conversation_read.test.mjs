// End-to-end reading of a conversation in the real window: the matrix-js-sdk peer writes about 200
// messages into a room (text, markdown, HTML with a hostile image handler and a script link, an
// emote, a notice, an image, a sticker, a video, audio, a voice message, a gallery, a file, a poll,
// a location, a live location, a reply, an edit, reactions, a deleted message and one that cannot
// be decrypted); the page draws each as a message
// of its kind with the hostile parts inert, and scrolling up pages back to the room's beginning while
// what the user reads stays where it was. Screenshots of the conversation, light and dark, are left
// in the artifacts folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import zlib from 'node:zlib';
import { By } from 'selenium-webdriver';
import { waitFor, sleep, dataDir, homeserver, registerUser, clientApi, accessToken, signInAndRestart } from './support/app.mjs';
import { Peer } from '../support/peer/peer-client.mjs';

const skip = homeserver ? false : 'VELTO_TEST_HOMESERVER is not set';
const FILLERS = 176;

let velto;
let peer;
let me;
let room;
let peerToken;
const ev = {};

// A small RGB picture with a gradient, so that a person can see it drew.
function gradientPng(w = 96, h = 64) {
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
    for (let x = 0; x < w; x++) rows.set([40 + 2 * x, 60 + 3 * y, 200 - x], y * (1 + 3 * w) + 1 + 3 * x);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

async function upload(bytes, type, name) {
  const res = await fetch(`${homeserver}/_matrix/media/v3/upload?filename=${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { authorization: `Bearer ${peerToken}`, 'content-type': type },
    body: bytes,
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`upload: ${res.status} ${JSON.stringify(json)}`);
  return json.content_uri;
}

// The peer's own calls to the client-server API (state and raw events the peer client cannot send).
const rawApi = (method, path, body) => clientApi(peerToken, method, path, body);
const whoami = () => rawApi('GET', '/account/whoami');

async function joinAs(user, roomId) {
  const token = await accessToken(user);
  await clientApi(token, 'POST', `/join/${encodeURIComponent(roomId)}`, {});
  await clientApi(token, 'POST', '/logout', {});
}

const send = async (content, type = 'm.room.message') => (await peer.request('send', { room_id: room, content, type })).event_id;
const script = (body, ...args) => velto.driver.executeScript(body, ...args);
const row = (eventId) => `document.getElementById(${JSON.stringify(`ev-${eventId}`)})`;
const scroller = 'document.querySelector(\'[data-slot="timeline-scroller"]\')';

before(async () => {
  if (skip) return;
  fs.rmSync(dataDir, { recursive: true, force: true });
  me = await registerUser('reader');
  peer = new Peer();
  const login = await peer.request('login', { base_url: homeserver, user: `writer${Date.now().toString(36)}`, password: 'peer-password-1' });
  peerToken = login.access_token;
  room = (await peer.request('create_room', { encrypted: false, name: 'Reading room', invite: [me.userId] })).room_id;
  await joinAs(me, room);

  for (let i = 1; i <= FILLERS; i++) {
    const body = i % 10 === 0 ? `Filler **${i}** with markdown` : `Filler ${i}`;
    const content = i % 10 === 0 ? { msgtype: 'm.text', body, format: 'org.matrix.custom.html', formatted_body: `Filler <strong>${i}</strong> with markdown` } : { msgtype: 'm.text', body };
    ev[`filler${i}`] = await send(content);
  }
  ev.markdown = await send({
    msgtype: 'm.text',
    body: '# Plan\n- **bold** item\n- `code`',
    format: 'org.matrix.custom.html',
    formatted_body: '<h1>Plan</h1><ul><li><strong>bold</strong> item</li><li><code>code</code></li></ul>',
  });
  ev.hostile = await send({
    msgtype: 'm.text',
    body: 'hostile',
    format: 'org.matrix.custom.html',
    formatted_body:
      '<p>Look <img src="x" onerror="window.__pwned=1"> here: <a href="javascript:window.__pwned=2">click me</a> ' +
      '<span data-mx-color="#2e7d32" style="position:fixed;inset:0">green</span> <span data-mx-spoiler="">a secret</span>' +
      '<div class="fixed inset-0 z-50">covering</div></p><script>window.__pwned=3</script>',
  });
  const png = gradientPng();
  const imageUri = await upload(png, 'image/png', 'gradient.png');
  ev.image = await send({ msgtype: 'm.image', body: 'gradient.png', url: imageUri, info: { mimetype: 'image/png', w: 96, h: 64, size: png.length } });
  ev.emote = await send({ msgtype: 'm.emote', body: 'waves at everyone' });
  ev.notice = await send({ msgtype: 'm.notice', body: 'An automatic notice' });
  ev.sticker = await send({ body: 'gradient sticker', url: imageUri, info: { mimetype: 'image/png', w: 96, h: 64 } }, 'm.sticker');
  // The picture stands in for the media files: what is checked is how each kind is drawn.
  ev.video = await send({
    msgtype: 'm.video', body: 'clip.mp4', url: imageUri,
    info: { mimetype: 'video/mp4', w: 96, h: 64, duration: 75000, thumbnail_url: imageUri, thumbnail_info: { mimetype: 'image/png', w: 96, h: 64 } },
  });
  ev.audio = await send({ msgtype: 'm.audio', body: 'song.mp3', url: imageUri, info: { mimetype: 'audio/mpeg', duration: 181000 } });
  ev.voice = await send({
    msgtype: 'm.audio', body: 'Voice message', url: imageUri, info: { mimetype: 'audio/ogg', duration: 4200 },
    'org.matrix.msc1767.audio': { duration: 4200, waveform: Array.from({ length: 60 }, (_, i) => Math.round(512 + 480 * Math.sin(i / 3))) },
    'org.matrix.msc3245.voice': {},
  });
  ev.gallery = await send({
    msgtype: 'm.gallery', body: 'Holiday pictures',
    items: [
      { itemtype: 'm.image', body: 'one.png', url: imageUri, info: { mimetype: 'image/png', w: 96, h: 64 } },
      { itemtype: 'm.image', body: 'two.png', url: imageUri, info: { mimetype: 'image/png', w: 96, h: 64 } },
      { itemtype: 'm.file', body: 'list.txt', url: imageUri, info: { mimetype: 'text/plain' } },
    ],
  });
  ev.deleted = await send({ msgtype: 'm.text', body: 'This will be deleted' });
  await peer.request('redact', { room_id: room, event_id: ev.deleted });
  const fileUri = await upload(Buffer.from('plain text file\n'), 'text/plain', 'notes.txt');
  ev.file = await send({ msgtype: 'm.file', body: 'notes.txt', url: fileUri, info: { mimetype: 'text/plain', size: 2048 } });
  ev.poll = await send(
    {
      'org.matrix.msc3381.poll.start': {
        question: { 'org.matrix.msc1767.text': 'Lunch today?' },
        kind: 'org.matrix.msc3381.poll.disclosed',
        max_selections: 1,
        answers: [
          { id: 'pizza', 'org.matrix.msc1767.text': 'Pizza' },
          { id: 'soup', 'org.matrix.msc1767.text': 'Soup' },
        ],
      },
      'org.matrix.msc1767.text': 'Lunch today?\n1. Pizza\n2. Soup',
    },
    'org.matrix.msc3381.poll.start',
  );
  await send(
    { 'm.relates_to': { rel_type: 'm.reference', event_id: ev.poll }, 'org.matrix.msc3381.poll.response': { answers: ['soup'] } },
    'org.matrix.msc3381.poll.response',
  );
  ev.location = await send({
    msgtype: 'm.location',
    body: 'Meeting point',
    geo_uri: 'geo:51.5008,-0.1247;u=20',
    'org.matrix.msc3488.location': { uri: 'geo:51.5008,-0.1247;u=20', description: 'Meeting point' },
  });
  // A live location: the share's state event, then one position that refers to it.
  const peerId = (await whoami()).user_id;
  const started = Date.now();
  ev.live = (await rawApi('PUT', `/rooms/${encodeURIComponent(room)}/state/org.matrix.msc3672.beacon_info/${encodeURIComponent(peerId)}`, {
    description: 'Walking over', live: true, timeout: 3600000, 'org.matrix.msc3488.ts': started,
    'org.matrix.msc3488.asset': { type: 'm.self' },
  })).event_id;
  await send({
    'm.relates_to': { rel_type: 'm.reference', event_id: ev.live },
    'org.matrix.msc3488.location': { uri: 'geo:48.8584,2.2945;u=10' },
    'org.matrix.msc3488.ts': started + 1000,
  }, 'org.matrix.msc3672.beacon');
  // Encrypted under a session nobody has the key of: it stays undecryptable.
  ev.undecryptable = (await rawApi('PUT', `/rooms/${encodeURIComponent(room)}/send/m.room.encrypted/undecryptable1`, {
    algorithm: 'm.megolm.v1.aes-sha2', sender_key: 'dGhpcyBpcyBub3QgYSByZWFsIGtleSBhdCBhbGwh', device_id: 'NOKEYDEVICE',
    session_id: 'bm8gc3VjaCBzZXNzaW9uIGV4aXN0cyBhbnl3aGVyZQ', ciphertext: 'AwgAEnB1cmVseSBtYWRlIHVwIGNpcGhlcnRleHQ',
  })).event_id;
  ev.original = await send({ msgtype: 'm.text', body: 'Original wording' });
  await send({
    msgtype: 'm.text',
    body: ' * Corrected wording',
    'm.new_content': { msgtype: 'm.text', body: 'Corrected wording' },
    'm.relates_to': { rel_type: 'm.replace', event_id: ev.original },
  });
  ev.reply = await send({ msgtype: 'm.text', body: 'Answering the plan', 'm.relates_to': { 'm.in_reply_to': { event_id: ev.markdown } } });
  for (const key of ['👍', '🎉'])
    await send({ 'm.relates_to': { rel_type: 'm.annotation', event_id: ev.reply, key } }, 'm.reaction');
  ev.emoji = await send({ msgtype: 'm.text', body: '👍' });
  ev.last = await send({ msgtype: 'm.text', body: 'See https://example.org/page for more' });

  velto = await signInAndRestart('velto-conversation', me);
});

after(async () => {
  if (velto) await velto.stop();
  if (peer) await peer.close();
});

test('the newest messages draw by their kind, the hostile parts inert', { skip }, async () => {
  await waitFor('the room in the list', () => script(`return !!document.querySelector('[data-room-id="${room}"]')`), 60000);
  await velto.driver.findElement(By.css(`[data-room-id="${room}"]`)).click();
  await waitFor('the newest message', () => script(`return !!${row(ev.last)}`), 60000);

  // Markdown and HTML keep their structure.
  assert.equal(await script(`return ${row(ev.markdown)}.querySelector('[data-slot="safe-html"] h1')?.textContent`), 'Plan');
  assert.equal(await script(`return ${row(ev.markdown)}.querySelector('strong')?.textContent`), 'bold');

  // The hostile message: no image, no script, the link without its target, no borrowed layout.
  const hostile = await script(`
    const el = ${row(ev.hostile)}.querySelector('[data-slot="safe-html"]');
    const a = el.querySelector('a');
    return {
      img: el.querySelectorAll('img, script').length,
      href: a.getAttribute('href'),
      linkText: a.textContent,
      colour: getComputedStyle([...el.querySelectorAll('span')].find((s) => s.textContent === 'green')).color,
      position: getComputedStyle([...el.querySelectorAll('span')].find((s) => s.textContent === 'green')).position,
      cover: getComputedStyle([...el.querySelectorAll('div')].find((d) => d.textContent === 'covering')).position,
    };`);
  assert.deepEqual(hostile, { img: 0, href: null, linkText: 'click me', colour: 'rgb(46, 125, 50)', position: 'static', cover: 'static' });
  await script(`${row(ev.hostile)}.querySelector('[data-slot="safe-html"] a').click()`);
  const spoiler = `[...${row(ev.hostile)}.querySelectorAll('[data-mx-spoiler]')][0]`;
  await script(`${spoiler}.click()`);
  assert.equal(await script(`return ${spoiler}.classList.contains('shown')`), true);
  await sleep(300);
  assert.equal(await script('return window.__pwned ?? null'), null, 'no hostile script ran');

  // The image comes through the media scheme and decodes (once near the view: pictures load lazily).
  await script(`${row(ev.image)}.scrollIntoView({ block: 'center' })`);
  await waitFor('the image to load', () =>
    script(`const img = ${row(ev.image)}.querySelector('img[alt="gradient.png"]'); return img && img.complete && img.naturalWidth > 0`), 30000);
  const file = await script(`return ${row(ev.file)}.querySelector('[data-slot="file-body"]').innerText`);
  assert.match(file, /notes\.txt/);
  assert.match(file, /2\.0 KB/);

  const poll = await script(`return ${row(ev.poll)}.querySelector('[data-slot="poll"]').innerText`);
  assert.match(poll, /Lunch today\?/);
  assert.match(poll, /Pizza/);
  assert.match(poll, /Soup/);

  const location = await script(`return ${row(ev.location)}.querySelector('[data-slot="location"]').innerText`);
  assert.match(location, /Meeting point/);
  assert.match(location, /51\.50080, -0\.12470/);
  assert.match(location, /Open map/);

  const edited = await script(`return ${row(ev.original)}.querySelector('[data-slot="bubble"]').innerText`);
  assert.match(edited, /Corrected wording/);
  assert.match(edited, /edited/);
  assert.doesNotMatch(edited, /Original wording/);

  await waitFor('the reply quote and both reactions', async () => {
    const r = await script(`const el = ${row(ev.reply)}; return {
      quote: el.querySelector('[data-slot="reply-preview"]')?.innerText ?? '',
      reactions: [...el.querySelectorAll('[data-slot="reactions"] button')].map((b) => b.textContent) }`);
    return /Plan/.test(r.quote) && r.reactions.length === 2 ? r : null;
  }, 20000);
  assert.deepEqual(await script(`return [...${row(ev.reply)}.querySelectorAll('[data-slot="reactions"] button')].map((b) => b.textContent)`), ['👍', '🎉']);
  assert.equal(await script(`return ${row(ev.emoji)}.querySelector('[data-slot="text-body"]').className.includes('text-[36px]')`), true);
  assert.equal(await script(`return ${row(ev.last)}.querySelector('a')?.getAttribute('href')`), 'https://example.org/page');

  // The other kinds, each as its own drawing.
  await waitFor('the deleted message', () => script(`return /Message deleted/.test(${row(ev.deleted)}?.innerText ?? '')`), 20000);
  const kinds = await script(`
    const q = (id, css) => document.getElementById('ev-' + id)?.querySelector(css);
    const ids = arguments[0];

    return {
      emote: q(ids.emote, '[data-slot="text-body"]')?.innerText,
      notice: q(ids.notice, '[data-slot="text-body"]')?.className.includes('opacity-80'),
      stickerTime: !!q(ids.sticker, '[data-slot="message-time"]'),
      stickerImage: !!q(ids.sticker, 'img[alt="gradient sticker"]'),
      videoPoster: !!q(ids.video, '[data-slot="video-body"] img'),
      videoDuration: q(ids.video, '[data-slot="video-body"]')?.innerText.trim(),
      audio: !!q(ids.audio, '[data-slot="audio-body"] audio[controls]'),
      voiceBars: q(ids.voice, '[data-slot="voice-bars"]')?.children.length,
      voiceTime: q(ids.voice, '[data-slot="voice"]')?.innerText.trim(),
      galleryTiles: q(ids.gallery, '[data-slot="gallery-body"] .grid')?.children.length,
      live: q(ids.live, '[data-slot="location"]')?.innerText.replace(/\\s+/g, ' ').trim(),
      undecryptable: q(ids.undecryptable, '[data-slot="bubble"]')?.innerText.replace(/\\s+/g, ' ').trim(),
    };`, ev);
  const { emote, live, undecryptable, ...drawn } = kinds;
  assert.match(emote, /^\* \S+ waves at everyone$/);
  assert.match(live, /^Live location 48\.85840, 2\.29450 Updated .+ Open map$/);
  assert.match(undecryptable, /^Waiting for this message — verify this device or enter your recovery key/);
  assert.deepEqual(drawn, {
    notice: true,
    stickerTime: false,
    stickerImage: true,
    videoPoster: true,
    videoDuration: '1:15',
    audio: true,
    voiceBars: 48,
    voiceTime: '0:04',
    galleryTiles: 3,
  });

  // The pointer over a message brings up its toolbar, except over a deleted one.
  const toolbar = (id) => script(`return !!${row(id)}.querySelector('[data-slot="message-toolbar"]')`);
  for (const id of [ev.notice, ev.deleted])
    await script(`${row(id)}.dispatchEvent(new PointerEvent('pointerover', { bubbles: true }))`);
  await waitFor('the notice toolbar', () => toolbar(ev.notice), 5000);
  assert.equal(await toolbar(ev.deleted), false);
  for (const id of [ev.notice, ev.deleted])
    await script(`${row(id)}.dispatchEvent(new PointerEvent('pointerout', { bubbles: true }))`);

  // Jumping to the quoted message replays its highlight.
  await script(`${row(ev.reply)}.querySelector('[data-slot="reply-preview"]').click()`);
  assert.equal(await script(`return ${row(ev.markdown)}.classList.contains('flash')`), true);

  for (const theme of ['light', 'dark']) {
    await script('document.documentElement.classList.toggle("dark", arguments[0] === "dark")', theme);
    await script(`${scroller}.scrollTop = ${scroller}.scrollHeight`);
    await sleep(800);
    await velto.screenshot(`conversation-read-${theme}`);
    await script(`${row(ev.markdown)}.scrollIntoView({ block: 'start' })`);
    await sleep(500);
    await velto.screenshot(`conversation-read-bodies-${theme}`);
    await script(`${row(ev.video)}.scrollIntoView({ block: 'start' })`);
    await sleep(500);
    await velto.screenshot(`conversation-read-media-${theme}`);
    await script(`${row(ev.poll)}.scrollIntoView({ block: 'start' })`);
    await sleep(500);
    await velto.screenshot(`conversation-read-cards-${theme}`);
  }
  await script('document.documentElement.classList.remove("dark")');
});

test('scrolling up pages back to the beginning, keeping what is read in place', { skip }, async () => {
  const startLine = 'This is the beginning of the conversation.';
  let pages = 0;
  for (let round = 0; round < 40; round++) {
    if (await script(`return ${scroller}.innerText.includes(${JSON.stringify(startLine)})`)) break;
    const count = await script('return document.querySelectorAll(\'[data-slot="message"]\').length');
    // Near the top, as a user's scrolling would leave it; note the first row in view.
    const anchor = await script(`
      const s = ${scroller};
      s.scrollTop = 120;
      s.dispatchEvent(new Event('scroll'));
      const top = s.getBoundingClientRect().top;
      const row = [...s.querySelectorAll('[data-slot="message"]')].find((r) => r.getBoundingClientRect().bottom > top);
      return { key: row.dataset.key, offset: row.getBoundingClientRect().top - top };`);
    const grew = await waitFor('older messages', async () => {
      const n = await script('return document.querySelectorAll(\'[data-slot="message"]\').length');
      const busy = await script('return !!document.querySelector(\'[data-slot="timeline-loading"]\')');
      return (n > count || (await script(`return ${scroller}.innerText.includes(${JSON.stringify(startLine)})`))) && !busy ? n : null;
    }, 30000);
    await sleep(300);
    const offset = await script(`
      const s = ${scroller};
      const row = s.querySelector('[data-key="' + CSS.escape(arguments[0]) + '"]');
      return row.getBoundingClientRect().top - s.getBoundingClientRect().top;`, anchor.key);
    assert.ok(Math.abs(offset - anchor.offset) <= 2, `page ${pages + 1}: the row in view moved from ${anchor.offset} to ${offset} (${grew} messages)`);
    pages++;
  }
  assert.ok(await script(`return ${scroller}.innerText.includes(${JSON.stringify(startLine)})`), 'the beginning was reached');
  assert.ok(pages >= 3, `paged ${pages} times`);
  const ids = await script('return [...document.querySelectorAll(\'[data-slot="message"]\')].map((m) => m.id)');
  for (const i of [1, 2, 50, 100, FILLERS]) assert.ok(ids.includes(`ev-${ev[`filler${i}`]}`), `filler ${i} is drawn`);
  await velto.screenshot('conversation-read-beginning');
});
