// Debian's chromium driven by playwright-core, kept from reaching out, and a watch on every page
// for what must never happen: a policy violation, a console error, a request to another host.
import { accessSync, constants } from 'node:fs';
import { delimiter, join } from 'node:path';
import { chromium } from 'playwright-core';

function chromiumOnPath() {
  for (const folder of (process.env.PATH || '').split(delimiter)) {
    const candidate = join(folder, 'chromium');
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  throw new Error('chromium is not on PATH (scripts/install-deps installs it)');
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumOnPath(),
    args: ['--disable-background-networking', '--disable-component-update'],
  });
}

// Records, for one page, everything that breaks the page's rules. `origin` is the only host the
// page may talk to.
export function watchPage(page, origin) {
  const faults = [];
  page.on('console', (message) => {
    // The browser reports every HTTP error answer on the console; those are judged below by what
    // was asked for, since an API refusal is an ordinary answer of the page's flows.
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource: the server responded')) {
      faults.push(`console error: ${message.text()}`);
    }
  });
  page.on('response', (response) => {
    const url = new URL(response.url());
    if (response.status() >= 400 && !url.pathname.startsWith('/api/')) {
      faults.push(`${response.status()} for ${url.pathname}${url.search}`);
    }
  });
  page.on('pageerror', (error) => faults.push(`script error: ${error.message}`));
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(origin + '/') && !url.startsWith('blob:') && !url.startsWith('data:')) {
      faults.push(`request to another host: ${url}`);
    }
  });
  // Registered before any page script runs; evaluated by the driver, so the policy does not apply.
  page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  return {
    faults,
    async check(assert) {
      const violations = await page.evaluate(() => window.__violations || []).catch(() => []);
      assert.deepEqual([...faults, ...violations.map((v) => `policy violation: ${v}`)], []);
    },
  };
}
