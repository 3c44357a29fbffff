// End-to-end tests of the setup pages' flows in headless chromium, over the preview build's
// made-up back end (?demo=...). The shipped pages inside the window are tested in window.test.ts.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium, PREVIEW_DIR, servePages } from './harness.mjs';

let browser: Browser;
let server: Awaited<ReturnType<typeof servePages>>;

beforeAll(async () => {
  server = await servePages(PREVIEW_DIR);
  browser = await launchChromium();
});
const opened: Page[] = [];
afterEach(async () => {
  await Promise.all(opened.splice(0).map((p) => p.close()));
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function open(demo: string | null, opts: { reducedMotion?: 'reduce' | 'no-preference'; pace?: number } = {}) {
  const page = await browser.newPage({ viewport: { width: 720, height: 480 }, reducedMotion: opts.reducedMotion ?? 'no-preference' });
  const q = demo === null ? '' : `?demo=${demo}&pace=${opts.pace ?? 0.15}`;
  opened.push(page);
  await page.goto(`${server.base}installer.html${q}`);
  await page.bringToFront();
  return page;
}

const calls = (page: Page): Promise<string[]> =>
  page.evaluate(() => window.setupDemo!.calls.map((c) => c.cmd).filter((c) => !c.startsWith('window_')));
const callArgs = (page: Page, cmd: string) =>
  page.evaluate((name) => window.setupDemo!.calls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
const exited = (page: Page) => page.waitForFunction(() => window.setupDemo?.exited === true, null, { polling: 50 });
/** Waits for a screen; a timeout reports the screen and the calls that the page got to. */
async function phase(page: Page, name: string) {
  try {
    await page.waitForFunction((n) => document.querySelector('main')?.dataset.phase === n, name, { polling: 50, timeout: 10_000 });
  } catch (e) {
    const seen = await page.evaluate(() => ({ phase: document.querySelector('main')?.dataset.phase, calls: window.setupDemo?.calls.map((c) => c.cmd), hidden: document.hidden }));
    throw new Error(`waiting for ${name}: ${JSON.stringify(seen)}`, { cause: e });
  }
}
const heading = (page: Page) => page.locator('main h1').innerText();
const mainButton = (page: Page) => page.locator('.footer .btn.large');

describe('install kinds', () => {
  it.each([
    ['install', 'Install QORA', 'Choose where it goes and how it starts. No administrator rights needed.', 'Install', "You're all set", true],
    ['update', 'Update to 9.1.0', 'Version 9.0.2 is installed. Your settings and data are kept.', 'Update', 'Updated to 9.1.0', false],
    ['same', 'Reinstall version 9.1.0', 'Version 9.1.0 is already installed. Reinstalling restores the app files; your settings and data are kept.', 'Reinstall 9.1.0', 'Reinstalled', false],
    ['older', 'Install version 9.1.0-beta.2', 'A newer version (9.1.0) is installed; this replaces it with 9.1.0-beta.2.', 'Install anyway', 'Version 9.1.0-beta.2 is installed', false],
  ])('%s: texts, run, launch and exit', async (demo, title, lead, action, done, extension) => {
    const page = await open(demo);
    await phase(page, 'options');
    expect(await heading(page)).toBe(title);
    expect(await page.locator('main .lead').innerText()).toBe(lead);
    expect(await page.locator('.pill.same').count()).toBe(demo === 'same' ? 1 : 0);
    expect(await page.locator('.ext-toggle').getAttribute('aria-pressed')).toBe(String(extension));
    expect(await page.locator('.field-note').innerText()).toBe('Needs 57.0 MB');
    expect(await mainButton(page).innerText()).toBe(action);
    await mainButton(page).click();
    await exited(page);
    expect(await heading(page)).toBe(done);
    expect(await calls(page)).toEqual([
      'setup_state', 'setup_check_folder', 'setup_running', 'setup_install', 'setup_launch',
      ...(extension ? ['setup_open_extension'] : []), 'setup_exit',
    ]);
    expect(await callArgs(page, 'setup_install')).toEqual([
      { request: { desktop: true, startMenu: true, startup: false, startMinimized: true, launch: true, extension } },
    ]);
    await page.close();
  });

  it('sends the choices as switched, and stays on the done screen when the app is not to be opened', async () => {
    const page = await open('install');
    await phase(page, 'options');
    const chip = page.locator('.chip');
    expect(await chip.isDisabled()).toBe(true);
    await page.getByText('Start with Windows').click();
    expect(await chip.isDisabled()).toBe(false);
    expect(await chip.getAttribute('aria-label')).toBe('At sign-in: minimized. Click to switch.');
    await chip.click();
    expect(await chip.innerText()).toBe('On screen');
    expect(await page.getByRole('switch', { name: 'Start with Windows' }).getAttribute('aria-checked')).toBe('true');
    await page.getByRole('switch', { name: 'Desktop shortcut' }).click();
    await page.locator('.switch-row', { hasText: 'Open when finished' }).click();
    await page.locator('.ext-toggle').click();
    await mainButton(page).click();
    await phase(page, 'done');
    expect(await mainButton(page).innerText()).toBe('Finish');
    expect(await page.locator('main .lead').innerText()).toBe('QORA 9.1.0 is ready in C:\\Users\\Ada\\AppData\\Local\\Nordvale\\Velmora');
    expect(await callArgs(page, 'setup_install')).toEqual([
      { request: { desktop: false, startMenu: true, startup: true, startMinimized: false, launch: false, extension: false } },
    ]);
    await mainButton(page).click();
    await exited(page);
    expect((await calls(page)).slice(-1)).toEqual(['setup_exit']);
    expect(await calls(page)).not.toContain('setup_launch');
    expect(await calls(page)).not.toContain('setup_open_extension');
    await page.close();
  });
});

describe('failures', () => {
  it('shows a folder error under the location and does not start', async () => {
    const page = await open('install,folder');
    await mainButton(page).click();
    await page.locator('.field-error').waitFor();
    expect(await page.locator('.field-error').innerText()).toBe('Choose a full folder path, not a drive root.');
    expect(await page.locator('.location.invalid').count()).toBe(1);
    expect(await calls(page)).toEqual(['setup_state', 'setup_check_folder']);
    await page.close();
  });

  it('shows a failed run on the error screen and runs again on "Try again"', async () => {
    const page = await open('install,error,once');
    await mainButton(page).click();
    await phase(page, 'error');
    expect(await heading(page)).toBe('Setup could not finish');
    expect(await page.locator('.error-text').innerText()).toContain('(os error 32)');
    await page.getByRole('button', { name: 'Try again' }).click();
    await exited(page);
    expect((await calls(page)).filter((c) => c === 'setup_install')).toHaveLength(2);
    expect((await calls(page)).filter((c) => c === 'setup_check_folder')).toHaveLength(2);
    await page.close();
  });

  it('shows "Setup could not start" when the state report fails', async () => {
    const page = await open('stateerror');
    await phase(page, 'error');
    expect(await heading(page)).toBe('Setup could not start');
    expect(await page.locator('.error-text').innerText()).toBe('The setup state could not be read.');
    await page.close();
  });

  it('explains a setup built without its payload', async () => {
    const page = await open('notready');
    await phase(page, 'unavailable');
    expect(await page.locator('main .lead').innerText()).toMatch(/^This setup was built without the app inside\. /);
    await page.close();
  });
});

describe('running dialog', () => {
  it('closes on Escape without leaving, and "Close it and continue" runs', async () => {
    const page = await open('install,running');
    await mainButton(page).click();
    const dialog = page.getByRole('alertdialog', { name: 'QORA is running' });
    await dialog.waitFor();
    expect(await dialog.locator('li').allInnerTexts()).toEqual(['QORA.exe', 'savekeeper.exe']);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await page.locator('main').getAttribute('data-phase')).toBe('options');
    expect(await calls(page)).not.toContain('setup_exit');
    await mainButton(page).click();
    await dialog.getByRole('button', { name: 'Close it and continue' }).click();
    await exited(page);
    expect((await calls(page)).filter((c) => c === 'setup_install')).toHaveLength(1);
    await page.close();
  });

  // Focus that reaches the page behind a modal dialog lets Enter or Space start things the dialog should block.
  it('keeps the focus inside, starting on "Cancel", and ignores Enter behind it', async () => {
    const page = await open('install,running');
    await mainButton(page).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    const focused = () => page.evaluate(() => document.activeElement?.textContent);
    expect(await focused()).toBe('Cancel');
    const seen: (string | null | undefined)[] = [];
    for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      seen.push(await focused());
    }
    expect(seen).toEqual(['Close it and continue', 'Cancel', 'Close it and continue', 'Cancel', 'Close it and continue']);
    expect(await page.evaluate(() => document.querySelector('.body')!.matches('[inert]'))).toBe(true);
    await page.mouse.click(5, 470);
    expect(await focused()).toBe('Close it and continue');
    await page.evaluate(() => (document.activeElement as HTMLElement).blur());
    await page.keyboard.press('Enter');
    await page.waitForTimeout(200);
    expect(await dialog.count()).toBe(1);
    expect(await calls(page)).toEqual(['setup_state', 'setup_check_folder', 'setup_running']);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.querySelector('.body')!.matches('[inert]'))).toBe(false);
    await page.close();
  });
});

describe('passive runs', () => {
  it('runs through running copies, launches after the pause and exits half a second later', async () => {
    const page = await open('passive,running');
    await page.locator('.passive-note').waitFor();
    expect(await page.locator('.passive-note').innerText()).toBe('Opening QORA…');
    await exited(page);
    expect(await page.locator('[role="alertdialog"]').count()).toBe(0);
    expect(await calls(page)).toEqual(['setup_state', 'setup_check_folder', 'setup_running', 'setup_install', 'setup_launch', 'setup_exit']);
    const t = await page.evaluate(() => Object.fromEntries(window.setupDemo!.calls.map((c) => [c.cmd, c.at])));
    expect(t.setup_exit - t.setup_launch).toBeGreaterThanOrEqual(500);
    await page.close();
  });

  it('stays on the done screen after a failed launch, with "Try again" and "Close setup"', async () => {
    const page = await open('passive,launchfail');
    const alert = page.getByRole('alert');
    await alert.waitFor();
    expect(await alert.innerText()).toContain('Installed successfully, but the app did not open.');
    expect(await alert.innerText()).toContain('The app could not be started: ');
    expect(await mainButton(page).innerText()).toBe('Try again');
    await page.waitForTimeout(700);
    expect(await calls(page)).not.toContain('setup_exit');
    await page.getByRole('button', { name: 'Close setup' }).click();
    await exited(page);
    expect((await calls(page)).filter((c) => c === 'setup_launch')).toHaveLength(1);
    await page.close();
  });
});

describe('uninstall', () => {
  it.each([
    [false, 5, 'Your settings are kept, in case you come back.'],
    [true, 6, 'Its settings and data were removed too.'],
  ])('with removeData %s', async (removeData, steps, lead) => {
    const page = await open('uninstall,running', { pace: 0.5 });
    await page.locator('.open-notice').waitFor();
    expect(await page.locator('.open-notice').innerText()).toBe('QORA is open. It will be closed first.');
    expect(await heading(page)).toBe('Uninstall QORA?');
    expect(await page.locator('.badge').innerText()).toBe('Uninstall');
    if (removeData) await page.getByRole('switch', { name: 'Also remove my settings and data' }).click();
    await mainButton(page).click();
    await phase(page, 'working');
    expect(await heading(page)).toBe('Uninstalling…');
    expect(await page.locator('.step').count()).toBe(steps);
    await phase(page, 'done');
    expect(await heading(page)).toBe('QORA was removed');
    expect(await page.locator('main .lead').innerText()).toBe(lead);
    expect(await callArgs(page, 'setup_uninstall')).toEqual([{ request: { removeData } }]);
    expect(await calls(page)).not.toContain('setup_launch');
    await page.keyboard.press('Enter');
    await exited(page);
    await page.close();
  });
});

describe('keyboard', () => {
  it('ignores Escape while working and disables the close button', async () => {
    const page = await open('install,hold');
    await mainButton(page).click();
    await phase(page, 'working');
    await page.keyboard.press('Escape');
    const close = page.getByRole('button', { name: 'Close' });
    expect(await close.isDisabled()).toBe(true);
    expect(await close.getAttribute('title')).toBe('Setup is working, please wait');
    await page.waitForTimeout(200);
    expect(await calls(page)).not.toContain('setup_exit');
    await page.close();
  });

  it('Escape leaves from the options screen', async () => {
    const page = await open('install');
    await phase(page, 'options');
    await page.keyboard.press('Escape');
    await exited(page);
    await page.close();
  });

  it('Enter on a focused button runs only that button; Enter elsewhere starts', async () => {
    const page = await open('install,hold');
    await phase(page, 'options');
    await mainButton(page).focus();
    await page.keyboard.press('Enter');
    await phase(page, 'working');
    await page.waitForTimeout(300);
    expect(await calls(page)).toEqual(['setup_state', 'setup_check_folder', 'setup_running', 'setup_install']);

    const other = await open('install,hold');
    await phase(other, 'options');
    await other.getByRole('button', { name: 'Cancel' }).focus();
    await other.keyboard.press('Enter');
    await exited(other);
    expect(await calls(other)).not.toContain('setup_install');
    const third = await open('install,hold');
    await phase(third, 'options');
    await third.keyboard.press('Enter');
    await phase(third, 'working');
    await page.close();
    await other.close();
    await third.close();
  });

  // Zoom keys and Ctrl with the wheel reach the browser (the layout reflows for zoom); reload and
  // find keys do not.
  it('swallows reload and find keys and the context menu outside selectable text, but not zoom', async () => {
    const page = await open('install');
    await phase(page, 'options');
    const prevented = await page.evaluate(() => {
      const key = (init: KeyboardEventInit) => !window.dispatchEvent(new KeyboardEvent('keydown', { ...init, cancelable: true }));
      const menu = (el: Element) => !el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
      const wheel = (init: WheelEventInit) =>
        !document.querySelector('main')!.dispatchEvent(new WheelEvent('wheel', { ...init, deltaY: -100, bubbles: true, cancelable: true }));
      return {
        f5: key({ key: 'F5' }),
        ctrlF: key({ key: 'f', ctrlKey: true }),
        plainF: key({ key: 'f' }),
        zoomIn: key({ key: '+', ctrlKey: true }) && key({ key: '=', ctrlKey: true }),
        zoomOut: key({ key: '-', ctrlKey: true }),
        zoomReset: key({ key: '0', ctrlKey: true }),
        plainZero: key({ key: '0' }),
        ctrlWheel: wheel({ ctrlKey: true }),
        plainWheel: wheel({}),
        menuOnLead: menu(document.querySelector('main .lead')!),
        menuOnPath: menu(document.querySelector('.location .path')!),
      };
    });
    expect(prevented).toEqual({
      f5: true, ctrlF: true, plainF: false, zoomIn: false, zoomOut: false, zoomReset: false, plainZero: false,
      ctrlWheel: false, plainWheel: false, menuOnLead: true, menuOnPath: false,
    });
    await page.close();
  });
});

describe('progress and motion', () => {
  it('shows the percent as the bar value and a detail line with the byte sizes', async () => {
    const page = await open('install,hold');
    await mainButton(page).click();
    // The preview holds the run after this file, so the numbers below are stable.
    await page.waitForFunction(() => document.querySelector('.detail-line')?.textContent?.includes('savekeeper'), null, { polling: 50 });
    const bar = page.getByRole('progressbar');
    const value = Number(await bar.getAttribute('aria-valuenow'));
    expect(value).toBeGreaterThan(4);
    expect(value).toBeLessThan(90);
    expect(await page.locator('.percent').innerText()).toBe(`${value}%`);
    expect(await page.locator('.detail-line').textContent()).toMatch(/^tools\\savekeeper\.exe {2}· {2}[\d.]+ MB of 57\.0 MB$/);
    expect(await page.locator('.step.done').count()).toBe(1);
    expect(await page.locator('.step.active').innerText()).toBe('Copying files');
    await page.close();
  });

  it('animates the logo in step and freezes it on the done screen', async () => {
    const page = await open('install');
    await phase(page, 'options');
    const running = await page.evaluate(() => {
      const anims = document.querySelector('.brand .logo')!.getAnimations({ subtree: true });
      return { count: anims.length, starts: new Set(anims.map((a) => a.startTime)).size, states: [...new Set(anims.map((a) => a.playState))] };
    });
    expect(running).toEqual({ count: 17, starts: 1, states: ['running'] });
    await page.locator('.switch-row', { hasText: 'Open when finished' }).click();
    await mainButton(page).click();
    await phase(page, 'done');
    // The logo pauses in an effect after the done screen's first paint, and a pause takes hold on the
    // next frame (`ready`): both are waited for, so a busy machine cannot blur the samples.
    await page.waitForFunction(
      () => document.querySelector('.brand .logo')!.getAnimations({ subtree: true }).every((a) => a.playState === 'paused'),
      null, { polling: 50, timeout: 5000 },
    );
    const sample = () => page.evaluate(async () => {
      const anims = document.querySelector('.brand .logo')!.getAnimations({ subtree: true });
      await Promise.all(anims.map((a) => a.ready));
      return { states: [...new Set(anims.map((a) => a.playState))], times: anims.map((a) => a.currentTime) };
    });
    const first = await sample();
    await page.waitForTimeout(250);
    const second = await sample();
    expect(first.states).toEqual(['paused']);
    expect(second.times).toEqual(first.times);
    await page.close();
  });

  it('with reduced motion, starts no logo animation, cuts transitions to 1 ms and shows no shine on the bar', async () => {
    const page = await open('install,hold', { reducedMotion: 'reduce' });
    await phase(page, 'options');
    const r = await page.evaluate(() => ({
      logo: document.querySelector('.brand .logo')!.getAnimations({ subtree: true }).length,
      screen: getComputedStyle(document.querySelector('main')!).animationDuration,
      knob: getComputedStyle(document.querySelector('.knob')!).transitionDuration,
    }));
    expect(r).toEqual({ logo: 0, screen: '0.001s', knob: '0.001s' });
    await mainButton(page).click();
    await phase(page, 'working');
    expect(await page.locator('.shine').isVisible()).toBe(false);
    expect(await page.locator('.fill').isVisible()).toBe(true);
    await page.close();
  });
});
