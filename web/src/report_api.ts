// A project's reports: each is an incident of the project, listed with
// whether its public page answers, and the one place their paths are written.
import { teamApi } from "./api";
import type { IncidentView } from "./incident_api";
import { projectPath } from "./project_api";

export type ReportRow = IncidentView & { share_link?: boolean };

export const REPORT_ROUTES = {
  list: "GET /v1/projects/{id}/reports",
  create: "POST /v1/projects/{id}/reports",
} as const;

export function listReports(tid: string, project: string): Promise<{ reports: ReportRow[] }> {
  return teamApi(tid).get<{ reports: ReportRow[] }>(projectPath(project, "/reports"));
}

export function createReport(tid: string, project: string, body: { title: string; description: string }): Promise<unknown> {
  return teamApi(tid).post(projectPath(project, "/reports"), body);
}
