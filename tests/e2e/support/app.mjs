// Shared helpers of the end-to-end tests: starting the real program with WebKitWebDriver attached,
// running script in its page, calling the bridge, screenshots, and the test homeserver.
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { createServer } from 'node:net';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { fileURLToPath } from 'node:url';
import { Capabilities, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '../../..');
export const velto = process.env.VELTO_BIN || path.join(repo, 'build/src/velto');
// The build folder of that program, where the test helper programs are built too.
export const buildDir = path.resolve(path.dirname(velto), '..');
export const artifacts = process.env.VELTO_TEST_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), 'velto-e2e-'));
export const dataHome = process.env.XDG_DATA_HOME || path.join(os.homedir(), '.local/share');
export const dataDir = path.join(dataHome, 'org.velto.Velto');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

// Polls `fn` until it gives a truthy value; the last error is part of the timeout's message.
export async function waitFor(what, fn, timeoutMs = 20000, stepMs = 200) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(stepMs);
  }
}

// A child process with its output appended to `<artifacts>/<name>.out` and a promise of its exit.
export function launch(name, cmd, args, env = {}) {
  fs.mkdirSync(artifacts, { recursive: true });
  const out = fs.openSync(path.join(artifacts, `${name}.out`), 'a');
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', out, out] });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

const alive = (child) => child && child.exitCode === null && child.signalCode === null;

// One run of the program in automation mode with a WebDriver session on its page.
export class Velto {
  // `env` adds to or replaces variables of the program's environment.
  static async start(name = 'velto', args = [], env = {}) {
    if (!fs.existsSync(velto)) throw new Error(`no program at ${velto}`);
    const v = new Velto();
    const inspectorPort = await freePort();
    v.app = launch(name, velto, ['--automation', ...args], { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` });
    const driverPort = await freePort();
    v.webdriver = launch(`${name}-webkitwebdriver`, 'WebKitWebDriver', [`--port=${driverPort}`, '--host=127.0.0.1']);
    try {
      v.driver = await waitFor(
        'a WebDriver session on the program',
        async () => {
          if (!alive(v.app)) throw new Error(`velto exited with ${v.app.exitCode ?? v.app.signalCode}`);
          // No browser name: the driver attaches to whatever program serves the inspector port.
          const executor = new Executor(new HttpClient(`http://127.0.0.1:${driverPort}`));
          const caps = new Capabilities({ 'webkitgtk:browserOptions': { targetAddress: `127.0.0.1:${inspectorPort}` } });
          const driver = WebDriver.createSession(executor, caps);
          await driver.getSession();
          return driver;
        },
        30000,
        500,
      );
      await v.waitForPage();
    } catch (e) {
      await v.stop();
      throw e;
    }
    return v;
  }

  async waitForPage() {
    await waitFor('the page and its bridge', () =>
      this.driver.executeScript('return document.readyState === "complete" && !!window.__veltoShell'),
    );
  }

  // Ends the WebDriver session and the program (SIGTERM, then SIGKILL) and waits for both to exit.
  async stop() {
    if (this.driver) await this.driver.quit().catch(() => {});
    this.driver = null;
    for (const child of [this.app, this.webdriver]) {
      if (!alive(child)) continue;
      child.kill('SIGTERM');
      const status = await Promise.race([child.exited, sleep(10000).then(() => null)]);
      if (status === null && alive(child)) {
        child.kill('SIGKILL');
        await child.exited;
      }
    }
  }

  // Runs `body` in the page and resolves with what it hands to `done`.
  inPage(body, ...args) {
    return this.driver.executeAsyncScript(`const done = arguments[arguments.length - 1]; ${body}`, ...args);
  }

  // A bridge call: { ok: true, value } or { ok: false, error }.
  invoke(cmd, args) {
    return this.inPage(
      `window.__veltoShell.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (error) => done({ ok: false, error }));`,
      cmd,
      args,
    );
  }

  // Waits for the shell's native message box, leaves its picture as `<name>.png` when a name is
  // given, answers it with the keys ("Escape" cancels, "alt+o" presses OK) and waits for it to close.
  async answerMessageBox(keys, name = null) {
    const box = async () => (await xwin('state', String(this.app.pid))).find((w) => w.transient && w.mapped) ?? null;
    const shown = await waitFor('the message box', box, 20000);
    if (name) await xwin('shot', String(shown.id), path.join(artifacts, `${name}.png`));
    await xwin('keys', String(shown.id), keys);
    await waitFor('the message box to close', async () => (await box()) === null, 20000);
  }

  async screenshot(name) {
    const file = path.join(artifacts, `${name}.png`);
    fs.writeFileSync(file, await takeScreenshot(this.driver), 'base64');
    return file;
  }
}

// The page's picture through WebDriver (base64 PNG). The webview paints without compositing, and
// WebKit answers a screenshot only after the page's next paint; a page with nothing moving never
// paints again, so the request would wait for ever. While it waits, an invisible pixel of the page
// changes every frame (transparent to transparent, so the picture is the page's own).
const REPAINT_START = `
  const pixel = document.createElement('div');
  pixel.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
  document.documentElement.appendChild(pixel);
  const until = performance.now() + 60000;
  let odd = false;
  const frame = () => {
    if (!pixel.isConnected || performance.now() > until) return pixel.remove();
    odd = !odd;
    pixel.style.backgroundColor = odd ? 'rgba(255, 255, 255, 0)' : 'rgba(0, 0, 0, 0)';
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  window.__veltoRepaint = pixel;`;
const REPAINT_STOP = 'window.__veltoRepaint?.remove(); delete window.__veltoRepaint;';

export async function takeScreenshot(driver) {
  await driver.executeScript(REPAINT_START);
  try {
    return await driver.takeScreenshot();
  } finally {
    await driver.executeScript(REPAINT_STOP).catch(() => {});
  }
}

// Looks at and acts on the program's X11 windows through support/xwin.py (what is not in the page,
// such as the shell's native message box); gives the helper's JSON answer.
export async function xwin(...args) {
  const { stdout } = await promisify(execFile)('/usr/bin/python3', [path.join(here, 'xwin.py'), ...args]);
  return JSON.parse(stdout);
}

// The test homeserver's base URL; tests that need it are skipped without it.
export const homeserver = process.env.VELTO_TEST_HOMESERVER || '';

// Registers a fresh user through open registration and gives its localpart, id and password.
export async function registerUser(prefix = 'user') {
  const localpart = `${prefix}${randomBytes(5).toString('hex')}`;
  const password = `pw-${randomBytes(9).toString('base64url')}`;
  const res = await fetch(`${homeserver}/_matrix/client/v3/register`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ username: localpart, password, auth: { type: 'm.login.dummy' }, inhibit_login: true }),
  });
  const body = await res.json();
  if (!res.ok) throw new Error(`registering ${localpart} failed: ${res.status} ${JSON.stringify(body)}`);
  return { localpart, userId: body.user_id, password };
}

// A client-server API call with an access token; throws on an error status.
export async function clientApi(token, method, apiPath, body) {
  const res = await fetch(`${homeserver}/_matrix/client/v3${apiPath}`, {
    method,
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${method} ${apiPath}: ${res.status} ${JSON.stringify(json)}`);
  return json;
}

// An access token of a new device of `user` (from registerUser), signed in with the password.
export async function accessToken(user) {
  const res = await fetch(`${homeserver}/_matrix/client/v3/login`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ type: 'm.login.password', identifier: { type: 'm.id.user', user: user.localpart }, password: user.password }),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`login: ${res.status} ${JSON.stringify(json)}`);
  return json.access_token;
}

// Signs `user` in with the password through the page, then starts the program again, as a user's
// next launch would: that run restores the stored session and its page has the room list from its
// start. Gives the second run; `env` is passed to both.
export async function signInAndRestart(name, user, env = {}) {
  const first = await Velto.start(name, [], env);
  try {
    const signed = await first.invoke('login_password', { server: homeserver, user: user.localpart, password: user.password });
    if (!signed.ok) throw new Error(`sign-in failed: ${signed.error}`);
  } finally {
    await first.stop();
  }
  return Velto.start(`${name}-restored`, [], env);
}
