// Reports: the reports of one project. A report is at once an incident
// of the project (its page is the incident's); one written here is shared
// on its public page from the start, an incident only once published by
// link, so the list links the public page only where it answers.
import { useState } from "preact/hooks";
import { canIn } from "../perms";
import { useProjects } from "../projects";
import { createReport, listReports, REPORT_ROUTES } from "../report_api";
import { navigate, useLocation } from "../router";
import { teamPath } from "../session";
import { DataTable, Empty, Field, Form, Link, Loaded, Page, Section, Select, TextArea, useAction, useLoad, When } from "../ui";
import { titleText } from "./incidents";
import { unixISO } from "../unix_time";
import type { TeamContext } from "./teams";

function publicLink(uuid: string): string {
  return `/public/reports/${encodeURIComponent(uuid)}`;
}

function ReportList(p: { team: TeamContext; project: string }) {
  const load = useLoad(() => listReports(p.team.tid, p.project), [p.team.tid, p.project]);
  const mayWrite = canIn(p.team.roles, REPORT_ROUTES.create, p.project);
  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  const create = useAction(async () => {
    await createReport(p.team.tid, p.project, { title: title.trim(), description });
    setTitle("");
    setDescription("");
    load.reload();
  });
  return (
    <>
      <Loaded load={load} what="reports">
        {(d) =>
          d.reports.length === 0 ? (
            <Empty>No reports in {p.project} yet. A report is a write-up the public can read by its link.</Empty>
          ) : (
            <DataTable headers={["Report", "State", "Created", "Public page"]}>
              {d.reports.map((r) => (
                <tr key={r.id} data-report={r.id}>
                  <td class="wrap">
                    <Link href={`${teamPath(p.team.tid, "incidents")}/${r.number}`}>
                      {r.reference} {titleText(r.title)}
                    </Link>
                  </td>
                  <td>{r.state}</td>
                  <td>
                    <When at={unixISO(r.created_at)} />
                  </td>
                  <td>
                    {r.share_link === true ? (
                      <a href={publicLink(r.public_uuid)} target="_blank" rel="noopener noreferrer">
                        Open public page
                      </a>
                    ) : (
                      <span class="muted">not shared: publish it by link on its page</span>
                    )}
                  </td>
                  <td />
                </tr>
              ))}
            </DataTable>
          )
        }
      </Loaded>
      {mayWrite && (
        <Section title="Write a report" description="It is shared on its public page as soon as it exists; add its entries on its incident page.">
          <Form action={create} onSubmit={() => create.run()} submit="Create report" busyLabel="Creating…" name="Write a report">
            <Field label="Title" name="title" value={title} onValue={setTitle} error={create.fields.title} maxLength={256} />
            <TextArea label="Description" name="description" value={description} onValue={setDescription} error={create.fields.description} rows={2} />
          </Form>
        </Section>
      )}
    </>
  );
}

export function ReportsPage(p: { team: TeamContext }) {
  const { path, query } = useLocation();
  const projects = useProjects(p.team.tid);
  const chosen = query.get("project") ?? "";
  const names = (projects.data ?? []).map((pr) => pr.name);
  const project = chosen !== "" ? chosen : (names[0] ?? "");
  return (
    <Page title="Reports">
      <div class="toolbar">
        <Select
          label="Project"
          name="project"
          value={project}
          onValue={(v) => navigate(`${path}?project=${encodeURIComponent(v)}`, true)}
          options={names.map((n) => ({ value: n, label: n }))}
        />
      </div>
      {projects.data !== null && names.length === 0 ? (
        <Empty>
          There are no projects yet. <Link href={teamPath(p.team.tid, "projects")}>Create one</Link> first.
        </Empty>
      ) : project === "" ? (
        <p class="loading" role="status">
          Loading projects…
        </p>
      ) : (
        <ReportList team={p.team} project={project} />
      )}
    </Page>
  );
}
