// Accessibility checks of a shown page, shared by the browser tests and the real programs' window
// runs: axe-core with the WCAG 2.1 A and AA rules, the contrast that axe cannot decide (text over a
// gradient) measured from the drawn backdrop, forced colours, a 360 x 240 view (200 % zoom of the
// window), the focus and the texts that reach live regions.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { inflateSync } from 'node:zlib';
import { expect } from 'vitest';

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
export const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

/** @typedef {import('playwright-core').Page} Page */

/**
 * Runs axe-core on the page. Returns the violations as short lines ("rule: target: summary") and
 * the colour-contrast results that axe left undecided, with their selectors.
 * The source is evaluated through the debugging protocol, so the page's content policy does not
 * keep it out and the page itself is not changed.
 * @param {Page} page
 */
export async function runAxe(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE_SOURCE);
  const result = await page.evaluate(async (tags) => {
    // @ts-ignore axe is the global that the evaluated source defines
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations', 'incomplete'] });
    const lines = (/** @type {any[]} */ list) =>
      list.flatMap((rule) => rule.nodes.map((n) => `${rule.id}: ${n.target.join(' ')}: ${n.failureSummary ?? rule.help}`));
    return {
      violations: lines(r.violations),
      undecidedContrast: r.incomplete.filter((rule) => rule.id === 'color-contrast').flatMap((rule) => rule.nodes.map((n) => n.target[0])),
      otherIncomplete: lines(r.incomplete.filter((rule) => rule.id !== 'color-contrast')),
    };
  }, WCAG_TAGS);
  return result;
}

// --- colour arithmetic (WCAG 2.1 relative luminance) ---

/** @param {number[]} rgb 0..255 */
export function luminance([r, g, b]) {
  const lin = (/** @type {number} */ v) => {
    const c = v / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

/** @param {number[]} a @param {number[]} b */
export function contrast(a, b) {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

/** A colour with alpha (0..1) drawn over an opaque one. @param {number[]} top @param {number[]} under */
export function over([r, g, b, a = 1], under) {
  return [r * a + under[0] * (1 - a), g * a + under[1] * (1 - a), b * a + under[2] * (1 - a)];
}

/** Parses "rgb(1, 2, 3)" / "rgba(1, 2, 3, 0.5)" / "rgb(1 2 3 / 0.5)". @param {string} text */
export function parseColor(text) {
  const n = text.match(/[\d.]+/g)?.map(Number) ?? [];
  return [n[0], n[1], n[2], n.length > 3 ? n[3] : 1];
}

// --- PNG decoding (8-bit RGB or RGBA, not interlaced: what the browser's screenshots are) ---

/** @param {Buffer} png @returns {{ width: number, height: number, pixel(x: number, y: number): number[] }} */
export function decodePng(png) {
  let at = 8;
  let width = 0, height = 0, channels = 0;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colorType, , , interlace] = body.subarray(8, 13);
      channels = colorType === 6 ? 4 : colorType === 2 ? 3 : 0;
      if (depth !== 8 || !channels || interlace) throw new Error(`unsupported PNG (depth ${depth}, colour type ${colorType})`);
    } else if (type === 'IDAT') data.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let i = 0; i < stride; i++) {
      const x = raw[y * (stride + 1) + 1 + i];
      const a = i >= channels ? out[y * stride + i - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + i] : 0;
      const c = i >= channels && y > 0 ? out[(y - 1) * stride + i - channels] : 0;
      let v = x;
      if (filter === 1) v = x + a;
      else if (filter === 2) v = x + b;
      else if (filter === 3) v = x + ((a + b) >> 1);
      else if (filter === 4) {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        v = x + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
      }
      out[y * stride + i] = v & 255;
    }
  }
  return { width, height, pixel: (x, y) => [...out.subarray(y * stride + x * channels, y * stride + x * channels + 3)] };
}

/**
 * For each element whose contrast axe left undecided (text over a gradient or a translucent
 * backdrop), measures the ratio of its text against the lightest colour actually drawn behind it:
 * the text is made transparent, its box is captured, and its colour is laid over the lightest
 * pixel. Returns one record per element with the ratio and the ratio it needs (3 for large text).
 * @param {Page} page @param {string[]} selectors
 */
export async function undecidedContrast(page, selectors) {
  const results = [];
  for (const selector of selectors) {
    const el = page.locator(selector).first();
    const info = await el.evaluate((node) => {
      const s = getComputedStyle(node);
      const px = parseFloat(s.fontSize);
      const bold = Number(s.fontWeight) >= 700;
      // Text drawn with a gradient (background-clip: text) is measured by its darkest stop.
      const stops = s.backgroundClip === 'text' ? s.backgroundImage.match(/rgba?\([^)]*\)/g) : null;
      return { color: s.color, stops, large: px >= 24 || (bold && px >= 18.66), text: node.textContent?.trim().slice(0, 40) };
    });
    await el.evaluate((node) => {
      const h = /** @type {HTMLElement} */ (node);
      h.dataset.a11yStyle = h.getAttribute('style') ?? '';
      h.style.setProperty('color', 'transparent', 'important');
      h.style.setProperty('-webkit-text-fill-color', 'transparent', 'important');
      if (getComputedStyle(h).backgroundClip === 'text') h.style.setProperty('background-image', 'none', 'important');
      h.style.setProperty('text-shadow', 'none', 'important');
      // A focus ring is not what lies behind the text.
      h.style.setProperty('outline', 'none', 'important');
    });
    const box = await el.boundingBox();
    let shot;
    try {
      shot = box && box.width >= 1 && box.height >= 1 ? decodePng(await page.screenshot({ clip: box, animations: 'disabled' })) : null;
    } finally {
      await el.evaluate((node) => {
        const h = /** @type {HTMLElement} */ (node);
        h.setAttribute('style', h.dataset.a11yStyle ?? '');
        delete h.dataset.a11yStyle;
      });
    }
    if (!shot) continue;
    let lightest = shot.pixel(0, 0);
    for (let y = 0; y < shot.height; y++) {
      for (let x = 0; x < shot.width; x++) {
        const p = shot.pixel(x, y);
        if (luminance(p) > luminance(lightest)) lightest = p;
      }
    }
    const colors = info.stops ? info.stops.map(parseColor) : [parseColor(info.color)];
    const ratio = Math.min(...colors.map((c) => contrast(over(c, lightest), lightest)));
    results.push({ selector, text: info.text, ratio: Math.round(ratio * 100) / 100, needed: info.large ? 3 : 4.5, backdrop: lightest });
  }
  return results;
}

/**
 * Watches every live region present now (aria-live, status, alert) and records each text that
 * it comes to hold. Regions added later are recorded apart ("inserted"), since screen readers do
 * not announce a region that arrives with its text.
 * @param {Page} page
 */
export async function recordLiveRegions(page) {
  await page.evaluate(() => {
    const selector = '[aria-live]:not([aria-live="off"]), [role="status"], [role="alert"]';
    const known = new Set(document.querySelectorAll(selector));
    const log = { announced: /** @type {string[]} */ ([]), inserted: /** @type {string[]} */ ([]) };
    // @ts-ignore a test-only global
    window.__live = log;
    new MutationObserver((records) => {
      const changed = new Set();
      for (const r of records) {
        const node = r.target instanceof Element ? r.target : r.target.parentElement;
        const region = node?.closest(selector);
        if (region && known.has(region)) changed.add(region);
      }
      for (const region of changed) {
        const text = region.textContent?.trim();
        if (text) log.announced.push(text);
      }
      for (const region of document.querySelectorAll(selector)) {
        if (!known.has(region)) {
          known.add(region);
          const text = region.textContent?.trim();
          if (text) log.inserted.push(text);
        }
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

/** @param {Page} page @returns {Promise<{ announced: string[], inserted: string[] }>} */
export function liveTexts(page) {
  // @ts-ignore the test-only global of recordLiveRegions
  return page.evaluate(() => window.__live);
}

/** The focused element: its tag, its text and whether it is the shown screen's heading. @param {Page} page */
export function focusInfo(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    return { tag: a?.tagName.toLowerCase(), text: a?.textContent?.trim(), heading: a != null && a === document.querySelector('main h1') };
  });
}

/**
 * What forced colours leave of the page's states, read from computed styles: each switch's track
 * and knob colours and knob offset; the progress fill against its track; the dialog's background.
 * @param {Page} page
 */
export function forcedColorsView(page) {
  return page.evaluate(() => {
    const style = (/** @type {Element | null} */ el) => (el ? getComputedStyle(el) : null);
    const switches = [...document.querySelectorAll('[role="switch"]')].map((sw) => {
      const knob = sw.querySelector('.knob');
      return {
        name: sw.getAttribute('aria-label'),
        on: sw.getAttribute('aria-checked') === 'true',
        track: style(sw)?.backgroundColor,
        border: style(sw)?.borderTopColor,
        knob: style(knob)?.backgroundColor,
        knobLeft: knob ? Math.round(knob.getBoundingClientRect().left - sw.getBoundingClientRect().left) : null,
      };
    });
    const fill = document.querySelector('.fill');
    const bar = document.querySelector('.bar');
    const dialog = document.querySelector('[role="alertdialog"]');
    return {
      forced: matchMedia('(forced-colors: active)').matches,
      switches,
      progress: fill && bar ? {
        fill: style(fill)?.backgroundColor, track: style(bar)?.backgroundColor, border: style(bar)?.borderTopColor,
        fillWidth: fill.getBoundingClientRect().width, trackWidth: bar.getBoundingClientRect().width,
      } : null,
      dialog: dialog ? style(dialog)?.backgroundColor : null,
    };
  });
}

/**
 * Presses Tab until `selector` has the focus (at most `limit` presses); then tells whether it is
 * inside the view and not covered at its centre.
 * @param {Page} page @param {string} selector
 */
export async function tabTo(page, selector, limit = 30) {
  for (let i = 0; i <= limit; i++) {
    const there = await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector);
    if (there) {
      // Focus scrolls smoothly in no case here, but a frame lets the scroll settle.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(null))));
      return page.evaluate(() => {
        const el = /** @type {HTMLElement} */ (document.activeElement);
        const r = el.getBoundingClientRect();
        const inView = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight + 0.5 && r.right <= innerWidth + 0.5 && r.width > 0;
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return { reached: true, presses: 0, inView, uncovered: hit != null && el.contains(hit), text: el.textContent?.trim() };
      });
    }
    await page.keyboard.press('Tab');
  }
  return { reached: false, inView: false, uncovered: false, text: null };
}

/**
 * The layout at the current (narrow) view: whether the page is wider than the view, the brand
 * panel's box, and every heading and button that is cut by its own box.
 * @param {Page} page
 */
export function reflowView(page) {
  return page.evaluate(() => {
    const brand = document.querySelector('.brand')?.getBoundingClientRect();
    const cut = [...document.querySelectorAll('h1, h2, button, .lead, .switch-label')]
      .filter((el) => el.checkVisibility() && (el.scrollWidth > el.clientWidth + 1))
      .map((el) => el.textContent?.trim());
    const frame = document.querySelector('.frame');
    return {
      overflowX: document.documentElement.scrollWidth > innerWidth || (frame != null && frame.scrollWidth > innerWidth),
      brand: brand ? { width: Math.round(brand.width), height: Math.round(brand.height) } : null,
      cut,
    };
  });
}

/** Waits for two frames: a media or size change has been laid out and painted. @param {Page} page */
export const settle = (page) =>
  page.evaluate(async () => {
    // A screen that has just appeared may still be fading in, a switch just changed may still be
    // moving: after two frames (so that a change's transitions have begun), the running finite
    // animations and transitions end (at most 2 s), then two more frames.
    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(null))));
    await frames();
    const running = document.getAnimations().filter((a) =>
      a.playState === 'running' && a.effect?.getComputedTiming().iterations !== Infinity);
    await Promise.race([
      Promise.all(running.map((a) => a.finished.catch(() => null))),
      new Promise((r) => setTimeout(r, 2000)),
    ]);
    await frames();
  });

/** The 200 % view of the 720 x 480 window. */
export const ZOOMED = { width: 360, height: 240 };

/**
 * Every check of one screen as it is shown: axe with the WCAG 2.1 A and AA rules, the undecided
 * contrasts measured, then the same page with forced colours, then at 360 x 240 with its main
 * button (`mainButton`, a selector) reached by Tab. The page is left as it was found, apart from
 * the focus.
 * @param {Page} page @param {{ mainButton?: string }} [options]
 */
export async function auditScreen(page, { mainButton } = {}) {
  await settle(page);
  const axe = await runAxe(page);
  const contrasts = await undecidedContrast(page, axe.undecidedContrast);
  await page.emulateMedia({ forcedColors: 'active' });
  await settle(page);
  const forced = await forcedColorsView(page);
  await page.emulateMedia({ forcedColors: 'none' });
  const size = page.viewportSize() ?? { width: 720, height: 480 };
  await page.setViewportSize(ZOOMED);
  await page.waitForFunction((w) => innerWidth === w, ZOOMED.width);
  await settle(page);
  const reflow = await reflowView(page);
  const main = mainButton ? await tabTo(page, mainButton) : null;
  await page.setViewportSize(size);
  await settle(page);
  return { violations: axe.violations, contrasts, forced, reflow, main };
}

/**
 * What every screen must give its users; `screen` names the screen in the failure messages.
 * Forced colours: each switch's knob differs from its track, on and off tracks differ and the
 * knob sits further right when on; the progress fill differs from its track and is drawn; the
 * dialog is opaque. At 360 x 240: nothing wider than the view, the brand panel a header row, no
 * heading or button cut, and the main button reached by Tab, in view and not covered.
 * @param {string} screen @param {Awaited<ReturnType<typeof auditScreen>>} a @param {{ main?: boolean }} [options]
 */
export function expectUsable(screen, a, { main = true } = {}) {
  expect(a.violations, `${screen}: axe violations`).toEqual([]);
  for (const c of a.contrasts) expect(c.ratio, `${screen}: contrast of "${c.text}" over ${c.backdrop}`).toBeGreaterThanOrEqual(c.needed);
  expect(a.forced.forced, screen).toBe(true);
  for (const s of a.forced.switches) expect(s.knob, `${screen}: knob of ${s.name} against its track`).not.toBe(s.track);
  const on = a.forced.switches.find((/** @type {any} */ s) => s.on);
  const off = a.forced.switches.find((/** @type {any} */ s) => !s.on);
  if (on && off) {
    expect(on.track, `${screen}: on and off tracks`).not.toBe(off.track);
    expect(on.knobLeft, `${screen}: knob position`).toBeGreaterThan(off.knobLeft);
  }
  if (a.forced.progress) {
    expect(a.forced.progress.fill, `${screen}: progress fill against its track`).not.toBe(a.forced.progress.track);
    expect(a.forced.progress.fillWidth, `${screen}: progress fill drawn`).toBeGreaterThan(0);
  }
  if (a.forced.dialog) expect(a.forced.dialog, `${screen}: dialog background`).toMatch(/^rgb\(\d+, \d+, \d+\)$/);
  expect(a.reflow.overflowX, `${screen}: wider than the view`).toBe(false);
  // The whole width but the body's scroll bar.
  expect(a.reflow.brand.width, `${screen}: brand panel a row`).toBeGreaterThanOrEqual(ZOOMED.width - 12);
  expect(a.reflow.brand.height, `${screen}: brand panel a row`).toBeLessThan(ZOOMED.height / 2);
  expect(a.reflow.cut, `${screen}: cut texts`).toEqual([]);
  if (main) expect(a.main, `${screen}: main button`).toMatchObject({ reached: true, inView: true, uncovered: true });
}

