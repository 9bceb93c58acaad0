// Pure helpers for page addresses, free of the browser so they can be
// tested on their own.

// Matches "/teams/:tid/plan" against a path; the named segments come back
// decoded, or null when the path does not fit.
export function match(pattern: string, path: string): Record<string, string> | null {
  const want = pattern.split("/").filter((s) => s !== "");
  const got = path.split("/").filter((s) => s !== "");
  if (want.length !== got.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < want.length; i++) {
    if (want[i].startsWith(":")) {
      try {
        params[want[i].slice(1)] = decodeURIComponent(got[i]);
      } catch {
        return null;
      }
    } else if (want[i] !== got[i]) {
      return null;
    }
  }
  return params;
}

// Where to go after signing in, from a ?next= value: a path of this site
// only, so a crafted link cannot send a fresh session elsewhere.
export function safeNext(next: string | null): string {
  if (next === null || !next.startsWith("/") || next.startsWith("//") || next.startsWith("/\\")) return "/";
  return next;
}

// Whether the daemon itself serves a path of this site (public status pages
// and reports), so reaching it takes a page load rather than the portal's
// own navigation.
export function servedByDaemon(path: string): boolean {
  return path.startsWith("/status/") || path.startsWith("/public/");
}
