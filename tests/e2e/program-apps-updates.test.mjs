// The apps tab and the update card end to end: the catalogue from the dev backend, its offline
// copy, the built-in catalogue; releases forced and unforced, the snooze, the manual check and
// the download address the program is asked to open. The steps share one program run and
// follow each other in order.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { buildDir, control, reloadReady, sharedProgramRun } from './lib/program.mjs';

const CATALOGUE = {
  categories: [{ slug: 'tools', name: '实用工具', sort: 1 }],
  apps: [
    { id: 1, name: 'Orbit Notes', package_name: 'e2e.orbit', icon_url: '', description: '随手记下想法。', category: 'tools',
      download_url: 'https://apps.example.org/orbit', featured: true, sort: 1 },
    { id: 2, name: '🦊 Fox Reader', package_name: 'e2e.fox', icon_url: '', description: '读新闻。', category: 'tools',
      download_url: 'https://apps.example.org/fox', featured: false, sort: 2 },
    { id: 3, name: '天气通', package_name: 'e2e.weather', icon_url: '', description: '', category: 'tools',
      download_url: '', featured: false, sort: 3 },
  ],
};

// The product's download page is a build setting of the page.
const DOWNLOAD_PAGE = (() => {
  try {
    return JSON.parse(fs.readFileSync(path.join(buildDir, 'frontend-gen', 'build-settings.json'), 'utf8')).download_page;
  } catch (_) {
    return 'https://www.velmo.invalid/download/linux';
  }
})();

const run = sharedProgramRun({ start: { beforeStart: (p) => control(p, '/control/apps', CATALOGUE) } });
const opts = run.opts;
let prog;
let page;
before(async () => {
  ({ prog, page } = await run.ready);
});

// ---------------------------------------------------------------- apps

const cards = () => page.$$eval('#apps-list .app-card', (cs) => cs.map((c) => [c.querySelector('.app-tile-letter').textContent,
  c.querySelector('b').textContent, !!c.querySelector('.ann-tag'), c.querySelector('small').textContent]));
const offlineShown = () => page.evaluate(() => !document.getElementById('apps-offline').hidden);

// Presses refresh and waits for the load it starts to end.
async function refreshApps() {
  await page.click('#apps-refresh');
  await page.waitForFunction(() => !document.getElementById('apps-refresh').classList.contains('spin'), null, { timeout: 60000 });
}

test('apps tab: the backend\'s catalogue, cached on disk; a card opens its address', opts, async () => {
  await page.click('#tabbar .tab[data-tab="1"]');
  await page.waitForSelector('#apps-list .app-card', { timeout: 60000 });
  assert.deepEqual(await cards(), [
    ['O', 'Orbit Notes', true, '随手记下想法。'], ['🦊', '🦊 Fox Reader', false, '读新闻。'], ['天', '天气通', false, '']]);
  assert.equal(await offlineShown(), false);
  const cache = path.join(prog.dirs.velmo, 'apps_cache.json');
  assert.deepEqual(JSON.parse(fs.readFileSync(cache, 'utf8')), CATALOGUE);
  await page.locator('#apps-list .app-card', { hasText: 'Orbit Notes' }).click();
  await waitFor(() => prog.openedURLs().length === 1, 'the program opens the address');
  await page.locator('#apps-list .app-card', { hasText: '天气通' }).click();   // no address: nothing opened
  await page.locator('#apps-list .app-card', { hasText: 'Fox Reader' }).click();
  await waitFor(() => prog.openedURLs().length === 2, 'the program opens the second address');
  assert.deepEqual(prog.openedURLs(), ['https://apps.example.org/orbit', 'https://apps.example.org/fox']);
});

test('apps tab: with the backend failing, the cached catalogue and the offline notice', opts, async () => {
  await control(prog, '/control/status', { path: '/api/v1/apps', status: 503, json: { error: 'down', message: '维护中' } });
  await control(prog, '/control/apps', { apps: [] });
  await refreshApps();
  assert.equal(await offlineShown(), true);
  assert.deepEqual((await cards()).map((c) => c[1]), ['Orbit Notes', '🦊 Fox Reader', '天气通']);
});

test('apps tab: no cache and a failing backend give the built-in catalogue, still offline', opts, async () => {
  fs.rmSync(path.join(prog.dirs.velmo, 'apps_cache.json'));
  await refreshApps();
  assert.equal(await offlineShown(), true);
  const names = (await cards()).map((c) => c[1]);
  assert.equal(names.length, 12);
  assert.deepEqual(names.slice(0, 4), ['Telegram', 'Chrome', 'YouTube', 'Wikipedia']);
  assert.equal(fs.existsSync(path.join(prog.dirs.velmo, 'apps_cache.json')), false, 'the built-in copy is not cached');
  // the backend is back: its (now empty) catalogue replaces the list and the notice goes
  await control(prog, '/control/status', undefined, 'DELETE');
  await refreshApps();
  assert.equal(await offlineShown(), false);
  assert.equal(await page.textContent('#apps-list .empty span'), '暂时没有推荐的应用');
});

// ---------------------------------------------------------------- updates

async function waitFor(cond, what, ms = 30000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function release(rec) {
  for (const platform of ['linux', 'windows']) await control(prog, '/control/release', { platform, release: rec });
}

const card = '.pop-update.shown';
const cardText = () => page.evaluate(() => {
  const c = document.querySelector('.pop-update.shown');
  return c && [...c.querySelectorAll('.pop-title, .pop-date, .pop-note, .pop-body > .pop-text:not([hidden])')].map((e) => e.textContent);
});
const cardButtons = () => page.$$eval('.pop-update.shown .pop-btns .btn', (bs) => bs.map((b) => b.textContent));
const updateRow = () => page.textContent('#update-value');

async function manualCheck() {
  await page.click('#update-value');
}

function settingsFile() {
  return JSON.parse(fs.readFileSync(path.join(prog.dirs.velmo, 'settings.json'), 'utf8'));
}

const UNFORCED = { version_code: 99, version_name: 'v1.2.95', force_update: false, changelog: '  修复若干问题。 ',
  download_url: ' https://www.velmo.invalid/dl/Velmo-1.2.95.EXE ' };

test('manual check: up to date, then a failing check, then an unforced release', opts, async () => {
  await page.click('#tabbar .tab[data-tab="2"]');
  assert.equal(await updateRow(), 'v1.2.94');
  await manualCheck();
  await page.waitForFunction(() => document.getElementById('toast').textContent === '已是最新版本', null, { timeout: 30000 });
  await control(prog, '/control/status', { path: '/api/v1/app/version', status: 500, times: 1 });
  await manualCheck();
  await page.waitForFunction(() => document.getElementById('toast').textContent === '检查更新失败，请稍后重试', null, { timeout: 30000 });
  assert.equal(await updateRow(), 'v1.2.94');
  assert.equal(await page.$(card), null);

  await release(UNFORCED);
  await manualCheck();
  await page.waitForSelector(card, { timeout: 30000 });
  assert.deepEqual(await cardText(), ['发现新版本 v1.2.95', '当前版本 v1.2.94', '修复若干问题。']);
  assert.deepEqual(await cardButtons(), ['稍后再说', '立即更新']);
  assert.equal(await updateRow(), '有新版本 v1.2.95');
});

test('"稍后再说" snoozes the version: no card on activation or at the next start, the manual check shows it', opts, async () => {
  await page.locator(`${card} .btn`, { hasText: '稍后再说' }).click();
  await page.waitForSelector('.pop-update', { state: 'detached' });
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  assert.equal(await page.$(card), null);
  await waitFor(() => settingsFile().update_snooze_code === 99, 'the program stores the snooze');
  const until = settingsFile().update_snooze_until;
  assert.ok(Math.abs(until - (Date.now() + 86400000)) < 120000, `snooze_until ${until}`);
  await reloadReady(page);
  assert.equal(await page.$(card), null);
  assert.equal(await updateRow(), '有新版本 v1.2.95');
  await manualCheck();
  await page.waitForSelector(card, { timeout: 30000 });
});

test('"立即更新" opens the download address (own site, .exe, no query: the version is added)', opts, async () => {
  const before = prog.openedURLs().length;
  await page.locator(`${card} .btn.primary`, { hasText: '立即更新' }).click();
  await page.waitForSelector('.pop-update', { state: 'detached' });
  await waitFor(() => prog.openedURLs().length > before, 'the program opens the address');
  assert.equal(prog.openedURLs().at(-1), 'https://www.velmo.invalid/dl/Velmo-1.2.95.EXE?v=99');
});

test('a newer unforced release shows at the next start despite the snooze; other sites are opened unchanged', opts, async () => {
  await release({ version_code: 100, version_name: '', force_update: false, changelog: '',
    download_url: 'https://mirror.example.org/Velmo.exe' });
  await reloadReady(page);
  await page.waitForSelector(card, { timeout: 30000 });
  assert.deepEqual(await cardText(), ['发现新版本 v100', '当前版本 v1.2.94', '新版本已发布，建议立即更新。']);
  const before = prog.openedURLs().length;
  await page.locator(`${card} .btn.primary`, { hasText: '立即更新' }).click();
  await waitFor(() => prog.openedURLs().length > before, 'the program opens the address');
  assert.equal(prog.openedURLs().at(-1), 'https://mirror.example.org/Velmo.exe');
});

test('a forced release: no way around the card; the address falls back to the download page', opts, async () => {
  await release({ version_code: 101, version_name: '1.3.0', force_update: true, changelog: '重要安全更新。',
    download_url: 'ftp://www.velmo.invalid/Velmo.exe' });
  await reloadReady(page);
  await page.waitForSelector(card, { timeout: 30000 });
  assert.deepEqual(await cardText(), ['发现新版本 v1.3.0', '当前版本 v1.2.94', '本次为重要更新，需要更新到新版本后才能继续使用', '重要安全更新。']);
  assert.deepEqual(await cardButtons(), ['立即更新']);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.elementFromPoint(200, 770)?.id), 'pop-scrim');
  await page.mouse.click(200, 770);
  assert.notEqual(await page.$(card), null, 'Escape and clicks outside leave a forced card');
  const before = prog.openedURLs().length;
  await page.locator(`${card} .btn.primary`, { hasText: '立即更新' }).click();
  await page.waitForSelector(`${card} .selectable`);
  assert.equal(await page.textContent(`${card} .selectable`), DOWNLOAD_PAGE);
  await waitFor(() => prog.openedURLs().length > before, 'the program opens the address');
  assert.equal(prog.openedURLs().at(-1), DOWNLOAD_PAGE);
  assert.notEqual(await page.$(card), null, 'the forced card stays');
});

test('a cached forced release is enforced offline; withdrawn by the backend, the card goes', opts, async () => {
  await control(prog, '/control/status', { path: '/api/v1/app/version', status: 503 });
  await reloadReady(page);
  await page.waitForSelector(card);
  assert.deepEqual(await cardButtons(), ['立即更新']);
  await control(prog, '/control/status', undefined, 'DELETE');
  await release(null);
  await reloadReady(page);
  await page.waitForFunction(() => !document.querySelector('.pop-update.shown'), null, { timeout: 30000 });
  assert.equal(settingsFile().update_latest ?? null, null);
  await page.click('#tabbar .tab[data-tab="2"]');
  assert.equal(await updateRow(), 'v1.2.94');
  assert.deepEqual(page.errors, []);
});
