// The team's status pages: their shapes, their components' bindings and
// uptime, and the one place their paths are written. The logo goes up and
// comes back as raw bytes, not JSON.
import { failureOf, rawRequest, seg, teamApi } from "./api";

export interface Binding {
  project: string;
  kind: "rule" | "check";
  target: string;
  impact: string;
  missing?: boolean;
}

export interface StatusComponent {
  id: string;
  group: string;
  name: string;
  description: string;
  position: number;
  show_latency: boolean;
  state: string;
  bindings: Binding[];
  warnings?: string[];
}

export interface StatusPage {
  id: string;
  slug: string;
  title: string;
  description: string;
  visibility: string;
  timezone: string;
  ack_gate: boolean;
  ack_fallback_minutes: number;
  accent: string;
  support_url: string;
  has_logo: boolean;
  created_at: number;
  updated_at: number;
  components: StatusComponent[];
  url?: string;
}

export interface UptimeDay {
  date: string;
  uptime: number | null;
  downtime_seconds: number;
  maintenance_seconds: number;
  worst: string;
}

export interface ComponentTimeline {
  days: UptimeDay[];
  state: string;
  uptime: number | null;
}

// The routes as the caller's permissions name them.
export const STATUS_PAGE_ROUTES = {
  list: "GET /v1/status-pages",
  write: "POST /v1/status-pages",
} as const;

const PAGES = "/v1/status-pages";

function pagePath(pid: string, tail = ""): string {
  return `${PAGES}/${seg(pid)}${tail}`;
}

export async function listStatusPages(tid: string): Promise<StatusPage[]> {
  return (await teamApi(tid).get<{ status_pages: StatusPage[] }>(PAGES)).status_pages;
}

export function getStatusPage(tid: string, pid: string): Promise<StatusPage> {
  return teamApi(tid).get<StatusPage>(pagePath(pid));
}

// Creates the page when `pid` is undefined, else replaces its settings.
export function saveStatusPage(tid: string, pid: string | undefined, body: unknown): Promise<StatusPage> {
  return pid === undefined ? teamApi(tid).post<StatusPage>(PAGES, body) : teamApi(tid).put<StatusPage>(pagePath(pid), body);
}

export function deleteStatusPage(tid: string, pid: string): Promise<unknown> {
  return teamApi(tid).del(pagePath(pid));
}

// The daemon tells the image's kind from its bytes and refuses what is not
// a PNG, JPEG or WebP.
export async function putStatusPageLogo(tid: string, pid: string, file: Blob): Promise<StatusPage> {
  const res = await rawRequest("PUT", pagePath(pid, "/logo"), { tenant: tid, body: file, contentType: "application/octet-stream" });
  if (!res.ok) throw await failureOf(res);
  return (await res.json().catch(() => null)) as StatusPage;
}

// The logo's answer as it came, for the page to read its bytes.
export function fetchStatusPageLogo(tid: string, pid: string): Promise<Response> {
  return rawRequest("GET", pagePath(pid, "/logo"), { tenant: tid, accept: "*/*" });
}

export function deleteStatusPageLogo(tid: string, pid: string): Promise<unknown> {
  return teamApi(tid).del(pagePath(pid, "/logo"));
}

// Adds a component when `cid` is undefined, else replaces it.
export function saveStatusComponent(tid: string, pid: string, cid: string | undefined, body: unknown): Promise<StatusComponent> {
  const base = pagePath(pid, "/components");
  return cid === undefined ? teamApi(tid).post<StatusComponent>(base, body) : teamApi(tid).put<StatusComponent>(`${base}/${seg(cid)}`, body);
}

export function deleteStatusComponent(tid: string, pid: string, cid: string): Promise<unknown> {
  return teamApi(tid).del(pagePath(pid, `/components/${seg(cid)}`));
}

export function componentTimeline(tid: string, pid: string, cid: string, days: number): Promise<ComponentTimeline> {
  return teamApi(tid).get<ComponentTimeline>(pagePath(pid, `/components/${seg(cid)}/timeline?days=${days}`));
}
