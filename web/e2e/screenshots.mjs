// Takes a 720 x 480 screenshot of each screen of the preview into docs/screenshots/.
// Run after scripts/build-web.sh: node e2e/screenshots.mjs
import { mkdir } from 'node:fs/promises';
import { resolve } from 'node:path';
import { launchChromium, PREVIEW_DIR, servePages } from './harness.mjs';

const outDir = resolve(import.meta.dirname, '../../docs/screenshots');

/** @type {[string, string, (page: import('playwright-core').Page) => Promise<void>][]} */
const shots = [
  ['options', 'install', async (p) => { await p.locator('main[data-phase="options"]').waitFor(); }],
  ['options-same', 'same', async (p) => { await p.locator('main[data-phase="options"]').waitFor(); }],
  ['app-window', 'install,appwindow', async (p) => { await p.locator('main[data-phase="options"]').waitFor(); }],
  ['working', 'install,hold', async (p) => {
    await p.locator('.footer .btn.large').click();
    await p.waitForFunction(() => document.querySelector('.detail-line')?.textContent?.includes('savekeeper'), null, { polling: 50 });
  }],
  ['done', 'install,warnings', async (p) => {
    await p.locator('.switch-row', { hasText: 'Open when finished' }).click();
    await p.locator('.footer .btn.large').click();
    await p.locator('main[data-phase="done"]').waitFor();
  }],
  ['done-launch-failed', 'passive,launchfail', async (p) => { await p.getByRole('alert').waitFor(); }],
  ['error', 'install,error', async (p) => {
    await p.locator('.footer .btn.large').click();
    await p.locator('main[data-phase="error"]').waitFor();
  }],
  ['running-dialog', 'install,running', async (p) => {
    await p.locator('.footer .btn.large').click();
    await p.getByRole('alertdialog').waitFor();
  }],
  ['uninstall', 'uninstall,running', async (p) => { await p.locator('.open-notice').waitFor(); }],
  ['unavailable', '', async (p) => { await p.locator('main[data-phase="unavailable"]').waitFor(); }],
];

await mkdir(outDir, { recursive: true });
const server = await servePages(PREVIEW_DIR);
const browser = await launchChromium();
try {
  for (const [name, demo, reach] of shots) {
    const page = await browser.newPage({ viewport: { width: 720, height: 480 } });
    await page.goto(`${server.base}installer.html${demo ? `?demo=${demo}&pace=0.3` : ''}`);
    await reach(page);
    await page.waitForTimeout(1600); // screen change, result marks and a good part of the logo's typing
    await page.screenshot({ path: resolve(outDir, `${name}.png`) });
    await page.close();
    console.log(`docs/screenshots/${name}.png`);
  }
} finally {
  await browser.close();
  await server.close();
}
