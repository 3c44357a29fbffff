import { describe, expect, it } from 'vitest';
import {
  compareVersions, formatBytes, installKind, kindTexts, offersAction, progressView, type ProgressInput,
} from '../src/rules';
import type { SetupState } from '../src/types';

describe('compareVersions', () => {
  // Each row would catch a misread step of the rule: prefix, build cut, pre-release order, numeric parts.
  it.each([
    ['9.1.0', '9.0.2', 1],
    ['9.1.0', 'v9.1.0', 0],
    [' V9.1.0 ', '9.1', 0],
    ['9.1.0', '9.1.0-beta.2', 1],
    ['9.1.0-beta.2', '9.1.0', -1],
    ['1.0.0-alpha.1', '1.0.0-alpha', 1],
    ['1.0.0-2', '1.0.0-alpha', -1],
    ['1.0.0-beta.11', '1.0.0-beta.2', 1],
    ['1.0.0-Beta', '1.0.0-alpha', -1],
    ['1.0.0+build.7', '1.0.0+build.9', 0],
    ['1.10', '1.9', 1],
    ['2.x', '2.0', 0],
    ['1.2rc', '1.2', 0],
    ['1.-1', '1.0', -1],
    ['1.0.0-', '1.0.0', 0],
    ['1.0.0-a..b', '1.0.0-a.b', 0],
    ['18446744073709551617', '18446744073709551616', 1],
  ])('%s against %s gives %i', (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want);
    expect(compareVersions(b, a)).toBe(-want || 0);
  });
});

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [99.96 * 1024, '100.0 KB'],
    [100 * 1024, '100 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [65.5 * 1048576, '65.5 MB'],
    [1.25 * 1024, '1.3 KB'],
    [3 * 1024 ** 3, '3.0 GB'],
    [2048 * 1024 ** 3, '2048 GB'],
  ])('%d bytes', (n, want) => {
    expect(formatBytes(n)).toBe(want);
  });
});

const state = (version: string, installed: string | null, mode: 'install' | 'uninstall' = 'install'): SetupState => ({
  mode,
  product: 'QORA',
  version,
  installed: installed === null ? null : { version: installed, dir: 'C:\\Q' },
  dir: 'C:\\Q',
  size: 0,
  shortcuts: { desktop: true, startMenu: true, startup: false, startMinimized: true },
  passive: false,
  ready: true,
  extensionUrl: null,
  updateFrom: null,
  fullSetupUrl: null,
});

describe('install kind and its texts', () => {
  it.each([
    ['no report', null, 'fresh', 'Install QORA', 'Install'],
    ['nothing installed', state('9.1.0', null), 'fresh', 'Install QORA', 'Install'],
    ['installed without version', { ...state('9.1.0', null), installed: { version: null, dir: 'C:\\Q' } }, 'fresh', 'Install QORA', 'Install'],
    ['uninstall mode', state('9.1.0', '9.0.0', 'uninstall'), 'fresh', 'Install QORA', 'Install'],
    ['older installed', state('9.1.0', '9.0.2'), 'update', 'Update to 9.1.0', 'Update'],
    ['same with a v', state('9.1.0', 'v9.1.0'), 'same', 'Reinstall version 9.1.0', 'Reinstall 9.1.0'],
    ['pre-release offered', state('9.1.0-beta.2', '9.1.0'), 'older', 'Install version 9.1.0-beta.2', 'Install anyway'],
  ] as const)('%s', (_name, s, kind, title, action) => {
    expect(installKind(s as SetupState | null)).toBe(kind);
    const t = kindTexts(kind, s as SetupState | null);
    expect([t.title, t.action]).toEqual([title, action]);
  });

  // An update setup from 9.0.2 to 9.1.0: each row would catch an update setup offered where its
  // run cannot apply (or refused where it can), or texts taken from the full setup's kinds.
  const patchState = (installed: string | null, versionKnown = true): SetupState => ({
    ...state('9.1.0', installed),
    installed: installed === null ? null : { version: versionKnown ? installed : null, dir: 'C:\\Q' },
    updateFrom: '9.0.2',
    fullSetupUrl: 'https://dl.test/QORA-Setup-9.1.0.exe',
  });
  it.each([
    ['over its version', patchState('9.0.2'), 'patch', 'Update QORA 9.0.2 to 9.1.0', 'Update', true],
    ['over its version spelled with a v', patchState('v9.0.2'), 'patch', 'Update QORA 9.0.2 to 9.1.0', 'Update', true],
    ['nothing installed: the run decides', patchState(null), 'patch', 'Update QORA 9.0.2 to 9.1.0', 'Update', true],
    ['installed version unknown: the run decides', patchState('x', false), 'patch', 'Update QORA 9.0.2 to 9.1.0', 'Update', true],
    ['over the version it makes', patchState('9.1.0'), 'patched', 'Version 9.1.0 is installed', 'Run the update', true],
    ['over an older version', patchState('9.0.1'), 'wrongBase', 'This update is for version 9.0.2', '', false],
    ['over a newer version', patchState('9.2.0'), 'wrongBase', 'This update is for version 9.0.2', '', false],
    ['over a pre-release of its version', patchState('9.0.2-beta.1'), 'wrongBase', 'This update is for version 9.0.2', '', false],
  ] as const)('update setup %s', (_name, s, kind, title, action, offered) => {
    expect(installKind(s)).toBe(kind);
    const t = kindTexts(kind, s);
    expect([t.title, t.action, offersAction(kind)]).toEqual([title, action, offered]);
  });

  it('tells what an update setup does, and what to run where it does not apply', () => {
    expect(kindTexts('patch', patchState('9.0.2')).lead).toBe(
      'Version 9.0.2 is installed. Only what changed is replaced; your settings and data are kept.',
    );
    expect(kindTexts('patch', patchState(null)).lead).toBe(
      'This update applies to an installation of version 9.0.2. Your settings and data are kept.',
    );
    expect(kindTexts('wrongBase', patchState('8.4.0')).lead).toBe(
      'Version 8.4.0 is installed, so this update does not apply to it. Run the full setup of QORA 9.1.0 instead.',
    );
    expect(kindTexts('patch', patchState('9.0.2')).done).toBe('Updated to 9.1.0');
    // Uninstall mode is never an update setup's.
    expect(installKind({ ...patchState('8.4.0'), mode: 'uninstall' })).toBe('fresh');
    for (const kind of ['fresh', 'update', 'same', 'older', 'patch', 'patched'] as const) expect(offersAction(kind)).toBe(true);
  });

  it('names the installed version in the leads', () => {
    expect(kindTexts('update', state('9.1.0', '9.0.2')).lead).toBe('Version 9.0.2 is installed. Your settings and data are kept.');
    expect(kindTexts('older', state('9.1.0-beta.2', '9.1.0')).lead).toBe(
      'A newer version (9.1.0) is installed; this replaces it with 9.1.0-beta.2.',
    );
  });
});

const input = (p: Partial<ProgressInput>): ProgressInput => ({
  uninstall: false,
  removeData: false,
  done: false,
  stage: 'preparing',
  files: { done: 0, total: 0, file: '' },
  product: 'QORA',
  ...p,
});

describe('progress display', () => {
  // The percent rule: the active step's range, the file fraction only while copying or removing files.
  it.each([
    ['closing', input({ stage: 'closingApp' }), 1, 0.014],
    ['preparing', input({ stage: 'preparing' }), 1, 0.014],
    // The bar never runs back: a file stage without a count yet stands at the step's start.
    ['copying without total', input({ stage: 'copying' }), 4, 0.04],
    ['uninstall removing files without total', input({ uninstall: true, stage: 'removingFiles' }), 16, 0.16],
    ['copying half', input({ stage: 'copying', files: { done: 50, total: 100, file: 'a' } }), 47, 0.47],
    ['copying all', input({ stage: 'copying', files: { done: 100, total: 100, file: '' } }), 90, 0.9],
    ['copying beyond total', input({ stage: 'copying', files: { done: 300, total: 100, file: '' } }), 90, 0.9],
    ['registering', input({ stage: 'registering' }), 91, 0.914],
    ['finishing', input({ stage: 'finishing' }), 98, 0.987],
    ['done', input({ stage: 'shortcuts', done: true }), 100, 1],
    ['unknown stage', input({ stage: 'warpDrive' }), 1, 0.014],
    ['uninstall removing files', input({ uninstall: true, stage: 'removingFiles', files: { done: 1, total: 4, file: 'x' } }), 32, 0.32],
    ['uninstall files ignored outside their stage', input({ uninstall: true, stage: 'registering', files: { done: 4, total: 4, file: '' } }), 82, 0.828],
  ])('%s', (_n, p, percent, scale) => {
    const v = progressView(p);
    expect(v.percent).toBe(percent);
    expect(v.scale).toBeCloseTo(scale, 3);
  });

  it('marks steps before the active one done, the active one active and later ones pending', () => {
    const v = progressView(input({ stage: 'registering' }));
    expect(v.steps.map((s) => s.mark)).toEqual(['done', 'done', 'active', 'pending', 'pending']);
    expect(progressView(input({ stage: 'nothing' })).steps.map((s) => s.mark)[0]).toBe('active');
    expect(progressView(input({ stage: 'copying', done: true })).steps.every((s) => s.mark === 'done')).toBe(true);
  });

  it('lists the data step of an uninstall only when data is removed', () => {
    const without = progressView(input({ uninstall: true, stage: 'registering' }));
    expect(without.steps.map((s) => s.label)).toEqual([
      'Closing the app', 'Removing shortcuts', 'Removing files', 'Removing it from Installed apps', 'Finishing up',
    ]);
    const withData = progressView(input({ uninstall: true, removeData: true, stage: 'removingData' }));
    expect(withData.steps).toHaveLength(6);
    expect(withData.steps[4]).toEqual({ label: 'Removing settings and data', mark: 'active' });
    expect(withData.percent).toBe(90);
  });

  it('writes the detail line with backslashes, the separator and byte sizes', () => {
    const copying = progressView(input({ stage: 'copying', files: { done: 1536, total: 65.5 * 1048576, file: 'extension/icons/32.png' } }));
    expect(copying.detail).toBe('extension\\icons\\32.png  ·  1.5 KB of 65.5 MB');
    const last = progressView(input({ stage: 'copying', files: { done: 2048, total: 2048, file: '' } }));
    expect(last.detail).toBe('  ·  2.0 KB of 2.0 KB');
    expect(last.percent).toBe(90);
    const removing = progressView(input({ uninstall: true, stage: 'removingFiles', files: { done: 1, total: 2, file: 'tools/a.exe' } }));
    expect(removing.detail).toBe('tools\\a.exe');
    expect(progressView(input({ stage: 'registering', files: { done: 1, total: 1, file: 'x' } })).detail).toBe('');
  });

  it.each([
    ['closingApp', false, 'Closing QORA…'],
    ['preparing', false, 'Preparing the install folder…'],
    ['preparing', true, 'Getting ready…'],
    ['registering', false, 'Adding it to Installed apps…'],
    ['registering', true, 'Removing it from Installed apps…'],
    ['shortcuts', false, 'Setting up shortcuts…'],
    ['shortcuts', true, 'Removing shortcuts…'],
  ] as const)('action line for %s (uninstall %s)', (stage, uninstall, text) => {
    expect(progressView(input({ stage, uninstall })).action).toBe(text);
  });
});
