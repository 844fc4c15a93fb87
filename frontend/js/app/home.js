  // ---------------------------------------------------------------- home

  var mapRegion;
  function placeMap(region, animate) {
    var scene = $('scene');
    var geo = REGION_GEO[String(region || '').toUpperCase()] || [0.52, 0.42];
    var map = $('world-map');
    var w = map.clientWidth || scene.clientWidth;
    var hgt = map.clientHeight || scene.clientHeight;
    map.style.backgroundPosition = (w / 2 - geo[0] * 950) + 'px ' + (hgt / 2 - geo[1] * 475) + 'px';
    if (animate && mapRegion !== undefined && mapRegion !== region && !reducedMotion()) {
      var btn = $('connect-btn');
      btn.classList.remove('pop');
      void btn.offsetWidth;
      btn.classList.add('pop');
      setTimeout(function () { btn.classList.remove('pop'); }, 700);
    }
    mapRegion = region;
  }

  function stateOf(v) {
    var st = v && v.state;
    return STATES[st] ? st : 'off';
  }

  function renderVPN() {
    var v = S.vpn || {};
    var st = stateOf(v);
    var row = STATES[st];
    $('scene').setAttribute('data-state', st);
    $('connect-text').textContent = row.button;
    $('connect-btn').setAttribute('aria-label', row.button);
    $('connect-btn').disabled = st === 'disconnecting';
    $('status-pill').setAttribute('data-state', st);
    $('status-pill-text').textContent = row.pill;
    $('conn-title').textContent = row.title;
    var sub = row.sub;
    if (st === 'on' && Number(v.http_port)) {
      sub = v.proxy_on ? '已设置系统代理，浏览器可直接使用'
        : '本地代理 127.0.0.1:' + v.http_port + '（未设置系统代理）';
    }
    $('conn-sub').textContent = sub;
    var slot = $('line-flag');
    slot.textContent = '';
    slot.appendChild(flagTile(v.region));
    placeMap(v.region || '', true);
    $('line-name').textContent = regionLabel(v);
    var lineRow = $('line-value');
    if (lineRow) lineRow.textContent = regionLabel(v);
    renderSystemProxy();
    renderStats();
    clearInterval(S.timer);
    S.timer = 0;
    updateStatsTimer();
    updateConnectionMotion();
  }

  // The one-second redraw of the statistics runs only while they can be seen (tunnel on, window
  // shown, home tab): a hidden page has no reason to wake each second. Coming back draws them at
  // once, so the time shown is never stale.
  function updateStatsTimer() {
    var run = stateOf(S.vpn) === 'on' && S.visible && S.tab === 0;
    if (run === !!S.timer) return;
    clearInterval(S.timer);
    S.timer = run ? setInterval(renderStats, 1000) : 0;
    if (run) renderStats();
  }

  function renderStats() {
    var v = S.vpn || {};
    var on = stateOf(v) === 'on';
    var at = Number(v.connected_at) || 0;
    $('stat-time').textContent = on ? formatDuration(at ? Date.now() - at : 0) : '--';
    $('stat-up').textContent = on ? formatBytes(v.sent) : '--';
    $('stat-down').textContent = on ? formatBytes(v.received) : '--';
  }

  function reducedMotion() {
    return window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  }

  var RING_TURN_MS = 12000;
  var RING_STEPS = 90;
  var motion = { anim: null, key: '', raf: 0 };
  function updateConnectionMotion() {
    var ring = $('conn-ring');
    if (!ring.animate) return;
    var st = stateOf(S.vpn);
    var run = (st === 'off' || st === 'connecting') && S.visible && S.tab === 0 && !reducedMotion();
    var key = st + '|' + S.visible + '|' + S.tab + '|' + reducedMotion();
    if (key === motion.key) return;
    motion.key = key;
    if (!motion.anim) {
      // Four degrees a step (7.5 steps a second at rest): the idle ring's gradient changes by at
      // most two of 255 colour levels a step, so the turn looks the same, while every step costs a
      // full frame where the web view draws without a GPU.
      motion.anim = ring.animate([{ transform: 'rotate(0deg)' }, { transform: 'rotate(360deg)' }],
        { duration: RING_TURN_MS, iterations: Infinity, easing: 'steps(' + RING_STEPS + ')' });
    }
    var a = motion.anim;
    cancelAnimationFrame(motion.raf);
    if (!run) { a.pause(); return; }
    var from = a.playbackRate;
    var to = st === 'connecting' ? 10 : 1;
    a.play();
    var start = now();
    var step = function () {
      var f = Math.min(1, (now() - start) / 720);
      a.playbackRate = from + (to - from) * f * f * (3 - 2 * f);
      if (f < 1) motion.raf = requestAnimationFrame(step);
    };
    step();
  }

  async function togglePower() {
    for (;;) {
      var wasOff = stateOf(S.vpn) === 'off';
      if (wasOff && loginBlocked()) { renderGate(true); return; }
      if (wasOff && S.config && S.config.auto_pending) {
        var mode = await probeAuto();
        if (mode) continue;
        return;
      }
      if (wasOff) { S.vpn = Object.assign({}, S.vpn, { state: 'connecting' }); renderVPN(); }
      var ok = true;
      try { ok = await call('Toggle'); } catch (_) { ok = true; }
      if (ok === false) {
        if (stateOf(S.vpn) === 'connecting' && wasOff) { S.vpn = Object.assign({}, S.vpn, { state: 'off' }); renderVPN(); }
        await refreshConfig();
        renderGate();
      }
      return;
    }
  }

  function probeAuto() {
    return new Promise(function (resolve) {
      var finished = false;
      var sheet = openSheet('选择线路', h('div', { class: 'empty' }, h('span', { class: 'spinner' }), '正在选择适合的VPN协议…'));
      var finish = function (mode) {
        if (finished) return;
        finished = true;
        sheet.close();
        resolve(mode);
      };
      var limit = setTimeout(function () { finish(''); }, 15000);
      call('ProbeAuto').then(function (mode) {
        clearTimeout(limit);
        mode = typeof mode === 'string' ? mode : '';
        S.config = Object.assign({}, S.config, { probe_mode: mode, auto_pending: !mode });
        if (!mode) toast('未探测到可用协议，请稍后重试');
        finish(mode);
      }, function () { clearTimeout(limit); finish(''); });
    });
  }
