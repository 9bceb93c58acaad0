// Issue trackers of the team: GitHub or GitLab repositories where accepted
// incidents get an issue. Creating one shows the webhook URL and its
// secret once (for the repository's webhook settings); a secret can be
// rotated and is then shown once again. The token is write-only. The
// incident page shows an incident's issues and links with
// `IncidentIssues` below.
import { useState } from "preact/hooks";
import { type Json } from "../api";
import {
  deleteTracker,
  type IncidentLink,
  type IssueJob,
  type IssueTracker,
  linkIncident,
  listTrackers,
  openIncidentIssue,
  retryIncidentIssues,
  rotateTrackerSecret,
  saveTracker,
  TRACKER_ROUTES,
  unlinkIncident,
} from "../tracker_api";
import { ConfirmDelete } from "../confirm";
import { can } from "../perms";
import type { Wording } from "../wording";
import { Checkbox, CopyButton, DataTable, Empty, Field, Form, Loaded, Notice, Page, Section, Select, useAction, useLoad, When } from "../ui";
import { unixISO } from "../unix_time";
import type { TeamContext } from "./teams";


// The webhook's secret and full address, shown once.
function WebhookShown(p: { path: string; secret: string; onDone: () => void }) {
  const url = `${window.location.origin}${p.path}`;
  return (
    <div class="shown-once" role="status">
      <p>
        <strong>Add this webhook to the repository.</strong> You will not see the secret again: copy it now.
      </p>
      <p>Payload URL</p>
      <div class="secret">
        <code>{url}</code>
        <CopyButton value={url} label="Copy URL" />
      </div>
      <p>Secret</p>
      <div class="secret">
        <code data-secret>{p.secret}</code>
        <CopyButton value={p.secret} label="Copy secret" />
      </div>
      <div class="actions">
        <button type="button" onClick={p.onDone}>
          Done
        </button>
      </div>
    </div>
  );
}

// The form's names for the fields the daemon's messages mention.
const trackerWords: Wording = { names: { base_url: "the API base URL", repo: "the repository", token: "the access token" } };

function TrackerForm(p: { team: TeamContext; editing: IssueTracker | null; onSaved: (t: IssueTracker) => void; onCancel?: () => void }) {
  const e = p.editing;
  const [provider, setProvider] = useState(e?.provider ?? "github");
  const [baseUrl, setBaseUrl] = useState(e?.base_url ?? "");
  const [repo, setRepo] = useState(e?.repo ?? "");
  const [token, setToken] = useState("");
  const [labels, setLabels] = useState((e?.labels ?? []).join(", "));
  const [trigger, setTrigger] = useState(e?.trigger ?? "on_open");
  const [minSeverity, setMinSeverity] = useState(e?.min_severity ?? "");
  const [closeOnResolve, setCloseOnResolve] = useState(e?.close_on_resolve ?? false);
  const [publicOk, setPublicOk] = useState(false);
  const action = useAction(async () => {
    const body: { [key: string]: Json } = {
      provider,
      base_url: baseUrl.trim(),
      repo: repo.trim(),
      labels: labels
        .split(",")
        .map((s) => s.trim())
        .filter((s) => s !== ""),
      trigger,
      close_on_resolve: closeOnResolve,
      public_repo_ok: publicOk,
    };
    if (minSeverity !== "") body.min_severity = minSeverity;
    if (token !== "") body.token = token;
    const saved = await saveTracker(p.team.tid, e === null ? undefined : e.id, body);
    setToken("");
    p.onSaved(saved);
  }, trackerWords);
  const f = action.fields;
  return (
    <Form
      action={action}
      onSubmit={() => action.run()}
      submit={e === null ? "Add tracker" : "Save tracker"}
      busyLabel="Checking the repository…"
      name={e === null ? "Add tracker" : `Edit tracker ${e.repo}`}
      extra={
        p.onCancel !== undefined && (
          <button type="button" onClick={p.onCancel}>
            Cancel
          </button>
        )
      }
    >
      <div class="row">
        <Select label="Provider" name="provider" value={provider} onValue={setProvider} error={f.provider} options={[{ value: "github", label: "GitHub" }, { value: "gitlab", label: "GitLab" }]} />
        <Field label="Repository" name="repo" value={repo} onValue={setRepo} error={f.repo} placeholder={provider === "github" ? "owner/name" : "group/project"} />
      </div>
      <Field label="API base URL (optional)" name="base_url" value={baseUrl} onValue={setBaseUrl} error={f.base_url} hint="Empty for github.com or gitlab.com; https for a self-hosted server." />
      <Field
        label={e === null ? "Access token" : "Access token (leave empty to keep the stored one)"}
        name="token"
        type="password"
        autoComplete="off"
        value={token}
        onValue={setToken}
        error={f.token}
        hint="Write-only: it is never shown again."
      />
      <Field label="Labels" name="labels" value={labels} onValue={setLabels} error={f.labels} hint="Separated by commas, up to 10." />
      <div class="row">
        <Select label="Open issues" name="trigger" value={trigger} onValue={setTrigger} error={f.trigger} options={[{ value: "on_open", label: "When an incident is accepted" }, { value: "manual", label: "Only when asked" }]} />
        <Select
          label="Lowest severity"
          name="min_severity"
          value={minSeverity}
          onValue={setMinSeverity}
          error={f.min_severity}
          options={[{ value: "", label: "Any" }, { value: "sev1", label: "sev1" }, { value: "sev2", label: "sev2" }, { value: "sev3", label: "sev3" }]}
        />
      </div>
      <Checkbox label="Close the issue when the incident is resolved" name="close_on_resolve" checked={closeOnResolve} onChecked={setCloseOnResolve} />
      <Checkbox label="The repository is public: issues carry only a title and a link" name="public_repo_ok" checked={publicOk} onChecked={setPublicOk} />
      {f.public_repo_ok !== undefined && <p class="field-error">{f.public_repo_ok}</p>}
    </Form>
  );
}

function TrackerRow(p: { team: TeamContext; t: IssueTracker; onChanged: () => void }) {
  const mayWrite = can(p.team.roles, TRACKER_ROUTES.update);
  const [editing, setEditing] = useState(false);
  const [shown, setShown] = useState<{ path: string; secret: string } | null>(null);
  const rotate = useAction(async () => {
    const r = await rotateTrackerSecret(p.team.tid, p.t.id);
    setShown({ path: r.webhook_path, secret: r.webhook_secret });
  });
  const remove = useAction(async () => {
    await deleteTracker(p.team.tid, p.t.id);
    p.onChanged();
  });
  return (
    <tbody>
      <tr>
        <td class="wrap">
          {p.t.provider === "github" ? "GitHub" : "GitLab"} <strong>{p.t.repo}</strong>
          {p.t.base_url !== undefined && <span class="muted block">{p.t.base_url}</span>}
          {p.t.repo_public && <span class="badge">public</span>}
        </td>
        <td>{p.t.trigger === "on_open" ? `on accept${p.t.min_severity !== undefined ? `, ${p.t.min_severity} and worse` : ""}` : "manual"}</td>
        <td class="wrap">{p.t.last_error !== undefined ? <span class="field-error">{p.t.last_error}</span> : <span class="muted">—</span>}</td>
        <td>
          <When at={unixISO(p.t.updated_at)} />
        </td>
        <td class="row-actions">
          {mayWrite && (
            <>
              <button type="button" class="small" onClick={() => setEditing(!editing)}>
                Edit
              </button>{" "}
              <button type="button" class="small" disabled={rotate.busy} onClick={() => rotate.run()}>
                New webhook secret
              </button>{" "}
              <ConfirmDelete action={remove} what="tracker" name={p.t.repo} />
            </>
          )}
        </td>
      </tr>
      {(editing || shown !== null || rotate.error !== null) && (
        <tr class="panel">
          <td colSpan={5}>
            {rotate.error !== null && <Notice kind="error">{rotate.error.message}</Notice>}
            {shown !== null && <WebhookShown path={shown.path} secret={shown.secret} onDone={() => setShown(null)} />}
            {editing && (
              <TrackerForm
                team={p.team}
                editing={p.t}
                onSaved={() => {
                  setEditing(false);
                  p.onChanged();
                }}
                onCancel={() => setEditing(false)}
              />
            )}
          </td>
        </tr>
      )}
    </tbody>
  );
}

export function TrackersPage(p: { team: TeamContext }) {
  const load = useLoad(() => listTrackers(p.team.tid), [p.team.tid]);
  const mayWrite = can(p.team.roles, TRACKER_ROUTES.create);
  const [created, setCreated] = useState<IssueTracker | null>(null);
  return (
    <Page title="Issue trackers" lead="Repositories where incidents get an issue, kept in step by the repository's webhook.">
      <Loaded load={load} what="issue trackers">
        {(d) =>
          d.length === 0 ? (
            <Empty>No issue trackers yet. {mayWrite ? "Add a GitHub or GitLab repository below." : "An owner or admin can add one."}</Empty>
          ) : (
            <DataTable headers={["Repository", "Opens issues", "Last error", "Updated"]} groups>
              {d.map((t) => (
                <TrackerRow key={t.id} team={p.team} t={t} onChanged={load.reload} />
              ))}
            </DataTable>
          )
        }
      </Loaded>
      {mayWrite && (
        <Section title="New tracker" description="The token needs access to the repository's issues; it is checked against the repository before anything is saved.">
          {created !== null && created.webhook_secret !== undefined ? (
            <WebhookShown path={created.webhook_path} secret={created.webhook_secret} onDone={() => setCreated(null)} />
          ) : (
            <TrackerForm
              team={p.team}
              editing={null}
              onSaved={(t) => {
                setCreated(t);
                load.reload();
              }}
            />
          )}
        </Section>
      )}
    </Page>
  );
}

// An incident's issues and links, for the incident page: the links with
// their addresses, the issue jobs with their state, a tracker to open an
// issue on, a retry of failed jobs, and linking an address by hand.
export function IncidentIssues(p: { team: TeamContext; number: number; links: IncidentLink[]; jobs: IssueJob[]; onChanged: () => void }) {
  const trackers = useLoad(() => listTrackers(p.team.tid), [p.team.tid]);
  const [tracker, setTracker] = useState("");
  const [url, setUrl] = useState("");
  const [said, setSaid] = useState("");
  const open = useAction(async () => {
    await openIncidentIssue(p.team.tid, p.number, tracker);
    setSaid("An issue is being opened.");
    p.onChanged();
  });
  const retry = useAction(async () => {
    const r = await retryIncidentIssues(p.team.tid, p.number);
    setSaid(`${r.retried} failed job${r.retried === 1 ? "" : "s"} queued again.`);
    p.onChanged();
  });
  const link = useAction(async () => {
    await linkIncident(p.team.tid, p.number, url.trim());
    setUrl("");
    p.onChanged();
  });
  const unlink = useAction(async (id: string) => {
    await unlinkIncident(p.team.tid, p.number, id);
    p.onChanged();
  });
  const failed = p.jobs.some((j) => j.status === "failed");
  return (
    <Section title="Issues and links">
      {said !== "" && <Notice kind="ok">{said}</Notice>}
      {p.links.length === 0 ? (
        <p class="muted">No issue or pull request is linked yet.</p>
      ) : (
        <ul class="incident-links">
          {p.links.map((l) => (
            <li key={l.id}>
              <a href={l.url} rel="noreferrer noopener" target="_blank">
                {l.repo}#{l.number}
              </a>{" "}
              <span class="muted">
                {l.kind}, {l.actor_type === "human" ? "linked by hand" : "opened here"}
              </span>{" "}
              <button type="button" class="small" disabled={unlink.busy} onClick={() => unlink.run(l.id)} aria-label={`Remove link ${l.repo}#${l.number}`}>
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
      {p.jobs.length > 0 && (
        <ul class="issue-jobs">
          {p.jobs.map((j) => (
            <li key={j.id}>
              {j.action} on tracker {trackers.data?.find((t) => t.id === j.tracker_id)?.repo ?? j.tracker_id}: {j.status}
              {j.attempts > 0 && ` after ${j.attempts} attempt${j.attempts === 1 ? "" : "s"}`}
              {j.last_error !== undefined && <span class="field-error"> {j.last_error}</span>}
            </li>
          ))}
        </ul>
      )}
      {failed && (
        <button type="button" disabled={retry.busy} onClick={() => retry.run()}>
          Retry failed issues
        </button>
      )}
      {trackers.data !== null && trackers.data.length > 0 && (
        <Form action={open} onSubmit={() => open.run()} submit="Open an issue" busyLabel="Queueing…" name="Open an issue">
          <Select
            label="Tracker"
            name="tracker_id"
            value={tracker}
            onValue={setTracker}
            error={open.fields.tracker_id}
            options={[{ value: "", label: "Choose a tracker…" }, ...trackers.data.map((t) => ({ value: t.id, label: t.repo }))]}
          />
        </Form>
      )}
      <Form action={link} onSubmit={() => link.run()} submit="Link" busyLabel="Linking…" name="Link an issue">
        <Field label="Issue, pull or merge request URL" name="url" value={url} onValue={setUrl} error={link.fields.url} />
      </Form>
      {(retry.error ?? unlink.error) !== null && <Notice kind="error">{(retry.error ?? unlink.error)?.message}</Notice>}
    </Section>
  );
}
