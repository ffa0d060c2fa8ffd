// The recorded activity: sessions, their process trees, search, file tables, export, links and
// the comparison of two runs. Everything is paged by the server; the page shows "X of Y" and asks
// for more on demand. The address (#session=...&process=...) keeps the view across a reload.
'use strict';

window.qm = window.qm || {};

qm.activity = (function () {
  const $ = (id) => document.getElementById(id);
  const el = qm.el;
  const kSessionsPage = 100, kTreesPage = 100, kProcessPage = 200, kFilePage = 200, kSearchPage = 100, kComparePage = 100;
  const kLiveEvery = 3000, kRecentGrowth = 15000;

  const state = {
    me: null,
    sessions: [],
    sessionsLoaded: 0, // of the list's pages; the selected session may be listed besides
    sessionsTotal: 0,
    sid: null,        // the selected session
    focus: null,      // {ptgid, pid} a link asked for
    compare: null,    // {a, b} while comparing
    generation: 0,    // bumped by each new view; replies to an older one are dropped
    recording: null,  // the sid this window records into while a run is on
    stopped: new Set(), // sids whose run this window stopped: no longer marked as recording
    grew: new Map(),  // sid -> page time its counts were last seen growing
    counts: new Map(), // sid -> process and file records last seen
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
    // File records are every read, write and closing write sent; a process's file table lists
    // each path once.
    return qm.plural(s.process_count, 'process', 'processes') + ' · ' + qm.plural(s.file_records, 'file record', 'file records');
  }
  // Records are arriving now: the run this window records, or a session whose counts grew lately.
  function recording(s) {
    if (state.recording !== null) return s.sid === state.recording;
    if (state.stopped.has(s.sid)) return false; // what still arrives after a Stop is its last flush
    const grew = state.grew.get(s.sid);
    return !!s.live && grew !== undefined && Date.now() - grew < kRecentGrowth;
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
  // Export links: the browser itself downloads the server's streamed answer to disk (nothing is held
  // in the page), and the link says so from the click on. The token rides in the link's query, as
  // the API allows, since a download cannot carry the Authorization header.
  function exportLinks(sid, ptgid) {
    const span = el('span', 'export');
    for (const format of ['jsonl', 'csv']) {
      const label = format === 'jsonl' ? 'JSON Lines' : 'CSV';
      const a = el('a', 'link small', label);
      a.href = '/tracker/api/sessions/' + sid + '/export' + qm.query({ format: format, ptgid: ptgid });
      a.download = 'quillmark-session-' + sid + (ptgid === undefined ? '' : '-tree-' + ptgid) + '.' + format;
      a.title = 'Download ' + (ptgid === undefined ? 'this session' : 'this tree') + ' as ' + label;
      a.dataset.format = format;
      a.addEventListener('click', () => {
        // The token is added at the click only, so it is never part of the page's markup.
        a.href = '/tracker/api/sessions/' + sid + '/export' + qm.query({ format: format, ptgid: ptgid, sessionToken: qm.token.get() });
        a.classList.add('downloading');
        a.textContent = label + ': download started';
        a.setAttribute('aria-live', 'polite');
        clearTimeout(a.timer);
        a.timer = setTimeout(() => {
          a.href = '/tracker/api/sessions/' + sid + '/export' + qm.query({ format: format, ptgid: ptgid });
          a.textContent = label;
          a.classList.remove('downloading');
        }, 8000);
      });
      if (span.childNodes.length) span.append(' ');
      span.append(a);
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
    // The web viewer's own sign-ins (os_type "web") record nothing: not listed while empty.
    state.sessions = answer.items.filter((s) => s.os_type !== 'web' || s.process_records || s.file_records || s.sid === state.sid);
    noteCounts(state.sessions);
    state.sessionsLoaded = answer.items.length;
    state.sessionsTotal = answer.total;
    // The selected session is listed even while it holds nothing yet (a run just started).
    if (state.sid !== null && !state.sessions.some((s) => s.sid === state.sid)) {
      try { state.sessions.unshift(await qm.api('sessions/' + state.sid)); } catch (e) { /* not ours, or gone */ }
    }
    if (state.sid === null && !state.compare && state.sessions.length) state.sid = state.sessions[0].sid;
    renderSessions();
  }

  // Sessions whose records grew since they were last read are taken as recording for a while.
  function noteCounts(sessions) {
    const now = Date.now();
    for (const s of sessions) {
      const count = Number(s.process_records || 0) + Number(s.file_records || 0);
      const before = state.counts.get(s.sid);
      if (before !== undefined && count > before) state.grew.set(s.sid, now);
      state.counts.set(s.sid, count);
    }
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
      if (recording(s)) head.append(el('span', 'live', '● recording'));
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

  // Narrow windows fold the session list away; choosing a session folds it.
  const narrow = window.matchMedia('(max-width: 900px)');
  const unfoldWhenWide = () => { $('session-fold').open = !narrow.matches; };
  if (narrow.addEventListener) narrow.addEventListener('change', unfoldWhenWide);
  unfoldWhenWide();

  function select(sid, focus) {
    if (narrow.matches) $('session-fold').open = false;
    state.sid = sid;
    state.focus = focus || null;
    state.compare = null;
    renderSessions();
    showSession();
  }

  // ---- keeping one's place ----------------------------------------------------------------------
  // What is open in the viewed session (trees, how far each is loaded, folded subtrees, open file
  // tables and their order, where each list is scrolled) and the page's scroll, kept in this tab's
  // storage: a Refresh, the clock switch and a reload come back to the same place.
  const place = (function () {
    const key = 'quillmark-place';
    let value = {};
    try { value = JSON.parse(sessionStorage.getItem(key) || '{}') || {}; } catch (e) { value = {}; }
    let timer = 0;
    const write = () => {
      clearTimeout(timer);
      value.y = window.scrollY;
      try { sessionStorage.setItem(key, JSON.stringify(value)); } catch (e) { /* kept for this page only */ }
    };
    const save = () => {
      clearTimeout(timer);
      timer = setTimeout(write, 150);
    };
    window.addEventListener('scroll', save, { passive: true });
    // A reload or a link followed within the wait above would lose the last change: written now.
    window.addEventListener('pagehide', write);
    return {
      // The place of one session's trees; another session starts afresh.
      trees(sid) {
        if (value.sid !== sid) value = { sid: sid, open: {}, y: 0 };
        return value.open;
      },
      // Reading another session's place leaves the kept one as it is; only a change replaces it.
      tree(sid, ptgid) { return value.sid === sid ? value.open[ptgid] || null : null; },
      setTree(sid, ptgid, t) { const open = this.trees(sid); if (t) open[ptgid] = t; else delete open[ptgid]; save(); },
      scrollY(sid) { return value.sid === sid ? value.y || 0 : 0; },
      // How many trees of the list were loaded.
      shown(sid) { return value.sid === sid ? value.shown || 0 : 0; },
      setShown(sid, n) { this.trees(sid); value.shown = n; save(); },
      save: save,
    };
  })();

  // ---- one session: trees, or search results ------------------------------------------------------
  function searching() { return $('search').value.trim() !== '' || $('only-writers').checked; }
  const views = new Set(); // the tree and result lists on the page, for the clock switch and live updates
  let treeList = null;     // {sid, element, shown, total, byPtgid, footer} of the session on show

  function detailHead(sid) {
    const s = state.sessions.find((x) => x.sid === sid);
    const head = $('detail-head');
    head.replaceChildren();
    if (s) {
      const h = el('h3', null, sessionName(s));
      h.id = 'viewed-name';
      head.append(h);
      if (recording(s)) head.append(el('span', 'live', '● recording'));
      head.append(el('span', 'muted summary', sessionWhen(s) + ' · ' + sessionCounts(s) + ' · session ' + sid));
    }
    const tools = el('span', 'tools');
    tools.append('Export ', exportLinks(sid));
    const permalink = el('a', 'link small', 'Link');
    permalink.href = link({ session: sid });
    permalink.title = 'A link that opens this session';
    tools.append(' · ', permalink);
    head.append(tools);
    $('viewing').textContent = s ? 'Viewing ' + sessionName(s) : 'Viewing session ' + sid;
  }

  async function showSession() {
    writeHash();
    const generation = ++state.generation;
    const sid = state.sid;
    const box = $('trees');
    for (const v of views) v.close();
    views.clear();
    treeList = null;
    if (sid === null) { if (!state.sessions.length) renderEmptyState(); return; }
    detailHead(sid);

    if (searching()) return showSearch(sid, generation);
    box.replaceChildren(el('p', 'muted', 'Loading…'));
    let trees;
    try {
      trees = await qm.api('sessions/' + sid + '/trees' + qm.query({ limit: Math.min(1000, Math.max(kTreesPage, place.shown(sid))) }));
    } catch (e) {
      if (generation === state.generation) box.replaceChildren(errorBox(e, showSession));
      return;
    }
    if (generation !== state.generation) return;
    box.replaceChildren();
    if (state.focus && state.focus.pid !== null) {
      const focused = await focusedProcess(sid, state.focus);
      if (generation !== state.generation) return;
      box.append(focused);
    }
    const list = el('div', 'tree-list');
    box.append(list);
    // The closures below work on this list only, never on a later one of another showing.
    const tl = treeList = { sid: sid, element: list, shown: 0, total: trees.total, byPtgid: new Map(), footer: el('div') };
    const restoring = [];
    const addTrees = (items, opening) => {
      for (const t of items) {
        if (tl.byPtgid.has(t.ptgid)) continue;
        const kept = place.tree(sid, t.ptgid);
        const open = !!kept || (opening && (trees.total <= 5 || (state.focus && state.focus.ptgid === t.ptgid)));
        const view = treeView(sid, t, open);
        tl.byPtgid.set(t.ptgid, view);
        list.append(view.element);
        if (view.loading) restoring.push(view.loading);
      }
      tl.shown += items.length;
    };
    addTrees(trees.items, true);
    const empty = el('p', 'muted no-trees', 'No processes recorded in this session yet.');
    if (!trees.total) box.append(empty);
    tl.empty = empty;
    tl.more = async () => {
      const next = await qm.api('sessions/' + sid + '/trees' + qm.query({ limit: kTreesPage, offset: tl.shown }));
      addTrees(next.items, false);
      tl.total = next.total;
      renderFooter();
      place.setShown(sid, tl.shown);
    };
    const renderFooter = () => {
      const footer = tl.total > tl.shown ? moreButton(tl.shown, tl.total, ['tree', 'trees'], tl.more) : el('div');
      tl.footer.replaceWith(footer);
      tl.footer = footer;
    };
    box.append(tl.footer);
    renderFooter();
    tl.addTrees = addTrees;
    tl.renderFooter = renderFooter;
    // Back to where the page was once the open trees are loaded again.
    const y = place.scrollY(sid);
    if (y) Promise.all(restoring).then(() => { if (generation === state.generation) window.scrollTo(0, y); });
  }

  // One tree: a header button (one tab stop) that opens a body with the tree's export, its
  // processes as a virtual list and a footer to load more.
  function treeView(sid, tree, open) {
    const section = el('section', 'tree');
    section.dataset.ptgid = tree.ptgid;
    const header = el('button', 'tree-head');
    header.type = 'button';
    header.setAttribute('aria-expanded', 'false');
    const body = el('div', 'tree-body');
    body.hidden = true;
    body.id = 'tree-body-' + sid + '-' + tree.ptgid;
    header.setAttribute('aria-controls', body.id);
    section.append(header, body);
    const view = { element: section, tree: tree, loading: null, data: null };
    const drawHeader = () => {
      header.replaceChildren(el('span', 'twisty', header.getAttribute('aria-expanded') === 'true' ? '▾' : '▸'),
        el('b', null, tree.root_pname || '(root not recorded)'),
        el('span', 'pid', ' tree ' + tree.ptgid + ' · ' + qm.plural(tree.process_count, 'process', 'processes') + ' · ' +
          qm.clock.eventTime(tree.first_event_time) + ' – ' + qm.clock.eventTime(tree.last_event_time)));
    };
    const setOpen = (value) => {
      header.setAttribute('aria-expanded', value ? 'true' : 'false');
      body.hidden = !value;
      drawHeader();
      if (value && !view.data) {
        view.data = processList(sid, tree, body);
        view.loading = view.data.ready;
      } else if (value) {
        view.data.list.draw();
      }
      if (view.data) view.data.remember(value);
    };
    header.addEventListener('click', () => setOpen(header.getAttribute('aria-expanded') !== 'true'));
    view.update = (t) => { Object.assign(tree, t); drawHeader(); if (view.data) view.data.live(); };
    view.redrawHeader = drawHeader;
    drawHeader();
    if (open) setOpen(true);
    return view;
  }

  // The processes of one tree, loaded a page at a time and shown as a folding hierarchy drawn by a
  // virtual list; "Load more" appends.
  function processList(sid, tree, body) {
    const kept = place.tree(sid, tree.ptgid) || {};
    const data = {
      processes: [], byPid: new Map(), total: tree.process_count || 0,
      collapsed: new Set(kept.collapsed || []),
      files: new Map(), // pid -> its open file table
    };
    const rows = new Map(); // pid -> the row drawn for it last
    const exportBar = el('div', 'tree-tools');
    exportBar.append('Export this tree ', exportLinks(sid, tree.ptgid));
    const list = new qm.VirtualList({
      label: 'Processes of tree ' + tree.ptgid + ' (' + (tree.root_pname || 'root not recorded') + ')',
      estimate: 64,
      key: (row) => row.p.pid,
      render: (row) => processRow(sid, row, { toggle: () => toggle(row), files: () => files(row.p) }),
      onEnter: (row) => files(row.p),
      onExpand: (row, open) => {
        if (!row.kids) return false;
        if (open === data.collapsed.has(row.p.pid)) toggle(row);
        return true;
      },
    });
    let footer = el('div', 'more');
    body.replaceChildren(exportBar, list.element, footer);
    const view = { list: list, close() {}, redraw() { for (const t of data.files.values()) t.redraw(); list.redraw(); } };
    views.add(view);

    const remember = (open) => {
      place.setTree(sid, tree.ptgid, open === false ? null : {
        loaded: data.processes.length, collapsed: [...data.collapsed], files: [...data.files.keys()],
        scroll: list.scrollTop,
      });
    };
    list.element.addEventListener('scroll', () => { clearTimeout(data.scrollTimer); data.scrollTimer = setTimeout(remember, 200); }, { passive: true });

    function files(p) {
      if (!p.files_read && !p.files_written) return;
      if (data.files.has(p.pid)) data.files.delete(p.pid);
      else data.files.set(p.pid, fileTable(sid, p.pid, '', () => list.remeasure()));
      rows.delete(p.pid);
      rebuild();
      remember();
    }
    function toggle(row) {
      if (data.collapsed.has(row.p.pid)) data.collapsed.delete(row.p.pid); else data.collapsed.add(row.p.pid);
      rebuild();
      remember();
    }

    // The loaded processes in tree order (parents before their children, depth first), folded
    // subtrees left out; built without recursion, so no depth of nesting is cut. A process whose
    // parent is not loaded (yet) shows at the top.
    function rebuild() {
      const children = new Map();
      const tops = [];
      for (const p of data.processes) {
        if (p.pid !== tree.ptgid && p.ppid !== p.pid && data.byPid.has(p.ppid)) {
          if (!children.has(p.ppid)) children.set(p.ppid, []);
          children.get(p.ppid).push(p);
        } else {
          tops.push(p);
        }
      }
      const out = [];
      const stack = [];
      for (let i = tops.length - 1; i >= 0; --i) stack.push([tops[i], 0]);
      const done = new Set();
      while (stack.length) {
        const [p, depth] = stack.pop();
        if (done.has(p.pid)) continue;
        done.add(p.pid);
        const kids = children.get(p.pid) || [];
        const folded = data.collapsed.has(p.pid);
        let row = rows.get(p.pid);
        if (!row || row.p !== p || row.depth !== depth || row.kids !== kids.length || row.folded !== folded) {
          row = { p: p, depth: depth, kids: kids.length, folded: folded, table: data.files.get(p.pid) || null };
          rows.set(p.pid, row);
        }
        out.push(row);
        if (!folded) for (let i = kids.length - 1; i >= 0; --i) stack.push([kids[i], depth + 1]);
      }
      list.setItems(out);
    }

    function drawFooter() {
      const next = moreButton(data.processes.length, data.total, ['process', 'processes'], () => page(kProcessPage));
      footer.replaceWith(next);
      footer = next;
    }

    function take(items) {
      for (const p of items) {
        const old = data.byPid.get(p.pid);
        if (old) data.processes[data.processes.indexOf(old)] = p;
        else data.processes.push(p);
        data.byPid.set(p.pid, p);
      }
    }

    async function page(count) {
      let want = count;
      while (want > 0) {
        const limit = Math.min(1000, want);
        const answer = await qm.api('sessions/' + sid + '/trees/' + tree.ptgid + qm.query({ limit: limit, offset: data.processes.length }));
        take(answer.items);
        data.total = answer.total;
        want -= limit;
        if (answer.items.length < limit) break;
      }
      rebuild();
      drawFooter();
      remember();
    }

    // A recording session: the processes already shown are read again (their ends and file counts
    // change) while there are few, and the new ones are appended; the rows and the scroll stay.
    let liveBusy = false;
    view.live = data.live = async () => {
      if (liveBusy) return;
      liveBusy = true;
      try {
        const loaded = data.processes.length;
        const atEnd = loaded >= data.total;
        if (loaded && loaded <= 800) {
          const answer = await qm.api('sessions/' + sid + '/trees/' + tree.ptgid + qm.query({ limit: atEnd ? Math.min(1000, loaded + kProcessPage) : loaded, offset: 0 }));
          take(answer.items);
          data.total = answer.total;
        } else if (atEnd) {
          const answer = await qm.api('sessions/' + sid + '/trees/' + tree.ptgid + qm.query({ limit: kProcessPage, offset: loaded }));
          take(answer.items);
          data.total = answer.total;
        } else {
          data.total = tree.process_count;
        }
        rebuild();
        drawFooter();
      } catch (e) { /* the next tick tries again */ } finally { liveBusy = false; }
    };

    const restore = async () => {
      body.setAttribute('aria-busy', 'true');
      try {
        await page(Math.max(kProcessPage, kept.loaded || 0));
        for (const pid of kept.files || []) {
          const p = data.byPid.get(pid);
          if (p && !data.files.has(pid)) data.files.set(pid, fileTable(sid, pid, '', () => list.remeasure()));
        }
        if (kept.files && kept.files.length) { rows.clear(); rebuild(); }
        if (kept.scroll) list.setScrollTop(kept.scroll);
      } catch (e) {
        body.replaceChildren(errorBox(e, () => { body.replaceChildren(exportBar, list.element, footer); restore(); }));
      } finally {
        body.removeAttribute('aria-busy');
      }
    };
    return { list: list, ready: restore(), remember: remember, live: () => data.live() };
  }

  // One process as a row: its name, pid and link, what it ran, when, and its files (a table that
  // opens inside the row). Its controls are reached through the list's keys, not Tab.
  function processRow(sid, row, actions, extra) {
    const p = row.p;
    const li = el('div', 'node');
    li.dataset.pid = p.pid;
    li.setAttribute('aria-level', String(row.depth + 1));
    if (row.kids) li.setAttribute('aria-expanded', row.folded ? 'false' : 'true');
    // Deep chains stay readable: the indentation stops growing after 24 levels.
    li.style.paddingLeft = (Math.min(row.depth, 24) * 16 + 4) + 'px';
    const head = el('div', 'row');
    const twisty = el('span', 'twisty', row.kids ? (row.folded ? '▸' : '▾') : '');
    if (row.kids) {
      twisty.title = row.folded ? 'Show the ' + qm.plural(row.kids, 'child', 'children') : 'Fold the children';
      twisty.addEventListener('click', (ev) => { ev.stopPropagation(); actions.toggle(); });
    }
    head.append(twisty);
    head.append(el('span', 'name', p.pname || '(unnamed)'));
    head.append(el('span', 'pid', 'pid ' + p.pid + (p.uid ? ' · ' + p.uid : '') + (row.depth > 24 ? ' · level ' + (row.depth + 1) : '')));
    const a = el('a', 'link small permalink', 'link');
    a.href = link({ session: sid, tree: p.ptgid, process: p.pid });
    a.title = 'A link that opens this process';
    a.tabIndex = -1;
    if (p.executable && p.executable !== p.pname) head.append(el('span', 'exe', p.executable));
    head.append(a);
    li.append(head);
    if (extra) li.append(extra);
    if (p.cmdline) li.append(el('div', 'cmd', p.cmdline));
    const counts = el('div', 'counts');
    counts.append(el('span', 'times', 'started ' + qm.clock.eventTime(p.exec && p.exec.event_time) + ' · ended ' + qm.clock.eventTime(p.exit && p.exit.event_time)),
      ' · files: ' + qm.count(p.files_read) + ' read, ' + qm.count(p.files_written) + ' written ');
    if (p.files_read || p.files_written) {
      const btn = el('button', 'link', row.table ? 'hide files' : 'files');
      btn.type = 'button';
      btn.tabIndex = -1;
      btn.setAttribute('aria-expanded', row.table ? 'true' : 'false');
      btn.addEventListener('click', (ev) => { ev.stopPropagation(); actions.files(); });
      counts.append(btn);
    }
    li.append(counts);
    if (row.table) li.append(row.table);
    return li;
  }

  // A process's files, sorted by the server on the column chosen (header buttons), paged.
  // onResize: called when the table's height may have changed.
  function fileTable(sid, pid, q, onResize) {
    const wrap = el('div', 'file-table');
    const resized = () => { if (onResize) onResize(); };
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
    const failed = (e) => { wrap.replaceChildren(errorBox(e, () => load(false).catch(failed))); resized(); };
    const render = () => {
      const focused = wrap.contains(document.activeElement) ? document.activeElement.dataset.sort : null;
      const table = el('table', 'files');
      table.append(el('caption', 'visually-hidden', 'Files of process ' + pid));
      const head = el('tr');
      for (const [key, label] of columns) {
        const th = el('th');
        th.scope = 'col';
        if (key) {
          const b = el('button', 'sort', label + (view.sort === key ? (view.order === 'asc' ? ' ▲' : ' ▼') : ''));
          b.type = 'button';
          b.dataset.sort = key;
          b.title = 'Sort by ' + label.toLowerCase();
          if (view.sort === key) th.classList.add('sorted');
          th.setAttribute('aria-sort', view.sort === key ? (view.order === 'asc' ? 'ascending' : 'descending') : 'none');
          b.addEventListener('click', () => {
            view.order = view.sort === key && view.order === 'asc' ? 'desc' : 'asc';
            view.sort = key;
            load(false).catch(failed);
          });
          th.append(b);
        } else {
          th.textContent = label;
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
      const scroller = el('div', 'table-scroll');
      scroller.append(table);
      wrap.replaceChildren(scroller, moreButton(view.items.length, view.total, q ? ['matching file', 'matching files'] : ['file', 'files'], () => load(true)));
      if (focused) { const b = wrap.querySelector('button[data-sort="' + focused + '"]'); if (b) b.focus(); }
      resized();
    };
    wrap.redraw = render;
    wrap.append(el('p', 'muted', 'Loading files…'));
    load(false).catch(failed);
    return wrap;
  }

  async function focusedProcess(sid, focus) {
    const box = el('div', 'focus');
    try {
      const found = await qm.api('sessions/' + sid + '/processes' + qm.query({ ptgid: focus.ptgid, q: String(focus.pid), limit: 50 }));
      const p = found.items.find((x) => x.pid === focus.pid);
      if (!p) { box.append(el('p', 'muted', 'Process ' + focus.pid + ' was not recorded in this session.')); return box; }
      box.append(el('h4', null, 'Linked process'));
      const table = p.files_read || p.files_written ? fileTable(sid, p.pid, '') : null;
      const node = processRow(sid, { p: p, depth: 0, kids: 0, folded: false, table: table }, { toggle() {}, files() {} });
      node.querySelector('.counts button')?.remove();
      node.removeAttribute('aria-level');
      box.append(node);
    } catch (e) {
      box.append(errorBox(e));
    }
    return box;
  }

  // Matching processes, a page per request (their matching files open on demand), in a virtual list.
  async function showSearch(sid, generation) {
    const box = $('trees');
    const q = $('search').value.trim();
    const writers = $('only-writers').checked;
    const status = $('search-state');
    const items = [];
    const tables = new Map();
    let total = 0;
    status.textContent = 'Searching…';
    status.hidden = false;
    box.setAttribute('aria-busy', 'true');
    const rows = new Map();
    const rowOf = (p) => {
      let row = rows.get(p.pid);
      if (!row || row.table !== (tables.get(p.pid) || null)) {
        row = { p: p, depth: 0, kids: 0, folded: false, table: tables.get(p.pid) || null };
        rows.set(p.pid, row);
      }
      return row;
    };
    const files = (p) => {
      if (!p.files_read && !p.files_written) return;
      if (tables.has(p.pid)) tables.delete(p.pid);
      else tables.set(p.pid, fileTable(sid, p.pid, p.files_matched ? q : '', () => list.remeasure()));
      list.setItems(items.map(rowOf));
    };
    const list = new qm.VirtualList({
      label: 'Matching processes',
      estimate: 96,
      key: (row) => row.p.pid,
      render: (row) => {
        const p = row.p;
        const where = el('div', 'where', 'in tree ' + p.ptgid + (p.ppid ? ' · parent pid ' + p.ppid : '') +
          (p.files_matched ? ' · ' + qm.plural(p.files_matched, 'matching file', 'matching files') : ''));
        return processRow(sid, row, { toggle() {}, files: () => files(p) }, where);
      },
      onEnter: (row) => files(row.p),
    });
    list.element.classList.add('results');
    const view = { redraw() { for (const t of tables.values()) t.redraw(); list.redraw(); }, close() {} };
    views.add(view);
    let footer = el('div');
    const page = async () => {
      const answer = await qm.api('sessions/' + sid + '/processes' + qm.query({ q: q, writers: writers ? 1 : '', limit: kSearchPage, offset: items.length }));
      if (generation !== state.generation) return;
      items.push(...answer.items);
      total = answer.total;
      list.setItems(items.map(rowOf));
      const next = moreButton(items.length, total, ['matching process', 'matching processes'], page);
      footer.replaceWith(next);
      footer = next;
    };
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
    box.replaceChildren(list.element, footer);
    list.draw();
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

  // ---- following a recording session ------------------------------------------------------------
  // Every few seconds while the viewed session records: its counts, its list of trees and the open
  // trees are read again and what is new is added where it belongs; nothing already shown is
  // redrawn, so open trees, file tables and scroll positions stay.
  let liveBusy = false;
  async function liveTick(force) {
    if (liveBusy || !qm.token.get() || state.compare || state.sid === null) return;
    const sid = state.sid;
    const s = state.sessions.find((x) => x.sid === sid);
    if (!force && state.recording !== sid && !(s && s.live)) return;
    liveBusy = true;
    try {
      const fresh = await qm.api('sessions/' + sid);
      if (sid !== state.sid || state.compare) return;
      const wasRecording = s ? recording(s) : false;
      const before = state.counts.get(sid);
      noteCounts([fresh]);
      const i = state.sessions.findIndex((x) => x.sid === sid);
      if (i >= 0) state.sessions[i] = fresh; else state.sessions.unshift(fresh);
      if (before !== state.counts.get(sid) || wasRecording !== recording(fresh)) { renderSessions(); detailHead(sid); }
      const count = state.counts.get(sid);
      if (searching() || !treeList || treeList.sid !== sid || treeList.seen === count) return;
      const tl = treeList;
      const trees = await qm.api('sessions/' + sid + '/trees' + qm.query({ limit: Math.min(1000, Math.max(kTreesPage, tl.shown)) }));
      if (treeList !== tl) return; // the view was drawn anew meanwhile
      const fresh_trees = [];
      for (const t of trees.items) {
        const view = tl.byPtgid.get(t.ptgid);
        if (!view) fresh_trees.push(t);
        else if (view.tree.process_count !== t.process_count || view.tree.last_event_time !== t.last_event_time) view.update(t);
      }
      if (fresh_trees.length) tl.addTrees(fresh_trees, false);
      tl.total = trees.total;
      if (trees.total) tl.empty.remove();
      tl.renderFooter();
      tl.seen = count;
    } catch (e) {
      /* the next tick tries again; a 401 has signed the page out */
    } finally {
      liveBusy = false;
    }
  }
  setInterval(() => liveTick(false), kLiveEvery);
  // The mark of a session that stopped growing ends without a reload.
  setInterval(() => {
    if (!state.compare && state.sessions.some((s) => s.live && state.grew.has(s.sid))) {
      renderSessions();
      if (state.sid !== null && treeList) {
        const mark = $('detail-head').querySelector('.live');
        const s = state.sessions.find((x) => x.sid === state.sid);
        if (s && !!mark !== recording(s)) detailHead(state.sid);
      }
    }
  }, 5000);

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

  // The page writes its own address (replaceState, which fires no hashchange); a link followed
  // or an address typed in does.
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
      const same = state.sid === sid && !state.compare && !searching();
      state.sid = sid;
      state.focus = null;
      state.compare = null;
      $('search').value = '';
      $('only-writers').checked = false;
      // Already on show: brought up to date in place.
      if (same && treeList && treeList.sid === sid) { treeList.seen = undefined; await liveTick(true); return; }
      await refresh();
    },
    // The sid this window records into (null once the run stopped): its view follows the run.
    setRecording(sid) {
      if (sid === null && state.recording !== null) state.stopped.add(state.recording);
      if (sid !== null) state.stopped.delete(sid);
      state.recording = sid;
      renderSessions();
      if (state.sid !== null && !state.compare && treeList) detailHead(state.sid);
      if (sid !== null) liveTick(true);
    },
    // The clock changed: every time on the page is written again where it stands.
    rerender() {
      renderSessions();
      if (state.compare) { refresh(); return; }
      if (state.sid !== null) detailHead(state.sid);
      if (treeList) for (const v of treeList.byPtgid.values()) v.redrawHeader();
      for (const v of views) v.redraw();
      const focus = $('trees').querySelector('.focus');
      if (focus) showSession();
    },
    linkParams: link,
  };
})();
