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
        h('button', { type: 'button', class: 'btn primary', onclick: singly(function () { return openAuth(false); }) }, '登录账户', icon('chevron', 'ic-sm')),
        h('button', { type: 'button', class: 'btn', text: '注册账户', onclick: singly(function () { return openAuth(true); }) })));
      return;
    }
    var name = displayName(u);
    box.append(h('button', { type: 'button', class: 'profile-row', onclick: singly(openAccount) },
      h('span', { class: 'avatar', text: (firstGrapheme(name) || '?').toUpperCase() }),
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

  // The form's first field gets the focus, unless the user is already typing in the form: a
  // late timer would carry the rest of a password into the name field, in plain sight.
  function focusFirstField(form) {
    if (!form.contains(document.activeElement)) form.firstField.focus();
  }

  function openAuth(register) {
    var layer;
    var form = authForm({ register: register, onDone: function () { layer.close(); } });
    layer = openSheet('', form);
    setTimeout(function () { focusFirstField(form); }, 320);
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
        h('span', { class: 'avatar', text: (firstGrapheme(displayName(u)) || '?').toUpperCase() }),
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
      setTimeout(function () { if (gate && gate.el === el) focusFirstField(form); }, 320);
      if (S.configAt === undefined || now() - S.configAt > 5000) refreshConfig();
    } else if (!wanted && gate) {
      var g = gate;
      gate = null;
      g.el.classList.remove('shown');
      setTimeout(function () { g.el.remove(); }, 320);
    }
  }
