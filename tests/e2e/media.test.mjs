// End-to-end test of the "media" scheme in the real program: a user's avatar, uploaded to the test
// homeserver by the test, is shown by the page through the scheme after signing in, and a key that
// was never handed out does not load. A screenshot of the page with the avatar shown is left in the
// artifacts folder for a person to check.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import zlib from 'node:zlib';
import { randomBytes } from 'node:crypto';
import { Velto, homeserver, dataDir, registerUser, waitFor } from './support/app.mjs';

const skip = homeserver ? false : 'VELTO_TEST_HOMESERVER is not set';
const SIZE = 64;

// Four coloured quadrants (red, green, blue, yellow clockwise from the top left) so that a person
// and the test can both tell the picture is whole and the right way round.
const QUADRANTS = [
  [220, 30, 30],
  [30, 170, 60],
  [240, 200, 20],
  [30, 70, 220],
]; // top left, top right, bottom left, bottom right
const colourAt = (x, y) => QUADRANTS[(y < SIZE / 2 ? 0 : 2) + (x < SIZE / 2 ? 0 : 1)];

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// An 8-bit RGB PNG of the quadrant pattern.
function makePng() {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(SIZE, 0);
  ihdr.writeUInt32BE(SIZE, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const rows = [];
  for (let y = 0; y < SIZE; y++) {
    const row = Buffer.alloc(1 + SIZE * 3); // filter byte 0: none
    for (let x = 0; x < SIZE; x++) Buffer.from(colourAt(x, y)).copy(row, 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// The pixels of an 8-bit, non-interlaced RGB or RGBA PNG (such as a screenshot), as RGBA rows.
function readPng(png) {
  let pos = 8;
  let width, height, colourType;
  const idat = [];
  while (pos < png.length) {
    const len = png.readUInt32BE(pos);
    const type = png.toString('ascii', pos + 4, pos + 8);
    const data = png.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      colourType = data[9];
      assert.equal(data[8], 8, 'bit depth 8');
      assert.ok(colourType === 2 || colourType === 6, `colour type ${colourType}`);
      assert.equal(data[12], 0, 'not interlaced');
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    pos += 12 + len;
  }
  const bpp = colourType === 6 ? 4 : 3;
  const stride = width * bpp;
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? out[y * stride + i - bpp] : 0;
      const b = y > 0 ? out[(y - 1) * stride + i] : 0;
      const c = i >= bpp && y > 0 ? out[(y - 1) * stride + i - bpp] : 0;
      let pred = 0;
      if (filter === 1) pred = a;
      else if (filter === 2) pred = b;
      else if (filter === 3) pred = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[y * stride + i] = (line[i] + pred) & 0xff;
    }
  }
  return { width, height, at: (x, y) => [...out.subarray(y * stride + x * bpp, y * stride + x * bpp + 3)] };
}

async function homeserverCall(method, pathAndQuery, token, body, contentType = 'application/json') {
  const res = await fetch(`${homeserver}${pathAndQuery}`, {
    method,
    headers: { authorization: `Bearer ${token}`, 'content-type': contentType },
    body,
  });
  const json = await res.json();
  assert.ok(res.ok, `${method} ${pathAndQuery}: ${res.status} ${JSON.stringify(json)}`);
  return json;
}

let velto;
let account;
let avatarUrl;

before(async () => {
  if (skip) return;
  fs.rmSync(dataDir, { recursive: true, force: true });
  account = await registerUser('media');
  const login = await fetch(`${homeserver}/_matrix/client/v3/login`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ type: 'm.login.password', identifier: { type: 'm.id.user', user: account.localpart }, password: account.password }),
  });
  const { access_token: token } = await login.json();
  assert.ok(token, 'the test user could sign in directly');
  const upload = await homeserverCall('POST', '/_matrix/media/v3/upload?filename=avatar.png', token, makePng(), 'image/png');
  avatarUrl = upload.content_uri;
  assert.match(avatarUrl, /^mxc:\/\//);
  await homeserverCall('PUT', `/_matrix/client/v3/profile/${encodeURIComponent(account.userId)}/avatar_url`, token, JSON.stringify({ avatar_url: avatarUrl }));
  // The token was only needed for the set-up; the program signs in with its own device.
  await homeserverCall('POST', '/_matrix/client/v3/logout', token, '{}');
  velto = await Velto.start('velto-media');
});

after(async () => {
  if (velto) await velto.stop();
});

// Loads `url` into an <img> in the page and tells whether it loaded and its natural size.
const loadImage = (url, id) =>
  velto.inPage(
    `const img = document.createElement('img');
     img.id = arguments[1];
     img.alt = 'avatar';
     img.onload = () => done({ loaded: true, width: img.naturalWidth, height: img.naturalHeight });
     img.onerror = () => done({ loaded: false, width: img.naturalWidth, height: img.naturalHeight });
     img.src = arguments[0];
     document.body.appendChild(img);`,
    url,
    id,
  );

// Fetches `url` in the page: status, headers the fetch API shows, and for an image the colour at
// the centre of each quadrant (decoded from the fetched bytes, so the check does not rest on <img>).
const fetchInPage = (url) =>
  velto.inPage(
    `fetch(arguments[0]).then(async (res) => {
       const blob = await res.blob();
       const out = { status: res.status, contentType: res.headers.get('content-type'),
                     nosniff: res.headers.get('x-content-type-options'), size: blob.size, colours: null };
       if (res.ok) {
         const bmp = await createImageBitmap(blob);
         const canvas = document.createElement('canvas');
         canvas.width = bmp.width; canvas.height = bmp.height;
         const ctx = canvas.getContext('2d');
         ctx.drawImage(bmp, 0, 0);
         const at = (fx, fy) => [...ctx.getImageData(Math.floor(bmp.width * fx), Math.floor(bmp.height * fy), 1, 1).data].slice(0, 3);
         out.colours = [at(0.25, 0.25), at(0.75, 0.25), at(0.25, 0.75), at(0.75, 0.75)];
         out.width = bmp.width; out.height = bmp.height;
       }
       done(out);
     }, (error) => done({ error: String(error) }));`,
    url,
  );

const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 12);

test('the signed-in user\'s avatar is served through the "media" scheme and shown by the page', { skip }, async (t) => {
  const login = await velto.invoke('login_password', { server: homeserver, user: account.localpart, password: account.password });
  assert.equal(login.ok, true, `login_password failed: ${login.error}`);
  assert.equal(login.value.userId, account.userId);
  const key = login.value.avatar;
  assert.match(key ?? '', /^[0-9a-f]{16}$/, 'the profile names its avatar by a media key');
  assert.ok(!JSON.stringify(login.value).includes('mxc:'), 'the page never sees the content URI');

  const url = await velto.driver.executeScript('return window.__veltoShell.convertFileSrc(arguments[0], "media") + "?s=64"', key);
  assert.equal(url, `media://localhost/${key}?s=64`);

  const shown = await loadImage(url, 'avatar');
  assert.equal(shown.loaded, true, `the <img> did not load ${url}`);
  assert.ok(shown.width > 0 && shown.width <= SIZE, `natural width ${shown.width}`);
  assert.equal(shown.height, shown.width, 'the square picture stays square');

  const fetched = await fetchInPage(url);
  assert.equal(fetched.error, undefined, `fetch failed: ${fetched.error}`);
  assert.equal(fetched.status, 200);
  assert.equal(fetched.contentType, 'image/png');
  // WebKit may keep this header from the page; where it shows it, it must be "nosniff".
  if (fetched.nosniff !== null) assert.equal(fetched.nosniff, 'nosniff');
  assert.ok(fetched.size > 0);
  t.diagnostic(`${url}: ${shown.width}x${shown.height}, ${fetched.size} bytes, X-Content-Type-Options ${fetched.nosniff ?? 'not shown to the page'}`);
  assert.deepEqual([fetched.width, fetched.height], [shown.width, shown.height], 'fetch and <img> see the same picture');
  fetched.colours.forEach((c, i) => assert.ok(near(c, QUADRANTS[i]), `quadrant ${i}: got rgb(${c}), uploaded rgb(${QUADRANTS[i]})`));

  // Large and centred on a plain page, for a person to look at.
  await velto.driver.executeScript(
    `document.body.replaceChildren(document.getElementById('avatar'));
     Object.assign(document.body.style, { margin: '0', height: '100vh', display: 'flex', alignItems: 'center',
                                          justifyContent: 'center', background: '#202020' });
     Object.assign(document.getElementById('avatar').style, { width: '256px', height: '256px', imageRendering: 'pixelated' });`,
  );
  const rect = await velto.driver.executeScript(
    'const r = document.getElementById("avatar").getBoundingClientRect(); return [r.width, r.height];',
  );
  assert.deepEqual(rect, [256, 256]);
  // The screenshot itself must show the four quadrants where the page laid them out (a frame may
  // still be on its way to the screen, so look again until it is).
  const centre = await velto.driver.executeScript(
    'const r = document.getElementById("avatar").getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2, window.innerWidth];',
  );
  let seen;
  await waitFor('the screenshot to show the avatar', async () => {
    const shot = readPng(fs.readFileSync(await velto.screenshot('media-avatar')));
    const scale = shot.width / centre[2];
    const offsets = [[-64, -64], [64, -64], [-64, 64], [64, 64]];
    seen = offsets.map(([dx, dy]) => shot.at(Math.round((centre[0] + dx) * scale), Math.round((centre[1] + dy) * scale)));
    return seen.every((c, i) => near(c, QUADRANTS[i]));
  }, 10000, 500).catch((e) => assert.fail(`${e.message}; the screenshot shows ${JSON.stringify(seen)}`));
});

test('a key that was never handed out does not load and answers 404', { skip }, async () => {
  // A fresh process of a user without rooms has registered the avatar's key alone.
  const unknown = randomBytes(8).toString('hex');
  assert.notEqual(unknown, (await velto.invoke('me', {})).value.avatar);
  const url = `media://localhost/${unknown}?s=64`;
  const shown = await loadImage(url, 'unknown');
  assert.equal(shown.loaded, false, 'an unknown key must not load');
  const fetched = await fetchInPage(url);
  assert.equal(fetched.status, 404);
  assert.equal(fetched.size, 0, 'the 404 has an empty body');
});

test('signing out ends the session', { skip }, async () => {
  const out = await velto.invoke('logout', {});
  assert.deepEqual(out, { ok: true, value: null });
  const me = await velto.invoke('me', {});
  assert.equal(me.ok, false);
});
