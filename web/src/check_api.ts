// Checks of a project: the shapes the check routes answer (a check, its
// state per source, its history, a browser check's script versions and
// runs), and the one place their paths are written. Environment values are
// sent but never answered: only their names come back.
import { ApiError, failureOf, rawRequest, seg, teamApi, type Json } from "./api";
import { projectPath } from "./project_api";

export interface CheckPause {
  reason: string;
  message: string;
  resumes_at: number;
}

export interface CheckInfo {
  name: string;
  addon: string;
  with?: { [key: string]: Json } | null;
  interval_seconds: number;
  timeout_seconds: number;
  sources: string[] | null;
  enabled?: boolean | null;
  alert_if?: { down_from: number } | null;
  placement_note?: string;
  alert_rule?: string;
  created_at: number;
  updated_at: number;
  env_keys?: string[];
  paused?: CheckPause | null;
  warnings?: string[];
  secret_warnings?: { field: string; kind: string }[];
  detached_rule?: string;
}

export interface SourceStatus {
  source: string;
  status: string;
  since: number;
  last_run: number;
  consecutive: number;
  reason?: string;
  stale: boolean;
}

export interface CheckStatus {
  check: string;
  alert_rule: string;
  alert: { id: string; state: string; first_seen: number; last_seen: number } | null;
  regions_status: string;
  sources: SourceStatus[];
  paused?: CheckPause;
}

export interface HistorySummary {
  runs: number;
  up: number;
  degraded: number;
  down: number;
  errors: number;
  maintenance: number;
  success_rate: number | null;
  latency_avg_ms: number | null;
  latency_max_ms: number | null;
}

export interface CheckHistory {
  check: string;
  range: string;
  grain_seconds: number;
  from: number;
  to: number;
  summary: HistorySummary;
  sources: (HistorySummary & { source: string })[];
  buckets: (HistorySummary & { start: number })[];
}

// A browser check's script as one save left it; `script` only when one
// version is asked for.
export interface ScriptVersion {
  version: number;
  sha256: string;
  bytes: number;
  script?: string;
  created_at: number;
}

export interface BrowserRun {
  run_id: string;
  source: string;
  script_version: number;
  status: string;
  trigger: string;
  received_at: number;
  duration_ms: number;
  steps: { name: string; status: string; ms: number; error?: string }[] | null;
  vitals: { lcp_ms: number | null; cls: number | null; inp_ms: number | null } | null;
  artifacts: { kind: string; bytes: number; sha256: string }[];
  artifacts_expire_at?: number;
}

export const CHECK_ROUTES = {
  list: "GET /v1/projects/{id}/checks",
  create: "POST /v1/projects/{id}/checks",
  update: "PUT /v1/projects/{id}/checks/{name}",
} as const;

function checksPath(project: string): string {
  return projectPath(project, "/checks");
}

function checkPath(project: string, name: string, tail = ""): string {
  return projectPath(project, `/checks/${seg(name)}${tail}`);
}

export function listChecks(tid: string, project: string): Promise<{ checks: CheckInfo[] }> {
  return teamApi(tid).get<{ checks: CheckInfo[] }>(checksPath(project));
}

export function getCheck(tid: string, project: string, name: string): Promise<CheckInfo> {
  return teamApi(tid).get<CheckInfo>(checkPath(project, name));
}

export function checkStatus(tid: string, project: string, name: string): Promise<CheckStatus> {
  return teamApi(tid).get<CheckStatus>(checkPath(project, name, "/status"));
}

// The history over `range` ("24h", "7d", ...), of one source when `source` is given.
export function checkHistory(tid: string, project: string, name: string, range: string, source: string): Promise<CheckHistory> {
  const q = `?range=${range}${source !== "" ? `&source=${encodeURIComponent(source)}` : ""}`;
  return teamApi(tid).get<CheckHistory>(checkPath(project, name, `/history${q}`));
}

export function createCheck(tid: string, project: string, body: { [key: string]: Json }): Promise<CheckInfo> {
  return teamApi(tid).post<CheckInfo>(checksPath(project), body);
}

export function updateCheck(tid: string, project: string, name: string, body: { [key: string]: Json }): Promise<CheckInfo> {
  return teamApi(tid).put<CheckInfo>(checkPath(project, name), body);
}

export function deleteCheck(tid: string, project: string, name: string): Promise<unknown> {
  return teamApi(tid).del(checkPath(project, name));
}

export function listScriptVersions(tid: string, project: string, name: string): Promise<{ versions: ScriptVersion[] }> {
  return teamApi(tid).get<{ versions: ScriptVersion[] }>(checkPath(project, name, "/script/versions"));
}

export function getScriptVersion(tid: string, project: string, name: string, version: number): Promise<ScriptVersion> {
  return teamApi(tid).get<ScriptVersion>(checkPath(project, name, `/script/versions/${version}`));
}

export function listBrowserRuns(tid: string, project: string, name: string, limit: number): Promise<{ runs: BrowserRun[] }> {
  return teamApi(tid).get<{ runs: BrowserRun[] }>(checkPath(project, name, `/runs?limit=${limit}`));
}

// Asks for a run now, outside the check's interval.
export function runCheckNow(tid: string, project: string, name: string): Promise<unknown> {
  return teamApi(tid).post(checkPath(project, name, "/run"));
}

// One artifact of a run, fetched through the daemon from the runner box
// that kept it; a refusal (the box cannot be reached, the files expired)
// comes back as the daemon's sentence.
export async function readArtifact(tid: string, project: string, name: string, run: string, kind: string): Promise<Blob> {
  const res = await rawRequest("GET", checkPath(project, name, `/runs/${seg(run)}/artifacts/${seg(kind)}`), { tenant: tid, accept: "*/*" });
  if (!res.ok) {
    const err = await failureOf(res);
    // The relay's 5xx answers are about the runner box (offline, too slow,
    // a file that does not match), not a busy daemon: its sentence says so.
    const said = err.body?.error;
    if (err.kind !== "server" || typeof said !== "string" || said === "") throw err;
    throw new ApiError("server", err.status, `${said[0].toUpperCase()}${said.slice(1)}.`, {}, err.retryAfter, err.body);
  }
  return res.blob();
}
