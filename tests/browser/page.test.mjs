// The embedded "Corvane OS" page in a real browser (Debian chromium, headless),
// served by the agent's web server (web_test_server) on 127.0.0.1.
//
// Environment: WEB_TEST_SERVER = path of the web_test_server binary (required).
// Screenshots of the three layouts are kept in tests/browser/artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const HERE = dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = join(HERE, 'artifacts');
const WORLD = join(HERE, '..', 'world');
const WEB = join(HERE, '..', '..', 'web');
const run = promisify(execFile);
const WAIT = { timeout: 15000 };

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const LAYOUTS = {
  desktop: { viewport: { width: 1440, height: 900 }, perPage: 24 },
  tablet: { viewport: { width: 820, height: 1180 }, perPage: 20 },
  mobile: { viewport: { width: 390, height: 844 }, perPage: 16 },
};
const ICON = readFileSync(join(WEB, 'android-chrome-192x192.png')).toString('base64');

let tmp;
let agent;       // { url, port, modeFile, child }
let api;         // a stand-in API origin for "core_api_url" (apps document, app pages)

// ---------------------------------------------------------------------------
// The web server under test

async function startAgent(deviceName) {
  const bin = process.env.WEB_TEST_SERVER;
  assert.ok(bin, 'WEB_TEST_SERVER must name the web_test_server binary');
  const dir = mkdtempSync(join(tmp, 'agent-'));
  mkdirSync(join(dir, 'config'));
  const config = join(dir, 'config', 'default.yml');
  writeFileSync(config, `agent_id: "a"\nagent_secret: "s"\ndevice_name: "${deviceName}"\n`);
  const modeFile = join(dir, 'mode');
  writeFileSync(modeFile, 'offline\n');
  const child = spawn(bin, ['--port', '0', '--config', config, '--mode-file', modeFile], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('web_test_server did not start')), 15000);
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on('exit', (code) => reject(new Error(`web_test_server exited with ${code}`)));
  });
  return { url: `http://127.0.0.1:${port}`, port, modeFile, child };
}

// ---------------------------------------------------------------------------
// A second origin standing in for "core_api_url"; it records what the page sends.

function startApi() {
  const state = { apps: null, appsStatus: 200, state: 'online', stateStatus: 200, requests: [] };
  const server = createServer((req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Headers': 'Accept, Content-Type, Authorization',
    };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors).end();
      return;
    }
    const path = req.url.split('?')[0];
    state.requests.push({ path, headers: req.headers });
    if (path === '/apps') {
      res.writeHead(state.appsStatus, { ...cors, 'Content-Type': 'application/json' });
      res.end(JSON.stringify(state.apps));
    } else if (path === '/state') {
      res.writeHead(state.stateStatus, cors);
      res.end(JSON.stringify({ state: state.state }));
    } else {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<!doctype html><title>${path}</title><h1 id="app">App page ${path}</h1>`);
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const url = `http://127.0.0.1:${server.address().port}`;
      resolve({ server, url, state });
    });
  });
}

// n apps as the engine would list them (oldest last), every fifth hidden.
function appList(n) {
  return Array.from({ length: n }, (_, i) => ({
    appIcon: i % 4 === 0 ? ICON : 'none',
    appUrl: i % 6 === 1 ? `newtab=1;${api.url}/tab/${i}` : `${api.url}/frame/${i}`,
    isVisible: i % 5 !== 3,
    name: i === 2 ? '' : `App ${String(i).padStart(2, '0')}`,
  }));
}

// ---------------------------------------------------------------------------
// Browser

async function openPage({ layout = 'desktop', storage = {}, clock } = {}) {
  const userDataDir = mkdtempSync(join(tmp, 'chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: LAYOUTS[layout].viewport,
  });
  const page = context.pages()[0] || (await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  if (clock) await page.clock.install({ time: clock });
  if (Object.keys(storage).length) {
    await page.addInitScript((items) => {
      for (const [k, v] of Object.entries(items)) window.localStorage.setItem(k, v);
    }, storage);
  }
  await page.goto(`${agent.url}/`);
  return { context, page, errors };
}

const tileNames = (page) => page.$$eval('.pager-page', (pages) =>
  pages.map((p) => [...p.querySelectorAll('[data-testid=tile] .tile-name')].map((n) => n.textContent)));

async function waitForText(page, selector, text) {
  await page.waitForFunction(
    ([s, t]) => document.querySelector(s)?.textContent === t, [selector, text], WAIT);
}

async function ensureDockerWorld() {
  await run(join(WORLD, 'ensure_test_image.sh'), [], { timeout: 300000 });
}

async function docker(...args) {
  const { stdout } = await run('docker', args, { timeout: 60000 });
  return stdout.trim();
}

// ---------------------------------------------------------------------------

before(async () => {
  tmp = mkdtempSync(join(tmpdir(), 'corvane-browser-'));
  mkdirSync(ARTIFACTS, { recursive: true });
  agent = await startAgent('Workshop Gateway');
  api = await startApi();
});

after(async () => {
  agent?.child.kill('SIGKILL');
  api?.server.close();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

test('page from the agent: title, labelled containers, clock, cloud state', { timeout: 240000 }, async () => {
  await ensureDockerWorld();
  const prefix = `cvn-browser-${process.pid}-`;
  const image = process.env.TEST_IMAGE || '127.0.0.1:5000/corvane/runner:latest';
  const names = [];
  const startContainer = async (suffix, labels, start = true) => {
    const name = prefix + suffix;
    names.push(name);
    const labelArgs = Object.entries(labels).flatMap(([k, v]) => ['--label', `${k}=${v}`]);
    await docker(start ? 'run' : 'create', ...(start ? ['-d'] : []), '--name', name, '--network', 'none',
      ...labelArgs, image, 'sleep', '600');
  };
  try {
    // Created oldest first: the engine lists newest first, the page reverses that.
    await startContainer('first', { 'cvn.app.appUrl': `${api.url}/frame/first`, 'cvn.app.isVisible': 'true', 'cvn.app.appName': `${prefix}First`, 'cvn.app.appIcon': ICON });
    await startContainer('hidden', { 'cvn.app.appUrl': `${api.url}/frame/hidden`, 'cvn.app.isVisible': 'false', 'cvn.app.appName': `${prefix}Hidden` });
    await startContainer('second', { 'cvn.app.appUrl': `newtab=1;${api.url}/tab/second`, 'cvn.app.isVisible': 'true', 'cvn.app.appName': `${prefix}Second` });
    await startContainer('stopped', { 'cvn.app.appUrl': `${api.url}/frame/stopped`, 'cvn.app.isVisible': 'true', 'cvn.app.appName': `${prefix}Stopped` }, false);

    // 2024-05-01 10:20:30 UTC is 8:20 pm on Wednesday in Sydney.
    const { context, page, errors } = await openPage({ clock: new Date('2024-05-01T10:20:30Z') });
    try {
      assert.equal(await page.title(), 'Corvane OS');
      await waitForText(page, '[data-testid=device-name]', 'Workshop Gateway');
      assert.match(await page.textContent('[data-testid=clock]'), /^Wednesday 1 May(,| at) 8:20\s?pm$/i);

      await page.waitForFunction((p) => [...document.querySelectorAll('.tile-name')]
        .some((n) => n.textContent.startsWith(p)), prefix, WAIT);
      const ours = (await tileNames(page)).flat().filter((n) => n.startsWith(prefix));
      assert.deepEqual(ours, [`${prefix}First`, `${prefix}Second`]);

      // Offline at first, with the red indicator; online after the next state poll.
      await waitForText(page, '[data-testid=cloud-status] .cloud-text', 'Cloud Offline');
      assert.equal(await page.isVisible('.cloud-dot'), true);
      assert.equal(await page.isVisible('.cloud-icon'), false);
      writeFileSync(agent.modeFile, 'online\n');
      await new Promise((r) => setTimeout(r, 300));  // the server reads the mode file every 100 ms
      await page.clock.runFor(30000);
      await waitForText(page, '[data-testid=cloud-status] .cloud-text', 'Cloud Online');
      assert.equal(await page.isVisible('.cloud-icon'), true);
      assert.equal(await page.isVisible('.cloud-dot'), false);
      writeFileSync(agent.modeFile, 'offline\n');
      await new Promise((r) => setTimeout(r, 300));
      await page.clock.runFor(30000);
      await waitForText(page, '[data-testid=cloud-status] .cloud-text', 'Cloud Offline');

      // A container that stops leaves the grid at the next apps poll.
      await docker('stop', '-t', '0', `${prefix}first`);
      await page.clock.runFor(3000);
      await page.waitForFunction((p) => ![...document.querySelectorAll('.tile-name')]
        .some((n) => n.textContent === `${p}First`), prefix, WAIT);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  } finally {
    await Promise.allSettled(names.map((n) => docker('rm', '-f', n)));
  }
});

for (const [layout, { perPage }] of Object.entries(LAYOUTS)) {
  test(`${layout} layout: ${perPage} tiles a page from the reversed visible list`, { timeout: 120000 }, async () => {
    api.state.apps = { apps: { deviceName: 'Assembly Line 3', list: appList(34) } };
    api.state.appsStatus = 200;
    api.state.state = 'online';
    api.state.stateStatus = 200;
    api.state.requests.length = 0;
    const { context, page, errors } = await openPage({
      layout,
      storage: { core_api_url: `${api.url}/`, auth_token: 'tok-123' },
    });
    try {
      await waitForText(page, '[data-testid=device-name]', 'Assembly Line 3');
      await waitForText(page, '[data-testid=cloud-status] .cloud-text', 'Cloud Online');

      const visible = appList(34).map((a, i) => ({ ...a, i })).reverse().filter((a) => a.isVisible);
      const expected = visible.map((a, k) => a.name || `App #${k + 1}`);
      const pages = await tileNames(page);
      assert.deepEqual(pages.flat(), expected);
      assert.equal(pages.length, Math.ceil(expected.length / perPage));
      pages.slice(0, -1).forEach((p) => assert.equal(p.length, perPage));
      const placeholders = await page.$$eval('.pager-page:last-child [data-testid=tile-placeholder]',
        (els) => els.map((e) => getComputedStyle(e).visibility));
      assert.equal(placeholders.length, perPage - pages.at(-1).length);
      assert.ok(placeholders.every((v) => v === 'hidden'));

      // Icons: Base64 PNG data, or the default icon for "none".
      const icons = await page.$$eval('.pager-page:first-child .tile-icon', (imgs) => imgs.map((i) => i.src));
      visible.slice(0, icons.length).forEach((a, k) =>
        assert.equal(icons[k].startsWith('data:image/png;base64,'), a.appIcon !== 'none', `tile ${k}`));

      // The clock is hidden on phones only.
      assert.equal(await page.isVisible('[data-testid=clock]'), layout !== 'mobile');

      // What the page sent: JSON headers and the bearer token, to the configured base URL.
      const apps = api.state.requests.find((r) => r.path === '/apps');
      const state = api.state.requests.find((r) => r.path === '/state');
      for (const r of [apps, state]) {
        assert.ok(r);
        assert.equal(r.headers.accept, 'application/json');
        assert.equal(r.headers['content-type'], 'application/json');
        assert.equal(r.headers.authorization, 'Bearer tok-123');
      }
      await page.screenshot({ path: join(ARTIFACTS, `${layout}.png`) });

      // The second page shows the rest.
      if (pages.length > 1) {
        await page.keyboard.press('ArrowRight');
        await page.waitForFunction(() => document.querySelector('.pager-dot:nth-child(2)')
          ?.getAttribute('aria-selected') === 'true', null, WAIT);
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
}

test('opening apps: embedded frame with recent apps, or a new tab', { timeout: 120000 }, async () => {
  api.state.apps = { apps: { deviceName: 'Kiosk', list: appList(6) } };
  api.state.appsStatus = 200;
  const { context, page, errors } = await openPage({ layout: 'tablet', storage: { core_api_url: api.url } });
  try {
    await waitForText(page, '[data-testid=device-name]', 'Kiosk');
    await waitForText(page, '[data-testid=recent-empty]', 'No recently used apps');

    await page.click('[data-testid=tile]:has-text("App 05")');
    const frame = page.locator('[data-testid=app-frame]');
    await frame.waitFor({ state: 'visible', ...WAIT });
    assert.equal(await frame.getAttribute('src'), `${api.url}/frame/5`);
    await page.frameLocator('[data-testid=app-frame]').locator('#app').waitFor(WAIT);
    assert.deepEqual(await page.$$eval('[data-testid=recent-item]', (els) => els.map((e) => e.textContent)), ['App 05']);
    assert.equal(await page.isVisible('[data-testid=recent-empty]'), false);
    await page.screenshot({ path: join(ARTIFACTS, 'tablet-app-open.png') });

    // Back home, another app: the carousel lists the latest first.
    await page.click('.app-home');
    await page.click('[data-testid=tile]:has-text("App 04")');
    await page.click('.app-home');
    assert.deepEqual(await page.$$eval('[data-testid=recent-item]', (els) => els.map((e) => e.textContent)),
      ['App 04', 'App 05']);
    await page.click('[data-testid=recent-item]:has-text("App 05")');
    assert.equal(await frame.getAttribute('src'), `${api.url}/frame/5`);
    await page.click('.app-home');

    // "newtab=1;" apps open a new tab and leave the page as it is.
    const [tab] = await Promise.all([
      context.waitForEvent('page', WAIT),
      page.click('[data-testid=tile]:has-text("App 01")'),
    ]);
    await tab.waitForLoadState('domcontentloaded');
    assert.equal(tab.url(), `${api.url}/tab/1`);
    assert.equal(await page.isVisible('[data-testid=app-frame]'), false);
    assert.equal(await page.$$eval('[data-testid=recent-item]', (els) => els.length), 2);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('failures: sample apps when /apps fails, last state kept when /state fails', { timeout: 120000 }, async () => {
  api.state.apps = null;
  api.state.appsStatus = 500;
  api.state.stateStatus = 500;
  const stateAsked = () => api.state.requests.filter((r) => r.path === '/state').length;
  const { context, page, errors } = await openPage({ storage: { core_api_url: api.url }, clock: new Date() });
  try {
    await page.waitForSelector('[data-testid=tile]', WAIT);
    assert.ok((await tileNames(page)).flat().length > 0, 'the built-in sample list is shown');
    for (let i = 0; i < 50 && stateAsked() === 0; i++) await new Promise((r) => setTimeout(r, 100));
    assert.ok(stateAsked() >= 1);
    assert.equal(await page.textContent('[data-testid=cloud-status] .cloud-text'), 'Cloud Offline');

    api.state.state = 'online';
    api.state.stateStatus = 200;
    await page.clock.runFor(30000);
    await waitForText(page, '[data-testid=cloud-status] .cloud-text', 'Cloud Online');

    // A failing state request leaves the last state on screen.
    api.state.stateStatus = 500;
    const asked = stateAsked();
    await page.clock.runFor(30000);
    for (let i = 0; i < 50 && stateAsked() === asked; i++) await new Promise((r) => setTimeout(r, 100));
    assert.ok(stateAsked() > asked, 'the state was asked again');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.textContent('[data-testid=cloud-status] .cloud-text'), 'Cloud Online');

    // Recovery: the served list replaces the sample list at the next poll.
    api.state.apps = { apps: { deviceName: 'Back Again', list: appList(2) } };
    api.state.appsStatus = 200;
    await page.clock.runFor(3000);
    await waitForText(page, '[data-testid=device-name]', 'Back Again');
    assert.deepEqual((await tileNames(page)).flat(), ['App 01', 'App 00']);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
