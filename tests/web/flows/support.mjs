// What the flow tests stand on: a paired deployment made by the real `tavrin-relay pair`, moved
// onto free loopback ports, a real manager serving one side of it, and a signed-in page.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { repoRoot } from '../support/static-server.mjs';

export const relayProgram = process.env.TAVRIN_RELAY ||
  join(repoRoot, 'build', 'asan', 'cmd', 'tavrin-relay', 'tavrin-relay');
// A host that serves a state directory in the connector role, with the same command line as
// `tavrin-relay serve`; the connector flow needs it.
export const connectorProgram = process.env.TAVRIN_CONNECTOR || '';
// With TAVRIN_WINE_RUN (scripts/wine-run) the programs are the Windows build's, run under wine.
// Windows knows no SIGTERM (wine ends the program at once on it): the console's Ctrl-C, SIGINT,
// asks it to stop.
const wineRun = process.env.TAVRIN_WINE_RUN || '';
const command = (program, args) => (wineRun ? [wineRun, [program, ...args]] : [program, args]);
const stopSignal = wineRun ? 'SIGINT' : 'SIGTERM';

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export const readJSON = (path) => JSON.parse(readFileSync(path, 'utf8'));
const writeJSON = (path, value) => writeFileSync(path, JSON.stringify(value, null, 2) + '\n', { mode: 0o600 });

// A deployment in a fresh folder: the proxy certificate for relay.example.com, the bundle made by
// pair, and both sides moved to free loopback ports so that tests can run side by side.
export async function pairedDeployment() {
  const folder = mkdtempSync(join(tmpdir(), 'tavrin-web-'));
  const certificate = join(folder, 'proxy.crt');
  const key = join(folder, 'proxy.key');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', certificate, '-days', '30', '-subj', '/CN=relay.example.com',
    '-addext', 'subjectAltName=DNS:relay.example.com'], { stdio: 'ignore' });
  const proxyPort = await freePort();
  const bundle = join(folder, 'bundle');
  execFileSync(...command(relayProgram, ['pair', '--host', '127.0.0.1', '--tls-name', 'relay.example.com',
    '--certificate', certificate, '--key', key, '--proxy-ca', certificate, '--output', bundle,
    '--port', String(proxyPort)]), { stdio: 'ignore' });

  const relayDir = join(bundle, 'relay');
  const relay = readJSON(join(relayDir, 'relay.json'));
  const bindPort = await freePort();
  relay.singBox.inbound.listen = '127.0.0.1';
  relay.frps.bindPort = bindPort;
  relay.singBox.route.rules[0].port = [bindPort];
  relay.management.port = await freePort();
  writeJSON(join(relayDir, 'relay.json'), relay);

  const connectorDir = join(bundle, 'connector');
  const connector = readJSON(join(connectorDir, 'connector.json'));
  connector.management.listen = '127.0.0.1';
  connector.management.port = await freePort();
  connector.singBox.inbound.listen_port = await freePort();
  connector.frpc.serverPort = bindPort;
  writeJSON(join(connectorDir, 'connector.json'), connector);

  return { folder, certificate, key, relayDir, connectorDir, remove: () => rmSync(folder, { recursive: true, force: true }) };
}

// Starts a manager on a state directory and waits for its address line.
export function startManager(program, dir, extra = []) {
  const child = spawn(...command(program, ['serve', '--config-dir', dir, ...extra]),
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no manager address within 20 s:\n${output}`)), 20000);
    const read = (chunk) => {
      output += chunk;
      const found = /manager: (https?):\/\/\S+?:(\d+)\s/.exec(output);
      if (found) {
        clearTimeout(timer);
        resolve(`${found[1]}://127.0.0.1:${found[2]}`);
      }
    };
    child.stdout.on('data', read);
    child.stderr.on('data', read);
    exited.then(() => { clearTimeout(timer); reject(new Error(`the manager ended:\n${output}`)); });
  });
  return {
    child,
    ready,
    exited,
    output: () => output,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill(stopSignal);
      return exited;
    },
  };
}

export const bootstrapToken = (dir) => readFileSync(join(dir, 'bootstrap-token'), 'utf8').trim();

// Counts the page's calls by API path ("save", "tls", ...).
export function countCalls(page) {
  const calls = {};
  page.on('request', (request) => {
    const path = new URL(request.url()).pathname;
    if (path.startsWith('/api/')) calls[path.slice(5)] = (calls[path.slice(5)] || 0) + 1;
  });
  return calls;
}

export async function signIn(page, secret) {
  await page.fill('#password', secret);
  await page.press('#password', 'Enter');
  await page.waitForSelector('#workspace:not([hidden])');
  assert.equal(await page.inputValue('#password'), '', 'the typed credential is cleared');
}

// Waits for the notice to read `expected`, and checks whether it is shown as an error.
export async function expectNotice(page, expected, { error = false } = {}) {
  await page.waitForFunction((text) => document.getElementById('notice').textContent === text, expected);
  assert.equal(await page.isVisible('#notice'), true);
  assert.equal(await page.evaluate(() => document.getElementById('notice').classList.contains('error')), error);
}

// Waits until the page is idle again (no action running: buttons enabled).
export const idle = (page) => page.waitForFunction(() => !document.getElementById('apply').disabled);
