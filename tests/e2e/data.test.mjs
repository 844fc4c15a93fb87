// The front end's files and data: dictionary copies, region tables, flags, page structure.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { repoRoot } from './lib/browser.mjs';
import { generatedDir, appModulesDir } from './lib/static-server.mjs';
import { joinApp } from '../../tools/frontend/join-app.mjs';

const fe = path.join(repoRoot, 'frontend');
const read = (rel) => fs.readFileSync(path.join(fe, rel), 'utf8');
function globalOf(rel, name) {
  const ctx = {};
  vm.createContext(ctx);
  vm.runInContext(read(rel) + `\n;globalThis.__v = ${name};`, ctx);
  return JSON.parse(JSON.stringify(ctx.__v));
}

test('ko.json and js/ko.js carry the same 278 entries', () => {
  const json = JSON.parse(read('ko.json'));
  const js = globalOf('js/ko.js', 'VELMO_KO');
  assert.deepEqual(js, json);
  assert.equal(JSON.stringify(js), JSON.stringify(json), 'same order too');
  assert.equal(Object.keys(json).length, 278);
  for (const [k, v] of Object.entries(json)) {
    assert.equal(k, k.trim(), `key ${JSON.stringify(k)} has surrounding white space`);
    assert.ok(typeof v === 'string' && v.length > 0, `empty value for ${k}`);
  }
});

test('the dictionary holds the quoted renderings and the program\'s own keys', () => {
  const d = JSON.parse(read('ko.json'));
  const quoted = {
    '主页': '홈', '应用': '앱', '我的': '마이', '已连接': '연결됨', '断开': '연결 끊기', '提示': '알림', '确定': '확인',
    '个节点': '개 노드', '正在检测速度': '속도 측정 중', '自动选择（最快线路）': '자동 선택(가장 빠른 회선)',
    '简体中文': '简体中文', '已切换到': '회선 변경: ', '，正在重新连接': ' (다시 연결 중)', '未连接': '연결 안 됨',
  };
  for (const [k, v] of Object.entries(quoted)) assert.equal(d[k], v, k);
  const native = ['Velmo', '时钟', '备忘录', '天气', '计算器', '无痕模式', '返回VPN', '搜索或输入网址', '新建标签页', '新标签页',
    '关闭标签页', '网址或搜索', '前往', '后退', '前进', '收藏当前网页', '尚无收藏', '删除收藏', '仅支持安全的 HTTPS 网页',
    '网页加载失败，请重试', '最大化', '还原', '最小化', '← 后退', '前进 →', '☆ 收藏/取消', '请先解锁应用', '无法初始化系统浏览器',
    '系统 WebView2 不可用', '最大化窗口', '还原窗口', '最小化窗口', '关闭窗口', '登录 Linux 后在后台启动'];
  for (const k of native) assert.ok(k in d, `missing ${k}`);
  assert.ok(!('登录 Windows 后在后台启动' in d), 'this build names Linux');
});

test('88 region names, 59 map positions inside the map and all named', () => {
  const names = globalOf('js/regions.js', 'REGION_NAMES');
  const geo = globalOf('js/region-geo.js', 'REGION_GEO');
  assert.equal(Object.keys(names).length, 88);
  assert.equal(Object.keys(geo).length, 59);
  assert.equal(names.HK, '中国香港');
  assert.deepEqual(geo.US, [0.235, 0.355]);
  for (const [code, [x, y]] of Object.entries(geo)) {
    assert.ok(code in names, code);
    assert.ok(x > 0 && x < 1 && y > 0 && y < 1, code);
  }
  for (const code of Object.keys(names)) assert.match(code, /^[A-Z]{2}$/);
});

test('one flag per region code plus the flag set\'s MIT licence, and the generated artwork', (t) => {
  const gen = generatedDir();
  if (!gen) { t.skip('no build directory with frontend-gen/ (build the program first)'); return; }
  const names = globalOf('js/regions.js', 'REGION_NAMES');
  const flags = fs.readdirSync(path.join(gen, 'img', 'flags')).sort();
  const want = Object.keys(names).map((c) => c.toLowerCase() + '.svg').concat(['LICENSE.txt']).sort();
  assert.deepEqual(flags, want);
  assert.match(fs.readFileSync(path.join(gen, 'img', 'flags', 'LICENSE.txt'), 'utf8'), /MIT License/);
  const png = (rel) => {
    const b = fs.readFileSync(path.join(gen, 'img', rel));
    assert.equal(b.subarray(1, 4).toString(), 'PNG', rel);
    return [b.readUInt32BE(16), b.readUInt32BE(20)];
  };
  assert.deepEqual(png('world-map.png'), [950, 475]);
  assert.deepEqual(png('world-map-dark.png'), [950, 475]);
  assert.deepEqual(png('launch.png'), [376, 376]);
  assert.deepEqual(png('logo.png'), [256, 256]);
  for (const k of ['default', 'clock', 'notes', 'weather', 'calc']) assert.deepEqual(png(`disguise/${k}.png`), [108, 108]);
});

test('index.html has every element id, the icon sprite and the scripts in order', () => {
  const html = read('index.html');
  const ids = ['window-chrome', 'window-minimize', 'window-close', 'window-drag-area', 'app', 'page-home', 'page-apps', 'page-me',
    'tabbar', 'layers', 'gate-root', 'dialogs', 'popups', 'pop-scrim', 'toast', 'pin-root', 'lock-root', 'calculator-root', 'intro', 'g-accent'];
  for (const id of ids) assert.match(html, new RegExp(`id="${id}"`), id);
  const icons = ['home', 'grid', 'user', 'power', 'megaphone', 'chevron', 'clock', 'up', 'down', 'star', 'bolt', 'shield', 'globe',
    'network', 'swap', 'tune', 'chat', 'refresh', 'info', 'x', 'check', 'cloud-off', 'copy', 'rocket', 'plug', 'sun', 'moon',
    'download', 'play', 'device', 'lock', 'mask'];
  for (const i of icons) assert.match(html, new RegExp(`<symbol id="i-${i}"`), i);
  const scripts = [...html.matchAll(/<script src="([^"]+)"([^>]*)>/g)];
  assert.deepEqual(scripts.map((m) => m[1]), ['js/page-font.js', 'js/ko.js', 'js/locale.js', 'js/region-geo.js', 'js/regions.js', 'js/app.js']);
  // Deferred, every one: a script the parser waits on lets its look-ahead fetch the next ones twice.
  for (const m of scripts) assert.equal(m[2].trim(), 'defer', m[1]);
  assert.match(html, /永久免费 · 不限速度 · 安全加密/);
});

test('app.js is one strict function scope and never builds markup from strings', () => {
  const src = joinApp(appModulesDir);
  const code = src.replace(/^\s*\/\/.*$/gm, '').trim();
  assert.match(code, /^\(function \(\) \{\s*'use strict';/);
  assert.match(code, /\}\)\(\);$/);
  assert.doesNotMatch(src, /\.(innerHTML|outerHTML)\s*[+]?=|insertAdjacentHTML|document\.write|\beval\(|new Function/);
});

test('both palettes define every variable', () => {
  const css = read('css/app.css');
  const block = (sel) => css.slice(css.indexOf(sel + ' {'), css.indexOf('}', css.indexOf(sel + ' {')));
  const vars = (b) => [...b.matchAll(/(--[a-z0-9-]+):/g)].map((m) => m[1]);
  const dark = vars(block(':root'));
  const light = new Set(vars(block('html.light')));
  const palette = ['--bg', '--surface', '--text', '--accent', '--card-shadow', '--scrim', '--sheet-bg', '--toast-bg', '--pill-busy-end', '--conn-off-start'];
  for (const v of palette) { assert.ok(dark.includes(v), v); assert.ok(light.has(v), v); }
  assert.equal(dark.filter((v) => v.startsWith('--') && !light.has(v) && !/^--(tabbar-band|drag-h|map-opacity|font)$/.test(v)).length, 0);
  assert.match(css, /prefers-reduced-motion: reduce/);
});
