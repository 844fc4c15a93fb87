// Saves a picture of the first screen of a served page (for runs without a display):
//   node tests/e2e/screenshot.mjs http://127.0.0.1:PORT/?token=TOKEN [out.png]
// Prints the file written.
import path from 'node:path';
import { launchBrowser, artifactsDir } from './lib/browser.mjs';

const [url, out = path.join(artifactsDir, 'run-first-screen.png')] = process.argv.slice(2);
if (!url || !/^http:\/\/(127\.0\.0\.1|localhost):\d+\//.test(url)) {
  console.error('usage: node screenshot.mjs http://127.0.0.1:PORT/... [out.png]');
  process.exit(2);
}
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 400, height: 780 } });
  await page.goto(url);
  await page.waitForFunction(() => document.documentElement.classList.contains('ready'), null, { timeout: 30000 });
  // Let what the start brings in (announcements, a pop-up card) arrive and finish its entrance,
  // so the picture is not caught mid-fade; endless motion (the idle ring) does not count.
  await page.waitForTimeout(1500);
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'
    || a.effect?.getComputedTiming().iterations === Infinity), null, { timeout: 5000 }).catch(() => {});
  await page.screenshot({ path: out });
  console.log(path.resolve(out));
} finally {
  await browser.close();
}
