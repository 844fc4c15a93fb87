// Starts the real program behind its loopback shell (`velmo --serve`), with the dev backend and
// a private HOME/XDG tree, and stops both again. Tests skip when the program is not built or
// has no loopback shell yet.
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { before, after } from 'node:test';
import { launchBrowser, repoRoot } from './browser.mjs';

export const buildDir = process.env.VELMO_BUILD_DIR || path.join(repoRoot, 'build');

// Why the real program cannot be used, or '' when it can.
export function programMissing() {
  const bin = path.join(buildDir, 'velmo');
  if (!fs.existsSync(bin)) return `${bin} is not built`;
  if (!fs.existsSync(path.join(repoRoot, 'src', 'shell', 'loopback_shell.h'))) return 'the loopback shell is not part of the sources yet';
  if (!fs.readFileSync(bin).includes('/bridge/call')) return `${bin} has no loopback shell (velmo --serve); rebuild it`;
  return '';
}

// Why the program cannot be run against the dev backend, or '' when it can.
export function backendMissing() {
  return programMissing() || (fs.existsSync(path.join(buildDir, 'velmo-devbackend')) ? '' : 'velmo-devbackend is not built');
}

function firstLine(child, pattern, what, ms) {
  return new Promise((resolve, reject) => {
    let err = '';
    child.stderr.on('data', (d) => { err = (err + d).slice(-4000); });
    const rl = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => { rl.close(); reject(new Error(`${what} did not start within ${ms} ms: ${err}`)); }, ms);
    rl.on('line', (line) => {
      const m = pattern.exec(line);
      if (!m) return;
      clearTimeout(timer);
      resolve(m);
    });
    child.once('exit', (code, sig) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited (${code ?? sig}) before it was ready: ${err}`));
    });
  });
}

function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => { clearTimeout(kill); resolve(); });
    child.kill('SIGTERM');
  });
}

// The desktop's address opener as the program sees it: records each address instead of starting
// a browser, so tests can read what the program was asked to open.
function installOpener(binDir, logFile) {
  const script = path.join(binDir, 'xdg-open');
  fs.writeFileSync(script, '#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$VELMO_E2E_OPENED"\n', { mode: 0o700 });
  fs.writeFileSync(logFile, '', { mode: 0o600 });
}

// where: { listen: address for --listen, netns: a /proc/PID/ns/net path the backend runs in }.
async function spawnBackend(dirs, ports, where = {}) {
  const args = [path.join(buildDir, 'velmo-devbackend'), dirs.backend];
  if (ports) {
    args.push('--api-port', String(ports.api_port), '--route-port', String(ports.route_port),
      '--control-port', String(ports.control_port));
  }
  if (where.listen) args.push('--listen', where.listen);
  if (where.netns) args.unshift('nsenter', `--net=${where.netns}`, '--');
  const child = spawn(args[0], args.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  try {
    const m = await firstLine(child, /^(\{.*\})$/, 'velmo-devbackend', 30000);
    return { child, info: JSON.parse(m[1]) };
  } catch (e) {
    await stop(child);
    throw e;
  }
}

// opts.env: more environment for the program; opts.beforeStart(prog): runs once the backend
// serves and before the program starts (to configure the backend the page first sees);
// opts.backend: where the backend serves (see spawnBackend), loopback by default.
export async function startProgram(opts = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-e2e-'));
  const dirs = {};
  for (const d of ['home', 'data', 'config', 'share', 'cache', 'state', 'runtime', 'backend', 'bin']) {
    dirs[d] = path.join(tmp, d);
    fs.mkdirSync(dirs[d], { recursive: true, mode: 0o700 });
  }
  dirs.velmo = path.join(dirs.data, 'Velmo');
  const openedLog = path.join(tmp, 'opened.txt');
  installOpener(dirs.bin, openedLog);
  const env = {
    ...process.env,
    HOME: dirs.home, LOCALAPPDATA: dirs.data, XDG_CONFIG_HOME: dirs.config, XDG_DATA_HOME: dirs.share,
    XDG_CACHE_HOME: dirs.cache, XDG_STATE_HOME: dirs.state, XDG_RUNTIME_DIR: dirs.runtime,
    LANG: 'zh_CN.UTF-8', LANGUAGE: '', LC_ALL: '',
    PATH: `${dirs.bin}:${process.env.PATH || '/usr/bin:/bin'}`, VELMO_E2E_OPENED: openedLog,
  };
  // The program must not find a desktop: it serves the page only.
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const children = { backend: null, velmo: null };
  const cleanup = async () => {
    await stop(children.velmo);
    await stop(children.backend);
    fs.rmSync(tmp, { recursive: true, force: true });
  };
  const prog = {
    url: '', backend: null, dirs, stop: cleanup,
    // The addresses the program handed to the desktop's opener, oldest first.
    openedURLs: () => fs.readFileSync(openedLog, 'utf8').split('\n').filter(Boolean),
    // The dev backend goes away (connections refused) until startBackend brings it back on the
    // same ports with the same state.
    stopBackend: async () => { await stop(children.backend); },
    startBackend: async () => {
      const b = await spawnBackend(dirs, prog.backend, opts.backend);
      children.backend = b.child;
    },
    // The running helper processes: those whose executable lies in the program's data folder.
    helperPids: () => processesUnder(dirs.velmo),
  };
  try {
    if (fs.existsSync(path.join(buildDir, 'velmo-devbackend'))) {
      const b = await spawnBackend(dirs, null, opts.backend);
      children.backend = b.child;
      prog.backend = b.info;
      Object.assign(env, {
        VELMO_API_BASE: b.info.api_base, VELMO_ROUTE_HOST: b.info.route_host, VELMO_CHECK_URL: b.info.check_url,
        VELMO_PROBE_URL: b.info.probe_url, VELMO_EXTRA_CA: b.info.ca_file,
      });
    }
    Object.assign(env, opts.env || {});
    if (opts.beforeStart) await opts.beforeStart(prog);
    const velmo = spawn(path.join(buildDir, 'velmo'), ['--serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    children.velmo = velmo;
    const m = await firstLine(velmo, /velmo: serving (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)/, 'velmo --serve', 30000);
    prog.url = m[1];
    return prog;
  } catch (e) {
    await cleanup();
    throw e;
  }
}

function processesUnder(dir) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let exe;
    try { exe = fs.readlinkSync(`/proc/${name}/exe`); } catch (_) { continue; }
    if (exe.startsWith(dir + '/')) out.push(Number(name));
  }
  return out;
}

// A request to the dev backend's control port; resolves to the parsed answer, failing on any
// status other than 200.
export async function control(prog, urlPath, body, method = body === undefined ? 'GET' : 'POST') {
  const r = await fetch(prog.backend.control_base + urlPath, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  if (r.status !== 200) throw new Error(`control ${method} ${urlPath}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// The requests the backend's HTTPS ports received for one path (query excluded), oldest first.
export async function backendRequests(prog, urlPath) {
  const log = await control(prog, '/control/requests');
  const list = Array.isArray(log) ? log : (log && log.requests) || [];
  return list.filter((r) => r.path === urlPath);
}

// A loopback port that nothing listens on (just released by this process).
export function closedPort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Resolves once the page has passed its intro and marked itself ready.
export async function waitReady(page) {
  await page.waitForFunction(() => document.documentElement.classList.contains('ready') &&
    !document.getElementById('intro'), null, { timeout: 60000 });
}

// A browser page on the program's loopback address; outside addresses are refused so tests stay
// on loopback. page.errors collects the page's script errors.
export async function openProgramPage(browser, prog) {
  const context = await browser.newContext({ viewport: { width: 400, height: 780 } });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.route((url) => url.hostname !== '127.0.0.1', (route) => route.abort());
  page.closeAll = () => context.close();
  await page.goto(prog.url);
  return page;
}

export async function reloadReady(page) {
  await page.reload();
  await waitReady(page);
}

// Starts the program, opens its page, waits until it is ready, runs fn(page, prog), checks that
// the page raised no script errors and stops everything again.
export async function withProgram(browser, opts, fn) {
  const prog = await startProgram(opts);
  let page;
  try {
    page = await openProgramPage(browser, prog);
    await waitReady(page);
    await fn(page, prog);
    assert.deepEqual(page.errors, []);
  } finally {
    await page?.closeAll();
    await prog.stop();
  }
}

// One program run shared by the steps of a test file, which follow each other in order: the
// browser, the program (started with `start`, see startProgram) and its ready page come up before
// the first step, on tab `tab` when given, and go away after the last. `await run.ready` gives
// { browser, prog, page } (root-level hooks of node:test run side by side, so a file's own hook
// must wait for it); `run.opts` skips the steps, saying why, without the program.
export function sharedProgramRun({ start = {}, tab, timeout = 120000 } = {}) {
  const missing = backendMissing();
  const run = { opts: { skip: missing ? `real program unavailable: ${missing}` : false, timeout } };
  let up;
  run.ready = new Promise((resolve, reject) => { up = { resolve, reject }; });
  run.ready.catch(() => {});  // the failure is reported by the hook below
  before(async () => {
    try {
      if (!missing) {
        run.browser = await launchBrowser();
        run.prog = await startProgram(start);
        run.page = await openProgramPage(run.browser, run.prog);
        await waitReady(run.page);
        if (tab !== undefined) await run.page.click(`#tabbar .tab[data-tab="${tab}"]`);
      }
      up.resolve(run);
    } catch (e) {
      up.reject(e);
      throw e;
    }
  });
  after(async () => {
    await run.page?.closeAll();
    await run.prog?.stop();
    await run.browser?.close();
  });
  return run;
}
