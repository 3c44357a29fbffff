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
}

export interface InstallResult {
  dir: string;
  warnings: string[];
}

export interface UninstallRequest {
  removeData: boolean;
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
  state(): Promise<SetupState>;
  checkFolder(dir: string): Promise<null>;
  running(dir: string): Promise<string[]>;
  install(request: Shortcuts, onEvent: (e: ProgressEvent) => void): Promise<InstallResult>;
  uninstall(request: UninstallRequest, onEvent: (e: ProgressEvent) => void): Promise<null>;
  launch(): Promise<null>;
  openExtension(): Promise<null>;
  exit(): Promise<null>;
  show(): Promise<void>;
  minimize(): Promise<void>;
  startDragging(): Promise<void>;
}

/** The text a failed command shows: an error object's message, anything else as plain text. */
export function failureText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  return typeof e === 'string' ? e : String(e);
}
