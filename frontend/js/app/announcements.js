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
    // A video's 16:9 frame is reserved from the start, so the card does not jump when it loads.
    var box = h('div', { class: 'pop-media' + (a.media_type === 'video' ? ' video' : '') }, h('span', { class: 'spinner' }));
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
    // The play symbol lies over the video whenever it is paused; clicks go through to the video.
    var play = h('span', { class: 'play-badge', 'aria-hidden': 'true' }, icon('play'));
    var showPlay = function () { play.hidden = !video.paused; };
    video.addEventListener('loadedmetadata', function () {
      box.textContent = '';
      box.append(video, play);
      if (a.autoplay) { video.muted = true; video.loop = true; video.play().catch(noop); }
      showPlay();
    });
    ['play', 'pause', 'ended'].forEach(function (n) { video.addEventListener(n, showPlay); });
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
