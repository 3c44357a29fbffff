import { describe, expect, it } from 'vitest';
import { LOST_TEXT } from '../src/bridge';
import { SetupController } from '../src/controller';
import { BAD_STATE_TEXT } from '../src/records';
import type { ProgressEvent, SetupApi, SetupState, WindowInfo } from '../src/types';

const baseState = (p: Partial<SetupState> = {}): SetupState => ({
  mode: 'install',
  product: 'QORA',
  version: '9.1.0',
  installed: null,
  dir: 'C:\\Q',
  size: 10,
  shortcuts: { desktop: false, startMenu: true, startup: true, startMinimized: false },
  passive: false,
  ready: true,
  extensionUrl: 'https://store.example/qora',
  updateFrom: null,
  fullSetupUrl: null,
  ...p,
});

/** A fake back end that records every call; behaviour per command can be overridden. */
/** Overrides may answer with a plain value or a promise; the fake records the call either way. */
type Overrides = { [K in keyof SetupApi]?: (...args: any[]) => unknown };

function fakeApi(state: unknown, over: Overrides = {}, info: WindowInfo = { appWindow: false, tab: false, run: null }) {
  const calls: string[] = [];
  const host = { lost: () => {}, close: () => {} };
  const rec = <T>(name: string, value: T) => async () => {
    calls.push(name);
    return value;
  };
  const api: SetupApi = {
    windowInfo: rec('windowInfo', info),
    state: rec('state', state),
    checkFolder: rec('checkFolder', null),
    running: rec('running', [] as string[]),
    install: async (_r, onEvent) => {
      calls.push('install');
      onEvent({ event: 'stage', data: { stage: 'copying' } });
      onEvent({ event: 'files', data: { done: 5, total: 10, file: 'a' } });
      return { dir: 'C:\\Q', warnings: [] };
    },
    uninstall: rec('uninstall', null),
    launch: rec('launch', null),
    openExtension: rec('openExtension', null),
    exit: rec('exit', null),
    show: rec('show', undefined),
    minimize: rec('minimize', undefined),
    startDragging: rec('startDragging', undefined),
    attach: () => Promise.reject('No run is in progress.'),
    onLost: (fn) => { host.lost = fn; },
    onCloseRequest: (fn) => { host.close = fn; },
  };
  for (const [k, f] of Object.entries(over)) {
    (api as unknown as Record<string, unknown>)[k] = async (...a: unknown[]) => {
      calls.push(k);
      return (f as (...x: unknown[]) => unknown)(...a);
    };
  }
  const appCalls = () => calls.filter((n) => n !== 'windowInfo');
  return { api, calls, host, appCalls };
}

function controller(api: SetupApi | null) {
  const waits: number[] = [];
  const window = { fits: 0, closes: 0 };
  const c = new SetupController({
    connect: async () => api,
    wait: async (ms) => { waits.push(ms); },
    fitWindow: () => { window.fits++; },
    closeWindow: () => { window.closes++; },
  });
  return { c, waits, window };
}

const escape = { key: 'Escape', target: null, preventDefault() {} } as unknown as KeyboardEvent;

describe('SetupController', () => {
  it('takes the report\'s choices and turns the extension on only for a fresh install with a store page', async () => {
    for (const [installed, url, want] of [
      [null, 'u', true], [{ version: '9.0.0', dir: 'C:\\Q' }, 'u', false], [null, null, false],
    ] as const) {
      const { api } = fakeApi(baseState({ installed, extensionUrl: url }));
      const { c } = controller(api);
      await c.load();
      expect(c.v.phase).toBe('options');
      expect([c.v.desktop, c.v.startMenu, c.v.startup, c.v.startMinimized]).toEqual([false, true, true, false]);
      expect(c.v.extension).toBe(want);
    }
  });

  // An update setup from 9.0.2 over 8.4.0: Start and Enter must not run it, but a passive run (its
  // starter reads the exit code) must; over its own version it runs as any install does.
  it('does not start an update that cannot apply, except in a passive run', async () => {
    const update = (installed: string, passive = false) => baseState({
      installed: { version: installed, dir: 'C:\\Q' }, updateFrom: '9.0.2', passive,
      fullSetupUrl: 'https://dl.test/QORA-Setup-9.1.0.exe',
    });
    const refused = fakeApi(update('8.4.0'));
    const { c } = controller(refused.api);
    await c.load();
    expect([c.kind, c.v.phase, c.v.extension]).toEqual(['wrongBase', 'options', false]);
    await c.start();
    c.onKey({ key: 'Enter', target: null, preventDefault() {} } as unknown as KeyboardEvent);
    await Promise.resolve();
    expect(refused.appCalls()).toEqual(['state']);
    expect(c.v.phase).toBe('options');

    const passive = fakeApi(update('8.4.0', true), {
      install: () => Promise.reject('This update does not apply: the installed version is 8.4.0; this update is for version 9.0.2.'),
    });
    const p = controller(passive.api).c;
    await p.load();
    expect(passive.appCalls()).toEqual(['state', 'checkFolder', 'running', 'install']);
    expect([p.v.phase, p.v.errorText]).toEqual(['error', 'This update does not apply: the installed version is 8.4.0; this update is for version 9.0.2.']);

    const applies = fakeApi(update('9.0.2'));
    const a = controller(applies.api).c;
    await a.load();
    a.toggle('openWhenFinished');
    await a.start();
    expect([a.kind, a.v.phase, a.v.extension]).toEqual(['patch', 'done', false]);
    expect(applies.appCalls()).toContain('install');
  });

  it('shows the unavailable screen without a back end or payload, and the error screen when the report fails', async () => {
    const none = controller(null).c;
    await none.load();
    expect(none.v.phase).toBe('unavailable');
    const notReady = controller(fakeApi(baseState({ ready: false })).api).c;
    await notReady.load();
    expect(notReady.v.phase).toBe('unavailable');
    const { api, calls } = fakeApi(baseState(), { state: () => Promise.reject(new Error('Context is gone.')) });
    const failing = controller(api).c;
    await failing.load();
    expect([failing.v.phase, failing.v.errorText]).toEqual(['error', 'Context is gone.']);
    await failing.tryAgain();
    expect(calls.filter((n) => n === 'state')).toHaveLength(2);
  });

  // Two Starts while the folder check is pending (a double click) must not send two installs.
  it('starts one run when Start is pressed twice during the checks', async () => {
    let release!: () => void;
    const gate = new Promise<null>((r) => { release = () => r(null); });
    const { api, calls } = fakeApi(baseState(), { checkFolder: () => gate });
    const { c } = controller(api);
    await c.load();
    c.toggle('openWhenFinished');
    const first = c.start();
    const second = c.start();
    release();
    await Promise.all([first, second]);
    expect(calls.filter((n) => n === 'install')).toHaveLength(1);
    expect(c.v.phase).toBe('done');
  });

  it('opens the running dialog in an interactive install, and runs on through it in a passive one', async () => {
    const names = ['QORA.exe'];
    const interactive = fakeApi(baseState(), { running: () => names });
    const a = controller(interactive.api).c;
    await a.load();
    await a.start();
    expect(a.v.runningNames).toEqual(names);
    expect(interactive.calls).not.toContain('install');

    const passive = fakeApi(baseState({ passive: true }), { running: () => names });
    const b = controller(passive.api);
    await b.c.load();
    expect(passive.calls).toEqual(['windowInfo', 'state', 'checkFolder', 'running', 'install', 'launch', 'exit']);
    expect(b.waits).toEqual([700, 500]);
  });

  it('keeps a failed passive launch on the done screen, and Finish retries launch and exit', async () => {
    let launches = 0;
    const { api, calls } = fakeApi(baseState({ passive: true }), {
      launch: () => (++launches === 1 ? Promise.reject('The app could not be started: gone (os error 2)') : null),
    });
    const { c, waits } = controller(api);
    await c.load();
    expect(c.v.phase).toBe('done');
    expect(c.v.launchError).toBe('The app could not be started: gone (os error 2)');
    expect(c.v.finishing).toBe(false);
    expect(calls).not.toContain('exit');
    expect(waits).toEqual([700]);
    await c.finish();
    expect(calls.slice(-2)).toEqual(['launch', 'exit']);
    expect(calls).not.toContain('openExtension');
  });

  // A failed run whose folder check now fails must not leave the user on the error screen with nothing to do.
  it('goes back to the options screen with the folder error when "Try again" fails the folder check', async () => {
    let checks = 0;
    const { api } = fakeApi(baseState(), {
      checkFolder: () => (++checks > 1 ? Promise.reject('The folder is gone.') : null),
      install: () => Promise.reject('Could not write QORA.exe.'),
    });
    const { c } = controller(api);
    await c.load();
    await c.start();
    expect(c.v.phase).toBe('error');
    await c.tryAgain();
    expect([c.v.phase, c.v.folderError]).toEqual(['options', 'The folder is gone.']);
  });

  it('feeds progress events into stage and file progress, and a failed run into the error screen', async () => {
    const { api } = fakeApi(baseState(), {
      install: (_r: unknown, on: (e: unknown) => void) => {
        on({ event: 'stage', data: { stage: 'registering' } });
        on('{"event":"stage","data":{"stage":"copying"}}');
        on({ event: 'files', data: { done: 1, total: 2 } });
        on({ event: 'stage', data: {} });
        return Promise.reject({ code: 5 });
      },
    });
    const { c } = controller(api);
    await c.load();
    await c.start();
    expect(c.v.stage).toBe('copying');
    expect(c.v.fileProgress).toEqual({ done: 1, total: 2, file: '' });
    expect([c.v.phase, c.v.errorText]).toEqual(['error', 'The setup gave no reason.']);
  });

  // A damaged report must end on the error screen, not in a spinner that never stops.
  it.each([
    ['no report', null],
    ['a report without its shortcuts', { ...baseState(), shortcuts: undefined }],
  ])('shows the error screen for %s', async (_name, report) => {
    const { c } = controller(fakeApi(report).api);
    await c.load();
    expect([c.v.phase, c.v.errorText, c.v.state]).toEqual(['error', BAD_STATE_TEXT, null]);
  });

  // Each row would catch a page that starts a second run beside the one it should follow, or loses a choice.
  it.each([
    {
      name: 'an install, opening the app when finished',
      state: baseState(),
      request: { desktop: true, startMenu: false, startup: true, startMinimized: false, launch: true, extension: false },
      reply: { dir: 'C:\\Q', warnings: ['w'] },
      want: { desktop: true, startMenu: false, startup: true, startMinimized: false, openWhenFinished: true, extension: false },
      after: ['launch', 'exit'],
    },
    {
      name: 'an install whose request lacks the page\'s members',
      state: baseState(),
      request: { desktop: true, startMenu: true, startup: false, startMinimized: true },
      reply: { dir: 'C:\\Q', warnings: [] },
      want: { openWhenFinished: true, extension: true },
      after: ['launch', 'openExtension', 'exit'],
    },
    {
      name: 'an install, staying on the done screen',
      state: baseState(),
      request: { desktop: false, startMenu: false, startup: false, startMinimized: true, launch: false, extension: true },
      reply: { dir: 'C:\\Q', warnings: [] },
      want: { openWhenFinished: false, extension: true },
      after: [],
    },
    {
      name: 'a passive install',
      state: baseState({ passive: true }),
      request: { desktop: true, startMenu: true, startup: false, startMinimized: true, launch: true },
      reply: { dir: 'C:\\Q', warnings: [] },
      want: {},
      after: ['launch', 'exit'],
    },
    {
      name: 'an uninstall that removes data',
      state: baseState({ mode: 'uninstall', extensionUrl: null }),
      request: { removeData: true },
      reply: null,
      want: { removeData: true },
      after: [],
    },
  ])('re-attaches to $name', async ({ state, request, reply, want, after }) => {
    const { api, appCalls } = fakeApi(state, {
      attach: (on: (e: unknown) => void) => {
        on({ event: 'stage', data: { stage: 'copying' } });
        on({ event: 'files', data: { done: 3, total: 4, file: 'a/b' } });
        return reply;
      },
    }, { appWindow: false, tab: false, run: { request, finished: false } });
    const { c } = controller(api);
    await c.load();
    expect(appCalls()).toEqual(['state', 'attach', ...after]);
    expect(c.v).toMatchObject({ ...want, phase: 'done', stage: 'copying', fileProgress: { done: 3, total: 4, file: 'a/b' } });
  });

  it('shows a followed run that failed on the error screen', async () => {
    const { api } = fakeApi(baseState(), { attach: () => Promise.reject('Could not write QORA.exe.') },
      { appWindow: false, tab: false, run: { request: {}, finished: true } });
    const { c } = controller(api);
    await c.load();
    expect([c.v.phase, c.v.errorText]).toEqual(['error', 'Could not write QORA.exe.']);
  });

  // Without this the page would go on showing a screen whose buttons can no longer do anything.
  it('says at once that the connection is lost, and then only closes its window', async () => {
    const { api, host, calls } = fakeApi(baseState());
    const { c, window } = controller(api);
    await c.load();
    host.lost();
    expect(c.v).toMatchObject({ phase: 'error', errorText: LOST_TEXT, connectionLost: true });
    await c.tryAgain();
    expect(c.v.phase).toBe('error');
    c.leave();
    expect(window.closes).toBe(1);
    expect(calls).not.toContain('exit');
  });

  it('takes a lost connection after setup_exit as the window going, not as a failure', async () => {
    const { api, host } = fakeApi(baseState());
    const { c } = controller(api);
    await c.load();
    await c.start();
    expect(c.v.phase).toBe('done');
    host.lost();
    expect(c.v.phase).toBe('done');
  });

  it('closes its window when the host asks', async () => {
    const { api, host } = fakeApi(baseState());
    const { c, window } = controller(api);
    await c.load();
    host.close();
    expect(window.closes).toBe(1);
  });

  // The window is fitted once: a second fit after "Try again" would grow it twice.
  it('fits an app window once, and a plain window never', async () => {
    for (const appWindow of [true, false]) {
      let reports = 0;
      const { api } = fakeApi(baseState(), { state: () => (++reports === 1 ? Promise.reject('busy') : baseState()) },
        { appWindow, tab: false, run: null });
      const { c, window } = controller(api);
      await c.load();
      await c.tryAgain();
      expect([c.v.phase, c.v.appWindow, window.fits]).toEqual(['options', appWindow, appWindow ? 1 : 0]);
    }
  });

  it('leaves only while not working', async () => {
    let finishRun!: () => void;
    const { api, calls } = fakeApi(baseState({ mode: 'uninstall', extensionUrl: null }), {
      uninstall: () => new Promise((r) => { finishRun = () => r(null); }),
    });
    const { c } = controller(api);
    await c.load();
    const run = c.start();
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(c.v.phase).toBe('working');
    c.leave();
    expect(calls).not.toContain('exit');
    finishRun();
    await run;
    expect(c.v.phase).toBe('done');
    c.leave();
    expect(calls).toContain('exit');
  });

  // A tab cannot close itself: without the notice the page would stay on a screen whose buttons do nothing.
  it('in a tab, ends the setup on Close, Cancel or Escape and then says the tab can be closed', async () => {
    const tab: WindowInfo = { appWindow: false, tab: true, run: null };
    for (const how of ['close', 'escape', 'finish', 'host'] as const) {
      const { api, calls, host } = fakeApi(baseState(), {}, tab);
      const { c, window } = controller(api);
      await c.load();
      expect([c.v.phase, c.v.tab]).toEqual(['options', true]);
      if (how === 'close') c.leave();
      if (how === 'escape') c.onKey(escape);
      if (how === 'finish') {
        c.toggle('openWhenFinished');
        await c.start();
        expect(c.v.phase).toBe('done');
        await c.finish();
      }
      if (how === 'host') host.close();
      await new Promise((r) => setTimeout(r, 0));
      expect(c.v.phase, how).toBe('ended');
      expect(calls.includes('exit'), how).toBe(how !== 'host');
      // Closing once more only tries to close the tab; nothing is asked of the host again.
      const exits = calls.filter((n) => n === 'exit').length;
      c.leave();
      expect(calls.filter((n) => n === 'exit').length, how).toBe(exits);
      expect(window.closes, how).toBeGreaterThan(0);
    }
  });

  it('in a tab, neither ends the setup nor shows the notice while a run is working', async () => {
    let finishRun!: () => void;
    const { api, calls } = fakeApi(baseState({ mode: 'uninstall', extensionUrl: null }), {
      uninstall: () => new Promise((r) => { finishRun = () => r(null); }),
    }, { appWindow: false, tab: true, run: null });
    const { c } = controller(api);
    await c.load();
    const run = c.start();
    await new Promise((r) => setTimeout(r, 0));
    expect(c.v.phase).toBe('working');
    c.leave();
    c.onKey(escape);
    await new Promise((r) => setTimeout(r, 0));
    expect(c.v.phase).toBe('working');
    expect(calls).not.toContain('exit');
    finishRun();
    await run;
    c.leave();
    await new Promise((r) => setTimeout(r, 0));
    expect(c.v.phase).toBe('ended');
  });

  it('outside a tab, ends without the notice', async () => {
    const { api } = fakeApi(baseState());
    const { c, window } = controller(api);
    await c.load();
    c.leave();
    await new Promise((r) => setTimeout(r, 0));
    expect(c.v.phase).toBe('options');
    expect(window.closes).toBe(0);
  });
});
