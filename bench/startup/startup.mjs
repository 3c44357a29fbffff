// The start-up benchmark's measuring side (bench/startup/run.sh prepares Wine, the installation
// and the two builds' copies, and explains what is measured). Each run: the program is started
// under Wine with QORA_SETUP_URL_FILE, the address it writes there is opened at once in headless
// chromium, whose navigation request is the page's first request; the processor time of the
// program's processes is read when the address appears; then the window is cancelled and the run
// ends only once every process of the program has gone.
//
// Usage: node startup.mjs --rounds N --prefix <wine prefix> --before <folder> --after <folder>
// (each folder, a Windows path, holds setup.exe and uninstall.exe). Prints the "startup:" lines;
// exits 1 with the reason when any run fails.
import { spawn } from 'node:child_process';
import { closeSync, existsSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, watch } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { launchChromium } from '../../web/e2e/harness.mjs';
import { openWindow, phase, windowsPath } from '../../web/programs/harness.mjs';
import { bestRatio, medianRatio, parseArguments, roundOrder } from './stats.mjs';

const ADDRESS = /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/installer\.html\?code=[0-9a-f]{32}$/;
const ADDRESS_LIMIT_MS = 60_000;
const EXIT_LIMIT_MS = 60_000;
const GONE_LIMIT_MS = 60_000;

/** Wall-clock milliseconds with a fraction, on the clock that chromium's request times use. */
const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const options = parseArguments(process.argv.slice(2));
const PROGRAMS = ['setup.exe', 'uninstall.exe'];

/**
 * The Windows programs of this prefix that are still running under one of `names` (lower case):
 * the user's processes whose environment names the prefix and whose command line starts with such
 * a program. Wine gives each Windows process a Linux process whose first argument is the program's
 * Windows path.
 */
function runningPrograms(prefix, names) {
  const found = [];
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let environ, cmdline;
    try {
      environ = readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
      cmdline = readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0');
    } catch {
      continue;  // gone meanwhile, or another user's
    }
    if (!environ.includes(`WINEPREFIX=${prefix}`)) continue;
    const program = cmdline[0].replaceAll('"', '').split(/[\\/]/).pop().toLowerCase();
    if (names.includes(program)) found.push({ pid, command: cmdline.join(' ').trim() });
  }
  return found;
}

/**
 * The processor time (milliseconds) that the running processes of the programs have used, summed
 * over their threads from the scheduler's own account (nanoseconds). Threads that have already
 * ended are not in it: up to the address the programs end none (their whole-process tick counts
 * agreed with this within the ticks' rounding when checked).
 */
function programTime() {
  let ns = 0;
  for (const { pid } of runningPrograms(options.prefix, PROGRAMS)) {
    try {
      for (const task of readdirSync(`/proc/${pid}/task`)) {
        ns += Number(readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'latin1').split(' ')[0]);
      }
    } catch {
      // a process or thread that ended meanwhile
    }
  }
  return ns / 1e6;
}

/** Waits until no process of the programs runs in the prefix; fails after the limit. */
async function untilGone(label) {
  const started = Date.now();
  for (;;) {
    const left = runningPrograms(options.prefix, PROGRAMS);
    if (left.length === 0) return;
    if (Date.now() - started > GONE_LIMIT_MS) {
      throw new Error(`${label}: still running ${GONE_LIMIT_MS / 1000} s after the window closed:\n` +
        left.map((p) => `${p.pid} ${p.command}`).join('\n'));
    }
    await sleep(20);
  }
}

/**
 * One window run of `program` (a Windows path): returns the milliseconds from its start to the
 * address written and to the page's first request.
 */
async function windowRun(browser, program, label) {
  const scratch = mkdtempSync(join(tmpdir(), 'qora-startup-'));
  const urlFile = join(scratch, 'url.txt');
  const outputFile = join(scratch, 'output.txt');
  // The window is open, empty, before the program starts: what is timed is the program, and the
  // browser's own going to the address.
  const window = await openWindow(browser, 'about:blank');
  let watcher;
  let poll;
  let child;
  try {
    let url = '';
    let addressAt = 0;
    let processTime = 0;
    const addressed = new Promise((resolve) => {
      const look = () => {
        if (url) return;
        let text = '';
        try {
          text = readFileSync(urlFile, 'utf8').trim();
        } catch {
          return;
        }
        if (!ADDRESS.test(text)) return;
        addressAt = now();
        url = text;
        processTime = programTime();
        resolve();
      };
      // The program writes the file whole and renames it into place: the folder's notice comes at
      // once; the poll is there in case a notice is missed.
      watcher = watch(scratch, look);
      poll = setInterval(look, 10);
    });

    const output = openSync(outputFile, 'w');
    const startedAt = now();
    child = spawn('wine', [program], {
      env: { ...process.env, QORA_SETUP_URL_FILE: windowsPath(urlFile) },
      stdio: ['ignore', output, output],
    });
    closeSync(output);
    const exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => resolve(signal ? signal : code));
      child.on('error', (error) => resolve(`not started: ${error.message}`));
    });
    const outputText = () => (existsSync(outputFile) ? readFileSync(outputFile, 'utf8').trim() : '');

    const first = await Promise.race([
      addressed.then(() => 'address'),
      exited.then((code) => `exit ${code}`),
      sleep(ADDRESS_LIMIT_MS).then(() => 'limit'),
    ]);
    if (first === 'limit') throw new Error(`${label}: no page address within ${ADDRESS_LIMIT_MS / 1000} s\n${outputText()}`);
    if (first !== 'address') throw new Error(`${label}: ended (${first}) before it wrote its page address\n${outputText()}`);
    watcher.close();
    clearInterval(poll);

    let firstRequest;
    const onRequest = (request) => {
      if (!firstRequest && request.url() === url) firstRequest = request;
    };
    window.on('request', onRequest);
    const response = await window.goto(url);
    window.off('request', onRequest);
    if (!firstRequest || !response) throw new Error(`${label}: the browser made no request for ${url}`);
    if (response.status() !== 200) throw new Error(`${label}: the page's first request got ${response.status()}`);
    // When chromium sent the request on its connection (its own clock is the wall clock too).
    const timing = firstRequest.timing();
    const requestAt = timing.startTime + Math.max(timing.requestStart, 0);
    if (!(processTime > 0)) throw new Error(`${label}: no processor time read for its processes at the address`);
    if (!(timing.startTime > startedAt - 1 && requestAt >= addressAt - 1)) {
      throw new Error(`${label}: the browser's request time does not follow the program's start (clocks?)`);
    }

    await phase(window, 'options');
    const closed = window.waitForEvent('close', { timeout: 10_000 }).catch(() => null);
    await window.locator('.footer').getByRole('button', { name: 'Cancel' }).click();
    const code = await Promise.race([exited, sleep(EXIT_LIMIT_MS).then(() => 'still running')]);
    if (code !== 0) throw new Error(`${label}: "Cancel" ended the run with ${code} instead of 0\n${outputText()}`);
    await closed;
    // The uninstaller's relaunched copy outlives the copy that was started; the next run must not
    // meet its single-instance guard.
    await untilGone(label);
    return { address: addressAt - startedAt, request: requestAt - startedAt, processTime };
  } finally {
    watcher?.close();
    clearInterval(poll);
    await window.context().close().catch(() => {});
    rmSync(scratch, { recursive: true, force: true });
  }
}

async function main() {
  const browser = await launchChromium();
  try {
    const sides = { before: options.before, after: options.after };
    const programPath = (side, program) => `${sides[side]}\\${program}`;
    await untilGone('before the first run');
    // One untimed run of each first: the first Windows program of a session waits for Wine's
    // desktop and services, and the first start of each file for the page cache.
    for (const program of PROGRAMS) {
      for (const side of ['before', 'after']) await windowRun(browser, programPath(side, program), `${side} ${program} (warm-up)`);
    }
    const times = Object.fromEntries(PROGRAMS.map((p) => [p, { before: [], after: [] }]));
    for (let round = 0; round < options.rounds; round++) {
      for (const program of PROGRAMS) {
        for (const side of roundOrder(round)) {
          const t = await windowRun(browser, programPath(side, program), `${side} ${program}, round ${round + 1}`);
          times[program][side].push(t);
        }
      }
    }
    for (const program of PROGRAMS) {
      const { before, after } = times[program];
      const spread = (runs) => (Math.max(...runs.map((t) => t.request)) / Math.min(...runs.map((t) => t.request))).toFixed(2);
      const ratio = (key, of = medianRatio) => of(after.map((t) => t[key]), before.map((t) => t[key])).toFixed(3);
      console.log(`startup: ${program} after/before, start to the page's first request: median ${ratio('request')},` +
        ` best ${ratio('request', bestRatio)}; to the address written: median ${ratio('address')};` +
        ` processor time up to the address: median ${ratio('processTime')} (${options.rounds} rounds;` +
        ` single runs' slowest/fastest to the request: before ${spread(before)}, after ${spread(after)})`);
    }
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(`startup: ${error.message}`);
  process.exit(1);
});
