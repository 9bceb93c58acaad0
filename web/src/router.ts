// A small history-API router: the daemon answers every page address with
// the shell, so the path in the address bar is the page to show.
import { useSubscribe } from "./subscribe";

const listeners = new Set<() => void>();

export function currentPath(): string {
  return window.location.pathname;
}

export function navigate(to: string, replace = false): void {
  if (to === window.location.pathname + window.location.search) return;
  const from = window.location.pathname;
  if (replace) window.history.replaceState(null, "", to);
  else window.history.pushState(null, "", to);
  window.scrollTo(0, 0);
  if (window.location.pathname !== from) focusNewHeading();
  for (const fn of listeners) fn();
}

window.addEventListener("popstate", () => {
  focusNewHeading();
  for (const fn of listeners) fn();
});

// After moving to another page, focus goes to the new page's heading, so a
// keyboard or screen reader user starts reading there instead of on the
// link they left. The page may render later (after its data loads): the
// heading is awaited, and left alone if the person moves focus meanwhile or
// the page never changes its heading (a filter kept in the address).
let stopWatch: (() => void) | null = null;
const HEADING_WAIT_MS = 10000;

function focusNewHeading(): void {
  stopWatch?.();
  const main = () => document.querySelector<HTMLElement>("main h1");
  const before = main();
  const beforeText = before?.textContent ?? "";
  const focused = document.activeElement;
  const attempt = (): boolean => {
    // A control of the old page that went away leaves focus on the body:
    // that is no choice of the person's.
    const now = document.activeElement;
    if (now !== focused && now !== null && now !== document.body) return true;
    const h = main();
    if (h === null || (h === before && h.textContent === beforeText)) return false;
    if (!h.hasAttribute("tabindex")) h.setAttribute("tabindex", "-1");
    h.focus({ preventScroll: true });
    return true;
  };
  const watcher = new MutationObserver(() => {
    if (attempt()) stop();
  });
  const timer = setTimeout(() => stop(), HEADING_WAIT_MS);
  const stop = () => {
    watcher.disconnect();
    clearTimeout(timer);
    if (stopWatch === stop) stopWatch = null;
  };
  stopWatch = stop;
  watcher.observe(document.body, { childList: true, subtree: true, characterData: true });
}

// The current path and query; the component re-renders when either changes.
export function useLocation(): { path: string; query: URLSearchParams } {
  useSubscribe(listeners);
  return { path: window.location.pathname, query: new URLSearchParams(window.location.search) };
}
