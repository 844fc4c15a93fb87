  // ---------------------------------------------------------------- update check

  function build() { return Number(S.info && S.info.build) || 0; }
  function latest() { return S.update && S.update.latest; }
  function isNewer(rec) {
    if (!rec || rec.version_code === undefined || rec.version_code === null) return false;
    var code = Number(rec.version_code);
    return isFinite(code) && code > build();
  }
  function updForcedPending() { var r = latest(); return isNewer(r) && r.force_update === true; }
  function updName(rec) {
    var n = String(rec.version_name || '').trim().replace(/^[vV]/, '');
    return n || String(rec.version_code);
  }
  // Build settings of the page (build-settings.json, written at build time); these are the
  // development values used until it has been read.
  var site = { download_page: 'https://www.velmo.invalid/download/linux', website_domain: 'velmo.invalid', route_host: 'route.velmo.invalid' };
  function loadBuildSettings() {
    return fetch('build-settings.json', { cache: 'no-store' }).then(function (r) { return r.ok ? r.json() : null; })
      .then(function (j) {
        if (j && typeof j.download_page === 'string' && j.download_page) site.download_page = j.download_page;
        if (j && typeof j.website_domain === 'string' && j.website_domain) site.website_domain = j.website_domain;
        if (j && typeof j.route_host === 'string' && j.route_host) site.route_host = j.route_host;
      }, noop);
  }
  function siteDomain() { return String(site.website_domain).toLowerCase(); }
  function downloadPage() { return site.download_page; }
  function updURL(rec) {
    var raw = String(rec.download_url || '').trim();
    var u;
    try { u = new URL(raw); } catch (_) { u = null; }
    if (!u || !/^https?:$/.test(u.protocol) || !u.hostname) return downloadPage();
    var host = u.hostname.toLowerCase();
    var dom = siteDomain();
    // The version goes into the query, so ahead of any fragment.
    var hashAt = raw.indexOf('#');
    var base = hashAt < 0 ? raw : raw.slice(0, hashAt);
    if ((host === dom || host.slice(-dom.length - 1) === '.' + dom) && /\.exe$/i.test(u.pathname) && base.indexOf('?') < 0) {
      return base + '?v=' + encodeURIComponent(String(rec.version_code)) + (hashAt < 0 ? '' : raw.slice(hashAt));
    }
    return raw;
  }
  function snoozed(rec) {
    return Number(S.update.snooze_code) === Number(rec.version_code) && Date.now() < Number(S.update.snooze_until);
  }

  function updEvaluate(manual) {
    if (!S.ready) return;
    var rec = latest();
    if (!isNewer(rec)) return;
    if (rec.force_update === true) {
      if (P.update && P.update.forced && P.update.json === JSON.stringify(rec)) return;
      showUpdate(rec, true);
      return;
    }
    if (P.update) return;
    if (!manual && (snoozed(rec) || P.ann)) return;
    showUpdate(rec, false);
  }

  async function updActivate() {
    updEvaluate(false);
    if (U.checking) return;
    var t0 = now();
    var due = U.lastSuccess ? t0 - U.lastSuccess > 30 * 60000 : (!U.lastAttempt || t0 - U.lastAttempt > 60000);
    if (due) await updFetch();
  }

  async function updFetch() {
    U.checking = true;
    U.lastAttempt = now();
    try {
      S.update = (await call('CheckVersion')) || S.update;
      U.lastSuccess = now();
    } catch (_) {
      return;
    } finally {
      U.checking = false;
    }
    if (P.update && P.update.forced && !updForcedPending()) closeUpdate();
    renderUpdateRow();
    if (S.visible) updEvaluate(false);
  }

  function updOnConnected() { if (!U.lastSuccess && !U.checking) updFetch(); }

  function renderUpdateRow() {
    var row = $('update-value');
    if (!row) return;
    var rec = latest();
    row.textContent = '';
    if (U.manual) row.textContent = '正在检查…';
    else if (isNewer(rec)) append(row, ['有新版本 v', updName(rec)]);
    else row.textContent = 'v' + ((S.info && S.info.version) || '');
    row.classList.toggle('danger-text', !U.manual && isNewer(rec));
  }

  async function manualCheck() {
    if (U.checking || U.manual) return;
    U.manual = true;
    U.checking = true;
    U.lastAttempt = now();
    renderUpdateRow();
    try {
      S.update = (await call('CheckVersion')) || S.update;
      U.lastSuccess = now();
    } catch (e) {
      toast(errText(e));
      return;
    } finally {
      U.manual = false;
      U.checking = false;
      renderUpdateRow();
    }
    if (P.update && P.update.forced && !updForcedPending()) closeUpdate();
    renderUpdateRow();
    if (!isNewer(latest())) toast('已是最新版本');
    else updEvaluate(true);
  }

  function snooze(rec) {
    var code = Number(rec.version_code);
    S.update = Object.assign({}, S.update, { snooze_code: code, snooze_until: Date.now() + 24 * 3600 * 1000 });
    call('SnoozeUpdate', code).then(function (u) { if (u) S.update = u; }, noop);
  }

  function showUpdate(rec, forced) {
    if (!S.ready) return;
    if (forced) closeAnnouncement(true);
    if (P.update) { var old = P.update; P.update = null; removeCard(old.el); }
    var url = updURL(rec);
    var log = String(rec.changelog || '').trim() || '新版本已发布，建议立即更新。';
    var instructions = h('div', { class: 'pop-text', hidden: true });
    var pressed = false;
    var okBtn = h('button', { type: 'button', class: 'btn primary', text: '立即更新', onclick: function () {
      call('OpenURL', url).catch(noop);
      if (!forced) { snooze(rec); closeUpdate(); return; }
      if (pressed) return;
      pressed = true;
      instructions.hidden = false;
      instructions.append(
        h('div', { text: '已在浏览器中打开下载页面。下载完成后运行安装包，按提示安装即可，账号和设置都会保留。' }),
        h('div', { text: '如果浏览器没有打开，请复制下载地址：' }),
        h('div', { class: 'selectable', text: url }),
        h('button', { type: 'button', class: 'btn', text: '复制', onclick: function () {
          call('CopyText', url).then(function (ok) { if (ok) toast('下载地址已复制'); }, noop);
        } }));
    } });
    var buttons = [];
    var later = null;
    if (!forced) {
      later = h('button', { type: 'button', class: 'btn', text: '稍后再说', onclick: function () { snooze(rec); closeUpdate(); } });
      buttons.push(later);
    }
    buttons.push(okBtn);
    var el = popCard('pop-update', '发现新版本', [
      h('div', { class: 'pop-icon' }, icon('download')),
      h('div', { class: 'pop-title' }, '发现新版本 v', updName(rec)),
      h('div', { class: 'pop-date' }, '当前版本 v', (S.info && S.info.version) || ''),
      forced ? h('div', { class: 'pop-note', text: '本次为重要更新，需要更新到新版本后才能继续使用' }) : null,
      h('div', { class: 'pop-text', text: log }),
      instructions
    ], buttons);
    P.update = { el: el, forced: forced, json: JSON.stringify(rec), ok: okBtn, later: later, rec: rec };
    renderGate();
  }

  function closeUpdate() {
    var c = P.update;
    if (!c) return;
    P.update = null;
    removeCard(c.el);
    renderGate();
    maybePopupAnnouncement(false);
  }
