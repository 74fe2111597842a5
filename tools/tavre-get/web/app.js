// The daemon's page: one WebSocket to /jsonrpc for calls and notifications, a refresh
// every second and on every notification. Plain script, nothing loaded from elsewhere.
'use strict';

const state = { socket: null, nextId: 1, pending: new Map(), secret: sessionStorage.getItem('tavre-secret') || '' };
const $ = (id) => document.getElementById(id);

function connect() {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  const socket = new WebSocket(scheme + location.host + '/jsonrpc');
  state.socket = socket;
  socket.onopen = () => { setConnection('connected'); refresh(); };
  socket.onclose = () => {
    setConnection('disconnected');
    for (const { reject } of state.pending.values()) reject(new Error('connection closed'));
    state.pending.clear();
    setTimeout(connect, 2000);
  };
  socket.onmessage = (event) => {
    const message = JSON.parse(event.data);
    if (message.method) { refresh(); return; }
    const waiting = state.pending.get(message.id);
    if (!waiting) return;
    state.pending.delete(message.id);
    if (message.error) waiting.reject(message.error); else waiting.resolve(message.result);
  };
}

function setConnection(text) { $('connection').textContent = text; }

function call(method, ...params) {
  if (method !== 'system.multicall') params.unshift('token:' + state.secret);
  return new Promise((resolve, reject) => {
    if (!state.socket || state.socket.readyState !== WebSocket.OPEN) { reject(new Error('not connected')); return; }
    const id = state.nextId++;
    state.pending.set(id, { resolve, reject });
    state.socket.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
  });
}

function multicall(calls) {
  return call('system.multicall', calls.map(([methodName, ...params]) =>
    ({ methodName, params: ['token:' + state.secret, ...params] })));
}

const KEYS = ['gid', 'status', 'totalLength', 'completedLength', 'downloadSpeed', 'files', 'errorMessage'];

async function refresh() {
  if (state.busy) return;
  state.busy = true;
  try {
    const results = await multicall([
      ['aria2.tellActive', KEYS], ['aria2.tellWaiting', 0, 1000, KEYS], ['aria2.tellStopped', 0, 1000, KEYS],
      ['aria2.getGlobalStat'], ['aria2.getGlobalOption']]);
    const failed = results.find((r) => !Array.isArray(r));
    if (failed) { onError(failed); return; }
    const [[active], [waiting], [stopped], [stat], [options]] = results;
    $('secret-form').hidden = true;
    render(active.concat(waiting, stopped), stat);
    if (document.activeElement !== $('limit')) $('limit').value = options['max-overall-download-limit'];
  } catch (e) {
    onError(e);
  } finally {
    state.busy = false;
  }
}

function onError(error) {
  if (error && error.message === 'Unauthorized') {
    $('secret-form').hidden = false;
    show('the daemon wants its secret');
  } else {
    show(error && error.message ? error.message : String(error));
  }
}

function show(text) { $('message').textContent = text; }

function bytes(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = Number(n);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
  return (unit === 0 ? value.toFixed(0) : value.toFixed(1)) + ' ' + units[unit];
}

function eta(left, speed) {
  if (speed <= 0 || left <= 0) return '';
  let s = Math.ceil(left / speed);
  const h = Math.floor(s / 3600); s -= h * 3600;
  const m = Math.floor(s / 60); s -= m * 60;
  return (h ? h + ':' + String(m).padStart(2, '0') : String(m)) + ':' + String(s).padStart(2, '0');
}

function nameOf(d) {
  const file = d.files && d.files[0];
  if (file && file.path) return file.path.split('/').pop();
  if (file && file.uris && file.uris[0]) return file.uris[0].uri;
  return d.gid;
}

function button(text, action) {
  const b = document.createElement('button');
  b.textContent = text;
  b.className = 'action-' + text.toLowerCase();
  b.addEventListener('click', async () => {
    try { await action(); show(''); } catch (e) { onError(e); }
    refresh();
  });
  return b;
}

// A row per download, kept across refreshes (so a click never lands on a row that was
// just replaced); its cells change in place.
function rowFor(body, d) {
  let row = body.querySelector(`tr[data-gid="${d.gid}"]`);
  if (row) return row;
  row = body.insertRow();
  row.dataset.gid = d.gid;
  for (const name of ['name', 'progress', 'speed', 'eta', 'state', 'actions']) row.insertCell().className = name;
  const bar = document.createElement('div');
  bar.className = 'bar';
  bar.appendChild(document.createElement('div'));
  const label = document.createElement('span');
  label.className = 'pct';
  row.cells[1].append(bar, label);
  return row;
}

function actionsFor(d) {
  const buttons = [];
  if (d.status === 'active' || d.status === 'waiting') buttons.push(button('Pause', () => call('aria2.pause', d.gid)));
  if (d.status === 'paused') buttons.push(button('Resume', () => call('aria2.unpause', d.gid)));
  if (['active', 'waiting', 'paused'].includes(d.status)) buttons.push(button('Remove', () => call('aria2.remove', d.gid)));
  else buttons.push(button('Clear', () => call('aria2.removeDownloadResult', d.gid)));
  return buttons;
}

function render(downloads, stat) {
  const body = $('downloads').tBodies[0];
  const shown = new Set(downloads.map((d) => d.gid));
  for (const row of Array.from(body.rows)) if (!shown.has(row.dataset.gid)) row.remove();
  let total = 0, done = 0, complete = 0;
  downloads.forEach((d, i) => {
    const length = Number(d.totalLength), have = Number(d.completedLength), speed = Number(d.downloadSpeed);
    total += length; done += have;
    if (d.status === 'complete') complete++;
    const pct = d.status === 'complete' ? 100 : length > 0 ? Math.floor(have * 100 / length) : 0;
    const row = rowFor(body, d);
    if (body.rows[i] !== row) body.insertBefore(row, body.rows[i] || null);
    row.cells[0].textContent = nameOf(d);
    row.cells[1].firstChild.firstChild.style.width = pct + '%';
    row.cells[1].lastChild.textContent = pct + ' %';
    row.cells[2].textContent = d.status === 'active' ? bytes(speed) + '/s' : '';
    row.cells[3].textContent = d.status === 'active' ? eta(length - have, speed) : '';
    row.cells[4].textContent = d.status === 'error' ? 'error: ' + (d.errorMessage || '') : d.status;
    row.cells[4].className = 'state ' + d.status;
    if (row.dataset.status !== d.status) {
      row.dataset.status = d.status;
      row.cells[5].replaceChildren(...actionsFor(d));
    }
  });
  $('total').cells[0].textContent = complete + '/' + downloads.length + ' done, ' + bytes(done) + ' of ' +
    bytes(total) + ', ' + bytes(stat.downloadSpeed) + '/s';
  const left = eta(total - done, Number(stat.downloadSpeed));
  if (left) $('total').cells[0].textContent += ', ' + left + ' left';
}

$('add-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const options = {};
  const checksum = $('add-checksum').value.trim();
  if (checksum) options.checksum = checksum;
  try {
    await call('aria2.addUri', [$('add-url').value.trim()], options);
    $('add-url').value = '';
    $('add-checksum').value = '';
    show('');
  } catch (e) { onError(e); }
  refresh();
});

$('limit-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  try {
    await call('aria2.changeGlobalOption', { 'max-overall-download-limit': $('limit').value.trim() || '0' });
    show('');
  } catch (e) { onError(e); }
  $('limit').blur();
  refresh();
});

$('secret-form').addEventListener('submit', (event) => {
  event.preventDefault();
  state.secret = $('secret').value;
  sessionStorage.setItem('tavre-secret', state.secret);
  $('secret').value = '';
  refresh();
});

setInterval(refresh, 1000);
connect();
