// Screenshots of the real programs' windows: setup.exe under Wine, its page in headless chromium at
// 720 x 480, on a fresh prefix state and after a silent install (the uninstaller's window).
// Run inside the Wine session: bash scripts/with-wine.sh node web/programs/screenshots.mjs
import { resolve } from 'node:path';
import { settle } from '../e2e/a11y.mjs';
import { launchChromium } from '../e2e/harness.mjs';
import { SETUP, installed, registerRuntime, removeRuntime, startWindowRun, wine } from './harness.mjs';

const outDir = resolve(import.meta.dirname, '../../docs/screenshots');
const folder = 'C:\\QORA window test\\Velmora';

async function shoot(browser, program, name) {
  const run = await startWindowRun(program);
  try {
    const page = await browser.newPage({ viewport: { width: 720, height: 480 } });
    await page.goto(run.url);
    await page.locator('main[data-phase="options"]').waitFor();
    await settle(page); // the screen's entry animation has ended
    await page.screenshot({ path: `${outDir}/${name}.png` });
    await page.locator('.footer').getByRole('button', { name: 'Cancel' }).click();
    const code = await run.exited;
    console.log(`${name}.png; the program ended with ${code}`);
  } finally {
    run.dispose();
  }
}

if (installed()) throw new Error('the prefix already holds an installation');
registerRuntime();
const browser = await launchChromium();
try {
  await shoot(browser, SETUP, 'real-setup');
  if (wine([SETUP, '/S', `/D=${folder}`]).status !== 0) throw new Error('the silent install failed');
  await shoot(browser, `${folder}\\uninstall.exe`, 'real-uninstall');
} finally {
  await browser.close();
  if (installed()) wine([`${folder}\\uninstall.exe`, '/S']);
  removeRuntime();
}
