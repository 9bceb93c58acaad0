// Projects of a team: the list with what each holds, creation, renaming and
// deletion confirmed by typing the project's name.
import { useState } from "preact/hooks";
import { ApiError } from "../api";
import { feedOf } from "../feed";
import { can } from "../perms";
import { createProject, deleteProject, listProjects, PROJECT_ROUTES, renameProject, type Project } from "../project_api";
import { teamPath } from "../session";
import { DataTable, Empty, Field, Form, Link, Loaded, Notice, Page, RefusalLists, Section, useAction, useLoad, When } from "../ui";
import { explainRefusal, refusalLists } from "./source-state";
import { unixISO } from "../unix_time";
import type { TeamContext } from "./teams";
import "./sources.css";

function sourcesHref(tid: string, project: string): string {
  return `${teamPath(tid, "sources")}?project=${encodeURIComponent(project)}`;
}

function CreateProject(p: { team: TeamContext; onCreated: (name: string) => void }) {
  const [name, setName] = useState("");
  const [made, setMade] = useState<string | null>(null);
  const action = useAction(async () => {
    const res = await createProject(p.team.tid, name.trim());
    setMade(res.name);
    setName("");
    p.onCreated(res.name);
  });
  return (
    <Section title="New project" description="A project groups the sources that send events and the rules that watch them.">
      {made !== null && (
        <Notice kind="ok">
          Project <strong class="wrap">{made}</strong> created.{" "}
          <Link href={sourcesHref(p.team.tid, made)}>Add its first source</Link>.
        </Notice>
      )}
      <Form action={action} onSubmit={() => action.run()} submit="Create project" busyLabel="Creating…" name="Create project">
        <Field label="Project name" name="name" value={name} onValue={setName} required maxLength={128}
          error={action.fields.name} hint="Up to 128 characters, for example web or billing-prod." />
      </Form>
    </Section>
  );
}

function RenameProject(p: { team: TeamContext; project: Project; onDone: (renamed: boolean) => void }) {
  const [name, setName] = useState(p.project.name);
  const action = useAction(async () => {
    await renameProject(p.team.tid, p.project.name, name.trim());
    feedOf(p.team.tid).refresh();
    p.onDone(true);
  });
  return (
    <Form action={action} onSubmit={() => action.run()} submit="Rename" busyLabel="Renaming…"
      name={`Rename project ${p.project.name}`}
      extra={<button type="button" onClick={() => p.onDone(false)}>Cancel</button>}>
      <Field label="New name" name="name" value={name} onValue={setName} required maxLength={128} error={action.fields.name}
        hint="Rules, sources and grants move with the project." autoFocus />
    </Form>
  );
}

function DeleteProject(p: { team: TeamContext; project: Project; onDone: (deleted: boolean) => void }) {
  const [typed, setTyped] = useState("");
  const matches = typed === p.project.name;
  const action = useAction(async () => {
    if (!matches) throw new ApiError("invalid", 0, "The name does not match. Type the project's name exactly.");
    try {
      await deleteProject(p.team.tid, p.project.name);
    } catch (e) {
      throw explainRefusal(e, "project");
    }
    feedOf(p.team.tid).refresh();
    p.onDone(true);
  });
  const lists = refusalLists(action.error?.body ?? null);
  const holds = [
    `${p.project.sources} source${p.project.sources === 1 ? "" : "s"}`,
    `${p.project.rules} rule${p.project.rules === 1 ? "" : "s"}`,
    `${p.project.open_alerts} open alert${p.project.open_alerts === 1 ? "" : "s"}`,
  ].join(", ");
  return (
    <Form action={action} onSubmit={() => action.run()} submit="Delete project for good" busyLabel="Deleting…" danger
      name={`Delete project ${p.project.name}`}
      extra={<button type="button" onClick={() => p.onDone(false)}>Cancel</button>}>
      <p class="muted">
        This deletes {holds}, with the project's logs, checks, schedules and tokens. Incident reports stay, without the
        project. It cannot be undone.
      </p>
      <Field label="Type the project's name to confirm" name="confirm" value={typed} onValue={setTyped} autoComplete="off"
        hint={<span class="wrap">{p.project.name}</span>} />
      <RefusalLists lists={lists} lead="Still used by these" />
    </Form>
  );
}

function ProjectRow(p: {
  team: TeamContext;
  project: Project;
  mayRename: boolean;
  mayDelete: boolean;
  onChanged: () => void;
}) {
  const [mode, setMode] = useState<"view" | "rename" | "delete">("view");
  const x = p.project;
  return (
    <>
      <tr>
        <td class="wrap name-cell">
          <Link href={sourcesHref(p.team.tid, x.name)}>{x.name}</Link>
        </td>
        <td class="num">{x.sources}</td>
        <td class="num">{x.rules}</td>
        <td class="num">{x.open_alerts}</td>
        <td>
          <When at={unixISO(x.created_at)} />
        </td>
        <td class="row-actions">
          {mode === "view" && p.mayRename && (
            <button type="button" class="small" onClick={() => setMode("rename")} aria-label={`Rename ${x.name}`}>
              Rename
            </button>
          )}{" "}
          {mode === "view" && p.mayDelete && (
            <button type="button" class="small danger" onClick={() => setMode("delete")} aria-label={`Delete ${x.name}`}>
              Delete
            </button>
          )}
        </td>
      </tr>
      {mode !== "view" && (
        <tr class="panel-row">
          <td colSpan={6}>
            {mode === "rename" ? (
              <RenameProject team={p.team} project={x} onDone={(changed) => (setMode("view"), changed && p.onChanged())} />
            ) : (
              <DeleteProject team={p.team} project={x} onDone={(changed) => (setMode("view"), changed && p.onChanged())} />
            )}
          </td>
        </tr>
      )}
    </>
  );
}

export function ProjectsPage(p: { team: TeamContext; sub?: string }) {
  const load = useLoad(() => listProjects(p.team.tid), [p.team.tid]);
  const [filter, setFilter] = useState("");
  const mayCreate = can(p.team.roles, PROJECT_ROUTES.create);
  const mayRename = can(p.team.roles, PROJECT_ROUTES.rename);
  const mayDelete = can(p.team.roles, PROJECT_ROUTES.remove);
  return (
    <Page title="Projects" lead={p.team.membership.tenant_name}>
      {mayCreate && <CreateProject team={p.team} onCreated={load.reload} />}
      <Section title="Projects of this team">
        <Loaded load={load} what="projects">
          {(projects) => {
            if (projects.length === 0) {
              return (
                <Empty>
                  No projects yet.{" "}
                  {mayCreate
                    ? "Create a project above, then a source in it: the source's token lets your services send events."
                    : "An admin or member can create one; then sources send events to it."}
                </Empty>
              );
            }
            const needle = filter.trim().toLowerCase();
            const shown = needle === "" ? projects : projects.filter((x) => x.name.toLowerCase().includes(needle));
            return (
              <>
                {projects.length > 8 && (
                  <div class="toolbar">
                    <Field label="Filter" name="filter" value={filter} onValue={setFilter} placeholder="Project name" />
                  </div>
                )}
                {shown.length === 0 ? (
                  <Empty>No project name contains “{filter}”.</Empty>
                ) : (
                  <div class="src-table">
                    <DataTable headers={["Name", "Sources", "Rules", "Open alerts", "Created"]}>
                      {shown.map((x) => (
                        <ProjectRow key={x.name} team={p.team} project={x} mayRename={mayRename} mayDelete={mayDelete}
                          onChanged={load.reload} />
                      ))}
                    </DataTable>
                  </div>
                )}
              </>
            );
          }}
        </Loaded>
      </Section>
    </Page>
  );
}
