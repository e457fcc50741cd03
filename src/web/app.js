// The management page: sign-in, the configuration form of this side, and the actions on it.
// Every text comes from the catalogs through tvnI18n; every call goes to this server's API.
(function () {
  'use strict';

  var i18n = window.tvnI18n;
  var traffic = window.tvnTraffic;
  var PEM_LIMIT = 131072;
  var state = {
    csrf: '',
    role: '',
    config: null,   // the document as last loaded: the base of every draft
    tlsFiles: [],
    busy: false,
    status: null,   // the last status answer, redrawn when the language changes
    controls: {},   // configuration path -> { element, kind }
    secrets: {}     // secret update key -> { input, clear }
  };

  function $(id) { return document.getElementById(id); }
  function show(id, visible) { $(id).hidden = !visible; }

  function element(tag, attributes, children) {
    var node = document.createElement(tag);
    Object.keys(attributes || {}).forEach(function (name) {
      var value = attributes[name];
      if (value === null || value === undefined || value === false) return;
      if (name === 'text') node.textContent = value;
      else if (name === 'i18n') i18n.mark(node, value);
      else node.setAttribute(name, value === true ? '' : value);
    });
    (children || []).forEach(function (child) { if (child) node.appendChild(child); });
    if (node.hasAttribute('data-i18n-attr')) i18n.apply(node);
    return node;
  }

  function clone(value) { return JSON.parse(JSON.stringify(value)); }

  function getPath(object, path) {
    return path.split('.').reduce(function (node, key) {
      return node !== null && typeof node === 'object' ? node[key] : undefined;
    }, object);
  }

  function setPath(object, path, value) {
    var keys = path.split('.');
    var node = object;
    for (var i = 0; i < keys.length - 1; i++) {
      if (node[keys[i]] === null || typeof node[keys[i]] !== 'object') node[keys[i]] = {};
      node = node[keys[i]];
    }
    node[keys[keys.length - 1]] = value;
  }

  function list(text) {
    return String(text).split(',').map(function (item) { return item.trim(); }).filter(Boolean);
  }

  // A number field's value: a number when it reads as one, else the text as typed, which the
  // server's checks then refuse with their own message.
  function numberOf(text) {
    var trimmed = String(text).trim();
    return trimmed !== '' && isFinite(Number(trimmed)) ? Number(trimmed) : trimmed;
  }

  // ---- API ----------------------------------------------------------------------------------

  function ApiError(message, status, key) {
    this.message = message;
    this.status = status;
    this.key = key;
  }

  function api(path, body) {
    var init = { method: 'GET', credentials: 'same-origin', headers: { 'Accept-Language': i18n.locale() } };
    if (body !== undefined) {
      init.method = 'POST';
      init.headers['Content-Type'] = 'application/json';
      init.headers['X-CSRF-Token'] = state.csrf;
      init.body = JSON.stringify(body);
    }
    return fetch('/api/' + path, init).then(function (response) {
      return response.json().catch(function () { return null; }).then(function (answer) {
        if (response.ok && answer && typeof answer === 'object') return answer;
        if (response.status === 401) signOutLocally();
        var message = answer && typeof answer.message === 'string' && answer.message ? answer.message : '';
        throw new ApiError(message, response.status, message ? '' : 'error.generic');
      });
    }, function () {
      throw new ApiError('', 0, 'error.generic');
    });
  }

  // ---- Notices and the action guard -----------------------------------------------------------

  function notify(key, values, isError) {
    var notice = $('notice');
    i18n.mark(notice, key, values);
    notice.classList.toggle('error', !!isError);
    notice.hidden = false;
  }

  function notifyText(text, isError) {
    var notice = $('notice');
    i18n.mark(notice, null);
    notice.textContent = text;
    notice.classList.toggle('error', !!isError);
    notice.hidden = !text;
  }

  function report(error) {
    if (error instanceof ApiError && error.message) notifyText(error.message, true);
    else if (error instanceof ApiError) notify(error.key, error.values, true);
    else notify('error.generic', null, true);
  }

  function setButtons(disabled) {
    Array.prototype.forEach.call(document.querySelectorAll('button'), function (button) {
      button.disabled = disabled;
    });
  }

  // One action at a time: while one runs, every button is disabled and a second is ignored.
  function guarded(action) {
    return function (event) {
      if (event) event.preventDefault();
      if (state.busy) return Promise.resolve();
      state.busy = true;
      setButtons(true);
      return Promise.resolve().then(action).catch(report).then(function () {
        state.busy = false;
        setButtons(false);
      });
    };
  }

  function confirmed(key, values) {
    return window.confirm(i18n.t(key, values));
  }

  // ---- Sign-in --------------------------------------------------------------------------------

  function signOutLocally() {
    state.csrf = '';
    state.config = null;
    state.status = null;
    traffic.hide();
    ['account', 'recovery', 'workspace', 'logout', 'desktop-quit'].forEach(function (id) { show(id, false); });
    show('login', true);
  }

  function afterSignIn(answer) {
    state.csrf = answer.csrfToken;
    state.role = answer.role;
    show('login', false);
    show('account', answer.needsPassword === true);
    show('logout', true);
    return load().then(function () {
      if (window.location.pathname !== '/desktop') return;
      return api('desktop').then(function () { show('desktop-quit', true); });
    });
  }

  function start() {
    var fragment = new URLSearchParams(window.location.hash.slice(1));
    var launch = fragment.get('launch');
    if (window.location.hash) {
      window.history.replaceState(null, '', window.location.pathname + window.location.search);
    }
    var signIn = launch ? api('desktop/login', { token: launch }) : api('session');
    return signIn.then(afterSignIn).catch(function (error) {
      if (!(error instanceof ApiError && error.status === 401)) throw error;
    });
  }

  function login() {
    return api('login', { password: $('password').value }).then(function (answer) {
      $('password').value = '';
      return afterSignIn(answer);
    }).then(function () { notify('notice.signedIn'); });
  }

  function setPassword() {
    return api('password', { password: $('new-password').value }).then(function (answer) {
      $('new-password').value = '';
      signOutLocally();
      notifyText(answer.message || '');
    });
  }

  function logout() {
    return api('logout', {}).then(function () {
      signOutLocally();
      notify('notice.signedOut');
    });
  }

  function quitDesktop() {
    if (!confirmed('desktop.confirmQuit')) return;
    return api('desktop/stop', {}).then(function () {
      signOutLocally();
      notify('desktop.stopped');
    });
  }

  // ---- Loading and status ---------------------------------------------------------------------

  function load() {
    return api('config').then(function (answer) {
      state.config = answer.config;
      state.role = answer.role || state.role;
      state.tlsFiles = Array.isArray(answer.tlsFiles) ? answer.tlsFiles : [];
      render(state.config);
      show('workspace', true);
      show('recovery', false);
      traffic.show(function () { return api('traffic'); }, state.role);
    }, function (error) {
      if (!(error instanceof ApiError && error.status === 401)) {
        show('workspace', false);
        show('recovery', true);
      }
      throw error;
    }).then(refreshStatus);
  }

  function refreshStatus() {
    return api('status').then(function (answer) {
      state.status = answer;
      drawStatus();
    });
  }

  function drawStatus() {
    var status = state.status;
    var line = $('status');
    var badges = $('components');
    badges.replaceChildren();
    if (!status) {
      line.textContent = '';
      return;
    }
    var applied = status.appliedRevision === null || status.appliedRevision === undefined
      ? i18n.t('common.none') : status.appliedRevision;
    var text = i18n.t('status.line', {
      desired: status.desiredRevision,
      applied: applied,
      state: i18n.t(status.savedIsApplied ? 'status.applied' : 'status.savedNotApplied')
    });
    if (status.error) text += ' · ' + status.error;
    if (status.managementRestartRequired) text += ' · ' + i18n.t('status.restartManager');
    line.textContent = text;
    line.classList.toggle('warn', !status.savedIsApplied || !!status.error);
    var components = status.components && typeof status.components === 'object' ? status.components : {};
    Object.keys(components).forEach(function (name) {
      var componentState = String(components[name]);
      badges.appendChild(element('li', {
        class: 'badge state-' + componentState.replace(/[^a-z-]/gi, ''),
        text: name + ' · ' + componentState
      }));
    });
  }

  // ---- Form controls --------------------------------------------------------------------------

  function bind(path, control, kind) {
    control.setAttribute('data-path', path);
    state.controls[path] = { element: control, kind: kind };
    return control;
  }

  function field(labelKey, control, wide) {
    return element('label', { class: wide ? 'field wide' : 'field' }, [element('span', { i18n: labelKey }), control]);
  }

  function textField(path, labelKey, value, extra) {
    var input = element('input', Object.assign({ type: 'text', spellcheck: 'false', autocomplete: 'off' }, extra || {}));
    input.value = value === undefined || value === null ? '' : String(value);
    return field(labelKey, bind(path, input, 'text'));
  }

  function numberField(path, labelKey, value) {
    var input = element('input', { type: 'number', inputmode: 'numeric', min: '1', max: '65535' });
    input.value = value === undefined || value === null ? '' : String(value);
    return field(labelKey, bind(path, input, 'number'));
  }

  function textArea(path, labelKey, value) {
    var area = element('textarea', { rows: '6', spellcheck: 'false', class: 'mono' });
    area.value = value === undefined || value === null ? '' : String(value);
    return field(labelKey, bind(path, area, 'textarea'), true);
  }

  function checkbox(path, labelKey, checked) {
    var box = element('input', { type: 'checkbox' });
    box.checked = checked === true;
    bind(path, box, 'checkbox');
    return element('label', { class: 'field check' }, [box, element('span', { i18n: labelKey })]);
  }

  function levelField(value) {
    var select = element('select');
    ['error', 'warn', 'info'].forEach(function (level) {
      select.appendChild(element('option', { value: level, i18n: 'log.' + level }));
    });
    select.value = value;
    return field('field.logLevel', bind('log.level', select, 'select'));
  }

  // A TLS file choice: nothing, any imported file, or the current value kept as it is.
  function tlsField(path, labelKey, value) {
    var select = element('select', { class: 'mono' });
    select.appendChild(element('option', { value: '', i18n: 'tls.choose' }));
    state.tlsFiles.forEach(function (file) { select.appendChild(element('option', { value: file, text: file })); });
    if (value && state.tlsFiles.indexOf(value) < 0) {
      select.appendChild(element('option', { value: value, text: value + ' · ' + i18n.t('tls.unavailable') }));
    }
    select.value = value || '';
    return field(labelKey, bind(path, select, 'select'));
  }

  function secretField(key, path, labelKey, reference) {
    var input = element('input', {
      type: 'password', autocomplete: 'new-password', spellcheck: 'false', 'data-path': path, 'data-secret': key,
      'data-i18n-attr': 'placeholder:' + (reference ? 'secret.keep' : 'common.notSet')
    });
    var clear = element('input', { type: 'checkbox', 'data-secret-clear': key });
    state.secrets[key] = { input: input, clear: clear };
    return element('div', { class: 'secret' }, [
      field(labelKey, input),
      element('label', { class: 'field check' }, [clear, element('span', { i18n: 'secret.clear' })])
    ]);
  }

  function removeButton(row, container) {
    var button = element('button', { type: 'button', class: 'ghost danger', i18n: 'common.remove' });
    button.addEventListener('click', function () {
      if (state.busy) return;
      row.remove();
      renumber(container);
    });
    return button;
  }

  // Row controls carry their list path with the row's position, kept in order after removals.
  function renumber(container) {
    Array.prototype.forEach.call(container.children, function (row, index) {
      Array.prototype.forEach.call(row.querySelectorAll('[data-row-key]'), function (control) {
        control.setAttribute('data-path', container.getAttribute('data-list') + '[' + index + '].' +
          control.getAttribute('data-row-key'));
      });
    });
  }

  function rowInput(key, labelKey, value, type) {
    var input = element('input', {
      type: type || 'text', 'data-row-key': key, spellcheck: 'false', autocomplete: 'off',
      inputmode: type === 'number' ? 'numeric' : null
    });
    input.value = value === undefined || value === null ? '' : String(value);
    return field(labelKey, input);
  }

  function addRow(container, fields) {
    var row = element('div', { class: 'row' }, fields);
    row.appendChild(element('div', { class: 'row-end' }, [removeButton(row, container)]));
    container.appendChild(row);
    renumber(container);
    return row;
  }

  function rowValue(row, key) {
    var control = row.querySelector('[data-row-key="' + key + '"]');
    return control ? control.value.trim() : '';
  }

  function randomUUID() {
    var bytes = new Uint8Array(16);
    window.crypto.getRandomValues(bytes);
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    var hex = Array.prototype.map.call(bytes, function (b) { return (b + 0x100).toString(16).slice(1); }).join('');
    return [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20)].join('-');
  }

  // The ports the saved route rules let `name` reach ("18000–18999, 7000"); empty when none names it.
  // The app reaches them at 127.0.0.1: the relay's rules let no other address through.
  function reachablePorts(name) {
    var route = state.config && state.config.singBox && state.config.singBox.route;
    var ports = [];
    (route && Array.isArray(route.rules) ? route.rules : []).forEach(function (rule) {
      if (!Array.isArray(rule.auth_user) || rule.auth_user.indexOf(name) < 0) return;
      (rule.port_range || []).forEach(function (range) { ports.push(String(range).replace(':', '–')); });
      (rule.port || []).forEach(function (port) { ports.push(String(port)); });
    });
    return ports.join(i18n.t('list.sep'));
  }

  // A saved user's share link and QR code, asked for on a click and dropped when hidden: the link
  // holds the user's identity, so the page keeps it no longer than it is shown.
  function shareButton(row, name) {
    var button = element('button', { type: 'button', class: 'ghost share-toggle', i18n: 'share.show' });
    button.addEventListener('click', guarded(function () {
      var shown = row.querySelector('.share');
      if (shown) {
        shown.remove();
        i18n.mark(button, 'share.show');
        return null;
      }
      return api('share', { user: name }).then(function (answer) {
        var svg = new DOMParser().parseFromString(answer.svg, 'image/svg+xml').documentElement;
        svg.setAttribute('class', 'share-code');
        svg.setAttribute('role', 'img');
        svg.setAttribute('data-i18n-attr', 'aria-label:share.code');
        var link = element('input', { type: 'text', readonly: true, class: 'mono share-link', spellcheck: 'false' });
        link.value = answer.link;
        var text = [element('p', { class: 'hint', i18n: 'share.note' }), link];
        var ports = reachablePorts(name);
        if (ports) {
          var reach = element('p', { class: 'hint share-reach' });
          i18n.mark(reach, 'share.reach', { ports: ports });
          text.push(reach);
        }
        row.appendChild(element('div', { class: 'share' }, [
          document.importNode(svg, true), element('div', { class: 'share-text' }, text)
        ]));
        i18n.apply(row.querySelector('.share'));
        i18n.mark(button, 'share.hide');
      });
    }));
    return button;
  }

  function addUser(user) {
    var container = $('users');
    var uuid = element('input', {
      type: 'text', 'data-row-key': 'uuid', 'data-row-secret': 'uuid', spellcheck: 'false', autocomplete: 'off',
      class: 'mono', 'data-i18n-attr': 'placeholder:' + (user.uuid ? 'secret.keepUUID' : 'secret.newUUID')
    });
    var generate = element('button', { type: 'button', class: 'ghost', i18n: 'secret.generateUUID' });
    generate.addEventListener('click', function () { uuid.value = randomUUID(); });
    var row = addRow(container, [
      rowInput('name', 'field.identityName', user.name),
      element('div', { class: 'field-with-button' }, [field('field.authUUID', uuid), generate])
    ]);
    row.setAttribute('data-reference', typeof user.uuid === 'string' ? user.uuid : '');
    // Only a saved user has a link: the server makes it from the saved document.
    if (user.uuid) row.querySelector('.row-end').prepend(shareButton(row, user.name));
    return row;
  }

  function addRule(rule) {
    addRow($('rules'), [
      rowInput('auth_user', 'field.ruleUsers', (rule.auth_user || []).join(', ')),
      rowInput('port', 'field.port', (rule.port || []).join(', ')),
      rowInput('port_range', 'field.portRange', (rule.port_range || []).join(', '))
    ]);
  }

  function addAllowed(entry) {
    var single = Object.prototype.hasOwnProperty.call(entry, 'single');
    addRow($('frp-list'), [
      rowInput('start', 'field.startPort', single ? entry.single : entry.start, 'number'),
      rowInput('end', 'field.endPort', single ? '' : entry.end, 'number')
    ]);
  }

  function addProxy(proxy) {
    addRow($('frp-list'), [
      rowInput('name', 'field.serviceName', proxy.name),
      rowInput('localIP', 'field.homeIP', proxy.localIP),
      rowInput('localPort', 'field.homePort', proxy.localPort, 'number'),
      rowInput('remotePort', 'field.relayPort', proxy.remotePort, 'number')
    ]);
  }

  // ---- Rendering the document -----------------------------------------------------------------

  var ROLE_TEXTS = {
    relay: {
      title: 'title.relay', subtitle: 'page.subtitle', transport: 'overview.relayFlow', singbox: 'relay.singboxNote',
      frpTitle: 'relay.frpTitle', frpNote: 'relay.frpNote', services: 'relay.servicesNote',
      listTitle: 'relay.allowTitle', listNote: 'relay.allowNote', add: 'relay.addRange',
      management: 'relay.managementNote'
    },
    connector: {
      title: 'title.home', subtitle: 'page.connectorSubtitle', transport: 'overview.homeFlow',
      singbox: 'home.singboxNote', frpTitle: 'home.frpTitle', frpNote: 'home.frpNote', services: 'home.servicesNote',
      listTitle: 'home.listTitle', listNote: 'home.listNote', add: 'home.addService',
      management: 'home.managementNote'
    }
  };

  function roleTexts() { return ROLE_TEXTS[state.role] || ROLE_TEXTS.relay; }

  function updateTitle() {
    var title = state.role ? i18n.t(roleTexts().title) : i18n.t('title.default');
    document.title = state.role ? 'Tavrin · ' + title : i18n.t('page.docTitle');
  }

  function summaryItem(labelKey, value) {
    return [element('dt', { i18n: labelKey }), element('dd', { text: value })];
  }

  function credential(reference) {
    return i18n.t(reference ? 'overview.credentialSet' : 'common.notSet');
  }

  function endpoint(host, port) {
    var text = String(host === undefined ? '' : host);
    return (text.indexOf(':') >= 0 ? '[' + text + ']' : text) + ':' + port;
  }

  function drawSummaries(doc) {
    var sep = i18n.t('list.sep');
    var transport = [];
    var services = [];
    if (state.role === 'connector') {
      var outbound = doc.singBox.outbound;
      transport = transport.concat(
        summaryItem('overview.entry', endpoint(outbound.server, outbound.server_port)),
        summaryItem('overview.credential', credential(outbound.uuid)),
        summaryItem('overview.registration', endpoint('127.0.0.1', doc.frpc.serverPort) + ' · ' +
          credential(doc.frpc.auth.token)),
        summaryItem('overview.homeManagement', endpoint(doc.management.listen, doc.management.port)));
      var proxies = Array.isArray(doc.frpc.proxies) ? doc.frpc.proxies : [];
      services = summaryItem('overview.homeServices', proxies.length ? proxies.map(function (p) {
        return p.name + ' ' + endpoint(p.localIP, p.localPort) + ' → :' + p.remotePort + ' (' +
          i18n.t('overview.appAt', { address: endpoint('127.0.0.1', p.remotePort) }) + ')';
      }).join(sep) : i18n.t('overview.noServices'));
    } else {
      var inbound = doc.singBox.inbound;
      var users = Array.isArray(inbound.users) ? inbound.users : [];
      transport = transport.concat(
        summaryItem('overview.entry', endpoint(inbound.listen, inbound.listen_port) + ' · ' +
          (inbound.tls && inbound.tls.server_name)),
        summaryItem('overview.identities', users.map(function (u) { return u.name; }).join(sep) ||
          i18n.t('common.none')),
        summaryItem('overview.registration', endpoint('127.0.0.1', doc.frps.bindPort) + ' · ' +
          credential(doc.frps.auth.token)),
        summaryItem('overview.relayManagement', endpoint(doc.management.listen, doc.management.port)));
      var allowed = Array.isArray(doc.frps.allowPorts) ? doc.frps.allowPorts : [];
      services = summaryItem('overview.allowedPorts', allowed.length ? allowed.map(function (entry) {
        return entry.single !== undefined ? String(entry.single) : entry.start + '–' + entry.end;
      }).join(sep) : i18n.t('overview.noPorts'));
    }
    $('transport-summary').replaceChildren.apply($('transport-summary'), transport);
    $('services-summary').replaceChildren.apply($('services-summary'), services);
  }

  function drawManagement(doc) {
    var management = doc.management;
    var container = $('management-fields');
    container.append(
      textField('management.listen', 'field.managementListen', management.listen),
      numberField('management.port', 'field.managementPort', management.port),
      textField('management.allowedHosts', 'field.allowedHosts',
        Array.isArray(management.allowedHosts) ? management.allowedHosts.join(', ') : ''),
      checkbox('management.https', 'field.managementHTTPS', management.https));
    var certificate = tlsField('management.certificateFile', 'field.managementCert', management.certificateFile);
    var key = tlsField('management.keyFile', 'field.managementKey', management.keyFile);
    certificate.classList.add('https-only');
    key.classList.add('https-only');
    container.append(certificate, key);
    if (state.role === 'relay') {
      var frontend = management.frontend && typeof management.frontend === 'object' ? management.frontend : null;
      container.append(
        textField('frontend.listen', 'field.frontendListen', frontend ? frontend.listen : ''),
        numberField('frontend.port', 'field.frontendPort', frontend ? frontend.port : doc.singBox.inbound.listen_port));
    }
    var https = state.controls['management.https'].element;
    var follow = function () { container.classList.toggle('plain-http', !https.checked); };
    https.addEventListener('change', follow);
    follow();
  }

  function drawRelay(doc) {
    var inbound = doc.singBox.inbound;
    $('singbox-fields').append(
      textField('singBox.inbound.listen', 'field.listen', inbound.listen),
      numberField('singBox.inbound.listen_port', 'field.encryptedPort', inbound.listen_port),
      textField('singBox.inbound.tls.server_name', 'field.tlsServerName', inbound.tls.server_name),
      textField('publicHost', 'field.publicHost', doc.publicHost),
      tlsField('singBox.inbound.tls.certificate_path', 'field.serverCert', inbound.tls.certificate_path),
      tlsField('singBox.inbound.tls.key_path', 'field.serverKey', inbound.tls.key_path));
    (inbound.users || []).forEach(addUser);
    (doc.singBox.route.rules || []).forEach(addRule);
    $('frp-fields').append(
      numberField('frps.bindPort', 'field.registrationPort', doc.frps.bindPort),
      tlsField('frps.transport.tls.certFile', 'field.registrationCert', doc.frps.transport.tls.certFile),
      tlsField('frps.transport.tls.keyFile', 'field.registrationKey', doc.frps.transport.tls.keyFile));
    $('frp-secrets').append(secretField('token', 'frps.auth.token', 'field.tokenRelay', doc.frps.auth.token));
    (doc.frps.allowPorts || []).forEach(addAllowed);
  }

  function drawConnector(doc) {
    var outbound = doc.singBox.outbound;
    $('singbox-fields').append(
      textField('singBox.outbound.server', 'field.relayAddress', outbound.server),
      numberField('singBox.outbound.server_port', 'field.relayServerPort', outbound.server_port),
      textField('singBox.outbound.tls.server_name', 'field.tlsServerName', outbound.tls.server_name),
      numberField('singBox.inbound.listen_port', 'field.localForward', doc.singBox.inbound.listen_port),
      textArea('singBox.outbound.tls.certificate', 'field.trustedCA', outbound.tls.certificate));
    $('singbox-secrets').append(secretField('uuid', 'singBox.outbound.uuid', 'field.connectorUUID', outbound.uuid));
    $('frp-fields').append(
      textField('frpc.user', 'field.homeId', doc.frpc.user),
      numberField('frpc.serverPort', 'field.relayControlPort', doc.frpc.serverPort),
      textField('frpc.transport.tls.serverName', 'field.registrationTLSName', doc.frpc.transport.tls.serverName),
      tlsField('frpc.transport.tls.trustedCaFile', 'field.registrationCA', doc.frpc.transport.tls.trustedCaFile));
    $('frp-secrets').append(secretField('token', 'frpc.auth.token', 'field.tokenHome', doc.frpc.auth.token));
    (doc.frpc.proxies || []).forEach(addProxy);
  }

  function render(doc) {
    var texts = roleTexts();
    state.controls = {};
    state.secrets = {};
    ['singbox-fields', 'singbox-secrets', 'users', 'frp-fields', 'frp-secrets', 'log-fields', 'management-fields',
      'frp-list', 'rules'].forEach(function (id) { $(id).replaceChildren(); });
    $('frp-list').setAttribute('data-list', state.role === 'connector' ? 'frpc.proxies' : 'frps.allowPorts');
    $('users').setAttribute('data-list', 'singBox.inbound.users');
    $('rules').setAttribute('data-list', 'singBox.route.rules');

    i18n.mark($('title'), texts.title);
    i18n.mark(document.querySelector('.subtitle'), texts.subtitle);
    i18n.mark($('transport-note'), texts.transport);
    i18n.mark($('singbox-note'), texts.singbox);
    i18n.mark($('frp-title'), texts.frpTitle);
    i18n.mark($('frp-note'), texts.frpNote);
    i18n.mark($('services-note'), texts.services);
    i18n.mark($('frp-list-title'), texts.listTitle);
    i18n.mark($('frp-list-note'), texts.listNote);
    i18n.mark($('add-frp-item'), texts.add);
    i18n.mark($('management-note'), texts.management);
    show('users-block', state.role === 'relay');
    show('rules-block', state.role === 'relay');
    updateTitle();

    if (state.role === 'connector') drawConnector(doc);
    else drawRelay(doc);
    $('log-fields').append(levelField(doc.log.level));
    drawManagement(doc);
    drawSummaries(doc);
  }

  // ---- Draft and secrets ----------------------------------------------------------------------

  function controlValue(control) {
    var node = control.element;
    if (control.kind === 'checkbox') return node.checked;
    if (control.kind === 'number') return numberOf(node.value);
    return node.value.trim();
  }

  function draft() {
    var doc = clone(state.config);
    var values = {};
    Object.keys(state.controls).forEach(function (path) { values[path] = controlValue(state.controls[path]); });
    Object.keys(values).forEach(function (path) {
      if (path.indexOf('frontend.') === 0) return;
      setPath(doc, path, path === 'management.allowedHosts' ? list(values[path]) : values[path]);
    });
    var management = doc.management;
    ['certificateFile', 'keyFile'].forEach(function (key) {
      if (!management.https || management[key] === '') delete management[key];
    });
    if (state.role === 'relay') {
      // Without a public host the links name the TLS name; an empty field leaves the key out.
      if (values.publicHost === '') delete doc.publicHost;
      if (values['frontend.listen']) management.frontend = { listen: values['frontend.listen'], port: values['frontend.port'] };
      else delete management.frontend;
      doc.singBox.inbound.users = rows('users').map(function (row) {
        return { name: rowValue(row, 'name'), uuid: row.getAttribute('data-reference') || '' };
      });
      doc.singBox.route.rules = rows('rules').map(function (row) {
        var rule = { auth_user: list(rowValue(row, 'auth_user')) };
        var ports = list(rowValue(row, 'port')).map(numberOf);
        var ranges = list(rowValue(row, 'port_range'));
        if (ports.length) rule.port = ports;
        if (ranges.length) rule.port_range = ranges;
        return rule;
      });
      doc.frps.allowPorts = rows('frp-list').map(function (row) {
        var end = rowValue(row, 'end');
        return end === '' ? { single: numberOf(rowValue(row, 'start')) }
          : { start: numberOf(rowValue(row, 'start')), end: numberOf(end) };
      });
    } else {
      doc.frpc.proxies = rows('frp-list').map(function (row) {
        return {
          name: rowValue(row, 'name'), type: 'tcp', localIP: rowValue(row, 'localIP'),
          localPort: numberOf(rowValue(row, 'localPort')), remotePort: numberOf(rowValue(row, 'remotePort'))
        };
      });
    }
    return doc;
  }

  function rows(id) { return Array.prototype.slice.call($(id).children); }

  // Only what the person typed or cleared is sent; untouched secrets stay as stored.
  function secretUpdate() {
    var update = {};
    Object.keys(state.secrets).forEach(function (key) {
      var secret = state.secrets[key];
      if (secret.clear.checked) update[key] = '';
      else if (secret.input.value !== '') update[key] = secret.input.value;
    });
    if (state.role === 'relay') {
      rows('users').forEach(function (row) {
        var typed = rowValue(row, 'uuid');
        if (typed) update['uuid:' + rowValue(row, 'name')] = typed;
      });
    }
    return update;
  }

  function typedSecrets() {
    var kept = { secrets: {}, users: [] };
    Object.keys(state.secrets).forEach(function (key) {
      kept.secrets[key] = { value: state.secrets[key].input.value, clear: state.secrets[key].clear.checked };
    });
    rows('users').forEach(function (row) { kept.users.push(rowValue(row, 'uuid')); });
    return kept;
  }

  function restoreSecrets(kept) {
    Object.keys(kept.secrets).forEach(function (key) {
      if (!state.secrets[key]) return;
      state.secrets[key].input.value = kept.secrets[key].value;
      state.secrets[key].clear.checked = kept.secrets[key].clear;
    });
    rows('users').forEach(function (row, index) {
      var input = row.querySelector('[data-row-secret]');
      if (input && kept.users[index]) input.value = kept.users[index];
    });
  }

  // ---- Actions on the document ----------------------------------------------------------------

  function save() {
    return api('save', { expectedRevision: state.config.revision, config: draft(), secrets: secretUpdate() })
      .then(function (answer) {
        return load().then(function () { notifyText(answer.message || ''); });
      });
  }

  function check(path) {
    return api(path, { config: draft(), secrets: secretUpdate() }).then(function (answer) {
      if (typeof answer.message === 'string' && answer.message) notifyText(answer.message);
      else notify('notice.validated', { revision: answer.draftRevision });
    });
  }

  function applySaved() {
    if (!confirmed('confirm.apply')) return;
    return api('apply', { expectedRevision: state.config.revision }).then(function () {
      notify('notice.applied');
    }).then(refreshStatus, function (error) {
      return refreshStatus().catch(function () {}).then(function () { throw error; });
    });
  }

  function restore() {
    if (!confirmed('confirm.restore')) return;
    return api('restore', { expectedRevision: state.config.revision }).then(function (answer) {
      return load().then(function () { notifyText(answer.message || ''); });
    });
  }

  function reload() {
    if (!confirmed('confirm.reload')) return;
    return load().then(function () { notify('notice.reloaded'); });
  }

  function exportConfig() {
    return api('export').then(function (answer) {
      var text = JSON.stringify(answer.config, null, 2) + '\n';
      var url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
      var link = element('a', { href: url, download: state.role + '.redacted.json', hidden: true });
      document.body.appendChild(link);
      link.click();
      link.remove();
      window.setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
      notify('notice.exported');
    });
  }

  function importTLS() {
    var file = $('tls-upload').files[0];
    if (!file || file.size > PEM_LIMIT) throw new ApiError('', 400, 'error.pemSize');
    var kept = draft();
    return file.text().then(function (content) {
      return api('tls', { kind: $('tls-kind').value, content: content });
    }).then(function (answer) {
      return api('config').then(function (loaded) {
        state.tlsFiles = Array.isArray(loaded.tlsFiles) ? loaded.tlsFiles : [];
        render(kept);
        $('tls-upload').value = '';
        notify('notice.tlsImported', { file: answer.file });
      });
    });
  }

  function recover() {
    return api('recovery').then(function (info) {
      if (!confirmed('confirm.recover', { revision: info.backupRevision })) return;
      return api('recover', { fileHash: info.fileHash }).then(function (answer) {
        return load().then(function () { notifyText(answer.message || ''); });
      });
    });
  }

  function onLanguageChange() {
    updateTitle();
    if (!state.config || $('workspace').hidden) return;
    var kept = typedSecrets();
    var current = draft();
    render(current);
    restoreSecrets(kept);
    drawStatus();
  }

  // ---- Wiring ---------------------------------------------------------------------------------

  function on(id, action) { $(id).addEventListener('click', guarded(action)); }

  on('login-button', login);
  $('password').addEventListener('keydown', function (event) {
    if (event.key === 'Enter') { event.preventDefault(); $('login-button').click(); }
  });
  on('password-button', setPassword);
  on('logout', logout);
  on('desktop-quit', quitDesktop);
  on('recover-button', recover);
  $('configuration').addEventListener('submit', guarded(save));
  on('apply', applySaved);
  on('refresh', reload);
  on('validate', function () { return check('validate'); });
  on('test', function () { return check('test'); });
  on('export', exportConfig);
  on('restore', restore);
  on('tls-upload-button', importTLS);
  $('add-user').addEventListener('click', function () { addUser({ name: '', uuid: '' }); });
  $('add-rule').addEventListener('click', function () { addRule({ auth_user: [], port: [18096] }); });
  $('add-frp-item').addEventListener('click', function () {
    if (state.role === 'connector') {
      addProxy({ name: '', type: 'tcp', localIP: '192.168.1.10', localPort: 8096, remotePort: 18096 });
    } else {
      addAllowed({ single: 18096 });
    }
  });
  document.addEventListener('tvn:langchange', onLanguageChange);

  updateTitle();
  guarded(start)();
})();
