// Does driving the web view through WebDriver make its frames dearer? The page bench can only
// measure the program under an automation session, so this draws the same kind of load (two
// stroked cubic paths of N points, rescaled each frame as a categorical axis does when a point is
// added) in WebKitGTK's MiniBrowser twice: opened plainly, and opened by WebKitWebDriver. Prints
// the frame time (animation frame to the end of its rendering update) at 100, 600 and 1,200 points
// for both. Loopback only; every wait is bounded.
//
//   node bench/webdriver_check.mjs [--width PX] [--noisy] [--rounds N]
import http from 'node:http';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { start_xvfb, program_env, start_driver, open_session, load_webdriverio, sleep, end_process, descendants, with_timeout } from '../tests/e2e/lib.mjs';

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const arg = (name) => process.argv.indexOf(name);
const width = arg('--width') > 0 ? Number(process.argv[arg('--width') + 1]) : 590;
const rounds = arg('--rounds') > 0 ? Number(process.argv[arg('--rounds') + 1]) : 2;
const noisy = arg('--noisy') > 0;

function page(width, noisy) {
  return `<!doctype html><html><body style="margin:0;background:#1a1a1a"><svg id=s width=${width + 20} height=240></svg><script>
const svg = document.getElementById('s');
const line = (colour) => {
  const p = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  p.setAttribute('fill', 'none'); p.setAttribute('stroke', colour); p.setAttribute('stroke-width', '2');
  svg.appendChild(p); return p;
};
const up = line('#f97316'), down = line('#22c55e');
const y = (i, k) => ${noisy} ? 120 + 100 * (Math.random() - 0.5) : 120 + 80 * Math.sin(i * 0.3 + k * 0.01);
function d(count, slots, first) {
  const w = ${width} / slots; let out = '';
  for (let i = 0; i < count; i++) {
    const x = (first + i) * w, v = y(i, slots);
    if (i === 0) out += 'M' + x.toFixed(3) + ',' + v.toFixed(3);
    else out += 'C' + (x - w * 2 / 3).toFixed(3) + ',' + v.toFixed(3) + ',' + (x - w / 3).toFixed(3) + ',' + v.toFixed(3) + ',' + x.toFixed(3) + ',' + v.toFixed(3);
  }
  return out;
}
const frame = () => new Promise((done) => requestAnimationFrame(() => {
  const t = performance.now(); const ch = new MessageChannel();
  ch.port1.onmessage = () => done(performance.now() - t); ch.port2.postMessage(0);
}));
(async () => {
  const out = {};
  for (const n of [100, 600, 1200]) {
    const spans = [];
    for (let k = 0; k < 40; k++) {
      const slots = n + k, half = slots >> 1;
      up.setAttribute('d', d(half, slots, 0)); down.setAttribute('d', d(slots - half, slots, half));
      spans.push(await frame());
      await new Promise((r) => setTimeout(r, 30));
    }
    spans.sort((a, b) => a - b);
    out[n] = { median: spans[19], p95: spans[37], max: spans[39] };
  }
  fetch('/figures', { method: 'POST', body: JSON.stringify(out) });
})();
</script></body></html>`;
}

let figures;
const server = http.createServer((req, res) => {
  if (req.method === 'POST') {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => { figures = JSON.parse(body); res.end(); });
    return;
  }
  res.setHeader('content-type', 'text/html');
  res.end(page(width, noisy));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const url = `http://127.0.0.1:${server.address().port}/`;
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'korimbel-wdcheck-'));
const { proc: xvfb, display } = await start_xvfb(root);
const env = program_env(display, root);
const take = async () => {
  for (let i = 0; i < 600 && !figures; i++) await sleep(100);
  const f = figures; figures = undefined;
  if (!f) throw new Error('the page sent no figures within 60 s');
  return f;
};
const show = (what, f) => console.log(`${what}: ` + [100, 600, 1200].map((n) => `${n} points median ${Math.round(f[n].median)} / p95 ${Math.round(f[n].p95)} / max ${Math.round(f[n].max)} ms`).join('; '));
console.log(`two lines, ${width}px wide, ${noisy ? 'noisy' : 'smooth'} values; load average ${os.loadavg().map((v) => v.toFixed(1)).join(' ')}`);
try {
  for (let r = 0; r < rounds; r++) {
    const plain = spawn(MINIBROWSER, [url], { env, stdio: 'ignore' });
    try {
      show('plain    ', await take());
    } finally {
      for (const pid of descendants(plain.pid)) await end_process(pid);
      await end_process(plain.pid);
    }
    const { proc: driver, port } = await start_driver({ env, log_path: path.join(root, 'driver.log') });
    try {
      const browser = await open_session({ remote: (await load_webdriverio()).remote, port, program: MINIBROWSER });
      await browser.url(url);
      show('WebDriver', await take());
      await with_timeout(browser.deleteSession(), 10_000, 'session end').catch(() => {});
    } finally {
      for (const pid of descendants(driver.pid)) await end_process(pid);
      await end_process(driver.pid);
    }
  }
} finally {
  await end_process(xvfb.pid);
  server.close();
}
