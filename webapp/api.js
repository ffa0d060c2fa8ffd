// The query API as the page uses it: the session token (kept in this tab's session storage, never
// in the address), and failures turned into sentences a person can act on.
'use strict';

window.qm = window.qm || {};

qm.token = (function () {
  const key = 'quillmark-session-token';
  let value = '';
  try { value = sessionStorage.getItem(key) || ''; } catch (e) { value = ''; }
  return {
    get: () => value,
    set(v) {
      value = v || '';
      try {
        if (value) sessionStorage.setItem(key, value); else sessionStorage.removeItem(key);
      } catch (e) { /* storage off: the token lives as long as the page */ }
    },
  };
})();

qm.ApiError = class extends Error {
  constructor(message, status) { super(message); this.status = status || 0; }
};

// Called on a 401; the app signs out.
qm.onUnauthorized = function () {};

qm.fetchApi = async function (path) {
  let res;
  try {
    res = await fetch('/tracker/api/' + path, { headers: { Authorization: 'Bearer ' + qm.token.get() } });
  } catch (e) {
    throw new qm.ApiError('The server cannot be reached. Check that quillmark-server is running, then retry.');
  }
  if (res.status === 401) {
    qm.onUnauthorized('Your session has ended; sign in again.');
    throw new qm.ApiError('Your session has ended; sign in again.', 401);
  }
  if (!res.ok) {
    let reason = '';
    try { reason = (await res.json()).error || ''; } catch (e) { reason = ''; }
    if (res.status === 404) throw new qm.ApiError('Not found: the server has no such record for you.', 404);
    throw new qm.ApiError('The server answered ' + res.status + (reason ? ': ' + reason : '') + '.', res.status);
  }
  return res;
};

qm.api = async function (path) { return (await qm.fetchApi(path)).json(); };

// Saves an answer as a file under the name the server gives it.
qm.download = async function (path, fallbackName) {
  const res = await qm.fetchApi(path);
  const disposition = res.headers.get('Content-Disposition') || '';
  const m = /filename="([^"]+)"/.exec(disposition);
  const url = URL.createObjectURL(await res.blob());
  const a = document.createElement('a');
  a.href = url;
  a.download = m ? m[1] : fallbackName;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
};

qm.query = function (params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
  const text = q.toString();
  return text ? '?' + text : '';
};

qm.el = function (tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
};

qm.count = (function () {
  const format = new Intl.NumberFormat('en-US'); // one formatter: toLocaleString builds one a call
  return (n) => format.format(Number(n || 0));
})();
qm.plural = (n, one, many) => qm.count(n) + ' ' + (Number(n) === 1 ? one : many);
