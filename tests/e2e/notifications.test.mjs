// End-to-end test of desktop notifications from the real program: with the main window hidden to
// the tray, a message in a direct chat reaches the desktop's notification service (a stand-in on
// the test's session bus that reads markup), titled with the sender's name, which arrives escaped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { Velto, artifacts, waitFor, sleep, dataDir, homeserver, registerUser } from './support/app.mjs';

const skip = homeserver ? false : 'VELTO_TEST_HOMESERVER is not set';
const here = path.dirname(fileURLToPath(import.meta.url));
const python = '/usr/bin/python3';
const run = promisify(execFile);

const hostileName = '<b>Eve</b> & "co"';
const hostileNameEscaped = '&lt;b&gt;Eve&lt;/b&gt; &amp; &quot;co&quot;';

let velto;
let me;
let other;
let otherToken;
let dm;
let helpers = [];
let shownFile;

const q = (s) => encodeURIComponent(s);

async function api(token, method, apiPath, body) {
  const res = await fetch(`${homeserver}/_matrix/client/v3${apiPath}`, {
    method,
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${method} ${apiPath}: ${res.status} ${JSON.stringify(json)}`);
  return json;
}

async function login(user) {
  const res = await fetch(`${homeserver}/_matrix/client/v3/login`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ type: 'm.login.password', identifier: { type: 'm.id.user', user: user.localpart }, password: user.password }),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`login: ${JSON.stringify(json)}`);
  return json.access_token;
}

// Starts a stand-in service from support/ and waits until it owns its bus name.
async function standIn(script, file) {
  const child = spawn(python, [path.join(here, 'support', script), file], { stdio: ['ignore', 'pipe', 'inherit'] });
  helpers.push(child);
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => d.toString().includes('ready') && resolve());
    child.on('exit', (code) => reject(new Error(`${script} exited with ${code}`)));
  });
}

function shown() {
  if (!fs.existsSync(shownFile)) return [];
  return fs.readFileSync(shownFile, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

async function mainWindow() {
  const { stdout } = await run(python, [path.join(here, 'support', 'xwin.py'), 'state', String(velto.app.pid)]);
  return JSON.parse(stdout).find((w) => w.title === 'Velto' && !w.transient);
}

before(async () => {
  if (skip) return;
  fs.mkdirSync(artifacts, { recursive: true });
  fs.rmSync(dataDir, { recursive: true, force: true });
  me = await registerUser('notified');
  other = await registerUser('writer');
  otherToken = await login(other);
  await api(otherToken, 'PUT', `/profile/${q(other.userId)}/displayname`, { displayname: hostileName });
  dm = (await api(otherToken, 'POST', '/createRoom', { preset: 'trusted_private_chat', is_direct: true, invite: [me.userId] })).room_id;
  const myToken = await login(me);
  await api(myToken, 'POST', `/join/${q(dm)}`, {});
  await api(myToken, 'PUT', `/user/${q(me.userId)}/account_data/m.direct`, { [other.userId]: [dm] });
  await api(myToken, 'POST', '/logout', {});

  // A tray host, so that closing the window hides it, and the notification service.
  const trayFile = path.join(artifacts, 'notify-tray-registrations.jsonl');
  shownFile = path.join(artifacts, 'notifications-shown.jsonl');
  fs.rmSync(shownFile, { force: true });
  await standIn('sni_watcher.py', trayFile);
  await standIn('notification_service.py', shownFile);

  velto = await Velto.start('velto-notify');
  const signed = await velto.invoke('login_password', { server: homeserver, user: me.localpart, password: me.password });
  assert.ok(signed.ok, `sign-in failed: ${signed.error}`);
  // The next launch restores the session and the page shows its main view.
  await velto.stop();
  velto = await Velto.start('velto-notify-restored');
  // The direct chat has come through sync (its history raises nothing) before anything new.
  await waitFor(
    'the direct chat in the room list',
    () => velto.driver.executeScript('return !!document.querySelector(`[data-room-id="${arguments[0]}"]`)', dm),
    60000,
  );
});

after(async () => {
  if (velto) await velto.stop();
  for (const child of helpers) if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
});

test('a direct message while the window is hidden shows a notification from its sender', { skip }, async () => {
  const { stdout } = await run(python, [path.join(here, 'support', 'xwin.py'), 'close', String(velto.app.pid), 'Velto']);
  assert.equal(JSON.parse(stdout).sent, 1);
  await waitFor('the window to be hidden', async () => (await mainWindow())?.mapped === false);

  await api(otherToken, 'PUT', `/rooms/${q(dm)}/send/m.room.message/n1`, { msgtype: 'm.text', body: 'Are you there?' });
  const note = await waitFor('the notification', () => shown().find((n) => n.body === 'Are you there?'), 60000);
  assert.equal(note.summary, hostileNameEscaped);
  assert.equal(note.app, 'Velto');
  assert.equal(note.hints['sound-name'], 'message-new-instant');
});

test('while the window is in front, a message shows nothing', { skip }, async () => {
  const item = JSON.parse(fs.readFileSync(path.join(artifacts, 'notify-tray-registrations.jsonl'), 'utf8').trim().split('\n').pop());
  await run(python, [path.join(here, 'support', 'tray.py'), 'click', item.service, item.path, 'Open Velto']);
  await waitFor('the window to be shown', async () => (await mainWindow())?.mapped === true);

  await api(otherToken, 'PUT', `/rooms/${q(dm)}/send/m.room.message/n2`, { msgtype: 'm.text', body: 'Seen in the window' });
  await waitFor(
    'the message in the room list',
    () => velto.driver.executeScript('return document.querySelector(`[data-room-id="${arguments[0]}"]`)?.innerText.includes("Seen in the window")', dm),
    30000,
  );
  // The notification step runs beside the room list's; give it its moment before the window goes.
  await sleep(3000);
  const { stdout } = await run(python, [path.join(here, 'support', 'xwin.py'), 'close', String(velto.app.pid), 'Velto']);
  assert.equal(JSON.parse(stdout).sent, 1);
  await waitFor('the window to be hidden', async () => (await mainWindow())?.mapped === false);
  await api(otherToken, 'PUT', `/rooms/${q(dm)}/send/m.room.message/n3`, { msgtype: 'm.text', body: 'Back in the tray' });
  await waitFor('the next notification', () => shown().find((n) => n.body === 'Back in the tray'), 60000);
  assert.equal(shown().filter((n) => n.body === 'Seen in the window').length, 0);
});
