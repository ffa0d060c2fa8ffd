// The quillmark web app: sign-in, tracking control through the tracker window's bridge, live
// upload progress, and the recorded activity read from the server's query API. Opened in an
// ordinary browser (no bridge) it is a read-only viewer.
'use strict';

(function () {
  const bridge = typeof window.cefSendToEventLogger === 'function';
  const $ = (id) => document.getElementById(id);
  let token = new URLSearchParams(location.search).get('sessionToken') || '';
  let me = null;
  let selectedSid = null;
  let running = false;

  // ---- small helpers ----------------------------------------------------------------------
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function parseJson(text) {
    try { return JSON.parse(text); } catch (e) { return null; }
  }
  // return_code arrives as a number (login, logout) or as a string (start, stop, auth).
  function succeeded(reply) {
    return !!reply && reply.return_code !== undefined && Number(reply.return_code) === 0;
  }
  function eventTime(t) { return t ? String(t).replace('T', ' ').replace(/(\.\d{3})\d*Z$/, '$1Z') : '–'; }
  function serverTime(s) { return s ? new Date(s * 1000).toLocaleString() : '–'; }
  function show(id, visible) { $(id).hidden = !visible; }

  async function api(path) {
    const res = await fetch('/tracker/api/' + path, { headers: { Authorization: 'Bearer ' + token } });
    if (res.status === 401) { signedOut('Your session has ended; sign in again.'); throw new Error('unauthorized'); }
    if (!res.ok) throw new Error(path + ': HTTP ' + res.status);
    return res.json();
  }

  function setToken(value) {
    token = value || '';
    const url = new URL(location.href);
    if (token) url.searchParams.set('sessionToken', token); else url.searchParams.delete('sessionToken');
    history.replaceState(null, '', url.pathname + url.search);
  }

  // ---- sign-in ------------------------------------------------------------------------------
  function signedOut(message) {
    me = null;
    setToken('');
    show('main-view', false);
    show('who', false);
    show('logout', false);
    show('login-view', true);
    $('login-error').textContent = message || '';
  }

  async function signedIn() {
    try {
      me = await api('me');
    } catch (e) {
      if (e.message !== 'unauthorized') signedOut('The server cannot be reached: ' + e.message);
      return;
    }
    show('login-view', false);
    show('main-view', true);
    show('control', bridge);
    $('who').textContent = me.name + ' · session ' + me.sid;
    show('who', true);
    show('logout', true);
    if (!$('sid').value) $('sid').value = String(me.sid);
    if (bridge) $('pname').focus();
    loadSessions();
  }

  // The tracker keeps the first callback a page hands over under each request name and sends
  // every later reply of that name to it, so each name has one lasting function.
  function onLoginReply(text) {
    const reply = parseJson(text);
    if (succeeded(reply) && reply.data && reply.data.sessionToken) {
      setToken(reply.data.sessionToken);
      $('login-password').value = '';
      signedIn();
    } else {
      $('login-error').textContent = 'Sign-in failed: check the user name and the password.';
    }
  }
  function onLogoutReply() { signedOut(''); }

  // Without the tracker, sign in at the session endpoint directly (plain-text answer
  // "code|sid|user|token").
  async function viewerLogin(name, password) {
    const body = JSON.stringify({ mode: 'login', credentials: { name: name, password: password } });
    const res = await fetch('/tracker/service/get/session/', { method: 'POST', body: body });
    const fields = (await res.text()).split('|').filter((f) => f !== '');
    if (res.ok && fields.length >= 4 && Number(fields[0]) === 0) {
      onLoginReply(JSON.stringify({ return_code: 0, data: { userId: fields[2], sessionToken: fields[3] } }));
    } else {
      onLoginReply('{"return_code":1000}');
    }
  }

  $('login-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    $('login-error').textContent = '';
    const name = $('login-name').value, password = $('login-password').value;
    if (bridge) window.cefSendToEventLogger('login', name, password, onLoginReply);
    else viewerLogin(name, password).catch((e) => { $('login-error').textContent = e.message; });
  });

  $('logout').addEventListener('click', () => {
    if (bridge) { window.cefSendToEventLogger('logout', onLogoutReply); return; }
    const body = JSON.stringify({ mode: 'logout', version: '0.2.4',
      credentials: { sid: String(me ? me.sid : 0), sessionToken: token } });
    fetch('/tracker/service/get/session/', { method: 'POST', body: body }).finally(() => signedOut(''));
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
  }
  function onStartReply(text) {
    const reply = parseJson(text);
    if (succeeded(reply)) {
      setRunning(true);
      $('stop').focus();
      runStatus((reply.return_message || 'Started') + ' at ' + new Date().toLocaleTimeString(), 'ok');
    } else {
      setRunning(false);
      runStatus('The run did not start: ' + text, 'bad');
    }
  }
  function onStopReply(text) {
    const reply = parseJson(text);
    setRunning(false);
    runStatus(succeeded(reply) ? (reply.return_message || 'Stopped') + ' at ' + new Date().toLocaleTimeString()
      : 'Stop: ' + text, succeeded(reply) ? '' : 'bad');
    loadSessions();
  }
  $('run-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    if (running) return;
    $('start').disabled = true;
    runStatus('Starting…');
    window.cefSendToEventLogger('start', $('pname').value, $('fpath').value, $('sid').value.trim(), onStartReply);
  });
  $('stop').addEventListener('click', () => {
    runStatus('Stopping…');
    $('stop').disabled = true;
    window.cefSendToEventLogger('stop', onStopReply);
  });

  // ---- live progress (recvMessage) ------------------------------------------------------------
  const rate = new Map(); // whole second -> records in batches reported during it
  window.recvMessage = function (text) {
    const msg = parseJson(text);
    if (!msg || !msg.data) return;
    if (msg.type === 'eventlog') {
      const d = msg.data;
      $('p-total').textContent = String(d.total);
      $('p-left').textContent = String(d.left);
      $('p-size').textContent = Number(d.size).toFixed(2);
      const now = Math.floor(Date.now() / 1000);
      rate.set(now, (rate.get(now) || 0) + Number(d.count || 0));
      drawRate();
    } else if (msg.type === 'auth') {
      $('p-auth').textContent = (succeeded(msg.data) ? 'succeeded' : 'failed') + ' at ' + new Date().toLocaleTimeString();
      $('p-auth').className = succeeded(msg.data) ? '' : 'error';
    }
  };

  function drawRate() {
    const canvas = $('rate'), g = canvas.getContext('2d');
    const seconds = 60, now = Math.floor(Date.now() / 1000);
    for (const k of rate.keys()) if (k <= now - seconds) rate.delete(k);
    let max = 10;
    for (const v of rate.values()) max = Math.max(max, v);
    g.clearRect(0, 0, canvas.width, canvas.height);
    const w = canvas.width / seconds, h = canvas.height - 14;
    g.fillStyle = '#2f6fde';
    for (let i = 0; i < seconds; ++i) {
      const v = rate.get(now - seconds + 1 + i) || 0;
      const bh = Math.round((v / max) * h);
      g.fillRect(i * w + 1, 12 + h - bh, w - 2, bh);
    }
    g.fillStyle = '#6b7280';
    g.font = '11px sans-serif';
    g.fillText('records/s, last 60 s (max ' + max + ')', 4, 10);
  }
  setInterval(drawRate, 1000);

  // ---- recorded activity ----------------------------------------------------------------------
  let sessions = [];
  let trees = []; // [{tree, processes}] of the selected session
  const files = new Map(); // pid -> file items of the selected session

  async function loadSessions() {
    if (!token) return;
    try {
      sessions = (await api('sessions?limit=200')).items;
    } catch (e) { return; }
    if (selectedSid === null && sessions.length) {
      const withRecords = sessions.find((s) => s.process_records > 0);
      selectedSid = (withRecords || sessions[0]).sid;
    }
    renderSessions();
    if (selectedSid !== null) loadTrees(selectedSid);
  }

  function renderSessions() {
    const list = $('sessions');
    list.replaceChildren();
    const onlyLive = $('only-live').checked;
    for (const s of sessions) {
      if (onlyLive && !s.live) continue;
      const li = el('li', s.sid === selectedSid ? 'selected' : '');
      const head = el('div');
      head.append(el('span', 'sid', 'Session ' + s.sid));
      if (s.live) head.append(el('span', 'live', '● live'));
      li.append(head);
      li.append(el('div', 'meta', serverTime(s.created_at)));
      li.append(el('div', 'meta', s.process_records + ' process, ' + s.file_records + ' file records'));
      li.addEventListener('click', () => { selectedSid = s.sid; renderSessions(); loadTrees(s.sid); });
      list.append(li);
    }
    if (!list.children.length) list.append(el('li', 'muted', 'No sessions.'));
  }

  async function loadTrees(sid) {
    const box = $('trees');
    box.replaceChildren(el('p', 'muted', 'Loading…'));
    files.clear();
    try {
      const list = (await api('sessions/' + sid + '/trees?limit=1000')).items;
      trees = await Promise.all(list.map(async (tree) => ({
        tree: tree,
        processes: (await api('sessions/' + sid + '/trees/' + tree.ptgid + '?limit=1000')).items,
      })));
    } catch (e) {
      box.replaceChildren(el('p', 'error', e.message));
      return;
    }
    if (sid !== selectedSid) return;
    await searchFiles();
    renderTrees();
  }

  function matchesText(p, q) {
    if (!q) return true;
    const hay = [p.pname, p.executable, p.cmdline, String(p.pid)].join('\n').toLowerCase();
    if (hay.includes(q)) return true;
    return (files.get(p.pid) || []).some((f) => f.path.toLowerCase().includes(q));
  }

  // A search also looks into the files of processes that touched any, fetched once per session.
  async function searchFiles() {
    const q = $('search').value.trim();
    if (!q || selectedSid === null) return;
    const wanted = [];
    for (const t of trees) for (const p of t.processes) {
      if ((p.files_read || p.files_written) && !files.has(p.pid)) wanted.push(p.pid);
    }
    await Promise.all(wanted.slice(0, 200).map(async (pid) => {
      try { files.set(pid, (await api('sessions/' + selectedSid + '/processes/' + pid + '/files?limit=1000')).items); }
      catch (e) { files.set(pid, []); }
    }));
  }

  function renderTrees() {
    const box = $('trees');
    box.replaceChildren();
    const q = $('search').value.trim().toLowerCase();
    const onlyWriters = $('only-writers').checked;
    for (const { tree, processes } of trees) {
      // Keep a process when it matches, or when one of its descendants does.
      const byPid = new Map(processes.map((p) => [p.pid, p]));
      const keep = new Set();
      for (const p of processes) {
        if (!matchesText(p, q) || (onlyWriters && !p.files_written)) continue;
        for (let cur = p, guard = 0; cur && !keep.has(cur.pid) && guard < 10000; cur = byPid.get(cur.ppid), ++guard) {
          keep.add(cur.pid);
          if (cur.pid === cur.ppid) break;
        }
      }
      if (!keep.size) continue;
      const details = el('details', 'tree');
      details.open = trees.length <= 5 || q !== '';
      const summary = el('summary');
      summary.append(el('b', null, tree.root_pname || '(root not recorded)'));
      summary.append(el('span', 'pid', ' tree ' + tree.ptgid + ' · ' + tree.process_count + ' processes · '
        + eventTime(tree.first_event_time) + ' – ' + eventTime(tree.last_event_time)));
      details.append(summary);
      const children = new Map();
      const roots = [];
      for (const p of processes) {
        if (!keep.has(p.pid)) continue;
        if (p.pid !== tree.ptgid && byPid.has(p.ppid) && keep.has(p.ppid) && p.ppid !== p.pid) {
          if (!children.has(p.ppid)) children.set(p.ppid, []);
          children.get(p.ppid).push(p);
        } else {
          roots.push(p);
        }
      }
      const ul = el('ul', 'proc');
      for (const r of roots) ul.append(renderNode(r, children, q, 0));
      details.append(ul);
      box.append(details);
    }
    if (!box.children.length) box.append(el('p', 'muted', trees.length ? 'Nothing matches.' : 'No processes were recorded in this session.'));
  }

  function renderNode(p, children, q, depth) {
    const li = el('li', 'node' + (q && matchesText(p, q) ? ' match' : ''));
    const row = el('div', 'row');
    row.append(el('span', 'name', p.pname || '(unnamed)'));
    row.append(el('span', 'pid', 'pid ' + p.pid + (p.uid ? ' · ' + p.uid : '')));
    li.append(row);
    if (p.cmdline) li.append(el('div', 'cmd', p.cmdline));
    li.append(el('div', 'times', 'started ' + eventTime(p.exec && p.exec.event_time) + ' · ended ' + eventTime(p.exit && p.exit.event_time)));
    const counts = el('div', 'counts', p.files_read + ' read, ' + p.files_written + ' written ');
    if (p.files_read || p.files_written) {
      const btn = el('button', 'link', 'files');
      btn.addEventListener('click', () => toggleFiles(li, p));
      counts.append(btn);
    }
    li.append(counts);
    if (q && files.has(p.pid) && files.get(p.pid).some((f) => f.path.toLowerCase().includes(q))) {
      li.append(fileTable(files.get(p.pid).filter((f) => f.path.toLowerCase().includes(q))));
    }
    const kids = children.get(p.pid) || [];
    if (kids.length && depth < 200) {
      const ul = el('ul', 'proc');
      for (const k of kids) ul.append(renderNode(k, children, q, depth + 1));
      li.append(ul);
    }
    return li;
  }

  function fileTable(items) {
    const table = el('table', 'files');
    const head = el('tr');
    for (const h of ['Path', 'First read', 'First write', 'Last write']) head.append(el('th', null, h));
    table.append(head);
    for (const f of items) {
      const tr = el('tr');
      tr.append(el('td', 'path', f.path));
      tr.append(el('td', null, eventTime(f.first_read_time)));
      tr.append(el('td', null, eventTime(f.first_write_time)));
      tr.append(el('td', null, eventTime(f.last_write_time)));
      table.append(tr);
    }
    return table;
  }

  async function toggleFiles(li, p) {
    const open = li.querySelector(':scope > table.files');
    if (open) { open.remove(); return; }
    if (!files.has(p.pid)) {
      try { files.set(p.pid, (await api('sessions/' + selectedSid + '/processes/' + p.pid + '/files?limit=1000')).items); }
      catch (e) { return; }
    }
    const table = fileTable(files.get(p.pid));
    const sub = li.querySelector(':scope > ul.proc');
    li.insertBefore(table, sub);
  }

  let searchTimer = 0;
  $('search').addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(async () => { await searchFiles(); renderTrees(); }, 250);
  });
  $('only-live').addEventListener('change', renderSessions);
  $('only-writers').addEventListener('change', renderTrees);
  $('refresh').addEventListener('click', loadSessions);

  // ---- start ----------------------------------------------------------------------------------
  $('mode').textContent = bridge ? 'tracker' : 'viewer (read-only)';
  drawRate();
  // The tracker window adds signin=failed when its sign-in with the account of tracker.conf failed.
  const startupSignInFailed = new URLSearchParams(location.search).get('signin') === 'failed';
  if (token) signedIn();
  else signedOut(startupSignInFailed ? 'The tracker could not sign in with USERNAME and PASSWORD of ' +
    'its tracker.conf: the server refused them or did not answer. Sign in here, or correct tracker.conf.' : '');
})();
