// Page-wide guards: no browser context menu, selection, reload, printing, finding or source view.
// Zoom (Ctrl with + - 0, Ctrl with the wheel) is left to the browser: the layout reflows for it.

const EDITABLE = 'input, textarea, .selectable';

/** Keys that a browser would turn into reload, caret browsing, printing, finding or source view. */
export function isSwallowedKey(e: Pick<KeyboardEvent, 'key' | 'ctrlKey'>): boolean {
  if (e.key === 'F5' || e.key === 'F7') return true;
  return e.ctrlKey && ['r', 'p', 'f', 'g', 'u'].includes(e.key.toLowerCase());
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
}
