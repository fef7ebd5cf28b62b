// End-to-end test of the browser sign-in with the real program: the homeserver delegates its
// sign-in to the test authorization server, and the desktop's default browser is the test browser
// (tests/support/oauth), which follows the authorization URL back to the program. The sign-in
// screen's "Continue with <host>" leads to the main layout; a screenshot of it is left in the
// artifacts folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { Velto, waitFor, repo, dataDir } from './support/app.mjs';

const homeserver = process.env.VELTO_TEST_OAUTH_HOMESERVER || '';
const authServer = process.env.VELTO_TEST_OAUTH_SERVER || '';
const skip = homeserver && authServer ? false : 'VELTO_TEST_OAUTH_HOMESERVER and VELTO_TEST_OAUTH_SERVER are not set';
const WELCOME = 'Welcome to Velto';

let velto;
let desktop;
const bodyText = () => velto.driver.executeScript('return document.body.innerText');
const errorBox = () => velto.driver.executeScript('return document.querySelector(\'[role="alert"]\')?.innerText ?? null');
const serverState = async () => (await fetch(`${authServer}/_test/state`)).json();

async function waitForText(text, timeoutMs = 30000) {
  const seen = await waitFor(
    `"${text}"`,
    async () => ((await bodyText()).includes(text) ? { ok: true } : (await errorBox()) !== null ? { error: await errorBox() } : null),
    timeoutMs,
  );
  assert.deepEqual(seen, { ok: true }, `waiting for "${text}" the page showed an error`);
}

// The button once it is shown and enabled (the screen fades in).
const clickable = (xpath) =>
  waitFor(xpath, async () => {
    const [b] = await velto.driver.findElements(By.xpath(xpath));
    return b && (await b.isDisplayed()) && (await b.isEnabled()) ? b : null;
  });

before(async () => {
  if (skip) return;
  fs.rmSync(dataDir, { recursive: true, force: true });
  // A desktop of this test's own whose default browser is the test browser.
  desktop = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-browser-desktop-'));
  execFileSync(path.join(repo, 'tests/support/oauth/install-browser.sh'), [path.join(desktop, 'data'), path.join(desktop, 'config')]);
  velto = await Velto.start('velto-signin-browser', [], {
    XDG_CONFIG_HOME: path.join(desktop, 'config'),
    XDG_DATA_DIRS: [path.join(desktop, 'data'), process.env.XDG_DATA_DIRS || '/usr/local/share:/usr/share'].join(':'),
    VELTO_TEST_BROWSER_LOG: path.join(desktop, 'browser.log'),
  });
});

after(async () => {
  if (velto) await velto.stop();
  if (desktop) fs.rmSync(desktop, { recursive: true, force: true });
});

test('"Continue with <host>" signs in through the browser and reaches the main layout', { skip }, async () => {
  await waitForText('Where is your account?');
  const server = await velto.driver.findElement(By.css('input[aria-label="Server"]'));
  await server.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  await server.sendKeys(homeserver);
  await (await clickable('//button[normalize-space()="Continue"]')).click();
  const host = new URL(homeserver).host;
  await waitForText(`Sign in to ${host}`);
  // The server offers only the browser sign-in: no password form.
  assert.equal((await velto.driver.findElements(By.css('input[type="password"]'))).length, 0);

  const grantsBefore = (await serverState()).grants.length;
  await (await clickable(`//button[contains(normalize-space(), "Continue with ${host}")]`)).click();
  await waitForText(WELCOME, 60000);
  await velto.screenshot('signin-browser-main');

  const state = await serverState();
  assert.equal(state.grants.length, grantsBefore + 1);
  const grant = state.grants.at(-1);
  // The browser saw the success page only after the program had signed in.
  const log = fs.readFileSync(path.join(desktop, 'browser.log'), 'utf8').trim().split('\n');
  const page = JSON.parse(log.at(-1));
  assert.equal(page.status, 200);
  assert.match(page.body, /You're signed in/);

  // The page's own view of who signed in.
  const me = await velto.invoke('me', {});
  assert.equal(me.ok, true, JSON.stringify(me));
  assert.equal(me.value.userId, `@${grant.localpart}:localhost`);
  assert.equal(me.value.deviceId, grant.deviceId);

  // Signing out revokes the grant at the authorization server.
  const out = await velto.invoke('logout', {});
  assert.equal(out.ok, true, JSON.stringify(out));
  const after = await serverState();
  assert.ok(after.grants.at(-1).revoked, 'the grant is revoked');
});
