// A project's maintenance windows and their occurrences: the shapes the
// routes answer, and the one place their paths are written.
import { seg, teamApi, type Json } from "./api";
import { projectPath } from "./project_api";

export interface Occurrence {
  start: number; // Unix seconds
  end: number;
}

export interface WindowScope {
  project: boolean;
  checks: string[];
  sources: string[];
  rules: string[];
}

export interface MaintenanceWindow {
  id: string;
  project: string;
  name: string;
  description: string;
  timezone: string;
  starts_at: string;
  ends_at?: string;
  duration_minutes?: number;
  rrule?: string;
  exdates: string[];
  scope: WindowScope;
  status_page: boolean;
  components: string[];
  created_by?: string;
  created_at: number;
  updated_at: number;
  active: boolean;
  current: Occurrence | null;
  next_occurrences: Occurrence[];
}

export const MAINTENANCE_ROUTES = {
  list: "GET /v1/projects/{id}/maintenance-windows",
  create: "POST /v1/projects/{id}/maintenance-windows",
  update: "PUT /v1/projects/{id}/maintenance-windows/{wid}",
  remove: "DELETE /v1/projects/{id}/maintenance-windows/{wid}",
  preview: "POST /v1/projects/{id}/maintenance-windows/preview",
} as const;

function windowsPath(project: string, tail = ""): string {
  return projectPath(project, `/maintenance-windows${tail}`);
}

function windowPath(project: string, wid: string, tail = ""): string {
  return windowsPath(project, `/${seg(wid)}${tail}`);
}

export async function listWindows(tid: string, project: string): Promise<MaintenanceWindow[]> {
  return (await teamApi(tid).get<{ windows?: MaintenanceWindow[] }>(windowsPath(project))).windows ?? [];
}

export function getWindow(tid: string, project: string, wid: string): Promise<MaintenanceWindow> {
  return teamApi(tid).get<MaintenanceWindow>(windowPath(project, wid));
}

// The next `count` occurrences of a saved window.
export async function windowOccurrences(tid: string, project: string, wid: string, count: number): Promise<Occurrence[]> {
  return (await teamApi(tid).get<{ occurrences: Occurrence[] }>(windowPath(project, wid, `/occurrences?count=${count}`))).occurrences;
}

// The occurrences a window written as `body` would have, before it is saved.
export async function previewWindow(tid: string, project: string, body: Json, count: number): Promise<Occurrence[]> {
  return (await teamApi(tid).post<{ occurrences: Occurrence[] }>(windowsPath(project, `/preview?count=${count}`), body)).occurrences;
}

export function createWindow(tid: string, project: string, body: Json): Promise<MaintenanceWindow> {
  return teamApi(tid).post<MaintenanceWindow>(windowsPath(project), body);
}

export function updateWindow(tid: string, project: string, wid: string, body: Json): Promise<MaintenanceWindow> {
  return teamApi(tid).put<MaintenanceWindow>(windowPath(project, wid), body);
}

export function deleteWindow(tid: string, project: string, wid: string): Promise<unknown> {
  return teamApi(tid).del(windowPath(project, wid));
}
