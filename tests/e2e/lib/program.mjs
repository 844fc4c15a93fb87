// Starts the real program behind its loopback shell (`velmo --serve`), with the dev backend and
// a private HOME/XDG tree, and stops both again. Tests skip when the program is not built or
// has no loopback shell yet.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { repoRoot } from './browser.mjs';

export const buildDir = process.env.VELMO_BUILD_DIR || path.join(repoRoot, 'build');

// Why the real program cannot be used, or '' when it can.
export function programMissing() {
  const bin = path.join(buildDir, 'velmo');
  if (!fs.existsSync(bin)) return `${bin} is not built`;
  if (!fs.existsSync(path.join(repoRoot, 'src', 'app', 'loopback_shell.h'))) return 'the loopback shell is not part of the sources yet';
  if (!fs.readFileSync(bin).includes('/bridge/call')) return `${bin} has no loopback shell (velmo --serve); rebuild it`;
  return '';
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

export async function startProgram() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-e2e-'));
  const dirs = {};
  for (const d of ['home', 'data', 'config', 'share', 'cache', 'state', 'runtime', 'backend']) {
    dirs[d] = path.join(tmp, d);
    fs.mkdirSync(dirs[d], { recursive: true, mode: 0o700 });
  }
  const env = {
    ...process.env,
    HOME: dirs.home, LOCALAPPDATA: dirs.data, XDG_CONFIG_HOME: dirs.config, XDG_DATA_HOME: dirs.share,
    XDG_CACHE_HOME: dirs.cache, XDG_STATE_HOME: dirs.state, XDG_RUNTIME_DIR: dirs.runtime,
    LANG: 'zh_CN.UTF-8', LANGUAGE: '', LC_ALL: '',
  };
  // The program must not find a desktop: it serves the page only.
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const children = [];
  const cleanup = async () => {
    for (const c of children.reverse()) await stop(c);
    fs.rmSync(tmp, { recursive: true, force: true });
  };
  try {
    const backendBin = path.join(buildDir, 'velmo-devbackend');
    let backend = null;
    if (fs.existsSync(backendBin)) {
      const child = spawn(backendBin, [dirs.backend], { stdio: ['ignore', 'pipe', 'pipe'] });
      children.push(child);
      const m = await firstLine(child, /^(\{.*\})$/, 'velmo-devbackend', 30000);
      backend = JSON.parse(m[1]);
      Object.assign(env, {
        VELMO_API_BASE: backend.api_base, VELMO_ROUTE_HOST: backend.route_host, VELMO_CHECK_URL: backend.check_url,
        VELMO_PROBE_URL: backend.probe_url, VELMO_EXTRA_CA: backend.ca_file,
      });
    }
    const velmo = spawn(path.join(buildDir, 'velmo'), ['--serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(velmo);
    const m = await firstLine(velmo, /velmo: serving (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)/, 'velmo --serve', 30000);
    return { url: m[1], backend, dirs, stop: cleanup };
  } catch (e) {
    await cleanup();
    throw e;
  }
}
