// Harness for the window runs of the real programs: starts setup.exe or uninstall.exe under Wine
// (the project's prefix, prepared by scripts/with-wine.sh) with QORA_SETUP_URL_FILE, waits for the
// page address the program writes there, and opens it in headless chromium as the window.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export const ROOT = resolve(import.meta.dirname, '../..');
export const SETUP = join(ROOT, 'target/setup.exe');
export const UNINSTALL = join(ROOT, 'target/uninstall.exe');

/** The Windows spelling of a Linux path (Wine's drive Z: is the host's root). */
export function windowsPath(linuxPath) {
  return 'Z:' + linuxPath.replaceAll('/', '\\');
}

/**
 * Runs a Windows program to its end (reg.exe and the like) through scripts/wine-run.sh, whose
 * output file keeps Wine's background processes from holding our pipe; returns status and output.
 */
export function wine(args, env = {}) {
  const r = spawnSync('bash', [join(ROOT, 'scripts/wine-run.sh'), ...args], {
    env: { ...process.env, ...env },
    encoding: 'utf8',
  });
  return { status: r.status, out: (r.stdout ?? '') + (r.stderr ?? '') };
}

/**
 * Starts `program` with `args`; resolves once the program has written its page address.
 * Returns the address, a promise of the exit code, and the scratch folder (removed by `dispose`).
 */
export async function startWindowRun(program, args = [], { env = {}, timeoutMs = 60_000 } = {}) {
  const scratch = mkdtempSync(join(tmpdir(), 'qora-window-'));
  const urlFile = join(scratch, 'url.txt');
  const child = spawn('bash', [join(ROOT, 'scripts/wine-run.sh'), program, ...args], {
    env: { ...process.env, QORA_SETUP_URL_FILE: windowsPath(urlFile), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((res) => child.on('exit', (code) => res(code)));
  const started = Date.now();
  let done = false;
  exited.then(() => (done = true));
  // The address is read once it is whole: one line naming the entry page under its token, with the
  // browser start's one-time code.
  let url = '';
  while (!/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/installer\.html\?code=[0-9a-f]{32}$/.test(url)) {
    if (done) throw new Error(`the program ended before it wrote its address:\n${output}`);
    if (Date.now() - started > timeoutMs) {
      child.kill();
      throw new Error(`no page address within ${timeoutMs} ms:\n${output}`);
    }
    await new Promise((r) => setTimeout(r, 100));
    url = existsSync(urlFile) ? readFileSync(urlFile, 'utf8').trim() : '';
  }
  return {
    url,
    exited,
    output: () => output,
    dispose: () => rmSync(scratch, { recursive: true, force: true }),
  };
}

const RUNTIME_KEY = 'HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}';
export const UNINSTALL_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora';

/** Registers a web-view runtime for the current user, as the window road requires. */
export function registerRuntime() {
  const r = wine(['reg', 'add', RUNTIME_KEY, '/v', 'pv', '/d', '120.0.2210.91', '/f']);
  if (r.status !== 0) throw new Error(`cannot register the runtime: ${r.out}`);
}

export function removeRuntime() {
  wine(['reg', 'delete', RUNTIME_KEY, '/f']);
}

/** True when the user's uninstall entry of the application exists. */
export function installed() {
  return wine(['reg', 'query', UNINSTALL_KEY]).status === 0;
}

/** The Linux path of a path on the prefix's drive C: ("C:\\a\\b" -> ".../drive_c/a/b"). */
export function prefixPath(windowsPathText) {
  const prefix = process.env.WINEPREFIX ?? join(ROOT, 'target/wineprefix');
  return join(prefix, 'drive_c', windowsPathText.replace(/^C:\\/i, '').replaceAll('\\', '/'));
}

/** The data of a registry value under HKCU, or null when it is not there. */
export function regValue(key, name) {
  const r = wine(['reg', 'query', key, '/v', name]);
  if (r.status !== 0) return null;
  const line = r.out.split(/\r?\n/).find((l) => l.trim().startsWith(name + ' '));
  return line ? line.trim().split(/\s{2,}|\t/).slice(2).join(' ') : null;
}

/**
 * Starts a Windows program in the background (a holder of a file, a stand-in application) and
 * returns a promise of its exit code.
 */
export function startProgram(program, args = [], env = {}) {
  const child = spawn('bash', [join(ROOT, 'scripts/wine-run.sh'), program, ...args], {
    env: { ...process.env, ...env },
    stdio: 'ignore',
  });
  return new Promise((res) => child.on('exit', (code) => res(code)));
}

/** Ends every process of that executable file name in the prefix. */
export function endProgram(fileName) {
  return wine(['taskkill', '/F', '/IM', fileName]);
}

/**
 * Opens `url` in `browser` as the program's window: a 720 x 480 window opened by script, which the
 * page may close on the host's notice. The window opens empty and the browser itself then goes to
 * the address, as it does with an address it is handed (Sec-Fetch-Site: none): a navigation started
 * by another page would be refused.
 */
export async function openWindow(browser, url) {
  const opener = await browser.newPage();
  const [page] = await Promise.all([
    opener.waitForEvent('popup'),
    opener.evaluate(() => window.open('about:blank', '_blank', 'popup,width=720,height=480')),
  ]);
  await page.goto(url);
  return page;
}

/** Waits until the page shows the screen `name` ("options", "working", "done", "error"). */
export function phase(page, name, timeout = 60_000) {
  return page.waitForFunction((n) => document.querySelector('main')?.dataset.phase === n, name, { polling: 50, timeout });
}

/** The exit code of a run, or 'still running' when it has not ended within the limit. */
export function exitCode(exited, limitMs = 60_000) {
  return Promise.race([exited, new Promise((r) => setTimeout(() => r('still running'), limitMs))]);
}

/**
 * The run log's records in file order, each line parsed as one JSON object; `program` ("setup",
 * "uninstall") groups them by process in the order each started.
 */
export function readLog(linuxPath) {
  return readFileSync(linuxPath, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
}
export function processesOf(records, program) {
  const pids = records.filter((r) => r.event === 'start' && r.program === program).map((r) => r.pid);
  return pids.map((pid) => records.filter((r) => r.pid === pid));
}
/** The stages each process entered, in order; a stage entered is also left, with its duration. */
export function stagesOf(records) {
  const entered = records.filter((r) => r.event === 'stage').map((r) => r.stage);
  const left = records.filter((r) => r.event === 'stageEnd' && Number.isInteger(r.durationMs)).map((r) => r.stage);
  return { entered, left };
}
