// The app lock, concealment and the desktop-icon picker through the real program, tried as a new
// user would: a private HOME and XDG tree holding one launcher of the program. The steps share
// one program run and follow each other in order.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { buildDir, sharedProgramRun } from './lib/program.mjs';

// The program's launcher in the applications menu, as a desktop's menu editor writes it.
function installLauncher(prog) {
  const dir = path.join(prog.dirs.share, 'applications');
  fs.mkdirSync(dir, { recursive: true });
  const exe = fs.realpathSync(path.join(buildDir, 'velmo'));
  fs.writeFileSync(path.join(dir, 'Velmo.desktop'),
    `[Desktop Entry]\nType=Application\nName=Velmo\nName[zh_CN]=Velmo\nExec=${exe} %U\nIcon=velmo\n`, { mode: 0o755 });
}

const run = sharedProgramRun({ tab: 2, timeout: 180000, start: { beforeStart: installLauncher } });
const opts = run.opts;
let prog;
let page;
before(async () => {
  ({ prog, page } = await run.ready);
});

const launchers = () => fs.readdirSync(path.join(prog.dirs.share, 'applications')).sort();
const settings = () => JSON.parse(fs.readFileSync(path.join(prog.dirs.velmo, 'settings.json'), 'utf8'));
const pinScreen = '#pin-root .pin-screen';

async function pinTitle(want) {
  await page.waitForFunction((t) => {
    const s = [...document.querySelectorAll('#pin-root .pin-screen')].pop();
    return s && s.querySelector('.pin-title').textContent === t;
  }, want);
}

async function pinError(want) {
  await page.waitForFunction((t) => document.querySelector('#pin-root .pin-screen .pin-error')?.textContent === t, want);
}

async function toastSays(want) {
  await page.waitForFunction((t) => {
    const el = document.getElementById('toast');
    return el.classList.contains('shown') && el.textContent === t;
  }, want);
}

async function rowValue(id, want) {
  await page.waitForFunction(([i, t]) => document.getElementById(i)?.textContent === t, [id, want]);
}

async function openSheetOf(rowId, title) {
  await page.click(`#${rowId}`);
  await page.waitForFunction((t) => document.querySelector('.sheet.shown .sheet-title')?.textContent === t, title);
}

// The page's tab is reported hidden or shown, as the browser reports it.
async function reportWindow(visible) {
  await page.evaluate((v) => fetch('/bridge/window', { method: 'POST', body: JSON.stringify({ visible: v, focused: v }) }), visible);
}

test('the "隐私" section sits between the connection settings and the service rows', opts, async () => {
  const titles = await page.$$eval('#me-rows .me-section-title', (els) => els.map((e) => e.textContent));
  assert.deepEqual(titles, ['连接设置', '隐私', '服务与帮助']);
  await rowValue('lock-value', '未开启');
  await rowValue('disguise-value', '默认');
  await rowValue('conceal-value', '未开启');
});

test('set flow: a mismatch stays on the confirmation; the file keeps only a salt and a digest', opts, async () => {
  await page.click('#lock-value');
  await pinTitle('设置应用锁');
  await page.keyboard.type('135791');
  await pinTitle('确认密码');
  await page.keyboard.type('246802');
  await pinError('两次输入的密码不一致');
  await pinTitle('确认密码');
  await page.keyboard.type('135791');
  await toastSays('应用锁已开启');
  await page.waitForSelector(pinScreen, { state: 'detached' });
  await rowValue('lock-value', '已开启');
  const s = settings();
  assert.match(s.lock_salt, /^[0-9a-f]{32}$/);
  assert.match(s.lock_hash, /^[0-9a-f]{64}$/);
  assert.ok(!JSON.stringify(s).includes('135791'));
});

test('change flow: a wrong current PIN is refused, then the new PIN replaces the old', opts, async () => {
  const before = settings().lock_hash;
  await openSheetOf('lock-value', '应用锁');
  await page.locator('.sheet.shown .me-row', { hasText: '修改密码' }).click();
  await pinTitle('修改密码');
  await page.keyboard.type('000000');
  await pinError('密码错误');
  await page.keyboard.type('135791');
  await pinTitle('设置新密码');
  await page.keyboard.type('246810');
  await pinTitle('确认新密码');
  await page.keyboard.type('246810');
  await toastSays('密码已修改');
  assert.notEqual(settings().lock_hash, before);
});

test('hidden and shown again, the page asks for the PIN', opts, async () => {
  await reportWindow(false);
  await page.waitForSelector('#lock-root .pin-screen');
  await reportWindow(true);
  await page.keyboard.type('135791');
  await page.waitForFunction(() => document.querySelector('#lock-root .pin-error')?.textContent === '密码错误');
  await page.keyboard.type('246810');
  await page.waitForSelector('#lock-root .pin-screen', { state: 'detached' });
});

test('switching the lock off removes both keys', opts, async () => {
  await openSheetOf('lock-value', '应用锁');
  await page.locator('.sheet.shown .me-row', { hasText: '关闭应用锁' }).click();
  await pinTitle('关闭应用锁');
  await page.keyboard.type('246810');
  await toastSays('应用锁已关闭');
  await rowValue('lock-value', '未开启');
  const s = settings();
  assert.equal(s.lock_salt, undefined);
  assert.equal(s.lock_hash, undefined);
});

test('concealment without a lock asks for a PIN twice; cancelling leaves it off', opts, async () => {
  await openSheetOf('conceal-value', '整体隐藏');
  await page.locator('.sheet.shown .btn', { hasText: '开启整体隐藏' }).click();
  await pinTitle('设置应用锁');
  await page.keyboard.type('111111');
  await pinTitle('确认密码');
  await page.keyboard.type('222222');
  await pinError('两次密码不一致');
  await page.locator(`${pinScreen} .btn`, { hasText: '取消' }).click();
  await page.waitForSelector(pinScreen, { state: 'detached' });
  await rowValue('conceal-value', '未开启');
  assert.equal(settings().concealment, undefined);
  assert.equal(settings().lock_hash, undefined);
  assert.deepEqual(launchers(), ['Velmo.desktop']);
});

test('concealment on: the calculator covers the page and opens with AC, the PIN and "="', opts, async () => {
  await openSheetOf('conceal-value', '整体隐藏');
  await page.locator('.sheet.shown .btn', { hasText: '开启整体隐藏' }).click();
  await pinTitle('设置应用锁');
  await page.keyboard.type('111111');
  await pinTitle('确认密码');
  await page.keyboard.type('111111');
  await page.waitForSelector('#calculator-root .calc');
  assert.deepEqual(launchers(), ['计算器.desktop']);
  const entry = fs.readFileSync(path.join(prog.dirs.share, 'applications', '计算器.desktop'), 'utf8');
  assert.match(entry, /^Name=计算器$/m);
  assert.match(entry, /^Icon=.*\/icons\/calc\.png$/m);
  assert.doesNotMatch(entry, /Name\[/);
  assert.equal(settings().concealment, true);
  for (const k of ['AC', '1', '1', '1', '1', '1', '1', '=']) await page.click(`[aria-label="calc-${k}"]`);
  await page.waitForFunction(() => document.getElementById('calculator-root').hidden);
  await rowValue('conceal-value', '已开启');
  await rowValue('disguise-value', '计算器');
});

test('the picker only toasts while concealed; afterwards it renames the launcher', opts, async () => {
  await page.click('#disguise-value');
  await toastSays('请先关闭整体隐藏，再更改桌面图标');
  assert.equal(await page.locator('.sheet.shown').count(), 0);
  await openSheetOf('conceal-value', '整体隐藏');
  await page.locator('.sheet.shown .btn', { hasText: '关闭整体隐藏' }).click();
  await rowValue('conceal-value', '未开启');
  await rowValue('disguise-value', '默认');
  assert.deepEqual(launchers(), ['Velmo.desktop']);
  await openSheetOf('disguise-value', '桌面图标');
  await page.click('.sheet.shown .disguise-tile[data-key="clock"]');
  await toastSays('桌面图标已更换，回到桌面查看');
  await rowValue('disguise-value', '时钟');
  assert.deepEqual(launchers(), ['时钟.desktop']);
  assert.equal(settings().disguise, 'clock');
  assert.equal(await page.getAttribute('.sheet.shown .disguise-tile.on', 'data-key'), 'clock');
});

test('"无痕" while not connected only shows a toast', opts, async () => {
  await page.keyboard.press('Escape');
  await page.click('#tabbar .tab[data-tab="0"]');
  await page.click('#private-btn');
  await toastSays('请先成功连接VPN再使用无痕安全浏览器');
  assert.equal(await page.locator('.sheet.shown').count(), 0);
});
