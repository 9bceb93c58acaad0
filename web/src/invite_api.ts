// A team's pending invites and redeeming an invite link: the shape the
// list answers and the one place their paths are written.
import { api, seg, teamApi } from "./api";
import type { ProjectRole } from "./role_api";

export interface Invite {
  id: string;
  email: string;
  role: string;
  role_name: string;
  created_by?: string;
  created_at: string;
  expires_at: string;
  projects: ProjectRole[] | null;
}

export const INVITE_ROUTES = {
  list: "GET /v1/tenants/{tid}/invites",
  create: "POST /v1/tenants/{tid}/invites",
} as const;

function invitesPath(tid: string): string {
  return `/v1/tenants/${seg(tid)}/invites`;
}

export async function listInvites(tid: string): Promise<Invite[]> {
  return (await teamApi(tid).get<{ invites: Invite[] }>(invitesPath(tid))).invites;
}

export function createInvite(tid: string, body: unknown): Promise<{ token: string }> {
  return teamApi(tid).post<{ token: string }>(invitesPath(tid), body);
}

export function revokeInvite(tid: string, id: string): Promise<unknown> {
  return teamApi(tid).del(`${invitesPath(tid)}/${seg(id)}`);
}

// Joins the team the invite names; no team is chosen yet.
export function redeemInvite(token: string): Promise<{ tenant_id: string; role: string }> {
  return api.post<{ tenant_id: string; role: string }>(`/v1/invites/${seg(token)}/redeem`, {});
}
