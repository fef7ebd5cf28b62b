// Measures the conversation's timeline in the real window, through the same delivery path the
// backend's events take (the shell's page bridge), with the frame module (frame.mjs):
//   - the page's work for the first "timeline" event of a room with 1,000 loaded items, up to the
//     list painted with the view filled (script, style, layout and paint; the frames lost in a
//     continuous frame loop, which also shows the older rows drawn in front after that paint);
//   - the page's work for a later "timeline" event that adds one message (the whole list again, as
//     the backend sends it);
//   - beside each, the older two-frame figure (dispatch to the second frame after it), labelled.
//   bench/page/run timeline
import assert from 'node:assert/strict';
import { Velto, homeserver, registerUser, waitFor } from '../../tests/e2e/support/app.mjs';
import { measureIdle, measureUpdate, printUpdates } from './frame.mjs';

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

// True once the drawn rows fill the list's view (the first screen is complete).
const VIEW_FILLED = `(document.querySelector('[data-slot=timeline-rows]')?.offsetHeight ?? 0) >= document.querySelector('[data-slot=timeline-scroller]').clientHeight`;
const COUNT_DRAWN = 'return document.querySelectorAll("[data-slot=message]").length';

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
    // A room of its own for every measured pass, so that each first event meets a fresh list.
    let rooms = 0;
    let roomId = null;
    const openRoom = async () => {
      roomId = `!bench${rooms++}:bench`;
      await velto.inPage(`window.__veltoShell.__emit('rooms', arguments[0]); requestAnimationFrame(() => done());`, [room(roomId)]);
      const row = `document.querySelector('[data-room-id="${roomId}"]')`;
      await waitFor('the room row', () => velto.driver.executeScript(`return !!${row}`));
      await velto.driver.executeScript(`${row}.click()`);
      await waitFor('the skeleton', () => velto.driver.executeScript('return !!document.querySelector("[data-slot=timeline-skeleton]")'));
    };
    const first = [];
    const one = [];
    let drawn = 0;
    for (let run = 0; run < RUNS; run++) {
      first.push(await measureUpdate(velto, 'timeline', () => ({ payload: { viewId: roomId, items: loaded } }), { before: openRoom, ready: VIEW_FILLED }));
      // The newest entries are drawn at once; older loaded ones as the user scrolls up.
      drawn = await velto.driver.executeScript(COUNT_DRAWN);
      assert.ok(drawn >= 20, `only ${drawn} messages drawn`);
      // Each pass adds one message to the list the page holds.
      const added = [0, 1].map((pass) => ({ ...loaded[loaded.length - 1], id: `new${run}.${pass}`, eventId: `$new${run}.${pass}`, ts: NOW + 1000 + pass, body: body(1) }));
      one.push(await measureUpdate(velto, 'timeline', (pass) => ({
        payload: { viewId: roomId, items: [...loaded, ...added.slice(0, pass + 1)] },
        ready: `!!document.getElementById(${JSON.stringify(`ev-$new${run}.${pass}`)})`,
      })));
      assert.ok(await velto.driver.executeScript(`return !!document.getElementById('ev-$new${run}.1')`), 'the new message is drawn');
    }
    await velto.screenshot('bench-timeline');
    const idle = await measureIdle(velto);

    printUpdates(`first timeline event of ${ITEMS} items to the painted list (${drawn} newest messages drawn once the older ones followed)`, first, idle);
    printUpdates('later timeline event adding one message', one, idle);
  } finally {
    await velto.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
