// The page's views in the real window, driven like a user would: copy A's page against copy B on
// the two-host network of app.test.mjs. Screenshots of every view go into one folder for a person
// to look at. The cases share ctx: { inner, net, invoke_ok, shots, downloads, driver_log }.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { ORIGIN, STEP_TIMEOUT_MS, sleep, wait_for, check, in_page } from './lib.mjs';

const RUN_TEST_LIMIT_MS = 30_000;
const PEER_WAIT_MS = 15_000;
// Both exports of one case get this name, so that the second one must find a free variant.
const EXPORT_MS = 1700000000000;

export const text_of = (b, selector) =>
  b.execute((s) => Array.from(document.querySelectorAll(s), (e) => e.textContent), selector);

export async function wait_text(b, selector, want, what, ms = STEP_TIMEOUT_MS) {
  let got = [];
  try {
    await wait_for(async () => {
      got = await text_of(b, selector);
      return typeof want === 'function' ? want(got) : got.includes(want);
    }, ms, what, 100);
  } catch (e) {
    throw new Error(`${e.message}; ${selector} showed ${JSON.stringify(got)}`);
  }
  return got;
}

// A real click (through the driver's input path) on the element with exactly this text.
export async function click_text(b, tag, text) {
  const el = await b.$(`//${tag}[normalize-space()=${JSON.stringify(text)}]`);
  await el.waitForClickable({ timeout: STEP_TIMEOUT_MS });
  await el.click();
}

export async function shot(ctx, name) {
  const file = path.join(ctx.shots, `${name}.png`);
  // The document may be ahead of what the web view has painted: let two frames go by, so that
  // the picture shows what the checks before it read.
  await ctx.inner.browser.executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  await ctx.inner.browser.saveScreenshot(file);
  ctx.shot_files.push(file);
}

async function alert_text(b) {
  let text = null;
  await wait_for(async () => {
    try {
      text = await b.getAlertText();
      return true;
    } catch {
      return false;
    }
  }, STEP_TIMEOUT_MS, 'confirmation box', 100);
  return text;
}

// Watches the page from outside React: the phase pill's classes as they change, and every
// content security policy report. The document stays the same across the page's own moves.
function install_watchers(b) {
  return b.execute(() => {
    window.__e2e = { pills: [], violations: [] };
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__e2e.violations.push(`${e.effectiveDirective} ${e.blockedURI}`),
    );
    const note = () => {
      const pill = document.querySelector('.phase-pill');
      const cls = pill ? pill.className : null;
      const list = window.__e2e.pills;
      if (cls && list[list.length - 1] !== cls) list.push(cls);
    };
    new MutationObserver(note).observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ['class'],
    });
  });
}

const watched = (b) => b.execute(() => window.__e2e);

// Waits until the document the program opened itself has loaded and the page has drawn into it.
// Right after a session starts that load may still be on its way; a script run meanwhile would
// land in a document about to be replaced, so every try may fail and is only repeated.
export async function page_settled(b) {
  await wait_for(async () => {
    try {
      return await b.execute(
        (origin) =>
          location.href.startsWith(`${origin}/`) &&
          document.readyState === 'complete' &&
          (document.getElementById('root')?.childElementCount ?? 0) > 0,
        ORIGIN,
      );
    } catch {
      return false;
    }
  }, STEP_TIMEOUT_MS, 'the page as the program opened it', 100);
}

function download_files(dir) {
  try {
    return fs.readdirSync(dir).sort();
  } catch {
    return [];
  }
}

// Rows whose names make the table wide: an ordinary one, a 31-letter name without a hyphen, and a
// 63-letter label (the longest DNS allows) with ".local", each with ordinary figures.
const WIDE_NAMES = [
  'DESKTOP-1A2B3C4.local',
  'abcdefghijklmnopqrstuvwxyzabcde.local',
  `${'k'.repeat(63)}.local`,
];

function add_wide_rows(db) {
  const rows = WIDE_NAMES.map(
    (name, i) =>
      `('e2e-wide-${i}', '2026-01-0${i + 1}T09:00:00.000+00:00', '${name}', '192.168.100.20${i}', ` +
      `941.3, 938.7, 10, 0.41, 0.5, 0.62, 0.05)`,
  );
  execFileSync('sqlite3', [db, `INSERT INTO test_results (id, timestamp, remote_name, remote_ip, upload_mbps,
    download_mbps, duration_secs, latency_min_ms, latency_avg_ms, latency_max_ms, latency_jitter_ms) VALUES ${rows.join(', ')};`]);
}

function remove_wide_rows(db) {
  execFileSync('sqlite3', [db, "DELETE FROM test_results WHERE id LIKE 'e2e-wide-%';"]);
}

// Every header and cell of the History table, and whether a user can bring it into view: inside
// the frame as it stands, or within the frame's width when the frame scrolls sideways for the
// user (a frame that clips is not scrolled by the user, whatever a script can do to it). Also
// which cells spill out of their column, and whether anything makes the page itself wider.
function reach_of_history() {
  const frame = document.querySelector('.table-wrap');
  const main = document.querySelector('.main-content');
  if (!frame) return { missing: true };
  const style = getComputedStyle(frame);
  const scrolls = style.overflowX === 'auto' || style.overflowX === 'scroll';
  frame.scrollLeft = 0;
  const f = frame.getBoundingClientRect();
  const out = { unreachable: [], spilled: [], cells: 0, scrolls, overflow_x: style.overflowX };
  for (const c of frame.querySelectorAll('[role="columnheader"], [role="cell"]')) {
    out.cells++;
    const r = c.getBoundingClientRect();
    const right = r.right - f.left - frame.clientLeft;
    const reach = scrolls ? frame.scrollWidth : frame.clientWidth;
    if (right > reach + 0.5 || r.left < f.left - 0.5) out.unreachable.push(c.textContent);
    if (c.scrollWidth > c.clientWidth + 1) out.spilled.push(c.textContent);
  }
  out.frame = { client: frame.clientWidth, scroll: frame.scrollWidth, right: f.right };
  out.page_wider =
    document.documentElement.scrollWidth > document.documentElement.clientWidth || main.scrollWidth > main.clientWidth;
  out.window = innerWidth;
  return out;
}

export function english_cases(ctx) {
  const { net: NET } = ctx;
  const peer_name = 'hostB.local';
  return [
    [
      'page: Home lists copy B as a card with its name and address',
      async (b) => {
        await b.url(`${ORIGIN}/`);
        await install_watchers(b);
        await wait_text(b, '.peer-card .peer-name', peer_name, 'peer card of B', PEER_WAIT_MS);
        const addr = await text_of(b, '.peer-card .peer-addr');
        check(addr.includes(NET.b), `peer addresses ${JSON.stringify(addr)}`);
        await wait_text(b, '.server-badge', `Server ${NET.a}`, 'server badge');
        const active = await text_of(b, '.dur-btn.active');
        check(JSON.stringify(active) === '["10s"]', `chosen duration ${JSON.stringify(active)}`);
        await shot(ctx, '1-home-with-peer');
      },
    ],
    [
      'page: 5s and Start Test run latency, upload and download live, then the Results view',
      async (b) => {
        await click_text(b, 'button', '5s');
        await wait_text(b, '.dur-btn.active', (t) => JSON.stringify(t) === '["5s"]', '5s chosen');
        await click_text(b, 'button', 'Start Test');
        await wait_text(b, '.test-target h1, .test-target h2, .test-target h3', peer_name, 'Test view');
        const target = await text_of(b, '.test-target p');
        check(target[0] === `${NET.b}:15201`, `target line ${JSON.stringify(target)}`);
        // Mid-run: once the download has drawn a few points.
        await wait_for(
          async () => (await b.execute(() => document.querySelectorAll('.phase-pill.download').length)) > 0,
          RUN_TEST_LIMIT_MS,
          'download phase',
          100,
        );
        await sleep(1500);
        const live = await text_of(b, '.speed-value, .speed-unit, .test-note');
        check(live[1] === 'Mbps', `live unit ${JSON.stringify(live)}`);
        check(live[2] === '5s upload + 5s download — please wait…', `note ${JSON.stringify(live[2])}`);
        await shot(ctx, '2-test-mid-run');
        await wait_for(async () => (await b.execute(() => location.pathname)) === '/results', RUN_TEST_LIMIT_MS, 'Results view', 200);
        const pills = (await watched(b)).pills;
        check(
          JSON.stringify(pills) === '["phase-pill latency","phase-pill upload","phase-pill download"]',
          `phase pill went ${JSON.stringify(pills)}`,
        );
        const history = await ctx.invoke_ok(b, 'get_history');
        check(history.length === 1, `history holds ${history.length} results`);
        const r = history[0];
        ctx.page_result = r;
        const nums = await text_of(b, '.metric-num');
        const want = [r.upload_mbps.toFixed(1), r.download_mbps.toFixed(1), r.latency_avg_ms.toFixed(2)];
        check(JSON.stringify(nums) === JSON.stringify(want), `figures ${JSON.stringify(nums)}, stored ${JSON.stringify(want)}`);
        check(Number(nums[0]) > 0 && Number(nums[1]) > 0, `figures ${JSON.stringify(nums)}`);
        check(r.duration_secs === 5 && r.remote_name === peer_name && r.remote_ip === NET.b, `stored ${JSON.stringify(r)}`);
        const chart_lines = await b.execute(() => document.querySelectorAll('.chart-box .recharts-line').length);
        check(chart_lines === 2, `the results chart draws ${chart_lines} lines`);
        await shot(ctx, '3-results');
        const details = await text_of(b, '.detail-row > :last-child');
        const lat = [r.latency_min_ms, r.latency_avg_ms, r.latency_max_ms].map((x) => x.toFixed(2)).join(' / ');
        check(details[0] === `${lat} ms` && details[2] === peer_name && details[3] === NET.b && details[4] === '5s',
          `detail rows ${JSON.stringify(details)}`);
        // The lower half: details and the two ways on.
        await b.execute(() => {
          const main = document.querySelector('.main-content');
          main.scrollTop = main.scrollHeight;
        });
        await sleep(200);
        await shot(ctx, '3b-results-details');
      },
    ],
    [
      'page: View History lists the test, newest first with "Date ▼", and a click sorts',
      async (b) => {
        await click_text(b, 'button', 'View History');
        await wait_text(b, '.page-header h2, .page-header h1', 'History (1)', 'History view');
        const heads = await text_of(b, '[role="columnheader"]');
        check(
          JSON.stringify(heads) === '["Date ▼","Peer","IP","Upload","Download","Latency","Duration"]',
          `headers ${JSON.stringify(heads)}`,
        );
        const cells = await text_of(b, '[role="cell"]');
        check(cells.length === 7 && cells[1] === peer_name && cells[2] === NET.b && cells[6] === '5s × 2', `row ${JSON.stringify(cells)}`);
        await shot(ctx, '4-history');
        await click_text(b, '*[@role="columnheader"]', 'Upload');
        let after = await wait_text(b, '[role="columnheader"]', 'Upload ▼', 'Upload sorted');
        check(after[0] === 'Date', `Date header kept a mark: ${JSON.stringify(after)}`);
        await click_text(b, '*[@role="columnheader"]', 'Upload ▼');
        after = await wait_text(b, '[role="columnheader"]', 'Upload ▲', 'Upload ascending');
      },
    ],
    [
      'page: Export CSV saves the history into the download folder; a second export keeps the first',
      async (b) => {
        const dir = ctx.downloads;
        check(download_files(dir).length === 0, `download folder not empty: ${download_files(dir)}`);
        await b.execute((ms) => {
          Date.now = () => ms;
        }, EXPORT_MS);
        const csv = await ctx.invoke_ok(b, 'export_csv');
        check(csv.split('\n').length === 3, `export_csv answered ${JSON.stringify(csv)}`);
        const first = `korimbel-${EXPORT_MS}.csv`;
        const second = `korimbel-${EXPORT_MS} (1).csv`;
        await click_text(b, 'button', 'Export CSV');
        await wait_for(() => download_files(dir).includes(first) && fs.readFileSync(path.join(dir, first), 'utf8') === csv,
          STEP_TIMEOUT_MS, `${first} with the history`, 100).catch((e) => {
          throw new Error(`${e.message}; folder holds ${JSON.stringify(download_files(dir))}; log: ${ctx.driver_log().filter((l) => /shell/.test(l)).join(' | ')}`);
        });
        await click_text(b, 'button', 'Export CSV');
        await wait_for(() => download_files(dir).includes(second) && fs.readFileSync(path.join(dir, second), 'utf8') === csv,
          STEP_TIMEOUT_MS, `${second} with the history`, 100).catch((e) => {
          throw new Error(`${e.message}; folder holds ${JSON.stringify(download_files(dir))}`);
        });
        check(JSON.stringify(download_files(dir)) === JSON.stringify([first, second].sort()), `folder holds ${JSON.stringify(download_files(dir))}`);
        check(fs.readFileSync(path.join(dir, first), 'utf8') === csv, 'the first file changed');
        const saved = ctx.driver_log().filter((l) => /INFO  korimbel_lib::shell\] Saved download to /.test(l));
        check(saved.length === 2 && saved[1].endsWith(path.join(dir, second)), `log lines ${JSON.stringify(saved)}`);
        // A download of anything but one of the page's own blob: addresses is refused.
        await b.execute(() => {
          const link = document.createElement('a');
          link.href = '/index.html';
          link.download = 'page.html';
          link.click();
        });
        await wait_for(() => ctx.driver_log().some((l) => /WARN  korimbel_lib::shell\] Refused a download/.test(l)),
          STEP_TIMEOUT_MS, 'refusal of a download of the document', 100);
        check(JSON.stringify(download_files(dir)) === JSON.stringify([first, second].sort()), `folder holds ${JSON.stringify(download_files(dir))}`);
      },
    ],
    [
      'page: Clear All answered Cancel keeps the row',
      async (b) => {
        await click_text(b, 'button', 'Clear All');
        const text = await alert_text(b);
        check(text === 'Delete all history? This cannot be undone.', `confirmation text ${JSON.stringify(text)}`);
        await b.dismissAlert();
        await sleep(300);
        const rows = await b.execute(() => document.querySelectorAll('[role="cell"]').length / 7);
        check(rows === 1, `${rows} rows after Cancel`);
        const history = await ctx.invoke_ok(b, 'get_history');
        check(history.length === 1, `history holds ${history.length} results after Cancel`);
      },
    ],
    [
      'page: History at 720x520 and 960x680 keeps every column of every row within reach, long names too',
      async (b) => {
        const db = path.join(ctx.a_root, 'data', 'win.zorezezodazod.korimbel', 'korimbel.db');
        add_wide_rows(db);
        try {
          await b.url(`${ORIGIN}/history`);
          await wait_text(b, '.page-header h2, .page-header h1', 'History (4)', 'History view with the wide rows');
          for (const [w, h] of [[720, 520], [960, 680]]) {
            await b.setWindowRect(null, null, w, h);
            await wait_for(async () => (await b.execute(() => innerWidth)) === w, STEP_TIMEOUT_MS, `window ${w} wide`, 100);
            await sleep(300);
            const got = await b.execute(reach_of_history);
            const at = `at ${w}x${h}`;
            check(!got.missing && got.cells === 5 * 7, `${at}: ${got.cells} cells`);
            check(got.unreachable.length === 0, `${at} out of reach: ${JSON.stringify(got.unreachable)}; frame ${JSON.stringify(got.frame)}, overflow-x ${got.overflow_x}`);
            check(got.spilled.length === 0, `${at} spilling out of their column: ${JSON.stringify(got.spilled)}`);
            check(!got.page_wider, `${at} the page became wider than the window`);
            check(got.frame.right <= got.window, `${at} the frame ends at ${got.frame.right}`);
            const names = await b.execute(() =>
              Array.from(document.querySelectorAll('[role="cell"] bdi'), (e) => e.textContent),
            );
            for (const name of WIDE_NAMES) check(names.includes(name), `${at} names ${JSON.stringify(names)}`);
            await shot(ctx, `4c-history-${w}x${h}-long-names`);
            if (got.frame.scroll > got.frame.client) {
              await b.execute(() => {
                const frame = document.querySelector('.table-wrap');
                frame.scrollLeft = frame.scrollWidth;
              });
              await sleep(200);
              await shot(ctx, `4d-history-${w}x${h}-scrolled-right`);
              await b.execute(() => {
                document.querySelector('.table-wrap').scrollLeft = 0;
              });
            }
          }
        } finally {
          await b.setWindowRect(null, null, 960, 680).catch(() => {});
          remove_wide_rows(db);
        }
        await b.url(`${ORIGIN}/history`);
        await wait_text(b, '.page-header h2, .page-header h1', 'History (1)', 'History view without the wide rows');
      },
    ],
    [
      'page: an unknown path lands on Home without an entry of its own',
      async (b) => {
        const before = await b.execute(() => history.length);
        await b.url(`${ORIGIN}/nowhere`);
        await wait_text(b, '.page-header h2, .page-header h1', 'Discovered Peers', 'Home view');
        const where = await b.execute(() => [location.pathname, history.length]);
        check(where[0] === '/', `pathname ${where[0]}`);
        // The load of /nowhere is one entry; the page replaced it instead of adding "/".
        check(where[1] === before + 1, `history grew from ${before} to ${where[1]}`);
      },
    ],
    [
      'page: content security policy refuses a fetch to another origin and allows no eval',
      async (b) => {
        // It would answer any page: without the policy the fetch succeeds.
        const server = http.createServer((req, res) => {
          server.hits++;
          res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'text/plain' });
          res.end('reached\n');
        });
        server.hits = 0;
        await new Promise((r) => server.listen(0, '127.0.0.1', r));
        const { port } = server.address();
        try {
          await install_watchers(b);
          const got = await in_page(b, (done, port) => {
            const out = {};
            out.cookie = (() => {
              document.cookie = 'kept=1; path=/';
              return document.cookie;
            })();
            // Looked for again by the next run of the program (the Chinese cases).
            try {
              localStorage.setItem('kept', '1');
            } catch {
              // no storage at all keeps nothing either
            }
            try {
              out.eval = String(eval('1 + 1'));
            } catch (e) {
              out.eval = e.name;
            }
            fetch(`http://127.0.0.1:${port}/`)
              .then(() => (out.other = 'answered'), (e) => (out.other = `refused ${e.name}`))
              .then(() => fetch('/'))
              .then((r) => (out.own = r.status), (e) => (out.own = String(e)))
              .then(() => done(out));
          }, port);
          check(!got.timeout, 'in-page fetches never settled');
          check(got.other && got.other.startsWith('refused'), `fetch to another origin: ${got.other}`);
          check(got.own === 200, `fetch to the own origin: ${got.own}`);
          check(got.eval === 'EvalError', `eval gave ${got.eval}`);
          check(got.cookie === '', `a cookie was kept: ${JSON.stringify(got.cookie)}`);
          await sleep(300);
          check(server.hits === 0, `the other origin got ${server.hits} connections`);
          const v = (await watched(b)).violations;
          check(v.some((x) => x.startsWith('connect-src') && x.includes(`:${port}`)), `violations ${JSON.stringify(v)}`);
        } finally {
          server.closeAllConnections?.();
          server.close();
        }
      },
    ],
  ];
}

export function chinese_cases(ctx) {
  return [
    [
      'page in Chinese under LANG=zh_CN.UTF-8 (locale not generated): Home texts; nothing stored by the previous run',
      async (b) => {
        await page_settled(b);
        await install_watchers(b);
        const langs = await b.execute(() => [navigator.languages, document.documentElement.lang]);
        check(langs[0][0] === 'zh-CN', `navigator.languages ${JSON.stringify(langs[0])}`);
        check(langs[1] === 'en', `document language ${langs[1]}`);
        const stored = await b.execute(() => {
          try {
            return localStorage.getItem('kept');
          } catch {
            return null;
          }
        });
        check(stored === null, `local storage kept ${JSON.stringify(stored)} from the previous run`);
        await wait_text(b, '.peer-card button', '开始测试', 'peer card of B in Chinese', PEER_WAIT_MS);
        const texts = await text_of(b, '.navbar-link, .page-header h2, .page-header h1, .page-header button, .section-label');
        const want = ['首页', '历史记录', '发现的设备', '↻刷新', '测试时长（上传 + 下载）', '当前网络中的设备'];
        check(JSON.stringify(texts) === JSON.stringify(want), `texts ${JSON.stringify(texts)}`);
        await wait_text(b, '.server-badge', `服务端 ${ctx.net.a}`, 'server badge in Chinese');
        await shot(ctx, '5-home-zh');
      },
    ],
    [
      'page in Chinese: History, then Clear All answered OK empties the table',
      async (b) => {
        await click_text(b, 'a', '历史记录');
        await wait_text(b, '.page-header h2, .page-header h1', '历史记录（1）', 'History view in Chinese');
        const heads = await text_of(b, '[role="columnheader"]');
        check(heads[0] === '日期 ▼', `headers ${JSON.stringify(heads)}`);
        await shot(ctx, '6-history-zh');
        await click_text(b, 'button', '清除全部');
        const text = await alert_text(b);
        check(text === '确定删除所有历史记录？此操作无法撤销。', `confirmation text ${JSON.stringify(text)}`);
        await b.acceptAlert();
        await wait_text(b, '.page-header h2, .page-header h1', '历史记录（0）', 'empty History');
        const state = await b.execute(() => ({
          rows: document.querySelectorAll('[role="cell"]').length,
          empty: document.querySelector('.empty-state-title')?.textContent,
          disabled: Array.from(document.querySelectorAll('.page-header button'), (x) => x.disabled),
        }));
        check(state.rows === 0 && state.empty === '暂无记录', `after OK: ${JSON.stringify(state)}`);
        check(JSON.stringify(state.disabled) === '[true,true]', `buttons disabled ${JSON.stringify(state.disabled)}`);
        const history = await ctx.invoke_ok(b, 'get_history');
        check(history.length === 0, `history holds ${history.length} results after OK`);
        const v = (await watched(b)).violations;
        check(v.length === 0, `policy reports while using the page: ${JSON.stringify(v)}`);
        await shot(ctx, '7-history-zh-cleared');
      },
    ],
  ];
}

// After both sessions: nothing of the page's was written under copy A's home and XDG folders,
// other than its history database and the downloads. The caches of the libraries underneath
// (Mesa's shaders, dconf's settings, fontconfig, the GStreamer registry) hold nothing of the page.
export function kept_cases(ctx) {
  return [
    [
      'nothing of the page is kept on disk: only korimbel.db and the downloads',
      async () => {
        const root = ctx.a_root;
        const files = fs
          .readdirSync(root, { recursive: true })
          .filter((f) => fs.statSync(path.join(root, f)).isFile())
          .filter((f) => !/^cache\/(mesa_shader_cache|dconf|fontconfig|gstreamer-1\.0)\//.test(f))
          .sort();
        const want = [
          'data/win.zorezezodazod.korimbel/korimbel.db',
          `home/Downloads/korimbel-${EXPORT_MS}.csv`,
          `home/Downloads/korimbel-${EXPORT_MS} (1).csv`,
        ].sort();
        check(JSON.stringify(files) === JSON.stringify(want), `files ${JSON.stringify(files)}`);
      },
    ],
  ];
}
