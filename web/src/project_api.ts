// A team's projects: the shape the list answers, and the one place the
// project paths are written. Every per-project resource builds its path
// below a project with `projectPath`.
import { seg, teamApi } from "./api";

export interface Project {
  name: string;
  config_version: number;
  sources: number;
  rules: number;
  open_alerts: number;
  created_at: number; // Unix seconds
}

export const PROJECT_ROUTES = {
  list: "GET /v1/projects",
  create: "POST /v1/projects",
  rename: "POST /v1/projects/{id}/rename",
  remove: "DELETE /v1/projects/{id}",
} as const;

const PROJECTS = "/v1/projects";

// The path of a project's resource; `tail` starts with "/" and has its
// own segments escaped: projectPath("web", `/rules/${seg(name)}`).
export function projectPath(project: string, tail = ""): string {
  return `${PROJECTS}/${seg(project)}${tail}`;
}

// Every project the caller sees in the team, with all of the list's pages.
export async function listProjects(tid: string): Promise<Project[]> {
  const out: Project[] = [];
  let after = "";
  for (;;) {
    const page = await teamApi(tid).get<{ projects: Project[]; next?: string }>(
      `${PROJECTS}?limit=500${after !== "" ? `&after=${encodeURIComponent(after)}` : ""}`,
    );
    out.push(...page.projects);
    if (page.next === undefined || page.next === "") return out;
    after = page.next;
  }
}

export function createProject(tid: string, name: string): Promise<{ name: string }> {
  return teamApi(tid).post<{ name: string }>(PROJECTS, { name });
}

export function renameProject(tid: string, project: string, name: string): Promise<unknown> {
  return teamApi(tid).post(projectPath(project, "/rename"), { name });
}

export function deleteProject(tid: string, project: string): Promise<unknown> {
  return teamApi(tid).del(projectPath(project));
}
