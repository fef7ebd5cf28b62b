// What one update of the page costs, measured in the real window without the floor of waiting for
// whole frames. An update is one backend event delivered through the shell's page bridge (the path
// the backend's own events take); the page's work for it is measured in two ways:
//
//   - the probe: `script` from the dispatch until the page's DOM change for it is committed (a
//     mutation observer sees the commit as soon as its task ends); then `style` and `layout`,
//     forced at once after the commit (the engine would do them at the start of the next frame,
//     before that frame's animation-frame callbacks, so they cannot be timed inside the frame);
//     then `paint`, the rest of the rendering update of the frame that shows the change: from
//     its animation-frame callback to a task posted from it, which runs once the frame has been
//     painted. `work` is the sum; `painted` the time from the dispatch to that point, waits for
//     the frame included.
//   - the frame loop: a continuous requestAnimationFrame loop around the update (in a second
//     dispatch, left to the page's own rhythm), idle for a while before the dispatch; a frame the
//     update delays shows as an interval of two (or more) frames' length, counted in `lost`.
//
// The earlier figure, the time from the dispatch to the second animation frame after it, is kept
// (`twoFrames`) so that figures stay comparable with older runs. It cannot come out below about
// one frame whatever the update costs, and the page's work may not have begun by then: the page
// renders in a task of its own after the event.
//
//   import { measureUpdate, measureIdle, printUpdates } from './frame.mjs';
//   const runs = [];
//   runs.push(await measureUpdate(velto, 'rooms', payload, { ready: 'document.querySelectorAll("[data-room-id]").length > 900' }));
//   printUpdates('rooms event to painted list', runs, await measureIdle(velto));

// Page side. `ready` is an expression that is true once the DOM shows the update (a mutation of
// something else does not end the script phase early); it is written into the script, since the
// page's policy allows no evaluation of strings. The probe gives up after `timeoutMs`.
const MEASURE = String.raw`
  const [event, payload, options, finished] = [arguments[0], arguments[1], arguments[2], arguments[3]];
  const now = () => performance.now();
  const ready = () => (__READY__);
  const afterPaint = (fn) => setTimeout(fn, 0);
  const out = { script: null, style: null, layout: null, paint: null, render: null, work: null, painted: null, twoFrames: null, intervals: null, before: null };
  // The parts still running: the probe (when there is an update), and the loop or the two frames.
  let pending = event ? 2 : 1;
  const finish = () => { if (--pending === 0) finished(out); };

  // The frame loop: the time of every animation frame while it runs.
  const stamps = [];
  let looping = false;
  const tick = () => { stamps.push(now()); if (looping) requestAnimationFrame(tick); };

  let start = 0;
  const probe = () => {
    let probing = true;
    const stop = () => { probing = false; observer.disconnect(); clearTimeout(giveUp); };
    const observer = new MutationObserver((records) => {
      if (!probing || !ready()) return;
      stop();
      const commitAt = now();
      // The engine restyles and lays out at the start of the next frame, before its
      // animation-frame callbacks; doing it here, at once, times it without the wait for that
      // frame. Inside the frame loop the page is left to its own rhythm.
      // The style of a changed element needs the whole document's restyle first.
      const last = records[records.length - 1];
      const changed = last.addedNodes[0] ?? last.target;
      if (!options.loop) getComputedStyle(changed.nodeType === 1 ? changed : changed.parentElement).color;
      const styledAt = now();
      if (!options.loop) document.body.offsetHeight;
      const laidOutAt = now();
      requestAnimationFrame(() => {
        const frameAt = now();
        afterPaint(() => {
          const paintedAt = now();
          out.script = commitAt - start;
          out.style = styledAt - commitAt;
          out.layout = laidOutAt - styledAt;
          out.paint = paintedAt - frameAt;
          out.render = out.style + out.layout + out.paint;
          out.work = out.script + out.render;
          out.painted = paintedAt - start;
          finish();
        });
      });
    });
    observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
    const giveUp = setTimeout(() => { if (probing) { stop(); finish(); } }, options.timeoutMs);
  };

  const dispatch = () => {
    if (event) probe();
    start = now();
    if (event) window.__veltoShell.__emit(event, payload);
    if (options.loop) {
      // The loop goes on until the update is painted and a while after, so follow-up frames count.
      let after = 0;
      const settle = () => {
        const waiting = event && out.painted === null && pending > 1 && now() - start < options.timeoutMs;
        if (waiting || ++after < options.afterFrames) return requestAnimationFrame(settle);
        looping = false;
        const all = stamps.slice(1).map((t, i) => t - stamps[i]);
        const split = stamps.findIndex((t) => t >= start);  // the first frame after the dispatch
        out.before = all.slice(0, split - 1);
        out.intervals = all.slice(split - 1);
        finish();
      };
      requestAnimationFrame(settle);
    } else {
      requestAnimationFrame(() => requestAnimationFrame(() => { out.twoFrames = now() - start; finish(); }));
    }
  };

  if (options.loop) {
    // Idle frames first (the baseline), then the dispatch from a task posted right after a frame
    // was painted, as an event arriving between two frames finds the page.
    looping = true;
    let n = 0;
    const warm = () => {
      stamps.push(now());
      if (++n < options.beforeFrames) return requestAnimationFrame(warm);
      afterPaint(dispatch);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(warm);
  } else {
    dispatch();
  }`;

const DEFAULTS = { ready: null, loop: false, beforeFrames: 30, afterFrames: 30, timeoutMs: 20000 };

async function run(velto, event, payload, options) {
  const all = { ...DEFAULTS, ...options };
  return velto.inPage(MEASURE.replace('__READY__', all.ready ?? 'true'), event, payload, all);
}

const median = (xs) => {
  const s = xs.filter((x) => x !== null && x !== undefined).sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};

// The webview draws at most 60 frames a second. Its idle loop keeps to that, but with some pages
// it also runs extra animation frames in between (intervals such as 4 + 13 ms), so the yardstick
// is the nominal interval, not the measured median.
const FRAME_MS = 1000 / 60;

// Frames an update cost: an interval of n frames' length hides n - 1 of them.
function framesLost(intervals) {
  return intervals.reduce((lost, iv) => lost + Math.max(0, Math.round(iv / FRAME_MS) - 1), 0);
}

/**
 * Measures one update twice: once with the probe and the two-frame figure, once inside the frame
 * loop. `update` is the payload, or a function of the pass (0, 1) giving { payload, ready } when
 * each pass needs its own change (the same payload twice changes nothing the second time); `ready`
 * is a page expression that is true once the DOM shows the update. `before` runs ahead of each
 * pass (to reset the page). Resolves with { script, render, work, painted, twoFrames, idle,
 * longest, lost } in milliseconds (lost in frames).
 */
export async function measureUpdate(velto, event, update, { ready = null, before = null } = {}) {
  const pass = async (n, loop) => {
    if (before) await before();
    const u = typeof update === 'function' ? update(n) : { payload: update, ready };
    return run(velto, event, u.payload, { ready: u.ready ?? ready, loop });
  };
  const probe = await pass(0, false);
  const loop = await pass(1, true);
  const idle = median(loop.before ?? []);
  const intervals = loop.intervals ?? [];
  return {
    script: probe.script,
    style: probe.style,
    layout: probe.layout,
    paint: probe.paint,
    render: probe.render,
    work: probe.work,
    painted: probe.painted,
    twoFrames: probe.twoFrames,
    idle,
    longest: intervals.length ? Math.max(...intervals) : NaN,
    lost: intervals.length ? framesLost(intervals) : NaN,
  };
}

/** The frame loop of an idle page, for reference: its median and longest interval. */
export async function measureIdle(velto) {
  const loop = await run(velto, null, null, { loop: true, beforeFrames: 60, afterFrames: 60 });
  const all = [...(loop.before ?? []), ...(loop.intervals ?? [])];
  return { median: median(all), longest: Math.max(...all) };
}

const fmt = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');

/** Prints the medians of a series of `measureUpdate` results, with every run's work listed. */
export function printUpdates(label, runs, idle = null) {
  const m = (key) => fmt(median(runs.map((r) => r[key])));
  console.log(`${label}:`);
  console.log(`  page work ${m('work')} ms median = script ${m('script')} (dispatch to commit) + style ${m('style')} + layout ${m('layout')} + paint ${m('paint')} (the rest of its frame); painted ${m('painted')} ms after the dispatch`);
  console.log(`  frame loop: longest interval ${m('longest')} ms, frames lost ${m('lost')} (at 60 frames a second; median interval before the dispatch ${m('idle')} ms)`);
  console.log(`  two-frame figure (dispatch to the second frame after it, older runs' measure) ${m('twoFrames')} ms`);
  console.log(`  runs (work): ${runs.map((r) => fmt(r.work)).join(', ')}; (two-frame): ${runs.map((r) => fmt(r.twoFrames)).join(', ')}`);
  if (idle) console.log(`  idle page for reference: frame interval ${fmt(idle.median)} ms median, ${fmt(idle.longest)} ms longest`);
}

export { median };
