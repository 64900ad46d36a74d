// The dashboard page in a real headless Chromium, served by the real tarvex-hub binary.
//
// Usage: node dashboard.test.js <path to tarvex-hub> [directory for screenshots]
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { Hub, Device, waitFor } = require('./hub');

const BIN = process.argv[2] || process.env.TARVEX_HUB_BIN;
const ARTIFACTS = process.argv[3] || path.join(os.tmpdir(), 'tarvex-dashboard-artifacts');
const TOKEN = 'view-' + require('node:crypto').randomBytes(8).toString('hex');
const EVIL_NAME = '<img src=x onerror="window.__pwned=1"><b>bold</b> & "co"';

let hub, context, profileDir;
const requests = []; // every URL any page asked for

before(async () => {
  assert.ok(BIN && fs.existsSync(BIN), `tarvex-hub binary not found: ${BIN}`);
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  hub = new Hub(BIN);
  await hub.start(['--dashboard-token', TOKEN]);
  profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-chromium-'));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1440, height: 900 },
  });
  context.on('request', (r) => requests.push(r.url()));
});

after(async () => {
  if (context) await context.close();
  if (hub) hub.cleanup();
  if (profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
});

async function newPage() {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.errors = errors;
  return page;
}

const text = (page, sel) => page.locator(sel).first().textContent();

// True when some pixel of the canvas has been drawn.
function canvasDrawn(page, sel) {
  return page.evaluate((s) => {
    const cv = document.querySelector(s);
    if (!cv || !cv.width || !cv.height) return false;
    const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
    for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) return true;
    return false;
  }, sel);
}

test('the token check lets the browser in through the query once, then by cookie', async () => {
  const page = await newPage();
  const denied = await page.goto(hub.dash + '/');
  assert.equal(denied.status(), 401);
  assert.match(await page.textContent('body'), /unauthorized — open the dashboard with \?token=<dashboard token>/);

  const res = await page.goto(`${hub.dash}/?token=${TOKEN}`);
  assert.equal(res.status(), 200);
  assert.equal(new URL(page.url()).search, '', 'the token leaves the address bar');
  assert.equal(await page.title(), 'tarvex · hub control');
  const cookies = await context.cookies(hub.dash);
  const c = cookies.find((x) => x.name === 'tarvex_dash');
  assert.ok(c, 'cookie set');
  assert.equal(c.value, TOKEN);
  assert.equal(c.httpOnly, true);
  assert.equal(c.sameSite, 'Strict');
  assert.equal(c.expires, -1, 'a session cookie');
  await waitFor('the live indicator', async () => (await text(page, '#conn')) === 'live stream');
  await page.close();
});

test('demo mode fills every region by itself and asks for nothing', async () => {
  const page = await newPage();
  const before = requests.length;
  await page.goto(hub.dash + '/?demo=1');
  const started = Date.now();
  await page.waitForFunction(() => {
    const t = (id) => document.getElementById(id).textContent;
    return document.querySelectorAll('#feed li:not(.empty)').length > 0 &&
      !document.getElementById('overlay') && t('histLabel').includes(' ev · peak ') &&
      Number(t('n-devices')) >= 6 && Number(t('n-shares')) === 5;
  }, null, { timeout: 15000, polling: 50 });
  const filledAfter = Date.now() - started;

  assert.equal(await text(page, '#conn'), 'demo mode');
  assert.equal(await text(page, '#hVersion'), 'v1.2.0-demo');
  assert.match(await text(page, '#hUptime'), /^7h 13m \d+s$/);
  assert.match(await text(page, '#hRate'), /^\d+$/);
  for (const id of ['n-snapshots', 'n-chunks']) assert.ok(Number(await text(page, '#' + id)) > 0, id);
  assert.match(await text(page, '#n-bytes'), /^[\d.]+ (KB|MB|GB|TB)$/);
  assert.match(await text(page, '#c-online'), /^(\d+ peers? live|awaiting peers)$/);
  assert.match(await text(page, '#stageCap'), /^\d+ nodes · \d+ flows\/s$/);
  assert.ok(Number((await text(page, '#stageCap')).split(' ')[0]) >= 11, 'devices and shares on the stage');
  for (const sel of ['#topo', '#hist', 'canvas.spark[data-key="chunks"]']) {
    assert.ok(await canvasDrawn(page, sel), `${sel} drawn`);
  }
  const pageRequests = requests.slice(before);
  assert.deepEqual(pageRequests, [hub.dash + '/?demo=1'], 'demo mode requests nothing but the page');
  await page.screenshot({ path: path.join(ARTIFACTS, 'demo-wide.png') });

  // Below 1080 pixels everything stacks in one column and the header values hide.
  await page.setViewportSize({ width: 900, height: 1400 });
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.hvals')).display === 'none');
  const boxes = await page.evaluate(() => ['.tiles', '#stage', '.feed'].map((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, height: r.height };
  }));
  assert.ok(boxes[0].bottom <= boxes[1].top && boxes[1].bottom <= boxes[2].top, 'tiles, stage, feed stacked');
  assert.ok(boxes[1].height >= 360, 'stage at least 360 px high');
  assert.ok(boxes[2].height <= 300, 'feed at most 300 px high');
  const columns = await page.evaluate(() => getComputedStyle(document.querySelector('.tiles')).gridTemplateColumns.split(' ').length);
  assert.equal(columns, 4);
  await page.screenshot({ path: path.join(ARTIFACTS, 'demo-narrow.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
  console.log(`# demo regions filled after ${filledAfter} ms`);
});

test('live mode shows a real device\'s join and push; event text stays text', async () => {
  const page = await newPage();
  await page.goto(hub.dash + '/');
  await waitFor('the live indicator', async () => (await text(page, '#conn')) === 'live stream');
  assert.equal(await text(page, '#hVersion'), 'v2.2.0');
  assert.equal(await text(page, '#feed li'), 'no events yet');
  assert.equal(await text(page, '#histLabel'), 'awaiting activity');
  assert.equal(await page.locator('#overlay').count(), 1);

  const dev = new Device(hub, EVIL_NAME);
  await dev.join(hub.mintToken());
  await dev.call('POST', '/v1/publish', { share: 'docs' });
  const pushed = await dev.pushFiles('docs', { 'a.txt': 'hello dashboard', 'b.txt': 'second file!' });
  assert.equal(pushed.conflict, false);

  await waitFor('the push in the feed', async () => (await page.locator('#feed li').count()) >= 2);
  const rows = await page.locator('#feed li').allTextContents();
  const joinRow = rows.find((r) => r.includes('joined the fabric'));
  assert.ok(joinRow, rows.join('\n'));
  assert.ok(joinRow.includes(EVIL_NAME), 'the device name shows literally: ' + joinRow);
  assert.ok(joinRow.includes(dev.id.slice(0, 8)));
  const pushRow = rows[0];
  assert.match(pushRow, /pushed 2 chunks → docs/);
  assert.ok(pushRow.includes('27 B · ' + pushed.snapshot.slice(0, 8) + ' · new head'), pushRow);
  assert.equal(await page.locator('#feed img, #feed .msg b').count(), 0, 'no markup from event text');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  await waitFor('the tiles to glide to the push', async () =>
    (await text(page, '#n-snapshots')) === '1' && (await text(page, '#n-chunks')) === '2' &&
    (await text(page, '#n-bytes')) === '27 B' && (await text(page, '#n-rate')) === '1' &&
    (await text(page, '#n-datarate')) === '27 B' && (await text(page, '#n-online')) === '1');
  assert.equal(await text(page, '#c-online'), '1 peer live');
  assert.equal(await page.locator('#overlay').count(), 0, 'the waiting overlay is gone');
  assert.equal(await text(page, '#histLabel'), '1 ev · peak 1/min');
  // The next state poll agrees with what the events showed.
  const state = await (await fetch(hub.dash + '/api/state', { headers: { Authorization: `Bearer ${TOKEN}` } })).json();
  assert.deepEqual(state.totals, { devices: 1, online: 1, shares: 1, snapshots: 1, chunks: 2, bytes: 27 });
  await page.screenshot({ path: path.join(ARTIFACTS, 'live.png') });
  assert.deepEqual(page.errors, []);

  // A connected page must not hold up the hub's graceful stop.
  const { code, signal } = await hub.stop();
  assert.equal(signal, null);
  assert.equal(code, 0, hub.output);
  await page.close();
});

test('no page asked another host for anything', () => {
  assert.ok(requests.length > 0);
  for (const url of requests) {
    const u = new URL(url);
    assert.ok(u.protocol === 'data:' || u.host === new URL(hub.dash).host, `request to ${url}`);
  }
});
