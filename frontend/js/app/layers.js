  // ---------------------------------------------------------------- layers

  var layerSerial = 0;

  function pushLayer(el, container, isDialog, onClose) {
    var layer = { el: el, dialog: isDialog, closed: false, serial: ++layerSerial };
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

  // One click, one sheet: while what `open` opened is up, or still opening, further clicks on
  // the same entry (a double-click) do nothing.
  function singly(open) {
    var busy = false;
    var opened = [];
    return function () {
      if (busy || opened.some(function (l) { return !l.closed; })) return;
      busy = true;
      var mark = layerSerial;
      var done = function () {
        busy = false;
        opened = stack.filter(function (l) { return l.serial > mark; });
      };
      var result;
      try { result = open.apply(this, arguments); } catch (e) { done(); throw e; }
      Promise.resolve(result).then(done, done);
    };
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
