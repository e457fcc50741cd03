// The text and theme runtimes in a real browser, on a test page served with the manager's
// security headers: language choice, switching, lookups, the theme cycle, other windows.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser, watchPage } from './support/browser.mjs';
import { TYPES, pageAssets, startServer } from './support/static-server.mjs';

const pages = join(dirname(fileURLToPath(import.meta.url)), 'pages');
let browser;
let server;

before(async () => {
  const assets = pageAssets();
  server = await startServer({
    '/tvn-i18n.js': assets['/tvn-i18n.js'],
    '/tvn-theme.js': assets['/tvn-theme.js'],
    '/i18n.js': assets['/i18n.js'],
    '/runtime.html': { bytes: readFileSync(join(pages, 'runtime.html')), type: TYPES.html },
    '/runtime.html?lang=zh-CN': { bytes: readFileSync(join(pages, 'runtime.html')), type: TYPES.html },
    '/runtime.html?theme=light': { bytes: readFileSync(join(pages, 'runtime.html')), type: TYPES.html },
    '/relay-icon.png': assets['/relay-icon.png'],
    '/runtime-page.js': { bytes: readFileSync(join(pages, 'runtime-page.js')), type: TYPES.js },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens the test page in a fresh context (fresh storage) and checks it stayed clean afterwards.
async function withPage(options, target, body) {
  const context = await browser.newContext(options);
  try {
    const page = await context.newPage();
    const watch = watchPage(page, server.origin);
    await page.goto(server.origin + target);
    await body(page, context);
    await watch.check(assert);
  } finally {
    await context.close();
  }
}

const text = (page, selector) => page.locator(selector).textContent();
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

describe('language choice at load', () => {
  const cases = [
    { name: 'a browser preferring French gets English', locale: 'fr-FR', expect: 'en', heading: 'Sign in' },
    { name: 'a browser preferring Chinese gets Chinese', locale: 'zh-CN', expect: 'zh-CN', heading: '登录' },
    { name: 'a British browser gets English', locale: 'en-GB', expect: 'en', heading: 'Sign in' },
    { name: 'the lang parameter wins and is remembered', locale: 'en-US', query: '?lang=zh-CN', expect: 'zh-CN',
      heading: '登录', remembered: 'zh-CN' },
    { name: 'a stored choice wins over the browser', locale: 'zh-CN', preset: 'en', expect: 'en', heading: 'Sign in' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await withPage({ locale: c.locale }, '/runtime.html' + (c.query || ''), async (page) => {
        if (c.preset) {
          await page.evaluate((lang) => localStorage.setItem('tvn-lang', lang), c.preset);
          await page.reload();
        }
        assert.equal(await page.evaluate(() => tvnI18n.get()), c.expect);
        assert.equal(await page.getAttribute('html', 'lang'), c.expect);
        assert.equal(await text(page, '#heading'), c.heading);
        assert.equal(await stored(page, 'tvn-lang'), c.remembered ?? c.preset ?? null);
        // Choosing at load is silent.
        assert.deepEqual(await page.evaluate(() => window.langEvents), []);
        if (c.remembered) {
          await page.goto(server.origin + '/runtime.html');
          assert.equal(await text(page, '#heading'), c.heading);
        }
      });
    });
  }
});

test('switching language: one event per real change, texts, attributes, buttons and lookups follow', async () => {
  await withPage({ locale: 'en-US' }, '/runtime.html', async (page) => {
    assert.equal(await text(page, '#line'), 'Desired revision 3 · applied revision 2 · {state}');
    assert.equal(await page.getAttribute('#field', 'placeholder'), 'Password or bootstrap token');
    assert.equal(await page.getAttribute('#field', 'title'), 'Theme');
    assert.equal(await text(page, '#missing'), 'no.such.key');
    assert.equal(await text(page, '#lang'), '中文');
    assert.equal(await page.getAttribute('#lang', 'lang'), 'zh-CN');
    assert.equal(await page.getAttribute('#lang', 'aria-label'), '切换到中文');
    assert.equal(await page.getAttribute('#lang', 'title'), '切换到中文');
    assert.equal(await page.evaluate(() => tvnI18n.locale()), 'en-US');
    assert.deepEqual(await page.evaluate(() => tvnI18n.langs), ['en', 'zh-CN']);

    // A key only English has, and a bound element that must follow later switches.
    await page.evaluate(() => {
      tvnI18n.register({ en: { test: { onlyEnglish: 'Only in English {n}' } } });
      tvnI18n.mark(document.getElementById('bound'), 'notice.tlsImported', { file: 'tls/a.crt' });
    });
    assert.equal(await text(page, '#bound'), 'Imported tls/a.crt.');

    await page.click('#lang');
    assert.deepEqual(await page.evaluate(() => window.langEvents), ['zh-CN']);
    assert.equal(await stored(page, 'tvn-lang'), 'zh-CN');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    assert.equal(await text(page, '#heading'), '登录');
    assert.equal(await text(page, '#bound'), '已导入 tls/a.crt。');
    assert.equal(await page.getAttribute('#field', 'placeholder'), '密码或初始化凭据');
    assert.equal(await text(page, '#lang'), 'English');
    assert.equal(await page.getAttribute('#lang', 'aria-label'), 'Switch to English');
    assert.equal(await page.title(), await page.evaluate(() => tvnI18n.t('page.docTitle')));
    assert.equal(await page.evaluate(() => tvnI18n.locale()), 'zh-CN');

    const lookups = await page.evaluate(() => ({
      fallback: tvnI18n.t('test.onlyEnglish', { n: 1 }),
      missing: tvnI18n.t('test.none'),
      partial: tvnI18n.t('status.line', { desired: 5 }),
      hasFallback: tvnI18n.has('test.onlyEnglish'),
      hasMissing: tvnI18n.has('test.none'),
      hasGroup: tvnI18n.has('desktop'),
      desktop: [tvnI18n.t('desktop.quit'), tvnI18n.t('desktop.confirmQuit'), tvnI18n.t('desktop.stopped')],
    }));
    assert.equal(lookups.fallback, 'Only in English 1');
    assert.equal(lookups.missing, 'test.none');
    assert.match(lookups.partial, /5.*\{applied\}.*\{state\}/);
    assert.equal(lookups.hasFallback, true);
    assert.equal(lookups.hasMissing, false);
    assert.equal(lookups.hasGroup, false, 'a group is not a text');
    assert.ok(lookups.desktop.every((t) => !t.startsWith('desktop.')), lookups.desktop.join(' | '));

    // The same language again, in any spelling, and a name that is no language: no event.
    await page.evaluate(() => { tvnI18n.set('zh-CN'); tvnI18n.set('ZH-tw'); tvnI18n.set('fr'); });
    assert.deepEqual(await page.evaluate(() => window.langEvents), ['zh-CN']);
    await page.evaluate(() => tvnI18n.toggle());
    assert.deepEqual(await page.evaluate(() => window.langEvents), ['zh-CN', 'en']);
    assert.equal(await stored(page, 'tvn-lang'), 'en');

    // Unbinding: the element keeps its text and no longer follows.
    await page.evaluate(() => { tvnI18n.mark(document.getElementById('bound')); tvnI18n.set('zh-CN'); });
    assert.equal(await text(page, '#bound'), 'Imported tls/a.crt.');
  });
});

test('theme under a dark system: system → light → dark → system, stored as it goes', async () => {
  await withPage({ locale: 'en-US', colorScheme: 'dark' }, '/runtime.html', async (page) => {
    const look = () => page.evaluate(() => ({
      dark: document.documentElement.classList.contains('dark'),
      preference: document.documentElement.getAttribute('data-theme-preference'),
      stored: localStorage.getItem('tvn-theme'),
      label: document.getElementById('theme').getAttribute('aria-label'),
      text: document.getElementById('theme').textContent,
      icon: document.querySelector('#theme svg').innerHTML,
    }));
    const start = await look();
    assert.deepEqual([start.dark, start.preference, start.stored, start.label, start.text],
      [true, 'system', null, 'Theme: System', 'Theme: System']);
    const icons = new Set([start.icon]);
    const steps = [
      [false, 'light', 'light', 'Theme: Light'],
      [true, 'dark', 'dark', 'Theme: Dark'],
      [true, 'system', null, 'Theme: System'],
    ];
    for (const expected of steps) {
      await page.click('#theme svg'); // a click inside the button counts
      const now = await look();
      assert.deepEqual([now.dark, now.preference, now.stored, now.label], expected);
      icons.add(now.icon);
    }
    assert.equal(icons.size, 3, 'one icon per preference');

    // Following the system, the page changes with it; the Chinese labels follow the language.
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
    await page.click('#lang');
    assert.equal((await look()).label, '主题：跟随系统');
    await page.click('#theme');
    assert.equal((await look()).label, '主题：浅色');
  });
});

test('the theme parameter wins over the stored choice and is not stored', async () => {
  await withPage({ colorScheme: 'light' }, '/runtime.html', async (page) => {
    await page.evaluate(() => localStorage.setItem('tvn-theme', 'dark'));
    await page.reload();
    assert.equal(await page.evaluate(() => tvnTheme.get()), 'dark');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
    await page.goto(server.origin + '/runtime.html?theme=light');
    assert.equal(await page.evaluate(() => tvnTheme.get()), 'light');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false);
    assert.equal(await stored(page, 'tvn-theme'), 'dark');
  });
});

test('another window of the site changes language and theme here too', async () => {
  await withPage({ locale: 'en-US', colorScheme: 'light' }, '/runtime.html', async (page, context) => {
    const other = await context.newPage();
    const watch = watchPage(other, server.origin);
    await other.goto(server.origin + '/runtime.html');
    await other.evaluate(() => { tvnI18n.set('zh-CN'); tvnTheme.set('dark'); });
    await page.waitForFunction(() => tvnI18n.get() === 'zh-CN' && document.documentElement.classList.contains('dark'));
    assert.equal(await text(page, '#heading'), '登录');
    assert.deepEqual(await page.evaluate(() => window.langEvents), ['zh-CN']);
    assert.equal(await page.evaluate(() => tvnTheme.get()), 'dark');
    await other.evaluate(() => tvnTheme.set('system'));
    await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
    assert.equal(await page.evaluate(() => tvnTheme.get()), 'system');
    await watch.check(assert);
  });
});
