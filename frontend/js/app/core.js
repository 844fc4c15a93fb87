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

  // A method this program has not bound yet answers in the user's language, never with the
  // bridge's own English.
  var UNBOUND = /^unknown method: /;
  function call(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    var p;
    try { p = Promise.resolve(B[name].apply(B, args)); } catch (e) { p = Promise.reject(e); }
    return p.catch(function (e) {
      if (UNBOUND.test(errText(e))) throw new Error('该功能暂未开放');
      throw e;
    });
  }

  function twoFrames(fn) { requestAnimationFrame(function () { requestAnimationFrame(fn); }); }
