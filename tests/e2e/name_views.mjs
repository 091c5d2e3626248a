// Names as a peer may send them, in the real window: two python-zeroconf peers announced from copy
// B's namespace, one with a host name of 252 bytes without a space (the most a name can hold), one
// with a right-to-left override in it. Home, the Test view, Results and History at the window's
// smallest size, with screenshots. Both peers point at copy B's server, so a test against the
// long name is a real one. The cases share ctx with page_views.mjs.

import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { ORIGIN, STEP_TIMEOUT_MS, sleep, wait_for, check, end_process, tail } from './lib.mjs';
import { shot, text_of, wait_text } from './page_views.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ZC_TOOL = path.join(HERE, 'zc_tool.py');
const SERVICE = '_korimbel._tcp.local.';
const PEER_WAIT_MS = 15_000;
const RUN_TEST_LIMIT_MS = 30_000;

// Three labels of 63 bytes and one of 54, with ".local": 252 bytes.
const LONG_NAME = `${['a', 'b', 'c'].map((c) => c.repeat(63)).join('.')}.${'d'.repeat(54)}.local`;
const EVIL_NAME = 'evil\u202Egnp.exe.local';
// What the page shows for it: the override written out, so the name cannot read "evilexe.png".
const EVIL_SHOWN = 'evil\\u{202E}gnp.exe.local';

const SMALLEST = [720, 520];
const DEFAULT = [960, 680];

async function window_size(b, [width, height]) {
  await b.setWindowRect(null, null, width, height);
  await wait_for(async () => (await b.execute(() => window.innerWidth)) <= width, STEP_TIMEOUT_MS, `${width} px window`, 50);
  await sleep(200);
}

// How far the page, the main area and each box of `boxes` reach past their own width, and how far
// the element `inner` of each box reaches past the box's right edge (all in px; 0 or less is inside).
function overflow(b, boxes, inner) {
  return b.execute(
    (boxes, inner) => {
      const root = document.documentElement;
      const main = document.querySelector('.main-content');
      return {
        page: root.scrollWidth - root.clientWidth,
        main: main.scrollWidth - main.clientWidth,
        boxes: Array.from(document.querySelectorAll(boxes), (box) => {
          const el = inner ? box.querySelector(inner) : box;
          return {
            text: el?.textContent?.slice(0, 24),
            box: box.scrollWidth - box.clientWidth,
            inner: el ? el.getBoundingClientRect().right - box.getBoundingClientRect().right : null,
          };
        }),
      };
    },
    boxes,
    inner,
  );
}

async function check_inside(b, what, boxes, inner) {
  const got = await overflow(b, boxes, inner);
  check(got.boxes.length > 0, `${what}: no ${boxes} on the page`);
  const out = got.boxes.filter((x) => x.box > 0 || (x.inner !== null && x.inner > 0.5));
  check(got.page <= 0 && got.main <= 0 && out.length === 0, `${what}: reaches past the window ${JSON.stringify(got)}`);
}

// Starts one zeroconf peer in copy B's namespace and waits until it has registered.
async function publish(ctx, instance, host) {
  const rec = ctx.inner.spawn_tracked([
    'ip', 'netns', 'exec', ctx.inner.ns_b, '/usr/bin/python3', ZC_TOOL, 'publish',
    '--type', SERVICE, '--instance', instance, '--host', `${host}.`, '--port', '15201',
  ]);
  ctx.name_peers.push(rec);
  await wait_for(() => rec.stdout.includes('registered') || rec.exited, STEP_TIMEOUT_MS, `zeroconf peer ${instance}`, 50);
  check(!rec.exited, `zeroconf peer ${instance} ended: ${tail(rec.stderr, 5)}`);
}

export function name_cases(ctx) {
  ctx.name_peers = [];
  return [
    [
      'page: names from the network are shown as they are, isolated, and wrap inside their card at 960 and 720 px',
      async (b) => {
        await publish(ctx, 'Korimbel-evil', EVIL_NAME);
        await publish(ctx, 'Korimbel-long', LONG_NAME);
        await b.url(`${ORIGIN}/`);
        await wait_text(b, '.peer-card .peer-name', (t) => t.includes(EVIL_SHOWN) && t.includes(LONG_NAME), 'both zeroconf peers', PEER_WAIT_MS);
        const names = await b.execute(() =>
          Array.from(document.querySelectorAll('.peer-name'), (n) => [n.children.length, n.firstElementChild?.tagName, n.textContent]),
        );
        for (const name of [EVIL_SHOWN, LONG_NAME]) {
          const row = names.find((n) => n[2] === name);
          check(row && row[0] === 1 && row[1] === 'BDI', `name ${JSON.stringify(name)} shown as ${JSON.stringify(names)}`);
        }
        await check_inside(b, 'Home at 960 px', '.peer-card', '.peer-name');
        await shot(ctx, '8-home-network-names');
        await window_size(b, SMALLEST);
        await check_inside(b, 'Home at 720 px', '.peer-card', '.peer-name');
        await shot(ctx, '8b-home-network-names-720');
        // Something wider than the main area gives it a horizontal bar: as thin as the vertical one.
        const bar = await b.execute(() => {
          const main = document.querySelector('.main-content');
          const wide = document.createElement('div');
          wide.style.width = '5000px';
          wide.style.height = '1px';
          main.appendChild(wide);
          const height = main.offsetHeight - main.clientHeight;
          const across = main.offsetWidth - main.clientWidth;
          wide.remove();
          return { height, across };
        });
        check(bar.height === 6, `horizontal scrollbar of .main-content is ${bar.height} px high (vertical: ${bar.across} px)`);
      },
    ],
    [
      'page: a 252-byte name stays inside the Test view, Results and History at 720 px',
      async (b) => {
        try {
          await b.$('//button[normalize-space()="5s"]').then((el) => el.click());
          await wait_text(b, '.dur-btn.active', (t) => JSON.stringify(t) === '["5s"]', '5s chosen');
          const cards = await b.$$('.peer-card');
          let start = null;
          for (const card of cards) {
            if ((await (await card.$('.peer-name')).getText()).replace(/\s/g, '') === LONG_NAME) start = await card.$('button');
          }
          check(start, 'no card of the long name');
          await start.click();
          await wait_text(b, '.test-target h2', LONG_NAME, 'Test view of the long name');
          await check_inside(b, 'Test view at 720 px', '.test-target h2');
          await check_inside(b, 'Test view at 720 px', '.test-page');
          await shot(ctx, '9-test-long-name-720');

          await wait_for(async () => (await b.execute(() => location.pathname)) === '/results', RUN_TEST_LIMIT_MS, 'Results view', 200);
          const peer_cell = (await text_of(b, '.detail-row > :last-child'))[2];
          check(peer_cell === LONG_NAME, `Results peer row ${JSON.stringify(peer_cell)}`);
          await check_inside(b, 'Results at 720 px', '.detail-row', ':last-child');
          await b.execute(() => document.querySelector('.detail-card').scrollIntoView());
          await sleep(200);
          await shot(ctx, '10-results-long-name-720');

          await b.$('.action-row .btn-secondary').then((el) => el.click());
          await wait_for(async () => (await b.execute(() => document.querySelectorAll('.table-chunk [role=row]').length)) > 0, STEP_TIMEOUT_MS, 'History rows', 100);
          await sleep(200);
          await shot(ctx, '11-history-long-name-720');
        } finally {
          await window_size(b, DEFAULT).catch(() => {});
          // Their goodbyes take the two cards off again.
          for (const rec of ctx.name_peers.splice(0)) await end_process(rec.pid, 'SIGTERM');
        }
      },
    ],
  ];
}
