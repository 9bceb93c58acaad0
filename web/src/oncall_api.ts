// On-call schedules of a project and their overrides, the team-wide list
// of who is on call now, and the one place their paths are written. The
// layers and overrides are the shapes the timeline is worked out from.
import { seg, teamApi } from "./api";
import type { Layer, Override } from "./oncall_timeline";
import { projectPath } from "./project_api";

export interface ScheduleInfo {
  id: string;
  name: string;
  timezone?: string;
  layers?: Layer[];
  created_at: number;
  updated_at: number;
}

// Who a schedule pages now, as the daemon answers it.
export interface OnCallNow {
  on_call: boolean;
  account_id?: string;
  via?: string;
  email?: string;
}

export interface OverrideInfo extends Override {
  created_by?: string;
}

// A row of the team-wide list: a schedule of any project the caller sees.
export interface TeamScheduleRow {
  project: string;
  id: string;
  name: string;
  timezone?: string;
  on_call_now: OnCallNow;
}

export interface ScheduleBody {
  name: string;
  timezone: string;
  layers: unknown[];
}

export const ONCALL_ROUTES = {
  list: "GET /v1/projects/{id}/oncall/schedules",
  create: "POST /v1/projects/{id}/oncall/schedules",
  update: "PUT /v1/projects/{id}/oncall/schedules/{sid}",
  remove: "DELETE /v1/projects/{id}/oncall/schedules/{sid}",
  overrides: "GET /v1/projects/{id}/oncall/schedules/{sid}/overrides",
  takeOverride: "POST /v1/projects/{id}/oncall/schedules/{sid}/overrides",
  dropOverride: "DELETE /v1/projects/{id}/oncall/schedules/{sid}/overrides/{oid}",
  teamList: "GET /v1/oncall/schedules",
} as const;

function schedulesPath(project: string, sid = "", tail = ""): string {
  return projectPath(project, `/oncall/schedules${sid !== "" ? `/${seg(sid)}` : ""}${tail}`);
}

export function listSchedules(tid: string, project: string): Promise<{ schedules: ScheduleInfo[] }> {
  return teamApi(tid).get<{ schedules: ScheduleInfo[] }>(schedulesPath(project));
}

// The names of a project's schedules, for the fields that choose one.
export async function scheduleNames(tid: string, project: string): Promise<string[]> {
  return (await listSchedules(tid, project)).schedules.map((s) => s.name);
}

export function getSchedule(tid: string, project: string, sid: string): Promise<ScheduleInfo> {
  return teamApi(tid).get<ScheduleInfo>(schedulesPath(project, sid));
}

export function onCallNow(tid: string, project: string, sid: string): Promise<OnCallNow> {
  return teamApi(tid).get<OnCallNow>(schedulesPath(project, sid, "/current"));
}

export function createSchedule(tid: string, project: string, body: ScheduleBody): Promise<ScheduleInfo> {
  return teamApi(tid).post<ScheduleInfo>(schedulesPath(project), body);
}

export function updateSchedule(tid: string, project: string, sid: string, body: ScheduleBody): Promise<ScheduleInfo> {
  return teamApi(tid).put<ScheduleInfo>(schedulesPath(project, sid), body);
}

export function deleteSchedule(tid: string, project: string, sid: string): Promise<unknown> {
  return teamApi(tid).del(schedulesPath(project, sid));
}

export function listOverrides(tid: string, project: string, sid: string): Promise<{ overrides: OverrideInfo[] }> {
  return teamApi(tid).get<{ overrides: OverrideInfo[] }>(schedulesPath(project, sid, "/overrides"));
}

// Puts `account_id` on call from `starts_at` to `ends_at` (Unix seconds).
export function takeOverride(
  tid: string,
  project: string,
  sid: string,
  body: { account_id: string; starts_at: number; ends_at: number },
): Promise<unknown> {
  return teamApi(tid).post(schedulesPath(project, sid, "/overrides"), body);
}

export function dropOverride(tid: string, project: string, sid: string, oid: string): Promise<unknown> {
  return teamApi(tid).del(schedulesPath(project, sid, `/overrides/${seg(oid)}`));
}

export async function listTeamSchedules(tid: string): Promise<TeamScheduleRow[]> {
  return (await teamApi(tid).get<{ schedules: TeamScheduleRow[] }>("/v1/oncall/schedules")).schedules;
}
