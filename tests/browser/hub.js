// A small device client and process helpers for driving a real tarvex-hub from the browser test:
// start `serve` on free loopback ports, mint a join token, enrol with an Ed25519 key, upload
// blobs and push a snapshot.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Content address: BLAKE3-256 in lowercase hex, from the b3sum tool.
function blake3(buf) {
  return execFileSync('b3sum', ['--no-names'], { input: buf }).toString().trim().split(/\s+/)[0];
}

async function waitFor(what, fn, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
}

class Hub {
  constructor(bin) {
    this.bin = bin;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-dash-'));
    this.data = path.join(this.dir, 'data');
    this.output = '';
    this.proc = null;
  }

  run(args) {
    return execFileSync(this.bin, args, { encoding: 'utf8' });
  }

  mintToken() {
    return this.run(['token', '--data', this.data]).trim();
  }

  async start(extraArgs = []) {
    this.apiPort = await freePort();
    this.dashPort = await freePort();
    this.api = `http://127.0.0.1:${this.apiPort}`;
    this.dash = `http://127.0.0.1:${this.dashPort}`;
    this.proc = spawn(this.bin, ['serve', '--data', this.data, '--listen', `127.0.0.1:${this.apiPort}`,
      '--dashboard', '--dashboard-addr', `127.0.0.1:${this.dashPort}`, ...extraArgs],
    { stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { this.output += d; });
    this.proc.stderr.on('data', (d) => { this.output += d; });
    this.exited = new Promise((resolve) => this.proc.once('exit', (code, signal) => resolve({ code, signal })));
    await waitFor('the hub to serve', async () => {
      if (this.proc.exitCode !== null) throw new Error('serve exited:\n' + this.output);
      const r1 = await fetch(`${this.api}/healthz`);
      const r2 = await fetch(`${this.dash}/api/state`);
      return r1.status > 0 && r2.status > 0;
    });
  }

  // Sends SIGTERM and resolves with the exit status.
  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return this.exited;
    this.proc.kill('SIGTERM');
    return this.exited;
  }

  cleanup() {
    if (this.proc && this.proc.exitCode === null) this.proc.kill('SIGKILL');
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

class Device {
  constructor(hub, name) {
    this.hub = hub;
    this.name = name;
    const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
    this.privateKey = privateKey;
    this.pubkey = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  }

  async call(method, route, body, headers = {}) {
    const init = { method, headers: { ...headers } };
    if (this.bearer) init.headers.Authorization = `Bearer ${this.bearer}`;
    if (body !== undefined) {
      init.body = Buffer.isBuffer(body) ? body : JSON.stringify(body);
      if (!Buffer.isBuffer(body)) init.headers['Content-Type'] = 'application/json';
    }
    const res = await fetch(this.hub.api + route, init);
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  async join(token) {
    const challenge = Buffer.concat([Buffer.from('tarvex-join'), Buffer.from([0]), Buffer.from(token),
      Buffer.from([0]), this.pubkey]);
    const signature = crypto.sign(null, challenge, this.privateKey);
    const res = await this.call('POST', '/v1/join', { token, name: this.name,
      pubkey: this.pubkey.toString('base64'), signature: signature.toString('base64') });
    this.id = res.device_id;
    this.bearer = res.bearer;
    return res;
  }

  async putBlob(buf) {
    const hash = blake3(buf);
    await this.call('PUT', `/v1/blob/${hash}`, buf, { 'Content-Type': 'application/octet-stream' });
    return hash;
  }

  // Uploads the files as one chunk each and pushes a snapshot of them on top of `parent`.
  async pushFiles(share, files, parent = '') {
    const entries = [];
    const chunks = [];
    for (const [p, content] of Object.entries(files)) {
      const buf = Buffer.from(content);
      const hash = await this.putBlob(buf);
      entries.push({ Path: p, Mode: 420, Size: buf.length, Chunks: [hash] });
      chunks.push({ hash, size: buf.length });
    }
    const manifest = Buffer.from(JSON.stringify({ Entries: entries }));
    const manifestHash = await this.putBlob(manifest);
    return this.call('POST', '/v1/push', { share, parent, manifest_hash: manifestHash, chunks });
  }
}

module.exports = { Hub, Device, freePort, waitFor, blake3 };
