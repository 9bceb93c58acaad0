// Teams themselves: creating, renaming and deleting one, and its plan with
// the usage counted against it. Their paths are written here only.
import { api, seg, type Json } from "./api";

export interface PlanAnswer {
  plan: string;
  limits: { [key: string]: Json };
  usage?: { [key: string]: Json };
}

export const TEAM_ROUTES = {
  plan: "GET /v1/tenants/{tid}/plan",
  rename: "POST /v1/tenants/{tid}/rename",
  remove: "POST /v1/tenants/{tid}/delete",
} as const;

function teamPath(tid: string, tail: string): string {
  return `/v1/tenants/${seg(tid)}${tail}`;
}

// The team's plan: read here, and set by the server's operator with a POST.
export function planPath(tid: string): string {
  return teamPath(tid, "/plan");
}

export function createTeam(name: string): Promise<{ id: string }> {
  return api.post<{ id: string }>("/v1/tenants", { name });
}

export function renameTeam(tid: string, name: string): Promise<unknown> {
  return api.post(teamPath(tid, "/rename"), { name });
}

// Deleting a team asks for the owner's e-mail and password again.
export function deleteTeam(tid: string, body: { email: string; current_password: string }): Promise<unknown> {
  return api.post(teamPath(tid, "/delete"), body);
}

export function readPlan(tid: string): Promise<PlanAnswer> {
  return api.get<PlanAnswer>(planPath(tid));
}
