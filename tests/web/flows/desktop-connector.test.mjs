// The page opened by the desktop launch address, and the page of a connector.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, watchPage } from '../support/browser.mjs';
import {
  bootstrapToken, connectorProgram, countCalls, expectNotice, idle, pairedDeployment, readJSON, relayProgram, signIn,
  startManager,
} from './support.mjs';

let browser;

before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function waitFor(check, what) {
  for (let i = 0; i < 150; i++) {
    if (check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

test('the desktop launch address signs in without a password, loses its token, and can quit', async () => {
  const deployment = await pairedDeployment();
  const manager = startManager(relayProgram, deployment.relayDir, ['--desktop-child']);
  const context = await browser.newContext({ locale: 'en-US' });
  try {
    await manager.ready;
    const record = join(deployment.relayDir, 'desktop.json');
    await waitFor(() => existsSync(record), 'desktop.json');
    const address = readJSON(record).url;
    assert.match(address, /\/desktop#launch=[\w-]{43}$/);
    const page = await context.newPage();
    const watch = watchPage(page, new URL(address).origin);
    page.on('dialog', (dialog) => dialog.accept());
    await page.goto(address);
    await page.waitForSelector('#workspace:not([hidden])');
    assert.equal(new URL(page.url()).hash, '', 'the launch token leaves the address bar');
    assert.equal(new URL(page.url()).pathname, '/desktop');
    await page.waitForSelector('#desktop-quit:not([hidden])');
    assert.equal(await page.isVisible('#login'), false);
    await page.click('#desktop-quit');
    await expectNotice(page, 'Tavrin Relay has stopped.');
    assert.equal(await page.isVisible('#desktop-quit'), false);
    assert.equal(await page.isVisible('#login'), true);
    let timer;
    const ended = await Promise.race([manager.exited, new Promise((resolve) => { timer = setTimeout(resolve, 10000, null); })]);
    clearTimeout(timer);
    assert.deepEqual(ended, { code: 0, signal: null }, 'the desktop child stops by itself');
    assert.equal(existsSync(record), false, 'the desktop record is removed');
    await watch.check(assert);
  } finally {
    await context.close();
    await manager.stop();
    deployment.remove();
  }
});

test('the connector form', { skip: connectorProgram ? false : 'no connector host (TAVRIN_CONNECTOR)' }, async () => {
  const deployment = await pairedDeployment();
  const manager = startManager(connectorProgram, deployment.connectorDir);
  const context = await browser.newContext({ locale: 'en-US' });
  try {
    const origin = await manager.ready;
    const page = await context.newPage();
    const watch = watchPage(page, origin);
    const calls = countCalls(page);
    await page.goto(origin + '/');
    await signIn(page, bootstrapToken(deployment.connectorDir));
    assert.equal(await page.title(), 'Tavrin · Connector');
    assert.equal(await page.isVisible('#users-block'), false);
    assert.equal(await page.isVisible('#rules-block'), false);
    await page.click('#transport-editor > summary');
    await page.click('#services-editor > summary');
    await page.click('details.checks > summary');
    const paths = await page.locator('#transport-editor [data-path]').evaluateAll(
      (controls) => controls.map((control) => control.getAttribute('data-path')));
    for (const path of ['singBox.outbound.server', 'singBox.outbound.server_port', 'singBox.outbound.tls.server_name',
      'singBox.inbound.listen_port', 'singBox.outbound.tls.certificate', 'singBox.outbound.uuid', 'frpc.user',
      'frpc.serverPort', 'frpc.transport.tls.serverName', 'frpc.transport.tls.trustedCaFile', 'frpc.auth.token',
      'log.level', 'management.listen', 'management.port', 'management.https', 'management.allowedHosts']) {
      assert.ok(paths.includes(path), `${path} is on the form`);
    }
    assert.equal(paths.includes('frontend.listen'), false, 'no public entry on the connector');
    // Each service says where the app opens it: the relay's loopback and the service's remote port.
    assert.equal(await page.locator('#services-summary dd').first().textContent(),
      'jellyfin 192.168.50.10:8096 → :18096 (the app opens 127.0.0.1:18096)');

    await page.click('#add-frp-item');
    const row = '[data-path^="frpc.proxies[1]."]';
    assert.deepEqual(await page.locator(row).evaluateAll((inputs) => inputs.map((input) => input.value)),
      ['', '192.168.1.10', '8096', '18096']);
    await page.fill('[data-path="frpc.proxies[1].name"]', 'photos');
    await page.fill('[data-path="frpc.proxies[1].remotePort"]', '18097');
    await page.fill('[data-path="singBox.outbound.uuid"]', '0f0e0d0c-0b0a-4908-8706-050403020100');
    await page.click('#configuration button[type="submit"]');
    await expectNotice(page, 'Configuration saved, not applied yet.');
    await idle(page);
    assert.equal(calls.save, 1);
    const saved = readJSON(join(deployment.connectorDir, 'connector.json'));
    assert.deepEqual(saved.frpc.proxies[1],
      { name: 'photos', type: 'tcp', localIP: '192.168.1.10', localPort: 8096, remotePort: 18097 });
    const secrets = readJSON(join(deployment.connectorDir, 'secrets.json'));
    assert.equal(secrets[saved.singBox.outbound.uuid], '0f0e0d0c-0b0a-4908-8706-050403020100');
    await watch.check(assert);
    await context.close();
    assert.deepEqual(await manager.stop(), { code: 0, signal: null }, manager.output());
  } finally {
    await context.close();
    await manager.stop();
    deployment.remove();
  }
});
