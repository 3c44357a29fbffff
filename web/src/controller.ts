// The page's values and its flows: load, Start, Run, Finish, Auto-finish and leaving.
import { installKind } from './rules';
import { failureText, type FileProgress, type ProgressEvent, type SetupApi, type SetupStage, type SetupState } from './types';

export type Phase = 'loading' | 'unavailable' | 'options' | 'working' | 'done' | 'error';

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
});

export type Choice = 'desktop' | 'startMenu' | 'startup' | 'startMinimized' | 'openWhenFinished' | 'extension' | 'removeData';

export interface ControllerDeps {
  /** Resolves with the command interface, or null outside the setup window. */
  connect: () => Promise<SetupApi | null>;
  wait?: (ms: number) => Promise<void>;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export class SetupController {
  v: Values = initialValues();
  private listeners = new Set<() => void>();
  private wait: (ms: number) => Promise<void>;
  // A Start whose checks are still pending; a second one must not run the install twice.
  private starting = false;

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

  /** Start-up from step 3 on: connect, read the state report, and start at once in a passive run. */
  async load(): Promise<void> {
    const api = this.v.api ?? (await this.deps.connect());
    if (!api) {
      this.set({ phase: 'unavailable' });
      return;
    }
    this.set({ api });
    let state: SetupState;
    try {
      state = await api.state();
    } catch (e) {
      this.set({ errorText: failureText(e), phase: 'error' });
      return;
    }
    this.set({
      state,
      folder: state.dir,
      desktop: state.shortcuts.desktop,
      startMenu: state.shortcuts.startMenu,
      startup: state.shortcuts.startup,
      startMinimized: state.shortcuts.startMinimized,
      extension: state.extensionUrl != null && state.installed == null,
    });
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

  private async runningList(api: SetupApi, dir: string): Promise<string[]> {
    try {
      const names = await api.running(dir);
      return Array.isArray(names) ? names : [];
    } catch {
      return [];
    }
  }

  async start(): Promise<void> {
    const { api, state } = this.v;
    if (!api || !state || this.working || this.starting) return;
    this.starting = true;
    try {
      this.set({ folderError: null });
      const uninstall = state.mode === 'uninstall';
      if (!uninstall) {
        try {
          await api.checkFolder(this.v.folder);
        } catch (e) {
          this.set({ folderError: failureText(e) });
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
    this.set({
      runningNames: null,
      launchError: null,
      warnings: [],
      phase: 'working',
      stage: 'closingApp',
      fileProgress: { done: 0, total: 0, file: '' },
      errorText: '',
    });
    const onEvent = (e: ProgressEvent) => {
      if (!e || typeof e !== 'object' || !e.data) return;
      if (e.event === 'stage') this.set({ stage: e.data.stage });
      else this.set({ fileProgress: e.data as FileProgress });
    };
    try {
      if (state.mode === 'uninstall') {
        await api.uninstall({ removeData: this.v.removeData }, onEvent);
      } else {
        const { desktop, startMenu, startup, startMinimized } = this.v;
        const result = await api.install({ desktop, startMenu, startup, startMinimized }, onEvent);
        this.set({ installedDir: result?.dir ?? '', warnings: Array.isArray(result?.warnings) ? result.warnings : [] });
      }
    } catch (e) {
      this.set({ errorText: failureText(e), phase: 'error' });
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
    await api.exit();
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
    await api.exit();
  }

  /** Close, Cancel, Escape: leave the setup, never while working. */
  leave(): void {
    if (this.working || !this.v.api) return;
    void this.v.api.exit();
  }

  /** "Close setup" after a failed launch. */
  closeSetup(): void {
    void this.v.api?.exit();
  }

  async tryAgain(): Promise<void> {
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
