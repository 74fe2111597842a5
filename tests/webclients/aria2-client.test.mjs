// tavre-get --daemon driven by the npm package "aria2", a JSON-RPC client written for
// download daemons: WebSocket notifications, the status fields, pause and resume,
// remove, the global numbers, multicall, the secret, and the bytes on disk.
import test from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { rmSync } from 'node:fs';
import Aria2 from 'aria2';
import { Daemon, Nginx, sha256, tempDir, waitFor } from './harness.mjs';

const SECRET = 'correct horse battery';

test('aria2 client', async (t) => {
  const nginx = new Nginx({ 'small.bin': 3 * 1024 * 1024 + 17, 'big.bin': 48 * 1024 * 1024 }, '512k');
  await nginx.start();
  const folder = tempDir('tavre-daemon-');
  const daemon = new Daemon(folder, ['--rpc-secret', SECRET, '-x', '4']);
  await daemon.start();
  const aria2 = new Aria2({ host: '127.0.0.1', port: daemon.port, secure: false, secret: SECRET, path: '/jsonrpc' });
  const seen = [];
  for (const name of ['onDownloadStart', 'onDownloadPause', 'onDownloadStop', 'onDownloadComplete', 'onDownloadError'])
    aria2.on(name, ([{ gid }]) => seen.push(name + ' ' + gid));
  const heard = (name, gid) => seen.includes(name + ' ' + gid);
  t.after(async () => {
    await aria2.close().catch(() => {});
    await daemon.stop();
    nginx.stop();
    rmSync(folder, { recursive: true, force: true });
  });
  await aria2.open();

  await t.test('a download reaches complete, told over the WebSocket, with the bytes on disk', async () => {
    const gid = await aria2.call('addUri', [nginx.url('small.bin')], { out: 'copy.bin' });
    assert.match(gid, /^[0-9a-f]{16}$/);
    await waitFor('onDownloadComplete', () => heard('onDownloadComplete', gid));
    assert.ok(heard('onDownloadStart', gid));
    const status = await aria2.call('tellStatus', gid);
    assert.equal(status.gid, gid);
    assert.equal(status.status, 'complete');
    assert.equal(status.totalLength, String(3 * 1024 * 1024 + 17));
    assert.equal(status.completedLength, status.totalLength);
    assert.equal(status.dir, folder);
    assert.equal(status.files[0].path, join(folder, 'copy.bin'));
    assert.equal(status.files[0].uris[0].uri, nginx.url('small.bin'));
    assert.equal(status.errorCode, '0');
    assert.equal(sha256(join(folder, 'copy.bin')), sha256(nginx.files['small.bin']));
    const picked = await aria2.call('tellStatus', gid, ['status', 'totalLength']);
    assert.deepEqual(Object.keys(picked).sort(), ['status', 'totalLength']);
    const [file] = await aria2.call('getFiles', gid);
    assert.equal(file.length, status.totalLength);
  });

  await t.test('pause, unpause and remove a running download', async () => {
    const gid = await aria2.call('addUri', [nginx.url('slow/big.bin')]);
    await waitFor('onDownloadStart', () => heard('onDownloadStart', gid));
    const [active] = await aria2.call('tellActive', ['gid', 'status', 'connections']);
    assert.equal(active.gid, gid);
    assert.equal(await aria2.call('pause', gid), gid);
    await waitFor('onDownloadPause', () => heard('onDownloadPause', gid));
    assert.equal((await aria2.call('tellStatus', gid, ['status'])).status, 'paused');
    const waiting = await aria2.call('tellWaiting', 0, 10, ['gid']);
    assert.deepEqual(waiting.map((s) => s.gid), [gid]);
    const before = seen.filter((s) => s === 'onDownloadStart ' + gid).length;
    assert.equal(await aria2.call('unpause', gid), gid);
    await waitFor('a second onDownloadStart', () => seen.filter((s) => s === 'onDownloadStart ' + gid).length > before);
    await waitFor('bytes', async () => Number((await aria2.call('tellStatus', gid)).completedLength) > 0);
    const stat = await aria2.call('getGlobalStat');
    assert.equal(stat.numActive, '1');
    assert.match(stat.downloadSpeed, /^\d+$/);
    assert.equal(await aria2.call('remove', gid), gid);
    await waitFor('onDownloadStop', () => heard('onDownloadStop', gid));
    assert.equal((await aria2.call('tellStatus', gid, ['status'])).status, 'removed');
    const stopped = await aria2.call('tellStopped', 0, 10, ['gid', 'status']);
    assert.ok(stopped.some((s) => s.gid === gid && s.status === 'removed'));
    assert.equal(await aria2.call('removeDownloadResult', gid), 'OK');
    await assert.rejects(aria2.call('tellStatus', gid), /is not found/);
  });

  await t.test('multicall, options, version and the method list', async () => {
    const [[version], [options], fault] = await aria2.batch([['getVersion'], ['getGlobalOption'], ['tellStatus', 'ffff']])
      .then((promises) => Promise.allSettled(promises))
      .then((results) => results.map((r) => (r.status === 'fulfilled' ? [r.value] : r.reason)));
    assert.match(version.version, /^\d+\.\d+/);
    assert.equal(options.dir, folder);
    assert.match(fault.message, /not found/);
    const results = await aria2.multicall([['getGlobalStat'], ['changeGlobalOption', { 'max-concurrent-downloads': '2' }]]);
    assert.equal(results[1][0], 'OK');
    assert.equal((await aria2.call('getGlobalOption'))['max-concurrent-downloads'], '2');
    const methods = await aria2.listMethods();
    assert.ok(methods.includes('addUri') && methods.includes('system.multicall'));
    assert.deepEqual((await aria2.listNotifications()).sort(),
      ['onDownloadComplete', 'onDownloadError', 'onDownloadPause', 'onDownloadStart', 'onDownloadStop']);
    await assert.rejects(aria2.call('addTorrent', ''), (e) => e.code === -32601);
  });

  await t.test('a failed download says why', async () => {
    const gid = await aria2.call('addUri', [nginx.url('missing.bin')]);
    await waitFor('onDownloadError', () => heard('onDownloadError', gid));
    const status = await aria2.call('tellStatus', gid, ['status', 'errorCode', 'errorMessage']);
    assert.equal(status.status, 'error');
    assert.equal(status.errorCode, '3');
    assert.match(status.errorMessage, /404/);
  });

  await t.test('a wrong secret is refused, over HTTP and WebSocket', async () => {
    const wrong = new Aria2({ host: '127.0.0.1', port: daemon.port, secure: false, secret: 'guess', path: '/jsonrpc' });
    await assert.rejects(wrong.call('getVersion'), /Unauthorized/);
    await assert.rejects(wrong.call('addUri', [nginx.url('small.bin')]), /Unauthorized/);
    await wrong.open();
    await assert.rejects(wrong.call('tellActive'), /Unauthorized/);
    await wrong.close();
    const none = new Aria2({ host: '127.0.0.1', port: daemon.port, secure: false, path: '/jsonrpc' });
    await assert.rejects(none.call('getGlobalStat'), /Unauthorized/);
  });
});
