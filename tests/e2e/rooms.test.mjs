// End-to-end test of the room list in the real window against the test homeserver: another user
// invites ours to a room and a space and writes to a direct chat; the list shows the invitation
// first and the chat's unread count; accepting moves the room into the list; a room created inside
// the space shows under it in the rail; "Start a chat" opens and then finds the direct chat; the
// room information panel renames a room for the other user to see; leaving removes it. Screenshots
// of the list (light and dark), the dialogs and the panel are left in the artifacts folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { By, Key } from 'selenium-webdriver';
import { waitFor, sleep, dataDir, homeserver, registerUser, clientApi as api, accessToken, signInAndRestart } from './support/app.mjs';

const skip = homeserver ? false : 'VELTO_TEST_HOMESERVER is not set';

let velto;
let me;
let other;
let otherToken;
const ids = {};

const q = (s) => encodeURIComponent(s);
const script = (body, ...args) => velto.driver.executeScript(body, ...args);
const rowIds = () => script('return [...document.querySelectorAll("[data-room-id]")].map((e) => e.dataset.roomId)');
const rowText = (id) => script('return document.querySelector(`[data-room-id="${arguments[0]}"]`)?.innerText ?? null', id);
const badge = (id) => script('return document.querySelector(`[data-room-id="${arguments[0]}"] [data-badge]`)?.innerText ?? null', id);
const bodyText = () => script('return document.body.innerText');

async function click(css) {
  const element = await waitFor(css, async () => {
    const found = await velto.driver.findElements(By.css(css));
    return found.length ? found[0] : null;
  });
  await element.click();
  return element;
}

async function clickText(tag, text) {
  const element = await waitFor(`${tag} "${text}"`, async () => {
    const found = await velto.driver.findElements(By.xpath(`//${tag}[normalize-space(.)=${JSON.stringify(text)}]`));
    return found.length ? found[0] : null;
  });
  await element.click();
}

async function openNewChat(item) {
  await click('button[aria-label="New chat"]');
  await clickText('*[@role="menuitem"]', item);
}

const settle = () => sleep(700);
// A dialog closes once the server has answered; the page under it takes clicks again after that.
const dialogClosed = () =>
  waitFor('the dialog to close', async () => (await velto.driver.findElements(By.css('[role="dialog"]'))).length === 0, 30000);

before(async () => {
  if (skip) return;
  fs.rmSync(dataDir, { recursive: true, force: true });
  me = await registerUser('rooms');
  other = await registerUser('host');
  otherToken = await accessToken(other);

  // A room the other user may let ours rename, a space, and a direct chat with unread messages.
  ids.project = (await api(otherToken, 'POST', '/createRoom', { name: 'Project', preset: 'trusted_private_chat', invite: [me.userId] })).room_id;
  ids.space = (await api(otherToken, 'POST', '/createRoom', {
    name: 'Team', preset: 'private_chat', invite: [me.userId], creation_content: { type: 'm.space' },
    power_level_content_override: { users: { [other.userId]: 100, [me.userId]: 100 } },
  })).room_id;
  ids.dm = (await api(otherToken, 'POST', '/createRoom', { preset: 'trusted_private_chat', is_direct: true, invite: [me.userId] })).room_id;
  const myToken = await accessToken(me);
  await api(myToken, 'POST', `/join/${q(ids.dm)}`, {});
  await api(myToken, 'PUT', `/user/${q(me.userId)}/account_data/m.direct`, { [other.userId]: [ids.dm] });
  for (let i = 1; i <= 3; i++)
    await api(otherToken, 'PUT', `/rooms/${q(ids.dm)}/send/m.room.message/t${i}`, { msgtype: 'm.text', body: `hello ${i}` });
  await api(myToken, 'POST', '/logout', {});

  velto = await signInAndRestart('velto-rooms', me);
});

after(async () => {
  if (velto) await velto.stop();
});

test('the list shows the invitation first, counted on its chip, and the direct chat', { skip }, async () => {
  await waitFor('the invitation and the direct chat in the list', async () => {
    const rows = await rowIds();
    return rows.includes(ids.project) && rows.includes(ids.dm);
  }, 60000);
  const rows = await rowIds();
  assert.equal(rows[0], ids.project, 'the invitation heads the list');
  assert.match(await rowText(ids.project), /Invitation/);
  assert.match(await bodyText(), /Invites 1/);
  for (const theme of ['light', 'dark']) {
    await script('document.documentElement.classList.toggle("dark", arguments[0] === "dark")', theme);
    await settle();
    await velto.screenshot(`rooms-list-${theme}`);
  }
  await script('document.documentElement.classList.remove("dark")');
});

test('the direct chat shows its unread count', { skip }, async () => {
  await waitFor('the count badge', async () => (await badge(ids.dm)) === '3', 30000);
});

test('accepting the invitation moves the room into the list', { skip }, async () => {
  await click(`[data-room-id="${ids.project}"]`);
  await clickText('button', 'Accept');
  await waitFor('the accepted room', async () => !/Invitation/.test((await rowText(ids.project)) ?? 'Invitation'), 30000);
  assert.doesNotMatch(await bodyText(), /Invites \d/);
});

test('a room created inside the space shows under it in the rail', { skip }, async () => {
  await openNewChat('Join by address');
  const address = await click('input[placeholder="#room:server"]');
  await address.sendKeys(ids.space);
  await clickText('button', 'Join');
  await dialogClosed();
  const railEntry = 'nav[aria-label="Spaces"] button[aria-label="Team"]';
  await waitFor('the space in the rail', async () => (await velto.driver.findElements(By.css(railEntry))).length > 0, 30000);
  await click(railEntry);
  await openNewChat('Create a room');
  await (await click('#new-room-name')).sendKeys('Planning');
  await velto.screenshot('rooms-create-dialog');
  await clickText('button', 'Create');
  await dialogClosed();
  const created = await waitFor('the new room under the space', async () => {
    const rows = await rowIds();
    for (const id of rows) if (/Planning/.test((await rowText(id)) ?? '')) return id;
    return null;
  }, 30000);
  const state = await api(otherToken, 'GET', `/rooms/${q(ids.space)}/state`);
  assert.ok(state.some((e) => e.type === 'm.space.child' && e.state_key === created), 'the space lists the new room');
  await click('nav[aria-label="Spaces"] button[aria-label="All chats"]');
});

test('"Start a chat" opens the direct chat, and finds it again', { skip }, async () => {
  const found = [];
  for (let i = 0; i < 2; i++) {
    await openNewChat('Start a chat');
    await (await click('input[placeholder="Name or @user:server"]')).sendKeys(other.userId);
    await velto.screenshot(`rooms-start-chat-${i}`);
    await waitFor('the user in the hits', async () => (await bodyText()).includes(other.userId), 20000);
    await clickText('span', 'Chat');
    await dialogClosed();
    found.push(await waitFor('the selected chat', () => script('return document.querySelector("[data-room-id][data-selected=true]")?.dataset.roomId ?? null'), 30000));
  }
  assert.equal(found[0], found[1]);
});

test('the room information panel renames the room for the other user', { skip }, async () => {
  await click(`[data-room-id="${ids.project}"]`);
  await click('button[aria-label="Room info"]');
  await waitFor('the panel', async () => (await bodyText()).includes('Room info'), 20000);
  await velto.screenshot('rooms-info-panel');
  await clickText('button', 'Edit');
  const name = await click('#edit-room-name');
  // Clearing and typing as two calls, as the sign-in test does: in one call after the chord this
  // driver typed nothing.
  await name.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  await name.sendKeys('Project Renamed');
  await clickText('button', 'Save');
  await dialogClosed();
  await waitFor('the other user to see the new name', async () => {
    const res = await api(otherToken, 'GET', `/rooms/${q(ids.project)}/state/m.room.name`).catch(() => null);
    return res?.name === 'Project Renamed';
  }, 30000);
});

test('leaving after the confirmation removes the room', { skip }, async () => {
  const questions = [];
  await script('window.__questions = []; window.confirm = (q) => { window.__questions.push(q); return Promise.resolve(true); }');
  await clickText('button', 'Leave room');
  await waitFor('the room to leave the list', async () => !(await rowIds()).includes(ids.project), 30000);
  questions.push(...(await script('return window.__questions')));
  assert.equal(questions.length, 1);
  assert.match(questions[0], /^Leave Project Renamed\?$/);
});
