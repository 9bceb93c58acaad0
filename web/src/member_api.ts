// A team's members: the one shape the members list answers, its paths, and
// how a member is named where pages show account IDs.
import { seg, teamApi } from "./api";
import type { ProjectRole } from "./role_api";

export interface Grant extends ProjectRole {
  role_name: string;
}

export interface Member {
  account_id: string;
  role: string;
  role_name: string;
  email?: string;
  display_name?: string;
  projects: Grant[] | null;
}

export interface CreatedObject {
  kind: string;
  project: string;
  id?: string;
  name?: string;
  type?: string;
  url?: string;
}

// What removing a member took them out of, and what it left without an owner.
export interface RemovalReport {
  removed: string;
  schedules: string[];
  escalations: string[];
  overrides: string[];
  disabled: CreatedObject[];
  sources: CreatedObject[];
}

// The routes as the caller's permissions name them.
export const MEMBER_ROUTES = {
  list: "GET /v1/tenants/{tid}/members",
  role: "PUT /v1/tenants/{tid}/members/{aid}",
  projects: "PUT /v1/tenants/{tid}/members/{aid}/projects",
  remove: "DELETE /v1/tenants/{tid}/members/{aid}",
} as const;

function memberPath(tid: string, aid: string): string {
  return `/v1/tenants/${seg(tid)}/members/${seg(aid)}`;
}

export async function listMembers(tid: string): Promise<Member[]> {
  return (await teamApi(tid).get<{ members: Member[] }>(`/v1/tenants/${seg(tid)}/members`)).members;
}

// The members where the caller may list them, else none: pages that only
// name accounts by them still work for a caller without that right.
export function listMembersIf(allowed: boolean, tid: string): Promise<Member[]> {
  return allowed ? listMembers(tid) : Promise.resolve([]);
}

export function setMemberRole(tid: string, aid: string, body: unknown): Promise<Member> {
  return teamApi(tid).put<Member>(memberPath(tid, aid), body);
}

export function setMemberProjects(tid: string, aid: string, body: unknown): Promise<Member> {
  return teamApi(tid).put<Member>(`${memberPath(tid, aid)}/projects`, body);
}

export function removeMember(tid: string, aid: string, body: unknown): Promise<RemovalReport | null> {
  return teamApi(tid).del<RemovalReport | null>(memberPath(tid, aid), body);
}

// How pages name an account: its display name, else its e-mail, else its ID.
export function memberName(m: Pick<Member, "account_id" | "email" | "display_name">): string {
  return m.display_name || m.email || m.account_id;
}

export function memberNames(members: readonly Member[] | null | undefined): Map<string, string> {
  return new Map((members ?? []).map((m) => [m.account_id, memberName(m)]));
}
