// Measures the conversation's timeline in the real window: the time from the first "timeline" event
// of a room with 1,000 loaded items to the list painted, and the cost of a later "timeline" event
// that adds one message (the whole list again, as the backend sends it). The events go through the
// same delivery path the backend's events take (the shell's page bridge).
//   bench/page/run timeline
import assert from 'node:assert/strict';
import { Velto, homeserver, registerUser, waitFor } from '../../tests/e2e/support/app.mjs';

const ITEMS = 1000;
const RUNS = 5;
const NOW = Date.now();

function room(id) {
  return {
    id, name: `Bench ${id}`, avatar: null, isDm: false, isInvite: false, isSpace: false, encrypted: false,
    unread: 0, unreadMessages: 0, mentions: 0, markedUnread: false, favourite: false, lowPriority: false,
    mode: null, hasCall: false, spaces: [], topic: 'Timeline benchmark', preview: null, ts: NOW,
  };
}

const SENDERS = ['@ann:bench', '@bob:bench', '@cy:bench', '@me:bench'];

function body(i) {
  switch (i % 25) {
    case 3:
      return { type: 'text', text: `**bold** ${i}`, html: `<p><strong>bold</strong> ${i} with <a href="https://example.org/${i}">a link</a></p>`, emote: false, notice: false };
    case 7:
      return { type: 'image', media: (0x1000 + i).toString(16).padStart(16, '0'), thumb: null, width: 800, height: 600, caption: null, htmlCaption: null, name: `p${i}.jpg`, sticker: false, mime: 'image/jpeg' };
    case 11:
      return { type: 'file', media: (0x2000 + i).toString(16).padStart(16, '0'), name: `doc${i}.pdf`, size: 1024 * i, caption: null, mime: 'application/pdf' };
    case 17:
      return { type: 'poll', question: `Question ${i}?`, answers: [{ id: 'a', text: 'Yes', votes: 2, mine: false }, { id: 'b', text: 'No', votes: 1, mine: true }], ended: false, disclosed: true, total: 3, max: 1 };
    default:
      return { type: 'text', text: `Message number ${i} of the benchmark conversation, long enough to wrap now and then when the window is narrow.`, html: null, emote: false, notice: false };
  }
}

// A conversation of `n` items: runs of messages by alternating senders, a day separator now and
// then, short runs of membership changes, reactions and receipts on some messages.
function items(n) {
  const out = [{ kind: 'start', id: 'start' }];
  for (let i = 1; out.length < n; i++) {
    const ts = NOW - (n - i) * 90_000;
    if (i % 200 === 0) out.push({ kind: 'day', id: `day${i}`, ts });
    else if (i % 97 === 0) out.push({ kind: 'state', id: `s${i}`, text: `User ${i} joined`, ts, sender: '@x:bench', membership: true });
    else {
      const sender = SENDERS[Math.floor(i / 4) % SENDERS.length];
      out.push({
        kind: 'message', id: `m${i}`, eventId: `$e${i}`, sender, senderName: sender.slice(1, sender.indexOf(':')),
        senderAvatar: null, isOwn: sender === '@me:bench', ts, body: body(i),
        reactions: i % 9 === 0 ? [{ key: '👍', count: 2, mine: false, senders: ['@ann:bench', '@bob:bench'] }] : [],
        replyTo: i % 31 === 0 ? { eventId: `$e${i - 1}`, sender: 'ann', text: 'the message before' } : null,
        thread: null, inThread: false, edited: i % 43 === 0, editable: sender === '@me:bench', highlight: false,
        readBy: i % 50 === 0 ? [{ userId: '@ann:bench', avatar: null, name: 'ann' }] : [],
        status: 'sent', plain: null,
      });
    }
  }
  return out;
}

// Emits the payload and resolves with the milliseconds until the frame after it was painted, and
// the part of them spent in script (the page's handling up to its first task afterwards; a timer
// marks it, since the webview delivers message-port messages as much as frames later). Without a
// payload it measures an idle frame: the floor of the first figure.
const EMIT_AND_PAINT = `
  const [viewId, list] = [arguments[0], arguments[1]];
  const start = performance.now();
  let script = 0;
  if (viewId) window.__veltoShell.__emit('timeline', { viewId, items: list });
  setTimeout(() => { script = performance.now() - start; }, 0);
  requestAnimationFrame(() => requestAnimationFrame(() => done({ total: performance.now() - start, script })));`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const report = (label, runs) =>
  console.log(`${label}: median ${median(runs.map((r) => r.total)).toFixed(1)} ms, of which script ${median(runs.map((r) => r.script)).toFixed(1)} ms (runs: ${runs.map((r) => r.total.toFixed(1)).join(', ')})`);

async function main() {
  assert.ok(homeserver, 'VELTO_TEST_HOMESERVER is not set');
  const account = await registerUser('bench');
  const velto = await Velto.start('velto-bench-timeline');
  try {
    const signed = await velto.invoke('login_password', { server: homeserver, user: account.localpart, password: account.password });
    assert.ok(signed.ok, `sign-in failed: ${signed.error}`);
    await velto.driver.executeScript('location.reload()');
    await velto.waitForPage();
    await waitFor('the room list', () => velto.driver.executeScript('return !!document.querySelector("[data-slot=room-list]")'), 60000);

    const loaded = items(ITEMS);
    const first = [];
    const one = [];
    let drawn = 0;
    for (let run = 0; run < RUNS; run++) {
      const id = `!bench${run}:bench`;
      // A room of its own for every run, so that each first event meets a fresh list.
      await velto.inPage(`window.__veltoShell.__emit('rooms', arguments[0]); requestAnimationFrame(() => done());`, [room(id)]);
      const row = `document.querySelector('[data-room-id="${id}"]')`;
      await waitFor('the room row', () => velto.driver.executeScript(`return !!${row}`));
      await velto.driver.executeScript(`${row}.click()`);
      await waitFor('the skeleton', () => velto.driver.executeScript('return !!document.querySelector("[data-slot=timeline-skeleton]")'));
      first.push(await velto.inPage(EMIT_AND_PAINT, id, loaded));
      // The newest entries are drawn at once; older loaded ones as the user scrolls up.
      drawn = await velto.driver.executeScript('return document.querySelectorAll("[data-slot=message]").length');
      assert.ok(drawn >= 30, `only ${drawn} messages drawn`);
      const grown = [...loaded, { ...loaded[loaded.length - 1], id: `new${run}`, eventId: `$new${run}`, ts: NOW + 1000, body: body(1) }];
      one.push(await velto.inPage(EMIT_AND_PAINT, id, grown));
      assert.ok(await velto.driver.executeScript(`return !!document.getElementById('ev-$new${run}')`), 'the new message is drawn');
    }
    await velto.screenshot('bench-timeline');
    const idle = [];
    for (let run = 0; run < RUNS; run++) idle.push(await velto.inPage(EMIT_AND_PAINT, null, null));

    report(`first timeline event of ${ITEMS} items to painted list (${drawn} newest messages drawn)`, first);
    report('later timeline event adding one message      ', one);
    report('an idle frame, for reference                  ', idle);
  } finally {
    await velto.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
