// tavre-get --daemon as a listening program: what it refuses and where it stops. Bodies
// and WebSocket messages over the limit, requests from pages of other origins or for
// names that are not loopback, too many connections, a wide listen without a secret, TLS,
// and the secret kept out of its files and output.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { request as httpsRequest } from 'node:https';
import { Socket } from 'node:net';
import { join } from 'node:path';
import WebSocket from 'ws';
import { Daemon, TAVRE_GET, tempDir, waitFor } from './harness.mjs';

const SECRET = 'never-shown-secret';

// One HTTP request; resolves with status, headers and body.
function send({ port, method = 'POST', path = '/jsonrpc', headers = {}, body = '', tls = null }) {
  return new Promise((resolve, reject) => {
    const options = { host: '127.0.0.1', port, method, path, headers: { 'Content-Type': 'application/json', ...headers } };
    const req = (tls ? httpsRequest : httpRequest)(tls ? { ...options, ca: tls } : options, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const call = (method, params = []) => JSON.stringify({ jsonrpc: '2.0', id: 1, method, params: ['token:' + SECRET, ...params] });

test('daemon safety', async (t) => {
  const folder = tempDir('tavre-daemon-');
  const daemon = new Daemon(folder, ['--rpc-secret', SECRET, '--rpc-allow-origin', 'http://front.example:8080',
    '--rpc-max-request-size', '65536', '--json']);
  const port = await daemon.start();
  t.after(async () => {
    await daemon.stop();
    rmSync(folder, { recursive: true, force: true });
  });

  await t.test('bodies over the limit are refused, the daemon goes on', async () => {
    const big = await send({ port, body: call('aria2.getVersion').replace('"params"', `"pad":"${'x'.repeat(70000)}","params"`) });
    assert.equal(big.status, 413);
    const ok = await send({ port, body: call('aria2.getVersion') });
    assert.equal(ok.status, 200);
    assert.match(JSON.parse(ok.body).result.version, /^\d/);
  });

  await t.test('a WebSocket message over the limit closes that socket only', async () => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/jsonrpc`);
    await new Promise((r, j) => { ws.once('open', r); ws.once('error', j); });
    const closed = new Promise((r) => ws.once('close', (code) => r(code)));
    ws.send('[' + '1,'.repeat(40000) + '1]');
    assert.equal(await closed, 1009);
    const again = new WebSocket(`ws://127.0.0.1:${port}/jsonrpc`);
    await new Promise((r, j) => { again.once('open', r); again.once('error', j); });
    const answer = new Promise((r) => again.once('message', (m) => r(JSON.parse(m))));
    again.send('{"jsonrpc":"2.0","id":7,"method":"aria2.getVersion","params":["token:' + SECRET + '"]}');
    assert.equal((await answer).id, 7);
    again.close();
  });

  await t.test('other origins and names that are not loopback are refused', async () => {
    const cases = [
      { headers: { Origin: 'http://evil.example' }, status: 403 },
      { headers: { Host: 'rebound.example:' + port }, status: 403 },
      { headers: { Host: 'rebound.example:' + port, Origin: 'http://rebound.example:' + port }, status: 403 },
      { headers: { Origin: `http://127.0.0.1:${port}` }, status: 200 },
      { headers: { Host: 'localhost:' + port }, status: 200 },
      { headers: { Origin: 'http://front.example:8080' }, status: 200, allow: 'http://front.example:8080' },
    ];
    for (const c of cases) {
      const r = await send({ port, headers: c.headers, body: call('aria2.getVersion') });
      assert.equal(r.status, c.status, JSON.stringify(c.headers));
      assert.equal(r.headers['access-control-allow-origin'], c.allow, JSON.stringify(c.headers));
    }
    const preflight = await send({ port, method: 'OPTIONS', headers: { Origin: 'http://front.example:8080',
      'Access-Control-Request-Method': 'POST' } });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers['access-control-allow-origin'], 'http://front.example:8080');
    const refused = await send({ port, method: 'OPTIONS', headers: { Origin: 'http://evil.example' } });
    assert.equal(refused.status, 403);
    const ws = new WebSocket(`ws://127.0.0.1:${port}/jsonrpc`, { origin: 'http://evil.example' });
    const outcome = await new Promise((r) => { ws.once('open', () => r('open')); ws.once('error', () => r('refused')); });
    assert.equal(outcome, 'refused');
  });

  await t.test('connections past the bound are closed, and later ones served again', async () => {
    const sockets = [];
    for (let i = 0; i < 80; i++) {
      const s = new Socket();
      s.on('error', () => {});
      s.closedByPeer = false;
      s.on('close', () => { s.closedByPeer = true; });
      await new Promise((r) => s.connect(port, '127.0.0.1', r));
      sockets.push(s);
    }
    await waitFor('the daemon to close the extra ones', () => sockets.filter((s) => s.closedByPeer).length >= 16, 10000);
    for (const s of sockets) s.destroy();
    await waitFor('a call to go through', async () => (await send({ port, body: call('aria2.getVersion') }).catch(() => ({}))).status === 200, 10000);
  });

  await t.test('downloads asked for outside the folder are refused', async () => {
    for (const options of [{ dir: '/tmp' }, { out: '../x' }, { dir: 'a/../..' }]) {
      const r = JSON.parse((await send({ port, body: call('aria2.addUri', [['http://127.0.0.1:1/x'], options]) })).body);
      assert.equal(r.error.code, 1, JSON.stringify(options));
    }
  });

  await t.test('the secret is in no file and no output', async () => {
    await send({ port, body: call('aria2.saveSession') });
    const session = readFileSync(join(folder, 'tavre-get-daemon.session'), 'utf8');
    assert.ok(!session.includes(SECRET));
    assert.ok(!daemon.stderr.includes(SECRET));
  });
});

test('--rpc-listen-all without a secret is refused', () => {
  const r = spawnSync(TAVRE_GET, ['--daemon', '--rpc-listen-all', '-d', tempDir('tavre-daemon-')], { encoding: 'utf8' });
  assert.equal(r.status, 2);
  assert.match(r.stderr, /--rpc-listen-all needs --rpc-secret/);
});

test('TLS on the RPC port', async (t) => {
  const dir = tempDir('tavre-tls-');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem')], { stdio: 'ignore' });
  const daemon = new Daemon(join(dir, 'dl'), ['--rpc-secret', SECRET, '--rpc-certificate', join(dir, 'cert.pem'),
    '--rpc-private-key', join(dir, 'key.pem')]);
  const port = await daemon.start();
  t.after(async () => {
    await daemon.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  assert.match(daemon.stderr, /listening on https:\/\//);
  const ca = readFileSync(join(dir, 'cert.pem'));
  const r = await send({ port, body: call('aria2.getGlobalStat'), tls: ca });
  assert.equal(r.status, 200);
  assert.equal(JSON.parse(r.body).result.numActive, '0');
  const ws = new WebSocket(`wss://127.0.0.1:${port}/jsonrpc`, { ca });
  await new Promise((res, rej) => { ws.once('open', res); ws.once('error', rej); });
  const answer = new Promise((res) => ws.once('message', (m) => res(JSON.parse(m))));
  ws.send(call('aria2.getVersion'));
  assert.match((await answer).result.version, /^\d/);
  ws.close();
  await assert.rejects(send({ port, body: call('aria2.getVersion') }));  // plain HTTP gets no answer
  writeFileSync(join(dir, 'bad.pem'), 'not a certificate');
  const bad = spawnSync(TAVRE_GET, ['--daemon', '-d', join(dir, 'dl2'), '--rpc-listen-port', '0', '--rpc-certificate',
    join(dir, 'bad.pem'), '--rpc-private-key', join(dir, 'key.pem')], { encoding: 'utf8', timeout: 20000 });
  assert.equal(bad.status, 2);
  assert.match(bad.stderr, /certificate/);
});
