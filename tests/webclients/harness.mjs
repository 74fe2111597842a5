// What the client and browser tests share: a loopback nginx serving generated files, and
// tavre-get --daemon started and stopped around each test.
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { createServer, Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const TAVRE_GET = process.env.TAVRE_GET;
if (!TAVRE_GET || !existsSync(TAVRE_GET)) throw new Error('TAVRE_GET must name the built tavre-get');

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

export function sha256(path) {
  return createHash('sha256').update(readFileSync(path)).digest('hex');
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitFor(what, check, timeoutMs = 60000, everyMs = 100) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

function findProgram(name) {
  for (const dir of (process.env.PATH || '').split(':').concat(['/usr/sbin', '/sbin'])) {
    const path = join(dir, name);
    if (dir && existsSync(path)) return path;
  }
  throw new Error(name + ' is not installed (scripts/setup-deps.sh installs it)');
}

// nginx serving files (name -> size) at /NAME, and at /slow/NAME limited per connection.
export class Nginx {
  constructor(files, ratePerConnection = '1m') {
    this.dir = tempDir('tavre-nginx-');
    this.root = join(this.dir, 'root');
    mkdirSync(this.root);
    mkdirSync(join(this.dir, 'tmp'));
    this.files = {};
    for (const [name, size] of Object.entries(files)) {
      writeFileSync(join(this.root, name), randomBytes(size));
      this.files[name] = join(this.root, name);
    }
    this.rate = ratePerConnection;
  }

  async start() {
    this.port = await freePort();
    const d = this.dir;
    const temp = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map((t) => `  ${t}_temp_path ${d}/tmp;`).join('\n');
    writeFileSync(join(d, 'nginx.conf'), `daemon off;
master_process off;
pid ${d}/nginx.pid;
error_log ${d}/error.log;
events { worker_connections 256; }
http {
  log_format body '$body_bytes_sent';
  access_log ${d}/access.log body;
${temp}
  server {
    listen 127.0.0.1:${this.port};
    root ${this.root};
    location /slow/ { alias ${this.root}/; limit_rate ${this.rate}; }
  }
}
`);
    this.process = spawn(findProgram('nginx'), ['-p', d, '-c', join(d, 'nginx.conf'), '-e', join(d, 'error.log')], { stdio: 'ignore' });
    await waitFor('nginx', () => canConnect(this.port), 10000);
  }

  url(path) { return `http://127.0.0.1:${this.port}/${path}`; }

  bodyBytesSent() {
    const log = join(this.dir, 'access.log');
    if (!existsSync(log)) return 0;
    return readFileSync(log, 'utf8').split('\n').filter(Boolean).reduce((sum, n) => sum + Number(n), 0);
  }

  stop() {
    if (this.process) this.process.kill('SIGKILL');
    rmSync(this.dir, { recursive: true, force: true });
  }
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = new Socket();
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
    socket.connect(port, '127.0.0.1');
  });
}

// tavre-get --daemon in folder with extra arguments; port() once it listens.
export class Daemon {
  constructor(folder, args = []) {
    this.folder = folder;
    this.args = args;
    this.stderr = '';
  }

  async start() {
    this.process = spawn(TAVRE_GET, ['--daemon', '-d', this.folder, '--rpc-listen-port', '0', ...this.args],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    this.process.stderr.setEncoding('utf8');
    this.process.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => this.process.once('exit', (code, signal) => resolve({ code, signal })));
    const match = await waitFor('the daemon to listen', () => /listening on https?:\/\/[0-9.]+:(\d+)\//.exec(this.stderr)
      || (this.process.exitCode !== null && Promise.reject(new Error('the daemon ended: ' + this.stderr))), 20000, 50);
    this.port = Number(match[1]);
    return this.port;
  }

  kill(signal = 'SIGKILL') {
    this.process.kill(signal);
    return this.exited;
  }

  // SIGTERM, as a service manager stops it: it must end cleanly, and a sanitizer build
  // must have found nothing on the way.
  async stop() {
    const { code, signal } = await this.kill('SIGTERM');
    if (/(AddressSanitizer|ThreadSanitizer|LeakSanitizer|runtime error:)/.test(this.stderr))
      throw new Error('the daemon\'s sanitizer reported:\n' + this.stderr);
    if (code !== 0 && code !== 130) throw new Error(`the daemon ended with ${code ?? signal}: ${this.stderr}`);
  }
}
