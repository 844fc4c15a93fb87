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
