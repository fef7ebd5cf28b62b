// End-to-end test of signing in and out with the real program against the test homeserver: the
// sign-in screen's two steps, a refused password, the main layout, the session surviving a restart,
// and signing out. Screenshots of the sign-in screen (light and dark theme) and of the main layout
// are left in the artifacts folder for a person to check.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { Velto, waitFor, sleep, dataDir, homeserver, registerUser } from './support/app.mjs';

const SERVER_STEP = 'Where is your account?';
const WELCOME = 'Welcome to Velto';
const skip = homeserver ? false : 'VELTO_TEST_HOMESERVER is not set';

let velto;
let account;

const bodyText = () => velto.driver.executeScript('return document.body.innerText');
const rootClasses = () => velto.driver.executeScript('return [...document.documentElement.classList]');
const errorBox = () => velto.driver.executeScript('return document.querySelector(\'[role="alert"]\')?.innerText ?? null');

// Waits for a text on the page; an error box that appears instead ends the wait with its text.
async function waitForText(text, timeoutMs = 30000) {
  const seen = await waitFor(
    `"${text}"`,
    async () => ((await bodyText()).includes(text) ? { ok: true } : (await errorBox()) !== null ? { error: await errorBox() } : null),
    timeoutMs,
  );
  assert.deepEqual(seen, { ok: true }, `waiting for "${text}" the page showed an error`);
}

// Waits until the page shows either the sign-in screen or the welcome pane and tells which.
async function screenShown() {
  return waitFor(
    'the sign-in screen or the main layout',
    async () => {
      const text = await bodyText();
      if (text.includes(WELCOME)) return 'main';
      if (text.includes(SERVER_STEP)) return 'signin';
      return null;
    },
    60000,
  );
}

async function replaceText(element, text) {
  await element.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  assert.equal(await element.getAttribute('value'), '');
  if (text) await element.sendKeys(text);
}

async function reloadWithSettings(settings) {
  await velto.driver.executeScript('localStorage.setItem("velto.settings", arguments[0]); location.reload();', JSON.stringify(settings));
  await sleep(300);
  await velto.waitForPage();
}

// The words under the title fade in one after another; a screenshot waits for the last.
const settle = () => sleep(2000);

before(async () => {
  if (skip) return;
  fs.rmSync(dataDir, { recursive: true, force: true });
  account = await registerUser('signin');
  velto = await Velto.start('velto-signin');
});

after(async () => {
  if (velto) await velto.stop();
});

test('without a stored session the sign-in screen shows, always dark, in either theme', { skip }, async () => {
  assert.equal(await screenShown(), 'signin');
  // Start from a page that has never discovered a server.
  await velto.driver.executeScript('localStorage.clear()');

  for (const theme of ['light', 'dark']) {
    await reloadWithSettings({ theme });
    assert.equal(await screenShown(), 'signin');
    assert.equal((await rootClasses()).includes('dark'), theme === 'dark', `the root's classes follow the theme "${theme}"`);
    const server = await velto.driver.findElement(By.css('input[aria-label="Server"]'));
    assert.equal(await server.getAttribute('value'), 'matrix.org');
    // The screen draws its own dark surface whatever the theme.
    const [r, g, b] = await velto.driver.executeScript(
      `// The nearest opaque surface behind the server field, as RGB (any CSS colour form).
       const ctx = document.createElement('canvas').getContext('2d');
       const rgba = (css) => { ctx.clearRect(0, 0, 1, 1); ctx.fillStyle = 'transparent'; ctx.fillStyle = css; ctx.fillRect(0, 0, 1, 1); return [...ctx.getImageData(0, 0, 1, 1).data]; };
       for (let el = document.querySelector('input[aria-label="Server"]'); el; el = el.parentElement) {
         const c = rgba(getComputedStyle(el).backgroundColor);
         if (c[3] === 255) return c;
       }
       return null;`,
    );
    assert.ok(r < 40 && g < 40 && b < 40, `near-black background in the ${theme} theme, got rgb(${r}, ${g}, ${b})`);
    await settle();
    await velto.screenshot(`signin-${theme}`);
  }
});

test('the server step finds the homeserver and offers the password form', { skip }, async () => {
  const server = await velto.driver.findElement(By.css('input[aria-label="Server"]'));
  // Surrounding spaces are not part of the server name.
  await replaceText(server, `  ${homeserver}  `);
  await velto.driver.findElement(By.xpath('//button[normalize-space()="Continue"]')).click();

  const host = new URL(homeserver).host;
  await waitForText(`Sign in to ${host}`);
  assert.equal(await velto.driver.executeScript('return localStorage.getItem("velto.server")'), homeserver);
  const labels = await velto.driver.findElements(By.css('label'));
  assert.deepEqual(await Promise.all(labels.map((l) => l.getText())), ['Username or Matrix ID', 'Password']);
  assert.equal((await velto.driver.findElements(By.css('[role="alert"]'))).length, 0);
});

test("a wrong password shows the server's refusal in the error box and keeps the form", { skip }, async () => {
  // The homeserver's own text for this refusal.
  const res = await fetch(`${homeserver}/_matrix/client/v3/login`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ type: 'm.login.password', identifier: { type: 'm.id.user', user: account.localpart }, password: 'wrong' }),
  });
  const refusal = await res.json();
  assert.equal(res.status, 403);
  assert.ok(refusal.error);

  await velto.driver.findElement(By.id('signin-user')).sendKeys(account.localpart);
  await velto.driver.findElement(By.id('signin-password')).sendKeys('not the password', Key.ENTER);
  const box = await waitFor('the error box', async () => {
    const found = await velto.driver.findElements(By.css('[role="alert"]'));
    return found.length ? found[0] : null;
  }, 30000);
  const text = await box.getText();
  assert.ok(text.includes(refusal.error), `the error box "${text}" carries the server's "${refusal.error}"`);
  assert.equal(await velto.driver.findElement(By.id('signin-user')).getAttribute('value'), account.localpart);
  assert.ok((await bodyText()).includes('Sign in to'));
  await velto.screenshot('signin-wrong-password');
});

test('the right password opens the main layout with the welcome pane', { skip }, async () => {
  const password = await velto.driver.findElement(By.id('signin-password'));
  await replaceText(password, account.password);
  await velto.driver.findElement(By.xpath('//button[normalize-space()="Sign in"]')).click();
  await waitForText(WELCOME, 60000);
  const text = await bodyText();
  assert.ok(text.includes('Pick a chat on the left, or press Ctrl+K to search.'));
  assert.ok(!text.includes(SERVER_STEP) && !text.includes('Sign in to'));

  const me = await velto.invoke('me', {});
  assert.equal(me.ok, true, `"me" failed: ${me.error}`);
  assert.equal(me.value.userId, account.userId);

  // Where the session is kept in a file, only its owner may read it, and it never holds the password.
  const sessionFile = path.join(dataDir, 'session.json');
  if (fs.existsSync(sessionFile)) {
    assert.equal(fs.statSync(sessionFile).mode & 0o077, 0, 'the session file is owner-only');
    assert.ok(!fs.readFileSync(sessionFile, 'utf8').includes(account.password));
  }
  assert.equal(fs.statSync(dataDir).mode & 0o077, 0, 'the data directory is owner-only');

  await settle();
  await velto.screenshot('main-layout-dark');
  await reloadWithSettings({ theme: 'light' });
  assert.equal(await screenShown(), 'main');
  assert.equal((await rootClasses()).includes('dark'), false);
  await settle();
  await velto.screenshot('main-layout-light');
});

test('after a restart the user is signed in again without the sign-in screen', { skip }, async () => {
  await velto.stop();
  velto = await Velto.start('velto-signin-restart');
  assert.equal(await screenShown(), 'main');
  const me = await velto.invoke('me', {});
  assert.equal(me.ok, true, `"me" failed: ${me.error}`);
  assert.equal(me.value.userId, account.userId);
});

test('signing out returns to the sign-in screen, also after the next restart', { skip }, async () => {
  const out = await velto.invoke('logout', {});
  assert.deepEqual(out, { ok: true, value: null });
  // The page's root answers a sign-out with the sign-in screen; a fresh page must agree.
  await velto.driver.executeScript('location.reload()');
  await sleep(300);
  await velto.waitForPage();
  assert.equal(await screenShown(), 'signin');
  // The last server that was found is proposed again.
  const server = await velto.driver.findElement(By.css('input[aria-label="Server"]'));
  assert.equal(await server.getAttribute('value'), homeserver);

  await velto.stop();
  velto = await Velto.start('velto-signin-after-logout');
  assert.equal(await screenShown(), 'signin');
  const me = await velto.invoke('me', {});
  assert.equal(me.ok, false, 'no session is left behind');
});
