// A small WebSocket server side (RFC 6455) for the stand-in backend: text
// messages, ping and close, on the `upgrade` requests of a Node.js HTTP server.
'use strict';
const crypto = require('crypto');
const { EventEmitter } = require('events');

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const MAX_MESSAGE = 1 << 20;

class Connection extends EventEmitter {
  constructor(socket) {
    super();
    this.socket = socket;
    this.open = true;
    this.buffer = Buffer.alloc(0);
    this.parts = [];
    socket.on('data', (chunk) => { this.buffer = Buffer.concat([this.buffer, chunk]); this.parse(); });
    socket.on('close', () => { if (this.open) { this.open = false; this.emit('close'); } });
    socket.on('error', () => socket.destroy());
  }

  parse() {
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) return;
      const fin = (b[0] & 0x80) !== 0;
      const op = b[0] & 0x0f;
      const masked = (b[1] & 0x80) !== 0;
      let length = b[1] & 0x7f;
      let at = 2;
      if (length === 126) { if (b.length < 4) return; length = b.readUInt16BE(2); at = 4; }
      else if (length === 127) { if (b.length < 10) return; length = Number(b.readBigUInt64BE(2)); at = 10; }
      // A client masks every frame; nothing larger than a message is taken.
      if (!masked || length > MAX_MESSAGE) { this.close(1002); return; }
      if (b.length < at + 4 + length) return;
      const mask = b.subarray(at, at + 4);
      const payload = Buffer.from(b.subarray(at + 4, at + 4 + length));
      for (let i = 0; i < payload.length; i += 1) payload[i] ^= mask[i & 3];
      this.buffer = b.subarray(at + 4 + length);
      if (op === 0x1 || op === 0x0) {
        this.parts.push(payload);
        if (Buffer.concat(this.parts).length > MAX_MESSAGE) { this.close(1009); return; }
        if (fin) { const text = Buffer.concat(this.parts).toString('utf8'); this.parts = []; this.emit('message', text); }
      } else if (op === 0x8) {
        this.close(1000);
        return;
      } else if (op === 0x9) {
        this.frame(0xA, payload);
      } else if (op !== 0xA) {
        this.close(1003);
        return;
      }
    }
  }

  frame(op, payload) {
    if (!this.open) return;
    let head;
    if (payload.length < 126) head = Buffer.from([0x80 | op, payload.length]);
    else if (payload.length < 65536) { head = Buffer.alloc(4); head[0] = 0x80 | op; head[1] = 126; head.writeUInt16BE(payload.length, 2); }
    else { head = Buffer.alloc(10); head[0] = 0x80 | op; head[1] = 127; head.writeBigUInt64BE(BigInt(payload.length), 2); }
    this.socket.write(Buffer.concat([head, payload]));
  }

  send(text) { this.frame(0x1, Buffer.from(String(text), 'utf8')); }

  close(code = 1000) {
    if (!this.open) return;
    const body = Buffer.alloc(2);
    body.writeUInt16BE(code, 0);
    this.frame(0x8, body);
    this.open = false;
    this.socket.end();
    this.emit('close');
  }
}

// Answers the upgrade `req` on `socket` and hands the connection to
// `onConnection(connection, req)`; `allow(req)` false refuses it with 403.
function acceptUpgrade(req, socket, allow, onConnection) {
  const key = req.headers['sec-websocket-key'];
  if (!key || String(req.headers.upgrade || '').toLowerCase() !== 'websocket') { socket.destroy(); return; }
  if (!allow(req)) {
    socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  const accept = crypto.createHash('sha1').update(key + GUID).digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  onConnection(new Connection(socket), req);
}

module.exports = { acceptUpgrade };
