// A small SOCKS5 node for tests: answers its greeting after `delayMs`, relays CONNECT requests
// and counts the connections it served, so a test can see which node carried the traffic.
import net from 'node:net';

export async function startSocksNode({ delayMs = 0 } = {}) {
  const node = { connections: 0, port: 0, sockets: new Set() };
  const server = net.createServer((client) => {
    node.connections += 1;
    node.sockets.add(client);
    client.on('close', () => node.sockets.delete(client));
    client.on('error', () => {});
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
        const host = atyp === 1 ? [...a].join('.') : atyp === 3 ? a.subarray(1).toString() : a.toString('hex').match(/.{4}/g).join(':');
        const port = buf.readUInt16BE(4 + addrLen);
        const rest = buf.subarray(4 + addrLen + 2);
        stage = 'relay';
        client.off('data', onData);
        const upstream = net.connect(port, host, () => {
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
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  node.port = server.address().port;
  node.out = { type: 'socks', server: '127.0.0.1', server_port: node.port };
  node.stop = () => new Promise((resolve) => {
    for (const s of node.sockets) s.destroy();
    server.close(() => resolve());
  });
  return node;
}
