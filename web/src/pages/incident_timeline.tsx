// The incident page's timeline and entries: entries, events and alert
// milestones in the daemon's order, each entry shown as the daemon rendered
// it, with the forms that write, edit and delete entries.
import { useMemo, useState } from "preact/hooks";
import { addEntry, alertNamer, deleteEntry, timelineText, updateEntry, type EntryView, type IncidentAlert, type IncidentView, type TimelineItem } from "../incident_api";
import { RichHtml } from "../rich_html";
import { absoluteTime, Field, Form, Notice, Select, TextArea, useAction } from "../ui";
import { canOnIncident, ROUTES } from "./incidents";
import { unixISO } from "../unix_time";
import type { TeamContext } from "./teams";

// `shared`: the incident is readable outside the team (by its link or on
// status pages), as a report is from the start; its entries then start
// public, for whoever may write public ones.
export function EntryForm(p: { team: TeamContext; incident: IncidentView; shared: boolean; onChange: () => void }) {
  const i = p.incident;
  const mayPublic = canOnIncident(p.team, ROUTES.publish, i.projects);
  const [content, setContent] = useState("");
  const [title, setTitle] = useState("");
  const [visibility, setVisibility] = useState(mayPublic && p.shared ? "public" : "internal");
  const [type, setType] = useState("update");
  const [stage, setStage] = useState("");
  const action = useAction(async () => {
    const body: { [key: string]: string } = { content_md: content, title: title.trim(), entry_type: type, visibility };
    if (stage !== "") body.stage = stage;
    await addEntry(p.team.tid, i.number, body);
    setContent("");
    setTitle("");
    setStage("");
    p.onChange();
  });
  return (
    <Form action={action} onSubmit={() => action.run()} submit="Add entry" busyLabel="Adding…" name="Write an entry">
      <Field label="Title (optional)" name="title" value={title} onValue={setTitle} error={action.fields.title} maxLength={256} />
      <TextArea
        label="Entry"
        name="content_md"
        value={content}
        onValue={setContent}
        error={action.fields.content_md}
        rows={4}
        hint="Markdown. It is shown as the daemon renders it, here and on the public page."
      />
      <div class="inline-form">
        <Select
          label="Visibility"
          name="visibility"
          value={visibility}
          onValue={setVisibility}
          error={action.fields.visibility}
          options={[
            { value: "internal", label: "Internal: the team only" },
            ...(mayPublic ? [{ value: "public", label: "Public: status pages and share link" }] : []),
          ]}
        />
        <Select
          label="Kind"
          name="entry_type"
          value={type}
          onValue={setType}
          error={action.fields.entry_type}
          options={[
            { value: "update", label: "Update" },
            { value: "analysis", label: "Analysis" },
            { value: "resolution", label: "Resolution (resolves the incident)" },
          ]}
        />
        <Select
          label="Stage"
          name="stage"
          value={stage}
          onValue={setStage}
          error={action.fields.stage}
          options={[
            { value: "", label: "Unchanged" },
            { value: "investigating", label: "Investigating" },
            { value: "identified", label: "Identified" },
            { value: "monitoring", label: "Monitoring" },
            { value: "resolved", label: "Resolved" },
          ]}
        />
      </div>
    </Form>
  );
}

function EntryEdit(p: { team: TeamContext; number: number; entry: EntryView; mayPublic: boolean; onDone: (changed: boolean) => void }) {
  const e = p.entry;
  const [content, setContent] = useState(e.content_md);
  const [title, setTitle] = useState(e.title ?? "");
  const [visibility, setVisibility] = useState<string>(e.visibility);
  const action = useAction(async () => {
    const body: { [key: string]: string } = { content_md: content, title: title.trim(), entry_type: e.entry_type };
    if (p.mayPublic) body.visibility = visibility;
    await updateEntry(p.team.tid, p.number, e.id, body);
    p.onDone(true);
  });
  return (
    <Form
      action={action}
      onSubmit={() => action.run()}
      submit="Save entry"
      busyLabel="Saving…"
      name="Edit entry"
      extra={
        <button type="button" onClick={() => p.onDone(false)}>
          Cancel
        </button>
      }
    >
      <Field label="Title (optional)" name="title" value={title} onValue={setTitle} error={action.fields.title} maxLength={256} />
      <TextArea label="Entry" name="content_md" value={content} onValue={setContent} error={action.fields.content_md} rows={4} />
      {p.mayPublic && (
        <Select
          label="Visibility"
          name="visibility"
          value={visibility}
          onValue={setVisibility}
          error={action.fields.visibility}
          options={[
            { value: "internal", label: "Internal: the team only" },
            { value: "public", label: "Public: status pages and share link" },
          ]}
        />
      )}
    </Form>
  );
}

function Entry(p: {
  entry: EntryView;
  names: Map<string, string>;
  onDelete?: () => void;
  busy: boolean;
  edit?: { team: TeamContext; number: number; mayPublic: boolean; onChange: () => void };
}) {
  const e = p.entry;
  const [editing, setEditing] = useState(false);
  return (
    <article class={`inc-entry ${e.visibility}`} data-entry={e.id} aria-label={e.title ?? `${e.visibility} ${e.entry_type}`}>
      <header>
        <span class={`badge vis-${e.visibility}`}>{e.visibility}</span>
        {e.entry_type !== "update" && <span class="badge">{e.entry_type}</span>}
        {e.stage !== undefined && <span class="badge">{e.stage}</span>}
        {e.title !== undefined && <strong>{e.title}</strong>}
        <span class="subtle">
          {e.created_by !== undefined ? (p.names.get(e.created_by) ?? e.created_by) : e.actor_type} ·{" "}
          <time dateTime={unixISO(e.occurred_at) ?? undefined} title={absoluteTime(new Date(e.occurred_at * 1000))}>
            {absoluteTime(new Date(e.occurred_at * 1000))}
          </time>
        </span>
        <span class="entry-actions">
          {p.edit !== undefined && !editing && (
            <button type="button" class="small link" onClick={() => setEditing(true)}>
              Edit
            </button>
          )}
          {p.onDelete !== undefined && (
            <button type="button" class="small link" disabled={p.busy} onClick={p.onDelete}>
              Delete
            </button>
          )}
        </span>
      </header>
      {editing && p.edit !== undefined ? (
        <EntryEdit
          team={p.edit.team}
          number={p.edit.number}
          entry={e}
          mayPublic={p.edit.mayPublic}
          onDone={(changed) => {
            setEditing(false);
            if (changed) p.edit?.onChange();
          }}
        />
      ) : (
        <RichHtml html={e.content_html} class="entry-body" />
      )}
    </article>
  );
}

export function Timeline(p: {
  team: TeamContext;
  incident: IncidentView;
  items: TimelineItem[];
  entries: EntryView[];
  alerts: IncidentAlert[];
  names: Map<string, string>;
  onChange: () => void;
}) {
  const byId = useMemo(() => new Map(p.entries.map((e) => [e.id, e])), [p.entries]);
  const nameAlert = useMemo(() => alertNamer(p.alerts), [p.alerts]);
  const mayDelete = canOnIncident(p.team, ROUTES.deleteEntry, p.incident.projects);
  const mayEdit = canOnIncident(p.team, ROUTES.updateEntry, p.incident.projects);
  const mayPublic = canOnIncident(p.team, ROUTES.publish, p.incident.projects);
  const del = useAction(async (id: string) => {
    await deleteEntry(p.team.tid, p.incident.number, id);
    p.onChange();
  });
  if (p.items.length === 0) return <p class="muted">Nothing has happened yet.</p>;
  return (
    <>
      {del.error !== null && <Notice kind="error">{del.error.message}</Notice>}
      <ol class="timeline">
        {p.items.map((it, k) => {
          const entry = it.entry_id !== undefined ? byId.get(it.entry_id) : undefined;
          return (
            <li key={`${k}-${it.kind}`} class={`tl-${it.kind}`} data-kind={it.kind}>
              {entry !== undefined ? (
                <Entry
                  entry={entry}
                  names={p.names}
                  busy={del.busy}
                  onDelete={mayDelete && (entry.visibility === "internal" || mayPublic) ? () => void del.run(entry.id) : undefined}
                  edit={
                    mayEdit && (entry.visibility === "internal" || mayPublic)
                      ? { team: p.team, number: p.incident.number, mayPublic, onChange: p.onChange }
                      : undefined
                  }
                />
              ) : (
                <p class="tl-event">
                  <time dateTime={unixISO(it.at) ?? undefined} title={absoluteTime(new Date(it.at * 1000))}>
                    {absoluteTime(new Date(it.at * 1000))}
                  </time>{" "}
                  <span class="tl-actor">
                    {it.actor !== undefined && it.actor !== "" ? (p.names.get(it.actor) ?? it.actor) : it.actor_type === "system" ? "" : (it.actor_type ?? "")}
                  </span>{" "}
                  {timelineText(it, nameAlert)}
                </p>
              )}
            </li>
          );
        })}
      </ol>
    </>
  );
}

