// In-window tests: the real program under its own Xvfb, driven through WebKitWebDriver.
// Usage: node tests/e2e/window.test.mjs PROGRAM|BUILD_DIR [EXTRA_ARG...]
// Prints one PASS/FAIL line per case and exits non-zero on any failure. Every wait is bounded and
// every process started here is ended by its id on every way out.

import fs from 'node:fs';
import path from 'node:path';

import {
  STEP_TIMEOUT_MS,
  ORIGIN,
  sleep,
  with_timeout,
  wait_for,
  check,
  load_webdriverio,
  descendants,
  end_process,
  start_xvfb,
  program_env,
  in_page,
  program_or_exit,
  rerun_in_private_network,
  make_scratch,
  DrivenCopy,
  on_stop,
} from './lib.mjs';

class Harness {
  constructor(program, extra_args) {
    this.program = program;
    this.extra_args = extra_args;
    this.tmp = make_scratch('korimbel-e2e-');
    this.xvfb = null;
    this.copy = null;
  }

  async start_xvfb() {
    const { proc, display } = await start_xvfb(this.tmp);
    this.xvfb = proc;
    this.copy = new DrivenCopy({ env: program_env(display, this.tmp), log_path: path.join(this.tmp, 'driver.log') });
  }

  // The driver starts the program itself, so a small wrapper records its exit status.
  wrap_program() {
    this.status_path = path.join(this.tmp, 'exit-status');
    const wrapper = path.join(this.tmp, 'korimbel-wrapper');
    const quote = (s) => `'${s.replaceAll("'", "'\\''")}'`;
    fs.writeFileSync(
      wrapper,
      `#!/bin/sh\n${quote(this.program)} "$@"\necho $? > ${quote(this.status_path)}\n`,
      { mode: 0o755 },
    );
    return wrapper;
  }

  async open_session(remote) {
    await this.copy.open({ remote, program: this.wrap_program(), args: this.extra_args });
  }

  // Program and web processes first, then the driver, then the display.
  async cleanup() {
    if (this.copy) await this.copy.end();
    if (this.xvfb) await end_process(this.xvfb.pid);
    this.xvfb = null;
    fs.rmSync(this.tmp, { recursive: true, force: true });
  }
}

async function exit_status(harness, limit_ms) {
  let text = '';
  await wait_for(() => {
    try {
      text = fs.readFileSync(harness.status_path, 'utf8').trim();
    } catch {
      text = '';
    }
    return text !== '';
  }, limit_ms, 'the program\'s exit');
  return text;
}

async function root_has_content(browser) {
  await browser.waitUntil(
    () => browser.execute(() => (document.getElementById('root')?.childElementCount ?? 0) > 0),
    { timeout: STEP_TIMEOUT_MS, interval: 100, timeoutMsg: 'root element stayed empty' },
  );
}

const CASES = [
  [
    'document title is "Korimbel"',
    async (b) => {
      const title = await b.getTitle();
      check(title === 'Korimbel', `title was ${JSON.stringify(title)}`);
    },
  ],
  [
    'initial window size is 960x680',
    async (b) => {
      const { width, height } = await b.getWindowRect();
      check(width === 960 && height === 680, `window rect was ${width}x${height}`);
    },
  ],
  [
    'window cannot be made smaller than 720x520',
    async (b) => {
      // First show that the driver does resize the window, so that a refused resize cannot pass.
      await b.setWindowRect(null, null, 800, 600);
      await sleep(200);
      let rect = await b.getWindowRect();
      check(rect.width === 800 && rect.height === 600, `resize to 800x600 gave ${rect.width}x${rect.height}`);
      try {
        await b.setWindowRect(null, null, 400, 300);
      } catch {
        // a driver may refuse a size the window will not take; the read-back decides
      }
      await sleep(200);
      rect = await b.getWindowRect();
      check(rect.width >= 720 && rect.height >= 520, `window became ${rect.width}x${rect.height}`);
      check(rect.width < 800 && rect.height < 600, `window stayed ${rect.width}x${rect.height}`);
      await b.setWindowRect(null, null, 960, 680).catch(() => {});
    },
  ],
  [
    'page loads into the root element',
    async (b) => {
      await root_has_content(b);
    },
  ],
  [
    'a route path serves the page, also on reload',
    async (b) => {
      await b.url(`${ORIGIN}/history`);
      await root_has_content(b);
      let where = await b.execute(() => location.pathname);
      check(where === '/history', `pathname after navigation was ${JSON.stringify(where)}`);
      await b.refresh();
      await root_has_content(b);
      where = await b.execute(() => location.pathname);
      check(where === '/history', `pathname after reload was ${JSON.stringify(where)}`);
      check((await b.getTitle()) === 'Korimbel', 'reloaded document is not the page');
    },
  ],
  [
    'a missing file is answered with the document',
    async (b) => {
      await b.url(`${ORIGIN}/favicon.ico`);
      check((await b.getTitle()) === 'Korimbel', 'favicon.ico did not serve the document');
      const has_root = await b.execute(() => document.getElementById('root') !== null);
      check(has_root, 'favicon.ico answer has no root element');
      await b.url(`${ORIGIN}/`);
      await root_has_content(b);
    },
  ],
  [
    'an unmatched command rejects with a text naming it',
    async (b) => {
      const got = await in_page(b, (done) => {
        window.__KORIMBEL__.invoke('no_such_command', {}).then(
          (v) => done({ resolved: true, value: v === undefined ? 'undefined' : v }),
          (e) => done({ type: typeof e, text: String(e) }),
        );
      });
      check(!got.timeout, 'invoke never settled');
      check(!got.failure, got.failure);
      check(!got.resolved, `invoke resolved with ${JSON.stringify(got.value)}`);
      check(got.type === 'string', `rejected with a ${got.type}, not a text`);
      check(got.text.includes('no_such_command'), `rejection text ${JSON.stringify(got.text)}`);
    },
  ],
  [
    'a message nested too deep or too large is refused and the program goes on',
    async (b) => {
      const got = await in_page(b, (done) => {
        // Raw messages, as any script in the page could post them.
        const post = (text) =>
          window.webkit.messageHandlers.korimbel.postMessage(text).then((r) => JSON.parse(r));
        const deep = `{"kind":"invoke","cmd":"get_server_port","args":${'['.repeat(80000)}${']'.repeat(80000)}}`;
        const large = JSON.stringify({ kind: 'invoke', cmd: 'get_server_port', args: { pad: 'x'.repeat(2 << 20) } });
        const bridge = window.__KORIMBEL__;
        Promise.all([post(deep), post(large)])
          .then((answers) =>
            bridge.invoke(`no_such_${'x'.repeat(1 << 19)}`, {}).then(
              () => done({ failure: 'a long unmatched name resolved' }),
              (e) => bridge.invoke('get_server_port').then((port) => done({ answers, text: String(e), port })),
            ),
          )
          .catch((e) => done({ failure: String(e) }));
      });
      check(!got.timeout, 'never settled');
      check(!got.failure, got.failure);
      for (const a of got.answers)
        check(!a.ok && a.value === 'invalid bridge message', `answered ${JSON.stringify(a).slice(0, 200)}`);
      check(got.text.startsWith('command no_such_xxx') && got.text.length < 400,
        `not-found text of ${got.text.length} characters`);
      check(got.port === 15201, `the bridge answered ${JSON.stringify(got.port)} afterwards`);
    },
  ],
  [
    'an event emitted on a native worker thread reaches a listener',
    async (b) => {
      const got = await in_page(b, (done) => {
        const bridge = window.__KORIMBEL__;
        bridge
          .listen('e2e-ping', (e) => done({ event: e.event, payload: e.payload }))
          .then(() => bridge.invoke('__test_emit', { event: 'e2e-ping', payload: { n: 1 } }))
          .catch((e) => done({ failure: String(e) }));
      });
      check(!got.timeout, 'no event arrived');
      check(!got.failure, `bridge failed: ${got.failure}`);
      check(JSON.stringify(got.payload) === '{"n":1}', `payload was ${JSON.stringify(got.payload)}`);
    },
  ],
  [
    'unlisten stops delivery of a native event',
    async (b) => {
      const got = await in_page(b, (done) => {
        const bridge = window.__KORIMBEL__;
        let count = 0;
        // A listener that stays shows when the emission has been delivered at all.
        let delivered;
        const seen = new Promise((r) => (delivered = r));
        Promise.all([bridge.listen('e2e-unlisten', () => count++), bridge.listen('e2e-unlisten', () => delivered())])
          .then(([unlisten]) => {
            unlisten();
            return bridge.invoke('__test_emit', { event: 'e2e-unlisten', payload: null });
          })
          .then(() => seen)
          .then(() => done({ count }))
          .catch((e) => done({ failure: String(e) }));
      });
      check(!got.timeout, 'never settled');
      check(!got.failure, `bridge failed: ${got.failure}`);
      check(got.count === 0, `handler ran ${got.count} times after unlisten`);
    },
  ],
];


async function main() {
  if (process.env.KORIMBEL_E2E_PRIVATE_NET !== '1') process.exit(await rerun_in_private_network('KORIMBEL_E2E_PRIVATE_NET', 'FAIL start-up: '));
  const [program, ...extra_args] = process.argv.slice(2);
  const binary = program_or_exit(program, 'node window.test.mjs PROGRAM|BUILD_DIR [EXTRA_ARG...]');
  const harness = new Harness(binary, extra_args);
  const { stop } = on_stop(() => harness.cleanup());

  let passed = 0;
  let failed = 0;
  try {
    const { remote } = await load_webdriverio();
    await harness.start_xvfb();
    await harness.open_session(remote);
    const inherited = [
      "no process the program started holds one of the program's sockets",
      async () => {
        // The web view starts its processes when the page loads, after the server and discovery.
        const program = fs.realpathSync(harness.program);
        harness.copy.note();
        const pid = [...harness.copy.pids].find((p) => {
          try {
            return fs.readlinkSync(`/proc/${p}/exe`) === program;
          } catch {
            return false;
          }
        });
        check(pid, 'the program was not found among the driver\'s processes');
        const sockets = (p) => {
          const out = new Map();
          for (const fd of fs.readdirSync(`/proc/${p}/fd`)) {
            try {
              const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${p}/fd/${fd}`));
              if (m) out.set(m[1], fd);
            } catch {
              // closed while we looked
            }
          }
          return out;
        };
        const own = sockets(pid);
        const listening = fs.readFileSync(`/proc/${pid}/net/tcp`, 'utf8').split('\n')
          .map((l) => l.trim().split(/\s+/))
          .find((f) => f[1] === `00000000:${(15201).toString(16).toUpperCase()}` && f[3] === '0A');
        check(listening && own.has(listening[9]), "the program's own listening socket on 15201 was not found");
        const children = descendants(pid);
        check(children.length > 0, 'the program has started no process');
        const shared = [];
        for (const child of children) {
          let theirs;
          try {
            theirs = sockets(child);
          } catch {
            continue; // ended meanwhile
          }
          const name = fs.readFileSync(`/proc/${child}/comm`, 'utf8').trim();
          for (const [inode, fd] of theirs)
            if (own.has(inode)) shared.push(`${name} (${child}) fd ${fd} = program fd ${own.get(inode)}`);
        }
        check(shared.length === 0, `shared sockets: ${shared.join('; ')}`);
      },
    ];
    const last = [
      'closing the window ends the program with status 0',
      async (b) => {
        await b.closeWindow().catch(() => {});
        const status = await exit_status(harness, STEP_TIMEOUT_MS);
        check(status === '0', `exit status was ${status}`);
      },
    ];
    for (const [name, run] of [...CASES, inherited, last]) {
      try {
        await with_timeout(run(harness.copy.browser), 3 * STEP_TIMEOUT_MS, name);
        console.log(`PASS ${name}`);
        passed++;
      } catch (e) {
        console.log(`FAIL ${name}: ${e.message.split('\n')[0]}`);
        failed++;
      }
    }
  } catch (e) {
    console.log(`FAIL start-up: ${e.message.split('\n')[0]}`);
    const tail = harness.copy?.log_tail() ?? '';
    if (tail) console.log(`--- driver and program output (last lines) ---\n${tail}`);
    failed++;
  }
  console.log(`${passed} passed, ${failed} failed`);
  await stop(failed ? 1 : 0);
}

main();
