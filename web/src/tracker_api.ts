// Issue trackers (the repositories incidents open issues in) and an
// incident's issues and links: their shapes and the one place their paths
// are written.
import { seg, teamApi } from "./api";

export interface IssueTracker {
  id: string;
  provider: string;
  base_url?: string;
  repo: string;
  labels: string[];
  trigger: string;
  min_severity?: string;
  close_on_resolve: boolean;
  repo_public: boolean;
  created_by?: string;
  created_at: number;
  updated_at: number;
  last_error?: string;
  webhook_secret_set: boolean;
  webhook_path: string;
  webhook_secret?: string;
}

export interface IncidentLink {
  id: string;
  tracker_id?: string;
  provider: string;
  repo: string;
  kind: string;
  number: number;
  url: string;
  created_by?: string;
  actor_type: string;
  created_at: number;
}

export interface IssueJob {
  id: string;
  tracker_id: string;
  action: string;
  status: string;
  attempts: number;
  last_error?: string;
}

// The routes as the caller's permissions name them.
export const TRACKER_ROUTES = {
  list: "GET /v1/issue-trackers",
  create: "POST /v1/issue-trackers",
  update: "PUT /v1/issue-trackers/{id}",
} as const;

const TRACKERS = "/v1/issue-trackers";

export async function listTrackers(tid: string): Promise<IssueTracker[]> {
  return (await teamApi(tid).get<{ issue_trackers: IssueTracker[] }>(TRACKERS)).issue_trackers;
}

// Adds a tracker when `id` is undefined, else replaces its settings.
export function saveTracker(tid: string, id: string | undefined, body: unknown): Promise<IssueTracker> {
  return id === undefined ? teamApi(tid).post<IssueTracker>(TRACKERS, body) : teamApi(tid).put<IssueTracker>(`${TRACKERS}/${seg(id)}`, body);
}

export function rotateTrackerSecret(tid: string, id: string): Promise<{ webhook_secret: string; webhook_path: string }> {
  return teamApi(tid).post<{ webhook_secret: string; webhook_path: string }>(`${TRACKERS}/${seg(id)}/webhook-secret`);
}

export function deleteTracker(tid: string, id: string): Promise<unknown> {
  return teamApi(tid).del(`${TRACKERS}/${seg(id)}`);
}

export function openIncidentIssue(tid: string, number: number, trackerId: string): Promise<unknown> {
  return teamApi(tid).post(`/v1/incidents/${number}/issues`, { tracker_id: trackerId });
}

export function retryIncidentIssues(tid: string, number: number): Promise<{ retried: number }> {
  return teamApi(tid).post<{ retried: number }>(`/v1/incidents/${number}/issues/retry`);
}

export function linkIncident(tid: string, number: number, url: string): Promise<unknown> {
  return teamApi(tid).post(`/v1/incidents/${number}/links`, { url });
}

export function unlinkIncident(tid: string, number: number, id: string): Promise<unknown> {
  return teamApi(tid).del(`/v1/incidents/${number}/links/${seg(id)}`);
}
