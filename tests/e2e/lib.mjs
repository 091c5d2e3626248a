// Helpers shared by the in-window tests and the page bench: bounded waits, process clean-up by id,
// the Xvfb display, WebKitWebDriver and its session, a copy of the program driven by one and ended
// on every way out, and scripts run inside the page.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = path.resolve(HERE, '..', '..', 'web');

export const SESSION_TIMEOUT_MS = 30_000;
export const START_TIMEOUT_MS = 10_000;
export const STEP_TIMEOUT_MS = 10_000;
export const ORIGIN = 'korimbel://localhost';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function with_timeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not finish within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

export async function wait_for(test, ms, what, interval = 50) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await test()) return;
    await sleep(interval);
  }
  throw new Error(`${what} not ready within ${ms} ms`);
}

export function check(cond, msg) {
  if (!cond) throw new Error(msg);
}

// webdriverio lives in the page project's node_modules, which this file is not beneath.
export async function load_webdriverio() {
  const dir = path.join(WEB_DIR, 'node_modules', 'webdriverio');
  const pkg = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  const entry = pkg.exports?.['.']?.import ?? pkg.module ?? pkg.main;
  return import(pathToFileURL(path.join(dir, entry)).href);
}

export function free_port() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Process ids of every descendant of pid, deepest last, read from /proc.
export function descendants(pid) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      // The command name may hold blanks and parentheses; the fields after the last ')' do not.
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {
      // the process ended while we looked
    }
  }
  const out = [];
  const walk = (p) => {
    for (const c of children.get(p) ?? []) {
      out.push(c);
      walk(c);
    }
  };
  walk(pid);
  return out;
}

export const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

export async function end_process(pid, signal = 'SIGTERM') {
  if (!pid || !alive(pid)) return;
  try {
    process.kill(pid, signal);
  } catch {
    return;
  }
  const end = Date.now() + 3000;
  while (Date.now() < end && alive(pid)) await sleep(50);
  if (alive(pid)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

// A child process with its exit and its output kept, so that a case can wait for either with a
// bound and show the output when it fails.
export function start_process(argv, options = {}) {
  const proc = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  const rec = { proc, pid: proc.pid, stdout: '', stderr: '', exited: false, code: null, signal: null };
  rec.done = new Promise((resolve) => {
    proc.on('error', (e) => {
      rec.exited = true;
      rec.stderr += `spawn failed: ${e.message}\n`;
      resolve(rec);
    });
    proc.on('close', (code, signal) => {
      rec.exited = true;
      rec.code = code;
      rec.signal = signal;
      resolve(rec);
    });
  });
  proc.stdout?.on('data', (d) => (rec.stdout += d));
  proc.stderr?.on('data', (d) => (rec.stderr += d));
  return rec;
}

export const tail = (text, lines = 15) => text.split('\n').slice(-lines).join('\n');

// Starts Xvfb on the first free display from :90 on; its logs go into dir.
export async function start_xvfb(dir) {
  for (let n = 90; n < 200; n++) {
    if (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    const xlog = fs.openSync(path.join(dir, `xvfb-${n}.log`), 'w');
    const proc = spawn('Xvfb', [`:${n}`, '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', xlog, xlog],
    });
    fs.closeSync(xlog);
    let exited = false;
    proc.on('exit', () => (exited = true));
    proc.on('error', () => (exited = true));
    try {
      await wait_for(() => exited || fs.existsSync(`/tmp/.X11-unix/X${n}`), START_TIMEOUT_MS, 'Xvfb');
    } catch (e) {
      await end_process(proc.pid);
      throw e;
    }
    if (exited) continue; // another server took this display first
    return { proc, display: `:${n}` };
  }
  throw new Error('no free X display between :90 and :199');
}

// The environment of one copy of the program: its own display, home and XDG folders under root.
export function program_env(display, root) {
  const dir = (name) => {
    const d = path.join(root, name);
    fs.mkdirSync(d, { recursive: true });
    return d;
  };
  const env = {
    ...process.env,
    HOME: dir('home'),
    XDG_DATA_HOME: dir('data'),
    XDG_CONFIG_HOME: dir('config'),
    XDG_CACHE_HOME: dir('cache'),
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',
  };
  if (display) env.DISPLAY = display;
  else delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

// Starts WebKitWebDriver on a free port; wrap turns its argument list into the one to spawn (to
// run it under another host name, for instance). Resolves to { proc, port }.
export async function start_driver({ env, log_path, wrap = (argv) => argv }) {
  const port = await free_port();
  const argv = wrap(['WebKitWebDriver', `--port=${port}`]);
  const log = fs.openSync(log_path, 'w');
  const proc = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  let exited = false;
  proc.on('exit', () => (exited = true));
  proc.on('error', () => (exited = true));
  try {
    await wait_for(
      async () => {
        if (exited) throw new Error('WebKitWebDriver exited at start');
        try {
          const res = await fetch(`http://127.0.0.1:${port}/status`, { signal: AbortSignal.timeout(1000) });
          return res.ok;
        } catch {
          return false;
        }
      },
      START_TIMEOUT_MS,
      'WebKitWebDriver',
    );
  } catch (e) {
    await end_process(proc.pid);
    throw e;
  }
  return { proc, port };
}

// Opens a session that launches program with --automation. Session creation hangs when the
// program does not allow automation, so it is bounded; on_poll runs while it waits, to note the
// processes the driver starts so that they can be ended by id whatever happens.
export async function open_session({ remote, port, program, args = [], on_poll = () => {}, script_ms = STEP_TIMEOUT_MS }) {
  const poll = setInterval(on_poll, 200);
  let browser;
  try {
    browser = await with_timeout(
      remote({
        hostname: '127.0.0.1',
        port,
        path: '/',
        logLevel: 'silent',
        connectionRetryTimeout: SESSION_TIMEOUT_MS,
        connectionRetryCount: 0,
        capabilities: {
          'wdio:enforceWebDriverClassic': true,
          'webkitgtk:browserOptions': { binary: program, args: ['--automation', ...args] },
        },
      }),
      SESSION_TIMEOUT_MS,
      'session creation',
    );
  } finally {
    clearInterval(poll);
    on_poll();
  }
  await browser.setTimeout({ script: script_ms, pageLoad: STEP_TIMEOUT_MS });
  return browser;
}

// Runs a function in the page that settles through a callback, with a bound of its own (limit_ms)
// so that a promise which never settles is reported as such. The driver's script time-out must
// be longer than limit_ms.
export function in_page_within(browser, limit_ms, body, ...args) {
  return browser.executeAsync(
    new Function(
      '...all',
      `const done = all.pop();
       const args = all;
       const limit = setTimeout(() => done({ timeout: true }), ${limit_ms});
       const finish = (v) => { clearTimeout(limit); done(v); };
       if (!window.__KORIMBEL__) finish({ failure: 'window.__KORIMBEL__ is missing' });
       else (${body.toString()})(finish, ...args);`,
    ),
    ...args,
  );
}

export function in_page(browser, body, ...args) {
  return in_page_within(browser, STEP_TIMEOUT_MS - 1000, body, ...args);
}

// The program that a command line names (itself or a build directory that holds it); without one,
// says why and exits with status 2.
export function program_or_exit(given, usage) {
  if (!given) {
    console.error(`usage: ${usage}`);
    process.exit(2);
  }
  const program = find_program(given);
  if (!program) {
    console.error(`program not found: ${given}`);
    process.exit(2);
  }
  return program;
}

// Accepts the program itself or a build directory that holds it.
export function find_program(given) {
  const candidates = [given, path.join(given, 'korimbel'), path.join(given, 'src', 'shell', 'korimbel')];
  for (const c of candidates) {
    try {
      if (fs.statSync(c).isFile()) return path.resolve(c);
    } catch {
      // not this one
    }
  }
  return null;
}

// The program announces itself over multicast DNS, so a harness that runs it alone moves itself,
// driver and program into a network namespace of its own with only a loopback interface: nothing
// they send leaves this machine, and the driver shares the program's 127.0.0.1. Re-runs this
// script there with `mark` set in its environment; resolves to the re-run's exit status.
export function rerun_in_private_network(mark, failure_prefix = '') {
  return new Promise((resolve) => {
    const child = spawn(
      'unshare',
      ['--net', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, ...process.argv.slice(1)],
      { stdio: 'inherit', env: { ...process.env, [mark]: '1' } },
    );
    for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => child.kill(sig));
    child.on('error', (e) => {
      console.log(`${failure_prefix}cannot make a private network namespace (${e.message}); run as root`);
      resolve(1);
    });
    child.on('exit', (code, signal) => resolve(code ?? (signal ? 1 : 0)));
  });
}

// A scratch folder of a run's own under the system's temporary folder; the run removes it at its end.
export const make_scratch = (prefix) => fs.mkdtempSync(path.join(os.tmpdir(), prefix));

// One copy of the program that a WebKitWebDriver of its own starts. The driver starts the program
// and the program its web processes, none of them children of this process: each is noted by id
// (note() adds the driver's current descendants) while the session opens and again at the end, so
// that end() can end them all whatever state the session was left in. wrap goes to start_driver.
export class DrivenCopy {
  constructor({ env, log_path, wrap }) {
    this.env = env;
    this.log_path = log_path;
    this.wrap = wrap;
    this.driver = null;
    this.browser = null;
    this.pids = new Set();
  }

  note() {
    if (this.driver) for (const pid of descendants(this.driver.pid)) this.pids.add(pid);
  }

  // Starts the driver and opens a session that launches program; on_poll runs beside note()
  // while the session opens. Resolves to the session.
  async open({ remote, program, args, script_ms, on_poll = () => {} }) {
    const { proc, port } = await start_driver({ env: this.env, log_path: this.log_path, wrap: this.wrap });
    this.driver = proc;
    this.browser = await open_session({
      remote,
      port,
      program,
      args,
      script_ms,
      on_poll: () => {
        this.note();
        on_poll();
      },
    });
    return this.browser;
  }

  log_tail(lines = 30) {
    try {
      return tail(fs.readFileSync(this.log_path, 'utf8'), lines);
    } catch {
      return '';
    }
  }

  // Ends the session, then every process noted for it, deepest first, then the driver.
  async end() {
    if (this.browser) {
      this.note();
      await with_timeout(this.browser.deleteSession(), 5000, 'session end').catch(() => {});
    }
    this.note();
    for (const pid of [...this.pids].reverse()) await end_process(pid);
    if (this.driver) await end_process(this.driver.pid);
    this.browser = null;
    this.driver = null;
    this.pids.clear();
  }
}

// Runs cleanup once, on the first of: a stop signal (then exits with 130), an uncaught exception
// (then 1), stop(code), or end() (which does not exit). A process that left before its clean-up
// would leave the copies it drives running, with their display, driver and folders.
export function on_stop(cleanup) {
  let ending = null;
  const end = () => (ending ??= cleanup().catch((e) => console.error(`cleanup: ${e.message}`)));
  const stop = async (code) => {
    await end();
    process.exit(code);
  };
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => stop(130));
  process.on('uncaughtException', (e) => {
    console.error(`uncaught: ${e.stack ?? e}`);
    stop(1);
  });
  return { end, stop, stopping: () => ending !== null };
}
