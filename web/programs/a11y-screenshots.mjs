// Screenshots of the real setup window with forced colours and at 200 % (a 360 x 240 view): the
// options and done screens of setup.exe under Wine, its page in headless chromium.
// Run inside the Wine session: bash scripts/with-wine.sh node web/programs/a11y-screenshots.mjs
import { resolve } from 'node:path';
import { launchChromium } from '../e2e/harness.mjs';
import { SETUP, installed, openWindow, phase, registerRuntime, removeRuntime, startWindowRun, wine } from './harness.mjs';

const outDir = resolve(import.meta.dirname, '../../docs/screenshots');
const folder = 'C:\\QORA screenshots\\Velmora';

/** @param {import('playwright-core').Page} page @param {string} name */
async function views(page, name) {
  await page.setViewportSize({ width: 720, height: 480 });
  await page.emulateMedia({ forcedColors: 'active' });
  await page.waitForTimeout(600);
  await page.screenshot({ path: `${outDir}/${name}-forced-colors.png` });
  await page.emulateMedia({ forcedColors: 'none' });
  await page.setViewportSize({ width: 360, height: 240 });
  await page.waitForTimeout(600);
  await page.screenshot({ path: `${outDir}/${name}-zoom-200.png` });
  await page.setViewportSize({ width: 720, height: 480 });
  console.log(`${name}-forced-colors.png, ${name}-zoom-200.png`);
}

if (installed()) throw new Error('the prefix already holds an installation');
registerRuntime();
const browser = await launchChromium({ scrollbars: true });
try {
  const run = await startWindowRun(SETUP, [`/D=${folder}`]);
  try {
    const page = await openWindow(browser, run.url);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await phase(page, 'options');
    await page.getByRole('switch', { name: 'Open when finished' }).click();
    const ext = page.getByRole('button', { name: 'Browser extension' });
    if ((await ext.getAttribute('aria-pressed')) === 'true') await ext.click();
    await views(page, 'real-options');
    await page.locator('.footer .btn.large').click();
    await phase(page, 'done', 120_000);
    await views(page, 'real-done');
    await page.getByRole('button', { name: 'Finish' }).click();
    console.log(`the program ended with ${await run.exited}`);
  } finally {
    run.dispose();
  }
} finally {
  await browser.close();
  if (installed()) wine([`${folder}\\uninstall.exe`, '/S']);
  removeRuntime();
}
