'use strict';
// Puts a real `kyctl bridge` behind the page: serves web/ over HTTP on
// 127.0.0.1 and carries the page's calls and the bridge's events between
// them (Node built-ins only).
//   POST /__ky/invoke  {"id":N,"cmd":"...","args":{...}}, answered 204; the
//                      command's answer comes on the stream
//   GET  /__ky/events  one Server-Sent-Events stream carrying, in the
//                      bridge's order:
//                        event: batch   the events of one flush interval,
//                                       a JSON array of {"event","payload"}
//                        event: answer  {"id":N,"ok":V} | {"id":N,"error":"TEXT"}
//   GET  /anything     the file of web/, or 404 (recorded)
// Answers share the events' stream so that none overtakes an event the
// bridge wrote before it: an answer first flushes the pending batch.
// relay_ky.js is the page's side of it.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.json': 'application/json', '.png': 'image/png', '.svg': 'image/svg+xml', '.wav': 'audio/wav',
  '.mp3': 'audio/mpeg', '.woff2': 'font/woff2',
};

const MAX_REQUEST_BYTES = 1 << 20;

class Relay {
  constructor({ kyctl, args, env, webRoot, flushMs }) {
    this.webRoot = path.resolve(webRoot);
    this.flushMs = flushMs;
    this.nextId = 0;
    this.pending = new Map();
    this.clients = new Set();
    this.backlog = []; // stream messages waiting for a page to listen
    this.batch = [];
    this.flushTimer = null;
    // What went through, for the tests and the measurement.
    this.stats = { missing: [], protocolErrors: [], eventsFromBridge: 0, stderr: '' };

    this.bridge = spawn(kyctl, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => {
      this.bridge.on('exit', (code, signal) => {
        this.exit = { code, signal };
        for (const [, pageId] of this.pending) this.answer(pageId, { error: `El puente terminó (${signal || code}).` });
        this.pending.clear();
        resolve(this.exit);
      });
    });
    this.bridge.on('error', (error) => { this.stats.stderr += `spawn: ${error.message}\n`; });
    this.bridge.stdin.on('error', () => {}); // a bridge that died is reported by its exit
    this.bridge.stderr.setEncoding('utf8');
    this.bridge.stderr.on('data', (chunk) => { this.stats.stderr += chunk; });
    readline.createInterface({ input: this.bridge.stdout, crlfDelay: Infinity })
      .on('line', (line) => this.fromBridge(line));

    this.server = http.createServer((req, res) => this.serve(req, res));
  }

  listen() {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', () => {
        this.origin = `http://127.0.0.1:${this.server.address().port}`;
        resolve(this);
      });
    });
  }

  fromBridge(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      this.stats.protocolErrors.push(line);
      return;
    }
    if (message && typeof message.event === 'string' && 'payload' in message) {
      this.stats.eventsFromBridge += 1;
      this.batch.push({ event: message.event, payload: message.payload });
      if (!this.flushTimer) this.flushTimer = setTimeout(() => this.flush(), this.flushMs);
      return;
    }
    const pageId = message && this.pending.get(message.id);
    if (pageId === undefined || !('ok' in message || 'error' in message)) {
      this.stats.protocolErrors.push(line);
      return;
    }
    this.pending.delete(message.id);
    this.answer(pageId, 'error' in message ? { error: message.error } : { ok: message.ok });
  }

  answer(pageId, outcome) {
    this.flush();
    this.send('answer', { id: pageId, ...outcome });
  }

  send(type, data) {
    const message = `event: ${type}\ndata: ${JSON.stringify(data)}\n\n`;
    if (this.clients.size === 0) {
      this.backlog.push(message);
      return;
    }
    for (const res of this.clients) res.write(message);
  }

  flush() {
    if (this.flushTimer) clearTimeout(this.flushTimer);
    this.flushTimer = null;
    if (this.batch.length === 0) return;
    this.send('batch', this.batch);
    this.batch = [];
  }

  serve(req, res) {
    const url = new URL(req.url, 'http://relay');
    if (url.pathname === '/__ky/invoke' && req.method === 'POST') return this.invoke(req, res);
    if (url.pathname === '/__ky/events' && req.method === 'GET') return this.events(req, res);
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405).end();
      return undefined;
    }
    const file = path.resolve(this.webRoot, decodeURIComponent(url.pathname).replace(/^\/+/, ''));
    let body;
    try {
      if (!file.startsWith(this.webRoot + path.sep)) throw new Error('outside web/');
      body = fs.readFileSync(file);
    } catch {
      this.stats.missing.push(url.pathname);
      res.writeHead(404).end();
      return undefined;
    }
    res.writeHead(200, {
      'content-type': TYPES[path.extname(file)] || 'application/octet-stream',
      'content-length': body.length,
      'cache-control': 'no-store',
    });
    res.end(req.method === 'HEAD' ? undefined : body);
    return undefined;
  }

  invoke(req, res) {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= MAX_REQUEST_BYTES) chunks.push(chunk);
    });
    req.on('end', () => {
      let request;
      try {
        request = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch {
        request = null;
      }
      if (size > MAX_REQUEST_BYTES || !request || typeof request.cmd !== 'string' || !Number.isInteger(request.id)) {
        this.stats.protocolErrors.push(`page: ${Buffer.concat(chunks).toString('utf8').slice(0, 200)}`);
        res.writeHead(400).end();
        return;
      }
      res.writeHead(204).end();
      if (this.exit) {
        this.answer(request.id, { error: `El puente terminó (${this.exit.signal || this.exit.code}).` });
        return;
      }
      // The bridge's ids are the relay's own: a reloaded page starts its
      // count again.
      this.nextId += 1;
      this.pending.set(this.nextId, request.id);
      const args = request.args === undefined ? {} : request.args;
      this.bridge.stdin.write(`${JSON.stringify({ id: this.nextId, cmd: request.cmd, args })}\n`);
    });
  }

  events(req, res) {
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store', connection: 'keep-alive' });
    res.write(': ky\n\n'); // lets the page's EventSource open at once
    for (const message of this.backlog) res.write(message);
    this.backlog = [];
    this.clients.add(res);
    req.on('close', () => this.clients.delete(res));
  }

  // Ends the bridge's input (it finishes the running commands and exits),
  // then stops serving. A bridge that does not end in time is killed.
  async close({ graceMs = 20000 } = {}) {
    if (this.flushTimer) clearTimeout(this.flushTimer);
    if (!this.exit) {
      this.bridge.stdin.end();
      let timer;
      const late = new Promise((resolve) => { timer = setTimeout(resolve, graceMs, 'late'); });
      if (await Promise.race([this.exited, late]) === 'late') {
        this.stats.killed = true;
        this.bridge.kill('SIGKILL');
        await this.exited;
      }
      clearTimeout(timer);
    }
    for (const res of this.clients) res.end();
    this.clients.clear();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
    return this.exit;
  }
}

// Starts `kyctl ARGS...` with `env` and a server for the page on 127.0.0.1.
async function startRelay({ kyctl, args, env, webRoot, flushMs = 16 }) {
  const relay = new Relay({ kyctl, args, env, webRoot, flushMs });
  try {
    return await relay.listen();
  } catch (error) {
    await relay.close();
    throw error;
  }
}

module.exports = { startRelay };
