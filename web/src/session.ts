// The signed-in account and its teams, shared by every page. The browser
// session itself lives in an HttpOnly cookie the scripts never see; this
// holds what the session route (account_api) answered for it.
import { readSession, type SessionInfo } from "./account_api";
import { ApiError, onForbidden, onSessionEnded, seg } from "./api";
import { readCallerRoles, type CallerRoles } from "./role_api";
import { forgetFeeds } from "./feed";
import { useSubscribe } from "./subscribe";

export interface SessionState {
  status: "loading" | "in" | "out" | "failed";
  info: SessionInfo | null;
  // Set when a request found the session ended while a page was open; the
  // shell then asks to sign in again over the page, keeping what it holds.
  expired: boolean;
  error: ApiError | null;
  // Bumped whenever the teams' roles may have changed, so open team pages
  // read their rules again.
  rolesVersion: number;
}

let state: SessionState = { status: "loading", info: null, expired: false, error: null, rolesVersion: 0 };
const listeners = new Set<() => void>();

function set(next: Partial<SessionState>): void {
  state = { ...state, ...next };
  for (const fn of listeners) fn();
}

export function useSession(): SessionState {
  useSubscribe(listeners);
  return state;
}

export function sessionInfo(): SessionInfo | null {
  return state.info;
}

export async function loadSession(): Promise<void> {
  try {
    const info = await readSession({ public: true });
    set({ status: "in", info, expired: false, error: null });
  } catch (e) {
    const err = e as ApiError;
    if (err.status === 401) set({ status: "out", info: null, expired: false, error: null });
    else set({ status: state.info === null ? "failed" : state.status, error: err });
  }
}

// Called after sign-in or sign-up with the answer's account and teams.
export function signedIn(info: SessionInfo): void {
  rolesCache.clear();
  if (state.info?.account.id !== info.account.id) forgetFeeds();
  set({ status: "in", info, expired: false, error: null });
}

export function signedOut(): void {
  rolesCache.clear();
  forgetFeeds();
  set({ status: "out", info: null, expired: false, error: null });
}

onSessionEnded(() => {
  if (state.status === "in") set({ expired: true });
});

// The caller's role and the route rules in one team (role_api), read
// once per team and again after anything that may change them.
const rolesCache = new Map<string, Promise<CallerRoles>>();

export function callerRoles(tid: string): Promise<CallerRoles> {
  let p = rolesCache.get(tid);
  if (p === undefined) {
    p = readCallerRoles(tid);
    p.catch(() => rolesCache.delete(tid));
    rolesCache.set(tid, p);
  }
  return p;
}

export function forgetRoles(): void {
  rolesCache.clear();
  set({ rolesVersion: state.rolesVersion + 1 });
}

// Follows the caller's role in a team while one of its pages is open: a
// role an owner or admin changes elsewhere reaches this tab without a
// reload. No long poll carries roles, so the tab asks again every
// ROLE_CHECK_MS while it is visible, at once when it becomes visible or
// focused, and after a refusal for want of permission; when the answer
// differs from the rules the pages use, the teams and rules are read again.
const ROLE_CHECK_MS = 10000;

function sameRoles(a: CallerRoles, b: CallerRoles): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

export function watchRoles(tid: string): () => void {
  let stopped = false;
  let inFlight = false;
  const check = async () => {
    if (stopped || inFlight || document.visibilityState === "hidden") return;
    const known = rolesCache.get(tid);
    if (known === undefined) return;
    inFlight = true;
    try {
      const [had, now] = await Promise.all([known, readCallerRoles(tid)]);
      if (!stopped && !sameRoles(had, now)) await refreshTeams();
    } catch {
      // A failure says nothing about the role; the next check asks again.
    } finally {
      inFlight = false;
    }
  };
  const timer = setInterval(() => void check(), ROLE_CHECK_MS);
  const onVisible = () => void check();
  document.addEventListener("visibilitychange", onVisible);
  window.addEventListener("focus", onVisible);
  const offForbidden = onForbidden(onVisible);
  return () => {
    stopped = true;
    clearInterval(timer);
    document.removeEventListener("visibilitychange", onVisible);
    window.removeEventListener("focus", onVisible);
    offForbidden();
  };
}

// Re-reads the account and its teams (after creating, renaming or leaving one).
export async function refreshTeams(): Promise<void> {
  const info = await readSession();
  rolesCache.clear();
  set({ info, rolesVersion: state.rolesVersion + 1 });
}

export function teamPath(tid: string, page: string): string {
  return `/teams/${seg(tid)}/${page}`;
}

const lastTeamKey = "vn.team";

export function rememberTeam(tid: string): void {
  try {
    localStorage.setItem(lastTeamKey, tid);
  } catch {
    // Private windows may refuse storage; the first team is then the default.
  }
}

export function lastTeam(): string | null {
  try {
    return localStorage.getItem(lastTeamKey);
  } catch {
    return null;
  }
}
