// The quillmark web app: sign-in, tracking control through the tracker window's bridge, live
// upload and delivery state, and the recorded activity (activity.js). Opened in an ordinary
// browser (no bridge) it is a read-only viewer.
'use strict';

(function () {
  const bridge = typeof window.cefSendToEventLogger === 'function';
  const $ = (id) => document.getElementById(id);
  let me = null;
  let running = false;
  let runSid = null;

  // The token arrives in the address (?sessionToken=...) when the tracker opens the page; it is
  // kept in this tab's storage and taken out of the address bar, history and bookmarks.
  (function takeTokenFromAddress() {
    const url = new URL(location.href);
    const fromUrl = url.searchParams.get('sessionToken');
    if (fromUrl === null) return;
    if (fromUrl) qm.token.set(fromUrl);
    url.searchParams.delete('sessionToken');
    history.replaceState(null, '', url.pathname + url.search + url.hash);
  })();

  function parseJson(text) {
    try { return JSON.parse(text); } catch (e) { return null; }
  }
  // return_code arrives as a number (login, logout) or as a string (start, stop, auth).
  function succeeded(reply) {
    return !!reply && reply.return_code !== undefined && Number(reply.return_code) === 0;
  }
  function show(id, visible) { $(id).hidden = !visible; }
  function now() { return qm.clock.pageTime(Date.now()); }

  // ---- the clock ------------------------------------------------------------------------------
  function showZone() {
    $('zone').textContent = 'Times in ' + qm.clock.zoneName();
    $('utc').textContent = qm.clock.isUtc() ? 'Show local time' : 'Show UTC';
    // Where local time is UTC there is nothing to switch to.
    $('utc').hidden = qm.clock.localIsUtc() && !qm.clock.isUtc();
  }
  $('utc').addEventListener('click', () => {
    qm.clock.setUtc(!qm.clock.isUtc());
  });
  qm.clock.onChange(() => {
    showZone();
    const url = new URL(location.href);
    const h = new URLSearchParams(url.hash.replace(/^#/, ''));
    if (qm.clock.isUtc()) h.set('utc', '1'); else h.delete('utc');
    history.replaceState(null, '', url.pathname + url.search + (h.toString() ? '#' + h.toString() : ''));
    if (me) qm.activity.rerender();
  });

  // ---- sign-in ------------------------------------------------------------------------------
  function signedOut(message) {
    me = null;
    qm.token.set('');
    show('main-view', false);
    show('who', false);
    show('logout', false);
    show('login-view', true);
    $('login-error').textContent = message || '';
    signingIn(false);
    $('login-name').focus();
  }
  // The busy state of the sign-in form while the server checks the password.
  function signingIn(busy) {
    const button = $('login-submit');
    button.disabled = busy;
    button.textContent = busy ? 'Signing in…' : 'Sign in';
    $('login-form').setAttribute('aria-busy', busy ? 'true' : 'false');
  }
  qm.onUnauthorized = signedOut;

  async function signedIn() {
    try {
      me = await qm.api('me');
    } catch (e) {
      if (e.status !== 401) signedOut(e.message);
      return;
    }
    signingIn(false);
    show('login-view', false);
    show('main-view', true);
    show('control', bridge);
    $('who').textContent = 'Signed in as ' + me.name;
    show('who', true);
    show('logout', true);
    if (!$('sid').value) $('sid').value = String(me.sid);
    if (bridge) $('pname').focus();
    qm.activity.start(me);
  }

  // The tracker keeps the first callback a page hands over under each request name and sends
  // every later reply of that name to it, so each name has one lasting function.
  function onLoginReply(text) {
    const reply = parseJson(text);
    if (succeeded(reply) && reply.data && reply.data.sessionToken) {
      qm.token.set(reply.data.sessionToken);
      $('login-password').value = '';
      signedIn();
    } else {
      signingIn(false);
      $('login-error').textContent = 'Sign-in failed: check the user name and the password.';
      $('login-password').focus();
    }
  }
  function onLogoutReply() { signedOut(''); }

  // Without the tracker, sign in at the session endpoint directly (plain-text answer
  // "code|sid|user|token").
  async function viewerLogin(name, password) {
    // os_type "web" marks the session as the viewer's own: it records nothing, and the session
    // list leaves it out.
    const body = JSON.stringify({ mode: 'login', os_type: 'web', credentials: { name: name, password: password } });
    let res;
    try {
      res = await fetch('/tracker/service/get/session/', { method: 'POST', body: body });
    } catch (e) {
      throw new Error('The server cannot be reached. Check that quillmark-server is running, then retry.');
    }
    const fields = (await res.text()).split('|').filter((f) => f !== '');
    if (res.ok && fields.length >= 4 && Number(fields[0]) === 0) {
      onLoginReply(JSON.stringify({ return_code: 0, data: { userId: fields[2], sessionToken: fields[3] } }));
    } else if (res.status === 429) {
      const wait = Number(res.headers.get('Retry-After')) || 1;
      throw new Error('Too many failed sign-ins: wait ' + wait + ' s, then try again.');
    } else if (res.status >= 500) {
      throw new Error('The server failed (HTTP ' + res.status + '); try again later.');
    } else {
      onLoginReply('{"return_code":1000}');
    }
  }

  $('login-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    $('login-error').textContent = '';
    const name = $('login-name').value, password = $('login-password').value;
    signingIn(true);
    if (bridge) window.cefSendToEventLogger('login', name, password, onLoginReply);
    else viewerLogin(name, password).catch((e) => { signingIn(false); $('login-error').textContent = e.message; });
  });

  $('logout').addEventListener('click', () => {
    if (bridge) { window.cefSendToEventLogger('logout', onLogoutReply); return; }
    const body = JSON.stringify({ mode: 'logout', version: '0.2.4',
      credentials: { sid: String(me ? me.sid : 0), sessionToken: qm.token.get() } });
    fetch('/tracker/service/get/session/', { method: 'POST', body: body }).catch(() => {}).finally(() => signedOut(''));
  });

  // ---- tracking control -----------------------------------------------------------------------
  function runStatus(text, cls) {
    $('run-status').textContent = text;
    $('run-status').className = 'status' + (cls ? ' ' + cls : '');
  }
  function setRunning(value) {
    running = value;
    $('start').disabled = value;
    $('stop').disabled = !value;
    // While recording, the view of the run's session follows the uploads.
    qm.activity.setRecording(value ? runSid : null);
    if (!value && lastDelivery) showDelivery(lastDelivery);
  }
  function onStartReply(text) {
    const reply = parseJson(text);
    if (succeeded(reply)) {
      if (runSid !== null) qm.activity.follow(runSid, $('pname').value.trim());
      setRunning(true);
      $('stop').focus();
      runStatus((reply.return_message || 'Started') + ' at ' + now(), 'ok');
    } else {
      setRunning(false);
      runStatus('The run did not start: ' + text, 'bad');
    }
  }
  function onStopReply(text) {
    const reply = parseJson(text);
    setRunning(false);
    runStatus(succeeded(reply) ? (reply.return_message || 'Stopped') + ' at ' + now()
      : 'Stop: ' + text, succeeded(reply) ? '' : 'bad');
    if (runSid !== null) qm.activity.follow(runSid);
    else qm.activity.refresh();
  }
  $('run-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    if (running) return;
    $('start').disabled = true;
    runStatus('Starting…');
    const sid = $('sid').value.trim();
    runSid = /^-?\d+$/.test(sid) ? Number(sid) : (me ? me.sid : null);
    window.cefSendToEventLogger('start', $('pname').value, $('fpath').value, sid, onStartReply);
  });
  $('stop').addEventListener('click', () => {
    runStatus('Stopping…');
    $('stop').disabled = true;
    window.cefSendToEventLogger('stop', onStopReply);
  });

  // ---- live progress and delivery (recvMessage) ---------------------------------------------------
  const rate = new Map(); // whole second -> records in batches reported during it
  let failingSince = null; // page time the current outage was first reported
  window.recvMessage = function (text) {
    const msg = parseJson(text);
    if (!msg || !msg.data) return;
    const d = msg.data;
    if (msg.type === 'eventlog' && d.error === 'spool') {
      const lost = $('lost-error');
      lost.textContent = qm.count(d.total_lost) + ' records could not be delivered or spooled' +
        (d.lost ? ' (' + qm.count(d.lost) + ' in the last batch, ' + now() + ')' : '') + '.';
      lost.hidden = false;
    } else if (msg.type === 'eventlog') {
      $('p-left').textContent = String(d.left);
      $('p-size').textContent = Number(d.size).toFixed(2);
      const second = Math.floor(Date.now() / 1000);
      rate.set(second, (rate.get(second) || 0) + Number(d.count || 0));
      drawRate();
    } else if (msg.type === 'delivery') {
      showDelivery(d);
    } else if (msg.type === 'auth') {
      $('p-auth').textContent = (succeeded(d) ? 'succeeded' : 'failed') + ' at ' + now();
      $('p-auth').className = succeeded(d) ? '' : 'error';
    }
  };

  let lastDelivery = null;
  function showDelivery(d) {
    lastDelivery = d;
    show('delivery', true);
    const failing = d.state === 'failing';
    const state = $('d-state');
    if (failing && failingSince === null) failingSince = Date.now();
    if (!failing) failingSince = null;
    const resending = Number(d.spooled) > Number(d.resent);
    // Once the run stopped the pill says so; spooled records still on their way are named.
    state.textContent = failing ? 'Server unreachable' : running ? 'Delivering'
      : resending ? 'Stopped · sending spooled records' : 'Stopped · all delivered';
    state.className = 'state ' + (failing ? 'bad' : running || resending ? 'ok' : 'idle');
    $('d-sent').textContent = qm.count(d.sent);
    $('d-spooled').textContent = qm.count(d.spooled);
    $('d-resent').textContent = qm.count(d.resent);
    $('d-lost').textContent = qm.count(d.lost);
    $('d-lost').className = Number(d.lost) > 0 ? 'error' : '';
    // Events the tracker's source lost before they became records, and why.
    $('d-missed').textContent = qm.count(d.missed || 0) + (d.missed_kinds ? ' (' + d.missed_kinds + ')' : '');
    $('d-missed').className = Number(d.missed) > 0 ? 'error' : '';
    // The outage's start in the page's clock; the tracker's own text as it sent it beside it.
    $('d-since').textContent = failing
      ? 'since ' + qm.clock.pageTime(failingSince) + (d.since ? ' (tracker: ' + d.since + ')' : '') +
        ' · records are kept in the spool and sent again when the server answers'
      : (Number(d.spooled) > Number(d.resent) ? 'spooled records are being sent again' : '');
  }

  function drawRate() {
    const canvas = $('rate'), g = canvas.getContext('2d');
    const seconds = 60, second = Math.floor(Date.now() / 1000);
    for (const k of rate.keys()) if (k <= second - seconds) rate.delete(k);
    let max = 10;
    for (const v of rate.values()) max = Math.max(max, v);
    g.clearRect(0, 0, canvas.width, canvas.height);
    const w = canvas.width / seconds, h = canvas.height - 14;
    g.fillStyle = '#2f6fde';
    for (let i = 0; i < seconds; ++i) {
      const v = rate.get(second - seconds + 1 + i) || 0;
      const bh = Math.round((v / max) * h);
      g.fillRect(i * w + 1, 12 + h - bh, w - 2, bh);
    }
    g.fillStyle = '#6b7280';
    g.font = '11px sans-serif';
    g.fillText('records/s, last 60 s (max ' + max + ')', 4, 10);
  }
  setInterval(drawRate, 1000);

  // ---- start ----------------------------------------------------------------------------------
  $('mode').textContent = bridge ? 'tracker' : 'viewer (read-only)';
  // Example patterns for the platform the page runs on.
  if (/Windows/.test(navigator.userAgent)) {
    $('pname').placeholder = '^notepad.exe$|winword';
    $('fpath').title = 'Pieces as for process names, matched against the path as the program names it, e.g. C:\\src or ^C:\\Users\\alice\\';
  }
  // The zone the address asks for holds from the first paint, before any sign-in.
  qm.clock.setUtc(new URLSearchParams(location.hash.replace(/^#/, '')).get('utc') === '1');
  showZone();
  drawRate();
  // The tracker window adds signin=failed when its sign-in with the account of tracker.conf failed.
  const startupSignInFailed = new URLSearchParams(location.search).get('signin') === 'failed';
  if (qm.token.get()) signedIn();
  else signedOut(startupSignInFailed ? 'The tracker could not sign in with USERNAME and PASSWORD of ' +
    'its tracker.conf: the server refused them or did not answer. Sign in here, or correct tracker.conf.' : '');
})();
