// End-to-end test of links in the page: a click on a web link reaches the system's browser exactly
// once, whether it is a plain link, a link that opens in a new window, or a Ctrl- or Shift-click.
// The system's browser is a stand-in registered for web links in the test's own XDG folders; it
// appends every address it is started with to a file, which the test reads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { Velto, artifacts, dataHome, sleep, waitFor } from './support/app.mjs';

const configHome = process.env.XDG_CONFIG_HOME || path.join(os.homedir(), '.config');
const opened = path.join(artifacts, 'opened-urls.txt');
// The drawing switches the program sets for itself, as the browser saw them.
const browserEnv = path.join(artifacts, 'browser-environment.txt');
const desktopFile = path.join(dataHome, 'applications', 'velto-test-browser.desktop');
const mimeApps = path.join(configHome, 'mimeapps.list');
let savedMimeApps = null;
let velto;

function openedUrls() {
  return fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : [];
}

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  const browser = path.join(artifacts, 'test-browser.sh');
  fs.writeFileSync(
    browser,
    '#!/bin/sh\n' +
      'printf \'%s\\n\' "${GDK_GL-unset} ${WEBKIT_DISABLE_DMABUF_RENDERER-unset} ${WEBKIT_WEB_RENDER_DEVICE_FILE-unset}"' +
      ` >> '${browserEnv}'\n` +
      `printf '%s\\n' "$1" >> '${opened}'\n`,
    { mode: 0o755 },
  );
  fs.mkdirSync(path.dirname(desktopFile), { recursive: true });
  fs.writeFileSync(
    desktopFile,
    `[Desktop Entry]\nType=Application\nName=Velto test browser\nExec=${browser} %u\nNoDisplay=true\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n',
  );
  fs.mkdirSync(configHome, { recursive: true });
  if (fs.existsSync(mimeApps)) savedMimeApps = fs.readFileSync(mimeApps, 'utf8');
  fs.writeFileSync(
    mimeApps,
    '[Default Applications]\nx-scheme-handler/http=velto-test-browser.desktop\nx-scheme-handler/https=velto-test-browser.desktop\n',
  );
  velto = await Velto.start('velto-links');
});

after(async () => {
  if (velto) await velto.stop();
  fs.rmSync(desktopFile, { force: true });
  if (savedMimeApps === null) fs.rmSync(mimeApps, { force: true });
  else fs.writeFileSync(mimeApps, savedMimeApps);
});

// Puts a link into the page, clicks it as the user would (through the window's own input) and
// gives the addresses the system's browser received for it.
async function click(href, { target = null, modifier = null } = {}) {
  const id = `link-${Math.random().toString(36).slice(2)}`;
  await velto.driver.executeScript(
    `const a = document.createElement('a');
     a.id = arguments[0]; a.href = arguments[1]; a.textContent = 'a link ' + arguments[0];
     if (arguments[2]) a.target = arguments[2];
     a.style = 'position:fixed;left:20px;top:20px;z-index:99999;font-size:24px;background:#fff';
     document.body.append(a);`,
    id,
    href,
    target,
  );
  const link = await velto.driver.findElement(By.id(id));
  const before = openedUrls().length;
  if (modifier) {
    await velto.driver.actions().keyDown(modifier).click(link).keyUp(modifier).perform();
  } else {
    await link.click();
  }
  await waitFor(`the browser to be started for ${href}`, () => openedUrls().length > before, 20000);
  // Anything opened twice arrives within this time too.
  await sleep(2000);
  await velto.driver.executeScript('document.getElementById(arguments[0]).remove()', id);
  return openedUrls().slice(before);
}

test('a plain web link opens once, in a browser that draws as it would on its own', async () => {
  assert.deepEqual(await click('https://example.org/plain'), ['https://example.org/plain']);
  const seen = fs.readFileSync(browserEnv, 'utf8').trim().split('\n').pop();
  assert.equal(seen, 'unset unset unset', 'the browser inherited the program\'s own drawing switches');
});

test('a link that opens in a new window opens once', async () => {
  assert.deepEqual(await click('https://example.org/blank', { target: '_blank' }), ['https://example.org/blank']);
});

test('Ctrl- and Shift-clicks on a link open it once', async () => {
  assert.deepEqual(await click('https://example.org/ctrl', { modifier: Key.CONTROL }), ['https://example.org/ctrl']);
  assert.deepEqual(await click('https://example.org/shift', { modifier: Key.SHIFT }), ['https://example.org/shift']);
  assert.equal(velto.app.exitCode, null, 'the program still runs');
});
