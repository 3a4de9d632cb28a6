// The page in headless Chromium with a scripted bridge. The three files are served from
// 127.0.0.1; the telemetry and address-echo requests are intercepted by the test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { chromium } from 'playwright-core';

const UI_DIR = new URL('../../ui/', import.meta.url);
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
// The build's version, which it writes into the script; ctest passes it.
const APP_VERSION = process.env.ORVANE_APP_VERSION || '0.0.0-test';

const FRANKFURT = { id: 'de-fra', name: 'Germany', city: 'Frankfurt', countryCode: 'DE', tier: 'free', available: true };
const PARIS = { id: 'fr-par', name: 'France', city: 'Paris', countryCode: 'FR', tier: 'free', available: true };

let server;
let origin;
let browser;

before(async () => {
  server = http.createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const name = path === '/' ? 'index.html' : path.slice(1);
    const ext = name.slice(name.lastIndexOf('.'));
    if (!['index.html', 'main.js', 'styles.css'].includes(name)) {
      res.writeHead(404).end();
      return;
    }
    // What the build does with configure_file before embedding.
    const body = (await readFile(new URL(name, UI_DIR), 'utf8'))
      .replaceAll('@VPN_DEFAULT_API_ORIGIN@', origin)
      .replaceAll('@VPN_IP_ECHO_URL@', `${origin}/ip`)
      .replaceAll('@PROJECT_VERSION@', APP_VERSION);
    res.writeHead(200, { 'content-type': `${TYPES[ext]}; charset=utf-8` }).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
});

// Runs in the page before its scripts: the bridge answers from `plan`, one entry per command,
// either one outcome for every call or a list used up call by call. An outcome is
// { ok: value }, { error: value } (rejects with that value), { throw: text } (rejects with an
// Error) or { hold: true } (waits for __stub.release). Unplanned calls wait too.
function installStub(plan) {
  const calls = [];
  const held = [];
  const settle = (p, o) => ('throw' in o ? p.reject(new Error(o.throw)) : 'error' in o ? p.reject(o.error) : p.resolve(o.ok));
  window.__stub = {
    calls,
    async release(cmd, outcome) {
      settle(held.splice(held.findIndex((h) => h.cmd === cmd), 1)[0], outcome);
      await new Promise((r) => setTimeout(r));
    },
  };
  // Records how the page calls fetch without touching the returned promise.
  window.__fetches = [];
  const realFetch = window.fetch.bind(window);
  window.fetch = (url, init = {}) => {
    window.__fetches.push({ url: String(url), method: init.method, headers: init.headers, keepalive: init.keepalive, cache: init.cache });
    return realFetch(url, init);
  };
  if (plan === null) return;
  window.orvane = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const entry = plan[cmd];
      const outcome = Array.isArray(entry) ? entry.shift() : entry;
      return new Promise((resolve, reject) => {
        if (!outcome || outcome.hold) held.push({ cmd, resolve, reject });
        else settle({ resolve, reject }, outcome);
      });
    },
  };
}

// Opens the page with a scripted bridge. `echo` lists answers of the address-echo service
// ({ body, status } or 'abort'), the last one repeated; `telemetry` is 'ok' or 'abort'.
async function open({ plan, echo = [{ body: '{"ip":"1.2.3.4"}' }], telemetry = 'ok', userAgent } = {}) {
  const context = await browser.newContext({ viewport: { width: 420, height: 680 }, userAgent });
  const reports = [];
  const echoes = [];
  await context.route((url) => url.pathname === '/telemetry/crash', async (route) => {
    reports.push(route.request().postData());
    await (telemetry === 'abort' ? route.abort() : route.fulfill({ status: 204 }));
  });
  await context.route((url) => url.pathname === '/ip', async (route) => {
    echoes.push(route.request().url());
    const answer = echo[Math.min(echoes.length, echo.length) - 1];
    await (answer === 'abort' ? route.abort() : route.fulfill({ status: answer.status ?? 200, body: answer.body }));
  });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.addInitScript(installStub, plan === undefined ? null : plan);
  await page.goto(`${origin}/`);
  return { page, context, reports, echoes, pageErrors };
}

// Lets pending promise callbacks of the page run.
const settled = (page) => page.evaluate(() => new Promise((r) => setTimeout(r)));
const calls = (page) => page.evaluate(() => window.__stub.calls.map((c) => c.cmd));
const waitCalls = (page, n) => page.waitForFunction((k) => window.__stub.calls.length >= k, n);

async function until(check) {
  while (!check()) await new Promise((r) => setTimeout(r, 10));
}

// What the user sees, in one comparable record.
function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      button: $('power').textContent,
      status: $('status').textContent,
      disabled: $('power').disabled,
      on: $('power').classList.contains('on'),
      detail: $('detail').textContent,
      error: $('error').textContent,
      retry: !$('retry').classList.contains('hidden'),
      field: !$('serverField').classList.contains('hidden'),
      options: $('server').options.length,
    };
  });
}

test('the document starts in the loading state with its exact structure', async () => {
  const { page, context } = await open({ plan: { status: { hold: true } } });
  const structure = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    heading: document.querySelector('header > h1').textContent,
    body: [...document.body.children].map((e) => e.tagName),
    main: [...document.querySelectorAll('main *')].map((e) => [e.tagName, e.id, e.className, e.firstChild?.nodeType === 3 ? e.firstChild.data.trim() : '']),
    lastScript: document.body.lastElementChild.getAttribute('src'),
    policy: document.querySelector('meta[http-equiv]'),
  }));
  assert.deepEqual(structure, {
    lang: 'en',
    title: 'VPN Orvane',
    heading: 'VPN\u00a0Orvane',
    body: ['HEADER', 'MAIN', 'SCRIPT'],
    main: [
      ['BUTTON', 'power', 'power', 'CONNECT'],
      ['P', 'status', 'status', 'Loading\u2026'],
      ['P', 'detail', 'detail', ''],
      ['P', 'error', 'error', ''],
      ['BUTTON', 'retry', 'btn hidden', 'Try again'],
      ['LABEL', 'serverField', 'field', ''],
      ['SPAN', '', '', 'Location'],
      ['SELECT', 'server', '', ''],
    ],
    lastScript: 'main.js',
    policy: null,
  });
  assert.equal((await view(page)).disabled, true);
  assert.deepEqual(await calls(page), ['status']);
  await context.close();
});

test('the button and status line follow the render table through a connect and a disconnect', async () => {
  const { page, context } = await open({
    plan: { status: { ok: 'disconnected' }, servers: { ok: [FRANKFURT] }, connect: { hold: true }, disconnect: { hold: true } },
  });
  const seen = [];
  const look = async () => {
    const v = await view(page);
    seen.push([v.button, v.status, v.disabled, v.on, v.detail]);
  };
  await look();
  await page.click('#power');
  await look();
  await page.evaluate(() => window.__stub.release('connect', { ok: {} }));
  await page.waitForFunction(() => document.getElementById('detail').textContent !== '');
  await look();
  await page.click('#power');
  await look();
  await page.evaluate(() => window.__stub.release('disconnect', { ok: null }));
  await look();
  assert.deepEqual(seen, [
    ['CONNECT', 'Not connected', false, false, ''],
    ['\u2026', 'Connecting\u2026 approve the prompt', true, false, ''],
    ['DISCONNECT', 'Connected \u2014 you\'re protected', false, true, 'Your IP: 1.2.3.4'],
    ['\u2026', 'Disconnecting\u2026', true, true, ''],
    ['CONNECT', 'Not connected', false, false, ''],
  ]);
  const args = await page.evaluate(() => window.__stub.calls.map((c) => [c.cmd, c.args]));
  assert.deepEqual(args.slice(2), [['connect', { serverId: 'de-fra' }], ['disconnect', {}]]);
  await context.close();
});

test('start-up asks status then servers and shows the outcome', async (t) => {
  const allUnavailable = [{ ...FRANKFURT, available: false }, { ...PARIS, available: false }];
  const cases = [
    { name: 'connected', plan: { status: { ok: 'connected' }, servers: { ok: [FRANKFURT] } },
      want: { button: 'DISCONNECT', status: 'Connected \u2014 you\'re protected', disabled: false, on: true, detail: 'Your IP: 1.2.3.4', error: '', retry: false, field: true, options: 1 } },
    { name: 'wrong case counts as disconnected', plan: { status: { ok: 'Connected' }, servers: { ok: [FRANKFURT] } },
      want: { button: 'CONNECT', status: 'Not connected', disabled: false, on: false, detail: '', error: '', retry: false, field: true, options: 1 } },
    { name: 'failed status is disconnected, silently', plan: { status: { error: 'status broke' }, servers: { ok: [FRANKFURT] } },
      want: { button: 'CONNECT', status: 'Not connected', disabled: false, on: false, detail: '', error: '', retry: false, field: true, options: 1 } },
    { name: 'connected but no list', plan: { status: { ok: 'connected' }, servers: { error: 'Service down' } },
      want: { button: 'DISCONNECT', status: 'Connected \u2014 you\'re protected', disabled: true, on: true, detail: 'Your IP: 1.2.3.4', error: 'Service down', retry: true, field: true, options: 0 } },
    { name: 'empty list hides the field', plan: { status: { ok: 'disconnected' }, servers: { ok: [] } },
      want: { button: 'CONNECT', status: 'Not connected', disabled: true, on: false, detail: '', error: '', retry: false, field: false, options: 0 } },
    { name: 'every location unavailable', plan: { status: { ok: 'disconnected' }, servers: { ok: allUnavailable } },
      want: { button: 'CONNECT', status: 'Not connected', disabled: false, on: false, detail: '', error: '', retry: false, field: true, options: 2 } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { page, context, echoes } = await open({ plan: c.plan });
      if (c.want.detail) await page.waitForFunction(() => document.getElementById('detail').textContent !== '');
      assert.deepEqual(await view(page), c.want);
      assert.deepEqual(await calls(page), ['status', 'servers']);
      assert.equal(echoes.length, c.want.detail ? 1 : 0);
      await context.close();
    });
  }
});

test('a list of unavailable locations still lets connect send whatever the list reports', async () => {
  const { page, context } = await open({
    plan: { status: { ok: 'disconnected' }, servers: { ok: [{ ...FRANKFURT, available: false }] }, connect: { error: 'No such location' } },
  });
  await page.click('#power');
  await settled(page);
  const [value, sent] = await page.evaluate(() => [document.getElementById('server').value, window.__stub.calls[2].args]);
  assert.deepEqual(sent, { serverId: value });
  assert.equal((await view(page)).error, 'No such location');
  await context.close();
});

test('options are labelled from city, name or id and the first available one is chosen', async () => {
  const servers = [
    { id: 'us-nyc', name: 'United States', city: 'New York', countryCode: 'US', tier: 'pro', available: false },
    FRANKFURT,
    { id: 'nl-ams', name: 'Netherlands', city: '', countryCode: 'NL', tier: 'free', available: true },
    { id: 'x-1', name: null, city: '', countryCode: '', tier: 'free', available: true },
    { id: 'jp-tyo', name: 'Japan', countryCode: 'JP', available: null },
    { id: 'se-sto', city: 'Stockholm', countryCode: 'SE' },
    { id: 'evil', city: '<b>Bold</b>', countryCode: 'XX', available: true },
  ];
  const { page, context } = await open({ plan: { status: { ok: 'disconnected' }, servers: { ok: servers } } });
  const options = await page.evaluate(() => [...document.getElementById('server').options].map((o) => [o.value, o.text, o.disabled]));
  assert.deepEqual(options, [
    ['us-nyc', 'New York \u2014 unavailable', true],
    ['de-fra', 'Frankfurt (DE)', false],
    ['nl-ams', 'Netherlands (NL)', false],
    ['x-1', 'x-1 ()', false],
    ['jp-tyo', 'Japan \u2014 unavailable', true],
    ['se-sto', 'Stockholm \u2014 unavailable', true],
    ['evil', '<b>Bold</b> (XX)', false],
  ]);
  assert.equal(await page.evaluate(() => document.getElementById('server').value), 'de-fra');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#server b').length), 0);
  await context.close();
});

test('"Try again" runs status and the list again', async () => {
  const { page, context } = await open({
    plan: {
      status: [{ error: 'offline' }, { ok: 'connected' }],
      servers: [{ throw: 'Service down' }, { ok: [FRANKFURT, PARIS] }],
    },
  });
  const before = await view(page);
  assert.deepEqual([before.error, before.retry, before.disabled, before.field, before.options], ['Service down', true, true, true, 0]);
  await page.click('#retry');
  await settled(page);
  const afterRetry = await view(page);
  assert.deepEqual(await calls(page), ['status', 'servers', 'status', 'servers']);
  assert.deepEqual([afterRetry.button, afterRetry.disabled, afterRetry.error, afterRetry.retry, afterRetry.options], ['DISCONNECT', false, '', false, 2]);
  await context.close();
});

test('error texts lose one leading "Error:" and nothing else', async () => {
  const cases = [
    [{ error: 'Error: x' }, 'x'],
    [{ error: 'Error:x' }, 'x'],
    [{ error: 'Error: \n\t spaced' }, 'spaced'],
    [{ error: 'Error: Error: twice' }, 'Error: twice'],
    [{ error: 'error: x' }, 'error: x'],
    [{ error: 'a Error: b' }, 'a Error: b'],
    [{ throw: 'from an Error object' }, 'from an Error object'],
    [{ error: 'Authorization was cancelled.' }, 'Authorization was cancelled.'],
    [{ error: 'line "one"\\\nline two' }, 'line "one"\\\nline two'],
    [{ error: '<img src=x onerror="window.__pwned=1">' }, '<img src=x onerror="window.__pwned=1">'],
  ];
  const { page, context } = await open({
    plan: { status: { ok: 'disconnected' }, servers: { ok: [FRANKFURT] }, connect: cases.map(([outcome]) => outcome) },
  });
  const shown = [];
  for (let i = 0; i < cases.length; i++) {
    await page.click('#power');
    await settled(page);
    shown.push(await page.evaluate(() => document.getElementById('error').textContent));
  }
  assert.deepEqual(shown, cases.map(([, want]) => want));
  assert.equal(await page.evaluate(() => document.querySelectorAll('#error *').length), 0);
  await context.close();
});

test('a double click sends one command and "Try again" waits while busy', async () => {
  const { page, context } = await open({
    plan: { status: { ok: 'disconnected' }, servers: { ok: [FRANKFURT] }, connect: { hold: true } },
  });
  await page.dblclick('#power');
  await page.evaluate(() => { const b = document.getElementById('power'); b.click(); b.click(); });
  // "Try again" is hidden while busy; even a scripted click is ignored.
  await page.evaluate(() => document.getElementById('retry').click());
  await settled(page);
  assert.deepEqual(await calls(page), ['status', 'servers', 'connect']);
  await page.evaluate(() => window.__stub.release('connect', { ok: {} }));
  assert.equal((await view(page)).button, 'DISCONNECT');
  assert.deepEqual(await calls(page), ['status', 'servers', 'connect']);
  await context.close();
});

test('a failed connect or disconnect keeps the state it had and offers "Try again"', async (t) => {
  const cases = [
    { name: 'connect', status: 'disconnected', command: 'connect',
      want: { button: 'CONNECT', status: 'Not connected', disabled: false, on: false, detail: '', error: 'Authorization was cancelled.', retry: true, field: true, options: 1 } },
    { name: 'disconnect', status: 'connected', command: 'disconnect',
      want: { button: 'DISCONNECT', status: 'Connected \u2014 you\'re protected', disabled: false, on: true, detail: '', error: 'Authorization was cancelled.', retry: true, field: true, options: 1 } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { page, context } = await open({
        plan: { status: { ok: c.status }, servers: { ok: [FRANKFURT] }, [c.command]: { error: 'Authorization was cancelled.' } },
      });
      if (c.status === 'connected') await page.waitForFunction(() => document.getElementById('detail').textContent !== '');
      await page.click('#power');
      await settled(page);
      assert.deepEqual(await view(page), c.want);
      assert.deepEqual(await calls(page), ['status', 'servers', c.command]);
      await context.close();
    });
  }
});

test('uncaught errors and rejections are reported with a cut, ordered body', async () => {
  const { page, context, reports } = await open({ plan: { status: { ok: 'disconnected' }, servers: { ok: [] } } });
  const cases = [
    ['error with stack', () => window.dispatchEvent(new ErrorEvent('error', { message: 'boom', error: { stack: 'at here' } })),
      { message: 'boom', detail: 'at here' }],
    ['error without message or error object', () => window.dispatchEvent(new ErrorEvent('error')),
      { message: 'Unknown error', detail: '' }],
    ['long message and stack', () => window.dispatchEvent(new ErrorEvent('error', { message: 'm'.repeat(1500), error: { stack: 's'.repeat(10000) } })),
      { message: 'm'.repeat(1000), detail: 's'.repeat(8000) }],
    // 1 + 2 * 600 code units: the cut at 1000 splits a surrogate pair.
    ['cut inside a surrogate pair', () => window.dispatchEvent(new ErrorEvent('error', { message: 'a' + '\u{1F600}'.repeat(600) })),
      { message: ('a' + '\u{1F600}'.repeat(600)).slice(0, 1000), detail: '' }],
    ['rejection with a string', () => { Promise.reject('nope'); },
      { message: 'nope', detail: '' }],
    ['rejection without a reason', () => { Promise.reject(); },
      { message: 'undefined', detail: '' }],
    ['rejection with an object without a message', () => { Promise.reject({ message: '', stack: 'st' }); },
      { message: '[object Object]', detail: 'st' }],
  ];
  for (const [name, fire, want] of cases) {
    const count = reports.length;
    await page.evaluate(fire);
    await until(() => reports.length > count);
    const raw = reports[count];
    assert.deepEqual(Object.keys(JSON.parse(raw)), ['platform', 'appVersion', 'message', 'detail'], name);
    assert.deepEqual(JSON.parse(raw), { platform: 'other', appVersion: APP_VERSION, ...want }, name);
  }

  // Real engine errors carry a stack as detail.
  for (const fire of [
    () => { setTimeout(() => { throw new Error('thrown'); }); },
    () => { Promise.reject(new Error('rejected')); },
  ]) {
    const count = reports.length;
    await page.evaluate(fire);
    await until(() => reports.length > count);
    const body = JSON.parse(reports[count]);
    assert.match(body.message, /^(Uncaught Error: thrown|rejected)$/);
    assert.match(body.detail, /^Error: (thrown|rejected)\n\s+at /);
  }

  const sent = await page.evaluate(() => window.__fetches.filter((f) => f.url.endsWith('/telemetry/crash')));
  assert.ok(sent.length === reports.length);
  for (const f of sent) {
    assert.deepEqual(f, { url: `${origin}/telemetry/crash`, method: 'POST', headers: { 'content-type': 'application/json' }, keepalive: true, cache: undefined });
  }
  await context.close();
});

test('the platform word comes from the user agent, "mac" first', async (t) => {
  const cases = [
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', 'mac'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'other'],
    ['Darwin MAC and WIN both', 'mac'],
  ];
  for (const [userAgent, word] of cases) {
    await t.test(word, async () => {
      const { page, context, reports } = await open({ plan: { status: { ok: 'disconnected' }, servers: { ok: [] } }, userAgent });
      await page.evaluate(() => window.dispatchEvent(new ErrorEvent('error', { message: 'x' })));
      await until(() => reports.length > 0);
      assert.equal(JSON.parse(reports[0]).platform, word);
      await context.close();
    });
  }
});

test('an unreachable telemetry endpoint changes nothing on the page', async () => {
  const { page, context, reports, pageErrors } = await open({
    plan: { status: { ok: 'disconnected' }, servers: { ok: [FRANKFURT] } }, telemetry: 'abort', echo: ['abort'],
  });
  const shown = await view(page);
  await page.evaluate(() => window.dispatchEvent(new ErrorEvent('error', { message: 'x' })));
  await until(() => reports.length > 0);
  // A later failing request, awaited: the aborted report has been answered by then.
  await page.evaluate(() => showPublicIp('Your IP:'));
  await settled(page);
  assert.deepEqual(await view(page), shown);
  assert.deepEqual(pageErrors, []);
  assert.equal(reports.length, 1);
  await context.close();
});

test('the public address shows only for a JSON answer with an ip', async () => {
  const echo = [
    { body: '{"ip":"1.2.3.4"}' },
    { body: '{"country":"DE"}' },
    { body: '{"ip":""}' },
    { body: 'not json' },
    { body: 'null' },
    'abort',
    { status: 500, body: '{"ip":"5.6.7.8"}' },
  ];
  const { page, context, echoes, pageErrors } = await open({ plan: { status: { ok: 'connected' }, servers: { ok: [FRANKFURT] } }, echo });
  await page.waitForFunction(() => document.getElementById('detail').textContent !== '');
  const shown = ['Your IP: 1.2.3.4'];
  shown.push(await page.textContent('#detail'));
  for (let i = 1; i < echo.length; i++) {
    await page.evaluate(() => showPublicIp('Your IP:'));
    shown.push(await page.textContent('#detail'));
  }
  assert.deepEqual(shown.slice(1), [
    'Your IP: 1.2.3.4', 'Your IP: 1.2.3.4', 'Your IP: 1.2.3.4', 'Your IP: 1.2.3.4', 'Your IP: 1.2.3.4', 'Your IP: 1.2.3.4',
    'Your IP: 5.6.7.8',
  ]);
  assert.equal(echoes.length, echo.length);
  assert.ok(echoes.every((u) => u === `${origin}/ip?format=json`));
  const lookups = await page.evaluate(() => window.__fetches.filter((f) => f.url.includes('/ip')).map((f) => [f.method, f.cache]));
  assert.ok(lookups.every(([method, cache]) => method === undefined && cache === 'no-store'));
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('without the bridge the script stops and reports nothing', async () => {
  const { page, context, pageErrors } = await open();
  await until(() => pageErrors.length > 0);
  assert.match(pageErrors[0], /orvane|undefined/);
  assert.equal((await view(page)).status, 'Loading\u2026');
  assert.deepEqual(await page.evaluate(() => window.__fetches), []);
  await context.close();
});

test('the connected page is one centred column under the header at 420\u00d7680', async () => {
  const { page, context } = await open({ plan: { status: { ok: 'connected' }, servers: { ok: [FRANKFURT, PARIS] } } });
  await page.waitForFunction(() => document.getElementById('detail').textContent !== '');
  await page.mouse.move(0, 0);
  // The ring fades to its connected colour; look at the end of the fade.
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
  if (process.env.ORVANE_UI_SCREENSHOT) await page.screenshot({ path: process.env.ORVANE_UI_SCREENSHOT });
  const look = await page.evaluate(() => {
    const box = (sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height, centre: Math.round(r.x + r.width / 2) };
    };
    const power = getComputedStyle(document.getElementById('power'));
    return {
      background: getComputedStyle(document.body).backgroundColor,
      header: box('header'),
      power: box('#power'),
      radius: power.borderTopLeftRadius,
      ring: [power.borderTopWidth, power.borderTopColor, power.color],
      centres: ['#status', '#detail', '#error', '#serverField'].map((s) => box(s).centre),
      order: ['#power', '#status', '#detail', '#error', '#serverField'].map((s) => box(s).y),
      detailColour: getComputedStyle(document.getElementById('detail')).color,
    };
  });
  assert.equal(look.background, 'rgb(10, 10, 12)');
  assert.deepEqual([look.header.x, look.header.y], [20, 20]);
  assert.deepEqual([look.power.width, look.power.height, look.power.centre], [168, 168, 210]);
  assert.equal(look.radius, '50%');
  assert.deepEqual(look.ring, ['6px', 'rgb(34, 197, 94)', 'rgb(34, 197, 94)']);
  assert.deepEqual(look.centres, [210, 210, 210, 210]);
  assert.deepEqual(look.order, [...look.order].sort((a, b) => a - b));
  assert.ok(look.power.y > look.header.y + look.header.height);
  assert.equal(look.detailColour, 'rgb(34, 197, 94)');
  await context.close();
});
