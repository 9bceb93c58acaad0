// Secrets of a project: what the detector found in the lines its sources
// sent (dismissable), and the blocked values that ingest redacts; creating
// a block rewrites the stored lines and history that hold the value and
// says how many, with the daemon's notice. A value typed here is sent once
// and never shown again.
import { useState } from "preact/hooks";
import { canIn } from "../perms";
import type { Project } from "../project_api";
import { chooseProject, ProjectPicker, useProjects, useRememberProject } from "../projects";
import { navigate, useLocation } from "../router";
import {
  createBlock,
  deleteBlock,
  dismissFinding,
  listBlocks,
  listFindings,
  SECRET_ROUTES,
  type BlockResult,
} from "../secret_api";
import { teamPath } from "../session";
import { sourceNames } from "../source_api";
import { DataTable, Empty, Field, Form, Link, Loaded, Notice, Page, Section, Select, StateWord, useAction, useLoad, When } from "../ui";
import { unixISO } from "../unix_time";
import type { TeamContext } from "./teams";


function findingDot(state: string): string {
  if (state === "open") return "firing";
  if (state === "blocked") return "resolved";
  return "paused";
}

function Findings(p: { team: TeamContext; project: string; version: number }) {
  const load = useLoad(() => listFindings(p.team.tid, p.project), [p.team.tid, p.project, p.version]);
  const mayDismiss = canIn(p.team.roles, SECRET_ROUTES.dismiss, p.project);
  const dismiss = useAction(async (id: number) => {
    await dismissFinding(p.team.tid, p.project, id);
    load.reload();
  });
  return (
    <Section title="Findings" description="Lines that looked like they carried a credential, by source and pattern.">
      <Loaded load={load} what="findings">
        {(d) =>
          d.findings.length === 0 ? (
            <Empty>No findings: nothing this project's sources sent looked like a secret.</Empty>
          ) : (
            <DataTable headers={["Source", "Pattern", "State", "Seen", "Last seen", "Latest line"]}>
              {d.findings.map((f) => (
                <tr key={f.id}>
                  <td class="wrap">{f.source}</td>
                  <td>{f.pattern}</td>
                  <td>
                    <StateWord state={findingDot(f.state)} label={f.state} />
                  </td>
                  <td>{f.count}×</td>
                  <td>
                    <When at={unixISO(f.last_seen)} />
                  </td>
                  <td>
                    {f.latest_line_id !== null ? (
                      <Link href={`${teamPath(p.team.tid, "logs")}?project=${encodeURIComponent(p.project)}&line=${f.latest_line_id}`}>Line {f.latest_line_id}</Link>
                    ) : (
                      "—"
                    )}
                  </td>
                  <td class="row-actions">
                    {mayDismiss && f.state === "open" && (
                      <button type="button" class="small" disabled={dismiss.busy} onClick={() => dismiss.run(f.id)} aria-label={`Dismiss ${f.pattern} in ${f.source}`}>
                        Dismiss
                      </button>
                    )}
                  </td>
                </tr>
              ))}
            </DataTable>
          )
        }
      </Loaded>
      {dismiss.error !== null && <Notice kind="error">{dismiss.error.message}</Notice>}
    </Section>
  );
}

function Blocks(p: { team: TeamContext; project: string; onChanged: () => void }) {
  const load = useLoad(async () => {
    const [blocks, sources] = await Promise.all([
      listBlocks(p.team.tid, p.project),
      sourceNames(p.team.tid, p.project).catch((): string[] => []),
    ]);
    return { blocks: blocks.blocks, sources };
  }, [p.team.tid, p.project]);
  const mayWrite = canIn(p.team.roles, SECRET_ROUTES.block, p.project);
  const [value, setValue] = useState("");
  const [source, setSource] = useState("");
  const [result, setResult] = useState<BlockResult | null>(null);
  const [asking, setAsking] = useState<string | null>(null);
  const create = useAction(async () => {
    const res = await createBlock(p.team.tid, p.project, { value, source });
    setValue("");
    setResult(res);
    load.reload();
    p.onChanged();
  });
  const remove = useAction(async (id: string) => {
    await deleteBlock(p.team.tid, p.project, id);
    setAsking(null);
    load.reload();
  });
  return (
    <Section title="Blocked values" description="A blocked value is replaced by [redacted] in every line a source sends from now on, and in what is already stored.">
      {result !== null && (
        <Notice kind="ok">
          <span class="block">
            Blocked. {result.lines_rewritten} stored line{result.lines_rewritten === 1 ? "" : "s"} rewritten, {result.history_rewritten} history record
            {result.history_rewritten === 1 ? "" : "s"} rewritten, {result.findings_resolved} finding{result.findings_resolved === 1 ? "" : "s"} resolved.
          </span>
          {result.notice !== "" && <span class="block">{result.notice}</span>}
        </Notice>
      )}
      <Loaded load={load} what="blocked values">
        {(d) => (
          <>
            {d.blocks.length === 0 ? (
              <Empty>No blocked values yet.{mayWrite ? " Block a leaked token below so it never shows again." : ""}</Empty>
            ) : (
              <DataTable headers={["Value", "Source", "Blocked"]}>
                {d.blocks.map((b) => (
                  <tr key={b.id}>
                    <td>
                      <span class="muted">{b.length} bytes, never shown</span>
                    </td>
                    <td class="wrap">{b.source === "" ? "every source" : b.source}</td>
                    <td>
                      <When at={unixISO(b.created_at)} />
                    </td>
                    <td class="row-actions">
                      {mayWrite &&
                        (asking === b.id ? (
                          <>
                            <button type="button" class="danger small" disabled={remove.busy} onClick={() => remove.run(b.id)}>
                              Unblock now
                            </button>{" "}
                            <button type="button" class="small" onClick={() => setAsking(null)}>
                              Keep
                            </button>
                          </>
                        ) : (
                          <button type="button" class="small" onClick={() => setAsking(b.id)}>
                            Unblock
                          </button>
                        ))}
                    </td>
                  </tr>
                ))}
              </DataTable>
            )}
            {remove.error !== null && <Notice kind="error">{remove.error.message}</Notice>}
            {mayWrite && (
              <Form action={create} onSubmit={() => create.run()} submit="Block value" busyLabel="Blocking and rewriting…" name="Block a value">
                <Field
                  label="Value to block"
                  name="value"
                  type="password"
                  autoComplete="off"
                  value={value}
                  onValue={setValue}
                  error={create.fields.value}
                  hint="8 to 512 bytes, one token. It is sent once and never shown again."
                />
                <Select
                  label="Source"
                  name="source"
                  value={source}
                  onValue={setSource}
                  error={create.fields.source}
                  options={[{ value: "", label: "Every source of the project" }, ...d.sources.map((s) => ({ value: s, label: s }))]}
                />
              </Form>
            )}
          </>
        )}
      </Loaded>
    </Section>
  );
}

function ProjectSecrets(p: { team: TeamContext; project: string; projects: Project[] }) {
  useRememberProject(p.team.tid, p.project);
  const [version, setVersion] = useState(0);
  return (
    <>
      <div class="toolbar">
        <ProjectPicker projects={p.projects} value={p.project} onValue={(v) => navigate(`${teamPath(p.team.tid, "secrets")}?project=${encodeURIComponent(v)}`)} />
      </div>
      <Findings team={p.team} project={p.project} version={version} />
      <Blocks team={p.team} project={p.project} onChanged={() => setVersion((n) => n + 1)} />
    </>
  );
}

export function SecretsPage(p: { team: TeamContext }) {
  const { query } = useLocation();
  const projects = useProjects(p.team.tid);
  return (
    <Page title="Secrets" lead="Credentials that reached your logs, and the values redacted wherever they appear.">
      <Loaded load={projects} what="projects">
        {(list) =>
          list.length === 0 ? (
            <Empty>
              Secrets are watched per project. <Link href={teamPath(p.team.tid, "projects")}>Create a project</Link> first.
            </Empty>
          ) : (
            <ProjectSecrets team={p.team} project={chooseProject(p.team.tid, list, query.get("project"))} projects={list} />
          )
        }
      </Loaded>
    </Page>
  );
}
