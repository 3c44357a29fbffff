// The window part of the demo: setup.exe installs from its window and the installed uninstall.exe
// removes it again from its own, each page driven in headless chromium as a user would; a
// screenshot of every screen passed goes to target/demo/. Run inside the demo's Wine session.
// Usage: node web/programs/demo.mjs "<install folder>"
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium } from '../e2e/harness.mjs';
import { ROOT, SETUP, installed, openWindow, phase as screen, startWindowRun } from './harness.mjs';

const folder = process.argv[2];
const outDir = join(ROOT, 'target/demo');
mkdirSync(outDir, { recursive: true });

/** Runs `program` with its window in chromium; `drive` clicks through it, taking screenshots. */
async function windowRun(browser, program, args, drive) {
  const run = await startWindowRun(program, args);
  try {
    const page = await openWindow(browser, run.url);
    await page.setViewportSize({ width: 720, height: 480 });
    await drive(page);
    const code = await run.exited;
    console.log(`exit code ${code}`);
    return code;
  } finally {
    run.dispose();
  }
}

const shot = async (page, name) => {
  await page.screenshot({ path: join(outDir, `${name}.png`) });
  console.log(`screenshot target/demo/${name}.png`);
};
const phase = (page, name) => screen(page, name, 120_000);
/** Waits for a screen and for its entrance (and the done screen's drawn mark) to finish. */
const settled = async (page, name) => {
  await phase(page, name);
  await page.waitForTimeout(1500);
};
/** Turns a switch of the options screen off. */
async function off(page, text) {
  const row = page.locator('.switch-row', { hasText: text });
  if ((await row.getByRole('switch').getAttribute('aria-checked')) === 'true') await row.click();
}

const browser = await launchChromium();
let status = 0;
try {
  console.log(`\n== setup.exe "/D=${folder}" (the window)`);
  status |= await windowRun(browser, SETUP, [`/D=${folder}`], async (page) => {
    await settled(page, 'options');
    // The demo machine has no browser for the store page, and the app needs no start here.
    const extension = page.getByRole('button', { name: 'Browser extension' });
    if ((await extension.getAttribute('aria-pressed')) === 'true') await extension.click();
    await off(page, 'Open when finished');
    await shot(page, 'window-install-options');
    await page.locator('.footer .btn.large').click();
    await phase(page, 'working');
    await shot(page, 'window-install-working');
    await settled(page, 'done');
    await shot(page, 'window-install-done');
    await page.getByRole('button', { name: 'Finish' }).click();
  });
  console.log(installed() ? 'uninstall entry: registered' : 'uninstall entry: missing');

  console.log(`\n== ${folder}\\uninstall.exe (the window)`);
  status |= await windowRun(browser, `${folder}\\uninstall.exe`, [], async (page) => {
    await settled(page, 'options');
    await shot(page, 'window-uninstall-options');
    await page.locator('.footer .btn.large').click();
    await settled(page, 'done');
    await shot(page, 'window-uninstall-done');
    await page.getByRole('button', { name: 'Finish' }).click();
  });
  console.log(installed() ? 'uninstall entry: still there' : 'uninstall entry: gone');
} finally {
  await browser.close();
}
process.exit(status === 0 && !installed() ? 0 : 1);
