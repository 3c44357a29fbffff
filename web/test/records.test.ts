import { describe, expect, it } from 'vitest';
import { readProgress, readState, readWindowInfo } from '../src/records';
import { failureText, type SetupState } from '../src/types';

const report: SetupState = {
  mode: 'install',
  product: 'QORA',
  version: '9.1.0',
  installed: { version: null, dir: 'C:\\Q' },
  dir: 'C:\\Q',
  size: 10,
  shortcuts: { desktop: true, startMenu: true, startup: false, startMinimized: true },
  passive: false,
  ready: true,
  extensionUrl: null,
  updateFrom: null,
  fullSetupUrl: null,
};

describe('readState', () => {
  // Each row is a report the page would otherwise take in and break on while drawing a screen.
  it.each([
    ['nothing', null],
    ['a text', 'QORA'],
    ['an unknown mode', { ...report, mode: 'repair' }],
    ['no product', { ...report, product: undefined }],
    ['a size as text', { ...report, size: '10' }],
    ['a negative size', { ...report, size: -1 }],
    ['no shortcuts', { ...report, shortcuts: null }],
    ['a shortcut choice as text', { ...report, shortcuts: { ...report.shortcuts, startup: 'no' } }],
    ['installed as text', { ...report, installed: '9.0.2' }],
    ['installed without a folder', { ...report, installed: { version: '9.0.2' } }],
    ['a numeric installed version', { ...report, installed: { version: 9, dir: 'C:\\Q' } }],
    ['passive missing', { ...report, passive: undefined }],
    ['an extension address that is not text', { ...report, extensionUrl: 42 }],
    ['a base version that is not text', { ...report, updateFrom: 9 }],
    ['a full setup address that is not text', { ...report, updateFrom: '9.0.2', fullSetupUrl: {} }],
  ])('rejects %s', (_name, value) => {
    expect(readState(value)).toBeNull();
  });

  it.each([
    ['a full report', report],
    ['nothing installed and an extension page', { ...report, installed: null, extensionUrl: 'https://x.test/' }],
    ['an uninstall report', { ...report, mode: 'uninstall' }],
    ['an update setup\'s report', { ...report, updateFrom: '9.0.2', fullSetupUrl: 'https://x.test/QORA-Setup-9.1.0.exe' }],
  ])('accepts %s', (_name, value) => {
    expect(readState(value)).toEqual(value);
  });

  // A report without the update members (an earlier build's) is a full setup's, never undefined.
  it('reads missing update members as a full setup', () => {
    const { updateFrom: _a, fullSetupUrl: _b, ...earlier } = report;
    expect(readState(earlier)).toEqual({ ...earlier, updateFrom: null, fullSetupUrl: null });
  });
});

describe('readProgress', () => {
  // Rows of damaged or odd messages that once meant a blank detail line, a thrown render or "undefined".
  it.each([
    ['a stage event', { event: 'stage', data: { stage: 'copying' } }, { stage: 'copying' }],
    ['a files event', { event: 'files', data: { done: 5, total: 9, file: 'a/b' } }, { files: { done: 5, total: 9, file: 'a/b' } }],
    ['a files event without file', { event: 'files', data: { done: 5, total: 9 } }, { files: { done: 5, total: 9, file: '' } }],
    ['a files event with numbers as text', { event: 'files', data: { done: '5', total: null, file: 'x' } }, { files: { done: 0, total: 0, file: 'x' } }],
    ['an event sent as JSON text', '{"event":"stage","data":{"stage":"registering"}}', { stage: 'registering' }],
    ['text that is not JSON', 'copying', null],
    ['a stage event without a stage', { event: 'stage', data: {} }, null],
    ['an event without data', { event: 'files' }, null],
    ['an unknown event', { event: 'log', data: { text: 'x' } }, null],
    ['nothing', null, null],
  ])('%s', (_name, message, want) => {
    expect(readProgress(message)).toEqual(want);
  });
});

describe('readWindowInfo', () => {
  // Rows that would hide the title bar by mistake, or miss (or invent) a run to follow.
  it.each([
    ['an app window without a run', { appWindow: true, tab: false, run: null }, { appWindow: true, tab: false, run: null }],
    ['a tab', { appWindow: false, tab: true, run: null }, { appWindow: false, tab: true, run: null }],
    ['a run', { appWindow: false, run: { cmd: 'setup_install', request: { desktop: true }, finished: true } },
      { appWindow: false, tab: false, run: { request: { desktop: true }, finished: true } }],
    ['a run without its request', { appWindow: false, run: { cmd: 'setup_uninstall' } },
      { appWindow: false, tab: false, run: { request: {}, finished: false } }],
    ['a flag that is not a bool', { appWindow: 'yes', tab: 1, run: 'none' }, { appWindow: false, tab: false, run: null }],
    ['nothing', null, { appWindow: false, tab: false, run: null }],
  ])('%s', (_name, value, want) => {
    expect(readWindowInfo(value)).toEqual(want);
  });
});

describe('failureText', () => {
  // The last rows would show "[object Object]" or an empty box on the error screen.
  it.each([
    ['a plain text', 'Access is denied. (os error 5)', 'Access is denied. (os error 5)'],
    ['an error object', { message: 'Context is gone.' }, 'Context is gone.'],
    ['an Error', new Error('Broken.'), 'Broken.'],
    ['an object without message', { code: 5 }, 'The setup gave no reason.'],
    ['a message that is not text', { message: { text: 'x' } }, 'The setup gave no reason.'],
    ['an empty text', '', 'The setup gave no reason.'],
    ['nothing', undefined, 'The setup gave no reason.'],
  ])('%s', (_name, e, want) => {
    expect(failureText(e)).toBe(want);
  });
});
