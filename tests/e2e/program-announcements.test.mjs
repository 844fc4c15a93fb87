// When the newest announcement pops up, with the remote configuration's "announcement_popup"
// set to "launch", "home" and anything else, against the dev backend's seeded announcements.
// The steps share one program run and follow each other in order; each reload is a new run of
// the page, whose launch decision starts pending again.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { control, reloadReady, sharedProgramRun } from './lib/program.mjs';

const run = sharedProgramRun({ start: { beforeStart: (p) => control(p, '/control/config', { announcement_popup: 'launch' }) } });
const opts = run.opts;
let prog;
let page;
before(async () => {
  ({ prog, page } = await run.ready);
});

const NEWEST = '线路维护通知';

// The announcements are loaded (the bar shows the newest) and the launch decision is taken.
async function loaded() {
  await page.waitForFunction((t) => !document.getElementById('announce-bar').hidden
    && document.getElementById('announce-title').textContent === t, NEWEST, { timeout: 30000 });
}

async function closeCard() {
  await page.locator('.pop-ann.shown .btn.primary', { hasText: '知道了' }).click();
  await page.waitForSelector('.pop-ann', { state: 'detached' });
}

// Switching tabs decides at once; a card, when there is one, is in the page when the click returns.
async function tab(i) {
  await page.click(`#tabbar .tab[data-tab="${i}"]`);
  return !!(await page.$('.pop-ann'));
}

async function savedTab(i) {
  const file = path.join(prog.dirs.velmo, 'settings.json');
  const end = Date.now() + 30000;
  while (JSON.parse(fs.readFileSync(file, 'utf8')).tab !== i) {
    if (Date.now() > end) throw new Error(`tab ${i} was not saved`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('"launch": the newest pops up once per run, with the whole list behind "全部公告"', opts, async () => {
  await page.waitForSelector('.pop-ann.shown', { timeout: 30000 });
  assert.equal(await page.textContent('.pop-ann .pop-title'), NEWEST);
  assert.deepEqual(await page.$$eval('.pop-ann .pop-btns .btn', (bs) => bs.map((b) => b.textContent)), ['全部公告', '知道了']);
  await closeCard();
  assert.equal(await tab(2), false);
  assert.equal(await tab(0), false, 'no second pop-up in the same run');
  await reloadReady(page);
  await page.waitForSelector('.pop-ann.shown', { timeout: 30000 });
  await page.locator('.pop-ann.shown .btn', { hasText: '全部公告' }).click();
  await page.waitForFunction(() => document.querySelector('.sheet.shown .sheet-title')?.textContent === '系统公告');
  const items = await page.$$eval('.sheet.shown .ann-item', (els) => els.map((e) =>
    [e.querySelector('.ann-tag')?.textContent || '', e.querySelector('.pop-title').textContent]));
  assert.deepEqual(items, [['', NEWEST], ['视频', '新功能：私密浏览'], ['图片', '欢迎使用 Velmo']]);
  await page.click('.sheet.shown .sheet-head .icon-btn');
  await page.waitForSelector('.sheet', { state: 'detached' });
});

test('"home": nothing at a start on "我的"; every switch to the home tab pops it up', opts, async () => {
  await control(prog, '/control/config', { announcement_popup: 'home' });
  assert.equal(await tab(2), false);
  await savedTab(2);
  await reloadReady(page);
  await loaded();
  assert.equal(await page.$('.pop-ann'), null);
  assert.equal(await tab(0), true);
  await closeCard();
  assert.equal(await tab(1), false);
  assert.equal(await tab(0), true);
  // a click on the dimmed area outside closes an announcement card
  await page.waitForSelector('.pop-ann.shown');
  assert.equal(await page.evaluate(() => document.elementFromPoint(200, 770)?.id), 'pop-scrim');
  await page.mouse.click(200, 770);
  await page.waitForSelector('.pop-ann', { state: 'detached' });
  // a start on the home tab pops it up at once
  await savedTab(0);
  await reloadReady(page);
  await page.waitForSelector('.pop-ann.shown', { timeout: 30000 });
  await closeCard();
});

test('any other value: no pop-up at start or on switching', opts, async () => {
  await control(prog, '/control/config', { announcement_popup: 'Launch' });
  await reloadReady(page);
  await loaded();
  assert.equal(await page.$('.pop-ann'), null);
  assert.equal(await tab(2), false);
  assert.equal(await tab(0), false);
  assert.deepEqual(page.errors, []);
});
