// A small SOCKS5 node for tests: answers its greeting after `delayMs` (never, when `silent`),
// relays CONNECT requests and counts the connections it served, so a test can see which node
// carried the traffic. startSocksNodeIn runs one in another network namespace as a process of
// its own (this file run as a program), so a test can also kill it outright.
import { spawn } from 'node:child_process';
import net from 'node:net';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

export async function startSocksNode({ delayMs = 0, silent = false, host = '127.0.0.1', onConnection } = {}) {
  const node = { connections: 0, port: 0, sockets: new Set() };
  const server = net.createServer((client) => {
    node.connections += 1;
    onConnection?.();
    node.sockets.add(client);
    client.on('close', () => node.sockets.delete(client));
    client.on('error', () => {});
    if (silent) return;
    let buf = Buffer.alloc(0);
    let stage = 'greeting';
    const onData = (d) => {
      buf = Buffer.concat([buf, d]);
      if (stage === 'greeting' && buf.length >= 2 && buf.length >= 2 + buf[1]) {
        buf = buf.subarray(2 + buf[1]);
        stage = 'request';
        setTimeout(() => client.write(Buffer.from([5, 0])), delayMs);
      }
      if (stage === 'request' && buf.length >= 5) {
        const atyp = buf[3];
        const addrLen = atyp === 1 ? 4 : atyp === 4 ? 16 : 1 + buf[4];
        if (buf.length < 4 + addrLen + 2) return;
        const a = buf.subarray(4, 4 + addrLen);
        const target = atyp === 1 ? [...a].join('.') : atyp === 3 ? a.subarray(1).toString() : a.toString('hex').match(/.{4}/g).join(':');
        const port = buf.readUInt16BE(4 + addrLen);
        const rest = buf.subarray(4 + addrLen + 2);
        stage = 'relay';
        client.off('data', onData);
        const upstream = net.connect(port, target, () => {
          client.write(Buffer.from([5, 0, 0, 1, 0, 0, 0, 0, 0, 0]));
          if (rest.length) upstream.write(rest);
          client.pipe(upstream).pipe(client);
        });
        upstream.on('error', () => { client.destroy(); });
        client.on('close', () => upstream.destroy());
      }
    };
    client.on('data', onData);
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  node.port = server.address().port;
  node.out = { type: 'socks', server: host, server_port: node.port };
  node.stop = () => new Promise((resolve) => {
    for (const s of node.sockets) s.destroy();
    server.close(() => resolve());
  });
  return node;
}

// A node in the network namespace at `netns` (a /proc/PID/ns/net path), listening on `host`
// there. `connections` counts as the node reports them; `kill()` ends it at once, as a node
// that dies does; `stop()` ends it too and is harmless afterwards.
export function startSocksNodeIn(netns, opts) {
  const child = spawn('nsenter', [`--net=${netns}`, '--', process.execPath, fileURLToPath(import.meta.url),
    JSON.stringify(opts)], { stdio: ['pipe', 'pipe', 'pipe'] });
  const node = { connections: 0, port: 0, out: null, child };
  let err = '';
  child.stderr.on('data', (d) => { err = (err + d).slice(-2000); });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  node.kill = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await exited;
  };
  node.stop = node.kill;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { node.kill(); reject(new Error(`socks node did not start: ${err}`)); }, 20000);
    child.once('exit', (code, sig) => { clearTimeout(timer); reject(new Error(`socks node exited (${code ?? sig}): ${err}`)); });
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      if (line === '+') {
        node.connections += 1;
        return;
      }
      const m = /^\{.*\}$/.exec(line);
      if (!m || node.port) return;
      node.port = JSON.parse(line).port;
      node.out = { type: 'socks', server: opts.host, server_port: node.port };
      clearTimeout(timer);
      resolve(node);
    });
  });
}

// As a program: one node with the options given as JSON; prints {"port":N}, then "+" for each
// connection, until killed or until its input ends (its test is gone).
if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const opts = JSON.parse(process.argv[2] || '{}');
  const node = await startSocksNode({ ...opts, onConnection: () => process.stdout.write('+\n') });
  process.stdout.write(`${JSON.stringify({ port: node.port })}\n`);
  process.stdin.on('close', () => process.exit(0));
  process.stdin.resume();
}
