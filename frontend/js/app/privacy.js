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

  // ---------------------------------------------------------------- the "隐私" section

  var DISGUISES = [['default', 'Velmo'], ['clock', '时钟'], ['notes', '备忘录'], ['weather', '天气']];

  function disguiseText(key) {
    if (key === 'default') return '默认';
    if (key === 'calc') return '计算器';
    var p = DISGUISES.filter(function (d) { return d[0] === key; })[0];
    return (p || DISGUISES[0])[1];
  }

  function onOff(info) { return info && info.enabled ? '已开启' : '未开启'; }

  function privacySection() {
    return section('隐私', [
      rowButton('lock', '#6C7BFF', '应用锁', onOff(S.lock), onLockRow, 'lock-value', '打开Velmo 时需要输入 6 位密码'),
      rowButton('grid', '#14B8A6', '桌面图标', disguiseText(S.disguise), openDisguisePicker, 'disguise-value', '把桌面图标和名字换成别的样子'),
      rowButton('mask', '#F5A524', '整体隐藏', onOff(S.concealment), openConcealment, 'conceal-value')]);
  }

  function renderPrivacyRows() {
    var set = function (id, text) { var el = $(id); if (el) el.textContent = text; };
    set('lock-value', onOff(S.lock));
    set('disguise-value', disguiseText(S.disguise));
    set('conceal-value', onOff(S.concealment));
  }

  // ---------------------------------------------------------------- PIN flows

  // One cancellable PIN screen through `steps` ({title, subtitle, check(pin, pins) -> message
  // or ''}); yields the PINs, or null when cancelled.
  function pinFlow(steps) {
    return new Promise(function (resolve) {
      var pins = [];
      var screen = mountPinScreen($('pin-root'), {
        title: steps[0].title,
        subtitle: steps[0].subtitle,
        onPin: async function (pin, pad) {
          var step = steps[pins.length];
          if (step.check) {
            var msg;
            try { msg = await step.check(pin, pins); } catch (e) { msg = errText(e); }
            if (msg) { pad.fail(msg); return; }
          }
          pins.push(pin);
          if (pins.length === steps.length) { screen.close(); resolve(pins); return; }
          screen.setText(steps[pins.length].title, steps[pins.length].subtitle);
          pad.reset();
        },
        onCancel: function () { resolve(null); }
      });
    });
  }

  function sameAs(index, message) {
    return function (pin, pins) { return pin === pins[index] ? '' : message; };
  }

  async function currentPin(pin) {
    return (await call('VerifyLockPin', pin)) ? '' : '密码错误';
  }

  // The set flow; true once the program holds the new PIN.
  async function setLockFlow(mismatch) {
    var pins = await pinFlow([
      { title: '设置应用锁', subtitle: '输入 6 位数字密码' },
      { title: '确认密码', subtitle: '再次输入以确认', check: sameAs(0, mismatch) }]);
    if (!pins) return false;
    try { await call('SetLockPin', pins[0]); } catch (e) { toast(errText(e)); return false; }
    S.lock = { enabled: true, locked: false };
    renderPrivacyRows();
    return true;
  }

  async function changeLockFlow() {
    var pins = await pinFlow([
      { title: '修改密码', subtitle: '输入当前密码', check: currentPin },
      { title: '设置新密码', subtitle: '输入 6 位数字密码' },
      { title: '确认新密码', subtitle: '再次输入以确认', check: sameAs(1, '两次输入的密码不一致') }]);
    if (!pins) return;
    try { await call('SetLockPin', pins[1]); } catch (e) { toast(errText(e)); return; }
    toast('密码已修改');
  }

  async function offLockFlow() {
    var pins = await pinFlow([{ title: '关闭应用锁', subtitle: '输入当前密码以关闭', check: currentPin }]);
    if (!pins) return;
    try { await call('DisableLock'); } catch (_) { return; }
    // The program switched concealment off with the PIN.
    S.lock = { enabled: false, locked: false };
    S.concealment = { enabled: false, locked: false };
    renderPrivacyRows();
    toast('应用锁已关闭');
  }

  async function onLockRow() {
    if (!(S.lock && S.lock.enabled)) {
      if (await setLockFlow('两次输入的密码不一致')) toast('应用锁已开启');
      return;
    }
    var sheet;
    var then = function (flow) { return function () { sheet.close(); flow(); }; };
    sheet = openSheet('应用锁', h('div', { class: 'form-stack' },
      h('p', { class: 'hint', text: '应用锁已开启：打开或切回Velmo 时，需要先输入 6 位数字密码。密码只保存在本机，忘记后可卸载重装清除。' }),
      h('div', { class: 'card me-group' },
        rowButton('refresh', '#00A8B8', '修改密码', '', then(changeLockFlow)),
        rowButton('x', '#F25F5C', '关闭应用锁', '', then(offLockFlow)))));
  }

  // ---------------------------------------------------------------- concealment, desktop icon

  function openConcealment() {
    var on = !!(S.concealment && S.concealment.enabled);
    var sheet;
    var button = h('button', { type: 'button', class: 'btn ' + (on ? 'danger' : 'primary'), text: on ? '关闭整体隐藏' : '开启整体隐藏' });
    button.addEventListener('click', async function () {
      if (button.disabled) return;
      button.disabled = true;
      try {
        if (!on && !(S.lock && S.lock.enabled)) {
          sheet.close();
          if (!(await setLockFlow('两次密码不一致'))) return;
        }
        var info = await call('SetConcealment', !on);
        if (info) S.concealment = info;
        S.disguise = (await call('DisguiseCurrent')) || S.disguise;
        sheet.close();
        renderPrivacyRows();
        if (info && info.locked) showCalculator();
      } catch (e) {
        toast(errText(e));
      } finally {
        button.disabled = false;
      }
    });
    sheet = openSheet('整体隐藏', h('div', { class: 'form-stack' },
      h('p', { class: 'hint', text: '开启后桌面图标、快捷方式名称、窗口标题变为计算器，所有界面由可加减乘除的计算器覆盖。先按 AC，输入 6 位应用锁密码，再按 = 解锁。窗口隐藏、最小化或切到其他应用后会重新隐藏。关闭后恢复原图标。系统应用信息、固定任务栏图标及 VPN 系统提示不会隐藏。' }),
      button));
  }

  function openDisguisePicker() {
    if (S.concealment && S.concealment.enabled) { toast('请先关闭整体隐藏，再更改桌面图标'); return; }
    var marked = S.disguise;
    var tiles = DISGUISES.map(function (p) {
      return h('button', { type: 'button', class: 'disguise-tile', 'data-key': p[0], onclick: function () { choose(p[0]); } },
        h('img', { src: 'img/disguise/' + p[0] + '.png', width: 54, height: 54, alt: '' }),
        h('span', { class: 'disguise-label', text: p[1] }),
        icon('check', 'ic-sm disguise-mark'));
    });
    var mark = function () {
      tiles.forEach(function (t) {
        var on = t.getAttribute('data-key') === marked;
        t.classList.toggle('on', on);
        t.setAttribute('aria-pressed', on ? 'true' : 'false');
      });
    };
    async function choose(key) {
      if (key === marked) return;
      marked = key;
      mark();
      try { await call('ApplyDisguise', key); } catch (e) { toast(errText(e)); return; }
      S.disguise = key;
      renderPrivacyRows();
      toast('桌面图标已更换，回到桌面查看');
    }
    mark();
    openSheet('桌面图标', h('div', { class: 'form-stack' },
      h('p', { class: 'hint', text: '把桌面和开始菜单里的图标、名字换成别的样子，别人不容易看出来。切换后回到桌面即可看到；任务栏固定图标和“添加或删除程序”里的名字不会改变。' }),
      h('div', { class: 'disguise-grid' }, tiles)));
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
