// The page's colour theme: light, dark or the system's, put on the root element before the page
// is first drawn, with the theme buttons that cycle through the three.
(function () {
  'use strict';

  var STORAGE_KEY = 'tvn-theme';
  var ORDER = ['system', 'light', 'dark'];
  var LABELS = {
    en: { prefix: 'Theme: ', system: 'System', light: 'Light', dark: 'Dark' },
    zh: { prefix: '主题：', system: '跟随系统', light: '浅色', dark: '深色' }
  };
  var SVG = 'http://www.w3.org/2000/svg';
  // Icons as shapes on a 24-unit grid, drawn with the button's text colour.
  var ICONS = {
    system: [['rect', { x: 3, y: 4, width: 18, height: 12, rx: 2 }], ['path', { d: 'M8 20h8M12 16v4' }]],
    light: [['circle', { cx: 12, cy: 12, r: 4 }],
      ['path', { d: 'M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4' }]],
    dark: [['path', { d: 'M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z' }]]
  };

  var root = document.documentElement;
  var darkScheme = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  var chosen = null; // the choice made on this page, once there is one

  function known(value) {
    return value === 'light' || value === 'dark' ? value : null;
  }

  function readStored() {
    try { return window.localStorage.getItem(STORAGE_KEY); } catch (e) { return null; }
  }

  function get() {
    if (chosen) return chosen;
    return known(new URLSearchParams(window.location.search).get('theme')) || known(readStored()) || 'system';
  }

  function label(preference) {
    var texts = (root.getAttribute('lang') || '').toLowerCase().indexOf('zh') === 0 ? LABELS.zh : LABELS.en;
    return texts.prefix + texts[preference];
  }

  function icon(preference) {
    var svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('focusable', 'false');
    svg.setAttribute('class', 'theme-icon');
    ICONS[preference].forEach(function (shape) {
      var element = document.createElementNS(SVG, shape[0]);
      Object.keys(shape[1]).forEach(function (name) { element.setAttribute(name, shape[1][name]); });
      svg.appendChild(element);
    });
    return svg;
  }

  function drawButtons() {
    var preference = get();
    var text = label(preference);
    Array.prototype.forEach.call(document.querySelectorAll('[data-theme-toggle]'), function (button) {
      button.replaceChildren(icon(preference));
      if (button.hasAttribute('data-theme-toggle-text')) {
        var span = document.createElement('span');
        span.className = 'theme-label';
        span.textContent = text;
        button.appendChild(span);
      }
      button.setAttribute('aria-label', text);
      button.setAttribute('title', text);
    });
  }

  function apply() {
    var preference = get();
    var dark = preference === 'dark' || (preference === 'system' && !!darkScheme && darkScheme.matches);
    root.classList.toggle('dark', dark);
    root.setAttribute('data-theme-preference', preference);
    drawButtons();
  }

  function set(preference) {
    if (ORDER.indexOf(preference) < 0) return;
    chosen = preference;
    try {
      if (preference === 'system') window.localStorage.removeItem(STORAGE_KEY);
      else window.localStorage.setItem(STORAGE_KEY, preference);
    } catch (e) { /* kept for this page only */ }
    apply();
  }

  function cycle() {
    set(ORDER[(ORDER.indexOf(get()) + 1) % ORDER.length]);
  }

  apply();
  if (darkScheme) darkScheme.addEventListener('change', apply);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', drawButtons, { once: true });
  document.addEventListener('tvn:langchange', drawButtons);
  document.addEventListener('click', function (event) {
    var target = event.target;
    if (target && target.closest && target.closest('[data-theme-toggle]')) cycle();
  });
  // Another window chose a theme: that choice now stands here too.
  window.addEventListener('storage', function (event) {
    if (event.key !== STORAGE_KEY) return;
    chosen = known(event.newValue) || 'system';
    apply();
  });

  window.tvnTheme = { get: get, set: set, cycle: cycle };
})();
