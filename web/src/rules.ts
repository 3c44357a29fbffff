// Pure rules of the setup pages: versions, sizes, install kinds, texts and progress.
import type { FileProgress, SetupStage, SetupState } from './types';

export type Ordering = -1 | 0 | 1;

function prepareVersion(text: string): { core: bigint[]; pre: string[] } {
  let s = text.trim();
  if (s.startsWith('v') || s.startsWith('V')) s = s.slice(1);
  const plus = s.indexOf('+');
  if (plus >= 0) s = s.slice(0, plus);
  const dash = s.indexOf('-');
  const coreText = dash >= 0 ? s.slice(0, dash) : s;
  const preText = dash >= 0 ? s.slice(dash + 1) : '';
  const core = coreText.split('.').map((part) => {
    const m = /^[+-]?\d+/.exec(part);
    return m ? BigInt(m[0]) : 0n;
  });
  const pre = preText.split('.').filter((p) => p !== '');
  return { core, pre };
}

const DIGITS = /^\d+$/;

/** Compares two version texts: 1 when a is greater, -1 when smaller, 0 when equal. */
export function compareVersions(a: string, b: string): Ordering {
  const va = prepareVersion(a);
  const vb = prepareVersion(b);
  const n = Math.max(va.core.length, vb.core.length);
  for (let i = 0; i < n; i++) {
    const x = va.core[i] ?? 0n;
    const y = vb.core[i] ?? 0n;
    if (x !== y) return x > y ? 1 : -1;
  }
  if (va.pre.length === 0 || vb.pre.length === 0) {
    if (va.pre.length === vb.pre.length) return 0;
    return va.pre.length === 0 ? 1 : -1;
  }
  const m = Math.min(va.pre.length, vb.pre.length);
  for (let i = 0; i < m; i++) {
    const x = va.pre[i];
    const y = vb.pre[i];
    const dx = DIGITS.test(x);
    const dy = DIGITS.test(y);
    if (dx && dy) {
      const bx = BigInt(x);
      const by = BigInt(y);
      if (bx !== by) return bx > by ? 1 : -1;
    } else if (dx !== dy) {
      return dx ? -1 : 1;
    } else if (x !== y) {
      return x < y ? -1 : 1;
    }
  }
  if (va.pre.length === vb.pre.length) return 0;
  return va.pre.length > vb.pre.length ? 1 : -1;
}

const UNITS = ['KB', 'MB', 'GB'] as const;

/** The page's only number format: bytes, KB, MB or GB. */
export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const shown = value >= 100 ? String(Math.round(value)) : (Math.round(value * 10) / 10).toFixed(1);
  return `${shown} ${UNITS[unit]}`;
}

/**
 * A full setup: 'fresh', 'update', 'same' or 'older' by the installed version. An update setup
 * (from version A to B): 'patch' over A (or when no installed version is known: its run decides),
 * 'patched' over B, 'wrongBase' over any other version, which the update cannot apply to.
 */
export type InstallKind = 'fresh' | 'update' | 'same' | 'older' | 'patch' | 'patched' | 'wrongBase';

export function installKind(state: SetupState | null): InstallKind {
  if (!state || state.mode === 'uninstall') return 'fresh';
  const installed = state.installed?.version;
  if (state.updateFrom != null) {
    if (installed == null || compareVersions(installed, state.updateFrom) === 0) return 'patch';
    return compareVersions(installed, state.version) === 0 ? 'patched' : 'wrongBase';
  }
  if (installed == null) return 'fresh';
  const c = compareVersions(state.version, installed);
  return c > 0 ? 'update' : c === 0 ? 'same' : 'older';
}

/** Whether the install screen offers its action: never for an update that cannot apply. */
export function offersAction(kind: InstallKind): boolean {
  return kind !== 'wrongBase';
}

export interface KindTexts {
  title: string;
  lead: string;
  action: string;
  working: string;
  done: string;
}

export function kindTexts(kind: InstallKind, state: SetupState | null): KindTexts {
  const v = state?.version ?? '';
  const i = state?.installed?.version ?? '';
  const a = state?.updateFrom ?? '';
  const product = state?.product ?? 'QORA';
  switch (kind) {
    case 'patch':
      return {
        title: `Update ${product} ${a} to ${v}`,
        lead: i
          ? `Version ${i} is installed. Only what changed is replaced; your settings and data are kept.`
          : `This update applies to an installation of version ${a}. Your settings and data are kept.`,
        action: 'Update',
        working: 'Updating…',
        done: `Updated to ${v}`,
      };
    case 'patched':
      return {
        title: `Version ${v} is installed`,
        lead: `This update takes version ${a} to ${v}, which is already installed. Running it checks the installed files; your settings and data are kept.`,
        action: 'Run the update',
        working: 'Updating…',
        done: `Version ${v} is installed`,
      };
    case 'wrongBase':
      return {
        title: `This update is for version ${a}`,
        lead: `Version ${i} is installed, so this update does not apply to it. Run the full setup of ${product} ${v} instead.`,
        action: '',
        working: '',
        done: '',
      };
    case 'update':
      return {
        title: `Update to ${v}`,
        lead: `Version ${i} is installed. Your settings and data are kept.`,
        action: 'Update',
        working: 'Updating…',
        done: `Updated to ${v}`,
      };
    case 'same':
      return {
        title: `Reinstall version ${v}`,
        lead: `Version ${v} is already installed. Reinstalling restores the app files; your settings and data are kept.`,
        action: `Reinstall ${v}`,
        working: 'Reinstalling…',
        done: 'Reinstalled',
      };
    case 'older':
      return {
        title: `Install version ${v}`,
        lead: `A newer version (${i}) is installed; this replaces it with ${v}.`,
        action: 'Install anyway',
        working: 'Installing…',
        done: `Version ${v} is installed`,
      };
    default:
      return {
        title: 'Install QORA',
        lead: 'Choose where it goes and how it starts. No administrator rights needed.',
        action: 'Install',
        working: 'Installing…',
        done: "You're all set",
      };
  }
}

export interface Step {
  label: string;
  stages: readonly SetupStage[];
  from: number;
  to: number;
}

export const INSTALL_STEPS: readonly Step[] = [
  { label: 'Getting ready', stages: ['closingApp', 'preparing'], from: 0, to: 4 },
  { label: 'Copying files', stages: ['copying'], from: 4, to: 90 },
  { label: 'Adding it to Installed apps', stages: ['registering'], from: 90, to: 94 },
  { label: 'Setting up shortcuts', stages: ['shortcuts'], from: 94, to: 98 },
  { label: 'Finishing up', stages: ['finishing'], from: 98, to: 100 },
];

export const UNINSTALL_STEPS: readonly Step[] = [
  { label: 'Closing the app', stages: ['closingApp', 'preparing'], from: 0, to: 8 },
  { label: 'Removing shortcuts', stages: ['shortcuts'], from: 8, to: 16 },
  { label: 'Removing files', stages: ['removingFiles'], from: 16, to: 80 },
  { label: 'Removing it from Installed apps', stages: ['registering'], from: 80, to: 88 },
  { label: 'Removing settings and data', stages: ['removingData'], from: 88, to: 96 },
  { label: 'Finishing up', stages: ['finishing'], from: 96, to: 100 },
];

export function actionLine(stage: SetupStage | string, uninstall: boolean, product: string): string {
  switch (stage) {
    case 'closingApp':
      return `Closing ${product}…`;
    case 'preparing':
      return uninstall ? 'Getting ready…' : 'Preparing the install folder…';
    case 'copying':
      return 'Copying files…';
    case 'registering':
      return uninstall ? 'Removing it from Installed apps…' : 'Adding it to Installed apps…';
    case 'shortcuts':
      return uninstall ? 'Removing shortcuts…' : 'Setting up shortcuts…';
    case 'removingFiles':
      return 'Removing files…';
    case 'removingData':
      return 'Removing settings and data…';
    case 'finishing':
      return 'Finishing up…';
    default:
      return '';
  }
}

export type Mark = 'done' | 'active' | 'pending';

export interface ProgressView {
  steps: { label: string; mark: Mark }[];
  active: number;
  /** The number shown: whole percent between 0 and 100. */
  percent: number;
  /** Horizontal scale of the bar's fill, never below a visible sliver. */
  scale: number;
  action: string;
  /** The detail line's text; empty when there is nothing to show. */
  detail: string;
}

export interface ProgressInput {
  uninstall: boolean;
  removeData: boolean;
  done: boolean;
  stage: SetupStage | string;
  files: FileProgress;
  product: string;
}

export function progressView(p: ProgressInput): ProgressView {
  const steps = p.uninstall
    ? UNINSTALL_STEPS.filter((s) => p.removeData || !s.stages.includes('removingData'))
    : INSTALL_STEPS;
  const found = steps.findIndex((s) => (s.stages as readonly string[]).includes(p.stage));
  const active = found < 0 ? 0 : found;
  const fileStage = p.stage === 'copying' || p.stage === 'removingFiles';
  // A report with done above total must not push the bar past its step. A file stage before its
  // first count stands at its start: a guess further on would make the bar run back at that count.
  const fraction = !fileStage ? 0.35 : p.files.total > 0 ? Math.min(1, Math.max(0, p.files.done / p.files.total)) : 0;
  const { from, to } = steps[active];
  const raw = p.done ? 100 : from + (to - from) * fraction;
  const percent = Math.min(100, Math.max(0, Math.floor(raw)));
  const scale = Math.min(1, Math.max(0.004, raw / 100));
  let detail = '';
  if (p.stage === 'copying' && p.files.total > 0) {
    detail = `${p.files.file.replaceAll('/', '\\')}  ·  ${formatBytes(p.files.done)} of ${formatBytes(p.files.total)}`;
  } else if (p.stage === 'removingFiles') {
    detail = p.files.file.replaceAll('/', '\\');
  }
  return {
    steps: steps.map((s, i) => ({
      label: s.label,
      mark: p.done || i < active ? 'done' : i === active ? 'active' : 'pending',
    })),
    active,
    percent,
    scale,
    action: actionLine(p.stage, p.uninstall, p.product),
    detail,
  };
}

/** A text cut after every "\", so that a shown path can wrap between folder names and nowhere else. */
export function pathPieces(text: string): string[] {
  return text.split(/(?<=\\)/);
}
