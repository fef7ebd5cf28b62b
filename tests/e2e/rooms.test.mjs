// End-to-end test of the room list in the real window against the test homeserver: another user
// invites ours to a room and a space and writes to a direct chat; the list shows the invitation
// first and the chat's unread count; accepting moves the room into the list; a room created inside
// the space shows under it in the rail; "Start a chat" opens and then finds the direct chat; the
// room information panel renames a room for the other user to see and invites a third user through
// its user search; leaving asks in the native message box and removes the room only on OK. The
// public directory, the space's own list and a pasted permalink join rooms too. Screenshots of the
// list (light and dark), the invitation, each dialog, the panel and the message box are left in
// the artifacts folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { By, Key } from 'selenium-webdriver';
import { waitFor, sleep, dataDir, homeserver, registerUser, clientApi as api, accessToken, signInAndRestart } from './support/app.mjs';

const skip = homeserver ? false : 'VELTO_TEST_HOMESERVER is not set';

let velto;
let me;
let other;
let guest;
let otherToken;
const ids = {};
let serverName;

const q = (s) => encodeURIComponent(s);
const script = (body, ...args) => velto.driver.executeScript(body, ...args);
const rowIds = () => script('return [...document.querySelectorAll("[data-room-id]")].map((e) => e.dataset.roomId)');
// A row's text as the document holds it: rows out of view (or not yet drawn) have no laid-out text.
const rowText = (id) => script('return document.querySelector(`[data-room-id="${arguments[0]}"]`)?.textContent ?? null', id);
const badge = (id) => script('return document.querySelector(`[data-room-id="${arguments[0]}"] [data-badge]`)?.textContent ?? null', id);
const bodyText = () => script('return document.body.innerText');
const selectedRoom = () => script('return document.querySelector("[data-room-id][data-selected=true]")?.dataset.roomId ?? null');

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
// The window paints a moment after the page changed (and dialogs and toasts animate in).
async function shot(name) {
  await settle();
  await velto.screenshot(name);
}
// A dialog closes once the server has answered; the page under it takes clicks again after that.
const dialogClosed = () =>
  waitFor('the dialog to close', async () => (await velto.driver.findElements(By.css('[role="dialog"]'))).length === 0, 30000);

before(async () => {
  if (skip) return;
  fs.rmSync(dataDir, { recursive: true, force: true });
  me = await registerUser('rooms');
  other = await registerUser('host');
  guest = await registerUser('guest');
  otherToken = await accessToken(other);

  // A room the other user may let ours rename, a space, and a direct chat with unread messages.
  ids.project = (await api(otherToken, 'POST', '/createRoom', { name: 'Project', preset: 'trusted_private_chat', invite: [me.userId] })).room_id;
  ids.space = (await api(otherToken, 'POST', '/createRoom', {
    name: 'Team', preset: 'private_chat', invite: [me.userId], creation_content: { type: 'm.space' },
    power_level_content_override: { users: { [other.userId]: 100, [me.userId]: 100 } },
  })).room_id;
  ids.dm = (await api(otherToken, 'POST', '/createRoom', { preset: 'trusted_private_chat', is_direct: true, invite: [me.userId] })).room_id;
  // A room in the server's public directory, and a room that the space lists.
  serverName = other.userId.slice(other.userId.indexOf(':') + 1);
  ids.lobby = (await api(otherToken, 'POST', '/createRoom', { name: 'Lobby', topic: 'Everyone is welcome', preset: 'public_chat', visibility: 'public' })).room_id;
  ids.garden = (await api(otherToken, 'POST', '/createRoom', { name: 'Garden', topic: 'Plants and weeds', preset: 'public_chat' })).room_id;
  await api(otherToken, 'PUT', `/rooms/${q(ids.space)}/state/m.space.child/${q(ids.garden)}`, { via: [serverName] });
  // A third user, found by the user search through the public room they are in.
  const guestToken = await accessToken(guest);
  await api(guestToken, 'POST', `/join/${q(ids.lobby)}`, {});
  await api(guestToken, 'POST', '/logout', {});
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
  // Through the list's own theme button, and back.
  const isDark = () => script('return document.documentElement.classList.contains("dark")');
  assert.equal(await isDark(), false, 'the page starts light here');
  await shot('rooms-list-light');
  await click('button[aria-label="Toggle dark mode"]');
  await waitFor('the dark theme', isDark);
  await waitFor('the sun on the button while dark', () =>
    script('return !!document.querySelector(\'button[aria-label="Toggle dark mode"] svg.lucide-sun-medium\')'));
  // The pointer leaves the button, so that its tooltip is not in the picture.
  await velto.driver.actions().move({ x: 700, y: 600 }).perform();
  await shot('rooms-list-dark');
  await click('button[aria-label="Toggle dark mode"]');
  await waitFor('the light theme', async () => !(await isDark()));
});

test('the direct chat shows its unread count', { skip }, async () => {
  await waitFor('the count badge', async () => (await badge(ids.dm)) === '3', 30000);
});

test('accepting the invitation moves the room into the list', { skip }, async () => {
  await click(`[data-room-id="${ids.project}"]`);
  await waitFor('the invitation view', async () => (await bodyText()).includes("You've been invited to join."));
  await shot('rooms-invitation');
  await clickText('button', 'Accept');
  await waitFor('the accepted room', async () => !/Invitation/.test((await rowText(ids.project)) ?? 'Invitation'), 30000);
  assert.doesNotMatch(await bodyText(), /Invites \d/);
});

test('a room created inside the space shows under it in the rail', { skip }, async () => {
  await openNewChat('Join by address');
  const address = await click('input[placeholder="#room:server"]');
  // A permalink, as a user would paste one; the backend takes the room id out of it.
  await address.sendKeys(`https://matrix.to/#/${q(ids.space)}?via=${serverName}`);
  await shot('rooms-join-dialog');
  await clickText('button', 'Join');
  await dialogClosed();
  const railEntry = 'nav[aria-label="Spaces"] button[aria-label="Team"]';
  await waitFor('the space in the rail', async () => (await velto.driver.findElements(By.css(railEntry))).length > 0, 30000);
  await click(railEntry);
  await openNewChat('Create a room');
  await (await click('#new-room-name')).sendKeys('Planning');
  await shot('rooms-create-dialog');
  await clickText('button', 'Create');
  await dialogClosed();
  const created = await waitFor('the new room under the space', async () => {
    const rows = await rowIds();
    for (const id of rows) if (/Planning/.test((await rowText(id)) ?? '')) return id;
    return null;
  }, 30000);
  const state = await api(otherToken, 'GET', `/rooms/${q(ids.space)}/state`);
  assert.ok(state.some((e) => e.type === 'm.space.child' && e.state_key === created), 'the space lists the new room');
});

test('the space\'s own list joins a room it holds, then opens it', { skip }, async () => {
  // The space is still selected in the rail: the menu offers its list.
  await openNewChat('Browse Team');
  const entry = `[role="dialog"] [data-entry-id="${ids.garden}"]`;
  await waitFor('the space\'s room in the dialog', async () => (await velto.driver.findElements(By.css(entry))).length > 0, 30000);
  assert.match(await bodyText(), /Rooms and spaces in this space\./);
  await click(`${entry} button`);
  await waitFor('the joined entry to offer "Open"', async () => /Open/.test(await script('return document.querySelector(arguments[0])?.innerText ?? ""', entry)), 30000);
  assert.match(await bodyText(), /Joined Garden/);
  await shot('rooms-space-children');
  await click(`${entry} button`);
  await dialogClosed();
  await waitFor('the joined room, selected under the space', async () => (await selectedRoom()) === ids.garden, 30000);
  await click('nav[aria-label="Spaces"] button[aria-label="All chats"]');
});

test('"Explore public rooms" lists the server\'s directory and joins from it', { skip }, async () => {
  await openNewChat('Explore public rooms');
  const entry = `[role="dialog"] [data-entry-id="${ids.lobby}"]`;
  await waitFor('the public room in the directory', async () => (await velto.driver.findElements(By.css(entry))).length > 0, 30000);
  assert.match(await script('return document.querySelector(arguments[0]).innerText', entry), /Lobby[\s\S]*Everyone is welcome/);
  await shot('rooms-explore-dialog');
  await click(`${entry} button`);
  await dialogClosed();
  await waitFor('the joined room, selected', async () => (await selectedRoom()) === ids.lobby, 30000);
  const members = await api(otherToken, 'GET', `/rooms/${q(ids.lobby)}/joined_members`);
  assert.ok(me.userId in members.joined, 'the user is a member of the public room');
});

test('"Start a chat" opens the direct chat, and finds it again', { skip }, async () => {
  const found = [];
  for (let i = 0; i < 2; i++) {
    await openNewChat('Start a chat');
    await (await click('input[placeholder="Name or @user:server"]')).sendKeys(other.userId);
    await waitFor('the user in the hits', async () => (await bodyText()).includes(other.userId), 20000);
    await shot(`rooms-start-chat-${i}`);
    await clickText('span', 'Chat');
    await dialogClosed();
    found.push(await waitFor('the selected chat', selectedRoom, 30000));
  }
  assert.equal(found[0], found[1]);
});

test('the room information panel renames the room for the other user', { skip }, async () => {
  await click(`[data-room-id="${ids.project}"]`);
  await click('button[aria-label="Room info"]');
  await waitFor('the panel', async () => (await bodyText()).includes('Room info'), 20000);
  await shot('rooms-info-panel');
  // Everything fits the panel's width: nothing is cut off at its edge or scrolls sideways.
  const panel = await script(`const el = document.querySelector('[data-slot="side-panel"] .overflow-y-auto');
    const sw = document.querySelector('[role="switch"][aria-label="Favourite"]').getBoundingClientRect();
    return { extra: el.scrollWidth - el.clientWidth, switchInside: sw.right <= el.getBoundingClientRect().right }`);
  assert.deepEqual(panel, { extra: 0, switchInside: true });
  await clickText('button', 'Edit');
  const name = await click('#edit-room-name');
  // Clearing and typing as two calls, as the sign-in test does: in one call after the chord this
  // driver typed nothing.
  await name.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  await name.sendKeys('Project Renamed');
  await shot('rooms-edit-dialog');
  await clickText('button', 'Save');
  await dialogClosed();
  await waitFor('the other user to see the new name', async () => {
    const res = await api(otherToken, 'GET', `/rooms/${q(ids.project)}/state/m.room.name`).catch(() => null);
    return res?.name === 'Project Renamed';
  }, 30000);
});

test('the panel\'s invite dialog invites a third user, who is then listed as invited', { skip }, async () => {
  await clickText('button', 'Invite');
  await waitFor('the invite dialog', async () => (await bodyText()).includes('Invite to Project Renamed'), 20000);
  await (await click('[role="dialog"] input[placeholder="Name or @user:server"]')).sendKeys(guest.userId);
  await waitFor('the third user in the hits', async () => (await bodyText()).includes(guest.userId), 20000);
  await shot('rooms-invite-dialog');
  await clickText('span', 'Invite');
  await waitFor('the confirmation', async () => (await bodyText()).includes(`Invited ${guest.localpart}`), 30000);
  const member = await api(otherToken, 'GET', `/rooms/${q(ids.project)}/state/m.room.member/${q(guest.userId)}`);
  assert.equal(member.membership, 'invite');
  // The dialog stays open for more; Escape closes it, and the panel lists the invitation.
  assert.equal((await velto.driver.findElements(By.css('[role="dialog"]'))).length, 1);
  await velto.driver.actions().sendKeys(Key.ESCAPE).perform();
  await dialogClosed();
  await waitFor('the invited user in the panel', async () => /Invited/.test(await bodyText()) && (await bodyText()).includes(guest.localpart), 30000);
});

test('the panel\'s favourite switch tags the room; the Favourites chip lists it, and "All" lifts it', { skip }, async () => {
  await click('[role="switch"][aria-label="Favourite"]');
  await waitFor('the favourite at the head of "All"', async () => (await rowIds())[0] === ids.project, 30000);
  const myToken = await accessToken(me);
  const { tags } = await api(myToken, 'GET', `/user/${q(me.userId)}/rooms/${q(ids.project)}/tags`);
  await api(myToken, 'POST', '/logout', {});
  assert.ok('m.favourite' in tags, `the room's tags: ${JSON.stringify(tags)}`);
  await clickText('*[@role="tab"]', 'Favourites');
  assert.deepEqual(await rowIds(), [ids.project]);
  await clickText('*[@role="tab"]', 'Favourites');
  assert.ok((await rowIds()).length > 1, 'a second click on the chip shows all chats again');
});

test('leaving asks in the native message box: Cancel keeps the room, OK removes it', { skip }, async () => {
  // The question still goes to the shell's own box; the page's side only notes its text.
  // A toast of the steps before would take the click meant for the button under it.
  await waitFor('no toast over the panel', async () => (await velto.driver.findElements(By.css('[data-sonner-toast]'))).length === 0, 20000);
  await script('window.__questions = []; const ask = window.confirm; window.confirm = (q) => { window.__questions.push(q); return ask(q); }');
  await clickText('button', 'Leave room');
  await velto.answerMessageBox('Escape', 'rooms-leave-confirmation');
  // The answer has reached the page; a leave would have gone out with it.
  await settle();
  assert.ok((await rowIds()).includes(ids.project), 'Cancel keeps the room');
  await clickText('button', 'Leave room');
  await velto.answerMessageBox('alt+o');
  await waitFor('the room to leave the list', async () => !(await rowIds()).includes(ids.project), 30000);
  assert.deepEqual(await script('return window.__questions'), ['Leave Project Renamed?', 'Leave Project Renamed?']);
});

test('declining an invitation takes the room out of the list', { skip }, async () => {
  ids.party = (await api(otherToken, 'POST', '/createRoom', { name: 'Party', preset: 'private_chat', invite: [me.userId] })).room_id;
  await click(`[data-room-id="${ids.party}"]`);
  await waitFor('the invitation view', async () => (await bodyText()).includes("You've been invited to join."), 30000);
  await clickText('button', 'Decline');
  await waitFor('the room to leave the list', async () => !(await rowIds()).includes(ids.party), 30000);
  const member = await api(otherToken, 'GET', `/rooms/${q(ids.party)}/state/m.room.member/${q(me.userId)}`);
  assert.equal(member.membership, 'leave');
});
