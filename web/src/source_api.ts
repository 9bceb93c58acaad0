// A project's sources and their tokens (ingest, heartbeat, agent), the
// team-wide list of sources, and the one place their paths are written.
// A minted token is answered once.
import { seg, teamApi, type Json } from "./api";
import { projectPath } from "./project_api";

export interface SourceRow {
  name: string;
  retain_logs: boolean;
  created_at: number;
  single_placement: boolean;
  addons: string[];
  agent_version?: string;
  last_seen_at?: number;
  monitoring_ack_at?: number;
  heartbeat_minted_at?: number;
  heartbeat_pending?: boolean;
  heartbeat_started_at?: number;
  heartbeat_last_duration_ms?: number;
  open_secret_findings: number;
  oldest_kept_at: number | null;
}

// A row of the team-wide list: a source of any project the caller sees.
export type TeamSourceRow = Pick<SourceRow, "name" | "created_at" | "last_seen_at" | "agent_version" | "open_secret_findings"> & {
  project: string;
};

export const SOURCE_ROUTES = {
  list: "GET /v1/projects/{id}/sources",
  create: "POST /v1/projects/{id}/sources",
  edit: "PUT /v1/projects/{id}/sources/{name}",
  remove: "DELETE /v1/projects/{id}/sources/{name}",
  rotate: "POST /v1/projects/{id}/sources/{name}/rotate-token",
  agentToken: "POST /v1/projects/{id}/sources/{name}/agent-token",
  heartbeatToken: "POST /v1/projects/{id}/sources/{name}/heartbeat-token",
  teamList: "GET /v1/sources",
} as const;

function sourcesPath(project: string): string {
  return projectPath(project, "/sources");
}

function sourcePath(project: string, source: string, tail = ""): string {
  return projectPath(project, `/sources/${seg(source)}${tail}`);
}

export function listSources(tid: string, project: string): Promise<{ sources: SourceRow[] }> {
  return teamApi(tid).get<{ sources: SourceRow[] }>(sourcesPath(project));
}

// The names of a project's sources, for the fields that choose one.
export async function sourceNames(tid: string, project: string): Promise<string[]> {
  return (await listSources(tid, project)).sources.map((s) => s.name);
}

export async function listTeamSources(tid: string): Promise<TeamSourceRow[]> {
  return (await teamApi(tid).get<{ sources: TeamSourceRow[] }>("/v1/sources")).sources;
}

export function createSource(tid: string, project: string, body: { name: string; retain_logs: boolean }): Promise<{ name: string; token: string }> {
  return teamApi(tid).post<{ name: string; token: string }>(sourcesPath(project), body);
}

export function updateSource(tid: string, project: string, source: string, body: { [key: string]: Json }): Promise<unknown> {
  return teamApi(tid).put(sourcePath(project, source), body);
}

export function deleteSource(tid: string, project: string, source: string): Promise<unknown> {
  return teamApi(tid).del(sourcePath(project, source));
}

// Each mint answers the new token once; the one before stops working.
export async function rotateIngestToken(tid: string, project: string, source: string): Promise<string> {
  return (await teamApi(tid).post<{ token: string }>(sourcePath(project, source, "/rotate-token"), {})).token;
}

export async function mintHeartbeatToken(tid: string, project: string, source: string): Promise<string> {
  return (await teamApi(tid).post<{ heartbeat_token: string }>(sourcePath(project, source, "/heartbeat-token"), {})).heartbeat_token;
}

export async function mintAgentToken(tid: string, project: string, source: string): Promise<string> {
  return (await teamApi(tid).post<{ agent_token: string }>(sourcePath(project, source, "/agent-token"), {})).agent_token;
}

// Where senders and agents reach the daemon with those tokens, for the
// ready examples a page shows beside a token.
export const INGEST_PATH = "/v1/ingest";
export const AGENT_PATHS = {
  config: "/v1/agent/config",
  results: "/v1/agent/results",
  heartbeat: "/v1/agent/heartbeat",
} as const;

export function heartbeatUrl(origin: string, token: string): string {
  return `${origin}/v1/heartbeat/${token}`;
}
