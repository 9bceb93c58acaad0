// Roles: the caller's role and route rules in a team, and the team's own
// roles with the permission catalogue; their shapes and the one place
// their paths are written.
import { api, seg, teamApi } from "./api";

export interface RoleRule {
  min_role: string;
  self_only: boolean;
  permission: string;
  scope: string;
  unrestricted_only: boolean;
}

export interface RoleDef {
  id: string;
  name: string;
  builtin: boolean;
  permissions: string[];
  created_at?: string;
  updated_at?: string;
  in_use?: RoleUsage;
}

export interface RoleUsage {
  members: number;
  grants: number;
  invites: number;
  pair_codes: number;
}

// A role held in one project, for a member or invite limited to some projects.
export interface ProjectRole {
  project: string;
  role: string;
}

export interface CallerRoles {
  role: string;
  role_name: string;
  permissions: string[];
  projects: ProjectRole[] | null;
  roles: string[];
  role_defs: RoleDef[];
  routes: Record<string, RoleRule>;
}

export interface Permission {
  id: string;
  area: string;
  level: string;
  grantable: boolean;
}

export interface TenantRoles {
  roles: RoleDef[];
  permissions: Permission[];
  limit: number;
}

export const ROLE_ROUTES = {
  list: "GET /v1/tenants/{tid}/roles",
  create: "POST /v1/tenants/{tid}/roles",
} as const;

// The caller's role and the route rules in one team; any credential of the
// team may read it, so a new key's example asks for it.
export const CALLER_ROLES_PATH = "/v1/roles";

export function readCallerRoles(tid: string): Promise<CallerRoles> {
  return api.get<CallerRoles>(CALLER_ROLES_PATH, { tenant: tid });
}

function rolesPath(tid: string): string {
  return `/v1/tenants/${seg(tid)}/roles`;
}

export function listTenantRoles(tid: string): Promise<TenantRoles> {
  return teamApi(tid).get<TenantRoles>(rolesPath(tid));
}

export function createRole(tid: string, body: unknown): Promise<unknown> {
  return teamApi(tid).post(rolesPath(tid), body);
}

export function updateRole(tid: string, id: string, body: unknown): Promise<unknown> {
  return teamApi(tid).put(`${rolesPath(tid)}/${seg(id)}`, body);
}

// Deleting a role in use names the role its holders move to.
export function deleteRole(tid: string, id: string, replaceWith: string, body?: unknown): Promise<unknown> {
  const q = replaceWith !== "" ? `?replace_with=${encodeURIComponent(replaceWith)}` : "";
  return teamApi(tid).del(`${rolesPath(tid)}/${seg(id)}${q}`, body);
}
