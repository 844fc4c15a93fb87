import assert from 'node:assert/strict';
// A page-level stand-in for the shell's window.velmo, for fast tests of the page's own logic.
// Every bound call is recorded in window.__fake.calls; tests fire events with window.__fake.emit.

export function defaultInit(over = {}) {
  return {
    language: 'zh',
    version: '1.2.94',
    build: 98,
    api_base: 'https://api.velmo.test',
    device_id: 'dev-0001',
    os: 'Debian GNU/Linux 12',
    user: null,
    vpn: { state: 'off', region: '', tunnel_mode: 'psiphon', regions: [], sent: 0, received: 0, connected_at: 0,
      http_port: 0, socks_port: 0, proxy_on: false, system_proxy: true, hy2_node: '', hy2_nodes: [], free_node: '', free_nodes: [] },
    auto_connect: false,
    auto_start: false,
    upstream: { enabled: false, type: 'http', host: '', port: 0, username: '', password: '' },
    tab: 0,
    light_mode: false,
    config: { require_login: false, announcement_popup: 'off', connect_grace: false, kefu_url: '' },
    update: { latest: null, snooze_code: 0, snooze_until: 0 },
    visible: true,
    lock: { enabled: false, locked: false },
    disguise: 'default',
    ...over,
  };
}

// Page side; runs before any page script. cfg.methods: name -> {value, delay, reject, hold};
// cfg.api: "METHOD /path" -> {status, body, delay, reject}; cfg.bridgeDelay: ms, or null for never.
function installFakeBridge(cfg) {
  const calls = [];
  const handlers = {};
  const methods = Object.assign({}, cfg.methods);
  const apis = Object.assign({}, cfg.api);
  // Answers held by {hold: true} until the test calls __fake.release(name).
  const holds = {};
  const later = (stub, value, name) => new Promise((resolve, reject) => {
    const done = () => (stub && stub.reject !== undefined ? reject(stub.reject) : resolve(value));
    if (stub && stub.hold) (holds[name] = holds[name] || []).push(done);
    else if (stub && stub.delay) setTimeout(done, stub.delay); else done();
  });
  const answer = (name, args) => {
    if (name === 'API') {
      const stub = apis[args[0] + ' ' + args[1]] || { status: 404, body: { message: 'not found' } };
      return later(stub, { status: stub.status === undefined ? 200 : stub.status, body: stub.body === undefined ? null : stub.body });
    }
    const stub = methods[name];
    // byArg: answers keyed by the first argument, e.g. the right PIN
    if (stub && stub.byArg && Object.prototype.hasOwnProperty.call(stub.byArg, String(args[0]))) {
      return later(stub, stub.byArg[String(args[0])], name);
    }
    return later(stub, stub ? stub.value : null, name);
  };
  const App = new Proxy({}, {
    get(_, name) {
      if (typeof name !== 'string' || name === 'then') return undefined;
      return (...args) => {
        calls.push({ method: name, args, at: performance.now() });
        return answer(name, args);
      };
    },
  });
  const marks = {};
  window.__fake = {
    calls,
    marks,
    emit(name, payload) { (handlers[name] || []).forEach((fn) => fn(payload)); },
    setMethod(name, stub) { methods[name] = stub; },
    setApi(key, stub) { apis[key] = stub; },
    count(name) { return calls.filter((c) => c.method === name).length; },
    release(name) { (holds[name] || []).splice(0).forEach((done) => done()); },
  };
  // When the intro starts to fade and when it leaves, on the page's own clock.
  new MutationObserver(() => {
    const intro = document.getElementById('intro');
    if (intro && intro.classList.contains('fade') && marks.fade === undefined) marks.fade = performance.now();
    if (!intro && marks.introGone === undefined && document.body) marks.introGone = performance.now();
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
  const install = () => {
    window.velmo = {
      App,
      EventsOn(name, fn) { (handlers[name] = handlers[name] || []).push(fn); },
      WindowMinimise() { calls.push({ method: 'WindowMinimise', args: [], at: performance.now() }); },
    };
  };
  if (cfg.bridgeDelay === null) return;
  if (cfg.bridgeDelay) setTimeout(install, cfg.bridgeDelay); else install();
}

export function fakeConfig({ init = {}, methods = {}, api = {}, bridgeDelay = 0 } = {}) {
  const info = defaultInit(init);
  const defaults = {
    Init: { value: info },
    CheckVersion: { value: info.update },
    RefreshConfig: { value: info.config },
    LockStatus: { value: info.lock },
    ConcealmentStatus: { value: { enabled: false, locked: false } },
    GetFreeNodeLatency: { value: { checking: false, milliseconds: {}, network: '' } },
    Toggle: { value: true },
    SnoozeUpdate: { value: info.update },
    CopyText: { value: true },
    OpenURL: { value: true },
  };
  // An override without a value keeps the default answer (for instance a delayed Init).
  for (const [name, stub] of Object.entries(methods)) defaults[name] = { ...defaults[name], ...stub };
  return {
    bridgeDelay,
    methods: defaults,
    api: {
      'GET /api/v1/announcements': { status: 200, body: { announcements: [] } },
      ...api,
    },
  };
}

// Opens the page with the fake bridge; outside addresses are refused so tests stay on loopback.
export async function openFakePage(browser, baseURL, cfg, { width = 400, height = 780, reducedMotion, route, waitUntil } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, reducedMotion: reducedMotion || 'no-preference' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.route((url) => url.hostname !== '127.0.0.1', (route) => route.abort());
  await page.addInitScript(installFakeBridge, cfg);
  if (route) await route(page);
  await page.goto(baseURL, waitUntil ? { waitUntil } : undefined);
  page.errors = errors;
  page.closeAll = () => context.close();
  return page;
}

// Resolves once the page has passed its intro and marked itself ready (the intro is gone).
export async function waitReady(page) {
  await page.waitForFunction(() => document.documentElement.classList.contains('ready') &&
    !document.getElementById('intro'), null, { timeout: 20000 });
}

export const calls = (page, name) => page.evaluate((n) => window.__fake.calls.filter((c) => c.method === n), name);
export const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);

// Opens a fake-bridge page, waits for it to be ready, runs `fn` and checks that the page raised
// no script errors.
export async function withFakePage(browser, url, cfg, fn) {
  const page = await openFakePage(browser, url, cfg);
  try {
    await waitReady(page);
    await fn(page);
    assert.deepEqual(page.errors, []);
  } finally { await page.closeAll(); }
}
