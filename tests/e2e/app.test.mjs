// Whole-program tests: two copies of the program on a private two-host network (network
// namespaces joined by a veth pair), the first driven through its page by WebKitWebDriver, the
// second its peer: first the commands through the bridge, then the page's views as a user meets
// them, in English and in Chinese, with a screenshot of each view (build/e2e-screenshots/, or
// KORIMBEL_E2E_SCREENSHOTS), and a test whose peer is killed during the download; then start-up
// failures of the program on its own.
// Usage (as root, or through isolated.sh): node tests/e2e/app.test.mjs PROGRAM|BUILD_DIR
// Prints one PASS/FAIL line per case and exits non-zero on any failure. Every wait is bounded.
// The outer process owns the namespaces and the scratch folder; the inner one runs inside
// namespace A (where the driver must be reachable on 127.0.0.1) and owns every other process.
// Nothing is sent beyond the namespaces made here.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  STEP_TIMEOUT_MS,
  sleep,
  with_timeout,
  wait_for,
  check,
  load_webdriverio,
  descendants,
  alive,
  end_process,
  start_process,
  tail,
  start_xvfb,
  program_env,
  in_page_within,
  program_or_exit,
  make_scratch,
  DrivenCopy,
  on_stop,
} from './lib.mjs';
import { english_cases, chinese_cases, kept_cases } from './page_views.mjs';
import { name_cases } from './name_views.mjs';

const SELF = fileURLToPath(import.meta.url);
const INNER_MARK = 'KORIMBEL_E2E_APP_INNER';
const INNER_LIMIT_MS = 240_000;
const PEER_WAIT_MS = 15_000;
const EXIT_WAIT_MS = 15_000;
const PORT = 15201;
const APP_ID = 'win.zorezezodazod.korimbel';
const SERVICE = '_korimbel._tcp.local.';

// A /24 with a gateway that no host answers for: each copy then has a default route, as a LAN host
// does, which is what the local address query looks for.
const NET = { a: '10.201.0.1', b: '10.201.0.2', gateway: '10.201.0.254', prefix: 24 };

const sleep_sync = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// ---------------------------------------------------------------------------------------------
// Outer process: namespaces, veth pair, scratch folder; runs the inner process in namespace A.

function ip(...args) {
  const r = spawnSync('ip', args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ip ${args.join(' ')}: ${(r.stderr || r.error?.message || '').trim()}`);
  return r.stdout;
}

class Network {
  constructor(tag) {
    this.ns = { a: `kb-a-${tag}`, b: `kb-b-${tag}`, c: `kb-c-${tag}` };
    this.veth = { a: `kba${tag}`, b: `kbb${tag}` };
    this.made = [];
  }

  create() {
    for (const ns of Object.values(this.ns)) {
      ip('netns', 'add', ns);
      this.made.push(ns);
      ip('-n', ns, 'link', 'set', 'lo', 'up');
    }
    ip('-n', this.ns.a, 'link', 'add', this.veth.a, 'type', 'veth', 'peer', 'name', this.veth.b, 'netns', this.ns.b);
    for (const side of ['a', 'b']) {
      const ns = this.ns[side];
      const dev = this.veth[side];
      // Without duplicate address detection the link-local IPv6 address is usable at once.
      spawnSync('ip', ['netns', 'exec', ns, 'sysctl', '-qw', `net.ipv6.conf.${dev}.accept_dad=0`]);
      ip('-n', ns, 'addr', 'add', `${NET[side]}/${NET.prefix}`, 'dev', dev);
      ip('-n', ns, 'link', 'set', dev, 'up');
      ip('-n', ns, 'route', 'add', 'default', 'via', NET.gateway, 'dev', dev);
    }
  }

  pids(ns) {
    const r = spawnSync('ip', ['netns', 'pids', ns], { encoding: 'utf8' });
    return (r.stdout ?? '').split(/\s+/).filter(Boolean).map(Number).filter((p) => p !== process.pid);
  }

  // Synchronous so that it also serves the process's exit handler. Every process still in one of
  // these namespaces was started by this run.
  destroy() {
    for (const ns of this.made) {
      for (const [signal, wait_ms] of [['SIGTERM', 3000], ['SIGKILL', 2000]]) {
        let left = this.pids(ns);
        if (!left.length) break;
        for (const pid of left) {
          try {
            process.kill(pid, signal);
          } catch {
            // gone already
          }
        }
        const end = Date.now() + wait_ms;
        while (Date.now() < end && (left = this.pids(ns)).length) sleep_sync(50);
      }
      const stuck = this.pids(ns);
      if (stuck.length) console.error(`cleanup: processes ${stuck.join(' ')} still in ${ns}`);
      spawnSync('ip', ['netns', 'del', ns]);
    }
    this.made = [];
  }
}

async function outer(program) {
  if (process.getuid?.() !== 0) {
    console.log('FAIL start-up: network namespaces need root (run it through tests/e2e/isolated.sh)');
    return 1;
  }
  const net = new Network(process.pid);
  const tmp = make_scratch('korimbel-e2e-app-');
  let cleaned = false;
  const cleanup = () => {
    if (cleaned) return;
    cleaned = true;
    net.destroy();
    fs.rmSync(tmp, { recursive: true, force: true });
  };
  process.on('exit', cleanup);

  let inner = null;
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(sig, () => {
      if (inner && alive(inner.pid)) inner.kill('SIGTERM');
      else process.exit(130);
    });
  }

  try {
    net.create();
  } catch (e) {
    console.log(`FAIL start-up: cannot build the test network (${e.message})`);
    cleanup();
    return 1;
  }

  const env = {
    ...process.env,
    [INNER_MARK]: '1',
    KORIMBEL_E2E_TMP: tmp,
    KORIMBEL_E2E_NS_B: net.ns.b,
    KORIMBEL_E2E_NS_C: net.ns.c,
  };
  const code = await new Promise((resolve) => {
    inner = spawn('ip', ['netns', 'exec', net.ns.a, process.execPath, SELF, program], { stdio: 'inherit', env });
    const limit = setTimeout(async () => {
      console.log(`FAIL run: did not end within ${INNER_LIMIT_MS} ms`);
      await end_process(inner.pid);
    }, INNER_LIMIT_MS);
    inner.on('error', (e) => {
      clearTimeout(limit);
      console.log(`FAIL start-up: ${e.message}`);
      resolve(1);
    });
    inner.on('exit', (c, signal) => {
      clearTimeout(limit);
      resolve(c ?? (signal ? 1 : 0));
    });
  });
  cleanup();
  return code;
}

// ---------------------------------------------------------------------------------------------
// Inner process, in namespace A.

// Calls one command through the page's bridge.
async function invoke(browser, cmd, args = {}, limit_ms = STEP_TIMEOUT_MS - 1000) {
  const got = await in_page_within(
    browser,
    limit_ms,
    (done, cmd, args) => {
      // As JSON text: the driver's own transport does not keep the order of an object's keys.
      window.__KORIMBEL__.invoke(cmd, args).then(
        (v) => done({ ok: true, json: v === undefined ? 'undefined' : JSON.stringify(v) }),
        (e) => done({ ok: false, type: typeof e, error: String(e) }),
      );
    },
    cmd,
    args,
  );
  check(!got.timeout, `${cmd} never settled`);
  check(!got.failure, got.failure);
  if (got.ok) {
    check(got.json !== 'undefined', `${cmd} resolved with undefined`);
    got.value = JSON.parse(got.json);
  }
  return got;
}

async function invoke_ok(browser, cmd, args) {
  const got = await invoke(browser, cmd, args);
  check(got.ok, `${cmd} failed: ${got.error}`);
  return got.value;
}

const RESULT_KEYS = [
  'id',
  'timestamp',
  'remote_name',
  'remote_ip',
  'upload_mbps',
  'download_mbps',
  'duration_secs',
  'latency_min_ms',
  'latency_avg_ms',
  'latency_max_ms',
  'latency_jitter_ms',
];
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const RFC3339_UTC = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00$/;
const CSV_HEADER =
  'id,timestamp,remote_name,remote_ip,upload_mbps,download_mbps,duration_secs,' +
  'latency_min_ms,latency_avg_ms,latency_max_ms,latency_jitter_ms';

function check_result(r, started_ms) {
  check(r && typeof r === 'object' && !Array.isArray(r), `answer is not an object: ${JSON.stringify(r)}`);
  check(JSON.stringify(Object.keys(r)) === JSON.stringify(RESULT_KEYS), `keys were ${Object.keys(r).join(',')}`);
  check(UUID_V4.test(r.id), `id ${JSON.stringify(r.id)} is not a version-4 UUID`);
  check(RFC3339_UTC.test(r.timestamp), `timestamp ${JSON.stringify(r.timestamp)}`);
  const when = Date.parse(r.timestamp);
  check(when >= started_ms - 2000 && when <= Date.now() + 2000, `timestamp ${r.timestamp} is not the time of the run`);
  check(r.remote_name === 'hostB.local', `remote_name ${JSON.stringify(r.remote_name)}`);
  check(r.remote_ip === NET.b, `remote_ip ${JSON.stringify(r.remote_ip)}`);
  check(r.duration_secs === 1, `duration_secs ${JSON.stringify(r.duration_secs)}`);
  for (const k of ['upload_mbps', 'download_mbps'])
    check(typeof r[k] === 'number' && Number.isFinite(r[k]) && r[k] > 0, `${k} ${JSON.stringify(r[k])}`);
  for (const k of RESULT_KEYS.slice(7))
    check(typeof r[k] === 'number' && Number.isFinite(r[k]) && r[k] >= 0, `${k} ${JSON.stringify(r[k])}`);
  check(
    r.latency_min_ms <= r.latency_avg_ms && r.latency_avg_ms <= r.latency_max_ms,
    `latency min/avg/max ${r.latency_min_ms}/${r.latency_avg_ms}/${r.latency_max_ms} out of order`,
  );
}

// Phase events must come in order, each before the progress of its phase, and no progress of a
// phase may arrive after the next phase has been announced.
function check_events(log) {
  const phases = log.filter(([kind]) => kind === 'phase').map(([, p]) => p);
  check(JSON.stringify(phases) === '["latency","upload","download"]', `test-phase events were ${JSON.stringify(phases)}`);
  const order = ['latency', 'upload', 'download'];
  let current = -1;
  const counts = { latency: 0, upload: 0, download: 0 };
  for (const [kind, p] of log) {
    if (kind === 'phase') current = order.indexOf(p);
    else {
      check(order.indexOf(p) === current, `test-progress of ${p} arrived during phase ${order[current] ?? 'none'}`);
      counts[p]++;
    }
  }
  check(counts.latency === 20, `${counts.latency} latency progress events, expected one per ping (20)`);
  check(counts.upload > 0 && counts.download > 0, `progress events: ${JSON.stringify(counts)}`);
}

class Inner {
  constructor(program) {
    this.program = program;
    this.tmp = process.env.KORIMBEL_E2E_TMP;
    this.ns_b = process.env.KORIMBEL_E2E_NS_B;
    this.ns_c = process.env.KORIMBEL_E2E_NS_C;
    this.log_path = path.join(this.tmp, 'driver-a.log');
    this.children = new Set(); // start_process records
    this.xvfb = null;
    this.display = null;
    this.a = null; // copy A, a DrivenCopy
    this.copy_b = null;
  }

  get browser() {
    return this.a?.browser ?? null;
  }

  env_for(name, display = this.display) {
    return { ...program_env(display, path.join(this.tmp, name)), KORIMBEL_LOG: 'info', KORIMBEL_LOG_STYLE: 'never' };
  }

  // Copy A's environment in one language: LANG alone decides it.
  env_for_a(lang) {
    const env = { ...this.env_for('a'), LANG: lang };
    for (const k of ['LANGUAGE', 'LC_ALL', 'LC_MESSAGES']) delete env[k];
    return env;
  }

  spawn_tracked(argv, options) {
    const rec = start_process(argv, options);
    this.children.add(rec);
    rec.done.then(() => this.children.delete(rec));
    return rec;
  }

  async start() {
    ({ proc: this.xvfb, display: this.display } = await start_xvfb(this.tmp));
    // "$0" carries the program's path, so that no path needs quoting inside the shell text.
    this.copy_b = this.spawn_tracked(
      ['ip', 'netns', 'exec', this.ns_b, 'unshare', '--uts', 'sh', '-c', 'hostname hostB && exec "$0"', this.program],
      { env: this.env_for('b') },
    );
    await this.start_a('C.UTF-8');
  }

  // Copy A under WebKitWebDriver, in namespace A with the host name hostA.
  async start_a(lang) {
    const { remote } = await load_webdriverio();
    this.log_path = path.join(this.tmp, `driver-a-${lang}.log`);
    this.a = new DrivenCopy({
      env: this.env_for_a(lang),
      log_path: this.log_path,
      wrap: (argv) => ['unshare', '--uts', 'sh', '-c', 'hostname hostA && exec "$0" "$@"', ...argv],
    });
    await this.a.open({ remote, program: this.program, script_ms: 30_000 });
  }

  // Ends copy A's session, copy A and its driver.
  async end_a() {
    if (this.a) await this.a.end();
  }

  driver_log_lines() {
    try {
      return fs.readFileSync(this.log_path, 'utf8').split('\n');
    } catch {
      return [];
    }
  }

  async cleanup() {
    await this.end_a();
    for (const rec of [...this.children]) await end_process(rec.pid, 'SIGKILL');
    if (this.xvfb) await end_process(this.xvfb.pid);
  }

  driver_log_tail() {
    return this.a?.log_tail(30) ?? '';
  }

  // Runs the program alone in namespace C, without automation, and waits for its exit. With
  // `dialog` (a screenshot's path), the program must first show its failure in a message box,
  // which is photographed and closed as a user would.
  async run_alone(name, { display = this.display, prepare = () => {}, dialog = null } = {}) {
    const env = this.env_for(name, display);
    prepare(env.XDG_DATA_HOME);
    const rec = this.spawn_tracked(['ip', 'netns', 'exec', this.ns_c, this.program], { env });
    try {
      if (dialog) await this.close_failure_dialog(rec, env, dialog);
      await with_timeout(rec.done, EXIT_WAIT_MS, `${name}: program exit`);
    } catch (e) {
      await end_process(rec.pid, 'SIGKILL');
      throw new Error(`${e.message}; stderr: ${tail(rec.stderr, 5)}`);
    }
    return rec;
  }

  // The failure's message box: a dialog titled Korimbel, the only window, held open until the
  // user closes it (Return presses its one button).
  async close_failure_dialog(rec, env, shot) {
    const tool = path.join(path.dirname(this.program), 'korimbel-x11-tool');
    const x11 = async (...args) => {
      const r = start_process([tool, ...args], { env });
      await with_timeout(r.done, 15_000, `korimbel-x11-tool ${args[0]}`);
      check(r.code === 0, `korimbel-x11-tool ${args.join(' ')}: status ${r.code}: ${tail(r.stderr, 3)}`);
      return r.stdout.trim();
    };
    const found = await x11('find', 'Korimbel', '10000').catch((e) => {
      const how = rec.exited ? `the program ended with status ${rec.code}` : 'the program still runs';
      throw new Error(`no window titled Korimbel (${how}): ${e.message}`);
    });
    const [window, type] = found.split(' ');
    check(type === '_NET_WM_WINDOW_TYPE_DIALOG', `the window titled Korimbel is no dialog: ${found}`);
    await sleep(500);
    check(!rec.exited, `the program ended with status ${rec.code} while its message box was open`);
    await x11('screenshot', shot);
    await x11('press', window, 'Return');
  }
}

function check_exit(rec, code, text) {
  const why = `status ${rec.code}${rec.signal ? ` signal ${rec.signal}` : ''}; stderr: ${JSON.stringify(tail(rec.stderr, 5))}`;
  check(rec.code === code, `expected status ${code}, got ${why}`);
  if (text) check(rec.stderr.includes(text), `stderr lacks "${text}": ${why}`);
}

function peer_cases(ctx) {
  return [
    [
      'get_server_port answers the number 15201',
      async (b) => {
        const v = await invoke_ok(b, 'get_server_port');
        check(v === PORT, `answer was ${JSON.stringify(v)} (${typeof v})`);
      },
    ],
    [
      'get_history answers [] on a fresh data folder',
      async (b) => {
        const v = await invoke_ok(b, 'get_history');
        check(Array.isArray(v) && v.length === 0, `answer was ${JSON.stringify(v)}`);
      },
    ],
    [
      "get_local_ip answers the address of A's default-route interface",
      async (b) => {
        const v = await invoke_ok(b, 'get_local_ip');
        check(v === NET.a, `answer was ${JSON.stringify(v)}`);
      },
    ],
    [
      'get_peers lists copy B with its name, address and port, and not A itself',
      async (b) => {
        const id_b = `Korimbel-hostB.${SERVICE}`;
        let peers = [];
        try {
          await wait_for(
            async () => {
              peers = await invoke_ok(b, 'get_peers');
              return Array.isArray(peers) && peers.some((p) => p.id === id_b);
            },
            PEER_WAIT_MS,
            'peer B',
            250,
          );
        } catch (e) {
          const why = ctx.inner.copy_b.exited ? `; copy B exited: ${tail(ctx.inner.copy_b.stderr, 5)}` : '';
          throw new Error(`${e.message}; last list ${JSON.stringify(peers)}${why}`);
        }
        const mine = peers.filter((p) => p.id === id_b);
        check(mine.length === 1, `B listed ${mine.length} times: ${JSON.stringify(peers)}`);
        const expected = { id: id_b, name: 'hostB.local', ip: NET.b, port: PORT };
        check(JSON.stringify(mine[0]) === JSON.stringify(expected), `entry was ${JSON.stringify(mine[0])}`);
        const self = peers.filter((p) => /hostA/.test(p.id) || p.ip === NET.a);
        check(self.length === 0, `A lists itself: ${JSON.stringify(self)}`);
      },
    ],
    [
      'run_test against B answers a TestResult after latency, upload and download events',
      async (b) => {
        const args = { targetIp: NET.b, targetPort: PORT, remoteName: 'hostB.local', durationSecs: 1 };
        const started = Date.now();
        const got = await in_page_within(
          b,
          25_000,
          (done, args) => {
            const bridge = window.__KORIMBEL__;
            const log = [];
            const offs = [];
            const finish = (r) => {
              for (const off of offs) Promise.resolve().then(off).catch(() => {});
              done({ ...r, log });
            };
            bridge
              .listen('test-phase', (e) => log.push(['phase', e.payload]))
              .then((off) => {
                offs.push(off);
                return bridge.listen('test-progress', (e) => log.push(['progress', e.payload && e.payload.phase]));
              })
              .then((off) => {
                offs.push(off);
                return bridge.invoke('run_test', args).then(
                  (v) => ({ ok: true, json: JSON.stringify(v) }),
                  (e) => ({ ok: false, error: String(e) }),
                );
              })
              .then((r) => {
                // Events travel apart from the answer; give the last ones a moment to land.
                const end = Date.now() + 2000;
                const wait = () => {
                  if (log.filter((x) => x[0] === 'phase').length >= 3 || Date.now() > end) finish(r);
                  else setTimeout(wait, 20);
                };
                wait();
              })
              .catch((e) => done({ failure: String(e) }));
          },
          args,
        );
        check(!got.timeout, 'run_test never settled');
        check(!got.failure, `bridge failed: ${got.failure}`);
        check(got.ok, `run_test failed: ${got.error}`);
        const value = got.json === undefined ? undefined : JSON.parse(got.json);
        check_result(value, started);
        ctx.result = value;
        check_events(got.log);
      },
    ],
    [
      'get_history then lists exactly that result',
      async (b) => {
        check(ctx.result, 'no result from run_test');
        const v = await invoke_ok(b, 'get_history');
        check(Array.isArray(v) && v.length === 1, `answer was ${JSON.stringify(v)}`);
        check(JSON.stringify(v[0]) === JSON.stringify(ctx.result), `stored ${JSON.stringify(v[0])}, answered ${JSON.stringify(ctx.result)}`);
      },
    ],
    [
      'export_csv answers the header and one line for that result',
      async (b) => {
        check(ctx.result, 'no result from run_test');
        const v = await invoke_ok(b, 'export_csv');
        check(typeof v === 'string', `answer was ${JSON.stringify(v)}`);
        const lines = v.split('\n');
        check(lines.length === 3 && lines[2] === '', `expected two lines ending in a line feed: ${JSON.stringify(v)}`);
        check(lines[0] === CSV_HEADER, `header was ${JSON.stringify(lines[0])}`);
        const r = ctx.result;
        const head = `${r.id},${r.timestamp},${r.remote_name},${r.remote_ip},`;
        check(lines[1].startsWith(head), `second line ${JSON.stringify(lines[1])} does not start with ${JSON.stringify(head)}`);
      },
    ],
    [
      'clear_history answers null and get_history is [] again',
      async (b) => {
        const v = await invoke_ok(b, 'clear_history');
        check(v === null, `answer was ${JSON.stringify(v)}`);
        const after = await invoke_ok(b, 'get_history');
        check(Array.isArray(after) && after.length === 0, `history afterwards ${JSON.stringify(after)}`);
      },
    ],
  ];
}

// The process id of the program in a copy started through `ip netns exec ... sh -c 'exec ...'`.
function program_pid(rec) {
  const comm = (pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    } catch {
      return '';
    }
  };
  return [rec.pid, ...descendants(rec.pid)].find((pid) => comm(pid) === 'korimbel');
}

// Copy B dies (SIGKILL) a second into the download of a 4 s test: its end of the stream is no end
// of the download. Run last of the cases that need B.
function dying_peer_cases(ctx) {
  return [
    [
      'run_test fails with the early-end text and stores nothing when copy B is killed during the download',
      async (b) => {
        const before = await invoke_ok(b, 'get_history');
        check(Array.isArray(before), `history before the run ${JSON.stringify(before)}`);
        const pid = program_pid(ctx.inner.copy_b);
        check(pid, 'no korimbel process found for copy B');
        const args = { targetIp: NET.b, targetPort: PORT, remoteName: 'hostB.local', durationSecs: 4 };
        const started = await in_page_within(
          b,
          5000,
          (done, args) => {
            const bridge = window.__KORIMBEL__;
            const run = { phases: [], answer: null };
            window.__korimbel_dying_run = run;
            bridge.listen('test-phase', (e) => run.phases.push(e.payload)).then(
              (off) => {
                bridge.invoke('run_test', args).then(
                  (v) => (run.answer = { ok: true, json: JSON.stringify(v) }),
                  (e) => (run.answer = { ok: false, error: String(e) }),
                ).finally(off);
                done({});
              },
              (e) => done({ failure: String(e) }),
            );
          },
          args,
        );
        check(!started.timeout && !started.failure, `run_test not started: ${JSON.stringify(started)}`);
        const run = () => b.execute(() => window.__korimbel_dying_run);
        await wait_for(async () => (await run()).phases.includes('download'), 15_000, 'the download phase', 100);
        await sleep(1000);
        process.kill(pid, 'SIGKILL');
        ctx.b_killed = true;
        await wait_for(async () => (await run()).answer !== null, 10_000, 'the answer of run_test', 100);
        const { answer, phases } = await run();
        check(JSON.stringify(phases) === '["latency","upload","download"]', `phases ${JSON.stringify(phases)}`);
        check(!answer.ok, `run_test answered a result: ${answer.json}`);
        const m = /^Download failed: the server closed the connection after (\d+\.\d) of 4 s$/.exec(answer.error);
        check(m, `failure text ${JSON.stringify(answer.error)}`);
        check(Number(m[1]) >= 0.5 && Number(m[1]) < 3, `the stream ended ${m[1]} s into the download`);
        const after = await invoke_ok(b, 'get_history');
        // Earlier cases may have stored results of their own: the failed run adds none.
        check(
          Array.isArray(after) && JSON.stringify(after.map((r) => r.id)) === JSON.stringify(before.map((r) => r.id)),
          `history after the run ${JSON.stringify(after)}`,
        );
      },
    ],
  ];
}

function startup_cases(inner, ctx) {
  const dialog_shot = (name) => {
    const file = path.join(ctx.shots, `startup-${name}.png`);
    ctx.shot_files.push(file);
    return file;
  };
  return [
    [
      'start-up: a file where the data folder goes shows "Failed to create app data dir" in a message box, then ends with 101',
      async () => {
        const rec = await inner.run_alone('file-in-the-way', {
          prepare: (data) => fs.writeFileSync(path.join(data, APP_ID), 'not a folder\n'),
          dialog: dialog_shot('file-in-the-way'),
        });
        check_exit(rec, 101, 'Failed to create app data dir');
      },
    ],
    [
      'start-up: a korimbel.db that is no database shows "Failed to initialise database" in a message box, then ends with 101, file kept',
      async () => {
        const junk = 'this is not a database\n'.repeat(200).slice(0, 4096);
        let db;
        const rec = await inner.run_alone('junk-db', {
          prepare: (data) => {
            fs.mkdirSync(path.join(data, APP_ID));
            db = path.join(data, APP_ID, 'korimbel.db');
            fs.writeFileSync(db, junk);
          },
          dialog: dialog_shot('junk-db'),
        });
        check_exit(rec, 101, 'Failed to initialise database');
        check(fs.readFileSync(db, 'utf8') === junk, 'the existing korimbel.db was changed');
      },
    ],
    [
      'start-up: no display ends with 101 at once, with no message box to wait for',
      async () => {
        const started = Date.now();
        const rec = await inner.run_alone('no-display', { display: null });
        check(Date.now() - started < 5000, `the program took ${Date.now() - started} ms to end`);
        check_exit(rec, 101);
        check(rec.stderr.trim() !== '', 'nothing was written to standard error');
      },
    ],
    [
      'start-up: port 15201 taken keeps the program running and logs the server error',
      async () => {
        const holder = inner.spawn_tracked([
          'ip', 'netns', 'exec', inner.ns_c, '/usr/bin/python3', '-c',
          'import socket, time\n' +
            's = socket.socket()\n' +
            `s.bind(("0.0.0.0", ${PORT}))\n` +
            's.listen()\n' +
            'print("ready", flush=True)\n' +
            'time.sleep(60)\n',
        ]);
        try {
          await wait_for(() => holder.stdout.includes('ready') || holder.exited, 5000, 'port holder');
          check(!holder.exited, `port holder failed: ${tail(holder.stderr, 3)}`);
          const env = inner.env_for('port-taken');
          const rec = inner.spawn_tracked(['ip', 'netns', 'exec', inner.ns_c, inner.program], { env });
          const record = /^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ERROR korimbel_lib\] TCP server exited with error: \S.*$/m;
          try {
            await sleep(2000);
            check(!rec.exited, `program ended: status ${rec.code}; stderr: ${JSON.stringify(tail(rec.stderr, 5))}`);
            await wait_for(() => record.test(rec.stderr) || rec.exited, 5000, 'server error record').catch(() => {});
            check(record.test(rec.stderr), `no server error record at ERROR for korimbel_lib; stderr: ${JSON.stringify(tail(rec.stderr, 8))}`);
            check(!rec.exited, `program ended: status ${rec.code}`);
          } finally {
            await end_process(rec.pid, 'SIGTERM');
          }
        } finally {
          await end_process(holder.pid, 'SIGKILL');
        }
      },
    ],
  ];
}

// Once the run is being stopped by a signal, no further case starts.
let stopping = () => false;

async function run_cases(cases, arg, tally) {
  for (const [name, run] of cases) {
    if (stopping()) return;
    try {
      await with_timeout(run(arg), 40_000, name);
      console.log(`PASS ${name}`);
      tally.passed++;
    } catch (e) {
      console.log(`FAIL ${name}: ${e.message.split('\n')[0]}`);
      tally.failed++;
    }
  }
}

async function inner_main(program) {
  const inner = new Inner(program);
  const run = on_stop(() => inner.cleanup());
  const { stop } = run;
  stopping = run.stopping;

  const tally = { passed: 0, failed: 0 };
  const shots = process.env.KORIMBEL_E2E_SCREENSHOTS || path.join(path.dirname(program), 'e2e-screenshots');
  fs.mkdirSync(shots, { recursive: true });
  for (const f of fs.readdirSync(shots)) if (f.endsWith('.png')) fs.rmSync(path.join(shots, f));
  const ctx = {
    inner,
    result: null,
    net: NET,
    invoke_ok,
    shots,
    shot_files: [],
    a_root: path.join(inner.tmp, 'a'),
    downloads: path.join(inner.tmp, 'a', 'home', 'Downloads'),
    driver_log: () => inner.driver_log_lines(),
  };
  const session = async (what, body) => {
    try {
      await body();
    } catch (e) {
      console.log(`FAIL ${what}: ${e.message.split('\n')[0]}`);
      const t = inner.driver_log_tail();
      if (t) console.log(`--- driver and program A output (last lines) ---\n${t}`);
      tally.failed++;
    }
  };
  await session('start-up', async () => {
    await inner.start();
    await run_cases(peer_cases(ctx), inner.browser, tally);
    await run_cases(english_cases(ctx), inner.browser, tally);
  });
  if (inner.copy_b && !stopping()) {
    await session('start-up in Chinese', async () => {
      await inner.end_a();
      await inner.start_a('zh_CN.UTF-8');
      await run_cases(chinese_cases(ctx), inner.browser, tally);
      await run_cases(name_cases(ctx), inner.browser, tally);
      // Last of those that need copy B: it kills B.
      await run_cases(dying_peer_cases(ctx), inner.browser, tally);
    });
    await inner.end_a();
    await run_cases(kept_cases(ctx), undefined, tally);
  }
  if (ctx.shot_files.length) console.log(`screenshots: ${ctx.shots} (${ctx.shot_files.map((f) => path.basename(f)).join(', ')})`);
  if (inner.copy_b) {
    if (inner.copy_b.exited && !ctx.b_killed) console.log(`note: copy B had ended early; stderr:\n${tail(inner.copy_b.stderr, 10)}`);
    await end_process(inner.copy_b.pid, 'SIGKILL');
  }
  if (inner.display && !stopping()) await run_cases(startup_cases(inner, ctx), undefined, tally);
  console.log(`${tally.passed} passed, ${tally.failed} failed`);
  await stop(tally.failed ? 1 : 0);
}

async function main() {
  const program = program_or_exit(process.argv[2], 'node app.test.mjs PROGRAM|BUILD_DIR');
  if (process.env[INNER_MARK] === '1') await inner_main(program);
  else process.exit(await outer(program));
}

main();
