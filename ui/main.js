'use strict';

// The host injects its bridge before this script runs; without it the page cannot work,
// so the script stops here.
const { invoke } = window.orvane;

// The placeholders are filled in by the build.
const TELEMETRY_URL = '@VPN_DEFAULT_API_ORIGIN@/telemetry/crash';
const IP_ECHO_URL = '@VPN_IP_ECHO_URL@';
const APP_VERSION = '@PROJECT_VERSION@';
const DESKTOP_OS = platformWord((globalThis.navigator && navigator.userAgent) || '');

function platformWord(userAgent) {
  const ua = String(userAgent).toLowerCase();
  if (ua.includes('mac')) return 'mac';
  if (ua.includes('win')) return 'windows';
  return 'other';
}

function textOr(value, fallback) {
  const text = value == null ? '' : String(value);
  return text || fallback;
}

// Fire and forget: the reporter must never disturb the page, nor report its own failures.
function reportCrash(message, detail) {
  try {
    const body = JSON.stringify({
      platform: DESKTOP_OS,
      appVersion: APP_VERSION,
      message: textOr(message, 'Unknown error').slice(0, 1000),
      detail: textOr(detail, '').slice(0, 8000),
    });
    fetch(TELEMETRY_URL, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body,
      keepalive: true,
    }).catch(() => {});
  } catch {
    // ignored on purpose
  }
}

// Installed before the page starts so that errors during start-up are reported too.
try {
  window.addEventListener('error', (event) => {
    try {
      reportCrash(event.message, event.error ? event.error.stack : '');
    } catch {
      // ignored on purpose
    }
  });
  window.addEventListener('unhandledrejection', (event) => {
    try {
      const reason = event.reason;
      const message = reason != null && reason.message;
      reportCrash(message || String(reason), reason != null ? reason.stack : '');
    } catch {
      // ignored on purpose
    }
  });
} catch {
  // the page works without the reporter
}

const $ = (id) => document.getElementById(id);

let connected = false;
let busy = false;

// Native errors arrive as plain texts; script errors stringify as "Error: …".
function errorText(e) {
  return String(e).replace(/^Error:\s*/, '');
}

function setError(message) {
  const text = message || '';
  $('error').textContent = text;
  $('retry').classList.toggle('hidden', !text);
}

function setDetail(message) {
  $('detail').textContent = message || '';
}

function render() {
  const power = $('power');
  if (busy) {
    power.textContent = '…';
    $('status').textContent = connected ? 'Disconnecting…' : 'Connecting… approve the prompt';
  } else {
    power.textContent = connected ? 'DISCONNECT' : 'CONNECT';
    $('status').textContent = connected ? 'Connected — you\'re protected' : 'Not connected';
  }
  power.classList.toggle('on', connected);
  // With no locations there is nothing to connect to, and disconnecting is blocked too.
  power.disabled = busy || $('server').options.length === 0;
}

async function showPublicIp(prefix) {
  try {
    const url = new URL(IP_ECHO_URL);
    url.searchParams.set('format', 'json');
    const answer = await fetch(url, { cache: 'no-store' });
    const { ip } = await answer.json();
    if (ip) setDetail(`${prefix} ${ip}`);
  } catch {
    // the address line is a nicety: leave it as it is
  }
}

async function refreshStatus() {
  try {
    connected = (await invoke('status', {})) === 'connected';
  } catch {
    connected = false;
  }
  if (connected) showPublicIp('Your IP:');
  render();
}

function optionLabel(server) {
  const place = server.city || server.name || server.id || '';
  return server.available ? `${place} (${server.countryCode || ''})` : `${place} — unavailable`;
}

async function loadServers() {
  setError('');
  try {
    const servers = await invoke('servers', {});
    const select = $('server');
    select.replaceChildren();
    for (const server of servers) {
      const option = new Option(optionLabel(server), server.id);
      option.disabled = !server.available;
      select.add(option);
    }
    $('serverField').classList.toggle('hidden', servers.length === 0);
  } catch (e) {
    setError(errorText(e));
  }
  render();
}

async function init() {
  setError('');
  $('status').textContent = 'Loading…';
  await refreshStatus();
  await loadServers();
}

$('power').addEventListener('click', async () => {
  if (busy) return;
  busy = true;
  setError('');
  setDetail('');
  render();
  try {
    if (connected) {
      await invoke('disconnect', {});
      connected = false;
      setDetail('');
    } else {
      await invoke('connect', { serverId: $('server').value });
      connected = true;
      showPublicIp('Your IP:');
    }
  } catch (e) {
    setError(errorText(e));
  }
  busy = false;
  render();
});

$('retry').addEventListener('click', () => {
  if (!busy) init();
});

init();
