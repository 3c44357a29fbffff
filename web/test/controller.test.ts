import { describe, expect, it } from 'vitest';
import { SetupController } from '../src/controller';
import type { ProgressEvent, SetupApi, SetupState } from '../src/types';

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
  ...p,
});

/** A fake back end that records every call; behaviour per command can be overridden. */
function fakeApi(state: SetupState, over: Partial<SetupApi> = {}) {
  const calls: string[] = [];
  const rec = <T>(name: string, value: T) => async () => {
    calls.push(name);
    return value;
  };
  const api: SetupApi = {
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
  };
  for (const [k, f] of Object.entries(over)) {
    (api as unknown as Record<string, unknown>)[k] = async (...a: unknown[]) => {
      calls.push(k);
      return (f as (...x: unknown[]) => unknown)(...a);
    };
  }
  return { api, calls };
}

function controller(api: SetupApi | null) {
  const waits: number[] = [];
  const c = new SetupController({ connect: async () => api, wait: async (ms) => { waits.push(ms); } });
  return { c, waits };
}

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
    expect(passive.calls).toEqual(['state', 'checkFolder', 'running', 'install', 'launch', 'exit']);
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

  it('feeds progress events into stage and file progress, and a failed run into the error screen', async () => {
    const seen: ProgressEvent[] = [];
    const { api } = fakeApi(baseState(), {
      install: (_r: unknown, on: (e: ProgressEvent) => void) => {
        const e: ProgressEvent = { event: 'files', data: { done: 1, total: 2, file: 'x' } };
        on({ event: 'stage', data: { stage: 'copying' } });
        on(e);
        seen.push(e);
        return Promise.reject('Could not write QORA.exe.');
      },
    } as Partial<SetupApi>);
    const { c } = controller(api);
    await c.load();
    await c.start();
    expect(c.v.stage).toBe('copying');
    expect(c.v.fileProgress).toEqual(seen[0].data);
    expect([c.v.phase, c.v.errorText]).toEqual(['error', 'Could not write QORA.exe.']);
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
});
