// End-to-end tests of the real program: the window, the page under its content security policy,
// the command bridge, events, the second-instance hand-over, the tray and quitting.
//
// Runs under a virtual display and a private session bus (scripts/test arranges both). The program
// is started with --automation and the WebKit inspector server on a loopback port; WebKitWebDriver
// attaches to it. A small StatusNotifierWatcher stands in for the desktop's tray host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs';
import zlib from 'node:zlib';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder } from 'selenium-webdriver';
import { artifacts, dataDir, freePort, launch, sleep, takeScreenshot, velto, waitFor } from './support/app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const python = '/usr/bin/python3';
const run = promisify(execFile);

const logFile = path.join(dataDir, 'logs', 'velto.log');

async function helper(script, ...args) {
  const { stdout } = await run(python, [path.join(here, 'support', script), ...args]);
  return JSON.parse(stdout);
}

let watcher, watcherFile, app, webdriver, driver;

async function screenshot(name) {
  const png = await takeScreenshot(driver);
  fs.writeFileSync(path.join(artifacts, `${name}.png`), png, 'base64');
}

// Runs `body` in the page and resolves with what it hands to `done`.
function inPage(body, ...args) {
  return driver.executeAsyncScript(`const done = arguments[arguments.length - 1]; ${body}`, ...args);
}

async function invoke(cmd, args) {
  return inPage(
    `window.__veltoShell.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value: value === undefined ? null : value }),
       (error) => done({ ok: false, error }));`,
    cmd,
    args,
  );
}

async function mainWindow() {
  const wins = await helper('xwin.py', 'state', String(app.pid));
  return wins.find((w) => w.title === 'Velto' && !w.transient);
}

async function trayItem() {
  const lines = fs.existsSync(watcherFile) ? fs.readFileSync(watcherFile, 'utf8').trim().split('\n').filter(Boolean) : [];
  return lines.length ? JSON.parse(lines[lines.length - 1]) : null;
}

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  assert.ok(fs.existsSync(velto), `no program at ${velto}`);

  // The tray host stand-in must own its name before the program looks for it.
  watcherFile = path.join(artifacts, 'tray-registrations.jsonl');
  fs.rmSync(watcherFile, { force: true });
  watcher = spawn(python, [path.join(here, 'support', 'sni_watcher.py'), watcherFile], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    watcher.stdout.on('data', (d) => d.toString().includes('ready') && resolve());
    watcher.on('exit', (code) => reject(new Error(`watcher exited with ${code}`)));
  });

  fs.rmSync(dataDir, { recursive: true, force: true });
  const inspectorPort = await freePort();
  app = launch('velto', velto, ['--automation'], { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` });

  const driverPort = await freePort();
  webdriver = launch('webkitwebdriver', 'WebKitWebDriver', [`--port=${driverPort}`, '--host=127.0.0.1']);
  driver = await waitFor(
    'a WebDriver session on the program',
    async () => {
      if (app.exitCode !== null) throw new Error(`velto exited with ${app.exitCode}`);
      return new Builder()
        .usingServer(`http://127.0.0.1:${driverPort}`)
        .withCapabilities({ browserName: 'Velto', 'webkitgtk:browserOptions': { targetAddress: `127.0.0.1:${inspectorPort}` } })
        .build();
    },
    30000,
    500,
  );
  await waitFor('the page and its bridge', () => driver.executeScript('return document.readyState === "complete" && !!window.__veltoShell'));
});

after(async () => {
  if (driver) await driver.quit().catch(() => {});
  for (const child of [app, webdriver, watcher]) {
    if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  }
});

test('the first line of the log file is the start-up line', async () => {
  const first = fs.readFileSync(logFile, 'utf8').split('\n')[0];
  assert.match(first, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO velto_desktop_lib: Velto \d+\.\d+\.\d+ starting$/);
});

test('the main window opens at its configured size', async () => {
  const win = await waitFor('the main window', mainWindow);
  assert.equal(win.mapped, true);
  assert.deepEqual([win.width, win.height], [1180, 780]);
  const inner = await driver.executeScript('return [window.innerWidth, window.innerHeight]');
  assert.deepEqual(inner, [1180, 780]);
  await screenshot('main-window');
});

// The pixels of the window itself, as the X server holds them (xwin.py writes one IDAT of RGB
// rows, each led by filter byte 0): how many distinct colours a sample of them shows.
function distinctColours(file) {
  const png = fs.readFileSync(file);
  const width = png.readUInt32BE(16);
  const idat = png.indexOf('IDAT');
  const rows = zlib.inflateSync(png.subarray(idat + 4, idat + 4 + png.readUInt32BE(idat - 4)));
  const stride = 1 + 3 * width;
  const seen = new Set();
  for (let at = 0; at + stride <= rows.length; at += stride * 7)
    for (let x = 0; x < width; x += 5) seen.add(rows.readUIntBE(at + 1 + 3 * x, 3));
  return seen.size;
}

test('the window is drawn in software: its pixels show the page and no GL driver is loaded into the program', async () => {
  const win = await waitFor('the main window', mainWindow);
  const file = path.join(artifacts, 'main-window-x11.png');
  await helper('xwin.py', 'shot', String(win.id), file);
  assert.ok(distinctColours(file) > 20, 'the window holds a flat image, not the page');
  const maps = fs.readFileSync(`/proc/${app.pid}/maps`, 'utf8');
  assert.doesNotMatch(maps, /\/dri\/|libLLVM|_mesa\.so/);
});

test('the page runs under the content security policy: an injected inline script is blocked', async () => {
  const result = await inPage(`
    let violated = null;
    document.addEventListener('securitypolicyviolation', (e) => { violated = e.violatedDirective; });
    window.__inlineRan = false;
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(s);
    setTimeout(() => done({ ran: window.__inlineRan, violated }), 300);`);
  assert.equal(result.ran, false);
  assert.match(String(result.violated), /^script-src/);
});

test('a bridge call returns its result, and failing ones their exact error text', async () => {
  assert.deepEqual(await invoke('set_notifications_enabled', { enabled: true, sound: false }), { ok: true, value: null });
  assert.deepEqual(await invoke('set_notifications_enabled', { enabled: 'x' }), {
    ok: false,
    error: 'invalid args `enabled` for command `set_notifications_enabled`: invalid type: string "x", expected a boolean',
  });
  assert.deepEqual(await invoke('set_notifications_enabled', {}), {
    ok: false,
    error: 'invalid args `enabled` for command `set_notifications_enabled`: command set_notifications_enabled missing required key enabled',
  });
  assert.deepEqual(await invoke('x', {}), { ok: false, error: 'Command x not found' });
  assert.deepEqual(await invoke('Set_notifications_enabled', { enabled: true }), {
    ok: false,
    error: 'Command Set_notifications_enabled not found',
  });
});

test('a second launch with a matrix: link exits 0 and the first page receives "open_link"', async () => {
  await inPage(`
    window.__links = [];
    window.__veltoShell.listen('open_link', (payload) => window.__links.push(payload)).then(() => done(true));`);
  const second = launch('velto-second', velto, ['--some-option', 'matrix:r/room:example.org', 'https://matrix.to/#/#x:y']);
  const status = await Promise.race([second.exited, sleep(20000).then(() => ({ code: 'timeout' }))]);
  assert.deepEqual(status, { code: 0, signal: null });
  const links = await waitFor('the open_link event', async () => {
    const l = await driver.executeScript('return window.__links');
    return l.length ? l : null;
  });
  assert.deepEqual(links, ['matrix:r/room:example.org']);
  assert.equal(app.exitCode, null, 'the first instance still runs');
});

test('the tray registers with the watcher and its menu holds "Open Velto" and "Quit Velto"', async () => {
  const item = await waitFor('a tray registration', trayItem);
  const menu = await helper('tray.py', 'menu', item.service, item.path);
  assert.deepEqual(
    menu.menu.map((m) => (m.type === 'separator' ? '-' : m.label)),
    ['Open Velto', '-', 'Quit Velto'],
  );
});

test('closing the window hides it while the process lives; "Open Velto" brings it back', async () => {
  const before = await helper('xwin.py', 'state', String(app.pid));
  const sent = await helper('xwin.py', 'close', String(app.pid), 'Velto');
  assert.equal(sent.sent, 1, JSON.stringify(before));
  await waitFor('the window to be hidden', async () => (await mainWindow())?.mapped === false);
  await sleep(500);
  assert.equal(app.exitCode, null, 'the process lives on');

  const item = await trayItem();
  await helper('tray.py', 'click', item.service, item.path, 'Open Velto');
  await waitFor('the window to be shown again', async () => (await mainWindow())?.mapped === true);
  await screenshot('after-open-velto');
});

test('"Quit Velto" ends the program with status 0', async () => {
  const item = await trayItem();
  await helper('tray.py', 'click', item.service, item.path, 'Quit Velto');
  const status = await Promise.race([app.exited, sleep(20000).then(() => ({ code: 'timeout' }))]);
  assert.deepEqual(status, { code: 0, signal: null });
  driver = null;  // its browser is gone
});
