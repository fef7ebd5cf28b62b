// End-to-end test of desktop notifications from the real program: with the main window hidden to
// the tray, a message in a direct chat reaches the desktop's notification service (a stand-in on
// the test's session bus that reads markup), titled with the sender's name, which arrives escaped;
// with the window in front, nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import {
  artifacts, buildDir, waitFor, dataDir, homeserver, registerUser, clientApi as api, accessToken, signInAndRestart,
} from './support/app.mjs';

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

// Starts a stand-in service and waits until it owns its bus name (it prints "ready").
async function standIn(cmd, args) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  helpers.push(child);
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => d.toString().includes('ready') && resolve());
    child.on('exit', (code) => reject(new Error(`${path.basename(cmd)} exited with ${code}`)));
  });
}

// The program's log, where its notification step says which messages it has handled.
const logFile = path.join(dataDir, 'logs', 'velto.log');
const handled = (eventId) => fs.existsSync(logFile) && fs.readFileSync(logFile, 'utf8').includes(`notification handlers done for ${eventId}`);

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
  otherToken = await accessToken(other);
  await api(otherToken, 'PUT', `/profile/${q(other.userId)}/displayname`, { displayname: hostileName });
  dm = (await api(otherToken, 'POST', '/createRoom', { preset: 'trusted_private_chat', is_direct: true, invite: [me.userId] })).room_id;
  const myToken = await accessToken(me);
  await api(myToken, 'POST', `/join/${q(dm)}`, {});
  await api(myToken, 'PUT', `/user/${q(me.userId)}/account_data/m.direct`, { [other.userId]: [dm] });
  await api(myToken, 'POST', '/logout', {});

  // A tray host, so that closing the window hides it, and the notification service.
  const trayFile = path.join(artifacts, 'notify-tray-registrations.jsonl');
  shownFile = path.join(artifacts, 'notifications-shown.jsonl');
  fs.rmSync(shownFile, { force: true });
  await standIn(python, [path.join(here, 'support', 'sni_watcher.py'), trayFile]);
  await standIn(path.join(buildDir, 'tests', 'stand_in_notifications'), [shownFile]);

  // The notification step's own log lines on, besides the usual ones.
  const env = { VELTO_LOG: 'warn,velto_desktop_lib=debug,matrix::crypto::verification=debug,matrix::crypto=info,matrix::push=debug' };
  velto = await signInAndRestart('velto-notify', me, env);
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

  const seen = await api(otherToken, 'PUT', `/rooms/${q(dm)}/send/m.room.message/n2`, { msgtype: 'm.text', body: 'Seen in the window' });
  // The window goes only once the program has decided about that message.
  await waitFor('the notification step to handle the message', () => handled(seen.event_id), 60000);
  const { stdout } = await run(python, [path.join(here, 'support', 'xwin.py'), 'close', String(velto.app.pid), 'Velto']);
  assert.equal(JSON.parse(stdout).sent, 1);
  await waitFor('the window to be hidden', async () => (await mainWindow())?.mapped === false);
  await api(otherToken, 'PUT', `/rooms/${q(dm)}/send/m.room.message/n3`, { msgtype: 'm.text', body: 'Back in the tray' });
  await waitFor('the next notification', () => shown().find((n) => n.body === 'Back in the tray'), 60000);
  assert.equal(shown().filter((n) => n.body === 'Seen in the window').length, 0);
});
