// Node's ws as an echo peer for the end-to-end suites. Prints one JSON line
// with its port once it listens, then one line per opened connection (the
// negotiated extensions) and per close (the code received).
//   node echo_server.js [--deflate] [--cert FILE --key FILE]
// "sizes" is answered with a text and a binary message of every size.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const { WebSocketServer } = require(path.join(__dirname, 'node_modules', 'ws'));

const SIZES = [0, 1, 125, 126, 65535, 65536, 1024 * 1024];
const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const cert = option('--cert');
const key = option('--key');
const server = cert
  ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) })
  : http.createServer();
const wss = new WebSocketServer({
  server,
  perMessageDeflate: args.includes('--deflate'),
  maxPayload: 64 * 1024 * 1024,
});
const say = (value) => process.stdout.write(JSON.stringify(value) + '\n');

wss.on('connection', (ws) => {
  say({ event: 'open', extensions: ws.extensions });
  ws.on('message', (data, isBinary) => {
    if (!isBinary && data.toString() === 'sizes') {
      for (const size of SIZES) {
        ws.send('t'.repeat(size));
        const bytes = Buffer.alloc(size);
        for (let i = 0; i < size; ++i) bytes[i] = i % 251;
        ws.send(bytes);
      }
    } else {
      ws.send(data, { binary: isBinary });
    }
  });
  ws.on('close', (code) => say({ event: 'close', code }));
});
server.listen(0, '127.0.0.1', () => say({ port: server.address().port }));
process.on('SIGTERM', () => process.exit(0));
