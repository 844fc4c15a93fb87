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
      h('span', { class: 'app-tile-letter', text: (firstGrapheme(name) || '?').toUpperCase() }));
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
