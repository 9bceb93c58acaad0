// Where a project's alerts are announced: signed webhooks and chat
// integrations (Slack, Discord, Telegram, mobile push), their recent
// deliveries, the team-wide list of integrations, and the one place their
// paths are written. Credentials never come back after creation: a signed
// webhook's secret is answered once.
import { seg, teamApi, type Json } from "./api";
import { projectPath } from "./project_api";

// One endpoint row, as either listing answers it (the plain webhook listing
// has no type, name or review flag).
export interface Endpoint {
  id: string;
  type: string;
  name: string;
  url: string;
  enabled: boolean;
  event_filter: string;
  last_error: string;
  consecutive_failures: number;
  created_at: number;
  pointer_review: boolean;
}

export interface Delivery {
  id: string;
  alert_id: string;
  event: string;
  status: string;
  attempts: number;
  last_error?: string;
  next_attempt_at: number;
  created_at: number;
}

// A row of the team-wide list: an integration of any project the caller sees.
export interface TeamIntegrationRow {
  id: string;
  project: string;
  type: string;
  name?: string;
  url?: string;
  enabled: boolean;
  last_error?: string;
  consecutive_failures: number;
}

const typeLabels: Record<string, string> = {
  webhook: "Signed webhook",
  slack: "Slack",
  discord: "Discord",
  telegram: "Telegram",
  apns: "Mobile push",
};

// The kind of an endpoint in words.
export function typeLabel(type: string): string {
  return typeLabels[type] ?? type;
}

// What an endpoint is called in a list: its name, else where it sends,
// else its kind (a plain webhook has no name, a chat integration may have
// no address to show).
export function endpointTitle(e: { type: string; name?: string; url?: string }): string {
  if (e.name !== undefined && e.name !== "") return e.name;
  if (e.url !== undefined && e.url !== "") return e.url;
  return typeLabel(e.type);
}

export const NOTIFICATION_ROUTES = {
  readHooks: "GET /v1/projects/{id}/webhooks",
  createHook: "POST /v1/projects/{id}/webhooks",
  toggleHook: "PATCH /v1/projects/{id}/webhooks/{wid}",
  deleteHook: "DELETE /v1/projects/{id}/webhooks/{wid}",
  readIntegrations: "GET /v1/projects/{id}/integrations",
  createIntegration: "POST /v1/projects/{id}/integrations",
  updateIntegration: "PUT /v1/projects/{id}/integrations/{iid}",
  enableIntegration: "POST /v1/projects/{id}/integrations/{iid}/enable",
  disableIntegration: "POST /v1/projects/{id}/integrations/{iid}/disable",
  deleteIntegration: "DELETE /v1/projects/{id}/integrations/{iid}",
  test: "POST /v1/projects/{id}/integrations/{iid}/test",
  deliveries: "GET /v1/projects/{id}/integrations/{iid}/deliveries",
  teamIntegrations: "GET /v1/integrations",
} as const;

function endpointOf(raw: { [key: string]: Json }): Endpoint {
  const str = (k: string) => (typeof raw[k] === "string" ? (raw[k] as string) : "");
  return {
    id: str("id"),
    type: str("type") || "webhook",
    name: str("name"),
    url: str("url"),
    enabled: raw.enabled === true,
    event_filter: str("event_filter"),
    last_error: str("last_error"),
    consecutive_failures: typeof raw.consecutive_failures === "number" ? raw.consecutive_failures : 0,
    created_at: typeof raw.created_at === "number" ? raw.created_at : 0,
    pointer_review: raw.pointer_review === true,
  };
}

function webhookPath(project: string, id = ""): string {
  return projectPath(project, `/webhooks${id !== "" ? `/${seg(id)}` : ""}`);
}

function integrationPath(project: string, id = "", tail = ""): string {
  return projectPath(project, `/integrations${id !== "" ? `/${seg(id)}` : ""}${tail}`);
}

export async function listWebhooks(tid: string, project: string): Promise<Endpoint[]> {
  return (await teamApi(tid).get<{ endpoints: { [key: string]: Json }[] }>(webhookPath(project))).endpoints.map(endpointOf);
}

// A new signed webhook answers its signing secret, once.
export function createWebhook(tid: string, project: string, body: { [key: string]: Json }): Promise<{ id: string; secret: string; url: string }> {
  return teamApi(tid).post<{ id: string; secret: string; url: string }>(webhookPath(project), body);
}

export function setWebhookEnabled(tid: string, project: string, id: string, enabled: boolean): Promise<unknown> {
  return teamApi(tid).patch(webhookPath(project, id), { enabled });
}

export function deleteWebhook(tid: string, project: string, id: string): Promise<unknown> {
  return teamApi(tid).del(webhookPath(project, id));
}

export async function listIntegrations(tid: string, project: string): Promise<Endpoint[]> {
  return (await teamApi(tid).get<{ integrations: { [key: string]: Json }[] }>(integrationPath(project))).integrations.map(endpointOf);
}

export function createIntegration(tid: string, project: string, body: { [key: string]: Json }): Promise<unknown> {
  return teamApi(tid).post(integrationPath(project), body);
}

// Changes the fields the body names; an empty body confirms a reviewed
// integration as it stands.
export function updateIntegration(tid: string, project: string, id: string, body: { [key: string]: Json }): Promise<unknown> {
  return teamApi(tid).put(integrationPath(project, id), body);
}

export function setIntegrationEnabled(tid: string, project: string, id: string, enabled: boolean): Promise<unknown> {
  return teamApi(tid).post(integrationPath(project, id, enabled ? "/enable" : "/disable"), {});
}

export function deleteIntegration(tid: string, project: string, id: string): Promise<unknown> {
  return teamApi(tid).del(integrationPath(project, id));
}

export function testIntegration(tid: string, project: string, id: string): Promise<{ ok: boolean; error?: string }> {
  return teamApi(tid).post<{ ok: boolean; error?: string }>(integrationPath(project, id, "/test"), {});
}

// The latest `limit` deliveries; the listing has no cursor.
export function listDeliveries(tid: string, project: string, id: string, limit: number): Promise<{ deliveries: Delivery[] }> {
  return teamApi(tid).get<{ deliveries: Delivery[] }>(integrationPath(project, id, `/deliveries?limit=${limit}`));
}

export async function listTeamIntegrations(tid: string): Promise<TeamIntegrationRow[]> {
  return (await teamApi(tid).get<{ integrations: TeamIntegrationRow[] }>("/v1/integrations")).integrations;
}
