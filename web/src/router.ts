// A small history-API router: the daemon answers every page address with
// the shell, so the path in the address bar is the page to show.
import { useSubscribe } from "./subscribe";

const listeners = new Set<() => void>();

export function currentPath(): string {
  return window.location.pathname;
}

export function navigate(to: string, replace = false): void {
  if (to === window.location.pathname + window.location.search) return;
  if (replace) window.history.replaceState(null, "", to);
  else window.history.pushState(null, "", to);
  window.scrollTo(0, 0);
  for (const fn of listeners) fn();
}

window.addEventListener("popstate", () => {
  for (const fn of listeners) fn();
});

// The current path and query; the component re-renders when either changes.
export function useLocation(): { path: string; query: URLSearchParams } {
  useSubscribe(listeners);
  return { path: window.location.pathname, query: new URLSearchParams(window.location.search) };
}
