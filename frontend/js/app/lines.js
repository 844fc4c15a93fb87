  // ---------------------------------------------------------------- lines

  var DEFAULT_REGIONS = ['US', 'JP', 'SG', 'GB', 'DE', 'NL', 'FR', 'CA', 'AU', 'KR'];
  var zhCollator = new Intl.Collator('zh-CN');

  function busyState() { var st = stateOf(S.vpn); return st === 'on' || st === 'connecting'; }

  // `quiet`: chosen in the free-node list, which switches without a toast; every other list,
  // the region list shown for free mode without nodes included, announces the switch.
  function chooseRegion(code, quiet) {
    S.vpn = Object.assign({}, S.vpn, { region: code, hy2_node: '', free_node: '' });
    renderVPN();
    call('SelectRegion', code).catch(noop);
    if (busyState() && !quiet) toast('已切换到' + regionName(code) + '，正在重新连接');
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
        chooseRegion('', free);
      }));
      codes.forEach(function (code) {
        var open = !!expanded[code];
        var arrow = h('button', { type: 'button', class: 'icon-btn expand' + (open ? ' open' : ''),
          'aria-label': open ? '收起' : '展开', 'aria-expanded': open ? 'true' : 'false',
          onclick: function (e) { e.stopPropagation(); expanded[code] = !open; draw(); } }, icon('chevron', 'ic-sm'));
        var row = h('div', { class: 'card me-row region-row country-row', role: 'button', tabindex: 0, 'data-code': code,
          onclick: function () {
            sheet.close();
            chooseRegion(code, free);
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
          } }, h('span', { class: 'me-row-title', text: free ? String(n.name || key) : serverLabel(n) }),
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
    if (busyState()) toast('已固定到' + serverLabel(n) + '，正在重新连接');
  }
