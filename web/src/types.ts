// Records exchanged with the setup back end (JSON member names as sent).

export interface Shortcuts {
  desktop: boolean;
  startMenu: boolean;
  startup: boolean;
  startMinimized: boolean;
}

export interface InstalledInfo {
  version: string | null;
  dir: string;
}

export interface SetupState {
  mode: 'install' | 'uninstall';
  product: string;
  version: string;
  installed: InstalledInfo | null;
  dir: string;
  size: number;
  shortcuts: Shortcuts;
  passive: boolean;
  ready: boolean;
  extensionUrl: string | null;
  /** An update setup: the version it updates; null for a full setup. */
  updateFrom: string | null;
  /** An update setup: where the full setup of `version` is published, when the release named it. */
  fullSetupUrl: string | null;
}

export interface InstallResult {
  dir: string;
  warnings: string[];
}

export interface UninstallRequest {
  removeData: boolean;
}

/**
 * The install request as the page sends it: the four choices, plus the page's own finish choices
 * ("Open when finished", the extension page). The host ignores those two but keeps the request as
 * given and hands it back to a page that re-attaches to the run.
 */
export interface InstallRequest extends Shortcuts {
  launch: boolean;
  extension: boolean;
}

/**
 * A run that the program started from an earlier page (before a reload, or in a closed window).
 * Which command it is follows from the state report's mode.
 */
export interface RunInfo {
  /** The request object the run was started with, as the page sent it. */
  request: Record<string, unknown>;
  finished: boolean;
}

export interface WindowInfo {
  /** The page is shown in a browser's app window, which draws its own title bar. */
  appWindow: boolean;
  /** The page is shown in a tab of the user's browser, which the page can neither close nor minimize. */
  tab: boolean;
  run: RunInfo | null;
}

export type SetupStage =
  | 'closingApp'
  | 'preparing'
  | 'copying'
  | 'registering'
  | 'shortcuts'
  | 'removingFiles'
  | 'removingData'
  | 'finishing';

export interface FileProgress {
  done: number;
  total: number;
  file: string;
}

export type ProgressEvent =
  | { event: 'stage'; data: { stage: SetupStage } }
  | { event: 'files'; data: FileProgress };

/** The eight setup commands and the window operations; the page's only way to the back end. */
export interface SetupApi {
  /** Never fails: a host that does not know the request counts as a plain window without a run. */
  windowInfo(): Promise<WindowInfo>;
  /** The state report as received; the page checks its shape before use. */
  state(): Promise<unknown>;
  checkFolder(dir: string): Promise<null>;
  running(dir: string): Promise<string[]>;
  install(request: InstallRequest, onEvent: (message: unknown) => void): Promise<InstallResult>;
  uninstall(request: UninstallRequest, onEvent: (message: unknown) => void): Promise<null>;
  /** Follows the run reported by `windowInfo`: its kept events, the later ones, then its reply. */
  attach(onEvent: (message: unknown) => void): Promise<unknown>;
  launch(): Promise<null>;
  openExtension(): Promise<null>;
  exit(): Promise<null>;
  show(): Promise<void>;
  minimize(): Promise<void>;
  startDragging(): Promise<void>;
  /** Called once when the connection to the host is gone. */
  onLost(fn: () => void): void;
  /** Called when the host asks the page to close its window. */
  onCloseRequest(fn: () => void): void;
}

export const NO_REASON_TEXT = 'The setup gave no reason.';

/** The text a failed command shows: an error object's message, a plain text as it is, never an object's dump. */
export function failureText(e: unknown): string {
  const message = e && typeof e === 'object' ? (e as { message?: unknown }).message : e;
  return typeof message === 'string' && message.trim() !== '' ? message : NO_REASON_TEXT;
}
