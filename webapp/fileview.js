// The file view: who read or wrote a path, or any path under a folder, in the session being
// viewed, with first-read / first-write / last-write times, paged by the server's cursor. Any
// element marked by qm.fileview.linkPath opens it (click, Enter or Space).
'use strict';

window.qm = window.qm || {};

qm.fileview = (function () {
  const el = qm.el;
  const kPage = 200;
  let section = null;
  let generation = 0;

  function sessionInView() {
    const sid = new URLSearchParams(location.hash.replace(/^#/, '')).get('session');
    return sid !== null && /^-?\d+$/.test(sid) ? Number(sid) : null;
  }

  // The folders a path lies in, outermost first, each with its final separator.
  function folders(path) {
    const sep = path.includes('/') || !path.includes('\\') ? '/' : '\\';
    const out = [];
    for (let at = path.indexOf(sep); at >= 0 && at < path.length - 1; at = path.indexOf(sep, at + 1)) {
      out.push(path.slice(0, at + 1));
    }
    return out;
  }

  function container() {
    if (section && section.isConnected) return section;
    section = el('section', 'card fileview');
    section.id = 'fileview';
    section.setAttribute('aria-label', 'File view');
    const anchor = document.getElementById('activity');
    if (anchor) anchor.after(section); else document.body.append(section);
    return section;
  }

  function close() {
    ++generation;
    if (section) section.remove();
    section = null;
  }

  function processLink(sid, use) {
    const a = el('a', 'mono', use.pid + (use.pname ? ' ' + use.pname : ''));
    a.href = qm.activity && qm.activity.linkParams
      ? qm.activity.linkParams({ session: sid, tree: use.ptgid, process: use.pid })
      : '#session=' + sid + '&process=' + use.pid;
    a.title = use.executable || use.pname || '';
    return a;
  }

  // Shows who touched `target` ({path} or {folder}) in session `sid`.
  async function open(sid, target) {
    if (sid === null || sid === undefined) return;
    const mine = ++generation;
    const box = container();
    const folder = target.folder !== undefined;
    const name = folder ? target.folder : target.path;
    const head = el('div', 'heading');
    head.append(el('h2', null, folder ? 'Who touched files under ' : 'Who touched '), el('span', 'mono', name));
    const closeButton = el('button', 'link', 'Close');
    closeButton.type = 'button';
    closeButton.addEventListener('click', close);
    head.append(closeButton);
    const crumbs = el('p', 'crumbs muted', 'Folders: ');
    for (const f of folders(name)) {
      const b = el('button', 'link mono', f);
      b.type = 'button';
      b.addEventListener('click', () => open(sid, { folder: f }));
      crumbs.append(b);
    }
    const table = el('table', 'files');
    const header = el('tr');
    for (const label of (folder ? ['Path'] : []).concat(['Process', 'Access', 'First read', 'First write', 'Last write'])) {
      header.append(el('th', null, label));
    }
    table.append(header);
    const foot = el('p', 'muted', 'Loading…');
    foot.setAttribute('role', 'status');
    box.replaceChildren(head, crumbs, table, foot);
    let rows = 0;
    const load = async (after) => {
      const answer = await qm.api('sessions/' + sid + '/files' +
        qm.query(Object.assign({ limit: kPage, after: after }, folder ? { folder: name } : { path: name })));
      if (mine !== generation) return;
      for (const use of answer.items) {
        const tr = el('tr');
        if (folder) {
          const cell = el('td', 'path', use.path);
          linkPath(cell, use.path);
          tr.append(cell);
        }
        const who = el('td');
        who.append(processLink(sid, use));
        tr.append(who);
        tr.append(el('td', null, use.read && use.written ? 'read, write' : use.written ? 'write' : 'read'));
        for (const t of [use.first_read_time, use.first_write_time, use.last_write_time]) {
          tr.append(el('td', null, qm.clock ? qm.clock.eventTime(t) : (t || '')));
        }
        table.append(tr);
        ++rows;
      }
      const more = el('button', 'link', 'Load more');
      more.type = 'button';
      more.addEventListener('click', () => {
        more.disabled = true;
        load(answer.next).catch((e) => { foot.textContent = e.message; });
      });
      foot.replaceChildren(rows ? qm.plural(rows, 'use', 'uses') + ' shown' + (answer.next ? '' : ' (all)')
        : 'No process of this session read or wrote ' + (folder ? 'a file under it.' : 'it.'));
      if (answer.next) foot.append(' ', more);
    };
    try {
      await load(undefined);
    } catch (e) {
      if (mine === generation) foot.textContent = e.message;
    }
    box.scrollIntoView({ block: 'nearest' });
  }

  // Makes `element` (showing `path`) open the file view of the session in view.
  function linkPath(element, path) {
    element.dataset.path = path;
    element.classList.add('path-link');
    element.setAttribute('role', 'link');
    element.tabIndex = 0;
    element.title = 'Who read or wrote this file';
  }

  function activate(ev) {
    const target = ev.target.closest ? ev.target.closest('[data-path]') : null;
    if (!target) return;
    if (ev.type === 'keydown' && ev.key !== 'Enter' && ev.key !== ' ') return;
    ev.preventDefault();
    open(sessionInView(), { path: target.dataset.path });
  }
  document.addEventListener('click', activate);
  document.addEventListener('keydown', activate);

  return { open: open, close: close, linkPath: linkPath };
})();
