// Each user's share link and QR code on the page of a paired relay: behind a click, in both
// languages and both themes, the code read back from the page as Chromium draws it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, watchPage } from '../support/browser.mjs';
import { bootstrapToken, idle, pairedDeployment, readJSON, relayProgram, signIn, startManager } from './support.mjs';

let browser;
let deployment;
let manager;
let origin;
let shots;

before(async () => {
  deployment = await pairedDeployment();
  manager = startManager(relayProgram, deployment.relayDir);
  origin = await manager.ready;
  browser = await launchBrowser();
  shots = mkdtempSync(join(tmpdir(), 'tavrin-share-'));
});

after(async () => {
  await browser?.close();
  const ended = await manager?.stop();
  deployment?.remove();
  if (shots) rmSync(shots, { recursive: true, force: true });
  assert.deepEqual(ended, { code: 0, signal: null }, manager?.output());
});

// The identities as stored: the page must not hold one until it is asked for.
function identities() {
  const relay = readJSON(join(deployment.relayDir, 'relay.json'));
  const secrets = readJSON(join(deployment.relayDir, 'secrets.json'));
  return Object.fromEntries(relay.singBox.inbound.users.map((user) => [user.name, secrets[user.uuid]]));
}

// What zbarimg reads in the QR code as the page shows it.
async function readShownCode(row, name) {
  const file = join(shots, `${name}.png`);
  await row.locator('.share-code').screenshot({ path: file });
  return execFileSync('zbarimg', ['--quiet', '--raw', '-Sdisable', '-Sqrcode.enable', file], { encoding: 'utf8' }).trimEnd();
}

const cases = [
  { locale: 'en-US', colorScheme: 'light', show: 'Show share link', hide: 'Hide share link', dark: false,
    reach: (ports) => `Through this link the app opens a home service at 127.0.0.1 and its remote port (${ports}); ` +
      'localhost is not let through.' },
  { locale: 'zh-CN', colorScheme: 'dark', show: '显示分享链接', hide: '隐藏分享链接', dark: true,
    reach: (ports) => `经此链接，应用以 127.0.0.1 和远程端口（${ports}）打开家庭服务；localhost 不予放行。` },
];

for (const c of cases) {
  test(`each user's link and code behind a click (${c.locale}, ${c.colorScheme})`, async () => {
    const context = await browser.newContext({ locale: c.locale, colorScheme: c.colorScheme });
    try {
      const page = await context.newPage();
      const watch = watchPage(page, origin);
      const addresses = [];
      page.on('request', (request) => addresses.push(request.url()));
      await page.goto(origin + '/');
      await signIn(page, bootstrapToken(deployment.relayDir));
      await page.click('#transport-editor > summary');
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), c.dark);
      assert.equal(await page.getAttribute('html', 'lang'), c.locale === 'zh-CN' ? 'zh-CN' : 'en');

      const ids = identities();
      assert.deepEqual(Object.keys(ids).sort(), ['app', 'home']);
      const html = () => page.evaluate(() => document.documentElement.outerHTML);
      for (const id of Object.values(ids)) assert.equal((await html()).includes(id), false, 'no identity before a click');

      const links = {};
      // What the route rules let each user reach: the tunnel's port for home, the remote ports for app.
      const reaches = { home: String(readJSON(join(deployment.relayDir, 'relay.json')).singBox.route.rules[0].port[0]),
        app: '18000–18999' };
      for (const [index, name] of ['home', 'app'].entries()) {
        const row = page.locator('#users > .row').nth(index);
        assert.equal(await row.locator('[data-row-key="name"]').inputValue(), name);
        const button = row.locator('.share-toggle');
        assert.equal(await button.textContent(), c.show);
        await button.click();
        await row.locator('.share-link').waitFor();
        assert.equal(await button.textContent(), c.hide);
        const link = await row.locator('.share-link').inputValue();
        assert.match(link, new RegExp(`^vless://${ids[name]}@127\\.0\\.0\\.1:\\d+\\?encryption=none&security=tls` +
          `&sni=relay\\.example\\.com&type=tcp&pcs=[0-9A-F]{64}#${name}$`));
        assert.equal(await readShownCode(row, `${name}-${c.colorScheme}`), link);
        assert.equal(await row.locator('.share-reach').textContent(), c.reach(reaches[name]));
        links[name] = link;

        // Hidden again, the link leaves the page.
        await button.click();
        await page.waitForFunction((i) => !document.querySelectorAll('#users > .row')[i].querySelector('.share'), index);
        assert.equal(await button.textContent(), c.show);
        assert.equal((await html()).includes(ids[name]), false, 'a hidden link is gone');
      }
      assert.notEqual(links.home, links.app);
      for (const address of addresses) {
        for (const id of Object.values(ids)) assert.equal(address.includes(id), false, `an identity in ${address}`);
      }
      await watch.check(assert);
    } finally {
      await context.close();
    }
  });
}

// Saves the form and waits for the stored revision to move on.
async function save(page) {
  const revision = readJSON(join(deployment.relayDir, 'relay.json')).revision;
  await page.locator('#configuration button[type="submit"]').click();
  await page.waitForFunction(() => document.getElementById('notice').textContent === 'Configuration saved, not applied yet.');
  await idle(page);
  assert.equal(readJSON(join(deployment.relayDir, 'relay.json')).revision, revision + 1);
}

test('the public host is edited on the page and names the link', async () => {
  const context = await browser.newContext({ locale: 'en-US' });
  try {
    const page = await context.newPage();
    page.on('dialog', (dialog) => dialog.accept());
    await page.goto(origin + '/');
    await signIn(page, bootstrapToken(deployment.relayDir));
    await page.click('#transport-editor > summary');
    assert.equal(await page.inputValue('[data-path="publicHost"]'), '127.0.0.1');
    await page.fill('[data-path="publicHost"]', 'relay.example.net');
    await save(page);
    assert.equal(readJSON(join(deployment.relayDir, 'relay.json')).publicHost, 'relay.example.net');
    const row = page.locator('#users > .row').nth(1);
    await row.locator('.share-toggle').click();
    await row.locator('.share-link').waitFor();
    assert.match(await row.locator('.share-link').inputValue(), /@relay\.example\.net:\d+\?/);
    await row.locator('.share-toggle').click();

    // Emptied, the key goes and the link falls back on the TLS name.
    await page.fill('[data-path="publicHost"]', '');
    await save(page);
    assert.equal('publicHost' in readJSON(join(deployment.relayDir, 'relay.json')), false);
    await row.locator('.share-toggle').click();
    await row.locator('.share-link').waitFor();
    assert.match(await row.locator('.share-link').inputValue(), /@relay\.example\.com:\d+\?/);
  } finally {
    await context.close();
  }
});
