// Runbook actions of a project: HTTP requests a rule fires when its alert
// opens or escalates. The list, the form (header values and the body are
// write-only: the daemon answers only header names and whether there is a
// body), a test request with its answer and reply, a run by hand against
// one alert, and the execution log.
import { useMemo, useState } from "preact/hooks";
import {
  ACTION_ROUTES,
  createAction,
  deleteAction,
  listActions,
  listExecutions,
  runAction,
  testAction,
  updateAction,
  type ActionExecution,
  type ActionView,
  type TestAnswer,
} from "../action_api";
import { seg, type Json } from "../api";
import { useFeed } from "../alert_parts";
import { type AlertView } from "../alert_api";
import { alertText, stateWord } from "../feed";
import { ConfirmDelete } from "../confirm";
import { canIn } from "../perms";
import type { Project } from "../project_api";
import { chooseProject, ProjectPicker, useProjects, useRememberProject } from "../projects";
import { navigate, useLocation } from "../router";
import { teamPath } from "../session";
import { Checkbox, DataTable, Empty, Field, Form, Link, Loaded, Notice, Page, Section, Select, StateWord, TextArea, useAction, useLoad, When } from "../ui";
import { unixISO } from "../unix_time";
import type { TeamContext } from "./teams";
import "./actions.css";

const methods = ["GET", "POST", "PUT", "PATCH", "DELETE"];

// The events an action answers, as words ("when an alert opens").
export function firesOn(filter: string): string {
  const words: Record<string, string> = { "alert.opened": "opens", "alert.escalated": "escalates" };
  const parts = filter
    .split(",")
    .map((e) => e.trim())
    .filter((e) => e !== "")
    .map((e) => words[e] ?? e);
  return parts.length === 0 ? "When an alert opens" : `When an alert ${parts.join(" or ")}`;
}

// How an execution's trigger reads.
function triggerWord(x: ActionExecution): string {
  if (x.trigger === "test") return "test";
  if (x.trigger === "manual") return "run by hand";
  return x.event === "alert.escalated" ? "alert escalated" : x.event === "alert.opened" ? "alert opened" : x.trigger;
}

const alertTitle = alertText;

// The first part of the reply's body the daemon kept, scrollable and
// reachable by keyboard.
function ReplyBody(p: { text: string | undefined }) {
  if (p.text === undefined || p.text === "") return null;
  return (
    <details class="reply">
      <summary>Reply body</summary>
      <pre class="example" tabIndex={0}>
        {p.text}
      </pre>
    </details>
  );
}

function execDot(status: string): string {
  if (status === "succeeded" || status === "ok" || status === "done") return "up";
  if (status === "failed" || status === "abandoned") return "down";
  return "new";
}

function ActionForm(p: { team: TeamContext; project: string; editing: ActionView | null; onSaved: () => void; onCancel?: () => void }) {
  const e = p.editing;
  const [name, setName] = useState(e?.name ?? "");
  const [method, setMethod] = useState(e?.method ?? "POST");
  const [url, setUrl] = useState(e?.url ?? "");
  const [headers, setHeaders] = useState("");
  const [replaceHeaders, setReplaceHeaders] = useState(e === null);
  const [body, setBody] = useState("");
  const [replaceBody, setReplaceBody] = useState(e === null);
  const [timeout, setTimeout_] = useState(e !== null ? String(e.timeout_seconds) : "10");
  const [enabled, setEnabled] = useState(e?.enabled ?? true);
  const events = (e?.event_filter ?? "alert.opened").split(",");
  const [onOpened, setOnOpened] = useState(events.includes("alert.opened"));
  const [onEscalated, setOnEscalated] = useState(events.includes("alert.escalated"));
  const [local, setLocal] = useState<Record<string, string>>({});
  const action = useAction(async () => {
    const problems: Record<string, string> = {};
    const req: { [key: string]: Json } = { name: name.trim(), method, url: url.trim(), enabled };
    if (!/^\d+$/.test(timeout.trim())) problems.timeout_seconds = "Must be a whole number of seconds";
    else req.timeout_seconds = Number(timeout.trim());
    const ev: string[] = [];
    if (onOpened) ev.push("alert.opened");
    if (onEscalated) ev.push("alert.escalated");
    req.events = ev;
    // Headers and body are sent only when (re)typed: the stored ones are
    // sealed, never shown, and kept when left alone.
    if (replaceHeaders) {
      const map: { [key: string]: Json } = {};
      for (const line of headers.split("\n")) {
        if (line.trim() === "") continue;
        const at = line.indexOf(":");
        if (at <= 0) {
          problems.headers = `“${line.trim()}” is not “Name: value”`;
          break;
        }
        map[line.slice(0, at).trim()] = line.slice(at + 1).trim();
      }
      req.headers = map;
    }
    if (replaceBody) req.body = body;
    setLocal(problems);
    if (Object.keys(problems).length > 0) return;
    if (e === null) await createAction(p.team.tid, p.project, req);
    else await updateAction(p.team.tid, p.project, e.id, req);
    p.onSaved();
  });
  const fields = { ...action.fields, ...local };
  return (
    <Form
      action={action}
      onSubmit={() => action.run()}
      submit={e === null ? "Create action" : "Save action"}
      busyLabel="Saving…"
      name={e === null ? "Create action" : `Edit action ${e.name}`}
      extra={
        p.onCancel !== undefined && (
          <button type="button" onClick={p.onCancel}>
            Cancel
          </button>
        )
      }
    >
      <Field label="Action name" name="name" value={name} onValue={setName} error={fields.name} maxLength={128} />
      <div class="row">
        <Select label="Method" name="method" value={method} onValue={setMethod} error={fields.method} options={methods.map((m) => ({ value: m, label: m }))} />
        <Field label="URL" name="url" value={url} onValue={setUrl} error={fields.url} placeholder="https://runbooks.example.com/restart" />
      </div>
      {e !== null && (
        <Checkbox
          label={`Replace the headers${(e.header_keys ?? []).length > 0 ? ` (stored: ${(e.header_keys ?? []).join(", ")})` : " (none stored)"}`}
          name="replace_headers"
          checked={replaceHeaders}
          onChecked={setReplaceHeaders}
        />
      )}
      {replaceHeaders && (
        <TextArea label="Headers (write-only)" name="headers" value={headers} onValue={setHeaders} error={fields.headers} hint="One “Name: value” a line. Values are never shown again." />
      )}
      {e !== null && (
        <Checkbox label={`Replace the body${e.has_body ? " (one is stored)" : " (none stored)"}`} name="replace_body" checked={replaceBody} onChecked={setReplaceBody} />
      )}
      {replaceBody && <TextArea label="Body (write-only)" name="body" value={body} onValue={setBody} error={fields.body} rows={4} />}
      <div class="row">
        <Field label="Timeout (seconds)" name="timeout_seconds" value={timeout} onValue={setTimeout_} error={fields.timeout_seconds} hint="0 to 60; 0 means 10." />
      </div>
      <fieldset class="choices">
        <legend>Fires when an alert</legend>
        <Checkbox label="opens" name="event_opened" checked={onOpened} onChecked={setOnOpened} />
        <Checkbox label="escalates" name="event_escalated" checked={onEscalated} onChecked={setOnEscalated} />
        {fields.events !== undefined && <p class="field-error">{fields.events}</p>}
      </fieldset>
      <Checkbox label="Enabled" name="enabled" checked={enabled} onChecked={setEnabled} />
    </Form>
  );
}

function Executions(p: { team: TeamContext; project: string; id: string; version: number; alerts: ReadonlyMap<string, AlertView> }) {
  const load = useLoad(() => listExecutions(p.team.tid, p.project, p.id, 50), [p.team.tid, p.project, p.id, p.version]);
  return (
    <Loaded load={load} what="executions">
      {(d) =>
        d.executions.length === 0 ? (
          <p class="muted">Not run yet. A rule that names this action runs it when its alert opens; a test runs it now.</p>
        ) : (
          <DataTable headers={["When", "Trigger", "Status", "Answer", "Alert"]} class="executions">
            {d.executions.map((x) => (
              <tr key={x.id} data-trigger={x.trigger}>
                <td>
                  <When at={unixISO(x.executed_at ?? x.created_at)} />
                </td>
                <td>{triggerWord(x)}</td>
                <td>
                  <StateWord state={execDot(x.status)} label={x.status} />
                </td>
                <td class="wrap">
                  {x.status_code !== undefined && <span>{x.status_code} </span>}
                  {x.duration_ms !== undefined && <span class="muted">{x.duration_ms} ms </span>}
                  {x.error !== undefined && <span class="field-error">{x.error}</span>}
                  <ReplyBody text={x.response_prefix} />
                </td>
                <td class="wrap">
                  {x.trigger === "test" || x.alert_id === "" || x.alert_id === "test" ? (
                    <span class="muted">none (a test)</span>
                  ) : (
                    <Link href={teamPath(p.team.tid, `alerts/${seg(x.alert_id)}`)}>
                      {p.alerts.has(x.alert_id) ? alertTitle(p.alerts.get(x.alert_id) as AlertView) : `Alert ${x.alert_id.slice(0, 8)}`}
                    </Link>
                  )}
                </td>
                <td />
              </tr>
            ))}
          </DataTable>
        )
      }
    </Loaded>
  );
}

// The answer of a test or a run, with the reply body its execution row kept
// (the answer itself carries only the status).
interface SentAnswer extends TestAnswer {
  what: "Test" | "Run";
  body?: string;
}

async function withReply(tid: string, project: string, id: string, what: SentAnswer["what"], answer: TestAnswer): Promise<SentAnswer> {
  const trigger = what === "Test" ? "test" : "manual";
  try {
    const log = await listExecutions(tid, project, id, 5);
    return { ...answer, what, body: log.executions.find((x) => x.trigger === trigger)?.response_prefix };
  } catch {
    return { ...answer, what };
  }
}

// Runs the action once against an alert of its project, chosen from the
// team's live alerts (firing and acknowledged first).
function RunAgainstAlert(p: { team: TeamContext; project: string; a: ActionView; alerts: ReadonlyMap<string, AlertView>; onAnswer: (a: SentAnswer) => void }) {
  const choices = useMemo(
    () =>
      [...p.alerts.values()]
        .filter((x) => x.project === p.project)
        .sort((x, y) => Number(x.state === "resolved") - Number(y.state === "resolved") || y.last_seen - x.last_seen)
        .slice(0, 200),
    [p.alerts, p.project],
  );
  const [chosen, setChosen] = useState("");
  const alertId = chosen !== "" ? chosen : (choices[0]?.id ?? "");
  const run = useAction(async () => {
    const answer = await runAction(p.team.tid, p.project, p.a.id, alertId);
    p.onAnswer(await withReply(p.team.tid, p.project, p.a.id, "Run", answer));
  });
  if (choices.length === 0) return <p class="muted">No alert of {p.project} to run it against yet.</p>;
  return (
    <Form action={run} onSubmit={() => run.run()} submit="Run now" busyLabel="Sending…" name={`Run ${p.a.name} against an alert`}>
      <Select
        label="Run against the alert"
        name="alert_id"
        value={alertId}
        onValue={setChosen}
        options={choices.map((x) => ({ value: x.id, label: `${stateWord(x.state)}: ${alertTitle(x)}`.slice(0, 140) }))}
      />
    </Form>
  );
}

function ActionRow(p: { team: TeamContext; project: string; a: ActionView; onChanged: () => void; alerts: ReadonlyMap<string, AlertView> }) {
  const [open, setOpen] = useState(false);
  const [editing, setEditing] = useState(false);
  const [answer, setAnswer] = useState<SentAnswer | null>(null);
  const [version, setVersion] = useState(0);
  const mayWrite = canIn(p.team.roles, ACTION_ROUTES.update, p.project);
  const mayRun = canIn(p.team.roles, ACTION_ROUTES.run, p.project);
  const answered = (a: SentAnswer) => {
    setAnswer(a);
    setOpen(true);
    setVersion((n) => n + 1);
  };
  const test = useAction(async () => {
    const a = await testAction(p.team.tid, p.project, p.a.id);
    answered(await withReply(p.team.tid, p.project, p.a.id, "Test", a));
  });
  const remove = useAction(async () => {
    await deleteAction(p.team.tid, p.project, p.a.id);
    p.onChanged();
  });
  return (
    <tbody>
      <tr>
        <td class="wrap">
          <button type="button" class="link" aria-expanded={open} onClick={() => setOpen(!open)}>
            {p.a.name}
          </button>
          {!p.a.enabled && <span class="badge">disabled</span>}
          {p.a.pointer_review && <span class="badge">awaits review</span>}
        </td>
        <td class="wrap">
          <code>{p.a.method}</code> {p.a.url}
        </td>
        <td>{firesOn(p.a.event_filter)}</td>
        <td class="row-actions">
          {mayWrite && (
            <>
              <button type="button" class="small" disabled={test.busy || !p.a.enabled} onClick={() => test.run()}>
                {test.busy ? "Sending…" : "Test"}
              </button>{" "}
              <button type="button" class="small" onClick={() => setEditing(!editing)}>
                Edit
              </button>{" "}
              <ConfirmDelete action={remove} what="action" name={p.a.name} />
            </>
          )}
        </td>
      </tr>
      {(open || editing || answer !== null || test.error !== null) && (
        <tr class="panel">
          <td colSpan={4}>
            {test.error !== null && <Notice kind="error">{test.error.message}</Notice>}
            {answer !== null && (
              <Notice kind={answer.ok ? "ok" : "error"}>
                {answer.what} {answer.ok ? "succeeded" : "failed"}: {answer.status_code !== 0 ? `status ${answer.status_code}` : "no answer"}
                {answer.error !== undefined && `, ${answer.error}`}
                {answer.body !== undefined && answer.body !== "" ? (
                  <pre class="example reply-body" tabIndex={0} aria-label="Reply body">
                    {answer.body}
                  </pre>
                ) : (
                  answer.status_code !== 0 && <span class="muted"> (the reply had no body)</span>
                )}
              </Notice>
            )}
            {editing && (
              <ActionForm
                team={p.team}
                project={p.project}
                editing={p.a}
                onSaved={() => {
                  setEditing(false);
                  p.onChanged();
                }}
                onCancel={() => setEditing(false)}
              />
            )}
            {open && (
              <>
                {mayRun && p.a.enabled && (
                  <>
                    <h3>Run by hand</h3>
                    <RunAgainstAlert team={p.team} project={p.project} a={p.a} alerts={p.alerts} onAnswer={answered} />
                  </>
                )}
                <h3>Execution log</h3>
                <Executions team={p.team} project={p.project} id={p.a.id} version={version} alerts={p.alerts} />
              </>
            )}
          </td>
        </tr>
      )}
    </tbody>
  );
}

function ProjectActions(p: { team: TeamContext; project: string; projects: Project[] }) {
  useRememberProject(p.team.tid, p.project);
  const load = useLoad(() => listActions(p.team.tid, p.project), [p.team.tid, p.project]);
  const mayWrite = canIn(p.team.roles, ACTION_ROUTES.create, p.project);
  // Alerts name the executions they caused and are what a run by hand is
  // sent against.
  const { state: feed } = useFeed(p.team.tid);
  // A saved action's form starts empty again: its header values and body
  // are write-only and must not stay on the page.
  const [formKey, setFormKey] = useState(0);
  return (
    <>
      <div class="toolbar">
        <ProjectPicker projects={p.projects} value={p.project} onValue={(v) => navigate(`${teamPath(p.team.tid, "actions")}?project=${encodeURIComponent(v)}`)} />
      </div>
      <Loaded load={load} what="actions">
        {(d) =>
          d.actions.length === 0 ? (
            <Empty>No runbook actions yet. {mayWrite ? "Create one below, then name it in a rule's actions." : ""}</Empty>
          ) : (
            <DataTable headers={["Action", "Request", "Fires on"]} groups>
              {d.actions.map((a) => (
                <ActionRow key={a.id} team={p.team} project={p.project} a={a} onChanged={load.reload} alerts={feed.alerts} />
              ))}
            </DataTable>
          )
        }
      </Loaded>
      {mayWrite && (
        <Section title="New action" description="An HTTP request sent when a rule that names this action opens or escalates an alert.">
          <ActionForm
            key={formKey}
            team={p.team}
            project={p.project}
            editing={null}
            onSaved={() => {
              load.reload();
              setFormKey((n) => n + 1);
            }}
          />
        </Section>
      )}
    </>
  );
}

export function ActionsPage(p: { team: TeamContext }) {
  const { query } = useLocation();
  const projects = useProjects(p.team.tid);
  return (
    <Page title="Runbook actions" lead="Requests your runbooks answer: restart a service, page a bot, open a ticket, when an alert opens.">
      <Loaded load={projects} what="projects">
        {(list) =>
          list.length === 0 ? (
            <Empty>
              Actions belong to a project. <Link href={teamPath(p.team.tid, "projects")}>Create a project</Link> first.
            </Empty>
          ) : (
            <ProjectActions team={p.team} project={chooseProject(p.team.tid, list, query.get("project"))} projects={list} />
          )
        }
      </Loaded>
    </Page>
  );
}
