// Operators' web application shell: sign-in, the password change the server asks for, sign-out
// and the live view of the combined stream.
// Plain script, no build step. Every text from the server is shown through textContent.
(function () {
  'use strict';

  var API = '/api/auth/api/v1';
  var STREAM = '/sse/stream';
  var MAX_ROWS = 200;
  var KINDS = {
    'device-events': 'Событие устройства',
    'device-state': 'Состояние устройства',
    'line-state': 'Состояние линии',
    'access-object-state': 'Состояние объекта доступа',
    'service-state': 'Состояние службы',
    'osdp-instance-log': 'Журнал OSDP',
    'hw-change': 'Изменение конфигурации'
  };

  var $ = function (id) { return document.getElementById(id); };
  var source = null;

  function show(id, on) { $(id).hidden = !on; }

  function request(method, path, body) {
    var opts = { method: method, credentials: 'same-origin', headers: {} };
    if (body !== undefined) {
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(body);
    }
    return fetch(API + path, opts).then(function (res) {
      return res.text().then(function (text) {
        var data = null;
        try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
        return { status: res.status, data: data };
      });
    });
  }

  function showSignIn(message) {
    stopStream();
    show('live', false);
    show('change-password', false);
    show('who', false);
    show('logout', false);
    show('signin', true);
    var err = $('login-error');
    err.textContent = message || '';
    err.hidden = !message;
    $('login').focus();
  }

  // The server holds the account until it sets a new password: nothing else is shown till then.
  function showPasswordChange(principal, message) {
    stopStream();
    var op = principal.operator || {};
    $('who').textContent = op.displayName || op.login || '';
    show('who', true);
    show('logout', true);
    show('signin', false);
    show('live', false);
    show('change-password', true);
    var err = $('password-error');
    err.textContent = message || '';
    err.hidden = !message;
    $('current-password').focus();
  }

  function showLive(principal) {
    if (principal.enforcePasswordChange === true) return showPasswordChange(principal, '');
    var op = principal.operator || {};
    $('who').textContent = op.displayName || op.login || '';
    show('who', true);
    show('logout', true);
    show('signin', false);
    show('change-password', false);
    show('live', true);
    show('password-notice', principal.enforcePasswordChange === true);
    startStream();
  }

  function setStatus(text, cls) {
    var s = $('stream-status');
    s.textContent = text;
    s.className = 'status' + (cls ? ' ' + cls : '');
  }

  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function clockText(ms) {
    var d = new Date(ms);
    return pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }

  function describe(kind, data) {
    var v;
    try { v = JSON.parse(data); } catch (e) { return data; }
    if (v && typeof v === 'object') {
      if (v.tombstone === true) return (v.topic || '') + ' — состояние снято';
      if (kind === 'device-events') return JSON.stringify(v);
      var head = v.topic || v.changeType || v.kind || '';
      return (head ? head + ' ' : '') + JSON.stringify(v.env === undefined ? v : v.env);
    }
    return String(v);
  }

  function addRow(kind, data) {
    var list = $('live-list');
    var li = document.createElement('li');
    li.setAttribute('data-kind', kind);
    var at = document.createElement('span');
    at.className = 'at';
    at.textContent = clockText(Date.now());
    var k = document.createElement('span');
    k.className = 'kind';
    k.textContent = KINDS[kind] || kind;
    var body = document.createElement('span');
    body.className = 'body';
    body.textContent = describe(kind, data);
    li.appendChild(at);
    li.appendChild(k);
    li.appendChild(body);
    list.insertBefore(li, list.firstChild);
    while (list.children.length > MAX_ROWS) list.removeChild(list.lastChild);
    show('live-empty', false);
  }

  function startStream() {
    stopStream();
    setStatus('Подключение…');
    source = new EventSource(STREAM);
    source.onopen = function () { setStatus('Подключено', 'ok'); };
    source.onerror = function () {
      if (source && source.readyState === EventSource.CLOSED) {
        setStatus('Нет доступа к потоку событий', 'bad');
        // The session may have ended: check and go back to sign-in when it has.
        request('GET', '/me').then(function (r) {
          if (!r.data || !r.data.operator || !r.data.operator.id) showSignIn('Сеанс завершён');
        });
      } else {
        setStatus('Нет связи, переподключение…', 'bad');
      }
    };
    source.addEventListener('time', function (e) {
      var ms = parseInt(e.data, 10);
      if (!isNaN(ms)) $('clock').textContent = clockText(ms);
    });
    Object.keys(KINDS).forEach(function (kind) {
      source.addEventListener(kind, function (e) { addRow(kind, e.data); });
    });
  }

  function stopStream() {
    if (source) source.close();
    source = null;
  }

  $('login-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var btn = $('login-submit');
    btn.disabled = true;
    request('POST', '/login', { login: $('login').value, password: $('password').value })
      .then(function (r) {
        btn.disabled = false;
        $('password').value = '';
        if (r.status === 200 && r.data) return showLive(r.data);
        if (r.status === 401) return showSignIn('Неверный логин или пароль');
        showSignIn((r.data && r.data.error) || ('Ошибка входа (' + r.status + ')'));
      })
      .catch(function () {
        btn.disabled = false;
        showSignIn('Сервер недоступен');
      });
  });

  $('password-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var current = $('current-password').value;
    var next = $('new-password').value;
    var err = $('password-error');
    if (next !== $('repeat-password').value) {
      err.textContent = 'Новые пароли не совпадают';
      err.hidden = false;
      return;
    }
    var btn = $('password-submit');
    btn.disabled = true;
    request('POST', '/me/password', { currentPassword: current, newPassword: next })
      .then(function (r) {
        btn.disabled = false;
        if (r.status === 200) {
          ['current-password', 'new-password', 'repeat-password'].forEach(function (id) { $(id).value = ''; });
          return request('GET', '/me').then(function (me) {
            if (me.status === 200 && me.data && me.data.operator && me.data.operator.id) showLive(me.data);
            else showSignIn('Сеанс завершён');
          });
        }
        if (r.status === 401) return showSignIn('Сеанс завершён');
        err.textContent = (r.data && r.data.error) || ('Ошибка смены пароля (' + r.status + ')');
        err.hidden = false;
      })
      .catch(function () {
        btn.disabled = false;
        err.textContent = 'Сервер недоступен';
        err.hidden = false;
      });
  });

  $('logout').addEventListener('click', function () {
    request('POST', '/logout').then(function () { showSignIn(''); }, function () { showSignIn(''); });
  });

  $('clear').addEventListener('click', function () {
    $('live-list').textContent = '';
    show('live-empty', true);
  });

  request('GET', '/me').then(function (r) {
    if (r.status === 200 && r.data && r.data.operator && r.data.operator.id) showLive(r.data);
    else showSignIn('');
  }, function () { showSignIn('Сервер недоступен'); });
})();
