  // ---------------------------------------------------------------- tabs

  function setTab(i, save) {
    if (save === undefined) save = true;
    S.tab = i;
    root.setAttribute('data-tab', String(i));
    document.querySelectorAll('.page').forEach(function (p) {
      var n = Number(p.getAttribute('data-tab'));
      p.classList.toggle('left', n < i);
      p.classList.toggle('right', n > i);
      p.inert = n !== i;
      if (n !== i) p.setAttribute('aria-hidden', 'true'); else p.removeAttribute('aria-hidden');
    });
    document.querySelectorAll('#tabbar .tab').forEach(function (b) {
      var on = Number(b.getAttribute('data-tab')) === i;
      b.classList.toggle('active', on);
      if (on) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
    });
    updateConnectionMotion();
    updateStatsTimer();
    placeIndicator();
    if (save) call('SaveTab', i).catch(noop);
    if (i === 1 && !S.apps && !S.appsLoading) loadApps();
    if (save && i === 0) maybePopupAnnouncement(true);
  }

  function placeIndicator() {
    var btn = document.querySelector('#tabbar .tab[data-tab="' + S.tab + '"]');
    var ind = $('tab-indicator');
    if (!btn || !ind) return;
    var inset = 8;
    ind.style.width = Math.max(0, btn.offsetWidth - inset * 2) + 'px';
    ind.style.transform = 'translateX(' + (btn.offsetLeft + inset) + 'px)';
  }

  // ---------------------------------------------------------------- theme

  function applyTheme(light) {
    root.classList.toggle('light', !!light);
    var btn = $('theme-btn');
    var use = btn.querySelector('use');
    use.setAttribute('href', light ? '#i-moon' : '#i-sun');
    var label = light ? '切换到黑夜模式' : '切换到白天模式';
    btn.setAttribute('aria-label', label);
    btn.setAttribute('title', label);
  }

  function onThemeClick() {
    if (themeSwitching) return;
    themeSwitching = true;
    var btn = $('theme-btn');
    btn.classList.add('spin');
    setTimeout(function () {
      var light = !(S.info && S.info.light_mode);
      if (S.info) S.info.light_mode = light;
      call('SetLightMode', light).catch(noop);
      var finish = function () { btn.classList.remove('spin'); themeSwitching = false; };
      if (!document.startViewTransition || reducedMotion()) {
        applyTheme(light);
        finish();
        return;
      }
      var r = btn.getBoundingClientRect();
      var x = r.left + r.width / 2;
      var y = r.top + r.height / 2;
      var radius = Math.hypot(Math.max(x, innerWidth - x), Math.max(y, innerHeight - y));
      var tr = document.startViewTransition(function () { applyTheme(light); });
      tr.ready.then(function () {
        root.animate({ clipPath: ['circle(0px at ' + x + 'px ' + y + 'px)', 'circle(' + radius + 'px at ' + x + 'px ' + y + 'px)'] },
          { duration: 550, easing: 'ease-in-out', pseudoElement: '::view-transition-new(root)' });
      }, noop);
      tr.finished.then(finish, finish);
    }, 220);
  }

  // ---------------------------------------------------------------- visibility

  function evalVisibility() {
    var was = S.visible;
    S.visible = S.winVisible && !document.hidden;
    root.classList.toggle('paused', !S.visible);
    updateConnectionMotion();
    updateStatsTimer();
    if (S.visible && !was && S.ready) onActive();
  }

  function onActive() {
    if (!S.ready) return;
    refreshLock();
    updActivate();
    if (gate && (S.configAt === undefined || now() - S.configAt > 60000)) refreshConfig();
  }

  async function refreshLock() {
    var lock, conc;
    try {
      lock = await call('LockStatus');
      conc = await call('ConcealmentStatus');
    } catch (_) { return; }
    if (lock) S.lock = lock;
    if (conc) S.concealment = conc;
    renderPrivacyRows();
    if (S.lock && S.lock.locked) showLock();
  }

  // ---------------------------------------------------------------- keyboard

  function onKey(e) {
    if (lockKeys(e)) return;
    var k = e.key;
    if (k === 'F5' || ((e.ctrlKey || e.metaKey) && /^[rpfgus]$/i.test(k))) { e.preventDefault(); return; }
    if (k === 'Enter' && (P.update || P.ann)) {
      if ($('popups').contains(document.activeElement)) return;
      e.preventDefault();
      (P.update || P.ann).ok.click();
      return;
    }
    if (k !== 'Escape') return;
    if (P.update) {
      if (!P.update.forced) P.update.later.click();
      return;
    }
    if (P.ann) { closeAnnouncement(false); return; }
    var top = topLayer();
    if (!top) return;
    if (gate && !top.dialog) return;
    top.close();
  }
