// A scrolling list that draws only the rows in and near its visible part, so a tree of tens of
// thousands of processes costs the page no more than the screenful it shows. Rows may differ in
// height (a wrapped command line, an open file table): each drawn row's height comes from a
// ResizeObserver and is kept, rows never drawn count with the estimate. The list reads no layout
// itself (its scroll position and height come from events), so drawing never forces one.
//
// The list is one tab stop (role "tree"): the arrow keys move the active row, which is named by
// aria-activedescendant and scrolled into view; Enter, Right and Left go to the owner's handlers.
'use strict';

window.qm = window.qm || {};

qm.VirtualList = class {
  // opts: label (the list's accessible name), estimate (px of a row never drawn), key(item),
  // render(item, index) -> element, onEnter(item), onExpand(item, open) -> handled (bool).
  constructor(opts) {
    this.opts = opts;
    this.items = [];
    this.heights = new Map(); // key -> measured px
    this.tops = [0];
    this.drawn = new Map(); // key -> {el, item}
    this.active = -1;
    this.scheduled = false;
    this.scrollTop = 0;
    this.viewHeight = 600; // until the list is laid out
    this.sizes = new ResizeObserver((entries) => this.resized(entries));
    this.element = qm.el('div', 'vlist');
    this.element.setAttribute('role', 'tree');
    this.element.setAttribute('aria-label', opts.label);
    this.element.tabIndex = 0;
    this.inner = qm.el('div', 'vlist-inner');
    this.element.append(this.inner);
    this.element.addEventListener('scroll', () => { this.scrollTop = this.element.scrollTop; this.schedule(); }, { passive: true });
    new ResizeObserver((entries) => {
      const h = entries[entries.length - 1].contentRect.height;
      if (h > 0 && h !== this.viewHeight) { this.viewHeight = h; this.schedule(); }
    }).observe(this.element);
    this.element.addEventListener('keydown', (ev) => this.key(ev));
    this.element.addEventListener('focus', () => {
      if (this.active < 0 && this.items.length) this.activate(this.firstDrawn());
    });
    this.element.addEventListener('click', (ev) => {
      const row = ev.target.closest('.vrow');
      if (row && this.element.contains(row)) this.activate(Number(row.dataset.index), false);
    });
  }

  // New rows (the whole list, in order); rows already drawn are kept when their item is the same.
  setItems(items) {
    const activeKey = this.active >= 0 && this.items[this.active] ? this.opts.key(this.items[this.active]) : null;
    this.items = items;
    this.active = -1;
    if (activeKey !== null) {
      for (let i = 0; i < items.length; ++i) if (this.opts.key(items[i]) === activeKey) { this.active = i; break; }
    }
    this.layout();
    this.draw();
  }

  // Draws every visible row again (a changed clock, changed data).
  redraw() {
    for (const { el } of this.drawn.values()) { this.sizes.unobserve(el); el.remove(); }
    this.drawn.clear();
    this.draw();
  }

  // A drawn row changed its height (a file table opened or filled): measured at once, so the rows
  // below move before the next paint (one layout, on a person's action, not on scrolling).
  remeasure() {
    let changed = false;
    for (const [key, d] of this.drawn) {
      const h = d.el.offsetHeight;
      if (h > 0 && this.heights.get(key) !== h) { this.heights.set(key, h); changed = true; }
    }
    if (changed) this.relayout();
  }

  relayout() {
    this.layout();
    for (const d of this.drawn.values()) d.el.style.top = this.tops[Number(d.el.dataset.index)] + 'px';
    this.schedule(); // taller or shorter rows may uncover others
  }

  // Sets the scroll position (and draws what it shows).
  setScrollTop(top) {
    this.element.scrollTop = top;
    this.scrollTop = top;
    this.draw();
  }

  resized(entries) {
    let changed = false;
    for (const e of entries) {
      const key = e.target.vkey;
      if (key === undefined || !this.drawn.has(key) || this.drawn.get(key).el !== e.target) continue;
      const h = e.borderBoxSize && e.borderBoxSize[0] ? e.borderBoxSize[0].blockSize : e.target.offsetHeight;
      if (h > 0 && this.heights.get(key) !== h) { this.heights.set(key, h); changed = true; }
    }
    if (changed) this.relayout();
  }

  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    requestAnimationFrame(() => { this.scheduled = false; this.draw(); });
  }

  layout() {
    const n = this.items.length, est = this.opts.estimate;
    const tops = new Array(n + 1);
    tops[0] = 0;
    for (let i = 0; i < n; ++i) {
      const h = this.heights.get(this.opts.key(this.items[i]));
      tops[i + 1] = tops[i] + (h === undefined ? est : h);
    }
    this.tops = tops;
    this.inner.style.height = tops[n] + 'px';
  }

  // The first row whose bottom is below y.
  indexAt(y) {
    let lo = 0, hi = this.items.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (this.tops[mid + 1] <= y) lo = mid + 1; else hi = mid;
    }
    return Math.max(0, lo);
  }

  firstDrawn() { return this.indexAt(this.scrollTop); }

  draw() {
    const n = this.items.length;
    const view = this.viewHeight;
    const top = this.scrollTop;
    const first = n ? this.indexAt(Math.max(0, top - view / 2)) : 0;
    const last = n ? this.indexAt(top + view * 1.5) : -1;
    const keep = new Set();
    const placed = [];
    for (let i = first; i <= last; ++i) {
      const item = this.items[i];
      const key = this.opts.key(item);
      keep.add(key);
      let d = this.drawn.get(key);
      if (!d || d.item !== item) {
        if (d) d.el.remove();
        const el = this.opts.render(item, i);
        el.classList.add('vrow');
        el.id = this.rowId(key);
        el.setAttribute('role', 'treeitem');
        el.vkey = key;
        d = { el: el, item: item };
        this.drawn.set(key, d);
        this.inner.append(el);
        this.sizes.observe(el);
      }
      d.el.dataset.index = i;
      d.el.style.top = this.tops[i] + 'px';
      d.el.setAttribute('aria-selected', i === this.active ? 'true' : 'false');
      d.el.classList.toggle('active', i === this.active);
      placed.push([i, key, d.el]);
    }
    for (const [key, d] of this.drawn) if (!keep.has(key)) { this.sizes.unobserve(d.el); d.el.remove(); this.drawn.delete(key); }
    this.updateActive();
  }

  rowId(key) {
    if (!this.idPrefix) this.idPrefix = 'vl' + (qm.VirtualList.count = (qm.VirtualList.count || 0) + 1) + '-';
    return this.idPrefix + String(key).replace(/[^\w-]/g, '_');
  }

  updateActive() {
    const item = this.items[this.active];
    const d = item && this.drawn.get(this.opts.key(item));
    if (d) this.element.setAttribute('aria-activedescendant', d.el.id);
    else this.element.removeAttribute('aria-activedescendant');
  }

  activate(index, scroll) {
    if (!this.items.length) return;
    this.active = Math.max(0, Math.min(this.items.length - 1, index));
    if (scroll !== false) this.scrollTo(this.active);
    this.draw();
  }

  scrollTo(index) {
    const top = this.tops[index], bottom = this.tops[index + 1];
    if (top < this.scrollTop) this.element.scrollTop = this.scrollTop = top;
    else if (bottom > this.scrollTop + this.viewHeight) this.element.scrollTop = this.scrollTop = bottom - this.viewHeight;
  }

  key(ev) {
    if (ev.target !== this.element) return; // keys in a control of a row (a file table) are its own
    const page = Math.max(1, Math.floor(this.viewHeight / this.opts.estimate) - 1);
    const item = this.items[this.active];
    const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
    if (ev.key in moves) this.activate((this.active < 0 ? this.firstDrawn() : this.active + moves[ev.key]));
    else if (ev.key === 'Home') this.activate(0);
    else if (ev.key === 'End') this.activate(this.items.length - 1);
    else if ((ev.key === 'Enter' || ev.key === ' ') && item && this.opts.onEnter) this.opts.onEnter(item);
    else if ((ev.key === 'ArrowRight' || ev.key === 'ArrowLeft') && item && this.opts.onExpand) {
      if (!this.opts.onExpand(item, ev.key === 'ArrowRight')) return;
    } else return;
    ev.preventDefault();
  }
};
