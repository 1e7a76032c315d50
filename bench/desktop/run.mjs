#!/usr/bin/env node
// Cold start to the page's load event, and resident memory after 10 s idle, of the desktop
// program against Debian's Chromium in --app mode showing the same page from korvel-server.
// Both run in one private Xvfb session, alternately, each start with a fresh profile.
//
//   node bench/desktop/run.mjs [build-dir] [runs]      (defaults: build, 5)
//
// The build needs -DKORVEL_BENCH=ON for korvel-probe (korvel plus a report of the load event).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const buildDir = path.resolve(process.argv[2] ?? 'build');
const runs = Number(process.argv[3] ?? 5);
const IDLE_MS = 10_000;
const probe = path.join(buildDir, 'bench/desktop/korvel-probe');
const server = path.join(buildDir, 'server/korvel-server');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-bench-'));
const started = [];

const LOAD_EVENT_TIME = `(async () => {
  const navigation = performance.getEntriesByType('navigation')[0];
  while (!navigation || !navigation.loadEventEnd) await new Promise((resolve) => setTimeout(resolve, 5));
  return performance.timeOrigin + navigation.loadEventEnd;
})()`;

function startProcess(command, args, env, extra = {}) {
  const child = spawn(command, args, { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'], ...extra });
  child.stdout?.setEncoding('utf8');
  child.stderr?.resume();
  started.push(child);
  return child;
}

// Waits for the first line matching `pattern` on a stream; bounded.
function waitForLine(stream, pattern, ms, what) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${what}: nothing after ${ms} ms`)), ms);
    stream.on('data', (chunk) => {
      text += chunk;
      const match = text.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
  });
}

// A helper that announces itself on descriptor 3 (Xvfb's display, the bus address).
async function startAnnouncing(command, args, env) {
  const child = spawn(command, args, { env, detached: true, stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  started.push(child);
  child.stdio[3].setEncoding('utf8');
  const [, line] = await waitForLine(child.stdio[3], /^(.*)\n/, 10_000, command);
  return line;
}

function freePort() {
  return new Promise((resolve) => {
    const probeServer = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probeServer.address();
      probeServer.close(() => resolve(port));
    });
  });
}

// The process and every process below it, from /proc.
function processTree(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) tree.push(...(children.get(tree[i]) ?? []));
  return tree;
}

// Resident memory of a process tree in MiB: RSS added up (shared pages counted in every
// process) and PSS (shared pages split between the processes that share them).
function memory(pid) {
  let rss = 0;
  let pss = 0;
  const tree = processTree(pid);
  for (const member of tree) {
    try {
      const rollup = fs.readFileSync(`/proc/${member}/smaps_rollup`, 'utf8');
      rss += Number(rollup.match(/^Rss:\s+(\d+)/m)?.[1] ?? 0);
      pss += Number(rollup.match(/^Pss:\s+(\d+)/m)?.[1] ?? 0);
    } catch {
      // gone meanwhile
    }
  }
  return { rss: rss / 1024, pss: pss / 1024, processes: tree.length };
}

async function stopTree(child) {
  const tree = processTree(child.pid);
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    for (const member of tree) {
      try {
        process.kill(member, signal);
      } catch {
        // already gone
      }
    }
    try {
      process.kill(-child.pid, signal);
    } catch {
      // group already gone
    }
    if (signal === 'SIGTERM') await sleep(1500);
  }
}

function freshProfile(name, base) {
  const dir = fs.mkdtempSync(path.join(scratch, `${name}-`));
  for (const sub of ['home', 'config', 'data', 'cache']) fs.mkdirSync(path.join(dir, sub));
  return {
    dir,
    env: {
      ...base,
      HOME: path.join(dir, 'home'),
      XDG_CONFIG_HOME: path.join(dir, 'config'),
      XDG_DATA_HOME: path.join(dir, 'data'),
      XDG_CACHE_HOME: path.join(dir, 'cache'),
    },
  };
}

async function measureKorvel(base) {
  const { env } = freshProfile('korvel', base);
  const start = Date.now();
  const child = startProcess(probe, [], env);
  const [, loaded] = await waitForLine(child.stdout, /load-event-epoch-ms ([\d.]+)/, 60_000, 'korvel-probe');
  const startMs = Number(loaded) - start;
  await sleep(IDLE_MS);
  const used = memory(child.pid);
  await stopTree(child);
  return { startMs, ...used };
}

async function measureChromium(base, url) {
  const { dir, env } = freshProfile('chromium', base);
  const userData = path.join(dir, 'profile');
  const args = [
    `--app=${url}`, `--user-data-dir=${userData}`, '--no-first-run', '--no-default-browser-check',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--password-store=basic', '--remote-debugging-port=0',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const start = Date.now();
  const child = startProcess('/usr/bin/chromium', args, env);
  const portFile = path.join(userData, 'DevToolsActivePort');
  const deadline = Date.now() + 60_000;
  while (!fs.existsSync(portFile) || !fs.readFileSync(portFile, 'utf8').includes('\n')) {
    if (Date.now() > deadline) throw new Error('chromium: no debugging port');
    await sleep(10);
  }
  const port = fs.readFileSync(portFile, 'utf8').split('\n')[0];
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  let page;
  while (!(page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(url)))) {
    if (Date.now() > deadline) throw new Error('chromium: the page did not open');
    await sleep(10);
  }
  const startMs = (await page.evaluate(LOAD_EVENT_TIME)) - start;
  await browser.close();
  await sleep(IDLE_MS);
  const used = memory(child.pid);
  await stopTree(child);
  return { startMs, ...used };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

function summary(name, results) {
  const pick = (key) => results.map((r) => r[key]);
  return {
    name,
    startMs: median(pick('startMs')),
    startRange: [Math.min(...pick('startMs')), Math.max(...pick('startMs'))],
    rss: median(pick('rss')),
    pss: median(pick('pss')),
    processes: Math.max(...pick('processes')),
  };
}

async function main() {
  for (const [file, hint] of [[probe, 'configure with -DKORVEL_BENCH=ON and build'], [server, 'build first']]) {
    if (!fs.existsSync(file)) throw new Error(`${file} is missing: ${hint}`);
  }
  const runtime = path.join(scratch, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const base = { PATH: process.env.PATH, LANG: 'C.UTF-8', NO_AT_BRIDGE: '1', XDG_RUNTIME_DIR: runtime };
  const display = await startAnnouncing('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], base);
  base.DISPLAY = `:${display}`;
  base.DBUS_SESSION_BUS_ADDRESS = await startAnnouncing('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=3'], base);

  const port = await freePort();
  const serverProcess = startProcess(server, ['--host', '127.0.0.1', '--port', String(port), '--public-dir',
    path.join(root, 'public'), '--vendor-dir', path.join(root, 'node_modules/qrcode-generator/dist')], base);
  const url = `http://127.0.0.1:${port}/`;
  const serverDeadline = Date.now() + 10_000;
  while (!(await fetch(url).then((r) => r.ok, () => false))) {
    if (Date.now() > serverDeadline || serverProcess.exitCode !== null) throw new Error('korvel-server did not start');
    await sleep(50);
  }

  const korvel = [];
  const browser = [];
  for (let i = 0; i < runs; i++) {
    korvel.push(await measureKorvel(base));
    browser.push(await measureChromium(base, url));
    console.error(`run ${i + 1}/${runs}: korvel ${korvel.at(-1).startMs.toFixed(0)} ms, ` +
      `chromium ${browser.at(-1).startMs.toFixed(0)} ms`);
  }
  const rows = [summary('korvel', korvel), summary('chromium --app', browser)];
  console.log(`| Program | Start to load event, ms (median, range) | RSS added up, MiB | PSS, MiB | Processes |`);
  console.log(`|---|---|---|---|---|`);
  for (const r of rows) {
    console.log(`| ${r.name} | ${r.startMs.toFixed(0)} (${r.startRange.map((v) => v.toFixed(0)).join('–')}) | ` +
      `${r.rss.toFixed(0)} | ${r.pss.toFixed(0)} | ${r.processes} |`);
  }
  const [k, c] = rows;
  console.log(`\nkorvel / chromium: start ${(k.startMs / c.startMs).toFixed(2)}, RSS ${(k.rss / c.rss).toFixed(2)}, ` +
    `PSS ${(k.pss / c.pss).toFixed(2)}`);
}

try {
  await main();
} finally {
  for (const child of started.reverse()) {
    if (child.exitCode === null) await stopTree(child);
  }
  fs.rmSync(scratch, { recursive: true, force: true });
}
