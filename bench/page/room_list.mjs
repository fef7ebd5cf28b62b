// Measures the room list in the real window with the benchmark account of 1,005 rooms
// (bench/rooms_account), signed in and synced through the program itself:
//   - the page's work for a "rooms" event of the whole account up to the list painted (the
//     account's own payload emitted again through the shell's page bridge, after an empty one),
//     measured by the frame module (frame.mjs): script, rendering, frames lost, and the older
//     two-frame figure. The list draws the rows that fill its view in the frame that shows it and
//     the others in chunks after that frame, so it is measured twice: up to the list painted with
//     its view filled (the figure the aim of 100 ms is compared with), and up to every row in the
//     document and painted (with the frames the chunks cost); the scroll height is checked to be
//     the whole list's from the first of these frames on;
//   - the cost of a later "rooms" event that changes a single row: a message sent into the newest
//     room reaches the program through sync, and its "rooms" event is timed from the moment the
//     page's listeners receive it (the benchmark's listener runs after the page's own) until the
//     frame after it was painted (the two-frame figure); the same change is also emitted
//     through the bridge and measured by the frame module;
//   - the proportional set size (PSS) of the program's processes, idle with the list drawn (before
//     the timing runs, and again after them). PSS divides a shared page among all processes that
//     map it, other programs' included: the figure is lower while other WebKit programs run.
//   bench/page/run room_list
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Velto, homeserver, waitFor, sleep } from '../../tests/e2e/support/app.mjs';
import { measureIdle, measureUpdate, printUpdates, median as medianOf } from './frame.mjs';

const RUNS = 5;

const accountFile = process.env.VELTO_BENCH_ACCOUNT || '';

// Keeps the latest "rooms" payload in the page and, for every event, when it arrived and when
// the frame after it was painted.
const RECORD_ROOMS = `
  window.__benchRooms = { events: [] };
  window.__veltoShell.listen('rooms', (payload) => {
    const entry = { at: performance.now(), count: payload.length, painted: null };
    window.__benchRooms.latest = payload;
    window.__benchRooms.events.push(entry);
    requestAnimationFrame(() => requestAnimationFrame(() => { entry.painted = performance.now(); }));
  }).then(() => done());`;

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

// The PSS of the program and its WebKit processes.
function programPss(app) {
  return [app, ...descendants(app)].map((pid) => {
    let name = '?';
    try {
      name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    } catch {}
    return { pid, name, pss: pss(pid) };
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const list = (xs) => xs.map((t) => t.toFixed(1)).join(', ');

async function api(token, method, path, body) {
  const res = await fetch(`${homeserver}/_matrix/client/v3${path}`, {
    method,
    headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const out = await res.json();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(out)}`);
  return out;
}

// The list's row height (rooms.css).
const ROW_PX = 60;

// The scroll height of the list in the first frame that shows rows after an empty event, and once
// every row is drawn: they are equal when the rows still to come are stood in for at their height.
async function scrollHeightsWhileFilling(velto, payload, empty, rows) {
  await empty();
  const heights = await velto.inPage(`
    const [payload, rows, finished] = [arguments[0], arguments[1], arguments[2]];
    const area = document.querySelector('[data-slot=room-list]');
    const seen = [];
    const count = () => area.querySelectorAll('[data-room-id]').length;
    const observer = new MutationObserver(() => {
      const n = count();
      if (n === 0) return;
      if (seen.length === 0 || (n >= rows && seen[seen.length - 1].rows < rows)) seen.push({ rows: n, height: area.scrollHeight });
      if (n >= rows) { observer.disconnect(); finished(seen); }
    });
    observer.observe(area, { childList: true, subtree: true });
    window.__veltoShell.__emit('rooms', payload);`, payload, rows);
  assert.ok(heights.every((h) => h.height === heights[0].height), `the scroll height changed as the rows came in: ${JSON.stringify(heights)}`);
  return heights;
}

// The figure up to every row painted: the wait for the frames between the chunks is part of it, so
// it is the time from the dispatch, with the frames the page lost meanwhile.
function printWhole(label, runs, idle) {
  const m = (key) => medianOf(runs.map((r) => r[key])).toFixed(1);
  console.log(`${label}:`);
  console.log(`  painted ${m('painted')} ms after the dispatch (median; runs: ${list(runs.map((r) => r.painted))}); the last chunk's rendering: style ${m('style')} + layout ${m('layout')} + paint ${m('paint')}`);
  console.log(`  frame loop: longest interval ${m('longest')} ms, frames lost ${m('lost')} (at 60 frames a second; median interval before the dispatch ${m('idle')} ms; idle page ${idle.median.toFixed(1)} ms)`);
}

async function main() {
  assert.ok(homeserver, 'VELTO_TEST_HOMESERVER is not set');
  assert.ok(accountFile, 'VELTO_BENCH_ACCOUNT is not set (bench/page/run starts the account)');
  const account = JSON.parse(fs.readFileSync(accountFile, 'utf8'));
  const shown = Math.min(1000, account.rooms);  // the page's window of the list

  // Sign in and let the program sync the whole account.
  let velto = await Velto.start('velto-bench');
  try {
    await velto.inPage(RECORD_ROOMS);
    const signed = await velto.invoke('login_password', { server: homeserver, user: account.localpart, password: account.password });
    assert.ok(signed.ok, `sign-in failed: ${signed.error}`);
    await waitFor(
      `a "rooms" event of ${shown} rooms`,
      async () => (await velto.driver.executeScript('return (window.__benchRooms.latest || []).length')) >= shown,
      600000,
      500,
    );
  } finally {
    await velto.stop();
  }

  // The next launch restores the session and draws the list from the store.
  velto = await Velto.start('velto-bench-restored');
  const token = (await api(null, 'POST', '/login', {
    type: 'm.login.password',
    identifier: { type: 'm.id.user', user: account.localpart },
    password: account.password,
    initial_device_display_name: 'page benchmark sender',
  })).access_token;
  try {
    await velto.inPage(RECORD_ROOMS);
    await waitFor('the room list', () => velto.driver.executeScript('return document.querySelectorAll("[data-room-id]").length > 900'), 120000);
    // Let the restored sync catch up before timing anything.
    await sleep(3000);
    // The program signed in and idle with the list drawn, before the timing runs below pass
    // their payloads in through WebDriver (which leaves copies in the page).
    const idlePss = programPss(velto.app.pid);

    // One row changes: a message into the room at the top of the list, which stays on top.
    const live = [];
    let payload = null;
    for (let run = 0; run < RUNS; run++) {
      const before = await velto.driver.executeScript('return window.__benchRooms.events.length');
      const top = await velto.driver.executeScript('return document.querySelector("[data-room-id]").getAttribute("data-room-id")');
      await api(token, 'PUT', `/rooms/${encodeURIComponent(top)}/send/m.room.message/bench${Date.now()}${run}`, {
        msgtype: 'm.text',
        body: `page benchmark message ${run + 1}`,
      });
      const entry = await waitFor(
        'the "rooms" event of the new message, painted',
        () =>
          velto.driver.executeScript(
            `const e = window.__benchRooms.events.slice(arguments[0]).find((e) => e.painted !== null);
             return e ? { cost: e.painted - e.at, count: e.count } : null;`,
            before,
          ),
        30000,
        20,
      );
      live.push(entry.cost);
      await sleep(500);
    }
    payload = await velto.driver.executeScript('return window.__benchRooms.latest');
    assert.ok(payload.length >= shown, `the latest "rooms" event holds ${payload.length} rooms`);

    // The account's payload again through the bridge: the whole list, then one row changed.
    const rows = await velto.driver.executeScript('return document.querySelectorAll("[data-room-id]").length');
    assert.ok(rows > 900, `only ${rows} rows drawn`);
    // What the page draws them with: every element costs style, layout and script on each paint.
    const elements = await velto.driver.executeScript('return document.querySelectorAll("[data-room-id], [data-room-id] *").length');
    const empty = () => velto.inPage(`window.__veltoShell.__emit('rooms', []); requestAnimationFrame(() => requestAnimationFrame(() => done()));`);
    // The rows that fill the list's view (the area's height does not depend on its rows).
    const viewRows = Math.min(rows, Math.ceil(await velto.driver.executeScript('return document.querySelector("[data-slot=room-list]").clientHeight') / ROW_PX));
    const scrollHeights = await scrollHeightsWhileFilling(velto, payload, empty, rows);
    const top = JSON.stringify(`[data-room-id="${payload[0].id}"]`);
    const first = [];
    const whole = [];
    const one = [];
    for (let run = 0; run < RUNS; run++) {
      first.push(await measureUpdate(velto, 'rooms', payload, {
        before: empty,
        ready: `document.querySelectorAll("[data-room-id]").length >= ${viewRows}`,
      }));
      whole.push(await measureUpdate(velto, 'rooms', payload, {
        before: empty,
        ready: `document.querySelectorAll("[data-room-id]").length >= ${rows}`,
      }));
      one.push(await measureUpdate(velto, 'rooms', (pass) => {
        const mark = `(run ${run}.${pass})`;
        return {
          payload: payload.map((room, i) => (i === 0 ? { ...room, preview: `${room.preview ?? ''} ${mark}` } : room)),
          ready: `(document.querySelector(${top})?.textContent ?? '').includes(${JSON.stringify(mark)})`,
        };
      }));
    }
    const idle = await measureIdle(velto);
    await velto.screenshot('bench-room-list');
    await sleep(2000);

    const procs = programPss(velto.app.pid);
    const total = procs.reduce((sum, p) => sum + p.pss, 0);

    console.log(`account: ${account.rooms} rooms + ${account.spaces} spaces, ${payload.length} rooms in the "rooms" event`);
    console.log(`the list: ${rows} rows of ${elements} elements (${(elements / rows).toFixed(1)} a row)`);
    printUpdates(`rooms event of the account (${rows} rows) to the list painted with its view filled (${viewRows} rows in view; the aim of 100 ms is compared with its page work)`, first, idle);
    printWhole(`the same event to every row (${rows}) in the document and painted`, whole, idle);
    console.log(`  scroll height of the list: ${scrollHeights.map((h) => `${h.rows} rows drawn ${h.height} px`).join(', ')}`);
    printUpdates('later rooms event changing one row (emitted)', one, idle);
    console.log(`later rooms event changing one row (via sync): two-frame figure, median ${median(live).toFixed(1)} ms from its arrival in the page (runs: ${list(live)})`);
    console.log('PSS idle with the list drawn, before the timing runs:');
    for (const p of idlePss) console.log(`PSS ${p.name.padEnd(22)} ${p.pss.toFixed(1)} MB`);
    console.log(`PSS total                    ${idlePss.reduce((sum, p) => sum + p.pss, 0).toFixed(1)} MB`);
    console.log('PSS after the timing runs:');
    for (const p of procs) console.log(`PSS ${p.name.padEnd(22)} ${p.pss.toFixed(1)} MB`);
    console.log(`PSS total                    ${total.toFixed(1)} MB`);
  } finally {
    await api(token, 'POST', '/logout', {}).catch(() => {});
    await velto.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
