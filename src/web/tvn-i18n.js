// The page's text runtime: English and Simplified Chinese catalogs, the chosen language, and
// the marked elements that follow it. Loaded in the head before anything is drawn.
(function () {
  'use strict';

  var STORAGE_KEY = 'tvn-lang';
  var LANGS = ['en', 'zh-CN'];
  var OWN_NAMES = { en: 'English', 'zh-CN': '中文' };
  // The label of a language button, by the language that is current.
  var SWITCH_LABELS = { en: '切换到中文', 'zh-CN': 'Switch to English' };
  var catalogs = { en: {}, 'zh-CN': {} };
  var current = 'en';

  function normalise(name) {
    if (typeof name !== 'string') return null;
    var lower = name.toLowerCase();
    if (lower.indexOf('zh') === 0) return 'zh-CN';
    if (lower.indexOf('en') === 0) return 'en';
    return null;
  }

  // Storage may be refused (private modes, sandboxed frames); the page still works without it.
  function readStored() {
    try { return window.localStorage.getItem(STORAGE_KEY); } catch (e) { return null; }
  }
  function store(lang) {
    try { window.localStorage.setItem(STORAGE_KEY, lang); } catch (e) { /* kept for this page only */ }
  }

  function choose() {
    var fromQuery = normalise(new URLSearchParams(window.location.search).get('lang'));
    if (fromQuery) {
      store(fromQuery);
      return fromQuery;
    }
    var stored = normalise(readStored());
    if (stored) return stored;
    var preferred = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language];
    for (var i = 0; i < preferred.length; i++) {
      var lang = normalise(preferred[i]);
      if (lang) return lang;
    }
    return 'en';
  }

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function merge(target, source) {
    Object.keys(source).forEach(function (key) {
      if (isObject(source[key])) {
        if (!isObject(target[key])) target[key] = {};
        merge(target[key], source[key]);
      } else {
        target[key] = source[key];
      }
    });
  }

  function lookup(catalog, key) {
    var node = catalog;
    var parts = String(key).split('.');
    for (var i = 0; i < parts.length; i++) {
      if (!isObject(node) || !Object.prototype.hasOwnProperty.call(node, parts[i])) return undefined;
      node = node[parts[i]];
    }
    return typeof node === 'string' ? node : undefined;
  }

  function fill(text, values) {
    if (!values) return text;
    return text.replace(/\{(\w+)\}/g, function (whole, name) {
      return Object.prototype.hasOwnProperty.call(values, name) && values[name] !== undefined && values[name] !== null
        ? String(values[name]) : whole;
    });
  }

  function t(key, values) {
    var text = lookup(catalogs[current], key);
    if (text === undefined) text = lookup(catalogs.en, key);
    if (text === undefined) text = String(key);
    return fill(text, values);
  }

  function has(key) {
    return lookup(catalogs[current], key) !== undefined || lookup(catalogs.en, key) !== undefined;
  }

  function varsOf(element) {
    var raw = element.getAttribute('data-i18n-vars');
    if (!raw) return null;
    try {
      var parsed = JSON.parse(raw);
      return isObject(parsed) ? parsed : null;
    } catch (e) {
      return null;
    }
  }

  function within(scope, selector) {
    var found = Array.prototype.slice.call(scope.querySelectorAll(selector));
    if (scope.matches && scope.matches(selector)) found.unshift(scope);
    return found;
  }

  function apply(scope) {
    scope = scope || document;
    within(scope, '[data-i18n]').forEach(function (element) {
      element.textContent = t(element.getAttribute('data-i18n'), varsOf(element));
    });
    within(scope, '[data-i18n-attr]').forEach(function (element) {
      element.getAttribute('data-i18n-attr').split(',').forEach(function (pair) {
        var colon = pair.indexOf(':');
        if (colon <= 0) return;
        var attribute = pair.slice(0, colon).trim();
        var key = pair.slice(colon + 1).trim();
        if (attribute && key) element.setAttribute(attribute, t(key, varsOf(element)));
      });
    });
    within(scope, '[data-lang-toggle]').forEach(function (button) {
      var other = current === 'en' ? 'zh-CN' : 'en';
      button.textContent = OWN_NAMES[other];
      button.setAttribute('lang', other);
      button.setAttribute('aria-label', SWITCH_LABELS[current]);
      button.setAttribute('title', SWITCH_LABELS[current]);
    });
  }

  function mark(element, key, values) {
    if (!key) {
      element.removeAttribute('data-i18n');
      element.removeAttribute('data-i18n-vars');
      return;
    }
    element.setAttribute('data-i18n', key);
    if (values) element.setAttribute('data-i18n-vars', JSON.stringify(values));
    else element.removeAttribute('data-i18n-vars');
    element.textContent = t(key, values);
  }

  // Switches without storing: the caller decides whether the choice is remembered.
  function switchTo(lang) {
    if (lang === current) return;
    current = lang;
    document.documentElement.setAttribute('lang', lang);
    apply(document);
    document.dispatchEvent(new CustomEvent('tvn:langchange', { detail: { lang: lang } }));
  }

  function set(lang) {
    var normalised = normalise(lang);
    if (!normalised) return;
    store(normalised);
    switchTo(normalised);
  }

  function whenReady(action) {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', action, { once: true });
    else action();
  }

  function register(byLanguage) {
    if (!isObject(byLanguage)) return;
    Object.keys(byLanguage).forEach(function (name) {
      var lang = normalise(name);
      if (lang && isObject(byLanguage[name])) merge(catalogs[lang], byLanguage[name]);
    });
    whenReady(function () { apply(document); });
  }

  current = choose();
  document.documentElement.setAttribute('lang', current);

  document.addEventListener('click', function (event) {
    var target = event.target;
    if (target && target.closest && target.closest('[data-lang-toggle]')) window.tvnI18n.toggle();
  });

  // Another window of this site chose a language: follow it (it is stored already).
  window.addEventListener('storage', function (event) {
    if (event.key !== STORAGE_KEY) return;
    var lang = normalise(event.newValue);
    if (lang) switchTo(lang);
  });

  window.tvnI18n = {
    langs: LANGS.slice(),
    get: function () { return current; },
    locale: function () { return current === 'zh-CN' ? 'zh-CN' : 'en-US'; },
    set: set,
    toggle: function () { set(current === 'en' ? 'zh-CN' : 'en'); },
    register: register,
    t: t,
    has: has,
    apply: apply,
    mark: mark
  };
})();
