// A made-up back end for previewing the pages in a browser (?demo=install, update, same,
// older, uninstall; patch and wrongbase for an update setup over its own version and over
// another; plus modifiers such as passive, running, folder, error, launchfail).
// Only the preview build contains it.
import type { SetupApi, SetupState } from './types';

declare global {
  interface Window {
    setupDemo?: DemoLog;
  }
}

export interface DemoCall {
  cmd: string;
  args: unknown;
  at: number;
}

export interface DemoLog {
  flags: string[];
  calls: DemoCall[];
  exited: boolean;
}

const FILES: [string, number][] = [
  ['QORA.exe', 18_874_368],
  ['uninstall.exe', 1_572_864],
  ['resources/app.pak', 24_117_248],
  ['resources/themes/nocturne.json', 18_432],
  ['tools/savekeeper.exe', 9_437_184],
  ['tools/NOTICES.txt', 96_256],
  ['extension/chromium/background.js', 412_672],
  ['extension/icons/32.png', 1_536],
  ['extension/firefox/extension.xpi', 5_242_880],
];

const TOTAL = FILES.reduce((s, [, n]) => s + n, 0);

const EXTENSION_URL = 'https://chromewebstore.google.com/detail/qora-passwords/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa';

export function demoState(flags: string[]): SetupState {
  const has = (f: string) => flags.includes(f);
  const uninstall = has('uninstall');
  const updateSetup = has('patch') || has('wrongbase');
  const installedVersion = has('update') || has('patch') ? '9.0.2' : has('wrongbase') ? '8.4.0'
    : has('same') ? 'v9.1.0' : has('older') ? '9.1.0' : uninstall ? '9.1.0' : null;
  const dir = 'C:\\Users\\Ada\\AppData\\Local\\Nordvale\\Velmora';
  return {
    mode: uninstall ? 'uninstall' : 'install',
    product: 'QORA',
    version: has('older') ? '9.1.0-beta.2' : '9.1.0',
    installed: installedVersion ? { version: installedVersion, dir } : null,
    dir,
    size: uninstall ? 61_237_452 : TOTAL,
    shortcuts: uninstall
      ? { desktop: false, startMenu: false, startup: false, startMinimized: true }
      : { desktop: true, startMenu: true, startup: has('startup'), startMinimized: true },
    passive: has('passive'),
    ready: !has('notready'),
    extensionUrl: uninstall ? null : EXTENSION_URL,
    updateFrom: updateSetup ? '9.0.2' : null,
    fullSetupUrl: updateSetup ? 'https://downloads.example.com/qora/QORA-Setup-9.1.0.exe' : null,
  };
}

/** The preview back end; its calls are recorded in `log` so that a test can follow the flow. */
export function demoApi(flags: string[], log: DemoLog, paceMs = 1): SetupApi {
  const has = (f: string) => flags.includes(f);
  const state = demoState(flags);
  let busy = false;
  let runs = 0;
  const record = (cmd: string, args: unknown = {}) => log.calls.push({ cmd, args, at: performance.now() });
  const tick = (ms: number) => new Promise<void>((r) => setTimeout(r, ms * paceMs));
  const hold = () => new Promise<never>(() => {});

  async function simulate(onEvent: (message: unknown) => void, uninstall: boolean, removeData: boolean) {
    const stage = (s: string) => onEvent({ event: 'stage', data: { stage: s } });
    stage('closingApp');
    await tick(350);
    stage('preparing');
    await tick(300);
    if (uninstall) {
      stage('shortcuts');
      await tick(300);
      stage('removingFiles');
    } else {
      stage('copying');
    }
    let done = 0;
    for (const [i, [file, size]] of FILES.entries()) {
      if (has('hold') && file === 'tools/NOTICES.txt') return hold();
      done += uninstall ? 1 : size;
      onEvent({ event: 'files', data: { done, total: uninstall ? FILES.length : TOTAL, file } });
      await tick(uninstall ? 90 : 140);
    }
    if (!uninstall) onEvent({ event: 'files', data: { done: TOTAL, total: TOTAL, file: '' } });
    if (has('error') && (!has('once') || runs === 1)) {
      throw 'Could not replace QORA.exe: The process cannot access the file because it is being used by another process. (os error 32)';
    }
    stage('registering');
    await tick(300);
    if (!uninstall) {
      stage('shortcuts');
      await tick(300);
    } else if (removeData) {
      stage('removingData');
      await tick(400);
    }
    stage('finishing');
    await tick(300);
  }

  async function guarded<T>(body: () => Promise<T>): Promise<T> {
    if (busy) throw 'Setup is already working.';
    busy = true;
    runs++;
    try {
      return await body();
    } finally {
      busy = false;
    }
  }

  return {
    async windowInfo() {
      record('window_info');
      return { appWindow: has('appwindow'), tab: has('tab'), run: null };
    },
    async state() {
      record('setup_state');
      await tick(250);
      if (has('stateerror')) throw new Error('The setup state could not be read.');
      return structuredClone(state);
    },
    async checkFolder(dir) {
      record('setup_check_folder', { dir });
      await tick(60);
      if (has('folder')) throw 'Choose a full folder path, not a drive root.';
      return null;
    },
    async running(dir) {
      record('setup_running', { dir });
      await tick(60);
      return has('running') ? ['QORA.exe', 'savekeeper.exe'] : [];
    },
    install(request, onEvent) {
      record('setup_install', { request });
      if (state.mode === 'uninstall') return Promise.reject('This is the uninstaller.');
      return guarded(async () => {
        await simulate(onEvent, false, false);
        const warnings = has('warnings')
          ? ['The desktop shortcut could not be created: Access is denied. (os error 5)']
          : [];
        return { dir: state.dir, warnings };
      });
    },
    uninstall(request, onEvent) {
      record('setup_uninstall', { request });
      if (state.mode === 'install') return Promise.reject('This is the installer.');
      return guarded(async () => {
        await simulate(onEvent, true, request.removeData);
        return null;
      });
    },
    attach() {
      record('window_attach');
      return Promise.reject('No run is in progress.');
    },
    async launch() {
      record('setup_launch');
      await tick(200);
      if (has('launchfail') && log.calls.filter((c) => c.cmd === 'setup_launch').length === 1) {
        throw 'The app could not be started: The system cannot find the file specified. (os error 2)';
      }
      return null;
    },
    async openExtension() {
      record('setup_open_extension');
      return null;
    },
    async exit() {
      record('setup_exit');
      if (!busy) {
        log.exited = true;
        document.documentElement.dataset.exited = 'true';
      }
      return null;
    },
    async show() {
      record('window_show');
    },
    async minimize() {
      record('window_minimize');
    },
    async startDragging() {
      record('window_start_dragging');
    },
    onLost() {},
    onCloseRequest() {},
  };
}

/** The preview back end for a page address with ?demo=flags[&pace=factor], or null without one. */
export function previewApi(params: URLSearchParams): SetupApi | null {
  const demo = params.get('demo');
  if (!demo) return null;
  const log: DemoLog = { flags: demo.split(',').map((f) => f.trim().toLowerCase()), calls: [], exited: false };
  window.setupDemo = log;
  const pace = Number(params.get('pace') ?? '1');
  return demoApi(log.flags, log, Number.isFinite(pace) && pace >= 0 ? pace : 1);
}
