// Secrets of a project: what the detector found in its sources' lines, the
// blocked values that ingest redacts, and the one place their paths are
// written. A blocked value is sent once and never answered back.
import { seg, teamApi } from "./api";
import { projectPath } from "./project_api";

export interface SecretFinding {
  id: number;
  project: string;
  source: string;
  pattern: string;
  state: string;
  first_seen: number;
  last_seen: number;
  count: number;
  latest_line_id: number | null;
}

export interface SecretBlock {
  id: string;
  project: string;
  source: string;
  length: number;
  created_at: number;
  created_by: string;
}

// What creating a block rewrote, with the daemon's notice about it.
export interface BlockResult {
  block: SecretBlock;
  lines_rewritten: number;
  findings_resolved: number;
  history_rewritten: number;
  notice: string;
}

export const SECRET_ROUTES = {
  findings: "GET /v1/projects/{id}/secret-findings",
  dismiss: "POST /v1/projects/{id}/secret-findings/{fid}/dismiss",
  block: "POST /v1/projects/{id}/secret-blocks",
} as const;

export function listFindings(tid: string, project: string): Promise<{ findings: SecretFinding[] }> {
  return teamApi(tid).get<{ findings: SecretFinding[] }>(projectPath(project, "/secret-findings"));
}

export function dismissFinding(tid: string, project: string, id: number): Promise<unknown> {
  return teamApi(tid).post(projectPath(project, `/secret-findings/${id}/dismiss`));
}

export function listBlocks(tid: string, project: string): Promise<{ blocks: SecretBlock[] }> {
  return teamApi(tid).get<{ blocks: SecretBlock[] }>(projectPath(project, "/secret-blocks"));
}

export function createBlock(tid: string, project: string, body: { value: string; source: string }): Promise<BlockResult> {
  return teamApi(tid).post<BlockResult>(projectPath(project, "/secret-blocks"), body);
}

export function deleteBlock(tid: string, project: string, id: string): Promise<unknown> {
  return teamApi(tid).del(projectPath(project, `/secret-blocks/${seg(id)}`));
}
