// The traffic card: for every user and every service, the rate each way since the last reading,
// the totals, the open connections and a line of the last five minutes; and the tunnel's state.
// Read every 3 s while the page is shown, not at all while it is hidden. The figures (formatting,
// rates, the lines) are pure and kept apart (tvnTraffic.figures), to be checked without a page.
(function (root) {
  'use strict';

  var PERIOD_MS = 3000;
  var WINDOW_MS = 5 * 60 * 1000;
  var UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  var LINE = { width: 120, height: 32 };
  var SVG = 'http://www.w3.org/2000/svg';

  // ---- Figures --------------------------------------------------------------------------------

  // A byte count in binary units: whole bytes, then three significant digits at most ("1.50 KiB",
  // "12.3 MiB", "512 GiB"); a count that rounds up to 1024 of a unit is shown in the next one.
  function bytes(count) {
    var value = Math.max(0, Number(count) || 0);
    if (value < 1024) return Math.round(value) + ' B';
    var unit = 0;
    while (value >= 1024 && unit < UNITS.length - 1) {
      value /= 1024;
      unit++;
    }
    var shown = significant(value);
    if (Number(shown) >= 1024 && unit < UNITS.length - 1) {
      unit++;
      shown = significant(value / 1024);
    }
    return shown + ' ' + UNITS[unit];
  }

  // Two decimals below 10, one below 100, none above; judged after rounding, so 99.96 is "100".
  function significant(value) {
    var shown = value.toFixed(2);
    if (Number(shown) >= 10) shown = value.toFixed(1);
    if (Number(shown) >= 100) shown = value.toFixed(0);
    return shown;
  }

  function rate(perSecond) { return bytes(perSecond) + '/s'; }

  // Bytes per second between two readings of a counter; null when there is no earlier reading,
  // no time between them, or the counter went back (the engines started again).
  function rateOf(before, after, seconds) {
    if (typeof before !== 'number' || typeof after !== 'number' || !(seconds > 0) || after < before) return null;
    return (after - before) / seconds;
  }

  // The SVG path of one series of `samples` ({ at, [key] }) over the window that ends at `now`,
  // scaled so that `top` reaches the top edge; '' while there are no samples in the window.
  function linePath(samples, key, now, top) {
    var scale = top > 0 ? top : 1;
    var points = samples.filter(function (sample) { return now - sample.at <= WINDOW_MS; }).map(function (sample) {
      var x = LINE.width * (1 - (now - sample.at) / WINDOW_MS);
      var y = LINE.height - 1 - (LINE.height - 2) * Math.min(sample[key] / scale, 1);
      return x.toFixed(1) + ' ' + y.toFixed(1);
    });
    return points.length ? 'M' + points.join(' L') : '';
  }

  function keyOf(kind, row) { return kind + ':' + row.name; }
  function rowsOf(answer, kind) { return Array.isArray(answer[kind]) ? answer[kind] : []; }

  // The readings after `previous` (null before the first) with `answer` read at `at` (ms):
  // { at, since, answer, rows: row key -> { upRate, downRate, up, down }, lines: row key ->
  // [{ at, up, down }] }. Each row's rates since the previous reading are added to its line, which
  // keeps the last five minutes; only the rows of this answer keep a line. When the engines
  // started again (another `since`), the counts start from nothing, and so do the lines.
  function advance(previous, answer, at) {
    var last = previous && previous.since === answer.since ? previous : null;
    var seconds = last ? (at - last.at) / 1000 : 0;
    var next = { at: at, since: answer.since, answer: answer, rows: {}, lines: {} };
    [['user', 'users'], ['service', 'services']].forEach(function (kinds) {
      rowsOf(answer, kinds[1]).forEach(function (row) {
        var key = keyOf(kinds[0], row);
        var before = last && last.rows[key];
        var up = before ? rateOf(before.up, row.up, seconds) : null;
        var down = before ? rateOf(before.down, row.down, seconds) : null;
        var line = ((last && last.lines[key]) || []).filter(function (sample) { return at - sample.at <= WINDOW_MS; });
        if (up !== null && down !== null) line.push({ at: at, up: up, down: down });
        next.rows[key] = { up: row.up, down: row.down, upRate: up, downRate: down };
        next.lines[key] = line;
      });
    });
    return next;
  }

  var figures = {
    bytes: bytes, rate: rate, rateOf: rateOf, linePath: linePath, advance: advance, WINDOW_MS: WINDOW_MS
  };

  // ---- The card -------------------------------------------------------------------------------

  var card = {
    read: null,       // () => Promise of the traffic answer; null while signed out
    role: '',
    timer: 0,
    generation: 0,    // bumped by every new reading, so an older answer is dropped
    last: null,       // the readings so far (see advance), null before the first
    failed: false
  };

  function i18n() { return root.tvnI18n; }
  function $(id) { return root.document.getElementById(id); }
  function visible() { return root.document.visibilityState === 'visible'; }

  function element(tag, className, text) {
    var node = root.document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function cell(className, label, value, detail) {
    var node = element('div', 'traffic-cell ' + className);
    node.append(element('span', 'traffic-label', label), element('span', 'traffic-value', value),
      element('span', 'traffic-detail', detail));
    return node;
  }

  function line(samples, now) {
    var top = samples.reduce(function (most, sample) { return Math.max(most, sample.up, sample.down); }, 0);
    var svg = root.document.createElementNS(SVG, 'svg');
    svg.setAttribute('class', 'traffic-line');
    svg.setAttribute('viewBox', '0 0 ' + LINE.width + ' ' + LINE.height);
    svg.setAttribute('preserveAspectRatio', 'none');
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', i18n().t('traffic.line'));
    ['up', 'down'].forEach(function (direction) {
      var path = root.document.createElementNS(SVG, 'path');
      path.setAttribute('class', direction);
      path.setAttribute('d', linePath(samples, direction, now, top));
      svg.appendChild(path);
    });
    return svg;
  }

  function rowElement(kind, row, now) {
    var t = i18n().t;
    var key = keyOf(kind, row);
    var shown = card.last.rows[key];
    var shownRate = function (value) { return value === null ? '–' : rate(value); };
    var node = element('div', 'traffic-row');
    node.setAttribute('data-row', key);
    var name = element('div', 'traffic-name', row.name);
    if (kind === 'service') name.appendChild(element('span', 'traffic-port', ' :' + row.remotePort));
    var connections = [t('traffic.opened', { count: row.total })];
    if (kind === 'user') connections.push(t('traffic.refused', { count: row.refused }));
    node.append(name,
      cell('up', t('traffic.up'), shownRate(shown.upRate), t('traffic.inAll', { bytes: bytes(row.up) })),
      cell('down', t('traffic.down'), shownRate(shown.downRate), t('traffic.inAll', { bytes: bytes(row.down) })),
      cell('connections', t('traffic.connections'), t('traffic.open', { count: row.open }),
        connections.join(' · ')),
      line(card.last.lines[key], now));
    return node;
  }

  function drawGroup(id, kind, rows, now) {
    var group = $(id);
    var list = group.querySelector('.traffic-rows');
    group.hidden = rows.length === 0;
    list.replaceChildren.apply(list, rows.map(function (row) { return rowElement(kind, row, now); }));
  }

  function when(ms) { return new Date(ms).toLocaleString(i18n().locale()); }

  // The words of the relay's refusal codes (tunnel.relayError.code).
  var RELAY_ERRORS = {
    refused: 'traffic.relayRefused', timeout: 'traffic.relayTimeout', unreachable: 'traffic.relayUnreachable',
    tls: 'traffic.relayTls', closed: 'traffic.relayClosed'
  };

  // Why the relay could not be reached, in the page's language, when the answer says so; else the
  // forwarding client's own words.
  function tunnelError(tunnel) {
    var relay = tunnel.relayError;
    var key = relay && typeof relay === 'object' && RELAY_ERRORS[relay.code];
    if (!key) return String(tunnel.error);
    return i18n().t(key, { address: String(relay.address), detail: String(relay.detail || '') });
  }

  // The connector's tunnel to its relay, or on the relay the connector signed in to it: since when,
  // from where, and the last login it refused.
  function drawTunnel(tunnel) {
    var badge = $('traffic-tunnel');
    var error = $('traffic-tunnel-error');
    var from = $('traffic-tunnel-from');
    var relay = card.role === 'relay';
    var shown = (relay || card.role === 'connector') && tunnel && typeof tunnel === 'object';
    badge.hidden = !shown;
    error.hidden = !(shown && (tunnel.error || tunnel.relayError));
    from.hidden = !(shown && relay && tunnel.state === 'online' && typeof tunnel.from === 'string' &&
      typeof tunnel.since === 'number');
    if (!shown) return;
    if (!from.hidden) from.textContent = i18n().t('traffic.connectorFrom', { address: tunnel.from, time: when(tunnel.since) });
    var state = ['online', 'offline', 'inactive'].indexOf(tunnel.state) >= 0 ? tunnel.state : 'inactive';
    badge.className = 'badge state-' + state;
    badge.textContent = i18n().t('traffic.tunnel', { state: i18n().t('traffic.' + state) });
    if (state === 'online' && typeof tunnel.since === 'number') {
      badge.title = i18n().t('traffic.onlineSince', { time: when(tunnel.since) });
    } else {
      badge.removeAttribute('title');
    }
    if (tunnel.error || tunnel.relayError) {
      error.textContent = relay ? i18n().t('traffic.loginRefused', { error: String(tunnel.error) })
        : i18n().t('traffic.error', { error: tunnelError(tunnel) });
    }
  }

  function draw() {
    var t = i18n().t;
    var answer = card.last ? card.last.answer : null;
    var since = $('traffic-since');
    $('traffic-unavailable').hidden = !card.failed;
    if (!answer) {
      since.textContent = '';
      drawTunnel(null);
      drawGroup('traffic-users', 'user', [], 0);
      drawGroup('traffic-services', 'service', [], 0);
      $('traffic-empty').hidden = true;
      return;
    }
    var counting = typeof answer.since === 'number';
    since.textContent = counting ? t('traffic.since', { time: when(answer.since) }) : t('traffic.stopped');
    drawTunnel(answer.tunnel);
    var users = rowsOf(answer, 'users');
    var services = rowsOf(answer, 'services');
    drawGroup('traffic-users', 'user', users, card.last.at);
    drawGroup('traffic-services', 'service', services, card.last.at);
    $('traffic-empty').hidden = !counting || users.length + services.length > 0;
  }

  function schedule() {
    root.clearTimeout(card.timer);
    card.timer = 0;
    if (card.read && visible()) card.timer = root.setTimeout(poll, PERIOD_MS);
  }

  function poll() {
    root.clearTimeout(card.timer);
    card.timer = 0;
    if (!card.read || !visible()) return;
    var generation = ++card.generation;
    card.read().then(function (answer) {
      if (generation !== card.generation) return;
      card.failed = false;
      card.last = advance(card.last, answer, Date.now());
    }, function () {
      if (generation === card.generation) card.failed = true;
    }).then(function () {
      if (generation !== card.generation) return;
      draw();
      schedule();
    });
  }

  // Shows the card for a signed-in page; `read` fetches one answer of the traffic route. Showing
  // it again (after a reload of the form) keeps the readings and the line.
  function show(read, role) {
    var running = card.read !== null;
    card.read = read;
    card.role = role;
    $('traffic').hidden = false;
    if (!running) poll();
  }

  // Signed out: no more readings, and nothing of the last ones stays on the page.
  function hide() {
    root.clearTimeout(card.timer);
    card.generation++;
    card.read = null;
    card.last = null;
    card.failed = false;
    $('traffic').hidden = true;
    draw();
  }

  if (root.document) {
    root.document.addEventListener('visibilitychange', function () {
      if (visible()) poll();
      else root.clearTimeout(card.timer);
    });
    root.document.addEventListener('tvn:langchange', function () { if (card.read) draw(); });
  }

  root.tvnTraffic = { figures: figures, show: show, hide: hide };
})(this);
