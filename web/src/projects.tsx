// The team's projects, shared by every page that lists or edits something
// per project: read once per page with all of the list's pages, and the
// picker that chooses one (or all) of them.
import { useEffect } from "preact/hooks";
import { listProjects, type Project } from "./project_api";
import { Select, useLoad, type Load } from "./ui";

// The projects the caller sees in the team; `deps` adds reasons to read again.
export function useProjects(tid: string, deps: unknown[] = []): Load<Project[]> {
  return useLoad(() => listProjects(tid), [tid, ...deps]);
}

// The project the person was last in, per team, shared by every page that
// works on one project, so moving from Rules to On-call stays in it.
function lastProjectKey(tid: string): string {
  return `vigilnest.project.${tid}`;
}

export function lastProject(tid: string): string {
  try {
    return window.localStorage.getItem(lastProjectKey(tid)) ?? "";
  } catch {
    return "";
  }
}

function rememberProject(tid: string, project: string): void {
  try {
    window.localStorage.setItem(lastProjectKey(tid), project);
  } catch {
    // Private modes may refuse storage; the address still names the project.
  }
}

// The project a page shows: the one its address names when the caller sees
// it, else the one last chosen on any page, else the first.
export function chooseProject(tid: string, list: Project[], named: string | null): string {
  const has = (name: string | null) => name !== null && name !== "" && list.some((x) => x.name === name);
  if (has(named)) return named as string;
  const remembered = lastProject(tid);
  return has(remembered) ? remembered : list[0].name;
}

// Remembers the project a page shows, for the next page opened without one.
export function useRememberProject(tid: string, project: string): void {
  useEffect(() => rememberProject(tid, project), [tid, project]);
}

// A choice of project; `all` adds "All projects" as the empty value.
export function ProjectPicker(p: {
  projects: Project[];
  value: string;
  onValue: (v: string) => void;
  all?: boolean;
  label?: string;
  error?: string;
}) {
  const options = p.projects.map((x) => ({ value: x.name, label: x.name }));
  if (p.all) options.unshift({ value: "", label: "All projects" });
  return <Select label={p.label ?? "Project"} name="project" value={p.value} onValue={p.onValue} options={options} error={p.error} />;
}
