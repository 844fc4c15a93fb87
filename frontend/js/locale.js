// Translates the page after the fact: screen code writes Chinese, this engine swaps in Korean
// for every whole text the dictionary knows, and puts the Chinese back when switching home.
var VELMOLocale = (function () {
  'use strict';
  var dict = (typeof VELMO_KO === 'object' && VELMO_KO) || {};
  var ATTRS = ['aria-label', 'title', 'placeholder'];
  var SKIP = { SCRIPT: 1, STYLE: 1, TEXTAREA: 1, NOSCRIPT: 1 };
  var lang = 'zh';
  // node -> {src, out}: the source text and what the engine last wrote there.
  var textMemo = new WeakMap();
  // element -> {attr: {src, out}}
  var attrMemo = new WeakMap();

  function t(text) {
    if (lang !== 'ko' || typeof text !== 'string') return text;
    return Object.prototype.hasOwnProperty.call(dict, text) ? dict[text] : text;
  }

  function skipped(el) {
    for (; el && el.nodeType === 1; el = el.parentElement) {
      if (SKIP[el.tagName] || el.hasAttribute('data-no-translate')) return true;
    }
    return false;
  }

  // A text area's own attributes (its placeholder) are the page's; only what is typed inside
  // it is the user's.
  function attrSkipped(el) {
    return el.hasAttribute('data-no-translate') || skipped(el.parentElement);
  }

  function translateText(node) {
    if (skipped(node.parentElement)) return;
    var cur = node.nodeValue;
    var memo = textMemo.get(node);
    var src = memo && cur === memo.out ? memo.src : cur;
    var trimmed = src.trim();
    var out = src;
    if (trimmed) {
      var start = src.indexOf(trimmed);
      out = src.slice(0, start) + t(trimmed) + src.slice(start + trimmed.length);
    }
    textMemo.set(node, { src: src, out: out });
    if (out !== cur) node.nodeValue = out;
  }

  function translateAttr(el, name) {
    if (!el.hasAttribute(name) || attrSkipped(el)) return;
    var cur = el.getAttribute(name);
    var all = attrMemo.get(el);
    if (!all) { all = {}; attrMemo.set(el, all); }
    var memo = all[name];
    var src = memo && cur === memo.out ? memo.src : cur;
    var out = t(src);
    all[name] = { src: src, out: out };
    if (out !== cur) el.setAttribute(name, out);
  }

  function translateTree(root) {
    if (!root) return;
    if (root.nodeType === 3) { translateText(root); return; }
    if (root.nodeType !== 1 && root.nodeType !== 9 && root.nodeType !== 11) return;
    if (root.nodeType === 1) {
      ATTRS.forEach(function (a) { translateAttr(root, a); });
      if (skipped(root)) return;
    }
    var els = root.querySelectorAll('[aria-label],[title],[placeholder]');
    for (var i = 0; i < els.length; i++) {
      for (var j = 0; j < ATTRS.length; j++) translateAttr(els[i], ATTRS[j]);
    }
    var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (var n = walker.nextNode(); n; n = walker.nextNode()) translateText(n);
  }

  function observe() {
    new MutationObserver(function (records) {
      records.forEach(function (r) {
        if (r.type === 'childList') {
          for (var i = 0; i < r.addedNodes.length; i++) translateTree(r.addedNodes[i]);
        } else if (r.type === 'characterData') {
          translateText(r.target);
        } else if (r.type === 'attributes') {
          translateAttr(r.target, r.attributeName);
        }
      });
    }).observe(document.body, {
      subtree: true, childList: true, characterData: true,
      attributes: true, attributeFilter: ATTRS
    });
  }

  if (document.body) observe();
  else document.addEventListener('DOMContentLoaded', observe);

  return {
    t: t,
    get language() { return lang; },
    setLanguage: function (code) {
      lang = code === 'ko' ? 'ko' : 'zh';
      document.documentElement.setAttribute('lang', lang === 'ko' ? 'ko' : 'zh-CN');
      translateTree(document.body);
    }
  };
})();
