// The traffic card on both sides of a real deployment: the relay and the connector serving their
// paired state directories, a service at home reached through the relay's forwarded port, and
// bytes moved through the tunnel while both pages read their figures.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, watchPage } from '../support/browser.mjs';
import {
  bootstrapToken, connectorProgram, countCalls, expectNotice, freePort, pairedDeployment, readJSON, relayProgram,
  signIn, startManager,
} from './support.mjs';

const UP = 150_000;    // what the app sends to the service at home
const DOWN = 900_000;  // what the service answers
const SERVICE = 'jellyfin';

let browser;
let deployment;
let relay;
let connector;
let home;
const origins = {};

// Changes a stored document of the deployment in place.
function edit(path, change) {
  const document = readJSON(path);
  change(document);
  writeFileSync(path, JSON.stringify(document, null, 2) + '\n', { mode: 0o600 });
}

// The service at home: reads what the app sends, then answers with DOWN bytes and ends.
function startHome() {
  const server = createServer((socket) => {
    let received = 0;
    socket.on('data', (chunk) => {
      received += chunk.length;
      if (received === UP) socket.end(Buffer.alloc(DOWN, 0x5a));
    });
    socket.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The app: one connection to the relay's forwarded port, UP bytes out, the whole answer back.
function exchange(port) {
  return new Promise((resolve, reject) => {
    let received = 0;
    const socket = connect(port, '127.0.0.1', () => socket.write(Buffer.alloc(UP, 0xa5)));
    socket.setTimeout(10000, () => socket.destroy(new Error('the exchange stalled')));
    socket.on('data', (chunk) => { received += chunk.length; });
    socket.on('end', () => { socket.end(); resolve(received); });
    socket.on('error', reject);
  });
}

// The forwarded port opens once the connector has logged in and registered the service.
async function exchangeWithin(port, seconds) {
  const until = Date.now() + seconds * 1000;
  for (;;) {
    try {
      return await exchange(port);
    } catch (error) {
      if (Date.now() > until) throw error;
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  }
}

// A signed-in page of one side in a fresh context; the page's rules are checked after the body.
async function session(side, options, body) {
  const context = await browser.newContext({ locale: 'en-US', ...options });
  try {
    const page = await context.newPage();
    const watch = watchPage(page, origins[side]);
    page.on('dialog', (dialog) => dialog.accept());
    const calls = countCalls(page);
    await page.goto(origins[side] + '/');
    await signIn(page, bootstrapToken(side === 'relay' ? deployment.relayDir : deployment.connectorDir));
    await body(page, calls, context);
    await watch.check(assert);
  } finally {
    await context.close();
  }
}

const row = (key) => `#traffic [data-row="${key}"]`;
const rowText = (page, key, part) => page.locator(`${row(key)} .traffic-cell.${part} .traffic-detail`).textContent();
// Waits until a row's line for `direction` has two points or more, one of them above the floor
// (y = 31 in the 32-unit box): a rate above nothing was drawn.
const lineRises = (page, key, direction) => page.waitForFunction(([selector]) => {
  const path = document.querySelector(selector);
  const points = (path?.getAttribute('d') || '').replace(/^M/, '').split(' L').filter(Boolean)
    .map((point) => Number(point.split(' ')[1]));
  return points.length >= 2 && points.some((y) => y < 31);
}, [`${row(key)} .traffic-line path.${direction}`], { timeout: 20000 });

// "1.23 MiB in all" -> bytes, to compare a figure that counts more than the app's bytes.
const UNIT = { B: 1, KiB: 1024, MiB: 1024 ** 2, GiB: 1024 ** 3 };
function parsedBytes(text) {
  const found = /([\d.]+) (B|KiB|MiB|GiB)/.exec(text);
  assert.ok(found, text);
  return Number(found[1]) * UNIT[found[2]];
}

before(async () => {
  if (!connectorProgram) return;
  deployment = await pairedDeployment();
  home = await startHome();
  const remotePort = await freePort();
  edit(join(deployment.relayDir, 'relay.json'), (document) => {
    document.frps.allowPorts = [{ single: remotePort }];
    document.singBox.route.rules[1] = { auth_user: ['app'], port: [remotePort] };
  });
  edit(join(deployment.connectorDir, 'connector.json'), (document) => {
    Object.assign(document.frpc.proxies[0], { localIP: '127.0.0.1', localPort: home.address().port, remotePort });
  });
  relay = startManager(relayProgram, deployment.relayDir);
  connector = startManager(connectorProgram, deployment.connectorDir);
  origins.relay = await relay.ready;
  origins.connector = await connector.ready;
  browser = await launchBrowser();
  // Both sides apply their saved revision from the page, as an operator starts the engines.
  for (const side of ['relay', 'connector']) {
    await session(side, {}, async (page) => {
      await page.click('#apply');
      await expectNotice(page, 'Revision applied.');
    });
  }
  deployment.remotePort = remotePort;
});

after(async () => {
  await browser?.close();
  const ended = await Promise.all([connector?.stop(), relay?.stop()]);
  await new Promise((resolve) => (home ? home.close(resolve) : resolve()));
  deployment?.remove();
  if (connectorProgram) assert.deepEqual(ended, [{ code: 0, signal: null }, { code: 0, signal: null }]);
});

const needsConnector = { skip: connectorProgram ? false : 'no connector host (TAVRIN_CONNECTOR)' };

test('both pages show the bytes moved through the tunnel and draw them on the line', needsConnector, async () => {
  await session('relay', {}, async (relayPage) => {
    await session('connector', {}, async (page) => {
      await page.waitForSelector(row(`service:${SERVICE}`));
      await relayPage.waitForSelector(row('user:home'));
      assert.equal(await exchangeWithin(deployment.remotePort, 20), DOWN);

      // The connector counts the service's bytes exactly, each way.
      const service = `service:${SERVICE}`;
      await page.waitForFunction(([selector, expected]) => document.querySelector(selector)?.textContent === expected,
        [`${row(service)} .traffic-cell.down .traffic-detail`, '879 KiB in all']);
      assert.equal(await rowText(page, service, 'up'), '146 KiB in all');
      assert.equal(await page.locator(`${row(service)} .traffic-port`).textContent(), ` :${deployment.remotePort}`);
      assert.match(await rowText(page, service, 'connections'), /^1 opened$/);
      await lineRises(page, service, 'down');
      assert.equal(await page.textContent('#traffic-tunnel'), 'Tunnel · online');

      // The relay counts the home user's tunnel, which carried those bytes and a little more: from
      // the home user, the service's answer goes up and the app's bytes come down.
      await relayPage.waitForFunction(([selector, least]) => {
        const found = /([\d.]+) (B|KiB|MiB)/.exec(document.querySelector(selector)?.textContent || '');
        return found && Number(found[1]) * { B: 1, KiB: 1024, MiB: 1048576 }[found[2]] >= least;
      }, [`${row('user:home')} .traffic-cell.up .traffic-detail`, DOWN * 0.99]);
      const homeUp = parsedBytes(await rowText(relayPage, 'user:home', 'up'));
      assert.ok(homeUp < DOWN * 1.2 + 65536, `the home user's up figure ${homeUp} is about the bytes moved`);
      const homeDown = parsedBytes(await rowText(relayPage, 'user:home', 'down'));
      assert.ok(homeDown >= UP * 0.99 && homeDown < UP * 1.2 + 65536, `the home user's down figure ${homeDown}`);
      await lineRises(relayPage, 'user:home', 'up');
      assert.equal(await rowText(relayPage, 'user:app', 'up'), '0 B in all');

      // The relay sees its home: the connector signed in, since when and from where, and the
      // forwarded service with the app's bytes each way, counted exactly.
      assert.equal(await relayPage.textContent('#traffic-tunnel'), 'Tunnel · online');
      assert.match(await relayPage.textContent('#traffic-tunnel-from'),
        /^Connector signed in from 127\.0\.0\.1:\d+ since .+$/);
      assert.equal(await relayPage.isVisible('#traffic-tunnel-error'), false);
      const relayService = '#traffic-services .traffic-row';
      await relayPage.waitForFunction(([selector, expected]) => document.querySelector(selector)?.textContent === expected,
        [`${relayService} .traffic-cell.down .traffic-detail`, '879 KiB in all']);
      assert.equal(await relayPage.textContent(`${relayService} .traffic-cell.up .traffic-detail`), '146 KiB in all');
      assert.equal(await relayPage.textContent(`${relayService} .traffic-port`), ` :${deployment.remotePort}`);
      assert.match(await relayPage.textContent(`${relayService} .traffic-cell.connections .traffic-detail`), /^1 opened$/);
    });
  });
});

// Headless chromium reports every page as shown, whichever tab is in front (a tab brought to the
// front, a minimised window and focus emulation turned off all leave "visible"). The page learns of a
// tab switch only through document.visibilityState and the visibilitychange event: the test plays both.
const setVisibility = (page, state) => page.evaluate((value) => {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => value });
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => value === 'hidden' });
  document.dispatchEvent(new Event('visibilitychange'));
}, state);

test('a hidden page reads nothing; shown again, it reads at once and goes on', needsConnector, async () => {
  await session('connector', {}, async (page, calls) => {
    await page.waitForSelector(row(`service:${SERVICE}`));
    await setVisibility(page, 'hidden');
    await new Promise((resolve) => setTimeout(resolve, 500));  // a reading under way may end
    const hidden = calls.traffic;
    await new Promise((resolve) => setTimeout(resolve, 7000));  // two periods and more
    assert.equal(calls.traffic, hidden, 'no reading while hidden');
    await setVisibility(page, 'visible');
    await waitForCalls(calls, hidden + 1, 1000);
    await waitForCalls(calls, hidden + 2, 5000);
  });
});

test('the card in Chinese, in the dark theme, in one column at 390 px', needsConnector, async () => {
  await session('connector', { viewport: { width: 390, height: 844 }, colorScheme: 'dark' }, async (page) => {
    const service = `service:${SERVICE}`;
    await page.waitForSelector(row(service));
    await page.click('[data-lang-toggle]');
    assert.equal(await page.textContent('#traffic h2'), '流量');
    assert.equal(await page.textContent(`${row(service)} .traffic-cell.up .traffic-label`), '上行');
    assert.equal(await rowText(page, service, 'down'), '共 879 KiB');
    assert.equal(await page.textContent('#traffic-tunnel'), '隧道 · 在线');
    assert.match(await page.textContent('#traffic-since'), /^自 .+ 起统计$/);

    // One column: every part of a row starts at the same left edge, and nothing is wider than the screen.
    const lefts = await page.locator(`${row(service)} > *`).evaluateAll(
      (parts) => parts.map((part) => Math.round(part.getBoundingClientRect().left)));
    assert.equal(lefts.length, 5);
    assert.equal(new Set(lefts).size, 1, lefts.join(' '));
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390));
    // The line is drawn in the dark theme's own colours.
    assert.equal(await page.locator(`${row(service)} .traffic-line path.up`).evaluate(
      (path) => getComputedStyle(path).stroke), 'rgb(91, 156, 255)');
  });
});

test("the relay's card in Chinese: its home signed in, and the service's figures", needsConnector, async () => {
  await session('relay', {}, async (page) => {
    const relayService = '#traffic-services .traffic-row';
    await page.waitForSelector(relayService);
    await page.click('[data-lang-toggle]');
    assert.equal(await page.textContent('#traffic-tunnel'), '隧道 · 在线');
    assert.match(await page.textContent('#traffic-tunnel-from'), /^Connector 自 .+ 起从 127\.0\.0\.1:\d+ 登录$/);
    assert.equal(await page.textContent(`${relayService} .traffic-cell.down .traffic-detail`), '共 879 KiB');
    assert.equal(await page.textContent(`${relayService} .traffic-cell.up .traffic-detail`), '共 146 KiB');
  });
});

async function waitForCalls(calls, count, limit) {
  const until = Date.now() + limit;
  while ((calls.traffic || 0) < count) {
    if (Date.now() > until) throw new Error(`no traffic reading ${count} within ${limit} ms (${calls.traffic})`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Last: the relay goes away. The forwarding client behind the connector's SOCKS entry learns only
// that the entry refused; the card says which relay could not be reached and how, in the page's
// language.
test('with the relay gone, the tunnel names the relay and what failed, in both languages', needsConnector, async () => {
  const outbound = readJSON(join(deployment.connectorDir, 'connector.json')).singBox.outbound;
  const address = `${outbound.server}:${outbound.server_port}`;
  await session('connector', {}, async (page) => {
    await page.waitForSelector('#traffic-tunnel');
    assert.deepEqual(await relay.stop(), { code: 0, signal: null });
    const english = `Last tunnel error: the relay at ${address} refused the connection ` +
      '(nothing listens on that port, or a firewall refuses it).';
    await page.waitForFunction((text) => document.getElementById('traffic-tunnel-error').textContent === text,
      english, { timeout: 30000 });
    assert.equal(await page.isVisible('#traffic-tunnel-error'), true);
    assert.equal(await page.textContent('#traffic-tunnel'), 'Tunnel · offline');

    await page.click('[data-lang-toggle]');
    assert.equal(await page.textContent('#traffic-tunnel-error'),
      `隧道最近的错误：中继 ${address} 拒绝了连接（该端口没有服务在监听，或被防火墙拒绝）。`);
    assert.equal(await page.textContent('#traffic-tunnel'), '隧道 · 离线');
  });
});
