// The recorded activity: sessions, their process trees, search, file tables, export, links and
// the comparison of two runs. Everything is paged by the server; the page shows "X of Y" and asks
// for more on demand. The address (#session=...&process=...) keeps the view across a reload.
'use strict';

window.qm = window.qm || {};

qm.activity = (function () {
  const $ = (id) => document.getElementById(id);
  const el = qm.el;
  const kSessionsPage = 100, kTreesPage = 100, kProcessPage = 200, kFilePage = 200, kSearchPage = 100, kComparePage = 100;

  const state = {
    me: null,
    sessions: [],
    sessionsLoaded: 0, // of the list's pages; the selected session may be listed besides
    sessionsTotal: 0,
    sid: null,        // the selected session
    focus: null,      // {ptgid, pid} a link asked for
    compare: null,    // {a, b} while comparing
    generation: 0,    // bumped by each new view; replies to an older one are dropped
  };

  // ---- names ------------------------------------------------------------------------------------
  // Patterns the page started runs with, by sid: the server is not told the pattern.
  const patterns = (function () {
    const key = 'quillmark-run-patterns';
    let map = {};
    try { map = JSON.parse(localStorage.getItem(key) || '{}') || {}; } catch (e) { map = {}; }
    return {
      get: (sid) => map[sid] || '',
      set(sid, pattern) {
        map[sid] = pattern;
        try { localStorage.setItem(key, JSON.stringify(map)); } catch (e) { /* kept for this page only */ }
      },
    };
  })();

  function sessionName(s) {
    const pattern = patterns.get(s.sid);
    if (pattern) return pattern;
    const roots = s.root_names || [];
    if (!roots.length) return 'Session ' + s.sid;
    const more = (s.tree_count || 0) - roots.length;
    return roots.join(', ') + (more > 0 ? ' +' + more + ' more' : '');
  }
  function sessionWhen(s) {
    const started = s.first_event_time ? qm.clock.eventTime(s.first_event_time).slice(0, 19) : qm.clock.serverTime(s.created_at);
    return started + (state.me ? ' · ' + state.me.name : '');
  }
  function sessionCounts(s) {
    if (!s.process_records && !s.file_records) return 'nothing recorded';
    return qm.plural(s.process_count, 'process', 'processes') + ' · ' + qm.plural(s.file_records, 'file record', 'file records');
  }

  // ---- address ----------------------------------------------------------------------------------
  function readHash() {
    const h = new URLSearchParams(location.hash.replace(/^#/, ''));
    const num = (k) => (h.has(k) && /^-?\d+$/.test(h.get(k)) ? Number(h.get(k)) : null);
    return {
      sid: num('session'), ptgid: num('tree'), pid: num('process'),
      q: h.get('q') || '', writers: h.get('writers') === '1', utc: h.get('utc') === '1',
      compare: /^-?\d+,-?\d+$/.test(h.get('compare') || '') ? h.get('compare').split(',').map(Number) : null,
    };
  }
  function link(params) {
    const h = new URLSearchParams();
    for (const [k, v] of Object.entries(params)) if (v !== null && v !== undefined && v !== '' && v !== false) h.set(k, v === true ? '1' : String(v));
    if (qm.clock.isUtc()) h.set('utc', '1');
    return '#' + h.toString().replace(/%2C/g, ',');
  }
  function writeHash() {
    const hash = state.compare
      ? link({ compare: state.compare.a + ',' + state.compare.b })
      : link({ session: state.sid, tree: state.focus && state.focus.ptgid, process: state.focus && state.focus.pid,
        q: $('search').value.trim(), writers: $('only-writers').checked });
    if (hash !== location.hash && !(hash === '#' && !location.hash)) history.replaceState(null, '', location.pathname + location.search + hash);
  }

  // ---- small views ------------------------------------------------------------------------------
  function errorBox(error, retry) {
    const box = el('div', 'error-box');
    box.setAttribute('role', 'alert');
    box.append(el('span', 'error', error.message || String(error)));
    if (retry) {
      const b = el('button', 'link', 'Retry');
      b.addEventListener('click', retry);
      box.append(' ', b);
    }
    return box;
  }
  // "Showing X of Y things", with a button for the next page while there is one. noun: [one, many].
  function moreButton(shown, total, noun, onMore) {
    const foot = el('div', 'more');
    foot.append(el('span', 'muted', 'Showing ' + qm.count(shown) + ' of ' + qm.count(total) + ' ' + noun[Number(total) === 1 ? 0 : 1]));
    if (shown < total) {
      const b = el('button', 'link', 'Load more');
      b.addEventListener('click', async () => {
        b.disabled = true;
        b.textContent = 'Loading…';
        try { await onMore(); } catch (e) { foot.replaceWith(errorBox(e, () => onMore())); }
      });
      foot.append(' ', b);
    }
    return foot;
  }
  function exportButtons(sid, ptgid) {
    const span = el('span', 'export');
    for (const format of ['jsonl', 'csv']) {
      const b = el('button', 'link small', format === 'jsonl' ? 'JSON Lines' : 'CSV');
      b.title = 'Export ' + (ptgid === undefined ? 'this session' : 'this tree') + ' as ' + b.textContent;
      b.dataset.format = format;
      b.addEventListener('click', (ev) => {
        ev.preventDefault();
        ev.stopPropagation();
        qm.download('sessions/' + sid + '/export' + qm.query({ format: format, ptgid: ptgid }),
          'quillmark-session-' + sid + '.' + format).catch((e) => { b.after(errorBox(e)); });
      });
      span.append(b);
    }
    return span;
  }

  // ---- sessions ---------------------------------------------------------------------------------
  async function loadSessions() {
    if (!qm.token.get()) return;
    const list = $('sessions');
    let answer;
    try {
      answer = await qm.api('sessions' + qm.query({ limit: kSessionsPage, with_records: $('show-empty').checked ? '' : 1 }));
    } catch (e) {
      list.replaceChildren(el('li', null, '')); list.firstChild.append(errorBox(e, loadSessions));
      return;
    }
    state.sessions = answer.items;
    state.sessionsLoaded = answer.items.length;
    state.sessionsTotal = answer.total;
    // The selected session is listed even while it holds nothing yet (a run just started).
    if (state.sid !== null && !state.sessions.some((s) => s.sid === state.sid)) {
      try { state.sessions.unshift(await qm.api('sessions/' + state.sid)); } catch (e) { /* not ours, or gone */ }
    }
    if (state.sid === null && !state.compare && state.sessions.length) state.sid = state.sessions[0].sid;
    renderSessions();
  }

  function renderSessions() {
    const list = $('sessions');
    list.replaceChildren();
    for (const s of state.sessions) {
      const li = el('li', s.sid === state.sid && !state.compare ? 'selected' : '');
      li.dataset.sid = s.sid;
      const head = el('div', 'title');
      const a = el('a', 'name', sessionName(s));
      a.href = link({ session: s.sid });
      a.addEventListener('click', (ev) => { ev.preventDefault(); select(s.sid); });
      head.append(a);
      if (s.live) head.append(el('span', 'live', '● live'));
      li.append(head);
      li.append(el('div', 'meta', sessionWhen(s)));
      li.append(el('div', 'meta', sessionCounts(s)));
      li.addEventListener('click', () => select(s.sid));
      list.append(li);
    }
    if (state.sessionsTotal > kSessionsPage) {
      const li = el('li', 'more-sessions');
      li.append(moreButton(state.sessionsLoaded, state.sessionsTotal, ['session', 'sessions'], async () => {
        const next = await qm.api('sessions' + qm.query({ limit: kSessionsPage, offset: state.sessionsLoaded,
          with_records: $('show-empty').checked ? '' : 1 }));
        const known = new Set(state.sessions.map((x) => x.sid));
        state.sessions.push(...next.items.filter((x) => !known.has(x.sid)));
        state.sessionsLoaded += next.items.length;
        state.sessionsTotal = next.total;
        renderSessions();
      }));
      list.append(li);
    }
    if (!state.sessions.length) {
      list.append(el('li', 'muted', $('show-empty').checked ? 'No sessions.' : 'No session holds records yet.'));
      if (!state.compare) renderEmptyState();
    }
  }

  function renderEmptyState() {
    const box = $('trees');
    const div = el('div', 'empty');
    div.append(el('h3', null, 'Nothing recorded yet'));
    const steps = el('ol');
    steps.append(el('li', null, 'In the quillmark window, type the name of the program to follow as the process pattern (for example ^make$ or ^qm-sample-workload$) and press Start.'));
    steps.append(el('li', null, 'Run the program; everything it starts is followed too.'));
    steps.append(el('li', null, 'Press Stop. The run appears here with every process and the files each read and wrote.'));
    div.append(steps);
    div.append(el('p', 'muted', 'Without a window: sudo quillmark --headless --process PATTERN records until Ctrl+C.'));
    box.replaceChildren(div);
    $('detail-head').replaceChildren();
  }

  function select(sid, focus) {
    state.sid = sid;
    state.focus = focus || null;
    state.compare = null;
    renderSessions();
    showSession();
  }

  // ---- one session: trees, or search results ------------------------------------------------------
  function searching() { return $('search').value.trim() !== '' || $('only-writers').checked; }

  async function showSession() {
    writeHash();
    const generation = ++state.generation;
    const sid = state.sid;
    const box = $('trees');
    if (sid === null) { if (!state.sessions.length) renderEmptyState(); return; }
    const s = state.sessions.find((x) => x.sid === sid);
    const head = $('detail-head');
    head.replaceChildren();
    if (s) {
      head.append(el('h3', null, sessionName(s)));
      head.append(el('span', 'muted', sessionWhen(s) + ' · ' + sessionCounts(s) + ' · session ' + sid));
    }
    const tools = el('span', 'tools');
    tools.append('Export ', exportButtons(sid));
    const permalink = el('a', 'link small', 'Link');
    permalink.href = link({ session: sid });
    permalink.title = 'A link that opens this session';
    tools.append(' · ', permalink);
    head.append(tools);

    if (searching()) return showSearch(sid, generation);
    box.replaceChildren(el('p', 'muted', 'Loading…'));
    let trees;
    try {
      trees = await qm.api('sessions/' + sid + '/trees' + qm.query({ limit: kTreesPage }));
    } catch (e) {
      if (generation === state.generation) box.replaceChildren(errorBox(e, showSession));
      return;
    }
    if (generation !== state.generation) return;
    box.replaceChildren();
    if (state.focus && state.focus.pid !== null) box.append(await focusedProcess(sid, state.focus));
    const list = el('div', 'tree-list');
    box.append(list);
    const addTrees = (items) => {
      for (const t of items) list.append(treeView(sid, t, trees.total <= 5 || (state.focus && state.focus.ptgid === t.ptgid)));
    };
    addTrees(trees.items);
    if (!trees.total) box.append(el('p', 'muted', 'No processes were recorded in this session.'));
    let shown = trees.items.length;
    const more = () => moreButton(shown, trees.total, ['tree', 'trees'], async () => {
      const next = await qm.api('sessions/' + sid + '/trees' + qm.query({ limit: kTreesPage, offset: shown }));
      addTrees(next.items);
      shown += next.items.length;
      footer.replaceWith(footer = more());
    });
    let footer = more();
    if (trees.total > trees.items.length) box.append(footer);
  }

  function treeView(sid, tree, open) {
    const details = el('details', 'tree');
    const summary = el('summary');
    summary.append(el('b', null, tree.root_pname || '(root not recorded)'));
    summary.append(el('span', 'pid', ' tree ' + tree.ptgid + ' · ' + qm.plural(tree.process_count, 'process', 'processes') + ' · ' +
      qm.clock.eventTime(tree.first_event_time) + ' – ' + qm.clock.eventTime(tree.last_event_time) + ' '));
    summary.append(exportButtons(sid, tree.ptgid));
    details.append(summary);
    const body = el('div', 'tree-body');
    details.append(body);
    let loaded = false;
    details.addEventListener('toggle', () => {
      if (details.open && !loaded) { loaded = true; loadTree(sid, tree, body); }
    });
    details.open = !!open;
    if (open) { loaded = true; loadTree(sid, tree, body); }
    return details;
  }

  async function loadTree(sid, tree, body) {
    const processes = [];
    let total = 0;
    const page = async () => {
      const answer = await qm.api('sessions/' + sid + '/trees/' + tree.ptgid + qm.query({ limit: kProcessPage, offset: processes.length }));
      processes.push(...answer.items);
      total = answer.total;
      render();
    };
    const render = () => {
      body.replaceChildren(hierarchy(sid, tree.ptgid, processes));
      body.append(moreButton(processes.length, total, ['process', 'processes'], page));
    };
    body.replaceChildren(el('p', 'muted', 'Loading…'));
    try { await page(); } catch (e) { body.replaceChildren(errorBox(e, () => loadTree(sid, tree, body))); }
  }

  // The loaded processes of a tree as nested lists. A process whose parent is not loaded (yet)
  // shows at the top; built without recursion, so no depth of nesting is cut.
  function hierarchy(sid, ptgid, processes) {
    const byPid = new Map(processes.map((p) => [p.pid, p]));
    const children = new Map();
    const tops = [];
    for (const p of processes) {
      if (p.pid !== ptgid && p.ppid !== p.pid && byPid.has(p.ppid)) {
        if (!children.has(p.ppid)) children.set(p.ppid, []);
        children.get(p.ppid).push(p);
      } else {
        tops.push(p);
      }
    }
    const root = el('ul', 'proc');
    const stack = tops.slice().reverse().map((p) => [p, root]);
    const done = new Set();
    while (stack.length) {
      const [p, parent] = stack.pop();
      if (done.has(p.pid)) continue;
      done.add(p.pid);
      const li = processNode(sid, p);
      parent.append(li);
      const kids = children.get(p.pid) || [];
      if (kids.length) {
        const ul = el('ul', 'proc');
        li.append(ul);
        for (let i = kids.length - 1; i >= 0; --i) stack.push([kids[i], ul]);
      }
    }
    return root;
  }

  function processNode(sid, p, extra) {
    const li = el('li', 'node');
    li.dataset.pid = p.pid;
    const row = el('div', 'row');
    row.append(el('span', 'name', p.pname || '(unnamed)'));
    row.append(el('span', 'pid', 'pid ' + p.pid + (p.uid ? ' · ' + p.uid : '')));
    const a = el('a', 'link small permalink', 'link');
    a.href = link({ session: sid, tree: p.ptgid, process: p.pid });
    a.title = 'A link that opens this process';
    row.append(a);
    li.append(row);
    if (extra) li.append(extra);
    if (p.executable && p.executable !== p.pname) li.append(el('div', 'exe', p.executable));
    if (p.cmdline) li.append(el('div', 'cmd', p.cmdline));
    li.append(el('div', 'times', 'started ' + qm.clock.eventTime(p.exec && p.exec.event_time) + ' · ended ' + qm.clock.eventTime(p.exit && p.exit.event_time)));
    const counts = el('div', 'counts', qm.count(p.files_read) + ' read, ' + qm.count(p.files_written) + ' written ');
    if (p.files_read || p.files_written) {
      const btn = el('button', 'link', 'files');
      btn.addEventListener('click', () => {
        const open = li.querySelector(':scope > .file-table');
        if (open) { open.remove(); return; }
        const table = fileTable(sid, p.pid, '');
        const sub = li.querySelector(':scope > ul.proc');
        li.insertBefore(table, sub);
      });
      counts.append(btn);
    }
    li.append(counts);
    return li;
  }

  // A process's files, sorted by the server on the column clicked, paged.
  function fileTable(sid, pid, q) {
    const wrap = el('div', 'file-table');
    const view = { sort: 'path', order: 'asc', items: [], total: 0 };
    const columns = [['path', 'Path'], [null, 'Access'], ['first_read_time', 'First read'],
      ['first_write_time', 'First write'], ['last_write_time', 'Last write']];
    const load = async (append) => {
      const answer = await qm.api('sessions/' + sid + '/processes/' + pid + '/files' +
        qm.query({ q: q, sort: view.sort, order: view.order, limit: kFilePage, offset: append ? view.items.length : 0 }));
      view.items = append ? view.items.concat(answer.items) : answer.items;
      view.total = answer.total;
      render();
    };
    const render = () => {
      const table = el('table', 'files');
      const head = el('tr');
      for (const [key, label] of columns) {
        const th = el('th', key ? 'sortable' : null, label);
        if (key) {
          if (view.sort === key) { th.classList.add('sorted'); th.textContent += view.order === 'asc' ? ' ▲' : ' ▼'; }
          th.setAttribute('aria-sort', view.sort === key ? (view.order === 'asc' ? 'ascending' : 'descending') : 'none');
          th.title = 'Sort by ' + label.toLowerCase();
          th.addEventListener('click', () => {
            view.order = view.sort === key && view.order === 'asc' ? 'desc' : 'asc';
            view.sort = key;
            load(false).catch((e) => wrap.replaceChildren(errorBox(e, () => load(false))));
          });
        }
        head.append(th);
      }
      table.append(head);
      for (const f of view.items) {
        const tr = el('tr');
        const pathCell = el('td', 'path', f.path);
        if (qm.fileview) qm.fileview.linkPath(pathCell, f.path);
        tr.append(pathCell);
        tr.append(el('td', null, f.read && f.written ? 'read, write' : f.written ? 'write' : 'read'));
        tr.append(el('td', null, qm.clock.eventTime(f.first_read_time)));
        tr.append(el('td', null, qm.clock.eventTime(f.first_write_time)));
        tr.append(el('td', null, qm.clock.eventTime(f.last_write_time)));
        table.append(tr);
      }
      wrap.replaceChildren(table, moreButton(view.items.length, view.total, q ? ['matching file', 'matching files'] : ['file', 'files'], () => load(true)));
    };
    wrap.append(el('p', 'muted', 'Loading files…'));
    load(false).catch((e) => wrap.replaceChildren(errorBox(e, () => load(false))));
    return wrap;
  }

  async function focusedProcess(sid, focus) {
    const box = el('div', 'focus');
    try {
      const found = await qm.api('sessions/' + sid + '/processes' + qm.query({ ptgid: focus.ptgid, q: String(focus.pid), limit: 50 }));
      const p = found.items.find((x) => x.pid === focus.pid);
      if (!p) { box.append(el('p', 'muted', 'Process ' + focus.pid + ' was not recorded in this session.')); return box; }
      box.append(el('h4', null, 'Linked process'));
      const ul = el('ul', 'proc');
      const li = processNode(sid, p);
      ul.append(li);
      box.append(ul);
      if (p.files_read || p.files_written) li.append(fileTable(sid, p.pid, ''));
    } catch (e) {
      box.append(errorBox(e));
    }
    return box;
  }

  async function showSearch(sid, generation) {
    const box = $('trees');
    const q = $('search').value.trim();
    const writers = $('only-writers').checked;
    const status = $('search-state');
    const items = [];
    let total = 0;
    status.textContent = 'Searching…';
    status.hidden = false;
    box.setAttribute('aria-busy', 'true');
    const list = el('ul', 'proc results');
    const page = async () => {
      const answer = await qm.api('sessions/' + sid + '/processes' + qm.query({ q: q, writers: writers ? 1 : '', limit: kSearchPage, offset: items.length }));
      if (generation !== state.generation) return;
      for (const p of answer.items) {
        const where = el('div', 'where', 'in tree ' + p.ptgid + (p.ppid ? ' · parent pid ' + p.ppid : '') +
          (p.files_matched ? ' · ' + qm.plural(p.files_matched, 'matching file', 'matching files') : ''));
        const li = processNode(sid, p, where);
        if (q && p.files_matched) li.append(fileTable(sid, p.pid, q));
        list.append(li);
      }
      items.push(...answer.items);
      total = answer.total;
      footer.replaceWith(footer = moreButton(items.length, total, ['matching process', 'matching processes'], page));
    };
    let footer = el('div');
    try {
      await page();
    } catch (e) {
      if (generation === state.generation) { box.replaceChildren(errorBox(e, showSession)); status.hidden = true; box.removeAttribute('aria-busy'); }
      return;
    }
    if (generation !== state.generation) return;
    status.hidden = true;
    box.removeAttribute('aria-busy');
    if (!total) {
      box.replaceChildren(el('p', 'muted', 'Nothing matches ' + (q ? '"' + q + '"' : 'the filter') + ' in this session (searched every process and file on the server).'));
      return;
    }
    box.replaceChildren(list, footer);
  }

  // ---- comparison ---------------------------------------------------------------------------------
  function showComparePicker() {
    state.compare = state.compare || { a: null, b: null };
    ++state.generation; // a session view still loading must not draw over the comparison
    renderSessions();
    const box = $('trees');
    $('detail-head').replaceChildren(el('h3', null, 'Compare two runs'));
    const form = el('form', 'compare-form');
    const pick = (label, id, value) => {
      const l = el('label', null, label);
      const s = el('select');
      s.id = id;
      for (const x of state.sessions) {
        if (!x.process_records && !x.file_records) continue;
        const o = el('option', null, sessionName(x) + ' — ' + sessionWhen(x) + ' (session ' + x.sid + ')');
        o.value = x.sid;
        s.append(o);
      }
      if (value !== null) s.value = String(value);
      l.append(s);
      return l;
    };
    const withRecords = state.sessions.filter((x) => x.process_records || x.file_records);
    form.append(pick('Run A', 'compare-a', state.compare.a !== null ? state.compare.a : (withRecords[1] || withRecords[0] || {}).sid || null));
    form.append(pick('Run B', 'compare-b', state.compare.b !== null ? state.compare.b : (withRecords[0] || {}).sid || null));
    const go = el('button', null, 'Compare');
    go.type = 'submit';
    form.append(go);
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      state.compare = { a: Number($('compare-a').value), b: Number($('compare-b').value) };
      showCompare();
    });
    const result = el('div');
    result.id = 'compare-result';
    box.replaceChildren(form, result);
    if (withRecords.length < 2) result.append(el('p', 'muted', 'Two runs with records are needed to compare.'));
    return result;
  }

  async function showCompare() {
    writeHash();
    const { a, b } = state.compare;
    let result = $('compare-result');
    if (!result || Number($('compare-a').value) !== a || Number($('compare-b').value) !== b) result = showComparePicker();
    const generation = ++state.generation;
    result.replaceChildren(el('p', 'muted', 'Comparing…'));
    let diff;
    try {
      diff = await qm.api('compare' + qm.query({ a: a, b: b, limit: kComparePage }));
    } catch (e) {
      if (generation === state.generation) result.replaceChildren(errorBox(e, showCompare));
      return;
    }
    if (generation !== state.generation) return;
    const nameOf = (sid) => { const s = state.sessions.find((x) => x.sid === sid); return s ? sessionName(s) + ' (session ' + sid + ')' : 'session ' + sid; };
    result.replaceChildren();
    const users = (use) => {
      const parts = [];
      if (use.readers.length) parts.push('read by ' + use.readers.join(', '));
      if (use.writers.length) parts.push('written by ' + use.writers.join(', '));
      return parts.join('; ') || '–';
    };
    const sections = [
      ['programs_only_a', 'Programs only in A', (x) => el('li', 'mono', x)],
      ['programs_only_b', 'Programs only in B', (x) => el('li', 'mono', x)],
      ['files_only_a', 'Files only in A', (f) => { const li = el('li'); li.append(el('span', 'mono', f.path), el('span', 'muted', ' — ' + users(f.a))); return li; }],
      ['files_only_b', 'Files only in B', (f) => { const li = el('li'); li.append(el('span', 'mono', f.path), el('span', 'muted', ' — ' + users(f.b))); return li; }],
      ['files_changed', 'Files whose reader or writer changed', (f) => {
        const li = el('li');
        li.append(el('div', 'mono', f.path), el('div', 'muted', 'A: ' + users(f.a)), el('div', 'muted', 'B: ' + users(f.b)));
        return li;
      }],
    ];
    result.append(el('p', null, 'A: ' + nameOf(a) + ' · B: ' + nameOf(b)));
    for (const [key, title, item] of sections) {
      const section = el('section', 'diff');
      section.dataset.section = key;
      const data = diff[key];
      section.append(el('h4', null, title + ' (' + qm.count(data.total) + ')'));
      const ul = el('ul', 'diff-list');
      for (const x of data.items) ul.append(item(x));
      section.append(ul);
      let shown = data.items.length;
      const more = () => moreButton(shown, data.total, ['entry', 'entries'], async () => {
        const next = await qm.api('compare' + qm.query({ a: a, b: b, section: key, limit: kComparePage, offset: shown }));
        for (const x of next[key].items) ul.append(item(x));
        shown += next[key].items.length;
        footer.replaceWith(footer = more());
      });
      let footer = more();
      if (data.total) section.append(footer); else section.append(el('p', 'muted', 'None.'));
      result.append(section);
    }
  }

  // ---- wiring -------------------------------------------------------------------------------------
  let searchTimer = 0;
  $('search').addEventListener('input', () => {
    clearTimeout(searchTimer);
    // A search still on its way is for an older text: its answer must neither show nor end the
    // "Searching…" state.
    ++state.generation;
    $('search-state').textContent = 'Searching…';
    $('search-state').hidden = $('search').value.trim() === '' && !$('only-writers').checked;
    searchTimer = setTimeout(() => { state.focus = null; if (!state.compare) showSession(); }, 250);
  });
  $('only-writers').addEventListener('change', () => { state.focus = null; if (!state.compare) showSession(); });
  $('show-empty').addEventListener('change', loadSessions);
  $('refresh').addEventListener('click', refresh);
  $('compare').addEventListener('click', () => { showComparePicker(); writeHash(); });

  async function refresh() {
    await loadSessions();
    if (state.compare && state.compare.a !== null) showCompare();
    else if (state.compare) showComparePicker();
    else showSession();
  }

  function applyHash() {
    const h = readHash();
    qm.clock.setUtc(h.utc);
    $('search').value = h.q;
    $('only-writers').checked = h.writers;
    if (h.compare) {
      state.compare = { a: h.compare[0], b: h.compare[1] };
    } else {
      state.compare = null;
      if (h.sid !== null) state.sid = h.sid;
      state.focus = h.pid !== null ? { ptgid: h.ptgid, pid: h.pid } : null;
    }
  }

  window.addEventListener('hashchange', () => { applyHash(); refresh(); });

  return {
    // After sign-in: the view the address names, else the newest session with records.
    async start(me) {
      state.me = me;
      applyHash();
      await refresh();
    },
    refresh: refresh,
    // A run started or stopped in this window: show its session.
    async follow(sid, pattern) {
      if (pattern) patterns.set(sid, pattern);
      state.sid = sid;
      state.focus = null;
      state.compare = null;
      $('search').value = '';
      $('only-writers').checked = false;
      await refresh();
    },
    // While a run records, the list's counts are brought up to date without touching the view.
    async updateCounts() {
      await loadSessions();
      const s = state.sessions.find((x) => x.sid === state.sid);
      const head = $('detail-head').querySelector('span.muted');
      if (s && head && !state.compare) head.textContent = sessionWhen(s) + ' · ' + sessionCounts(s) + ' · session ' + s.sid;
    },
    rerender() { renderSessions(); refresh(); },
    linkParams: link,
  };
})();
