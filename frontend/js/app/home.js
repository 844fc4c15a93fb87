  // ---------------------------------------------------------------- home

  var mapRegion;
  function placeMap(region, animate) {
    var scene = $('scene');
    var geo = REGION_GEO[String(region || '').toUpperCase()] || [0.52, 0.42];
    var map = $('world-map');
    var w = map.clientWidth || scene.clientWidth;
    var hgt = map.clientHeight || scene.clientHeight;
    var at = (w / 2 - geo[0] * 950) + 'px ' + (hgt / 2 - geo[1] * 475) + 'px';
    if (!unchanged(map, 'at', at, map.style.backgroundPosition)) map.style.backgroundPosition = at;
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
    showAttr($('scene'), 'data-state', st);
    showText($('connect-text'), row.button);
    showAttr($('connect-btn'), 'aria-label', row.button);
    $('connect-btn').disabled = st === 'disconnecting';
    showAttr($('status-pill'), 'data-state', st);
    showText($('status-pill-text'), row.pill);
    showText($('conn-title'), row.title);
    var sub = row.sub;
    if (st === 'on' && Number(v.http_port)) {
      sub = v.proxy_on ? '已设置系统代理，浏览器可直接使用'
        : '本地代理 127.0.0.1:' + v.http_port + '（未设置系统代理）';
    }
    showText($('conn-sub'), sub);
    var slot = $('line-flag');
    var code = String(v.region || '').toUpperCase();
    if (!unchanged(slot, 'flag', code, slot.firstChild ? code : null)) {
      slot.textContent = '';
      slot.appendChild(flagTile(v.region));
    }
    placeMap(v.region || '', true);
    showText($('line-name'), regionLabel(v));
    var lineRow = $('line-value');
    if (lineRow) showText(lineRow, regionLabel(v));
    renderSystemProxy();
    renderStats();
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
    S.timer = run ? setInterval(renderTime, 1000) : 0;
    if (run) renderTime();
  }

  // The byte counts change only with the tunnel's events; each second only the time is redrawn.
  function renderStats() {
    var v = S.vpn || {};
    var on = stateOf(v) === 'on';
    renderTime();
    showText($('stat-up'), on ? formatBytes(v.sent) : '--');
    showText($('stat-down'), on ? formatBytes(v.received) : '--');
  }

  function renderTime() {
    var v = S.vpn || {};
    var at = Number(v.connected_at) || 0;
    showText($('stat-time'), stateOf(v) === 'on' ? formatDuration(at ? Date.now() - at : 0) : '--');
  }

  // A text or attribute that stays the same is not written again: no layout or repaint for it,
  // and nothing for the locale engine to translate again. What the element holds may be the
  // translation of what was written, so the last value written is kept beside it. A changed
  // text replaces the text node: WebKitGTK without compositing drew about three times as many
  // frames after an in-place change of a text node's data as after a replaced node.
  var written = new WeakMap();
  function unchanged(el, key, value, now) {
    var w = written.get(el);
    if (!w) written.set(el, w = {});
    var same = w[key] === value && (now === value || now === t(value));
    w[key] = value;
    return same;
  }

  function showText(el, text) {
    if (!unchanged(el, '', text, el.textContent)) el.textContent = text;
  }

  function showAttr(el, name, value) {
    if (!unchanged(el, name, value, el.getAttribute(name))) el.setAttribute(name, value);
  }

  function reducedMotion() {
    return window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  }

  // The ring's turn: a full turn in 12 s at rest, endless, ×10 while connecting, the speed eased
  // over 720 ms (smoothstep) whenever its target changes, paused where it cannot be seen. It
  // moves in four-degree steps (7.5 a second at rest: the idle gradient changes by at most two of
  // 255 colour levels a step, so the turn looks the same), and a timer set for the next step
  // drives it: a running page animation makes WebKit tick at the display's rate even between
  // steps, and each tick wakes both processes.
  var RING_TURN_MS = 12000;
  var RING_STEPS = 90;
  var RING_EASE_MS = 720;
  var RING_MIN_WAIT_MS = 16;
  var motion = { key: '', timer: 0, turn: 0, step: -1, at: 0, since: 0, from: 1, to: 1 };

  function ringRate(t) {
    var f = Math.min(1, Math.max(0, (t - motion.since) / RING_EASE_MS));
    return motion.from + (motion.to - motion.from) * f * f * (3 - 2 * f);
  }

  // Advances the turn to time t (the mean of the speeds at both ends, exact once eased).
  function ringAdvance(t) {
    var rate = (ringRate(motion.at) + ringRate(t)) / 2;
    motion.turn = (motion.turn + Math.max(0, t - motion.at) * rate / RING_TURN_MS) % 1;
    motion.at = t;
  }

  function ringDraw() {
    var step = Math.floor(motion.turn * RING_STEPS) % RING_STEPS;
    if (step === motion.step) return;
    motion.step = step;
    $('conn-ring').style.setProperty('--ring-turn', (step * 360 / RING_STEPS) + 'deg');
  }

  function ringTick() {
    var t = now();
    ringAdvance(t);
    ringDraw();
    var left = (motion.step + 1) / RING_STEPS - motion.turn;
    motion.timer = setTimeout(ringTick, Math.max(RING_MIN_WAIT_MS, left * RING_TURN_MS / ringRate(t)));
  }

  function updateConnectionMotion() {
    var st = stateOf(S.vpn);
    var run = (st === 'off' || st === 'connecting') && S.visible && S.tab === 0 && !reducedMotion();
    var key = st + '|' + S.visible + '|' + S.tab + '|' + reducedMotion();
    if (key === motion.key) return;
    motion.key = key;
    var t = now();
    if (motion.timer) ringAdvance(t);
    clearTimeout(motion.timer);
    motion.timer = 0;
    // Paused, the ring keeps its angle and its speed of the moment; running again eases from it.
    motion.from = motion.to = ringRate(t);
    motion.since = motion.at = t;
    if (!run) return;
    motion.to = st === 'connecting' ? 10 : 1;
    ringTick();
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
