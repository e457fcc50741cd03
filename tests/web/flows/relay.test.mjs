// The page against the real manager of a paired relay, driven as a person would.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, watchPage } from '../support/browser.mjs';
import {
  bootstrapToken, countCalls, expectNotice, idle, pairedDeployment, readJSON, relayProgram, signIn, startManager,
} from './support.mjs';

let browser;
let deployment;
let manager;
let origin;

before(async () => {
  deployment = await pairedDeployment();
  manager = startManager(relayProgram, deployment.relayDir);
  origin = await manager.ready;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  const ended = await manager?.stop();
  deployment?.remove();
  // A clean end after the engines ran: a terminate signal stops the manager and the engines, and
  // the sanitizers found nothing on the way.
  assert.deepEqual(ended, { code: 0, signal: null }, manager?.output());
});

const relayFile = () => readJSON(join(deployment.relayDir, 'relay.json'));

// Resolves once a TCP connection to the loopback port is accepted.
const accepts = (port) => new Promise((resolve, reject) => {
  const socket = connect(port, '127.0.0.1', () => { socket.destroy(); resolve(); });
  socket.once('error', reject);
});

// A signed-in page in a fresh context; the page's rules are checked when the body is done.
async function session(options, body) {
  const context = await browser.newContext({ locale: 'en-US', acceptDownloads: true, ...options });
  try {
    const page = await context.newPage();
    const watch = watchPage(page, origin);
    page.on('dialog', (dialog) => dialog.accept());
    const calls = countCalls(page);
    await page.goto(origin + '/');
    await signIn(page, bootstrapToken(deployment.relayDir));
    await page.click('#transport-editor > summary');
    await page.click('#services-editor > summary');
    await page.click('details.checks > summary');
    await body(page, calls);
    await watch.check(assert);
  } finally {
    await context.close();
  }
}

test('edit, validate, save, apply, restore and export', async () => {
  await session({}, async (page, calls) => {
    const revision = relayFile().revision;
    assert.equal(await page.isVisible('#account'), true, 'a bootstrap sign-in offers to set the password');
    assert.equal(await page.inputValue('[data-path="singBox.inbound.tls.server_name"]'), 'relay.example.com');

    await page.fill('[data-path="singBox.inbound.tls.server_name"]', 'edge.example.com');
    await page.click('#validate');
    await expectNotice(page, `Draft of revision ${revision} passed validation.`);

    // A second press while the save runs is ignored: one request.
    await page.evaluate(() => {
      const form = document.getElementById('configuration');
      form.requestSubmit();
      form.requestSubmit();
      document.querySelector('#configuration button[type="submit"]').click();
    });
    await expectNotice(page, 'Configuration saved, not applied yet.');
    await idle(page);
    assert.equal(calls.save, 1);
    const saved = relayFile();
    assert.equal(saved.revision, revision + 1);
    assert.equal(saved.singBox.inbound.tls.server_name, 'edge.example.com');
    assert.match(await page.textContent('#status'), new RegExp(`^Desired revision ${revision + 1} · .* · saved, not applied`));

    const badges = () => page.locator('#components li').allTextContents().then((texts) => texts.sort());
    assert.deepEqual(await badges(), ['frps · inactive', 'sing-box · inactive']);
    const counting = (pattern) => page.waitForFunction((source) =>
      new RegExp(source).test(document.getElementById('traffic-since').textContent), pattern.source);
    await counting(/^Nothing is counted while the components are stopped\.$/);

    // The engines really start: the proxy's port and the forwarding server's port take connections.
    await page.click('#apply');
    await expectNotice(page, 'Revision applied.');
    await page.waitForFunction((r) => document.getElementById('status').textContent ===
      `Desired revision ${r} · applied revision ${r} · applied`, revision + 1);
    assert.deepEqual(await badges(), ['frps · active', 'sing-box · active']);
    await counting(/^Counted since /);
    await accepts(saved.singBox.inbound.listen_port);
    await accepts(saved.frps.bindPort);

    await page.click('#restore');
    await expectNotice(page, 'The previous configuration was saved as a new revision. It isn’t applied yet.');
    const restored = relayFile();
    assert.equal(restored.revision, revision + 2);
    assert.equal(restored.singBox.inbound.tls.server_name, 'relay.example.com');
    assert.equal(await page.inputValue('[data-path="singBox.inbound.tls.server_name"]'), 'relay.example.com');

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export')]);
    await expectNotice(page, 'Configuration exported without secrets.');
    assert.equal(download.suggestedFilename(), 'relay.redacted.json');
    const exported = readFileSync(await download.path(), 'utf8');
    assert.deepEqual(JSON.parse(exported), relayFile());
    assert.match(exported, /^{\n {2}"/, 'indented by two spaces');
    const secrets = Object.values(readJSON(join(deployment.relayDir, 'secrets.json')));
    assert.ok(secrets.length > 0 && secrets.every((value) => !exported.includes(value)), 'no secret value leaves');
  });
});

test('TLS import keeps unsaved edits; an oversized file is refused in the page; HTTPS unticked drops both files', async () => {
  await session({}, async (page, calls) => {
    await page.click('#transport-editor details > summary');
    await page.fill('[data-path="singBox.inbound.tls.server_name"]', 'unsaved.example.com');

    const oversized = join(deployment.folder, 'oversized.pem');
    writeFileSync(oversized, 'x'.repeat(131073));
    await page.setInputFiles('#tls-upload', oversized);
    await page.click('#tls-upload-button');
    await expectNotice(page, 'Choose a PEM file of at most 128 KiB.', { error: true });
    assert.equal(calls.tls, undefined, 'no request for a file over the limit');

    await page.selectOption('#tls-kind', 'certificate');
    await page.setInputFiles('#tls-upload', deployment.certificate);
    await page.click('#tls-upload-button');
    const name = `tls/${createHash('sha256').update(readFileSync(deployment.certificate)).digest('hex')}.crt`;
    await expectNotice(page, `Imported ${name}.`);
    assert.equal(calls.tls, 1);
    assert.equal(await page.inputValue('[data-path="singBox.inbound.tls.server_name"]'), 'unsaved.example.com');
    const choices = await page.locator('[data-path="management.certificateFile"] option').evaluateAll(
      (options) => options.map((option) => option.value));
    assert.ok(choices.includes(name), choices.join(' '));

    await page.check('[data-path="management.https"]');
    await page.selectOption('[data-path="management.certificateFile"]', name);
    await page.selectOption('[data-path="management.keyFile"]', 'tls/proxy.key');
    await page.uncheck('[data-path="management.https"]');
    await page.fill('[data-path="singBox.inbound.tls.server_name"]', 'relay.example.com');
    await page.click('#configuration button[type="submit"]');
    await expectNotice(page, 'Configuration saved, not applied yet.');
    const management = relayFile().management;
    assert.equal(management.https, false);
    assert.equal('certificateFile' in management, false);
    assert.equal('keyFile' in management, false);
  });
});

test('a 401 from any call returns to sign-in', async () => {
  await session({}, async (page) => {
    // The session ends behind the page's back, as when it expires.
    await page.evaluate(async () => {
      const token = await fetch('/api/session').then((r) => r.json()).then((s) => s.csrfToken);
      await fetch('/api/logout', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': token }, body: '{}' });
    });
    await page.click('#validate');
    await expectNotice(page, 'Sign in to the manager first.', { error: true });
    assert.equal(await page.isVisible('#login'), true);
    assert.equal(await page.isVisible('#workspace'), false);
    assert.equal(await page.isVisible('#logout'), false);
  });
});

test('switching the language keeps unsaved edits and typed secrets; answers follow the language', async () => {
  await session({}, async (page) => {
    await page.fill('[data-path="singBox.inbound.tls.server_name"]', 'kept.example.com');
    await page.fill('[data-path="frps.auth.token"]', 'short');
    await page.fill('[data-path="singBox.inbound.users[1].uuid"]', 'not-a-uuid');
    await page.click('[data-lang-toggle]');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    assert.equal(await page.textContent('#login-button'), '登录');
    assert.equal(await page.title(), 'Tavrin · Relay');
    assert.equal(await page.inputValue('[data-path="singBox.inbound.tls.server_name"]'), 'kept.example.com');
    assert.equal(await page.inputValue('[data-path="frps.auth.token"]'), 'short');
    assert.equal(await page.inputValue('[data-path="singBox.inbound.users[1].uuid"]'), 'not-a-uuid');
    assert.match(await page.textContent('#status'), /^目标修订/);
    await page.fill('[data-path="singBox.inbound.users[1].uuid"]', '');
    await page.click('#validate');
    await expectNotice(page, 'frp auth.token 须为 32–4096 字符。', { error: true });
    await page.click('[data-lang-toggle]');
    await page.click('#validate');
    await expectNotice(page, 'frp auth.token must be 32–4096 characters.', { error: true });
  });
});

test('the page address with a query is no static file; French gets English; the theme cycles', async () => {
  // The manager serves the page only at its exact targets, so "/?lang=zh-CN" is refused.
  const answer = await fetch(origin + '/?lang=zh-CN');
  assert.equal(answer.status, 401);
  const context = await browser.newContext({ locale: 'fr-FR', colorScheme: 'dark' });
  try {
    const page = await context.newPage();
    const watch = watchPage(page, origin);
    await page.goto(origin + '/');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.textContent('#login-button'), 'Sign in');
    const dark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));
    assert.equal(await dark(), true);
    for (const expected of [false, true, true]) {
      await page.click('[data-theme-toggle]');
      assert.equal(await dark(), expected);
    }
    assert.equal(await page.evaluate(() => localStorage.getItem('tvn-theme')), null);
    await page.reload();
    await watch.check(assert);
  } finally {
    await context.close();
  }
});

// Last: setting the password ends every session and retires the bootstrap token.
test('bootstrap sign-in, set the password, sign in with it, sign out', async () => {
  const context = await browser.newContext({ locale: 'en-US' });
  try {
    const page = await context.newPage();
    const watch = watchPage(page, origin);
    await page.goto(origin + '/');
    await page.fill('#password', 'wrong');
    await page.click('#login-button');
    await expectNotice(page, 'Wrong credential, or the bootstrap token has expired.', { error: true });
    await signIn(page, bootstrapToken(deployment.relayDir));
    await expectNotice(page, 'Signed in.');
    const order = await page.evaluate(() => document.getElementById('account').compareDocumentPosition(
      document.getElementById('workspace')) & Node.DOCUMENT_POSITION_FOLLOWING);
    assert.ok(order, 'the password section stands above the workspace');
    const password = 'correct horse battery staple';
    await page.fill('#new-password', password);
    await page.click('#password-button');
    await expectNotice(page, 'Admin password set and all sessions signed out. Please sign in again.');
    assert.equal(await page.isVisible('#login'), true);
    assert.equal(await page.isVisible('#workspace'), false);
    assert.equal(await page.inputValue('#new-password'), '');
    await signIn(page, password);
    assert.equal(await page.isVisible('#account'), false);
    await page.click('#logout');
    await expectNotice(page, 'Signed out.');
    assert.equal(await page.isVisible('#login'), true);
    await watch.check(assert);
  } finally {
    await context.close();
  }
});
