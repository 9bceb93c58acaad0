// Incidents: the team's incidents page by page, filtered as the API
// filters them, kept current while the alerts feed moves; and one incident
// with its timeline in the daemon's order, its lifecycle (accept, resolve
// with cause and fix, reopen), its alerts, its entries as the daemon
// renders them, and its publication on status pages and by share link.
import { Component } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ApiError } from "../api";
import { MEMBER_ROUTES } from "../member_api";
import { useMemberNames } from "../member_names";
import { STATUS_PAGE_ROUTES } from "../status_page_api";
import { useFeed } from "../alert_parts";
import {
  acceptIncident,
  editIncident,
  getIncident,
  INCIDENT_ROUTES,
  incidentEditBody,
  incidentStateWord,
  incidentTitleText,
  listIncidents,
  openIncident,
  reopenIncident,
  resolveIncident,
  type IncidentView,
} from "../incident_api";
import { can, canIn } from "../perms";
import { useProjects } from "../projects";
import { navigate, useLocation } from "../router";
import { teamPath } from "../session";
import {
  absoluteTime,
  Checkbox,
  DataTable,
  Empty,
  ErrorState,
  Field,
  Form,
  Link,
  Notice,
  onTick,
  Page,
  Section,
  Select,
  StateWord,
  TextArea,
  useAction,
  useLoad,
  When,
} from "../ui";
import { AlertsSection, PublishSection } from "./incident_sections";
import { IncidentIssues } from "./trackers";
import { EntryForm, Timeline } from "./incident_timeline";
import { unixISO } from "../unix_time";
import type { TeamContext } from "./teams";
import "./incidents.css";

export const ROUTES = {
  ...INCIDENT_ROUTES,
  statusPages: STATUS_PAGE_ROUTES.list,
  members: MEMBER_ROUTES.list,
};

// Whether the caller may take an incident-scoped action: a project-limited
// member is judged by the grants on the projects the incident touches, as
// the daemon judges them.
export function canOnIncident(team: TeamContext, route: string, projects: readonly string[]): boolean {
  if (team.roles.projects === null) return can(team.roles, route);
  return projects.some((p) => canIn(team.roles, route, p));
}


// An incident's title as the viewer reads it: a time the daemon wrote into
// it in UTC is shown in the viewer's zone.
export function titleText(title: string): string {
  return incidentTitleText(title, absoluteTime);
}

function IncidentState(p: { incident: Pick<IncidentView, "state" | "close_reason"> }) {
  const w = incidentStateWord(p.incident);
  return <StateWord state={w.dot} label={w.word} />;
}

function setFilter(path: string, query: URLSearchParams, key: string, value: string) {
  const q = new URLSearchParams(query);
  if (value === "") q.delete(key);
  else q.set(key, value);
  const s = q.toString();
  navigate(s === "" ? path : `${path}?${s}`, true);
}

// One list row; drawn again only when its incident changed, so a feed
// update over a thousand incidents stays cheap.
interface RowProps {
  tid: string;
  incident: IncidentView;
}

class IncidentRow extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps): boolean {
    return next.incident !== this.props.incident || next.tid !== this.props.tid;
  }
  render() {
    return <IncidentRowBody {...this.props} />;
  }
}

function IncidentRowBody(p: RowProps) {
  const i = p.incident;
  return (
    <tr data-incident={i.number}>
      <td class="inc-state">
        <IncidentState incident={i} />
      </td>
      <td class="inc-title">
        <Link href={`${teamPath(p.tid, "incidents")}/${i.number}`}>
          <span class="inc-ref">{i.reference}</span>
          {titleText(i.title)}
        </Link>
        {i.state === "resolved" && i.close_reason === "resolved" && ((i.cause ?? "") === "" || (i.fix ?? "") === "") && <span class="badge">needs cause</span>}
      </td>
      <td class="inc-sev">{i.severity ?? <span class="muted">—</span>}</td>
      <td class="inc-projects">{i.projects.length === 0 ? <span class="muted">team-wide</span> : i.projects.join(", ")}</td>
      <td class="inc-when">
        <When at={unixISO(i.started_at > 0 ? i.started_at : i.created_at)} />
      </td>
      <td />
    </tr>
  );
}

function IncidentList(p: { team: TeamContext }) {
  const { path, query } = useLocation();
  const stateFilter = query.get("state") ?? "";
  const needsCause = query.get("needs_cause") === "true";
  const project = query.get("project") ?? "";
  const projects = useProjects(p.team.tid);
  const [pages, setPages] = useState<{ items: IncidentView[]; next?: string } | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [more, setMore] = useState(false);
  const { state: feed } = useFeed(p.team.tid);
  // The first page is read again whenever the alerts move (a new alert may
  // open or join an incident) and on the shared quarter-minute tick (a
  // teammate's change in another tab); pages loaded beyond it stay.
  const [refresh, setRefresh] = useState(0);
  useEffect(() => onTick(() => setRefresh((n) => n + 1)), []);
  // What of the feed can change the list: alerts arriving or going, and
  // alerts joining or leaving incidents; other alert updates cost no read.
  const feedKey = useMemo(() => {
    let held = 0;
    let sum = 0;
    for (const a of feed.alerts.values()) {
      if (a.incident === undefined) continue;
      held++;
      sum += a.incident.number * 31 + a.incident.state.length;
    }
    return `${feed.alerts.size}|${held}|${sum}`;
  }, [feed.alerts]);
  const filterKey = `${stateFilter}|${needsCause}`;
  const shownKey = useRef("");
  useEffect(() => {
    let live = true;
    const fresh = shownKey.current !== filterKey;
    listIncidents(p.team.tid, { state: stateFilter, needsCause }).then(
      (first) => {
        if (!live) return;
        shownKey.current = filterKey;
        setError(null);
        setPages((old) => {
          if (fresh || old === null || old.items.length <= first.incidents.length) return { items: first.incidents, next: first.next };
          // Keep the later pages: the fresh first page replaces the items
          // down to its lowest number.
          const lowest = first.incidents.length > 0 ? first.incidents[first.incidents.length - 1].number : Infinity;
          const byNumber = new Map(first.incidents.map((i) => [i.number, i]));
          const rest = old.items.filter((i) => i.number < lowest && !byNumber.has(i.number));
          return { items: [...first.incidents, ...rest], next: old.next };
        });
      },
      (e: ApiError) => live && setError(e),
    );
    return () => {
      live = false;
    };
  }, [p.team.tid, filterKey, feedKey, refresh]);

  const loadMore = async () => {
    if (pages?.next === undefined || more) return;
    setMore(true);
    try {
      const next = await listIncidents(p.team.tid, { state: stateFilter, needsCause, before: pages.next });
      setPages((old) => (old === null ? old : { items: [...old.items, ...next.incidents], next: next.next }));
    } catch (e) {
      setError(e as ApiError);
    } finally {
      setMore(false);
    }
  };

  const shown = useMemo(
    () => (pages === null ? [] : project === "" ? pages.items : pages.items.filter((i) => i.projects.includes(project))),
    [pages, project],
  );
  const filtered = stateFilter !== "" || needsCause || project !== "";
  const mayOpen = can(p.team.roles, ROUTES.open) || (p.team.roles.projects ?? []).some((g) => canIn(p.team.roles, ROUTES.open, g.project));
  return (
    <Page title="Incidents">
      <div class="toolbar" role="search" aria-label="Filter incidents">
        <Select
          label="State"
          name="state"
          value={stateFilter}
          onValue={(v) => setFilter(path, query, "state", v)}
          options={[
            { value: "", label: "Any state" },
            { value: "triage", label: "Triage" },
            { value: "open", label: "Open" },
            { value: "resolved", label: "Resolved" },
          ]}
        />
        <Select
          label="Project"
          name="project"
          value={project}
          onValue={(v) => setFilter(path, query, "project", v)}
          options={[{ value: "", label: "All projects" }, ...(projects.data ?? []).map((pr) => ({ value: pr.name, label: pr.name }))]}
        />
        <Checkbox label="Needs a cause" name="needs_cause" checked={needsCause} onChecked={(v) => setFilter(path, query, "needs_cause", v ? "true" : "")} />
      </div>
      {error !== null && <ErrorState error={error} retry={() => setRefresh((n) => n + 1)} />}
      {pages === null ? (
        error === null && (
          <p class="loading" role="status">
            Loading incidents…
          </p>
        )
      ) : shown.length === 0 ? (
        <Empty>
          {filtered ? (
            <>
              No incident matches these filters.{" "}
              <button type="button" class="link" onClick={() => navigate(path, true)}>
                Clear the filters
              </button>
            </>
          ) : (
            <>No incidents yet. Open one below when something needs a response, or from a firing alert.</>
          )}
        </Empty>
      ) : (
        <DataTable headers={["State", "Incident", "Severity", "Projects", "Started"]} class="incidents-table">
          {shown.map((i) => (
            <IncidentRow key={i.number} tid={p.team.tid} incident={i} />
          ))}
        </DataTable>
      )}
      {pages?.next !== undefined && (
        <div class="actions">
          <button type="button" disabled={more} onClick={() => void loadMore()}>
            {more ? "Loading…" : "Load more"}
          </button>
        </div>
      )}
      {mayOpen && (
        <Section title="Open an incident" description="An incident gathers the alerts, the notes and the public updates of one problem.">
          <OpenForm team={p.team} />
        </Section>
      )}
    </Page>
  );
}

function OpenForm(p: { team: TeamContext }) {
  const { state: feed } = useFeed(p.team.tid);
  const projects = useProjects(p.team.tid);
  const [title, setTitle] = useState("");
  const [severity, setSeverity] = useState("");
  const [project, setProject] = useState("");
  const [alertId, setAlertId] = useState("");
  const [opened, setOpened] = useState<number | null>(null);
  // Firing alerts that no incident holds yet, newest first.
  const free = useMemo(
    () => [...feed.alerts.values()].filter((a) => a.state !== "resolved" && a.incident === undefined).sort((a, b) => b.first_seen - a.first_seen),
    [feed.alerts],
  );
  const action = useAction(async () => {
    const chosen = free.find((a) => a.id === alertId);
    const body = { title: title.trim(), severity, project: chosen !== undefined ? chosen.project : project, alert_id: alertId };
    try {
      const res = await openIncident(p.team.tid, body);
      navigate(`${teamPath(p.team.tid, "incidents")}/${res.incident.number}`);
    } catch (e) {
      // The incident was opened, but the alert stayed on the one holding it.
      if (e instanceof ApiError && e.status === 409 && typeof e.body?.number === "number") setOpened(e.body.number);
      throw e;
    }
  });
  const pickAlert = (id: string) => {
    setAlertId(id);
    const a = free.find((x) => x.id === id);
    if (a !== undefined && title.trim() === "") setTitle(a.last_message !== "" ? a.last_message.slice(0, 256) : a.rule);
  };
  return (
    <Form action={action} onSubmit={() => action.run()} submit="Open incident" busyLabel="Opening…" name="Open an incident">
      <Select
        label="From alert"
        name="alert_id"
        value={alertId}
        onValue={pickAlert}
        error={action.fields.alert_id}
        options={[{ value: "", label: "No alert" }, ...free.map((a) => ({ value: a.id, label: `${a.project} · ${a.rule} · ${a.last_message}`.slice(0, 120) }))]}
      />
      <Field label="Title" name="title" value={title} onValue={setTitle} error={action.fields.title} maxLength={256} />
      <Select
        label="Severity"
        name="severity"
        value={severity}
        onValue={setSeverity}
        error={action.fields.severity}
        options={[
          { value: "", label: "Not set" },
          { value: "sev1", label: "sev1" },
          { value: "sev2", label: "sev2" },
          { value: "sev3", label: "sev3" },
        ]}
      />
      {alertId === "" && (
        <Select
          label="Project"
          name="project"
          value={project}
          onValue={setProject}
          error={action.fields.project}
          options={[
            ...(p.team.roles.projects === null ? [{ value: "", label: "Team-wide" }] : [{ value: "", label: "Choose a project…" }]),
            ...(projects.data ?? []).map((pr) => ({ value: pr.name, label: pr.name })),
          ]}
        />
      )}
      {opened !== null && (
        <Notice kind="info">
          <Link href={`${teamPath(p.team.tid, "incidents")}/${opened}`}>INC-{opened} was opened</Link> without the alert.
        </Notice>
      )}
    </Form>
  );
}

// ---- One incident ----

function Facts(p: { tid: string; incident: IncidentView; names: Map<string, string> }) {
  const i = p.incident;
  const who = (id: string | undefined) => (id === undefined || id === "" ? "—" : (p.names.get(id) ?? id));
  return (
    <dl class="kv">
      <dt>State</dt>
      <dd>
        <IncidentState incident={i} />
        {i.duplicate_of !== undefined && (
          <>
            {" "}
            of <Link href={`${teamPath(p.tid, "incidents")}/${i.duplicate_of}`}>INC-{i.duplicate_of}</Link>
          </>
        )}
      </dd>
      <dt>Severity</dt>
      <dd>{i.severity ?? "not set"}</dd>
      <dt>Lead</dt>
      <dd>{who(i.lead)}</dd>
      <dt>Projects</dt>
      <dd>{i.projects.length === 0 ? "team-wide" : i.projects.join(", ")}</dd>
      <dt>Started</dt>
      <dd>
        {i.started_at > 0 ? (
          <>
            <When at={unixISO(i.started_at)} /> <span class="subtle">({absoluteTime(new Date(i.started_at * 1000))})</span>
          </>
        ) : (
          "—"
        )}
      </dd>
      {i.resolved_at !== undefined && (
        <>
          <dt>Closed</dt>
          <dd>
            <When at={unixISO(i.resolved_at)} /> <span class="subtle">({absoluteTime(new Date(i.resolved_at * 1000))})</span>
          </dd>
        </>
      )}
      {i.stage !== undefined && (
        <>
          <dt>Public stage</dt>
          <dd>{i.stage}</dd>
        </>
      )}
      {(i.cause ?? "") !== "" && (
        <>
          <dt>Cause</dt>
          <dd class="pre">{i.cause}</dd>
        </>
      )}
      {(i.fix ?? "") !== "" && (
        <>
          <dt>Fix</dt>
          <dd class="pre">{i.fix}</dd>
        </>
      )}
      {i.description !== undefined && (
        <>
          <dt>Description</dt>
          <dd class="pre">{i.description}</dd>
        </>
      )}
    </dl>
  );
}

function EditForm(p: { team: TeamContext; incident: IncidentView; members: Map<string, string>; onChange: () => void }) {
  const i = p.incident;
  const [title, setTitle] = useState(i.title);
  const [severity, setSeverity] = useState(i.severity ?? "");
  const [lead, setLead] = useState(i.lead ?? "");
  const [group, setGroup] = useState(i.group_alerts);
  const action = useAction(async () => {
    const body = incidentEditBody(i, { title, severity, lead, group_alerts: group });
    if (Object.keys(body).length > 0) await editIncident(p.team.tid, i.number, body);
    p.onChange();
  });
  return (
    <Form action={action} onSubmit={() => action.run()} submit="Save" busyLabel="Saving…" name="Edit incident">
      <Field label="Title" name="title" value={title} onValue={setTitle} error={action.fields.title} maxLength={256} />
      <div class="inline-form">
        <Select
          label="Severity"
          name="severity"
          value={severity}
          onValue={setSeverity}
          error={action.fields.severity}
          options={[
            { value: "", label: "Not set" },
            { value: "sev1", label: "sev1" },
            { value: "sev2", label: "sev2" },
            { value: "sev3", label: "sev3" },
          ]}
        />
        <Select
          label="Lead"
          name="lead"
          value={lead}
          onValue={setLead}
          error={action.fields.lead}
          options={[
            { value: "", label: "Nobody" },
            ...(lead !== "" && !p.members.has(lead) ? [{ value: lead, label: lead }] : []),
            ...[...p.members].map(([id, name]) => ({ value: id, label: name })),
          ]}
        />
      </div>
      <Checkbox label="New alerts of the same rule join this incident" name="group_alerts" checked={group} onChecked={setGroup} />
    </Form>
  );
}

function Lifecycle(p: { team: TeamContext; incident: IncidentView; onChange: () => void }) {
  const i = p.incident;
  const accept = useAction(async () => {
    await acceptIncident(p.team.tid, i.number);
    p.onChange();
  });
  const reopen = useAction(async () => {
    await reopenIncident(p.team.tid, i.number);
    p.onChange();
  });
  const may = (route: string) => canOnIncident(p.team, route, i.projects);
  return (
    <div class="inc-actions">
      {i.state === "triage" && may(ROUTES.accept) && (
        <Section title="Accept" description="Accepting confirms this is a real incident and opens it.">
          <Form action={accept} onSubmit={() => accept.run()} submit="Accept" busyLabel="Accepting…" name="Accept incident">
            <span />
          </Form>
        </Section>
      )}
      {i.state !== "resolved" && may(ROUTES.resolve) && (
        <Section title="Resolve" description="Say what caused it and what fixed it, for whoever meets it next.">
          <ResolveForm team={p.team} incident={i} onChange={p.onChange} />
        </Section>
      )}
      {i.state === "resolved" && may(ROUTES.reopen) && (
        <Section title="Reopen" description="Reopen the incident if the problem is back.">
          <Form action={reopen} onSubmit={() => reopen.run()} submit="Reopen" busyLabel="Reopening…" name="Reopen incident">
            <span />
          </Form>
        </Section>
      )}
    </div>
  );
}

function ResolveForm(p: { team: TeamContext; incident: IncidentView; onChange: () => void }) {
  const i = p.incident;
  const [reason, setReason] = useState("resolved");
  const [cause, setCause] = useState(i.cause ?? i.draft_cause ?? "");
  const [fix, setFix] = useState(i.fix ?? i.draft_fix ?? "");
  const [dup, setDup] = useState("");
  const action = useAction(async () => {
    const body: { reason: string; cause: string; fix: string; duplicate_of?: number } = { reason, cause: cause.trim(), fix: fix.trim() };
    if (reason === "duplicate") body.duplicate_of = Number(dup.replace(/^INC-/i, "")) || 0;
    await resolveIncident(p.team.tid, i.number, body);
    p.onChange();
  });
  return (
    <Form action={action} onSubmit={() => action.run()} submit="Resolve" busyLabel="Resolving…" name="Resolve incident">
      <Select
        label="Outcome"
        name="reason"
        value={reason}
        onValue={setReason}
        error={action.fields.reason}
        options={[
          { value: "resolved", label: "Resolved" },
          { value: "declined", label: "Declined: not an incident" },
          { value: "duplicate", label: "Duplicate of another incident" },
        ]}
      />
      {reason === "duplicate" && (
        <Field
          label="Duplicate of (incident number)"
          name="duplicate_of"
          value={dup}
          onValue={setDup}
          error={action.fields.duplicate_of}
          hint="Its alerts move to that incident."
        />
      )}
      <TextArea label="Cause" name="cause" value={cause} onValue={setCause} error={action.fields.cause} rows={2} />
      <TextArea label="Fix" name="fix" value={fix} onValue={setFix} error={action.fields.fix} rows={2} />
    </Form>
  );
}

function IncidentDetail(p: { team: TeamContext; number: string }) {
  const num = /^\d+$/.test(p.number) ? Number(p.number) : 0;
  const load = useLoad(() => getIncident(p.team.tid, num), [p.team.tid, num]);
  const names = useMemberNames(p.team);
  const back = (
    <p>
      <Link href={teamPath(p.team.tid, "incidents")}>← All incidents</Link>
    </p>
  );
  const a = load.data;
  if (a === null || a.incident.number !== num) {
    return (
      <Page title={`INC-${p.number}`}>
        {back}
        {load.error !== null ? (
          load.error.kind === "notfound" ? (
            <Empty>There is no incident with this number that you can see. It may touch only projects outside your access.</Empty>
          ) : (
            <ErrorState error={load.error} retry={load.reload} />
          )
        ) : (
          <p class="loading" role="status">
            Loading the incident…
          </p>
        )}
      </Page>
    );
  }
  const i = a.incident;
  const mayEntry = canOnIncident(p.team, ROUTES.addEntry, i.projects);
  const mayPublish = canOnIncident(p.team, ROUTES.publish, i.projects);
  return (
    <div class="incident-detail">
      <Page title={`${i.reference} ${titleText(i.title)}`}>
        {back}
        {load.error !== null && <ErrorState error={load.error} retry={load.reload} />}
        <div class="overview-head">
          <span class="row-state" data-state={i.state}>
            <IncidentState incident={i} />
          </span>
          {i.severity !== undefined && <span class="badge">{i.severity}</span>}
          {i.status_page === true && <span class="badge">on status pages</span>}
          {a.share_link && <span class="badge">shared</span>}
        </div>
        <Section title="Details">
          <Facts tid={p.team.tid} incident={i} names={names} />
          {canOnIncident(p.team, ROUTES.edit, i.projects) && (
            <details class="inc-edit">
              <summary>Edit title, severity, lead and grouping</summary>
              <EditForm key={i.updated_at} team={p.team} incident={i} members={names} onChange={load.reload} />
            </details>
          )}
        </Section>
        <Section title="Timeline">
          <Timeline team={p.team} incident={i} items={a.timeline} entries={a.entries} alerts={a.alerts} names={names} onChange={load.reload} />
          {mayEntry && <EntryForm team={p.team} incident={i} shared={a.share_link || i.status_page === true} onChange={load.reload} />}
        </Section>
        {/* What happened comes first; the forms that change the state follow it. */}
        <Lifecycle team={p.team} incident={i} onChange={load.reload} />
        <AlertsSection team={p.team} incident={i} alerts={a.alerts} onChange={load.reload} />
        {mayPublish && <PublishSection team={p.team} answer={a} onChange={load.reload} />}
        {/* Who may link may also open and retry issues: the routes share one rule. */}
        {canOnIncident(p.team, ROUTES.link, i.projects) ? (
          <IncidentIssues team={p.team} number={i.number} links={a.links} jobs={a.issue_jobs} onChanged={load.reload} />
        ) : (
          a.links.length > 0 && (
            <Section title="Issues">
              <ul>
                {a.links.map((l) => (
                  <li key={l.id}>
                    <a href={l.url} target="_blank" rel="noopener noreferrer">
                      {l.repo} #{l.number}
                    </a>{" "}
                    <span class="subtle">({l.provider})</span>
                  </li>
                ))}
              </ul>
            </Section>
          )
        )}
      </Page>
    </div>
  );
}

export function IncidentsPage(p: { team: TeamContext; sub?: string }) {
  if (p.sub !== undefined) return <IncidentDetail team={p.team} number={p.sub} />;
  return <IncidentList team={p.team} />;
}
