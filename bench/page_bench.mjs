// Page benchmark: the real program in its window under an Xvfb of its own, driven through
// WebKitWebDriver, measured from inside the page. Prints its figures; it checks nothing and
// fails only when a measurement cannot be taken.
//
//   node bench/page_bench.mjs PROGRAM|BUILD_DIR [--duration SECS] [--rows N,...] [--starts N] [--skip WHAT,...]
//                             [--env KEY=VALUE]...
//
// Sections (WHAT for --skip): size (the page's script compressed as embedded beside a bundle of
// only the libraries it uses), start (process start to Home drawn, --starts times), history
// (--rows stored results: first table, then sort clicks), chart (a --duration seconds-per-direction
// test against the program's own server on loopback, drawn live). --env sets a variable for the
// program (say WEBKIT_SKIA_ENABLE_CPU_RENDERING=1). Every wait has a bound.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import zlib from 'node:zlib';
import { pathToFileURL } from 'node:url';

import {
  WEB_DIR,
  STEP_TIMEOUT_MS,
  sleep,
  with_timeout,
  wait_for,
  load_webdriverio,
  descendants,
  end_process,
  start_xvfb,
  program_env,
  in_page_within,
  find_program,
  rerun_in_private_network,
  make_scratch,
  DrivenCopy,
  on_stop,
} from '../tests/e2e/lib.mjs';

const APP_ID = 'win.zorezezodazod.korimbel';
const SERVER_PORT = 15201;

// --- small figures helpers ----------------------------------------------------------------------

const now_epoch = () => performance.timeOrigin + performance.now();

function quantile(sorted, q) {
  if (sorted.length === 0) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[i];
}

function stats(values) {
  const s = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  return { n: s.length, median: quantile(s, 0.5), p95: quantile(s, 0.95), max: s[s.length - 1] ?? NaN };
}

const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(1)} ms` : 'n/a');
const pct = (v) => (Number.isFinite(v) ? `${(100 * v).toFixed(1)} %` : 'n/a');
const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;

// Least-squares slope of y over x.
function slope(xs, ys) {
  const n = xs.length;
  if (n < 2) return NaN;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let num = 0;
  let den = 0;
  for (let i = 0; i < n; i++) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return den ? num / den : NaN;
}

function brotli(buf) {
  // The settings of the build's embedding tool: highest quality, default window, generic mode.
  return zlib.brotliCompressSync(buf, {
    params: {
      [zlib.constants.BROTLI_PARAM_QUALITY]: zlib.constants.BROTLI_MAX_QUALITY,
      [zlib.constants.BROTLI_PARAM_LGWIN]: zlib.constants.BROTLI_DEFAULT_WINDOW,
      [zlib.constants.BROTLI_PARAM_MODE]: zlib.constants.BROTLI_MODE_GENERIC,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: buf.length,
    },
  });
}

// --- one copy of the program, launched by a driver of its own --------------------------------

class Copy {
  constructor(display, name) {
    this.display = display;
    this.root = make_scratch(`korimbel-bench-${name}-`);
    this.env = { ...program_env(display, this.root), ...EXTRA_ENV };
    this.driven = new DrivenCopy({ env: this.env, log_path: path.join(this.root, 'driver.log') });
    this.browser = null;
  }

  get data_dir() {
    return path.join(this.env.XDG_DATA_HOME, APP_ID);
  }

  // The driver starts the program itself; the wrapper notes its process id and the wall clock just
  // before it becomes the program.
  wrapper(program) {
    const q = (s) => `'${s.replaceAll("'", "'\\''")}'`;
    this.pid_path = path.join(this.root, 'pid');
    this.start_path = path.join(this.root, 'start-ns');
    const w = path.join(this.root, 'korimbel-wrapper');
    fs.writeFileSync(
      w,
      `#!/bin/sh\necho $$ > ${q(this.pid_path)}\ndate +%s%N > ${q(this.start_path)}\nexec ${q(program)} "$@"\n`,
      { mode: 0o755 },
    );
    return w;
  }

  async open(remote, program, on_started = () => {}) {
    const wrapper = this.wrapper(program);
    let seen = false;
    this.browser = await this.driven.open({
      remote,
      program: wrapper,
      script_ms: 300_000,
      on_poll: () => {
        if (!seen && fs.existsSync(this.pid_path)) {
          seen = true;
          on_started(this);
        }
      },
    });
    return this.browser;
  }

  program_pid() {
    try {
      return Number(fs.readFileSync(this.pid_path, 'utf8').trim());
    } catch {
      return null;
    }
  }

  started_epoch_ms() {
    try {
      return Number(BigInt(fs.readFileSync(this.start_path, 'utf8').trim()) / 1000n) / 1000;
    } catch {
      return NaN;
    }
  }

  // The kernel's record of the process start, in clock ticks since boot, turned into wall time
  // against /proc/uptime read right beside the clock: coarser (ticks of 10 ms) but independent of
  // the wrapper.
  proc_started_epoch_ms() {
    const pid = this.program_pid();
    if (!pid) return NaN;
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const ticks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
      const up = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
      const wall = now_epoch();
      return wall - (up - ticks / CLK_TCK) * 1000;
    } catch {
      return NaN;
    }
  }

  driver_log_tail(lines = 20) {
    return this.driven.log_tail(lines);
  }

  async close() {
    await this.driven.end();
    this.browser = null;
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

let CLK_TCK = 100;
// Set with --env KEY=VALUE: to compare the web view's rendering modes, for instance.
const EXTRA_ENV = {};

// Notes the wall time of every top-level window mapped on the display, through xev on the root.
function watch_maps(display) {
  const proc = spawn('stdbuf', ['-oL', 'xev', '-display', display, '-root', '-event', 'substructure'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const maps = [];
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    if (line.startsWith('MapNotify')) maps.push(now_epoch());
  });
  proc.on('error', () => {});
  return { proc, maps };
}

// --- size ---------------------------------------------------------------------------------------

// The bare imports of the page's own sources (tests left out), as { module name: {names, default} }.
function library_imports() {
  const found = new Map();
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) {
        if (e.name !== 'test') walk(p);
      } else if (/\.(ts|tsx)$/.test(e.name) && !/\.test\.|\.fake\.|test-setup/.test(e.name)) {
        const text = fs.readFileSync(p, 'utf8');
        for (const m of text.matchAll(/^import\s+(?!type\s)([\s\S]*?)\s+from\s+['"]([^'"]+)['"]/gm)) {
          const [, clause, module] = m;
          if (module.startsWith('.') || module.endsWith('.css')) continue;
          const entry = found.get(module) ?? { names: new Set(), default: false };
          found.set(module, entry);
          const braces = clause.match(/\{([\s\S]*)\}/);
          const head = clause.replace(/\{[\s\S]*\}/, '').replace(/,/g, ' ').trim();
          if (head && !head.startsWith('*')) entry.default = true;
          if (head.startsWith('*')) entry.namespace = true;
          if (braces)
            for (const part of braces[1].split(',')) {
              const name = part.trim();
              if (!name || name.startsWith('type ')) continue;
              entry.names.add(name.split(/\s+as\s+/)[0].trim());
            }
        }
      }
    }
  };
  walk(path.join(WEB_DIR, 'src'));
  // The JSX transform's own imports.
  found.set('react/jsx-runtime', { names: new Set(['jsx', 'jsxs', 'Fragment']), default: false });
  return found;
}

async function import_from_web(name, sub) {
  const dir = path.join(WEB_DIR, 'node_modules', name);
  const pkg = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  let entry = sub ?? pkg.exports?.['.']?.import ?? pkg.module ?? pkg.main;
  if (typeof entry === 'object') entry = entry.default;
  return import(pathToFileURL(path.join(dir, entry)).href);
}

// Builds a throwaway page that only imports what the page imports from its libraries, with the
// page's own build settings, and returns its script.
async function reference_bundle(imports) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'korimbel-bench-ref-'));
  try {
    fs.symlinkSync(path.join(WEB_DIR, 'node_modules'), path.join(tmp, 'node_modules'));
    const lines = [];
    const kept = [];
    let n = 0;
    for (const [module, e] of imports) {
      const parts = [];
      if (e.default) {
        parts.push(`d${n}`);
        kept.push(`d${n}`);
      }
      const named = [...e.names].map((name, i) => {
        kept.push(`n${n}_${i}`);
        return `${name} as n${n}_${i}`;
      });
      if (named.length) parts.push(`{ ${named.join(', ')} }`);
      if (e.namespace) {
        parts.push(`* as s${n}`);
        kept.push(`s${n}`);
      }
      if (parts.length) lines.push(`import ${parts.join(', ')} from '${module}';`);
      n++;
    }
    lines.push(`window.__keep = [${kept.join(', ')}];`);
    fs.writeFileSync(path.join(tmp, 'entry.js'), lines.join('\n') + '\n');
    fs.writeFileSync(
      path.join(tmp, 'index.html'),
      '<!doctype html><html><head><script type="module" src="/entry.js"></script></head><body></body></html>\n',
    );
    const vite = await import_from_web('vite');
    const react = (await import_from_web('@vitejs/plugin-react')).default;
    await vite.build({
      root: tmp,
      configFile: false,
      logLevel: 'silent',
      base: '/',
      plugins: [react()],
      publicDir: false,
      build: {
        outDir: path.join(tmp, 'dist'),
        emptyOutDir: true,
        sourcemap: false,
        assetsInlineLimit: 0,
        modulePreload: { polyfill: false },
        rollupOptions: { output: { inlineDynamicImports: true } },
      },
    });
    const dir = path.join(tmp, 'dist', 'assets');
    const js = fs.readdirSync(dir).filter((f) => f.endsWith('.js'));
    return { script: Buffer.concat(js.map((f) => fs.readFileSync(path.join(dir, f)))), entry: lines.join('\n') };
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

async function bench_size(browser, out) {
  // The scripts the program actually serves, read back through the page: the document's entry and
  // every script it loads by itself (the chart's, fetched when a view first shows a chart), each
  // embedded and compressed on its own.
  const served = await in_page_within(browser, 8000, (done) => {
    const s = document.querySelector('script[type="module"][src]');
    if (!s) return done({ failure: 'no module script in the document' });
    const seen = new Set([s.src]);
    const scripts = [];
    const read = (url) =>
      fetch(url)
        .then((r) => r.text())
        .then((text) => {
          scripts.push({ src: new URL(url).pathname, text });
          const next = [];
          for (const m of text.matchAll(/(?:import\(|from)\s*["'](\.{1,2}\/[^"']+\.js)["']/g)) {
            const u = new URL(m[1], url).href;
            if (!seen.has(u)) {
              seen.add(u);
              next.push(read(u));
            }
          }
          return Promise.all(next);
        });
    read(s.src)
      .then(() => done({ scripts }))
      .catch((e) => done({ failure: String(e) }));
  });
  if (served.failure || served.timeout) throw new Error(`page script: ${served.failure ?? 'timeout'}`);
  const scripts = served.scripts.map((s) => {
    const raw = Buffer.from(s.text, 'utf8');
    return { src: s.src, raw: raw.length, br: brotli(raw).length };
  });
  const ours_raw = scripts.reduce((sum, s) => sum + s.raw, 0);
  const ours_br = scripts.reduce((sum, s) => sum + s.br, 0);
  const imports = library_imports();
  const ref = await reference_bundle(imports);
  const ref_br = brotli(ref.script);
  const ratio = ours_br / ref_br.length;
  const [entry, ...loaded] = scripts;
  console.log(`page script (entry) ${entry.src}: ${entry.raw} B raw, ${entry.br} B Brotli (${kib(entry.br)})`);
  for (const s of loaded) console.log(`page script (loaded by the entry) ${s.src}: ${s.raw} B raw, ${s.br} B Brotli (${kib(s.br)})`);
  console.log(`page scripts together: ${ours_raw} B raw, ${ours_br} B Brotli (${kib(ours_br)})`);
  console.log(`libraries alone, one script (${[...imports.keys()].join(', ')}):`);
  console.log(`  ${ref.script.length} B raw, ${ref_br.length} B Brotli (${kib(ref_br.length)})`);
  console.log(`ratio page scripts / libraries (Brotli): ${ratio.toFixed(3)}  target <= 1.5: ${ratio <= 1.5 ? 'met' : 'NOT met'}`);
  console.log(`page's own share of its compressed scripts: about ${kib(ours_br - ref_br.length)}`);
  out.size = {
    scripts,
    ours_raw,
    ours_br,
    ref_raw: ref.script.length,
    ref_br: ref_br.length,
    ratio,
  };
}

// --- start-up -----------------------------------------------------------------------------------

// The page's marks between its script's start and Home drawn, each with the step it ends; the
// steps are taken in the order the marks came (the page may ask for the peers before its texts).
const STEP_MARKS = [
  ['korimbel-modules-run', 'modules', 'modules run'],
  ['korimbel-texts-ready', 'texts', 'texts set up'],
  ['korimbel-peers-asked', 'asked', 'get_peers asked'],
  ['korimbel-peers-answered', 'peers', 'get_peers answered'],
];
const STEP_KEYS = [...STEP_MARKS.map(([, key, what]) => [key, what]), ['drawing', 'Home drawn']];

async function bench_start(remote, program, display, maps, runs, out) {
  const rows = [];
  for (let i = 0; i < runs; i++) {
    const copy = new Copy(display, `start${i}`);
    try {
      await copy.open(remote, program);
      const b = copy.browser;
      let got = null;
      await wait_for(
        async () => {
          got = await b.execute((step_names) => {
            const m = (n) => performance.getEntriesByName(n, 'mark')[0]?.startTime ?? null;
            const nav = performance.getEntriesByType('navigation')[0];
            const paint = performance.getEntriesByType('paint').map((p) => [p.name, p.startTime]);
            return {
              origin: performance.timeOrigin,
              script: m('korimbel-script-start'),
              steps: step_names.map(m),
              home: m('korimbel-home-drawn'),
              nav: nav
                ? {
                    fetchStart: nav.fetchStart,
                    responseEnd: nav.responseEnd,
                    domInteractive: nav.domInteractive,
                    dcl: nav.domContentLoadedEventEnd,
                    load: nav.loadEventEnd,
                  }
                : null,
              paint,
              types: typeof PerformanceObserver !== 'undefined' ? PerformanceObserver.supportedEntryTypes ?? [] : [],
            };
          }, STEP_MARKS.map(([name]) => name));
          return got.home !== null;
        },
        15_000,
        'the korimbel-home-drawn mark',
        100,
      );
      const P = copy.started_epoch_ms();
      const Pk = copy.proc_started_epoch_ms();
      const W = maps.find((t) => t >= P - 5) ?? NaN;
      const rel = (v) => (v === null || v === undefined ? NaN : got.origin + v - P);
      const row = {
        window: W - P,
        nav_start: got.origin - P,
        doc_received: rel(got.nav?.responseEnd),
        doc_parsed: rel(got.nav?.domInteractive),
        doc_loaded: rel(got.nav?.dcl),
        script: rel(got.script),
        home: rel(got.home),
        proc_vs_wrapper: Pk - P,
      };
      row.page_share = (row.home - row.script) / row.home;
      // Each step of the page's own part, from the mark before it in time.
      let before = row.script;
      const order = STEP_MARKS.map(([, key], k) => [key, rel(got.steps[k])]).sort((a, b) => a[1] - b[1]);
      for (const [key, at] of order) {
        row[key] = at - before;
        before = at;
      }
      row.drawing = row.home - before;
      row.order = order.map(([key]) => key).join(' ');
      rows.push(row);
      if (i === 0) {
        out.entry_types = got.types;
        out.paint = got.paint;
      }
      console.log(
        `run ${i + 1}: window shown ${ms(row.window)}, navigation start ${ms(row.nav_start)}, document received ` +
          `${ms(row.doc_received)}, parsed ${ms(row.doc_parsed)}, page script started ${ms(row.script)}, ` +
          `DOMContentLoaded done ${ms(row.doc_loaded)}, Home drawn ${ms(row.home)}; page's share ${pct(row.page_share)}` +
          ` (kernel's start record ${ms(row.proc_vs_wrapper)} from the wrapper's)`,
      );
      const what = new Map(STEP_KEYS);
      console.log(`  page's part, each step until: ${[...row.order.split(' '), 'drawing'].map((key) => `${what.get(key)} ${ms(row[key])}`).join(', ')}`);
    } catch (e) {
      console.log(`run ${i + 1}: FAILED ${e.message.split('\n')[0]}`);
      const t = copy.driver_log_tail();
      if (t) console.log(t);
    } finally {
      await copy.close();
    }
  }
  if (!rows.length) throw new Error('no start-up was measured');
  const med = (k) => stats(rows.map((r) => r[k])).median;
  const share = med('page_share');
  console.log(
    `median of ${rows.length}: window shown ${ms(med('window'))}, document received ${ms(med('doc_received'))}, ` +
      `page script started ${ms(med('script'))}, Home drawn ${ms(med('home'))}; page's share (script start to Home ` +
      `drawn over process start to Home drawn) ${pct(share)}  target <= 20 %: ${share <= 0.2 ? 'met' : 'NOT met'}`,
  );
  console.log(`  page's part, medians of each step until: ${STEP_KEYS.map(([key, what]) => `${what} ${ms(med(key))}`).join(', ')}`);
  out.start = rows;
}

// --- history ------------------------------------------------------------------------------------

const SCHEMA_SQL = `CREATE TABLE IF NOT EXISTS test_results (
  id TEXT PRIMARY KEY, timestamp TEXT NOT NULL, remote_name TEXT NOT NULL, remote_ip TEXT NOT NULL,
  upload_mbps REAL NOT NULL, download_mbps REAL NOT NULL, duration_secs INTEGER NOT NULL,
  latency_min_ms REAL NOT NULL DEFAULT 0, latency_avg_ms REAL NOT NULL DEFAULT 0,
  latency_max_ms REAL NOT NULL DEFAULT 0, latency_jitter_ms REAL NOT NULL DEFAULT 0);`;

function seed_history(copy, rows) {
  fs.mkdirSync(copy.data_dir, { recursive: true });
  const db = path.join(copy.data_dir, 'korimbel.db');
  // Newest every ten minutes back from a fixed moment; a spread of names, addresses and rates so
  // that every column sorts into a new order.
  const sql = `${SCHEMA_SQL}
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ${rows})
INSERT INTO test_results
SELECT lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-a'
             || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))),
       strftime('%Y-%m-%dT%H:%M:%S', 1797000000 - i * 600, 'unixepoch') || '.' || printf('%03d', i % 1000) || '+00:00',
       CASE i % 3 WHEN 0 THEN 'Desk-' WHEN 1 THEN 'laptop-' ELSE 'Zed ' END || (i * 7919 % 53),
       '10.0.' || (i % 13) || '.' || (i * 31 % 254 + 1),
       (i * 7919 % 94000) / 100.0, (i * 104729 % 95000) / 100.0,
       CASE i % 4 WHEN 0 THEN 5 WHEN 1 THEN 10 WHEN 2 THEN 30 ELSE 60 END,
       0.2 + (i % 50) / 100.0, 0.5 + (i % 70) / 100.0, 1.5 + (i % 90) / 100.0, (i % 40) / 100.0
FROM n;`;
  execFileSync('sqlite3', [db], { input: sql, stdio: ['pipe', 'ignore', 'pipe'] });
  const count = Number(execFileSync('sqlite3', [db, 'SELECT count(*) FROM test_results']).toString().trim());
  if (count !== rows) throw new Error(`seeded ${count} rows, wanted ${rows}`);
}

// Runs an action in the page and measures it: from the action to the first frame drawn after the
// DOM satisfied `ready` (what the user first sees of it), and to the first frame drawn after it
// satisfied `complete` (the whole change in the document), and the longest the main thread was
// held meanwhile (the widest gap between frames, and between 4 ms timer ticks), until `settle_ms`
// after the last of those frames. Action and tests are expression texts spliced into the script
// here, so that the page itself never has to evaluate text (its content security policy forbids it).
async function measure_action(browser, limit_ms, action_src, ready_src, complete_src = ready_src, settle_ms = 300) {
  // Started by one short script and collected by polling: a driver request must not outlast the
  // client's own request time-out, and a big table can take longer than that.
  const start = `
      window.__bench_m = null;
      const act = () => { ${action_src}; };
      const is_ready = () => (${ready_src});
      const is_complete = () => (${complete_src});
      (${measure_body.toString()})((r) => { window.__bench_m = r; }, act, is_ready, is_complete, ${settle_ms});`;
  await browser.execute(new Function(start));
  let got = null;
  try {
    await wait_for(
      async () => {
        got = await browser.execute(() => window.__bench_m);
        return got !== null;
      },
      limit_ms,
      'the measured action',
      200,
    );
  } catch {
    return { timeout: true };
  }
  return got;
}

function measure_body(done, act, is_ready, is_complete, settle) {
  const frames = [];
  const ticks = [];
  let running = true;
  const loop = () => {
    frames.push(performance.now());
    if (running) requestAnimationFrame(loop);
  };
  const tick = () => {
    ticks.push(performance.now());
    if (running) setTimeout(tick, 0);
  };
  const root = document.getElementById('root');
  let t0 = 0;
  let t_ready = null;
  let t_frame = null;
  let t_complete = null;
  let t_complete_frame = null;
  let finishing = false;
  const gap = (list, from, to) => {
    let worst = 0;
    let prev = from;
    for (const t of list) {
      if (t < from) continue;
      worst = Math.max(worst, t - prev);
      if (t > to) break;
      prev = t;
    }
    return worst;
  };
  const finish = () => {
    running = false;
    const end = t_complete_frame + settle;
    done({
      ready: t_ready - t0,
      layout,
      frame: t_frame - t0,
      complete: t_complete - t0,
      complete_frame: t_complete_frame - t0,
      frame_gap: gap(frames, t0, end),
      tick_gap: gap(ticks, t0, end),
    });
  };
  const maybe_finish = () => {
    if (finishing || t_frame === null || t_complete_frame === null) return;
    finishing = true;
    setTimeout(finish, settle);
  };
  // Calls back just after the next frame has been drawn: a message posted from the frame callback
  // runs after the rendering update.
  const after_frame = (then) =>
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => then(performance.now());
      ch.port2.postMessage(0);
    });
  // Layout forced and timed where the DOM is ready, to split the first frame into layout and the rest.
  let layout = NaN;
  const check = () => {
    if (t_ready === null && is_ready()) {
      t_ready = performance.now();
      void document.body.offsetHeight;
      layout = performance.now() - t_ready;
      after_frame((t) => {
        t_frame = t;
        maybe_finish();
      });
    }
    if (t_ready !== null && t_complete === null && is_complete()) {
      t_complete = performance.now();
      mo.disconnect();
      after_frame((t) => {
        t_complete_frame = t;
        maybe_finish();
      });
    }
  };
  const mo = new MutationObserver(check);
  requestAnimationFrame(loop);
  tick();
  // Starts on a frame boundary, once both loops run.
  requestAnimationFrame(() =>
    setTimeout(() => {
      mo.observe(root, { subtree: true, childList: true, characterData: true, attributes: true });
      t0 = performance.now();
      act();
      check();
    }, 0),
  );
}

const SORT_LIMIT_MS = 30_000;

// The History table as the page draws it: a header row group, then the body's rows in row groups
// (chunks) after it.
const CHUNKS_SRC = `document.querySelectorAll('[role="table"] > [role="rowgroup"] ~ [role="rowgroup"]')`;
const FIRST_ROW_SRC = `!!document.querySelector('[role="table"] > [role="rowgroup"] ~ [role="rowgroup"] > [role="row"]')`;
const ALL_ROWS_SRC = (n) =>
  `Array.prototype.reduce.call(${CHUNKS_SRC}, (sum, g) => sum + g.childElementCount, 0) === ${n}`;
const HEADERS_SRC = `document.querySelectorAll('[role="columnheader"]')`;

// Installs window.__bench_sorted(): true once the rows hold the records in the order a click on the
// column gives (the page's own rule: numbers as numbers, texts by code units, ties newest first),
// judged by the cell texts of the column at about a hundred places spread over the whole table, so
// that each chunk of rows is looked at without reading all of them at every change.
function install_sorted_check(done, col, field, ascending) {
  const list = window.__bench_list;
  const sign = ascending ? 1 : -1;
  const cmp = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  const order = list.map((_, i) => i).sort((i, j) => sign * cmp(list[i][field], list[j][field]) || i - j);
  const text = (r) => (typeof r[field] === 'number' ? `${r[field].toFixed(1)} Mbps` : String(r[field]));
  const step = Math.max(1, Math.floor(order.length / 100));
  const places = [];
  for (let p = 0; p < order.length; p += step) places.push(p);
  places.push(order.length - 1);
  const want = places.map((p) => text(list[order[p]]));
  window.__bench_sorted = () => {
    const chunks = document.querySelectorAll('[role="table"] > [role="rowgroup"] ~ [role="rowgroup"]');
    let base = 0;
    let c = 0;
    for (let k = 0; k < places.length; k++) {
      const p = places[k];
      while (c < chunks.length && p >= base + chunks[c].childElementCount) {
        base += chunks[c].childElementCount;
        c++;
      }
      if (c >= chunks.length) return false;
      const row = chunks[c].children[p - base];
      if (row.children[col].textContent !== want[k]) return false;
    }
    return true;
  };
  done({ places: places.length });
}

// A table of `count` rows of seven short cells built straight in the DOM and laid out, then laid out
// again in reverse order (what a sort asks of the web view). Bare: every style sheet of the page
// switched off and the page itself taken out of the layout, so that only the web view's own
// defaults apply. Styled: inside the page's `.page`, in a `.table-wrap`, under the page's sheet.
function yardstick(done, count, bare) {
  const sheets = Array.from(document.styleSheets).filter((s) => !s.disabled);
  const root = document.getElementById('root');
  if (bare) {
    for (const s of sheets) s.disabled = true;
    root.style.display = 'none';
  }
  const table = document.createElement('table');
  const body = document.createElement('tbody');
  table.appendChild(body);
  for (let i = 0; i < count; i++) {
    const tr = document.createElement('tr');
    for (let c = 0; c < 7; c++) {
      const td = document.createElement('td');
      td.textContent = `${i}.${c} Mbps`;
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }
  let holder = table;
  if (!bare) {
    holder = document.createElement('div');
    holder.className = 'table-wrap';
    holder.appendChild(table);
  }
  const place = bare ? document.body : document.querySelector('.page');
  void document.body.offsetHeight;
  const t0 = performance.now();
  place.appendChild(holder);
  void document.body.offsetHeight;
  const first = performance.now() - t0;
  const t1 = performance.now();
  for (const tr of Array.from(body.children).reverse()) body.appendChild(tr);
  void document.body.offsetHeight;
  const again = performance.now() - t1;
  holder.remove();
  if (bare) {
    root.style.display = '';
    for (const s of sheets) s.disabled = false;
  }
  void document.body.offsetHeight;
  done({ first, again });
}

async function bench_history(browser, rows) {
  const n = rows;
  // The bridge's part of the first table: the same command, answered and decoded, on its own. The
  // answer is kept in the page to work out the order each sort click must give.
  const answer = await in_page_within(browser, 25_000, (done) => {
    const t = performance.now();
    window.__KORIMBEL__.invoke('get_history', {}).then(
      (list) => {
        const took = performance.now() - t;
        window.__bench_list = list;
        done({ ms: took, n: list.length, bytes: JSON.stringify(list).length });
      },
      (e) => done({ failure: String(e) }),
    );
  });
  if (answer.timeout || answer.failure) throw new Error(`get_history: ${answer.failure ?? 'no answer within 25 s'}`);
  console.log(`get_history through the bridge alone: ${ms(answer.ms)} for ${answer.n} records (${kib(answer.bytes)} of JSON)`);
  const first = await measure_action(
    browser,
    60_000,
    `document.querySelector('a[href="/history"]').click()`,
    FIRST_ROW_SRC,
    ALL_ROWS_SRC(n),
  );
  if (first.timeout) throw new Error(`the table of ${n} rows was not drawn within 60 s`);
  const held_of = (r) => Math.max(r.frame_gap, r.tick_gap);
  const line = (what, r, whole) =>
    `${what}: first frame ${ms(r.frame)} (script to the DOM change ${ms(r.ready)}, layout ${ms(r.layout)}, ` +
    `rest of the frame ${ms(r.frame - r.ready - r.layout)}); ${whole} drawn at ${ms(r.complete_frame)}; ` +
    `page held ${ms(held_of(r))} (widest frame gap ${ms(r.frame_gap)}, timer gap ${ms(r.tick_gap)})`;
  console.log(line(`first table of ${n} rows, from the History link`, first, 'every row in the document'));
  const results = [{ what: 'first', ...first }];
  // Header cells by column; each click is timed to the frame that shows its mark (with the rows in
  // view in the new order) and to the frame after every row holds its new text.
  const clicks = [
    ['Upload (new column, largest first)', 3, 'upload_mbps', false, ' ▼'],
    ['Upload again (smallest first)', 3, 'upload_mbps', true, ' ▲'],
    ['Peer (text column, largest first)', 1, 'remote_name', false, ' ▼'],
  ];
  for (const [what, col, field, ascending, markch] of clicks) {
    await in_page_within(browser, 25_000, install_sorted_check, col, field, ascending);
    const r = await measure_action(
      browser,
      SORT_LIMIT_MS,
      `${HEADERS_SRC}[${col}].click()`,
      `!!${HEADERS_SRC}[${col}]?.textContent.endsWith(${JSON.stringify(markch)})`,
      `window.__bench_sorted()`,
    );
    if (r.timeout) {
      // The page is still busy with it; later clicks would only queue behind.
      console.log(`sort ${what}: not drawn within ${SORT_LIMIT_MS / 1000} s; page held longer than that`);
      results.push({ what, frame_gap: Infinity, tick_gap: Infinity });
      break;
    }
    console.log(line(`sort ${what}`, r, 'the whole table'));
    results.push({ what, ...r });
  }
  // Yardsticks measured in the same run, after the page's own table.
  const bare = await in_page_within(browser, 25_000, yardstick, n, true);
  const styled = await in_page_within(browser, 25_000, yardstick, n, false);
  const figure = (y) => (y.timeout ? 'not laid out within 25 s' : `${ms(y.first)}, again in reverse order ${ms(y.again)}`);
  console.log(`yardstick, a bare table of ${n} rows x 7 cells (no page styles): ${figure(bare)}`);
  console.log(
    `yardstick, the same table under the page's style sheet: ${figure(styled)}` +
      (bare.timeout || styled.timeout ? '' : ` (${(styled.first / bare.first).toFixed(2)}x the bare one)`),
  );
  const sorts = results.slice(1);
  const held = Math.max(...sorts.map(held_of));
  const summary = {
    rows: n,
    first_frame: first.frame,
    whole: first.complete_frame,
    first_held: held_of(first),
    sort_held: held,
    sort_whole: Math.max(...sorts.map((r) => (Number.isFinite(r.complete_frame) ? r.complete_frame : Infinity))),
    bare: bare.timeout ? NaN : bare.first,
    styled: styled.timeout ? NaN : styled.first,
  };
  if (!Number.isFinite(bare.first)) summary.bare = NaN;
  console.log(
    `first table drawn in ${ms(first.frame)}  target <= 1,000 ms: ${first.frame <= 1000 ? 'met' : 'NOT met'} ` +
      `(${(first.frame / summary.bare).toFixed(2)}x the bare yardstick); ` +
      `longest hold by a sort ${Number.isFinite(held) ? ms(held) : `over ${SORT_LIMIT_MS / 1000} s`}  ` +
      `target <= 200 ms: ${held <= 200 ? 'met' : 'NOT met'}; by the first table ${ms(summary.first_held)}`,
  );
  return summary;
}

function print_history_growth(list) {
  if (list.length === 0) return;
  console.log('== history: how the figures grow with the rows (one run, same machine)');
  const cols = ['rows', 'first drawn', 'every row in', 'held (first)', 'held (sorts)', 'sort whole', 'bare yardstick', 'styled yardstick'];
  const cell = (v) => (Number.isFinite(v) ? `${v.toFixed(0)} ms` : 'n/a');
  console.log(cols.map((c) => c.padStart(16)).join(''));
  for (const r of list)
    console.log(
      [String(r.rows), ...[r.first_frame, r.whole, r.first_held, r.sort_held, r.sort_whole, r.bare, r.styled].map(cell)]
        .map((c) => c.padStart(16))
        .join(''),
    );
  const [a, b] = [list[0], list[list.length - 1]];
  if (list.length > 1) {
    const g = (x, y) => (Number.isFinite(x) && Number.isFinite(y) && x > 0 ? `${(y / x).toFixed(1)}x` : 'n/a');
    console.log(
      `from ${a.rows} to ${b.rows} rows (${(b.rows / a.rows).toFixed(0)}x): first drawn ${g(a.first_frame, b.first_frame)}, ` +
        `every row in ${g(a.whole, b.whole)}, longest sort hold ${g(a.sort_held, b.sort_held)}, bare yardstick ${g(a.bare, b.bare)}`,
    );
  }
}

// --- live chart ---------------------------------------------------------------------------------

// Installed in the page before the test starts. Every progress event is noted at its arrival (our
// listener is registered before the view's, so it runs first in the same task), then at the commit
// that follows it (the first DOM change after it), with the layout forced and timed there, then at
// the next animation frame, then just after that frame has been drawn (a message posted from the
// frame callback runs after the rendering update).
function install_chart_probe(done) {
  const pb = { events: [], phases: [], speed: [], frames: 0, unverified: 0, rate_points: 0 };
  window.__pb = pb;
  const root = document.getElementById('root');
  let pending = [];
  let committed = [];
  let raf = false;
  // One channel for every posted task, its callbacks run in posting order. A channel per task
  // would leave a pair of ports alive per event, and in WebKit live ports cost the web process
  // messages to the network process: the probe's own load then grows with the points.
  const queue = [];
  const channel = new MessageChannel();
  channel.port1.onmessage = () => queue.shift()();
  const post_task = (fn) => {
    queue.push(fn);
    channel.port2.postMessage(0);
  };
  const drawn_points = () => {
    let count = 0;
    for (const p of document.querySelectorAll('.recharts-line-curve')) {
      const d = p.getAttribute('d') || '';
      count += (d.match(/[MCL]/g) || []).length;
    }
    return count;
  };
  const on_frame = () => {
    const t_raf = performance.now();
    const batch = committed;
    committed = [];
    raf = false;
    post_task(() => {
      const t_post = performance.now();
      pb.frames++;
      // Checked after the frame, outside the measured span: the lines hold every rate point so far.
      const need = batch[batch.length - 1].rate;
      const have = drawn_points();
      for (const e of batch) {
        e.raf = t_raf;
        e.frame = t_post;
      }
      if (have < need) pb.unverified += batch.length;
    });
  };
  const mo = new MutationObserver(() => {
    const t = performance.now();
    const sv = document.querySelector('.speed-value');
    const text = sv ? sv.textContent : null;
    const last = pb.speed[pb.speed.length - 1];
    if (!last || last.text !== text) pb.speed.push({ t, text, path: location.pathname });
    if (pending.length === 0) return;
    const l0 = performance.now();
    void document.body.offsetHeight;
    const layout = performance.now() - l0;
    for (const e of pending) {
      e.commit = t;
      e.layout = layout;
    }
    committed.push(...pending);
    pending = [];
    if (!raf) {
      raf = true;
      requestAnimationFrame(on_frame);
    }
  });
  mo.observe(root, { subtree: true, childList: true, characterData: true, attributes: true });
  const bridge = window.__KORIMBEL__;
  Promise.all([
    bridge.listen('test-progress', (e) => {
      const ev = { t: performance.now(), phase: e.payload.phase, v: e.payload.current_mbps, ms: e.payload.elapsed_ms };
      if (ev.phase !== 'latency') pb.rate_points++;
      ev.rate = pb.rate_points;
      // Posted before the view's handler asks for a render, so it runs just ahead of that render's
      // task (when none is queued yet): from here to the commit is the render itself.
      post_task(() => {
        ev.pre = performance.now();
      });
      pb.events.push(ev);
      pending.push(ev);
    }),
    bridge.listen('test-phase', (e) => pb.phases.push({ t: performance.now(), phase: e.payload })),
  ]).then(
    (un) => {
      pb.unlisten = un;
      done({ ok: true });
    },
    (e) => done({ failure: String(e) }),
  );
}

// About the first 100 points, 100 points around the middle and the last 100 (a twelfth of the
// points each for a shorter test).
function chart_windows(total) {
  const w = Math.max(10, Math.min(100, Math.floor(total / 12)));
  const mid = Math.max(w, Math.min(total, Math.floor(total / 2) + Math.floor(w / 2)));
  return [
    [0, Math.min(w, total)],
    [mid - w, mid],
    [Math.max(0, total - w), total],
  ];
}

// The page's own pace on this machine at this moment, as a yardstick for the chart's figures:
// from a timer task to the end of the next frame, on the idle page.
function idle_frames(browser) {
  return in_page_within(browser, 8000, (done) => {
    const spans = [];
    const one = () => {
      const t = performance.now();
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => {
          spans.push(performance.now() - t);
          if (spans.length < 40) setTimeout(one, 20);
          else done({ spans });
        };
        ch.port2.postMessage(0);
      });
    };
    one();
  });
}

const load = () => os.loadavg().map((v) => v.toFixed(1)).join(' ');

// The render of the update an event asked for, when that render was not already queued before it.
const render_ms = (e) => (e.pre !== undefined && e.commit !== undefined && e.commit > e.pre ? e.commit - e.pre : NaN);

// CPU time (user + system, ms) of the program's web content processes: the work the page costs,
// which a busy machine delays but does not inflate the way it inflates wall times.
function web_cpu_ms(program_pid) {
  let total = 0;
  for (const pid of descendants(program_pid)) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces')) continue;
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      total += ((Number(f[11]) + Number(f[12])) * 1000) / CLK_TCK;
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

async function bench_chart(browser, duration, program_pid, out) {
  // Home again, bounded: a table left behind may still be holding the page.
  const home = await measure_action(
    browser,
    60_000,
    `document.querySelector('a[href="/"]').click()`,
    `location.pathname === '/' && !!document.querySelector('.page')`,
  );
  if (home.timeout) throw new Error('Home did not come back within 60 s');
  const idle = await idle_frames(browser);
  const idle_s = stats(idle.spans ?? []);
  console.log(`idle page, timer -> next frame drawn: median ${ms(idle_s.median)}, p95 ${ms(idle_s.p95)}; load average ${load()}`);
  const ok = await in_page_within(browser, 5000, install_chart_probe);
  if (!ok.ok) throw new Error(`probe: ${ok.failure ?? 'timeout'}`);
  const started = await browser.execute(
    (port, secs) => {
      const usr = { peer: { id: 'bench', name: 'bench loopback', ip: '127.0.0.1', port }, duration: secs };
      const idx = (history.state && typeof history.state.idx === 'number' ? history.state.idx : 0) + 1;
      history.pushState({ usr, key: 'bench', idx }, '', '/test');
      dispatchEvent(new PopStateEvent('popstate', { state: history.state }));
      window.__pb.started = performance.now();
      return location.pathname;
    },
    SERVER_PORT,
    duration,
  );
  if (started !== '/test') throw new Error(`the Test view did not open (at ${started})`);
  const limit = (2 * duration + 60) * 1000;
  const end = Date.now() + limit;
  let where = '/test';
  let last_note = Date.now();
  const cpu = [];
  while (Date.now() < end) {
    await sleep(1000);
    const c = web_cpu_ms(program_pid);
    const s = await browser.execute(() => ({
      path: location.pathname,
      n: window.__pb.events.length,
      error: document.querySelector('.error-msg')?.textContent ?? null,
    }));
    if (s.path === '/test') cpu.push({ n: s.n, c });
    where = s.path;
    if (s.error !== null) throw new Error(`the test failed: ${s.error}`);
    if (where !== '/test') break;
    if (Date.now() - last_note > 20_000) {
      last_note = Date.now();
      process.stdout.write(`  ... ${s.n} points\n`);
    }
  }
  if (where !== '/results') throw new Error(`the test did not reach the Results view within ${limit / 1000} s (at ${where})`);
  await sleep(300);
  // What the chart of all the points is made of, on the Results view, which draws the same chart.
  const dom = await browser.execute(() => {
    const svg = document.querySelector('.chart-box svg');
    if (!svg) return null;
    const n = (sel) => svg.querySelectorAll(sel).length;
    return {
      elements: n('*'),
      grid_v: n('.recharts-cartesian-grid-vertical line'),
      grid_h: n('.recharts-cartesian-grid-horizontal line'),
      x_ticks: n('.recharts-xAxis .recharts-cartesian-axis-tick'),
      path_chars: [...svg.querySelectorAll('.recharts-line-curve')].reduce((a, p) => a + (p.getAttribute('d') || '').length, 0),
    };
  });
  const pb = await browser.execute(() => {
    for (const u of window.__pb.unlisten ?? []) u();
    const { unlisten, ...rest } = window.__pb;
    void unlisten;
    rest.results_at = rest.speed.find((s) => s.path === '/results')?.t ?? null;
    return rest;
  });
  const ev = pb.events;
  const total = ev.length;
  console.log(
    `${total} progress events (${ev.filter((e) => e.phase === 'latency').length} latency, ` +
      `${ev.filter((e) => e.phase === 'upload').length} upload, ${ev.filter((e) => e.phase === 'download').length} download), ` +
      `${pb.frames} frames drawn for them; events missing from their frame's lines: ${pb.unverified}`,
  );
  const undrawn = ev.filter((e) => e.frame === undefined).length;
  if (undrawn) console.log(`events never drawn before the view left: ${undrawn}`);
  const rows = [];
  for (const [lo, hi] of chart_windows(total)) {
    const win = ev.slice(lo, hi);
    const to_frame = stats(win.map((e) => e.frame - e.t));
    const commit = stats(win.map((e) => e.commit - e.t));
    const render = stats(win.map(render_ms));
    const layout = stats(win.map((e) => e.layout));
    const paint = stats(win.map((e) => e.frame - e.raf));
    const gaps = stats(win.slice(1).map((e, i) => e.t - win[i].t));
    rows.push({ lo, hi, to_frame, commit, render, layout, paint });
    console.log(
      `points ${lo + 1}-${hi}: arrival -> next frame drawn median ${ms(to_frame.median)}, p95 ${ms(to_frame.p95)}, ` +
        `max ${ms(to_frame.max)}\n    arrival -> commit median ${ms(commit.median)}; per update: render (script) ` +
        `${render.n >= 10 ? `median ${ms(render.median)} p95 ${ms(render.p95)}` : `n/a (${render.n} renders not queued behind another)`}, forced layout ${ms(layout.median)}, frame (style, layout, ` +
        `paint) median ${ms(paint.median)} p95 ${ms(paint.p95)}; event spacing median ${ms(gaps.median)}`,
    );
  }
  // Growth: per-event cost against the number of points already on the chart, rate phases only
  // (latency points draw no line).
  const rate = ev.map((e, i) => ({ ...e, i })).filter((e) => e.phase !== 'latency' && e.frame !== undefined);
  const per100 = (k) => {
    const pts = rate.filter((e) => Number.isFinite(k(e)));
    return 100 * slope(pts.map((e) => e.i), pts.map(k));
  };
  console.log(
    `growth per 100 more points (least squares over the rate points): render ${ms(per100(render_ms))}, frame ` +
      `${ms(per100((e) => e.frame - e.raf))}, arrival -> frame drawn ${ms(per100((e) => e.frame - e.t))}`,
  );
  // CPU per event between samples about 10 % of the points apart, near each window's end.
  const cpu_over = ([lo, hi]) => {
    const a = [...cpu].reverse().find((x) => x.n <= lo) ?? cpu[0];
    const b = cpu.find((x) => x.n >= hi) ?? cpu[cpu.length - 1];
    return a && b && b.n > a.n ? { per: (b.c - a.c) / (b.n - a.n), lo: a.n, hi: b.n } : null;
  };
  const parts = rows.map((r) => cpu_over([r.lo, r.hi])).filter(Boolean);
  console.log(
    `web process CPU time per event: ${parts.map((p) => `${ms(p.per)} (points ${p.lo}-${p.hi})`).join(', ')}` +
      ` (one event each 100 ms: at 100 ms per event one processor is busy all the time)`,
  );
  if (dom)
    console.log(
      `the chart of ${total} points: ${dom.elements} SVG elements, ${dom.grid_v} vertical and ${dom.grid_h} horizontal ` +
        `grid lines, ${dom.x_ticks} time-axis ticks, ${dom.path_chars} characters of line paths`,
    );
  const lastev = ev[total - 1];
  const want = lastev.v.toFixed(lastev.phase === 'latency' ? 2 : 1);
  const shown = pb.speed.filter((s) => s.path === '/test' && s.text !== null);
  const final_shown = shown[shown.length - 1];
  const caught = shown.find((s) => s.t >= lastev.t && s.text === want);
  const on_test_after = (pb.results_at ?? NaN) - lastev.t;
  console.log(
    `end: last event ${lastev.phase} ${lastev.v.toFixed(3)} -> "${want}"; the view last showed "${final_shown?.text}"` +
      `${caught ? `, reached ${ms(caught.t - lastev.t)} after the event (its frame ${ms(lastev.frame - lastev.t)})` : ', never reached'}; ` +
      `the view moved to Results ${ms(on_test_after)} after the last event`,
  );
  const p95_last = rows[rows.length - 1].to_frame.p95;
  console.log(
    `p95 arrival -> frame at ${rows[rows.length - 1].hi} points: ${ms(p95_last)}  target < 100 ms: ${p95_last < 100 ? 'met' : 'NOT met'}`,
  );
  console.log(`load average ${load()}`);
  out.chart = { total, rows, cpu: parts, end: { want, shown: final_shown?.text, lag: caught ? caught.t - lastev.t : NaN } };
}

// --- main ---------------------------------------------------------------------------------------

function parse_args(argv) {
  const opts = { duration: 60, rows: [1000, 3000, 10000], starts: 3, skip: new Set() };
  const rest = [];
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--duration') opts.duration = Number(argv[++i]);
    else if (a === '--rows') opts.rows = argv[++i].split(',').map(Number);
    else if (a === '--starts') opts.starts = Number(argv[++i]);
    else if (a === '--skip') for (const s of argv[++i].split(',')) opts.skip.add(s);
    else if (a === '--env') {
      const [k, ...v] = argv[++i].split('=');
      EXTRA_ENV[k] = v.join('=');
    }
    else rest.push(a);
  }
  opts.program = rest[0];
  return opts;
}

async function main() {
  // The program announces itself over multicast DNS: it runs where only loopback exists.
  if (process.env.KORIMBEL_BENCH_PRIVATE_NET !== '1') process.exit(await rerun_in_private_network('KORIMBEL_BENCH_PRIVATE_NET'));
  const opts = parse_args(process.argv.slice(2));
  const program = opts.program && find_program(opts.program);
  if (!program) {
    console.error('usage: node bench/page_bench.mjs PROGRAM|BUILD_DIR [--duration SECS] [--rows N,...] [--starts N] [--skip size,start,history,chart] [--env KEY=VALUE]');
    process.exit(2);
  }
  try {
    CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;
  } catch {
    // Linux's usual value stands
  }
  const tmp = make_scratch('korimbel-bench-x-');
  let xvfb = null;
  let watcher = null;
  let copy = null;
  let history_copy = null;
  let failed = false;
  const cleanup = async () => {
    if (history_copy) await history_copy.close().catch(() => {});
    history_copy = null;
    if (copy) await copy.close().catch(() => {});
    copy = null;
    if (watcher) await end_process(watcher.proc.pid);
    if (xvfb) await end_process(xvfb.pid);
    fs.rmSync(tmp, { recursive: true, force: true });
  };
  const { end } = on_stop(cleanup);

  const out = {};
  const t_all = Date.now();
  try {
    const { remote } = await load_webdriverio();
    const x = await start_xvfb(tmp);
    xvfb = x.proc;
    watcher = watch_maps(x.display);
    await sleep(300);

    if (!opts.skip.has('start')) {
      console.log(`== start-up: process start to Home drawn, ${opts.starts} starts (times from the process start)`);
      await bench_start(remote, program, x.display, watcher.maps, opts.starts, out);
      console.log();
    }

    const need_main = ['size', 'history', 'chart'].some((s) => !opts.skip.has(s));
    if (need_main) {
      copy = new Copy(x.display, 'main');
      await copy.open(remote, program);
      const b = copy.browser;
      await wait_for(
        () => b.execute(() => performance.getEntriesByName('korimbel-home-drawn').length > 0),
        15_000,
        'Home',
        100,
      );
      if (!opts.skip.has('size')) {
        console.log('== size: the page script compressed as embedded (Brotli, quality 11)');
        await bench_size(b, out).catch((e) => {
          failed = true;
          console.log(`FAILED ${e.message.split('\n')[0]}`);
        });
        console.log();
      }
      if (!opts.skip.has('history')) {
        // A copy of its own for each history length, started on its seeded database; the main
        // copy idles meanwhile.
        const growth = [];
        for (const n of opts.rows) {
          console.log(`== history: ${n} stored results`);
          const h = new Copy(x.display, `history-${n}`);
          history_copy = h;
          try {
            seed_history(h, n);
            await h.open(remote, program);
            await wait_for(
              () => h.browser.execute(() => performance.getEntriesByName('korimbel-home-drawn').length > 0),
              15_000,
              'Home',
              100,
            );
            growth.push(await bench_history(h.browser, n));
          } catch (e) {
            failed = true;
            console.log(`FAILED ${e.message.split('\n')[0]}`);
          } finally {
            await h.close().catch(() => {});
            history_copy = null;
          }
          console.log();
        }
        out.history = growth;
        print_history_growth(growth);
        console.log();
      }
      if (!opts.skip.has('chart')) {
        console.log(`== live chart: a test of ${opts.duration} s each way against the program's own server on 127.0.0.1:${SERVER_PORT}`);
        await bench_chart(b, opts.duration, copy.program_pid(), out).catch((e) => {
          failed = true;
          console.log(`FAILED ${e.message.split('\n')[0]}`);
        });
        console.log();
      }
    }
  } catch (e) {
    failed = true;
    console.log(`FAILED ${e.message.split('\n')[0]}`);
    if (copy) console.log(copy.driver_log_tail());
  } finally {
    await end();
  }
  if (out.entry_types) console.log(`performance entry types of the web view: ${out.entry_types.join(', ') || 'none'}`);
  console.log(`page bench took ${((Date.now() - t_all) / 1000).toFixed(0)} s`);
  process.exit(failed ? 1 : 0);
}

main();
