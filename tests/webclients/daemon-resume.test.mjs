// tavre-get --daemon killed with SIGKILL in the middle of its downloads and started again
// on the same folder: every download goes on from its session and ends byte for byte
// the file on the server, without fetching it all again.
import test from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { existsSync, rmSync, statSync } from 'node:fs';
import Aria2 from 'aria2';
import { Daemon, Nginx, sha256, tempDir, waitFor } from './harness.mjs';

const MiB = 1024 * 1024;

function client(port) {
  return new Aria2({ host: '127.0.0.1', port, secure: false, path: '/jsonrpc' });
}

async function all(aria2) {
  const [[active], [waiting], [stopped]] = await aria2.multicall([
    ['tellActive'], ['tellWaiting', 0, 100], ['tellStopped', 0, 100]]);
  return active.concat(waiting, stopped);
}

test('downloads resume after the daemon was killed with -9', async (t) => {
  const files = { 'a.bin': 40 * MiB, 'b.bin': 24 * MiB + 5, 'c.bin': 8 * MiB + 1 };
  const nginx = new Nginx(files, '768k');
  await nginx.start();
  const folder = tempDir('tavre-daemon-');
  let daemon = new Daemon(folder, ['-x', '4', '-j', '2']);
  t.after(async () => {
    await daemon.kill('SIGKILL');
    nginx.stop();
    rmSync(folder, { recursive: true, force: true });
  });
  await daemon.start();
  let aria2 = client(daemon.port);
  for (const name of Object.keys(files)) await aria2.call('addUri', [nginx.url('slow/' + name)], { out: name });

  // Killed once both running downloads have bytes saved in the session (it is saved
  // every second while bytes flow), and the third still waits.
  await waitFor('progress', async () => {
    const list = await all(aria2);
    return list.filter((d) => Number(d.completedLength) > 2 * MiB).length === 2;
  }, 60000, 200);
  await new Promise((r) => setTimeout(r, 1500));
  const before = await all(aria2);
  assert.equal(before.length, 3);
  assert.ok(before.every((d) => d.status === 'active' || d.status === 'waiting'), JSON.stringify(before));
  const { signal } = await daemon.kill('SIGKILL');
  assert.equal(signal, 'SIGKILL');
  assert.ok(existsSync(join(folder, 'tavre-get-daemon.session')));
  // nginx logs a request once its connection is gone: wait for the cut ones.
  await waitFor('nginx to log the cut requests', () => nginx.bodyBytesSent() > 4 * MiB, 10000);
  await new Promise((r) => setTimeout(r, 500));
  const sentBefore = nginx.bodyBytesSent();

  daemon = new Daemon(folder, ['-x', '4', '-j', '3']);
  await daemon.start();
  aria2 = client(daemon.port);
  const after = await waitFor('every download complete', async () => {
    const list = await all(aria2);
    return list.length === 3 && list.every((d) => d.status === 'complete') && list;
  }, 120000, 250);
  for (const name of Object.keys(files)) {
    const path = join(folder, name);
    assert.equal(statSync(path).size, files[name], name);
    assert.equal(sha256(path), sha256(nginx.files[name]), name);
  }
  assert.deepEqual(after.map((d) => d.files[0].path).sort(), Object.keys(files).map((n) => join(folder, n)).sort());
  assert.ok(!existsSync(join(folder, 'a.tmp')));
  // Bytes saved before the kill were not fetched again (nginx's count of body bytes
  // also holds what was in flight at the kill).
  const total = Object.values(files).reduce((a, b) => a + b, 0);
  assert.ok(nginx.bodyBytesSent() < total + sentBefore / 2,
    `sent ${nginx.bodyBytesSent()} for ${total} bytes of files (${sentBefore} before the kill)`);
});
