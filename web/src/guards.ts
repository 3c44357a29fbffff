// Page-wide guards: no browser context menu, selection, reload, printing, finding, source view or zoom.

const EDITABLE = 'input, textarea, .selectable';

/** Keys that a browser would turn into reload, caret browsing, printing, finding, source view or zoom. */
export function isSwallowedKey(e: Pick<KeyboardEvent, 'key' | 'ctrlKey'>): boolean {
  if (e.key === 'F5' || e.key === 'F7') return true;
  return e.ctrlKey && ['r', 'p', 'f', 'g', 'u', '+', '=', '-', '_', '0'].includes(e.key.toLowerCase());
}

export function installGuards(win: Window = window): void {
  const allowed = (t: EventTarget | null) => t instanceof Element && t.closest(EDITABLE) != null;
  win.addEventListener('contextmenu', (e) => {
    if (!allowed(e.target)) e.preventDefault();
  });
  win.addEventListener('selectstart', (e) => {
    const t = e.target instanceof Element ? e.target : (e.target as Node | null)?.parentElement ?? null;
    if (!allowed(t)) e.preventDefault();
  });
  win.addEventListener('keydown', (e) => {
    if (isSwallowedKey(e)) {
      e.preventDefault();
      e.stopImmediatePropagation();
    }
  }, true);
  // Ctrl with the wheel (or a pinch) would zoom the page out of its fixed layout.
  win.addEventListener('wheel', (e) => {
    if (e.ctrlKey) e.preventDefault();
  }, { passive: false });
}
