// The page's values and its flows: load, Start, Run, Finish, Auto-finish and leaving.
import { LOST_TEXT } from './bridge';
import { BAD_STATE_TEXT, readProgress, readState } from './records';
import { installKind, offersAction } from './rules';
import { failureText, type FileProgress, type RunInfo, type SetupApi, type SetupStage, type SetupState } from './types';

/** 'ended': the setup has ended in a browser tab, which only the user can close. */
export type Phase = 'loading' | 'unavailable' | 'options' | 'working' | 'done' | 'error' | 'ended';

export interface Values {
  api: SetupApi | null;
  state: SetupState | null;
  phase: Phase;
  folder: string;
  desktop: boolean;
  startMenu: boolean;
  startup: boolean;
  startMinimized: boolean;
  openWhenFinished: boolean;
  extension: boolean;
  removeData: boolean;
  folderError: string | null;
  launchError: string | null;
  warnings: string[];
  finishing: boolean;
  runningNames: string[] | null;
  appOpen: boolean;
  stage: SetupStage | string;
  fileProgress: FileProgress;
  errorText: string;
  installedDir: string;
  /** Shown in a browser's app window: the browser draws the title bar, so the page draws none. */
  appWindow: boolean;
  /** Shown in a tab of the user's browser: no minimize, no dragging, and a notice once the setup has ended. */
  tab: boolean;
  /** The socket to the host closed: nothing more can be asked of it. */
  connectionLost: boolean;
}

export const initialValues = (): Values => ({
  api: null,
  state: null,
  phase: 'loading',
  folder: '',
  desktop: true,
  startMenu: true,
  startup: false,
  startMinimized: true,
  openWhenFinished: true,
  extension: false,
  removeData: false,
  folderError: null,
  launchError: null,
  warnings: [],
  finishing: false,
  runningNames: null,
  appOpen: false,
  stage: 'preparing',
  fileProgress: { done: 0, total: 0, file: '' },
  errorText: '',
  installedDir: '',
  appWindow: false,
  tab: false,
  connectionLost: false,
});

export type Choice = 'desktop' | 'startMenu' | 'startup' | 'startMinimized' | 'openWhenFinished' | 'extension' | 'removeData';
const KEPT_CHOICES: Choice[] = ['desktop', 'startMenu', 'startup', 'startMinimized', 'openWhenFinished', 'extension', 'removeData'];

export interface ControllerDeps {
  /** Resolves with the command interface, or null outside the setup window. */
  connect: () => Promise<SetupApi | null>;
  wait?: (ms: number) => Promise<void>;
  /** Brings the window's content area to its design size; called at most once, in an app window. */
  fitWindow?: () => void;
  /** Closes the page's window (the host's close notice, or leaving once the host is gone). */
  closeWindow?: () => void;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export class SetupController {
  v: Values = initialValues();
  private listeners = new Set<() => void>();
  private wait: (ms: number) => Promise<void>;
  // A Start whose checks are still pending; a second one must not run the install twice.
  private starting = false;
  private fitted = false;
  // setup_exit was sent: the host closing the socket after it is expected, not a failure.
  private exiting = false;

  constructor(private deps: ControllerDeps) {
    this.wait = deps.wait ?? sleep;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(patch: Partial<Values>): void {
    this.v = { ...this.v, ...patch };
    for (const fn of this.listeners) fn();
  }

  get uninstall(): boolean {
    return this.v.state?.mode === 'uninstall';
  }

  get working(): boolean {
    return this.v.phase === 'working';
  }

  toggle(choice: Choice): void {
    this.set({ [choice]: !this.v[choice] } as Partial<Values>);
  }

  /** Start-up from step 3 on: connect, learn about the window and a run in progress, read the state report. */
  async load(): Promise<void> {
    let api = this.v.api;
    if (!api) {
      api = await this.deps.connect();
      if (!api) {
        this.set({ phase: 'unavailable' });
        return;
      }
      api.onLost(() => this.connectionLost());
      api.onCloseRequest(() => this.close());
      this.set({ api });
    }
    const info = await api.windowInfo();
    if (this.v.connectionLost) return;
    this.set({ appWindow: info.appWindow, tab: info.tab });
    if (info.appWindow && !this.fitted) {
      this.fitted = true;
      this.deps.fitWindow?.();
    }
    let state: SetupState | null;
    try {
      state = readState(await api.state());
    } catch (e) {
      this.fail(failureText(e));
      return;
    }
    if (!state) {
      this.fail(BAD_STATE_TEXT);
      return;
    }
    this.set({
      state,
      folder: state.dir,
      desktop: state.shortcuts.desktop,
      startMenu: state.shortcuts.startMenu,
      startup: state.shortcuts.startup,
      startMinimized: state.shortcuts.startMinimized,
      // Offered ticked on a fresh install only; an update setup never is one.
      extension: state.extensionUrl != null && state.installed == null && state.updateFrom == null,
    });
    if (info.run) {
      await this.attach(info.run);
      return;
    }
    if (!state.ready) {
      this.set({ phase: 'unavailable' });
      return;
    }
    this.set({ phase: 'options' });
    if (state.mode === 'uninstall') {
      const names = await this.runningList(api, state.dir);
      this.set({ appOpen: names.length > 0 });
    }
    if (state.passive) await this.start();
  }

  private fail(text: string): void {
    if (!this.v.connectionLost) this.set({ errorText: text, phase: 'error' });
  }

  private connectionLost(): void {
    if (this.exiting) return;
    this.set({ connectionLost: true, errorText: LOST_TEXT, phase: 'error', runningNames: null, finishing: false });
  }

  private async runningList(api: SetupApi, dir: string): Promise<string[]> {
    try {
      const names = await api.running(dir);
      return Array.isArray(names) ? names : [];
    } catch {
      return [];
    }
  }

  /**
   * Checks the folder and the running application, then runs. An update that cannot apply is not
   * started by the user (the screen offers no action); a passive run goes on, and its run gives
   * the reason and the exit code that whoever started it reads.
   */
  async start(): Promise<void> {
    const { api, state } = this.v;
    if (!api || !state || this.working || this.starting) return;
    if (!offersAction(this.kind) && !state.passive) return;
    this.starting = true;
    try {
      this.set({ folderError: null });
      const uninstall = state.mode === 'uninstall';
      if (!uninstall) {
        try {
          await api.checkFolder(this.v.folder);
        } catch (e) {
          // From the error screen ("Try again"), the folder error is shown where it belongs.
          this.set({ folderError: failureText(e), phase: this.v.phase === 'error' ? 'options' : this.v.phase });
          return;
        }
      }
      const names = await this.runningList(api, uninstall ? state.dir : this.v.folder);
      if (!uninstall && names.length > 0 && !state.passive) {
        this.set({ runningNames: names });
        return;
      }
    } finally {
      this.starting = false;
    }
    await this.run();
  }

  closeDialog(): void {
    this.set({ runningNames: null });
  }

  async run(): Promise<void> {
    const { api, state } = this.v;
    if (!api || !state || this.working) return;
    if (state.mode === 'uninstall') {
      await this.follow((onEvent) => api.uninstall({ removeData: this.v.removeData }, onEvent));
    } else {
      const { desktop, startMenu, startup, startMinimized, openWhenFinished, extension } = this.v;
      const request = { desktop, startMenu, startup, startMinimized, launch: openWhenFinished, extension };
      await this.follow((onEvent) => api.install(request, onEvent));
    }
  }

  /** Shows a run that an earlier page started as if this page had started it, with its choices. */
  private async attach(run: RunInfo): Promise<void> {
    const { api, state } = this.v;
    if (!api || !state) return;
    // The request holds the choices under the names the page sent them ("launch" for "Open when finished").
    const { launch, ...request } = run.request;
    for (const [choice, value] of Object.entries({ ...request, openWhenFinished: launch })) {
      if (KEPT_CHOICES.includes(choice as Choice) && typeof value === 'boolean') this.set({ [choice]: value });
    }
    await this.follow((onEvent) => api.attach(onEvent));
  }

  /** The working screen for one run: progress from its events, then the done or error screen. */
  private async follow(call: (onEvent: (message: unknown) => void) => Promise<unknown>): Promise<void> {
    const state = this.v.state!;
    this.set({
      runningNames: null,
      launchError: null,
      warnings: [],
      phase: 'working',
      stage: 'closingApp',
      fileProgress: { done: 0, total: 0, file: '' },
      errorText: '',
    });
    const onEvent = (message: unknown) => {
      const update = readProgress(message);
      if (!update || this.v.phase !== 'working') return;
      this.set('stage' in update ? { stage: update.stage } : { fileProgress: update.files });
    };
    try {
      const reply = await call(onEvent);
      if (state.mode !== 'uninstall') {
        const result = (reply ?? {}) as { dir?: unknown; warnings?: unknown };
        const warnings = Array.isArray(result.warnings) ? result.warnings.filter((w) => typeof w === 'string') : [];
        this.set({ installedDir: typeof result.dir === 'string' ? result.dir : '', warnings });
      }
    } catch (e) {
      this.fail(failureText(e));
      return;
    }
    this.set({ phase: 'done' });
    if (state.passive) await this.autoFinish();
    else if (state.mode !== 'uninstall' && this.v.openWhenFinished) await this.finish();
  }

  async finish(): Promise<void> {
    const { api, state } = this.v;
    if (!api || !state || this.v.finishing) return;
    this.set({ finishing: true });
    const install = state.mode !== 'uninstall';
    if (install && (this.v.openWhenFinished || state.passive)) {
      try {
        await api.launch();
      } catch (e) {
        this.set({ launchError: failureText(e), finishing: false });
        return;
      }
    }
    if (install && !state.passive && this.v.extension && state.extensionUrl) {
      try {
        await api.openExtension();
      } catch {
        // The extension page is a courtesy; the setup closes as usual.
      }
    }
    await this.exit(api);
  }

  async autoFinish(): Promise<void> {
    await this.wait(700);
    const { api, state } = this.v;
    if (!api || !state || this.v.finishing) return;
    this.set({ finishing: true });
    if (state.mode !== 'uninstall') {
      try {
        await api.launch();
      } catch (e) {
        this.set({ launchError: failureText(e), finishing: false });
        return;
      }
      await this.wait(500);
    }
    await this.exit(api);
  }

  private async exit(api: SetupApi): Promise<void> {
    this.exiting = true;
    try {
      await api.exit();
    } catch {
      // Only a lost connection fails here, and the page is leaving anyway.
    }
    // In a tab the host's close notice may never come (the host already gone); the setup has
    // ended either way.
    if (this.v.tab && !this.working) this.close();
  }

  /** The host asks the page to close: a tab cannot close itself, so it says the setup has ended. */
  private close(): void {
    if (this.v.tab) this.set({ phase: 'ended', runningNames: null });
    this.deps.closeWindow?.();
  }

  /** Close, Cancel, Escape: leave the setup, never while working; once the host is gone, close the window. */
  leave(): void {
    if (this.working) return;
    if (this.v.connectionLost || this.v.phase === 'ended') this.deps.closeWindow?.();
    else if (this.v.api) void this.exit(this.v.api);
  }

  /** "Close setup" after a failed launch. */
  closeSetup(): void {
    if (this.v.api) void this.exit(this.v.api);
  }

  async tryAgain(): Promise<void> {
    if (this.v.connectionLost) return;
    if (this.v.state) {
      await this.start();
    } else {
      this.set({ phase: 'loading' });
      await this.load();
    }
  }

  onKey(e: KeyboardEvent): void {
    if (this.v.runningNames) {
      if (e.key === 'Escape') {
        e.preventDefault();
        this.closeDialog();
      }
      return;
    }
    if (e.key === 'Escape') {
      if (!this.working) this.leave();
      return;
    }
    if (e.key === 'Enter') {
      const target = e.target as Element | null;
      if (target && target.closest?.('button')) return;
      if (this.v.phase === 'options') {
        e.preventDefault();
        void this.start();
      } else if (this.v.phase === 'done') {
        e.preventDefault();
        void this.finish();
      }
    }
  }

  get kind() {
    return installKind(this.v.state);
  }
}
