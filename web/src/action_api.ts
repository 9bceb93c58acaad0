// Runbook actions of a project and their execution log: the shapes the
// routes answer, and the one place their paths are written. Header values
// and the body are write-only: an action answers only the header names and
// whether it has a body.
import { seg, teamApi, type Json } from "./api";
import { projectPath } from "./project_api";

export interface ActionView {
  id: string;
  project: string;
  name: string;
  method: string;
  url: string;
  header_keys?: string[];
  has_body?: boolean;
  timeout_seconds: number;
  event_filter: string;
  enabled: boolean;
  created_at: number;
  pointer_review: boolean;
}

export interface ActionExecution {
  id: string;
  action_id: string;
  alert_id: string;
  event: string;
  status: string;
  status_code?: number;
  response_prefix?: string;
  error?: string;
  attempts: number;
  duration_ms?: number;
  executed_at?: number;
  created_at: number;
  trigger: string;
  run_by?: string;
}

// What a test request or a run by hand answers: only the status.
export interface TestAnswer {
  ok: boolean;
  status_code: number;
  error?: string;
}

export const ACTION_ROUTES = {
  list: "GET /v1/projects/{id}/actions",
  create: "POST /v1/projects/{id}/actions",
  update: "PUT /v1/projects/{id}/actions/{aid}",
  run: "POST /v1/projects/{id}/actions/{aid}/run",
} as const;

function actionsPath(project: string): string {
  return projectPath(project, "/actions");
}

function actionPath(project: string, id: string, tail = ""): string {
  return projectPath(project, `/actions/${seg(id)}${tail}`);
}

export function listActions(tid: string, project: string): Promise<{ actions: ActionView[] }> {
  return teamApi(tid).get<{ actions: ActionView[] }>(actionsPath(project));
}

export function createAction(tid: string, project: string, body: { [key: string]: Json }): Promise<unknown> {
  return teamApi(tid).post(actionsPath(project), body);
}

export function updateAction(tid: string, project: string, id: string, body: { [key: string]: Json }): Promise<unknown> {
  return teamApi(tid).put(actionPath(project, id), body);
}

export function deleteAction(tid: string, project: string, id: string): Promise<unknown> {
  return teamApi(tid).del(actionPath(project, id));
}

// The latest `limit` executions of an action, newest first.
export function listExecutions(tid: string, project: string, id: string, limit: number): Promise<{ executions: ActionExecution[] }> {
  return teamApi(tid).get<{ executions: ActionExecution[] }>(actionPath(project, id, `/executions?limit=${limit}`));
}

export function testAction(tid: string, project: string, id: string): Promise<TestAnswer> {
  return teamApi(tid).post<TestAnswer>(actionPath(project, id, "/test"));
}

// Sends the action now as the alert `alertId` would have it.
export function runAction(tid: string, project: string, id: string, alertId: string): Promise<TestAnswer> {
  return teamApi(tid).post<TestAnswer>(actionPath(project, id, "/run"), { alert_id: alertId });
}
