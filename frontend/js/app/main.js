  // ---------------------------------------------------------------- events

  function onVPN(v) {
    var before = stateOf(S.vpn);
    S.vpn = v || null;
    renderVPN();
    if (freeSheet) freeSheet.redraw();
    var after = stateOf(S.vpn);
    if (after !== before && after === 'on') updOnConnected();
    if (S.announcements === null && after !== before && (after === 'on' || after === 'off')) loadAnnouncements();
  }

  function subscribe() {
    var handlers = {};
    var on = function (name, fn) {
      handlers[name] = function (p) { try { fn(p); } catch (e) { console.error(e); } };
    };
    on('vpn', onVPN);
    on('vpn-error', function (text) { alertBox('提示', String(text == null ? '' : text)); });
    on('free-latency', function (st) { freeStatus = st; if (freeSheet) freeSheet.relatency(); });
    on('session', function (u) {
      var had = !!S.user;
      setUser(u || null);
      if (had && !u && accountSheet) {
        accountSheet.close();
        toast('登录已过期，请重新登录');
      }
    });
    on('config', function (c) { if (c) S.config = c; renderGate(); });
    on('login-required', function (c) {
      if (c) S.config = c;
      renderGate();
      setTimeout(function () { if (gate) focusFirstField(gate.form); }, 100);
    });
    on('concealment', function (c) {
      S.concealment = c;
      renderPrivacyRows();
      if (c && c.enabled && c.locked) {
        if (calc) calc.clear();
        showCalculator();
      }
      // A lock while concealment is off (leaving for another application) shows at once, not
      // only when the window next becomes visible.
      refreshLock();
    });
    on('window', function (visible) { S.winVisible = visible !== false; evalVisibility(); });
    on('language', function (code) { applyLanguage(code); });
    // The document's first script asked for Init and kept the events that followed its answer.
    var boot = window.__velmoBoot;
    if (boot && boot.shell === shell) {
      boot.attach(handlers);
    } else {
      Object.keys(handlers).forEach(function (name) { shell.EventsOn(name, handlers[name]); });
    }
  }

  function attach() {
    $('window-minimize').addEventListener('click', function () {
      try { shell.WindowMinimise(); } catch (e) { console.error(e); }
    });
    $('window-close').addEventListener('click', function () { call('HideToTray').catch(noop); });
    document.querySelectorAll('#tabbar .tab').forEach(function (b) {
      b.addEventListener('click', function () {
        var i = Number(b.getAttribute('data-tab'));
        if (i !== S.tab) setTab(i);
      });
    });
    $('theme-btn').addEventListener('click', onThemeClick);
    $('connect-btn').addEventListener('click', togglePower);
    $('announce-bar').addEventListener('click', singly(openAnnouncements));
    $('line-card').addEventListener('click', singly(openRegions));
    $('private-btn').addEventListener('click', singly(openPrivate));
    $('apps-refresh').addEventListener('click', loadApps);
    $('pop-scrim').addEventListener('click', function () { if (P.ann && !P.update) closeAnnouncement(false); });
    document.addEventListener('keydown', onKey, true);
    ['dragover', 'drop'].forEach(function (n) { document.addEventListener(n, function (e) { e.preventDefault(); }); });
    document.addEventListener('visibilitychange', evalVisibility);
    window.addEventListener('focus', onActive);
    window.addEventListener('resize', function () { placeIndicator(); placeMap(mapRegion, false); });
    subscribe();
  }

  // ---------------------------------------------------------------- start-up

  async function waitShell() {
    for (var i = 0; i < 300; i++) {
      var v = window.velmo;
      if (v && v.App && typeof v.EventsOn === 'function') return v;
      await sleep(20);
    }
    throw new Error('backend not ready');
  }

  async function markReady() {
    S.ready = true;
    updEvaluate(false);
    renderGate();
    await updActivate();
    maybePopupAnnouncement(false);
    root.classList.add('ready');
  }

  async function main() {
    var start = now();
    var info;
    loadBuildSettings();
    try {
      shell = await waitShell();
      B = shell.App;
      var boot = window.__velmoBoot;
      info = await (boot && boot.shell === shell ? boot.init : call('Init'));
      if (!info || typeof info !== 'object') throw new Error('no init info');
    } catch (e) {
      $('intro-tagline').textContent = '启动失败，请重新打开Velmo';
      $('intro').classList.add('failed');
      root.classList.add('booted');
      return;
    }
    S.info = info;
    L.setLanguage(info.language);
    S.vpn = info.vpn || null;
    S.user = info.user || null;
    if (info.config) S.config = info.config;
    if (info.update) S.update = info.update;
    if (info.lock) S.lock = info.lock;
    S.disguise = info.disguise || 'default';
    S.winVisible = info.visible !== false;
    applyTheme(!!info.light_mode);
    attach();
    call('GetFreeNodeLatency').then(function (st) { freeStatus = st; }, noop);
    evalVisibility();
    renderVPN();
    renderUser();
    // Whether a lock shows as the PIN screen or as the calculator depends on this answer.
    try { S.concealment = (await call('ConcealmentStatus')) || S.concealment; } catch (_) { /* unknown: PIN screen */ }
    renderSettings();
    if (S.lock && S.lock.locked) showLock();
    root.classList.add('booted');
    var tab = Math.min(2, Math.max(0, Math.trunc(Number(info.tab)) || 0));
    setTab(tab, false);
    loadAnnouncements();
    if (S.user) {
      api('GET', '/api/v1/me', null, true).then(function (u) { if (u) { S.user = u; renderUser(); } }, noop);
    }
    var left = 1300 - (now() - start);
    if (left > 0) await sleep(left);
    var intro = $('intro');
    intro.classList.add('fade');
    setTimeout(function () { intro.remove(); }, 400);
    placeIndicator();
    await sleep(350);
    await markReady();
  }

  main();
