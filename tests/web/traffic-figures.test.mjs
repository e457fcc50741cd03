// The traffic card's figures without a browser: the page's own script run in a bare context, its
// formatting of byte counts and rates, the readings' rates and lines, and the line's points.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { runInNewContext } from 'node:vm';

import { webRoot } from './support/static-server.mjs';

const context = {};
runInNewContext(readFileSync(join(webRoot, 'traffic.js'), 'utf8'), context);
const { bytes, rate, rateOf, linePath, advance, WINDOW_MS } = context.tvnTraffic.figures;

test('byte counts in binary units', () => {
  const KiB = 1024;
  const MiB = KiB * 1024;
  const GiB = MiB * 1024;
  const cases = [
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.00 KiB'],
    [1536, '1.50 KiB'],
    [10 * KiB, '10.0 KiB'],
    [99.96 * KiB, '100 KiB'],
    [300000, '293 KiB'],
    [1023.4 * KiB, '1023 KiB'],
    // Rounds up to 1024 KiB: shown as the next unit instead.
    [1023.6 * KiB, '1.00 MiB'],
    [MiB, '1.00 MiB'],
    [5.25 * MiB, '5.25 MiB'],
    [GiB, '1.00 GiB'],
    [1536 * GiB, '1.50 TiB'],
    // The largest unit goes on counting.
    [2048 * 1024 * GiB, '2048 TiB'],
    // Nothing a counter can hold, shown as nothing rather than as garbage.
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [undefined, '0 B'],
  ];
  for (const [count, expected] of cases) assert.equal(bytes(count), expected, `${count}`);
});

test('rates between two readings', () => {
  const cases = [
    { name: 'bytes over seconds', before: 1000, after: 7144, seconds: 3, expect: 2048 },
    { name: 'no change', before: 500, after: 500, seconds: 3, expect: 0 },
    { name: 'no earlier reading', before: undefined, after: 500, seconds: 3, expect: null },
    { name: 'no time between readings', before: 0, after: 500, seconds: 0, expect: null },
    { name: 'the counter went back: the engines started again', before: 900, after: 100, seconds: 3, expect: null },
  ];
  for (const c of cases) assert.equal(rateOf(c.before, c.after, c.seconds), c.expect, c.name);
  assert.equal(rate(2048), '2.00 KiB/s');
  assert.equal(rate(0), '0 B/s');
});

test('the line spans the last five minutes, the highest sample at the top', () => {
  const now = 1_000_000_000;
  const points = (path) => path.replace(/^M/, '').split(' L').map((point) => point.split(' ').map(Number));
  const samples = [
    { at: now - WINDOW_MS - 1, up: 99 },  // older than the window: left out
    { at: now - WINDOW_MS, up: 0 },
    { at: now - WINDOW_MS / 2, up: 50 },
    { at: now, up: 100 },
  ];
  // The box is 120 by 32; a sample sits between y = 31 (nothing) and y = 1 (the top value).
  assert.deepEqual(points(linePath(samples, 'up', now, 100)), [[0, 31], [60, 16], [120, 1]]);
  // A top of nothing (all samples zero) draws a flat line at the bottom, not a division by zero.
  assert.deepEqual(points(linePath([{ at: now, up: 0 }], 'up', now, 0)), [[120, 31]]);
  assert.equal(linePath([], 'up', now, 0), '');
  assert.equal(linePath(samples.slice(0, 1), 'up', now, 100), '');
});

test('readings: rates from one to the next, lines of five minutes, a fresh start when the engines start again', () => {
  const answer = (since, up, down, extra = []) => ({
    since, users: [{ name: 'home', up, down, open: 1, total: 1, refused: 0 }, ...extra],
    services: [{ name: 'jellyfin', remotePort: 18096, up: down, down: up, open: 0, total: 0 }],
  });
  // The script runs in a context of its own: its objects are brought into this one to compare.
  const plain = (value) => (value === undefined ? value : JSON.parse(JSON.stringify(value)));
  const first = advance(null, answer(100, 1000, 0), 10_000);
  assert.deepEqual(plain(first.rows['user:home']), { up: 1000, down: 0, upRate: null, downRate: null });
  assert.deepEqual(plain(first.lines['user:home']), [], 'one reading has no rate to draw');

  const second = advance(first, answer(100, 7000, 3000), 13_000);
  assert.deepEqual(plain(second.rows['user:home']), { up: 7000, down: 3000, upRate: 2000, downRate: 1000 });
  assert.deepEqual(plain(second.rows['service:jellyfin']), { up: 3000, down: 7000, upRate: 1000, downRate: 2000 });
  assert.deepEqual(plain(second.lines['user:home']), [{ at: 13_000, up: 2000, down: 1000 }]);

  // A sample older than five minutes leaves the line; a row that is no longer answered leaves too.
  const later = advance(advance(second, answer(100, 7000, 3000, [{ name: 'app', up: 0, down: 0 }]), 16_000),
    answer(100, 7300, 3000), 13_000 + WINDOW_MS + 1);
  assert.deepEqual(plain(later.lines['user:home']).map((sample) => sample.at), [16_000, 13_000 + WINDOW_MS + 1]);
  assert.equal(later.rows['user:app'], undefined);
  assert.equal(later.lines['user:app'], undefined);

  // The engines started again: smaller counts are no negative rate, and the old line is gone.
  const restarted = advance(second, answer(200, 50, 10), 16_000);
  assert.deepEqual(plain(restarted.rows['user:home']), { up: 50, down: 10, upRate: null, downRate: null });
  assert.deepEqual(plain(restarted.lines['user:home']), []);
});
