// One clock for the whole page: every time is shown in one zone (the browser's, or UTC on
// request), in one form, "YYYY-MM-DD HH:MM:SS" (with ".mmm" for recorded events), and the zone is
// named once in the header.
'use strict';

window.qm = window.qm || {};

qm.clock = (function () {
  const localZone = (Intl.DateTimeFormat().resolvedOptions().timeZone) || 'local time';
  let utc = false;
  const listeners = [];

  function pad(n, width) { return String(n).padStart(width || 2, '0'); }

  // Recorded times are UTC texts: "2026-12-17T19:05:52.1234567Z", and the stop stamp of a process
  // still running when a run stops, "2026-12-17 19:41:10.000123". Milliseconds since 1970, or null.
  function parse(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?Z?$/.exec(String(text));
    if (!m) return null;
    const ms = m[7] ? Number((m[7] + '00').slice(0, 3)) : 0;
    return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6], ms);
  }

  function format(ms, withMs) {
    const d = new Date(ms);
    const f = utc
      ? [d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate(), d.getUTCHours(), d.getUTCMinutes(), d.getUTCSeconds(), d.getUTCMilliseconds()]
      : [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds(), d.getMilliseconds()];
    return f[0] + '-' + pad(f[1]) + '-' + pad(f[2]) + ' ' + pad(f[3]) + ':' + pad(f[4]) + ':' + pad(f[5]) +
      (withMs ? '.' + pad(f[6], 3) : '');
  }

  function offset(ms) {
    const minutes = -new Date(ms).getTimezoneOffset();
    const sign = minutes < 0 ? '-' : '+';
    const abs = Math.abs(minutes);
    return 'UTC' + sign + pad(Math.floor(abs / 60)) + ':' + pad(abs % 60);
  }

  return {
    isUtc: () => utc,
    // Whether the browser's own zone is UTC all year (nothing to switch to).
    localIsUtc: () => new Date(Date.UTC(2026, 0, 15)).getTimezoneOffset() === 0 &&
      new Date(Date.UTC(2026, 6, 15)).getTimezoneOffset() === 0,
    setUtc(value) {
      if (utc === !!value) return;
      utc = !!value;
      for (const fn of listeners) fn();
    },
    onChange(fn) { listeners.push(fn); },
    // "Europe/Berlin (UTC+01:00)" or "UTC".
    zoneName() { return utc || this.localIsUtc() ? 'UTC' : localZone + ' (' + offset(Date.now()) + ')'; },
    // A recorded event's time; a text that is not one is shown as it is.
    eventTime(text) {
      if (text === null || text === undefined || text === '') return '–';
      const ms = parse(text);
      return ms === null ? String(text) : format(ms, true);
    },
    // Seconds since 1970 (the server's own times).
    serverTime(seconds) { return seconds ? format(seconds * 1000, false) : '–'; },
    pageTime(ms) { return format(ms, false); },
  };
})();
