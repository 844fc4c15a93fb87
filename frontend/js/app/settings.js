  // ---------------------------------------------------------------- me rows

  function rowIcon(name, color) {
    return h('span', { class: 'row-ic', style: 'background:' + color }, icon(name));
  }

  function rowButton(name, color, text, value, onclick, id, sub) {
    return h('button', { type: 'button', class: 'me-row', onclick: singly(onclick) },
      rowIcon(name, color),
      sub ? h('span', { class: 'me-row-title' }, h('span', { text: text }), h('small', { text: sub }))
        : h('span', { class: 'me-row-title', text: text }),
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
      privacySection(),
      section('服务与帮助', [
        rowButton('megaphone', '#F97362', '系统公告', '', openAnnouncements),
        rowButton('chat', '#3BA4F6', '意见反馈', '', openFeedback),
        rowButton('refresh', '#22C55E', '检查更新', '', manualCheck, 'update-value'),
        rowButton('info', '#A16BFF', '关于我们', '', openAbout)]));
    // Piece and value as separate texts, so the piece is found in the dictionary.
    $('me-version').textContent = '';
    append($('me-version'), ['版本 ', (S.info && S.info.version) || '']);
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
