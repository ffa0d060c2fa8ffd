// The timeline of a run, drawn as SVG from the server's timeline query: file activity as a
// histogram over time, and the processes as bars from their start to their exit (pages of them,
// more on demand). A bar opens its process in the activity view.
'use strict';

window.qm = window.qm || {};

qm.timeline = (function () {
  const el = qm.el;
  const kBuckets = 200, kBars = 200;
  const kWidth = 1000, kHistogram = 80, kRow = 6, kLeft = 4;
  const svgNs = 'http://www.w3.org/2000/svg';
  let section = null;
  let generation = 0;

  function sessionInView() {
    const sid = new URLSearchParams(location.hash.replace(/^#/, '')).get('session');
    return sid !== null && /^-?\d+$/.test(sid) ? Number(sid) : null;
  }

  // Milliseconds since 1970 of a record's time text (read as UTC, as the server buckets it).
  function millis(text) {
    if (!text) return null;
    const m = /^(\d{4}-\d\d-\d\d)[T ](\d\d:\d\d:\d\d)(\.\d+)?/.exec(text);
    if (!m) return null;
    return Date.parse(m[1] + 'T' + m[2] + 'Z') + (m[3] ? Math.floor(Number(m[3]) * 1000) : 0);
  }
  function secondText(ms) { return new Date(ms).toISOString().slice(0, 19); }

  function svg(tag, attrs) {
    const e = document.createElementNS(svgNs, tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
    return e;
  }

  function close() {
    ++generation;
    if (section) section.remove();
    section = null;
  }

  async function show(sid) {
    if (sid === null || sid === undefined) return;
    const mine = ++generation;
    if (!section || !section.isConnected) {
      section = el('section', 'card timeline');
      section.id = 'timeline-view';
      section.setAttribute('aria-label', 'Timeline');
      const anchor = document.getElementById('activity');
      if (anchor) anchor.after(section); else document.body.append(section);
    }
    const head = el('div', 'heading');
    head.append(el('h2', null, 'Timeline of session ' + sid));
    const closeButton = el('button', 'link', 'Close');
    closeButton.type = 'button';
    closeButton.addEventListener('click', close);
    head.append(closeButton);
    const status = el('p', 'muted', 'Loading…');
    status.setAttribute('role', 'status');
    section.replaceChildren(head, status);
    try {
      const session = await qm.api('sessions/' + sid);
      const first = millis(session.first_event_time), last = millis(session.last_event_time);
      if (mine !== generation) return;
      if (first === null || last === null) { status.textContent = 'Nothing with a time was recorded in this session.'; return; }
      const span = { from: first - first % 1000, to: Math.max(last, first + 1000) };
      const answer = await qm.api('sessions/' + sid + '/timeline' + qm.query({
        from: secondText(span.from), to: secondText(span.to), buckets: kBuckets, limit: kBars }));
      if (mine !== generation) return;
      draw(sid, span, answer, status, mine);
    } catch (e) {
      if (mine === generation) status.textContent = e.message;
    }
  }

  function draw(sid, span, answer, status, mine) {
    const x = (ms) => kLeft + ((ms - span.from) / (span.to - span.from)) * (kWidth - 2 * kLeft);
    const picture = svg('svg', { viewBox: '0 0 ' + kWidth + ' ' + kHistogram, width: '100%', role: 'img' });
    picture.classList.add('timeline-chart');
    picture.append(svg('title'));
    picture.firstChild.textContent = 'File activity and processes over time';
    // The histogram: reads below writes, scaled to the busiest bucket.
    const a = answer.activity;
    const from = millis(a.from);
    let max = 1;
    for (const [r, w] of a.buckets) max = Math.max(max, r + w);
    const bars = svg('g', { class: 'activity' });
    a.buckets.forEach(([reads, writes], i) => {
      if (!reads && !writes) return;
      const x0 = x(from + i * a.bucket_seconds * 1000), x1 = x(from + (i + 1) * a.bucket_seconds * 1000);
      const w = Math.max(1, x1 - x0 - 0.5);
      const hr = (reads / max) * (kHistogram - 12), hw = (writes / max) * (kHistogram - 12);
      const tip = qm.plural(reads, 'read', 'reads') + ', ' + qm.plural(writes, 'write', 'writes') + ' from ' +
        secondText(from + i * a.bucket_seconds * 1000);
      for (const [h, y, cls] of [[hr, kHistogram - hr, 'reads'], [hw, kHistogram - hr - hw, 'writes']]) {
        if (h <= 0) continue;
        const rect = svg('rect', { x: x0, y: y, width: w, height: h, class: cls, fill: cls === 'reads' ? '#2f6fde' : '#d9730d' });
        rect.append(svg('title'));
        rect.firstChild.textContent = tip;
        bars.append(rect);
      }
    });
    picture.append(bars);
    const rows = svg('g', { class: 'processes' });
    picture.append(rows);
    // The span's two ends under the bars, in the page's clock.
    const axis = svg('g', { class: 'axis', 'font-size': 10, fill: '#4b5563' });
    for (const [ms, anchor, at] of [[span.from, 'start', kLeft], [span.to, 'end', kWidth - kLeft]]) {
      const label = svg('text', { x: at, y: 0, 'text-anchor': anchor });
      const text = new Date(ms).toISOString().replace('Z', '');
      label.textContent = qm.clock ? qm.clock.eventTime(text + 'Z') : text;
      axis.append(label);
    }
    picture.append(axis);
    let count = 0;
    const more = el('button', 'link', 'More processes');
    more.type = 'button';
    const addBars = (page) => {
      for (const p of page.items) {
        const start = millis(p.start), end = millis(p.end);
        const x0 = x(start === null ? span.from : start), x1 = x(end === null ? span.to : end);
        const rect = svg('rect', { x: x0, y: kHistogram + 6 + count * kRow, width: Math.max(2, x1 - x0),
          height: kRow - 1, fill: end === null ? '#9aa5b8' : '#3a8d5c', tabindex: 0, role: 'link' });
        rect.classList.add('bar');
        rect.dataset.pid = p.pid;
        rect.append(svg('title'));
        rect.firstChild.textContent = p.pid + ' ' + p.pname + ' · ' + (p.start || '?') + ' → ' + (p.end || 'still running or not seen');
        const go = () => {
          location.hash = qm.activity && qm.activity.linkParams
            ? qm.activity.linkParams({ session: sid, tree: p.ptgid, process: p.pid })
            : '#session=' + sid + '&process=' + p.pid;
        };
        rect.addEventListener('click', go);
        rect.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); go(); } });
        rows.append(rect);
        ++count;
      }
      const height = kHistogram + 10 + count * kRow;
      picture.setAttribute('viewBox', '0 0 ' + kWidth + ' ' + (height + 14));
      axis.setAttribute('transform', 'translate(0 ' + (height + 11) + ')');
      status.textContent = qm.plural(count, 'process', 'processes') + ' of ' + qm.count(page.total) + ' drawn · ' +
        'histogram: ' + qm.plural(a.buckets.length, 'bucket', 'buckets') + ' of ' + qm.plural(a.bucket_seconds, 'second', 'seconds');
      more.hidden = !page.next;
      more.onclick = () => {
        more.disabled = true;
        qm.api('sessions/' + sid + '/timeline' + qm.query({ buckets: 1, limit: kBars, after: page.next }))
          .then((next) => { if (mine === generation) { more.disabled = false; addBars(next.processes); } })
          .catch((e) => { status.textContent = e.message; });
      };
    };
    section.append(picture, more);
    addBars(answer.processes);
  }

  // A "Timeline" button beside the activity view's other tools; it shows the session in view.
  (function addButton() {
    const beside = document.getElementById('compare');
    if (!beside) return;
    const button = el('button', 'link', 'Timeline');
    button.type = 'button';
    button.id = 'timeline';
    button.addEventListener('click', () => show(sessionInView()));
    beside.before(button);
  })();

  return { show: show, close: close };
})();
