  // The interface: one state record S, rebuilt from App.Init at every start and kept current by
  // the program's events. Nothing here is published; the program reaches the page only through
  // events, and outside text is only ever set as text or attribute values.
  var L = VELMOLocale;
  var t = L.t;
  var $ = function (id) { return document.getElementById(id); };
  var root = document.documentElement;
  var noop = function () {};
  var sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
  var now = function () { return performance.now(); };

  var S = {
    info: null,
    vpn: null,
    user: null,
    tab: 0,
    apps: null,
    appsLoading: false,
    appsFailed: undefined,
    announcements: null,
    timer: 0,
    config: { require_login: false, announcement_popup: 'off', connect_grace: false, kefu_url: '' },
    configAt: undefined,
    update: { latest: null, snooze_code: 0, snooze_until: 0 },
    lock: { enabled: false, locked: false },
    concealment: undefined,
    disguise: 'default',
    ready: false,
    winVisible: true,
    visible: true,
    launchPending: true
  };

  var B = null;          // the bound App
  var shell = null;      // window.velmo: EventsOn, WindowMinimise
  var stack = [];        // open sheets and dialogs, top last
  var P = { update: null, ann: null };
  var U = { checking: false, manual: false, lastSuccess: 0, lastAttempt: 0 };
  var gate = null;
  var freeStatus = null;
  var accountSheet = null;
  var themeSwitching = false;
  var pinScreens = [];    // open PIN screens, top last
  var unlockScreen = null;
  var calc = null;        // the calculator cover while it shows

  var STATES = {
    on: { pill: '已连接', title: '连接成功', sub: '你的网络已受到保护', button: '断开' },
    connecting: { pill: '连接中', title: '正在连接…', sub: '正在为你寻找最快的线路', button: '连接中' },
    disconnecting: { pill: '断开中', title: '正在断开…', sub: '请稍候', button: '断开中' },
    off: { pill: '未连接', title: '点击按钮开始连接', sub: '一键连接，畅享自由网络', button: '连接' }
  };

  // ---------------------------------------------------------------- helpers

  function append(el, kids) {
    kids.forEach(function (c) {
      if (Array.isArray(c)) { append(el, c); return; }
      if (c === null || c === undefined || c === false) return;
      el.appendChild(c instanceof Node ? c : document.createTextNode(String(c)));
    });
  }

  var MARKUP_PROPS = { innerHTML: 1, outerHTML: 1, srcdoc: 1 };

  function h(tag, props) {
    var el = document.createElement(tag);
    if (props) {
      Object.keys(props).forEach(function (k) {
        var v = props[k];
        if (v === null || v === undefined || v === false || MARKUP_PROPS[k]) return;
        if (k === 'class') el.className = v;
        else if (k === 'text') el.textContent = v;
        else if (k === 'style') el.style.cssText = v;
        else if (k.slice(0, 2) === 'on' && typeof v === 'function') el.addEventListener(k.slice(2), v);
        else if (k in el && typeof v !== 'string') el[k] = v;
        else el.setAttribute(k, v === true ? '' : String(v));
      });
    }
    append(el, Array.prototype.slice.call(arguments, 2));
    return el;
  }

  function icon(name, cls) {
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('class', 'ic' + (cls ? ' ' + cls : ''));
    svg.setAttribute('aria-hidden', 'true');
    var use = document.createElementNS(ns, 'use');
    use.setAttribute('href', '#i-' + name);
    svg.appendChild(use);
    return svg;
  }

  var toastTimer = 0;
  function toast(text, ms) {
    var el = $('toast');
    el.textContent = String(text);
    el.classList.add('shown');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { el.classList.remove('shown'); }, ms || 2200);
  }

  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string' && e.message) return e.message;
    return '出错了，请稍后重试';
  }

  function mediaURL(value) {
    var v = String(value == null ? '' : value).trim();
    if (v.charAt(0) === '/') v = ((S.info && S.info.api_base) || '') + v;
    return /^https?:\/\/[^/]/i.test(v) ? v : '';
  }

  async function api(method, path, body, auth) {
    var r = await B.API(method, path, body == null ? '' : JSON.stringify(body), !!auth);
    var status = (r && Number(r.status)) || 0;
    var data = r ? r.body : null;
    if (typeof data === 'string') { try { data = JSON.parse(data); } catch (_) { data = null; } }
    if (status >= 400) {
      var msg = data && typeof data.message === 'string' && data.message ? data.message
        : status === 401 ? '登录已过期，请重新登录' : '出错了，请稍后重试';
      var err = new Error(msg);
      err.status = status;
      err.code = data && data.error;
      throw err;
    }
    return data;
  }

  function setBusy(button, busy, text) {
    button.disabled = !!busy;
    button.textContent = '';
    if (busy) button.appendChild(h('span', { class: 'spinner', 'aria-hidden': 'true' }));
    else button.textContent = text == null ? '' : text;
  }

  function call(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    try { return Promise.resolve(B[name].apply(B, args)); } catch (e) { return Promise.reject(e); }
  }

  function twoFrames(fn) { requestAnimationFrame(function () { requestAnimationFrame(fn); }); }

  // ---------------------------------------------------------------- layers

  function pushLayer(el, container, isDialog, onClose) {
    var layer = { el: el, dialog: isDialog, closed: false };
    layer.close = function () {
      if (layer.closed) return;
      layer.closed = true;
      el.classList.remove('shown');
      var i = stack.indexOf(layer);
      if (i >= 0) stack.splice(i, 1);
      markSheets();
      setTimeout(function () { el.remove(); }, 320);
      if (onClose) { try { onClose(); } catch (e) { console.error(e); } }
    };
    container.appendChild(el);
    stack.push(layer);
    markSheets();
    twoFrames(function () { if (!layer.closed) el.classList.add('shown'); });
    return layer;
  }

  function markSheets() {
    root.classList.toggle('sheet-open', stack.some(function (l) { return !l.dialog; }));
  }

  function openSheet(title, content, onClose) {
    var layer;
    var body = h('div', { class: 'sheet-content' }, content);
    var el = h('section', { class: 'sheet', role: 'dialog', 'aria-label': title || null },
      h('div', { class: 'sheet-head' },
        h('div', { class: 'sheet-title', text: title || '' }),
        h('button', { class: 'icon-btn', type: 'button', 'aria-label': '关闭', title: '关闭',
          onclick: function () { layer.close(); } }, icon('x'))),
      h('div', { class: 'sheet-body' }, body));
    layer = pushLayer(el, $('layers'), false, onClose);
    layer.body = body;
    return layer;
  }

  function dialog(opts) {
    opts = opts || {};
    return new Promise(function (resolve) {
      var buttons = opts.buttons || [{ text: '确定', value: true, primary: true }];
      var done = false;
      var field = null;
      var layer;
      function finish(value) {
        if (done) return;
        done = true;
        resolve(opts.input ? { value: value, text: field.value } : value);
        layer.close();
      }
      if (opts.input) {
        field = h('input', { class: 'field', type: opts.input.type || 'text',
          placeholder: opts.input.placeholder || null,
          onkeydown: function (e) {
            if (e.key !== 'Enter') return;
            e.preventDefault();
            var primary = buttons.filter(function (b) { return b.primary; })[0];
            finish(primary ? primary.value : true);
          } });
      }
      var btnEls = buttons.map(function (b) {
        return h('button', { type: 'button', class: 'btn' + (b.primary ? ' primary' : b.danger ? ' danger' : ''),
          text: b.text, onclick: function () { finish(b.value); } });
      });
      var el = h('div', { class: 'dialog', role: 'alertdialog', 'aria-modal': 'true' },
        h('div', { class: 'dialog-box' },
          opts.title ? h('div', { class: 'dialog-title', text: opts.title }) : null,
          opts.message ? h('div', { class: 'dialog-msg' + (opts.left ? ' left' : ''), text: opts.message }) : null,
          field ? h('div', { class: 'dialog-input' }, field) : null,
          h('div', { class: 'dialog-btns' }, btnEls)));
      layer = pushLayer(el, $('dialogs'), true, function () {
        if (!done) { done = true; resolve(opts.input ? { value: null, text: field.value } : null); }
      });
      setTimeout(function () {
        if (layer.closed) return;
        if (field) field.focus();
        else if (btnEls.length) btnEls[btnEls.length - 1].focus();
      }, 60);
    });
  }

  function alertBox(title, message) { return dialog({ title: title, message: message }); }

  function confirmBox(title, message, ok, danger) {
    return dialog({ title: title, message: message, buttons: [
      { text: '取消', value: false },
      { text: ok || '确定', value: true, primary: !danger, danger: !!danger }
    ] });
  }

  function topLayer() { return stack[stack.length - 1] || null; }

  // ---------------------------------------------------------------- region data

  function regionName(code) {
    code = String(code || '').toUpperCase();
    if (!code) return t('自动选择（最快线路）');
    if (L.language === 'ko') {
      try {
        var dn = new Intl.DisplayNames(['ko'], { type: 'region', fallback: 'none' });
        var n = dn.of(code);
        if (n) return n;
      } catch (_) { /* fall through to the table */ }
    }
    return REGION_NAMES[code] || code;
  }

  function applyLanguage(code) {
    code = code === 'ko' ? 'ko' : 'zh';
    if (S.info) S.info.language = code;
    L.setLanguage(code);
    var row = $('lang-value');
    if (row) row.textContent = code === 'ko' ? '한국어' : '简体中文';
    renderVPN();
  }

  function flagTile(code) {
    code = String(code || '').toUpperCase();
    if (!code) return h('span', { class: 'flag auto' }, icon('bolt'));
    if (Object.prototype.hasOwnProperty.call(REGION_NAMES, code)) {
      return h('span', { class: 'flag' },
        h('img', { src: 'img/flags/' + code.toLowerCase() + '.svg', alt: '', referrerpolicy: 'no-referrer' }));
    }
    return h('span', { class: 'flag', text: code, 'data-no-translate': true });
  }

  function regionLabel(v) {
    var region = v && v.region;
    if (v && v.tunnel_mode !== 'psiphon' && v.hy2_node && Array.isArray(v.hy2_nodes)) {
      var n = v.hy2_nodes.filter(function (x) { return x && x.uri === v.hy2_node; })[0];
      if (n && n.name) return regionName(region) + ' · ' + n.name;
    }
    return regionName(region);
  }

  function protocolLabel(v) {
    var m = v && v.tunnel_mode;
    return m === 'hysteria2' ? 'Hysteria2' : m === 'anytls' ? 'AnyTLS' : m === 'route' ? 'route（走自建服务器）' : 'Psiphon';
  }

  function formatBytes(n) {
    n = Number(n) || 0;
    if (n < 1024) return n + ' B';
    var units = ['KB', 'MB', 'GB', 'TB'];
    var i = -1;
    do { n /= 1024; i++; } while (n >= 1024 && i < units.length - 1);
    return (n < 100 ? n.toFixed(1) : Math.round(n).toString()) + ' ' + units[i];
  }

  function formatDuration(ms) {
    var s = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
    var pad = function (x) { return x < 10 ? '0' + x : String(x); };
    return pad(Math.floor(s / 3600)) + ':' + pad(Math.floor(s / 60) % 60) + ':' + pad(s % 60);
  }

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
    S.timer = st === 'on' ? setInterval(renderStats, 1000) : 0;
    updateConnectionMotion();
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
      motion.anim = ring.animate([{ transform: 'rotate(0deg)' }, { transform: 'rotate(360deg)' }],
        { duration: 12000, iterations: Infinity, easing: 'linear' });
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

  // ---------------------------------------------------------------- lines

  var DEFAULT_REGIONS = ['US', 'JP', 'SG', 'GB', 'DE', 'NL', 'FR', 'CA', 'AU', 'KR'];
  var zhCollator = new Intl.Collator('zh-CN');

  function busyState() { var st = stateOf(S.vpn); return st === 'on' || st === 'connecting'; }

  function chooseRegion(code) {
    S.vpn = Object.assign({}, S.vpn, { region: code, hy2_node: '', free_node: '' });
    renderVPN();
    call('SelectRegion', code).catch(noop);
    if (busyState() && listMode() !== 'free') toast('已切换到' + regionName(code) + '，正在重新连接');
  }

  function regionRow(code, name, checked, onclick) {
    return h('button', { type: 'button', class: 'card me-row region-row', onclick: onclick },
      flagTile(code), h('span', { class: 'me-row-title', text: name }), checked ? icon('check') : null);
  }

  function listMode() {
    var c = S.config || {};
    return c.tunnel_mode === 'auto' ? String(c.probe_mode || '') : String((S.vpn && S.vpn.tunnel_mode) || '');
  }

  async function openRegions() {
    try {
      if (S.config && S.config.auto_pending) await probeAuto();
      var v = S.vpn || {};
      var mode = listMode();
      if ((mode === 'hysteria2' || mode === 'anytls') && Array.isArray(v.hy2_nodes) && v.hy2_nodes.length) openServerList(false);
      else if (mode === 'free' && Array.isArray(v.free_nodes) && v.free_nodes.length) openServerList(true);
      else if (mode === 'route') openRouteList();
      else openRegionList();
    } catch (e) {
      toast('线路打不开：' + errText(e));
    }
  }

  function openRegionList() {
    var v = S.vpn || {};
    var reported = Array.isArray(v.regions) && v.regions.length > 0;
    var codes = (reported ? v.regions : DEFAULT_REGIONS).map(function (c) { return String(c).toUpperCase(); });
    codes.sort(function (a, b) { return zhCollator.compare(regionName(a), regionName(b)); });
    var current = String(v.region || '').toUpperCase();
    var sheet;
    var pick = function (code) {
      return function () {
        sheet.close();
        if (code === current) return;
        chooseRegion(code);
      };
    };
    var rows = [regionRow('', t('自动选择（最快线路）'), !current, pick(''))].concat(codes.map(function (c) {
      return regionRow(c, regionName(c), c === current, pick(c));
    }));
    if (!reported) rows.push(h('p', { class: 'hint', text: '以下是常用线路，连接成功后会显示全部可用线路' }));
    sheet = openSheet('选择线路', h('div', { class: 'me-rows' }, rows));
  }

  // Countries come from the route service itself; the page asks it directly.
  function openRouteList() {
    var v = S.vpn || {};
    var host = String(v.route_host || '').trim() || site.route_host;
    var current = String(v.region || '').toUpperCase();
    var list = h('div', { class: 'me-rows' }, h('p', { class: 'hint', text: '加载中…' }));
    var sheet = openSheet('选择线路', list);
    var pick = function (code) {
      return function () {
        sheet.close();
        chooseRegion(code);
      };
    };
    fetch('https://' + host + '/api/route/info', { cache: 'no-store', referrerPolicy: 'no-referrer' })
      .then(function (r) { return r.json(); })
      .then(function (j) {
        if (!j || !Array.isArray(j.countries)) throw new Error('unreadable answer');
        var items = j.countries.filter(function (c) { return c && typeof c.country === 'string' && c.country; });
        list.textContent = '';
        if (!items.length) { list.appendChild(h('p', { class: 'hint', text: '服务器暂未返回可用线路' })); return; }
        list.appendChild(regionRow('', '自动（服务器决定出口）', !current, pick('')));
        items.forEach(function (c) {
          var code = c.country.toUpperCase();
          var row = regionRow(code, regionName(code), code === current, pick(code));
          if (c.status !== undefined && c.status !== 'connected') {
            row.insertBefore(h('span', { class: 'ann-tag', text: '未就绪' }), row.querySelector('.me-row-title').nextSibling);
          }
          list.appendChild(row);
        });
        list.appendChild(h('p', { class: 'hint', text: '出口由 ' + host + ' 决定；选“自动”让服务器择优' }));
      })
      .catch(function () {
        list.textContent = '';
        list.appendChild(h('p', { class: 'hint', text: '拉取线路失败，请稍后再试' }));
      });
  }

  function latencyText(id) {
    var ms = freeStatus && freeStatus.milliseconds && freeStatus.milliseconds[id];
    return typeof ms === 'number' && isFinite(ms) && ms > 0 ? Math.round(ms) + ' ms' : '—';
  }

  var freeSheet = null;   // the open free-node list: { redraw, relatency }

  // Servers (Hysteria2, AnyTLS) or free nodes grouped by country; countries can be expanded.
  function openServerList(free) {
    var expanded = {};
    var sheet;
    var list = h('div', { class: 'me-rows' });
    var titleNote = h('span', { class: 'sheet-note' });
    function nodes() {
      var v = S.vpn || {};
      var all = free ? v.free_nodes : v.hy2_nodes;
      return (Array.isArray(all) ? all : []).filter(function (n) {
        return n && typeof n === 'object' && String(n.region || '') && !(free && n.enabled === false);
      });
    }
    function keyOf(n) { return String(free ? n.id : n.uri); }
    function draw() {
      var v = S.vpn || {};
      var pinned = String((free ? v.free_node : v.hy2_node) || '');
      var current = String(v.region || '').toUpperCase();
      var groups = {};
      nodes().forEach(function (n) {
        var code = String(n.region).toUpperCase();
        (groups[code] = groups[code] || []).push(n);
      });
      var codes = Object.keys(groups).sort(function (a, b) { return zhCollator.compare(regionName(a), regionName(b)); });
      list.textContent = '';
      list.appendChild(regionRow('', t('自动选择（最快线路）'), !pinned && !current, function () {
        sheet.close();
        chooseRegion('');
      }));
      codes.forEach(function (code) {
        var open = !!expanded[code];
        var arrow = h('button', { type: 'button', class: 'icon-btn expand' + (open ? ' open' : ''),
          'aria-label': open ? '收起' : '展开', 'aria-expanded': open ? 'true' : 'false',
          onclick: function (e) { e.stopPropagation(); expanded[code] = !open; draw(); } }, icon('chevron', 'ic-sm'));
        var row = h('div', { class: 'card me-row region-row country-row', role: 'button', tabindex: 0, 'data-code': code,
          onclick: function () {
            sheet.close();
            chooseRegion(code);
          },
          onkeydown: function (e) {
            if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) { e.preventDefault(); e.currentTarget.click(); }
          } },
          flagTile(code), h('span', { class: 'me-row-title', text: regionName(code) }),
          h('span', { class: 'me-row-value' }, String(groups[code].length), ' ', h('span', { text: '个节点' })),
          !pinned && code === current ? icon('check') : null, arrow);
        list.appendChild(row);
        if (!open) return;
        groups[code].forEach(function (n) {
          var key = keyOf(n);
          list.appendChild(h('button', { type: 'button', class: 'card me-row node-row', 'data-key': key, onclick: function () {
            sheet.close();
            pinNode(free, n, code);
          } }, h('span', { class: 'me-row-title', text: String(n.name || key) }),
          free ? h('span', { class: 'me-row-value latency', text: latencyText(key) }) : null,
          key === pinned ? icon('check') : null));
        });
      });
      list.appendChild(h('p', { class: 'hint', text: free ? '选择国家时优先连接该国延迟最低的节点，自动选择优先连接所有国家中延迟最低的节点'
        : '点国家在该国里自动挑一个，展开可固定到具体节点' }));
      relatency();
    }
    function relatency() {
      titleNote.textContent = free && freeStatus && freeStatus.checking ? '正在检测速度' : '';
      list.querySelectorAll('.node-row').forEach(function (r) {
        var fig = r.querySelector('.latency');
        if (fig) fig.textContent = latencyText(r.getAttribute('data-key'));
      });
    }
    draw();
    sheet = openSheet('选择线路', list, function () { if (free) freeSheet = null; });
    sheet.el.querySelector('.sheet-title').appendChild(titleNote);
    if (free) {
      freeSheet = { redraw: draw, relatency: relatency };
      call('GetFreeNodeLatency').then(function (st) { if (st) freeStatus = st; if (freeSheet) relatency(); }, noop);
    }
  }

  function pinNode(free, n, code) {
    var v = S.vpn || {};
    if (free) {
      S.vpn = Object.assign({}, v, { region: code, free_node: String(n.id) });
      renderVPN();
      call('SelectHy2Node', String(n.id)).catch(noop);
      return;
    }
    S.vpn = Object.assign({}, v, { region: code, hy2_node: String(n.uri) });
    renderVPN();
    call('SelectHy2Node', String(n.uri)).catch(noop);
    if (busyState()) toast('已固定到' + String(n.name || '') + '，正在重新连接');
  }

  // ---------------------------------------------------------------- announcements

  function annDate(s) {
    var d = new Date(s);
    if (!s || isNaN(d.getTime())) return '';
    var p = function (x) { return x < 10 ? '0' + x : String(x); };
    return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate());
  }

  async function loadAnnouncements() {
    await refreshConfig();
    var data;
    try { data = await api('GET', '/api/v1/announcements', null, false); } catch (_) { return; }
    S.announcements = (data && Array.isArray(data.announcements)) ? data.announcements : [];
    renderAnnounceBar();
    maybePopupAnnouncement(false);
  }

  function renderAnnounceBar() {
    var list = S.announcements || [];
    $('announce-bar').hidden = !list.length;
    $('announce-title').textContent = list.length ? String(list[0].title || '') : '';
  }

  async function openAnnouncements() {
    var list;
    try {
      var data = await api('GET', '/api/v1/announcements', null, false);
      list = (data && Array.isArray(data.announcements)) ? data.announcements : [];
      S.announcements = list;
      renderAnnounceBar();
    } catch (e) {
      if (!S.announcements) { alertBox('提示', errText(e)); return; }
      list = S.announcements;
    }
    var content = list.length ? list.map(function (a) {
      var url = mediaURL(a.media_url);
      var tag = url && a.media_type === 'video' ? '视频' : url && a.media_type === 'image' ? '图片' : '';
      return h('button', { type: 'button', class: 'card ann-item', onclick: function () { showAnnouncement(a, null); } },
        tag ? h('span', { class: 'ann-tag', text: tag }) : null,
        h('span', { class: 'pop-title', text: String(a.title || '') }),
        h('span', { class: 'pop-date', text: annDate(a.created_at) }),
        h('span', { class: 'ann-content', text: String(a.content || '') }));
    }) : h('div', { class: 'empty', text: '暂无公告' });
    openSheet('系统公告', content);
  }

  function mediaBlock(a) {
    var url = mediaURL(a.media_url);
    if (!url || (a.media_type !== 'image' && a.media_type !== 'video')) return null;
    var box = h('div', { class: 'pop-media' }, h('span', { class: 'spinner' }));
    if (a.media_type === 'image') {
      var img = h('img', { alt: '', referrerpolicy: 'no-referrer', src: url,
        onload: function () { box.textContent = ''; box.appendChild(img); },
        onerror: function () { box.textContent = ''; box.appendChild(h('span', { class: 'empty', text: '图片加载失败' })); } });
      return box;
    }
    var video = h('video', { src: url, playsInline: true, preload: 'metadata', referrerpolicy: 'no-referrer',
      'aria-label': '播放 / 暂停视频' });
    var sound = h('button', { type: 'button', class: 'btn link', hidden: true, text: '🔇 开启声音',
      onclick: function (e) { e.stopPropagation(); video.muted = !video.muted; sound.textContent = video.muted ? '🔇 开启声音' : '🔊 关闭声音'; } });
    video.addEventListener('loadedmetadata', function () {
      box.textContent = '';
      box.appendChild(video);
      if (a.autoplay) { video.muted = true; video.loop = true; video.play().catch(noop); }
    });
    video.addEventListener('playing', function () { sound.hidden = false; sound.textContent = video.muted ? '🔇 开启声音' : '🔊 关闭声音'; });
    video.addEventListener('ended', function () { video.currentTime = 0; });
    video.addEventListener('error', function () { box.textContent = ''; box.appendChild(h('span', { class: 'empty', text: '视频加载失败' })); });
    video.addEventListener('click', function () { if (video.paused) video.play().catch(noop); else video.pause(); });
    box.stopVideo = function () { try { video.pause(); } catch (_) { /* already gone */ } };
    return h('div', null, box, sound);
  }

  function popCard(cls, label, body, buttons, onOutside) {
    var el = h('div', { class: 'pop-card ' + cls, role: 'dialog', 'aria-modal': 'true', 'aria-label': label || null },
      h('div', { class: 'pop-body' }, body), h('div', { class: 'pop-btns' }, buttons));
    el.onOutside = onOutside;
    $('popups').appendChild(el);
    $('popups').classList.add('active');
    twoFrames(function () { el.classList.add('shown'); });
    return el;
  }

  function removeCard(el) {
    el.classList.remove('shown');
    setTimeout(function () { el.remove(); }, 320);
    if (!P.update && !P.ann) $('popups').classList.remove('active');
  }

  function showAnnouncement(item, all) {
    if (P.update && P.update.forced) return;
    if (P.ann) closeAnnouncement(true);
    var media = mediaBlock(item);
    var content = String(item.content || '').trim();
    var okBtn = h('button', { type: 'button', class: 'btn primary', text: '知道了', onclick: function () { closeAnnouncement(false); } });
    var buttons = [];
    if (all && all.length > 1) {
      buttons.push(h('button', { type: 'button', class: 'btn', text: '全部公告',
        onclick: function () { closeAnnouncement(false); openAnnouncements(); } }));
    }
    buttons.push(okBtn);
    var el = popCard('pop-ann', null, [
      h('div', { class: 'pop-title', text: String(item.title || '') }),
      h('div', { class: 'pop-date', text: annDate(item.created_at) }),
      media,
      content ? h('div', { class: 'pop-text', text: content }) : null
    ], buttons);
    P.ann = { el: el, ok: okBtn, media: media };
  }

  function closeAnnouncement(silent) {
    var c = P.ann;
    if (!c) return;
    P.ann = null;
    c.el.querySelectorAll('video').forEach(function (v) { try { v.pause(); } catch (_) { /* gone */ } });
    removeCard(c.el);
    if (!silent) updEvaluate(false);
  }

  function maybePopupAnnouncement(switchedToHome) {
    var list = S.announcements;
    if (!S.ready || !list || !list.length || loginBlocked() || P.update || updForcedPending() || P.ann) return;
    var mode = S.config && S.config.announcement_popup;
    var show;
    if (switchedToHome) {
      show = mode === 'home';
    } else {
      show = S.launchPending && (mode === 'launch' || (mode === 'home' && S.tab === 0));
      S.launchPending = false;
    }
    if (show) showAnnouncement(list[0], list);
  }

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
    row.textContent = U.manual ? '正在检查…' : isNewer(rec) ? '有新版本 v' + updName(rec) : 'v' + ((S.info && S.info.version) || '');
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
      h('div', { class: 'pop-title', text: '发现新版本 v' + updName(rec) }),
      h('div', { class: 'pop-date', text: '当前版本 v' + ((S.info && S.info.version) || '') }),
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

  // ---------------------------------------------------------------- account and gate

  function loginBlocked() {
    return !!(S.config && S.config.require_login === true && S.config.connect_grace !== true && !S.user);
  }

  async function refreshConfig() {
    try {
      var c = await call('RefreshConfig');
      if (c) S.config = c;
    } catch (_) { /* the old configuration stays */ }
    S.configAt = now();
    renderGate();
  }

  function displayName(u) { return (u && (u.nickname || u.username)) || ''; }

  function setUser(u) {
    var had = !!S.user;
    S.user = u || null;
    renderUser();
    renderGate();
    if (S.user && !had) maybePopupAnnouncement(false);
  }

  function renderUser() {
    var box = $('me-profile');
    if (!box) return;
    box.textContent = '';
    var u = S.user;
    if (!u) {
      box.append(h('div', { class: 'profile-row' },
        h('span', { class: 'avatar' }, icon('user')),
        h('span', { class: 'profile-text' }, h('b', { text: '登录你的账户' }), h('small', { text: '登录后管理你的账号' }))),
      h('div', { class: 'profile-btns' },
        h('button', { type: 'button', class: 'btn primary', onclick: function () { openAuth(false); } }, '登录账户', icon('chevron', 'ic-sm')),
        h('button', { type: 'button', class: 'btn', text: '注册账户', onclick: function () { openAuth(true); } })));
      return;
    }
    var name = displayName(u);
    box.append(h('button', { type: 'button', class: 'profile-row', onclick: openAccount },
      h('span', { class: 'avatar', text: (Array.from(name)[0] || '?').toUpperCase() }),
      h('span', { class: 'profile-text' }, h('b', { text: name }), h('small', { text: u.email || '@' + (u.username || '') })),
      icon('chevron', 'ic-sm')));
  }

  function authForm(opts) {
    var register = !!opts.register;
    var title = h('div', { class: 'auth-title' });
    var sub = h('div', { class: 'auth-sub' });
    var name = h('input', { class: 'field', type: 'text', autocomplete: 'username' });
    var email = h('input', { class: 'field', type: 'email', placeholder: '邮箱（选填，用于找回账号）' });
    var pass = h('input', { class: 'field', type: 'password', placeholder: '密码（6-64位）', autocomplete: 'current-password' });
    var pass2 = h('input', { class: 'field', type: 'password', placeholder: '确认密码' });
    var error = h('div', { class: 'form-error', role: 'alert' });
    var submit = h('button', { type: 'button', class: 'btn primary' });
    var link = h('button', { type: 'button', class: 'btn link' });
    var vpnBtn = h('button', { type: 'button', class: 'btn link', hidden: true, text: '网络连不上服务器？先连接 VPN 再登录 →',
      onclick: allowBeforeLogin });
    function mode() {
      title.textContent = register ? '创建账号' : '欢迎回来';
      sub.textContent = register ? '创建一个新账号' : opts.gate ? '登录后才能使用Velmo' : '登录你的账号';
      name.placeholder = register ? '用户名（3-32位字母、数字或下划线）' : '用户名或邮箱';
      email.hidden = !register;
      pass2.hidden = !register;
      submit.textContent = register ? '注册' : '登录';
      link.textContent = register ? '已有账号？去登录' : '还没有账号？立即注册';
      error.textContent = '';
    }
    link.addEventListener('click', function () { register = !register; mode(); });
    async function send() {
      if (submit.disabled) return;
      var n = name.value.trim();
      var pw = pass.value;
      if (!n || !pw) { error.textContent = '请填写完整'; return; }
      if (register) {
        if (!/^[A-Za-z0-9_]{3,32}$/.test(n)) { error.textContent = '用户名需为3-32位字母、数字或下划线'; return; }
        if (pw.length < 6 || pw.length > 64) { error.textContent = '密码需为6-64位'; return; }
        if (pass2.value !== pw) { error.textContent = '两次输入的密码不一致'; return; }
      }
      error.textContent = '';
      var label = submit.textContent;
      setBusy(submit, true);
      try {
        var res = register
          ? await api('POST', '/api/v1/auth/register', { username: n, password: pw, email: email.value.trim() }, false)
          : await api('POST', '/api/v1/auth/login', { username: n, password: pw }, false);
        setBusy(submit, false, label);
        if (opts.onDone) opts.onDone();
        setUser((res && res.user) || null);
        toast(register ? '注册成功' : '登录成功');
      } catch (e) {
        setBusy(submit, false, label);
        error.textContent = errText(e);
        if (opts.gate && !e.status) vpnBtn.hidden = false;
      }
    }
    submit.addEventListener('click', send);
    [name, email, pass, pass2].forEach(function (f) {
      f.addEventListener('keydown', function (e) { if (e.key === 'Enter') { e.preventDefault(); send(); } });
    });
    mode();
    var el = h('div', { class: 'auth' },
      h('img', { class: 'auth-logo', src: 'img/logo.png', width: 64, height: 64, alt: '' }),
      title, sub, name, email, pass, pass2, error, submit, link, opts.gate ? vpnBtn : null);
    el.firstField = name;
    return el;
  }

  function openAuth(register) {
    var layer;
    var form = authForm({ register: register, onDone: function () { layer.close(); } });
    layer = openSheet('', form);
    setTimeout(function () { form.firstField.focus(); }, 320);
  }

  // Failures other than an expired session; that one is told by the "session" event.
  function accountFailure(e) {
    if (e && e.status === 401) return;
    alertBox('提示', errText(e));
  }

  function openAccount() {
    var u = S.user || {};
    var nick = h('input', { class: 'field', type: 'text', placeholder: '昵称', 'aria-label': '昵称', value: displayName(u) });
    var mail = h('input', { class: 'field', type: 'email', placeholder: '邮箱', 'aria-label': '邮箱', value: String(u.email || '') });
    var saveBtn = h('button', { type: 'button', class: 'btn primary', text: '保存资料' });
    var oldPw = h('input', { class: 'field', type: 'password', placeholder: '当前密码', autocomplete: 'current-password' });
    var newPw = h('input', { class: 'field', type: 'password', placeholder: '新密码（6-64位）', autocomplete: 'new-password' });
    var pwBtn = h('button', { type: 'button', class: 'btn primary', text: '修改密码' });
    saveBtn.addEventListener('click', async function () {
      if (saveBtn.disabled) return;
      var n = nick.value.trim();
      if (!n) { alertBox('提示', '请填写完整'); return; }
      setBusy(saveBtn, true);
      try {
        var res = await api('PATCH', '/api/v1/me', { nickname: n, email: mail.value.trim() }, true);
        setBusy(saveBtn, false, '保存资料');
        if (res && typeof res === 'object') { S.user = res; renderUser(); }
        toast('已保存');
      } catch (e) {
        setBusy(saveBtn, false, '保存资料');
        accountFailure(e);
      }
    });
    pwBtn.addEventListener('click', async function () {
      if (pwBtn.disabled) return;
      var o = oldPw.value;
      var n = newPw.value;
      if (!o || !n) { alertBox('提示', '请填写完整'); return; }
      if (n.length < 6 || n.length > 64) { alertBox('提示', '密码需为6-64位'); return; }
      setBusy(pwBtn, true);
      try {
        await api('PUT', '/api/v1/me/password', { old_password: o, new_password: n }, true);
        setBusy(pwBtn, false, '修改密码');
        oldPw.value = '';
        newPw.value = '';
        toast('密码已修改');
      } catch (e) {
        setBusy(pwBtn, false, '修改密码');
        accountFailure(e);
      }
    });
    var body = h('div', { class: 'account' },
      h('div', { class: 'profile-row' },
        h('span', { class: 'avatar', text: (Array.from(displayName(u))[0] || '?').toUpperCase() }),
        h('span', { class: 'profile-text' }, h('b', { text: '@' + (u.username || '') }),
          h('small', null, '注册于', ' ' + annDate(u.created_at)))),
      h('div', { class: 'me-section-title', text: '账号资料' }), nick, mail, saveBtn,
      h('div', { class: 'me-section-title', text: '修改密码' }), oldPw, newPw, pwBtn,
      h('button', { type: 'button', class: 'btn danger', text: '退出登录', onclick: async function () {
        if (!(await confirmBox('退出登录', '确定要退出登录吗？', '退出登录', true))) return;
        try { await api('POST', '/api/v1/auth/logout', null, true); } catch (_) { /* signing out anyway */ }
        accountSheet && accountSheet.close();
        setUser(null);
        toast('已退出登录');
      } }),
      h('button', { type: 'button', class: 'btn danger', text: '注销账号', onclick: deleteAccount }));
    accountSheet = openSheet('账号与安全', body, function () { accountSheet = null; });
  }

  async function deleteAccount() {
    var r = await dialog({ title: '注销账号', message: '注销后账号数据将被永久删除且无法恢复。请输入密码确认。',
      input: { type: 'password', placeholder: '当前密码' },
      buttons: [{ text: '取消', value: false }, { text: '注销账号', value: true, danger: true }] });
    if (!r || r.value !== true) return;
    if (!r.text) { alertBox('提示', '请填写完整'); return; }
    try {
      await api('DELETE', '/api/v1/me', { password: r.text }, true);
    } catch (e) {
      alertBox('提示', errText(e));
      return;
    }
    if (accountSheet) accountSheet.close();
    setUser(null);
    toast('账号已注销');
  }

  async function allowBeforeLogin() {
    try {
      var c = await call('AllowConnectBeforeLogin');
      if (c) S.config = c;
    } catch (_) {
      S.config = Object.assign({}, S.config, { connect_grace: true });
    }
    renderGate();
    setTab(0, true);
    toast('请先点击连接，连接成功后再登录', 3000);
  }

  function renderGate() {
    var wanted = S.ready && loginBlocked() && !P.update && !updForcedPending();
    if (wanted && !gate) {
      var form = authForm({ gate: true });
      var el = h('div', { class: 'gate', role: 'dialog', 'aria-label': '登录' }, form);
      $('gate-root').appendChild(el);
      gate = { el: el, form: form };
      twoFrames(function () { el.classList.add('shown'); });
      setTimeout(function () { if (gate && gate.el === el) form.firstField.focus(); }, 320);
      if (S.configAt === undefined || now() - S.configAt > 5000) refreshConfig();
    } else if (!wanted && gate) {
      var g = gate;
      gate = null;
      g.el.classList.remove('shown');
      setTimeout(function () { g.el.remove(); }, 320);
    }
  }

  // ---------------------------------------------------------------- apps

  async function loadApps() {
    if (S.appsLoading) return;
    S.appsLoading = true;
    $('apps-refresh').classList.add('spin');
    renderApps();
    try {
      var r = await call('Apps');
      S.apps = (r && r.data) || { apps: [] };
      S.appsFailed = false;
      $('apps-offline').hidden = !(r && r.offline);
    } catch (_) {
      S.appsFailed = true;
    }
    S.appsLoading = false;
    $('apps-refresh').classList.remove('spin');
    renderApps();
  }

  var TILE_COLORS = ['#5B6CFF', '#8B5CF6', '#0EA5A4', '#22A06B', '#E5732E', '#E0457B', '#3B82F6', '#B45309', '#6366F1', '#14B8A6'];

  // The tile colour follows the name, so an app keeps its colour between loads.
  function tileColor(name) {
    var hash = 0;
    for (var i = 0; i < name.length; i++) hash = (Math.imul(31, hash) + name.charCodeAt(i)) | 0;
    return TILE_COLORS[Math.abs(hash) % 10];
  }

  function lighten(hex) {
    var n = parseInt(hex.slice(1), 16);
    var out = [16, 8, 0].map(function (shift) {
      var c = (n >> shift) & 255;
      return c + Math.floor((255 - c) * 0.22);
    });
    return 'rgb(' + out.join(', ') + ')';
  }

  function appTile(a) {
    var name = String(a.name || '');
    var color = tileColor(name);
    var tile = h('span', { class: 'app-tile', style: 'background-image:linear-gradient(135deg, ' + lighten(color) + ', ' + color + ')' },
      h('span', { class: 'app-tile-letter', text: (Array.from(name)[0] || '?').toUpperCase() }));
    var src = String(a.icon_url || '');
    if (/^https?:\/\//i.test(src)) {
      var img = h('img', { class: 'app-tile-img', alt: '', referrerpolicy: 'no-referrer', src: src });
      img.addEventListener('error', function () { img.remove(); });
      tile.appendChild(img);
    }
    return tile;
  }

  function renderApps() {
    var box = $('apps-list');
    box.textContent = '';
    var apps = (S.apps && Array.isArray(S.apps.apps)) ? S.apps.apps : [];
    if (!apps.length) {
      if (S.appsLoading) { box.appendChild(h('div', { class: 'empty' }, h('span', { class: 'spinner' }))); return; }
      box.appendChild(h('div', { class: 'empty' }, icon('cloud-off'),
        h('span', { text: S.appsFailed ? '加载失败，请检查网络后重试' : '暂时没有推荐的应用' }),
        h('button', { type: 'button', class: 'btn', text: '重试', onclick: loadApps })));
      return;
    }
    apps.forEach(function (a, i) {
      if (!a || typeof a !== 'object') return;
      box.appendChild(h('button', { type: 'button', class: 'card app-card', style: 'animation-delay:' + Math.min(40 * i, 400) + 'ms',
        onclick: function () {
          var url = String(a.download_url || '');
          if (url) call('OpenURL', url).catch(noop);
        } },
      appTile(a),
      h('span', { class: 'app-text' },
        h('span', { class: 'app-name' }, h('b', { text: String(a.name || '') }), a.featured === true ? h('span', { class: 'ann-tag', text: '推荐' }) : null),
        h('small', { text: String(a.description || '') })),
      h('span', { class: 'chip-btn', text: '获取' })));
    });
  }

  // ---------------------------------------------------------------- me rows

  function rowIcon(name, color) {
    return h('span', { class: 'row-ic', style: 'background:' + color }, icon(name));
  }

  function rowButton(name, color, text, value, onclick, id) {
    return h('button', { type: 'button', class: 'me-row', onclick: onclick },
      rowIcon(name, color),
      h('span', { class: 'me-row-title', text: text }),
      h('span', { class: 'me-row-value', id: id || null, text: value || '' }),
      icon('chevron', 'ic-sm'));
  }

  // A labelled switch; onchange receives the new value and may return false to refuse it.
  function switchRow(name, color, text, sub, on, onchange, id) {
    var input = h('input', { type: 'checkbox', class: 'switch', role: 'switch', id: id || null, 'aria-label': text });
    input.checked = !!on;
    input.addEventListener('change', function () { onchange(input.checked, input); });
    return h('label', { class: 'me-row' },
      name ? rowIcon(name, color) : null,
      h('span', { class: 'me-row-title' }, h('span', { text: text }), sub ? h('small', { text: sub }) : null),
      input);
  }

  function section(title, rows) {
    return h('div', { class: 'me-section' }, h('div', { class: 'me-section-title', text: title }),
      h('div', { class: 'card me-group' }, rows));
  }

  function upstreamText(u) {
    if (!u || !u.enabled) return '未开启';
    return (u.type === 'socks5' ? 'SOCKS5 ' : 'HTTP ') + (u.host || '') + ':' + (Number(u.port) || 0);
  }

  function renderSettings() {
    var rows = $('me-rows');
    rows.textContent = '';
    var v = S.vpn || {};
    rows.append(
      section('连接设置', [
        rowButton('globe', '#07C160', '语言', (S.info && S.info.language) === 'ko' ? '한국어' : '简体中文', openLanguage, 'lang-value'),
        rowButton('network', '#6C7BFF', '线路选择', regionLabel(S.vpn), openRegions, 'line-value'),
        switchRow('shield', '#14B8A6', '设置为系统代理', '连接后浏览器等应用自动走代理', v.system_proxy, onSystemProxy, 'sysproxy-switch'),
        rowButton('swap', '#3BA4F6', '上游代理', upstreamText(S.info && S.info.upstream), openUpstream, 'upstream-value'),
        rowButton('tune', '#F5A524', '更多设置', '', openMoreSettings)]),
      section('服务与帮助', [
        rowButton('megaphone', '#F97362', '系统公告', '', openAnnouncements),
        rowButton('chat', '#3BA4F6', '意见反馈', '', openFeedback),
        rowButton('refresh', '#22C55E', '检查更新', '', manualCheck, 'update-value'),
        rowButton('info', '#A16BFF', '关于我们', '', openAbout)]));
    $('me-version').textContent = '版本 ' + ((S.info && S.info.version) || '');
    renderUpdateRow();
  }

  function onSystemProxy(on) {
    if (S.vpn) S.vpn = Object.assign({}, S.vpn, { system_proxy: on });
    call('SetSystemProxy', on).catch(noop);
    if (stateOf(S.vpn) === 'on') toast(on ? '已设置系统代理' : '已关闭系统代理');
  }

  function renderSystemProxy() {
    var sw = $('sysproxy-switch');
    if (sw) sw.checked = !!(S.vpn && S.vpn.system_proxy);
  }

  function openUpstream() {
    var cur = Object.assign({ enabled: false, type: 'http', host: '', port: 0, username: '', password: '' },
      (S.info && S.info.upstream) || {});
    var type = cur.type === 'socks5' ? 'socks5' : 'http';
    var sheet;
    var typeBtn = function (code, label) {
      return h('button', { type: 'button', class: 'seg-btn', 'data-type': code, text: label, onclick: function () {
        type = code; drawType();
      } });
    };
    var seg = h('div', { class: 'seg' }, typeBtn('http', 'HTTP'), typeBtn('socks5', 'SOCKS5'));
    function drawType() {
      seg.querySelectorAll('.seg-btn').forEach(function (b) {
        var on = b.getAttribute('data-type') === type;
        b.classList.toggle('on', on);
        b.setAttribute('aria-pressed', on ? 'true' : 'false');
      });
    }
    var host = h('input', { class: 'field', type: 'text', placeholder: '代理服务器地址，例如 192.168.1.10', value: String(cur.host || '') });
    var port = h('input', { class: 'field', type: 'text', inputmode: 'numeric', placeholder: '端口',
      value: Number(cur.port) ? String(cur.port) : '' });
    port.addEventListener('input', function () { port.value = port.value.replace(/\D+/g, '').slice(0, 5); });
    var user = h('input', { class: 'field', type: 'text', placeholder: '用户名（选填）', value: String(cur.username || '') });
    var pass = h('input', { class: 'field', type: 'password', placeholder: '密码（选填）', value: String(cur.password || '') });
    var error = h('div', { class: 'form-error', role: 'alert' });
    var form = h('div', { class: 'upstream-form' }, seg, host, port, user, pass);
    var enabled = !!cur.enabled;
    function drawEnabled() { form.classList.toggle('off', !enabled); form.inert = !enabled; }
    var save = h('button', { type: 'button', class: 'btn primary', text: '保存' });
    save.addEventListener('click', async function () {
      if (save.disabled) return;
      var rec = { enabled: enabled, type: type, host: host.value.trim(), port: parseInt(port.value, 10) || 0,
        username: user.value.trim(), password: pass.value };
      error.textContent = '';
      setBusy(save, true);
      try {
        await call('SetUpstream', rec);
      } catch (e) {
        setBusy(save, false, '保存');
        error.textContent = errText(e);
        return;
      }
      setBusy(save, false, '保存');
      if (S.info) S.info.upstream = rec;
      var val = $('upstream-value');
      if (val) val.textContent = upstreamText(rec);
      sheet.close();
      toast(stateOf(S.vpn) === 'off' ? '已保存' : '已保存，正在用新设置重新连接');
    });
    drawType();
    drawEnabled();
    sheet = openSheet('上游代理', h('div', { class: 'form-stack' },
      h('p', { class: 'hint', text: '适用于必须先通过代理才能上网的网络（如公司、学校）。开启后，Velmo 会先连接这个代理再连接线路。' }),
      h('div', { class: 'card me-group' }, switchRow(null, null, '启用上游代理', '', enabled, function (on) { enabled = on; drawEnabled(); }, 'upstream-switch')),
      form, error, save));
  }

  function copyRow(key, value) {
    return h('div', { class: 'me-row value-row' },
      h('span', { class: 'me-row-title', text: key }),
      h('span', { class: 'me-row-value', text: value }),
      h('button', { type: 'button', class: 'icon-btn', 'aria-label': '复制' + key, title: '复制' + key, onclick: function () {
        call('CopyText', value).then(function (ok) { if (ok) toast('已复制'); }, noop);
      } }, icon('copy', 'ic-sm')));
  }

  function openMoreSettings() {
    var info = S.info || {};
    var v = S.vpn || {};
    var on = stateOf(v) === 'on';
    var http = on && Number(v.http_port) ? Number(v.http_port) : 18080;
    var socks = on && Number(v.socks_port) ? Number(v.socks_port) : 18081;
    openSheet('更多设置', h('div', { class: 'form-stack' },
      h('div', { class: 'card me-group' },
        switchRow('rocket', '#22C55E', '开机自动启动', '登录 Linux 后在后台启动', info.auto_start, function (val, input) {
          call('SetAutoStart', val).then(function () { info.auto_start = val; }, function (e) {
            input.checked = !val;
            toast('设置失败：' + errText(e));
          });
        }, 'autostart-switch'),
        switchRow('bolt', '#00A8B8', '启动后自动连接', '打开Velmo 时自动连接线路', info.auto_connect, function (val) {
          info.auto_connect = val;
          call('SetAutoConnect', val).catch(noop);
        }, 'autoconnect-switch')),
      section('隧道协议', [h('div', { class: 'me-row' }, h('span', { class: 'me-row-title', text: '当前协议' }),
        h('span', { class: 'me-row-value', text: protocolLabel(v) }), h('span', { class: 'ann-tag', text: '由后台下发' }))]),
      section('本地代理地址', [copyRow('HTTP', '127.0.0.1:' + http), copyRow('SOCKS5', '127.0.0.1:' + socks)]),
      h('p', { class: 'hint', text: '不跟随系统代理的软件（例如部分游戏、命令行工具），可以手动填写上面的地址。端口被占用时会自动更换，以连接后显示的为准。' }),
      section('设备', [copyRow('设备号', String(info.device_id || '')), copyRow('系统', String(info.os || ''))])));
  }

  function openFeedback() {
    var sheet;
    var text = h('textarea', { class: 'field area', maxlength: 2000, placeholder: '请描述你遇到的问题或建议（最多2000字）' });
    var count = h('div', { class: 'counter', text: '0/2000' });
    text.addEventListener('input', function () { count.textContent = text.value.length + '/2000'; });
    var contact = h('input', { class: 'field', type: 'text', placeholder: '联系方式（选填：邮箱 / Telegram 等）' });
    var kefu = String((S.config && S.config.kefu_url) || '').trim();
    var submit = h('button', { type: 'button', class: 'btn primary', text: '提交反馈' });
    submit.addEventListener('click', async function () {
      if (submit.disabled) return;
      var content = text.value.trim();
      if (!content) { alertBox('提示', '请填写反馈内容'); return; }
      setBusy(submit, true);
      try {
        await api('POST', '/api/v1/feedback', { content: content, contact: contact.value.trim(),
          app_version: (S.info && S.info.version) || '', device: (S.info && S.info.os) || '' }, true);
      } catch (e) {
        setBusy(submit, false, '提交反馈');
        alertBox('提示', errText(e));
        return;
      }
      setBusy(submit, false, '提交反馈');
      sheet.close();
      alertBox('', '感谢你的反馈！');
    });
    sheet = openSheet('意见反馈', h('div', { class: 'form-stack' }, text, count, contact,
      kefu ? h('button', { type: 'button', class: 'btn', text: '联系客服', onclick: function () { call('OpenURL', kefu).catch(noop); } }) : null,
      submit));
    setTimeout(function () { text.focus(); }, 320);
  }

  async function openAbout() {
    var info = S.info || {};
    var id = String(info.device_id || '');
    var copy = await dialog({ title: 'Velmo', left: false,
      message: 'Velmo 是一款永久免费、不限速度的网络加速工具。\n\n版本：' + (info.version || '') + '\n设备号：' + id,
      buttons: [{ text: '复制设备号', value: 'copy' }, { text: '确定', value: true, primary: true }] });
    if (copy === 'copy') call('CopyText', id).then(function (ok) { if (ok) toast('设备号已复制'); }, noop);
  }

  function openLanguage() {
    var sheet;
    var pick = function (code) {
      return h('button', { type: 'button', class: 'card me-row', 'data-no-translate': true,
        text: code === 'ko' ? '한국어' : '简体中文', onclick: async function () {
          try { await call('SetLanguage', code); } catch (e) { toast(errText(e)); return; }
          applyLanguage(code);
          sheet.close();
        } });
    };
    sheet = openSheet('语言', h('div', { class: 'me-rows' }, pick('zh'), pick('ko')));
  }

  // ---------------------------------------------------------------- PIN pad, unlock screen, calculator

  function makePinPad(onPin) {
    var digits = '';
    var busy = false;
    var dotEls = [0, 1, 2, 3, 4, 5].map(function () { return h('i', { class: 'pin-dot' }); });
    var dots = h('div', { class: 'pin-dots', 'aria-hidden': 'true' }, dotEls);
    var error = h('div', { class: 'pin-error', role: 'alert' });
    var draw = function () { dotEls.forEach(function (d, i) { d.classList.toggle('on', i < digits.length); }); };
    var pad = {
      press: function (d) {
        if (busy || digits.length >= 6) return;
        digits += d;
        error.textContent = '';
        draw();
        if (digits.length < 6) return;
        busy = true;
        var pin = digits;
        setTimeout(function () { onPin(pin, pad); }, 110);
      },
      del: function () { if (!busy) { digits = digits.slice(0, -1); draw(); } },
      fail: function (msg) {
        error.textContent = msg || '密码错误';
        dots.classList.add('shake');
        setTimeout(function () { dots.classList.remove('shake'); }, 400);
        digits = '';
        busy = false;
        draw();
      },
      reset: function () { digits = ''; busy = false; error.textContent = ''; draw(); }
    };
    var key = function (text, fn, label) {
      return h('button', { type: 'button', class: 'pin-key', text: text, 'aria-label': label || null, onclick: fn });
    };
    var keys = ['1', '2', '3', '4', '5', '6', '7', '8', '9'].map(function (d) { return key(d, function () { pad.press(d); }); });
    keys.push(h('span'), key('0', function () { pad.press('0'); }), key('⌫', pad.del, '删除'));
    pad.el = h('div', { class: 'pin-pad' }, dots, error, h('div', { class: 'pin-keys' }, keys));
    return pad;
  }

  // A full-window PIN screen; opts: title, subtitle, onPin(pin, pad), onCancel (cancellable when set).
  function mountPinScreen(container, opts) {
    var title = h('div', { class: 'pin-title', text: opts.title });
    var sub = h('div', { class: 'pin-sub', text: opts.subtitle || '' });
    var pad = makePinPad(opts.onPin);
    var screen = { pad: pad, cancel: opts.onCancel || null };
    var el = h('div', { class: 'pin-screen drag', role: 'dialog', 'aria-modal': 'true', 'aria-label': opts.title },
      h('img', { class: 'pin-logo', src: 'img/logo.png', width: 62, height: 62, alt: '' }),
      title, sub, pad.el,
      opts.onCancel ? h('button', { type: 'button', class: 'btn link', text: '取消', onclick: function () { screen.close(); opts.onCancel(); } }) : null);
    screen.el = el;
    screen.setText = function (t1, t2) { title.textContent = t1; sub.textContent = t2 || ''; };
    screen.close = function () {
      var i = pinScreens.indexOf(screen);
      if (i < 0) return;
      pinScreens.splice(i, 1);
      el.classList.remove('shown');
      setTimeout(function () { el.remove(); }, 260);
    };
    container.appendChild(el);
    pinScreens.push(screen);
    twoFrames(function () { el.classList.add('shown'); });
    return screen;
  }

  function showLock() {
    if (S.concealment && S.concealment.enabled) { showCalculator(); return; }
    if (unlockScreen) return;
    unlockScreen = mountPinScreen($('lock-root'), {
      title: 'Velmo',
      subtitle: '请输入密码',
      onPin: function (pin, pad) {
        call('VerifyLockPin', pin).then(function (ok) {
          if (!ok) { pad.fail('密码错误'); return; }
          S.lock = { enabled: true, locked: false };
          var s = unlockScreen;
          unlockScreen = null;
          if (s) s.close();
        }, function () { pad.fail('密码错误'); });
      }
    });
  }

  // PIN screens take digits, Backspace and Escape before anything else; the calculator cover
  // keeps the keyboard away from the interface it hides.
  function lockKeys(e) {
    var top = pinScreens[pinScreens.length - 1];
    if (top) {
      if (/^[0-9]$/.test(e.key)) top.pad.press(e.key);
      else if (e.key === 'Backspace') top.pad.del();
      else if (e.key === 'Escape') { if (top.cancel) { top.close(); top.cancel(); } }
      else return false;
      e.preventDefault();
      e.stopPropagation();
      return true;
    }
    if (calc && (e.key === 'Escape' || e.key === 'Enter')) { e.preventDefault(); return true; }
    return false;
  }

  var CALC_OPS = '+−×÷';

  // The cover's arithmetic: numbers with an optional minus, × and ÷ before + and −, left to right.
  function calcEvaluate(expr) {
    var s = expr.replace(/-/g, '−');
    var num = /^(−?)(\d+(?:\.\d+)?|\.\d+)/;
    var nums = [];
    var ops = [];
    for (var i = 0; ;) {
      var m = num.exec(s.slice(i));
      if (!m) return null;
      nums.push(m[1] ? -parseFloat(m[2]) : parseFloat(m[2]));
      i += m[0].length;
      if (i === s.length) break;
      if (CALC_OPS.indexOf(s.charAt(i)) < 0) return null;
      ops.push(s.charAt(i));
      i++;
    }
    var terms = [nums[0]];
    var signs = [];
    for (var k = 0; k < ops.length; k++) {
      var b = nums[k + 1];
      if (ops[k] === '×') terms[terms.length - 1] *= b;
      else if (ops[k] === '÷') {
        if (b === 0) return null;
        terms[terms.length - 1] /= b;
      } else { signs.push(ops[k]); terms.push(b); }
    }
    var r = terms[0];
    for (var j = 0; j < signs.length; j++) r = signs[j] === '+' ? r + terms[j + 1] : r - terms[j + 1];
    if (!isFinite(r)) return null;
    return String(Number(r.toPrecision(12)));
  }

  function showCalculator() {
    if (calc) return;
    var coverRoot = $('calculator-root');
    var expr = '';
    var result = false;
    var display = h('div', { class: 'calc-display', 'aria-label': '计算结果', 'data-no-translate': true });
    var draw = function () { display.textContent = expr || '0'; };
    var failed = function () { return expr === '无法计算'; };
    var press = async function (k) {
      if (k === 'AC') { expr = ''; result = false; }
      else if (k === '⌫') { expr = failed() ? '' : expr.slice(0, -1); result = false; }
      else if (k === '=') {
        if (/^\d{6}$/.test(expr)) {
          var ok = false;
          try { ok = await call('VerifyLockPin', expr); } catch (_) { ok = false; }
          if (ok) {
            hideCalculator();
            S.lock = { enabled: true, locked: false };
            S.concealment = Object.assign({}, S.concealment, { locked: false });
            return;
          }
        }
        var r = calcEvaluate(expr);
        expr = r === null ? '无法计算' : r;
        result = true;
      } else if (CALC_OPS.indexOf(k) >= 0) {
        if (failed()) expr = '';
        result = false;
        var last = expr.slice(-1);
        if (!expr) { if (k === '−') expr = '−'; }
        else if (expr === '−') { /* a lone minus takes no operator */ }
        else if (CALC_OPS.indexOf(last) >= 0) expr = expr.slice(0, -1) + k;
        else if (expr.length < 60) expr += k;
      } else {
        if (result || failed()) { expr = ''; result = false; }
        if (expr.length < 60) expr += k;
      }
      draw();
    };
    var keys = ['AC', '⌫', '÷', '×', '7', '8', '9', '−', '4', '5', '6', '+', '1', '2', '3', '=', '0', '.'].map(function (k) {
      var cls = 'calc-key' + ('÷×−+=.'.indexOf(k) >= 0 ? ' op' : '') + (k === '0' ? ' wide' : '');
      return h('button', { type: 'button', class: cls, text: k, 'aria-label': 'calc-' + k, 'data-no-translate': true,
        onclick: function () { press(k); } });
    });
    var saved = [];
    Array.prototype.forEach.call($('app').children, function (el) {
      if (el === coverRoot) return;
      saved.push([el, el.inert]);
      el.inert = true;
    });
    coverRoot.textContent = '';
    coverRoot.appendChild(h('div', { class: 'calc' },
      h('div', { class: 'calc-head drag', text: '计算器' }), display, h('div', { class: 'calc-keys' }, keys)));
    coverRoot.hidden = false;
    draw();
    calc = {
      clear: function () { expr = ''; result = false; draw(); },
      restore: function () { saved.forEach(function (p) { p[0].inert = p[1]; }); }
    };
  }

  function hideCalculator() {
    if (!calc) return;
    calc.restore();
    calc = null;
    $('calculator-root').hidden = true;
    $('calculator-root').textContent = '';
  }

  // ---------------------------------------------------------------- private browser

  async function openPrivate() {
    if (stateOf(S.vpn) !== 'on') { toast('请先成功连接VPN再使用无痕安全浏览器'); return; }
    try {
      var seen = await call('PrivateBrowserIntro');
      if (seen) { await call('OpenPrivateBrowser'); return; }
      var sheet = openSheet('无痕安全浏览器', h('div', { class: 'me-rows' },
        h('p', { class: 'dialog-msg left', text: '这是一个强力的无痕浏览器。仅在浏览器与VPN之间切换时保留页面；结束浏览、断开VPN或离开应用后删除临时会话，收藏夹保留。' }),
        h('button', { type: 'button', class: 'btn primary', text: '无痕', onclick: function () {
          call('OpenPrivateBrowser').then(function () { sheet.close(); }, function (e) { toast(errText(e)); });
        } })));
    } catch (e) {
      toast(errText(e));
    }
  }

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
    var on = function (name, fn) {
      shell.EventsOn(name, function (p) { try { fn(p); } catch (e) { console.error(e); } });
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
      setTimeout(function () { if (gate) gate.form.firstField.focus(); }, 100);
    });
    on('concealment', function (c) {
      S.concealment = c;
      if (c && c.enabled && c.locked) {
        if (calc) calc.clear();
        showCalculator();
      }
    });
    on('window', function (visible) { S.winVisible = visible !== false; evalVisibility(); });
    on('language', function (code) { applyLanguage(code); });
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
    $('announce-bar').addEventListener('click', openAnnouncements);
    $('line-card').addEventListener('click', openRegions);
    $('private-btn').addEventListener('click', openPrivate);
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
      info = await call('Init');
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
