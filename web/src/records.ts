// Reading what the host sends: the shape of each record is checked before the page uses it, so
// that a damaged or missing record ends on a clear message instead of a broken screen.
import type { FileProgress, SetupStage, SetupState, WindowInfo } from './types';

export const BAD_STATE_TEXT = 'Setup sent a state report that could not be read.';

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const isBool = (v: unknown): v is boolean => typeof v === 'boolean';
const isText = (v: unknown): v is string => typeof v === 'string';
const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v >= 0;

/** The state report when every member the page uses has its type; null otherwise. */
export function readState(v: unknown): SetupState | null {
  if (!isObj(v) || (v.mode !== 'install' && v.mode !== 'uninstall')) return null;
  const { shortcuts: sc, installed: inst, extensionUrl, updateFrom, fullSetupUrl } = v;
  const fine =
    [v.product, v.version, v.dir].every(isText) && isCount(v.size) && [v.passive, v.ready].every(isBool) &&
    [extensionUrl, updateFrom, fullSetupUrl].every((t) => t == null || isText(t)) &&
    isObj(sc) && [sc.desktop, sc.startMenu, sc.startup, sc.startMinimized].every(isBool) &&
    (inst == null || (isObj(inst) && isText(inst.dir) && (inst.version == null || isText(inst.version))));
  if (!fine) return null;
  // The update members are absent from a full setup's report of an earlier build: null then.
  return { ...(v as unknown as SetupState), updateFrom: isText(updateFrom) ? updateFrom : null,
    fullSetupUrl: isText(fullSetupUrl) ? fullSetupUrl : null };
}

export type ProgressUpdate = { stage: SetupStage | string } | { files: FileProgress };

/**
 * One channel message as a change to the progress display, or null when it carries none.
 * A message sent as JSON text is read like the object it holds; a "files" event lacking a
 * member counts it as empty (no file name, no bytes).
 */
export function readProgress(message: unknown): ProgressUpdate | null {
  let m = message;
  if (isText(m)) {
    try {
      m = JSON.parse(m);
    } catch {
      return null;
    }
  }
  if (!isObj(m) || !isObj(m.data)) return null;
  const data = m.data;
  if (m.event === 'stage') return isText(data.stage) ? { stage: data.stage } : null;
  if (m.event !== 'files') return null;
  return {
    files: {
      done: isCount(data.done) ? data.done : 0,
      total: isCount(data.total) ? data.total : 0,
      file: isText(data.file) ? data.file : '',
    },
  };
}

/** The window report; anything unreadable counts as a plain window without a run. */
export function readWindowInfo(v: unknown): WindowInfo {
  const run = isObj(v) && isObj(v.run) ? v.run : null;
  return {
    appWindow: isObj(v) && v.appWindow === true,
    tab: isObj(v) && v.tab === true,
    // A run whose details are damaged is still followed: starting a second one beside it would fail.
    run: run && { request: isObj(run.request) ? run.request : {}, finished: run.finished === true },
  };
}
