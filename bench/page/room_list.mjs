// Measures the room list in the real window: the time from a "rooms" event of 1,005 rooms to the
// list painted, the cost of a later "rooms" event that changes one row, and the proportional set
// size (PSS) of the program's processes with the list drawn. The events go through the same
// delivery path the backend's events take (the shell's page bridge).
//   bench/page/run room_list
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Velto, homeserver, registerUser, waitFor } from '../../tests/e2e/support/app.mjs';

const ROOMS = 1005;
const RUNS = 5;

// One clock reading for every payload, so a later event differs only where the benchmark says.
const NOW = Date.now();

function summaries(changedIndex = -1, stamp = 0) {
  const now = NOW;
  return Array.from({ length: ROOMS }, (_, i) => ({
    id: `!room${i}:bench`,
    name: i === changedIndex ? `Room ${i} (renamed ${stamp})` : `Room ${i}`,
    avatar: null,
    isDm: i % 5 === 0,
    isInvite: i % 97 === 0,
    isSpace: false,
    encrypted: i % 4 === 0,
    unread: i % 7,
    unreadMessages: i % 7,
    mentions: i % 31 === 0 ? 1 : 0,
    markedUnread: i % 53 === 0,
    favourite: i % 41 === 0,
    lowPriority: false,
    mode: i % 13 === 0 ? 'mute' : null,
    hasCall: false,
    spaces: i % 3 === 0 ? ['!space:bench'] : [],
    topic: `What room ${i} is about`,
    preview: `Someone: the latest message of room ${i}`,
    ts: now - i * 60000,
  }));
}

// Emits the payload and resolves with the milliseconds until the frame after it was painted.
const EMIT_AND_PAINT = `
  const payload = arguments[0];
  const start = performance.now();
  window.__veltoShell.__emit('rooms', payload);
  requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)));`;

function pss(pid) {
  const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  return Number(/^Pss:\s+(\d+) kB/m.exec(text)[1]) / 1024;
}

function descendants(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(entry), ...descendants(Number(entry)));
    } catch {}
  }
  return out;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  assert.ok(homeserver, 'VELTO_TEST_HOMESERVER is not set');
  const account = await registerUser('bench');
  const velto = await Velto.start('velto-bench');
  try {
    const signed = await velto.invoke('login_password', { server: homeserver, user: account.localpart, password: account.password });
    assert.ok(signed.ok, `sign-in failed: ${signed.error}`);
    await velto.driver.executeScript('location.reload()');
    await velto.waitForPage();
    await waitFor('the room list', () => velto.driver.executeScript('return !!document.querySelector("[data-slot=room-list]")'), 60000);

    const first = [];
    const one = [];
    for (let run = 0; run < RUNS; run++) {
      await velto.inPage(`window.__veltoShell.__emit('rooms', []); requestAnimationFrame(() => requestAnimationFrame(() => done()));`);
      first.push(await velto.inPage(EMIT_AND_PAINT, summaries()));
      const rows = await velto.driver.executeScript('return document.querySelectorAll("[data-room-id]").length');
      assert.ok(rows > 900, `only ${rows} rows drawn`);
      one.push(await velto.inPage(EMIT_AND_PAINT, summaries(1, run)));
    }
    await velto.screenshot('bench-room-list');

    const app = velto.app.pid;
    const procs = [app, ...descendants(app)].map((pid) => {
      let name = '?';
      try {
        name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      } catch {}
      return { pid, name, pss: pss(pid) };
    });
    const total = procs.reduce((sum, p) => sum + p.pss, 0);

    console.log(`rooms event of ${ROOMS} rooms to painted list: median ${median(first).toFixed(1)} ms (runs: ${first.map((t) => t.toFixed(1)).join(', ')})`);
    console.log(`later rooms event changing one row:        median ${median(one).toFixed(1)} ms (runs: ${one.map((t) => t.toFixed(1)).join(', ')})`);
    for (const p of procs) console.log(`PSS ${p.name.padEnd(22)} ${p.pss.toFixed(1)} MB`);
    console.log(`PSS total                    ${total.toFixed(1)} MB`);
  } finally {
    await velto.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
