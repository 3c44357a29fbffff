// Line icons of 24-unit artwork, drawn with the current text colour.
import type { ComponentChildren } from 'preact';

function Icon({ size = 16, children }: { size?: number; children: ComponentChildren }) {
  return (
    <svg class="icon" width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor"
      stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      {children}
    </svg>
  );
}

type P = { size?: number };

export const FolderIcon = (p: P) => (
  <Icon {...p}><path d="M3 7.5A1.5 1.5 0 0 1 4.5 6H9l2 2h8.5A1.5 1.5 0 0 1 21 9.5v8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z" /></Icon>
);
export const MonitorIcon = (p: P) => (
  <Icon {...p}><rect x="3" y="4" width="18" height="12" rx="2" /><path d="M8 20h8M12 16v4" /></Icon>
);
export const GridIcon = (p: P) => (
  <Icon {...p}><rect x="4" y="4" width="6.5" height="6.5" rx="1.2" /><rect x="13.5" y="4" width="6.5" height="6.5" rx="1.2" /><rect x="4" y="13.5" width="6.5" height="6.5" rx="1.2" /><rect x="13.5" y="13.5" width="6.5" height="6.5" rx="1.2" /></Icon>
);
export const PowerIcon = (p: P) => (
  <Icon {...p}><path d="M12 3v8" /><path d="M6.6 6.6a7.5 7.5 0 1 0 10.8 0" /></Icon>
);
export const RocketIcon = (p: P) => (
  <Icon {...p}><path d="M14 4c3-1 6-1 6-1s0 3-1 6l-6 6-4-4z" /><path d="M9 11H5l2.5-3H12M13 15v4l3-2.5V12" /><path d="M6.5 15.5C5 16 4.5 18 4.5 19.5 6 19.5 8 19 8.5 17.5" /></Icon>
);
export const ArrowsIcon = (p: P) => (
  <Icon {...p}><path d="M4 12h16M8 8l-4 4 4 4M16 8l4 4-4 4" /></Icon>
);
export const CircleArrowsIcon = (p: P) => (
  <Icon {...p}><path d="M20 11a8 8 0 0 0-14.6-4.5M4 13a8 8 0 0 0 14.6 4.5" /><path d="M5 3v4h4M19 21v-4h-4" /></Icon>
);
export const PuzzleIcon = (p: P) => (
  <Icon {...p}><path d="M9 4.5a2 2 0 0 1 4 0V6h4a1 1 0 0 1 1 1v4h-1.5a2 2 0 0 0 0 4H18v4a1 1 0 0 1-1 1h-4v-1.5a2 2 0 0 0-4 0V20H5a1 1 0 0 1-1-1v-4h1.5a2 2 0 0 0 0-4H4V7a1 1 0 0 1 1-1h4z" /></Icon>
);
export const TickIcon = (p: P) => (
  <Icon {...p}><path d="M5 12.5l4.5 4.5L19 7.5" /></Icon>
);
