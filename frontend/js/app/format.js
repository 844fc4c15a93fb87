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

  // The first character as a reader sees it: an emoji of several code points (a family, a flag,
  // a skin tone) or a letter with its accents stays whole.
  var graphemes = typeof Intl === 'object' && Intl.Segmenter ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;
  function firstGrapheme(text) {
    text = String(text == null ? '' : text);
    if (graphemes) {
      var first = graphemes.segment(text)[Symbol.iterator]().next();
      return first.done ? '' : first.value.segment;
    }
    return Array.from(text)[0] || '';
  }

  function regionLabel(v) {
    var region = v && v.region;
    if (v && v.tunnel_mode !== 'psiphon' && v.hy2_node && Array.isArray(v.hy2_nodes)) {
      var n = v.hy2_nodes.filter(function (x) { return x && x.uri === v.hy2_node; })[0];
      if (n && n.name) return regionName(region) + ' · ' + n.name;
    }
    return regionName(region);
  }

  // What a Hysteria2/AnyTLS server is called on screen: its name, else its host alone. The share
  // URI itself may carry a password and is never shown.
  function serverLabel(n) {
    var name = String((n && n.name) || '').trim();
    if (name) return name;
    var uri = String((n && n.uri) || '');
    var host = '';
    try { host = new URL(uri).hostname; } catch (_) { host = ''; }
    if (!host) {
      var m = /^[a-z][a-z0-9+.-]*:\/\/(?:[^@/?#]*@)?(\[[^\]\/?#]*\]|[^:/?#]*)/i.exec(uri);
      host = m ? m[1] : '';
    }
    return host;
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
