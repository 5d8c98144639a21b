// A TCP forwarder for the browser tests: listens on LISTEN_HOST (a port the
// OS picks) and joins every connection to TARGET_HOST:TARGET_PORT, so that a
// viewer in another network namespace reaches a server that listens on the
// loopback only. Prints {"ev":"listening","port":N}; ends with its stdin.
//   node tcp_forward.mjs LISTEN_HOST TARGET_HOST TARGET_PORT
import { createServer, connect } from 'node:net';

const [listenHost, targetHost, targetPort] = process.argv.slice(2);
if (!listenHost || !targetHost || !targetPort) {
  console.error('usage: tcp_forward.mjs LISTEN_HOST TARGET_HOST TARGET_PORT');
  process.exit(2);
}

const sockets = new Set();
const server = createServer((inbound) => {
  const outbound = connect(Number(targetPort), targetHost);
  for (const [a, b] of [[inbound, outbound], [outbound, inbound]]) {
    sockets.add(a);
    a.on('close', () => { sockets.delete(a); b.destroy(); });
    a.on('error', () => b.destroy());
    a.pipe(b);
  }
});
server.listen(0, listenHost, () => {
  process.stdout.write(JSON.stringify({ ev: 'listening', port: server.address().port }) + '\n');
});
process.stdin.on('end', () => {
  for (const s of sockets) s.destroy();
  server.close(() => process.exit(0));
});
process.stdin.resume();
