// Alerts: every alert the caller sees, filtered by project, state and
// rule, and one alert in detail with its activity, reporters, escalation
// and the acknowledge and resolve actions. Both read the team's live feed.
import { Fragment } from "preact";
import { useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { LOG_ROUTES, searchLogs } from "../log_api";
import { useMemberNames } from "../member_names";
import { AckButton, AlertState, AlertTable, byUrgency, FeedTrouble, holdKey, HoldMark, holdUntil, LiveIndicator, Sparkline, useFeed, useHolds } from "../alert_parts";
import { ALERT_ROUTES, resolveAlert, type AlertView } from "../alert_api";
import { alertText, textMatches, type AlertFeed } from "../feed";
import { heldSinceOpening, type Hold } from "../holds";
import { INCIDENT_ROUTES } from "../incident_api";
import { listIntegrations, NOTIFICATION_ROUTES } from "../notification_api";
import { canIn, served } from "../perms";
import { navigate, useLocation } from "../router";
import { teamPath } from "../session";
import { absoluteTime, DataTable, Empty, Field, Form, Link, Page, Section, Select, TextArea, useAction, useLoad, When } from "../ui";
import { titleText } from "./incidents";
import { unixISO } from "../unix_time";
import type { TeamContext } from "./teams";
import "./alerts.css";

const PAGE = 200;

const states = [
  { value: "", label: "Any state" },
  { value: "firing", label: "Firing" },
  { value: "acked", label: "Acknowledged" },
  { value: "open", label: "Firing or acknowledged" },
  { value: "resolved", label: "Resolved" },
];

function stateMatches(filter: string, a: AlertView): boolean {
  if (filter === "") return true;
  if (filter === "open") return a.state !== "resolved";
  return a.state === filter;
}

// The filters live in the address, so a filtered list can be shared.
function setFilter(path: string, query: URLSearchParams, key: string, value: string) {
  const q = new URLSearchParams(query);
  if (value === "") q.delete(key);
  else q.set(key, value);
  const s = q.toString();
  navigate(s === "" ? path : `${path}?${s}`, true);
}

function AlertList(p: { team: TeamContext }) {
  const { feed, state } = useFeed(p.team.tid);
  const { path, query } = useLocation();
  const project = query.get("project") ?? "";
  const stateFilter = query.get("state") ?? "";
  const rule = query.get("rule") ?? "";
  const text = query.get("q") ?? "";
  // The box keeps what is typed; the address follows it without a new
  // history entry per key.
  const [typed, setTyped] = useState(text);
  const needle = typed.trim().toLowerCase();
  const [shown, setShown] = useState(PAGE);
  const all = useMemo(() => [...state.alerts.values()], [state.alerts]);
  const projectNames = useMemo(() => [...new Set(all.map((a) => a.project))].sort(), [all]);
  const ruleNames = useMemo(
    () => [...new Set(all.filter((a) => project === "" || a.project === project).map((a) => a.rule))].sort(),
    [all, project],
  );
  const matching = useMemo(
    () =>
      all
        .filter(
          (a) => (project === "" || a.project === project) && (rule === "" || a.rule === rule) && stateMatches(stateFilter, a) && textMatches(needle, a),
        )
        .sort(byUrgency),
    [all, project, rule, stateFilter, needle],
  );
  const filtered = project !== "" || rule !== "" || stateFilter !== "" || needle !== "";
  const holds = useHolds(p.team, all);
  const firing = useMemo(() => all.filter((a) => a.state === "firing").length, [all]);
  return (
    <Page title="Alerts" firing={firing}>
      <div class="overview-head">
        <span class="muted">
          {matching.length} of {all.length} alert{all.length === 1 ? "" : "s"}
        </span>
        <LiveIndicator state={state} />
      </div>
      <div class="toolbar" role="search" aria-label="Filter alerts">
        <Field
          label="Filter"
          name="q"
          type="search"
          value={typed}
          onValue={(v) => {
            setTyped(v);
            setFilter(path, query, "q", v.trim());
          }}
          autoComplete="off"
          placeholder="Message, rule, source…"
        />
        <Select
          label="Project"
          name="project"
          value={project}
          onValue={(v) => setFilter(path, query, "project", v)}
          options={[{ value: "", label: "All projects" }, ...withCurrent(projectNames, project).map((n) => ({ value: n, label: n }))]}
        />
        <Select label="State" name="state" value={stateFilter} onValue={(v) => setFilter(path, query, "state", v)} options={states} />
        <Select
          label="Rule"
          name="rule"
          value={rule}
          onValue={(v) => setFilter(path, query, "rule", v)}
          options={[{ value: "", label: "Any rule" }, ...withCurrent(ruleNames, rule).map((n) => ({ value: n, label: n }))]}
        />
      </div>
      <FeedTrouble feed={feed} state={state} />
      {state.status === "loading" && all.length === 0 ? (
        <p class="loading" role="status">
          Loading alerts…
        </p>
      ) : matching.length === 0 ? (
        <Empty>
          {filtered ? (
            <>
              No alert matches these filters.{" "}
              <button
                type="button"
                class="link"
                onClick={() => {
                  setTyped("");
                  navigate(path, true);
                }}
              >
                Clear the filters
              </button>
            </>
          ) : (
            <>
              No alerts yet. Rules open alerts from the events sources send;{" "}
              <Link href={teamPath(p.team.tid, "rules")}>look at the rules</Link>.
            </>
          )}
        </Empty>
      ) : (
        <>
          <AlertTable team={p.team} alerts={matching.slice(0, shown)} feed={feed} holds={holds} />
          {matching.length > shown && (
            <div class="actions">
              <button type="button" onClick={() => setShown(shown + PAGE)}>
                Load more ({matching.length - shown} left)
              </button>
            </div>
          )}
        </>
      )}
    </Page>
  );
}

// A filter chosen in the address stays selectable while nothing matches it.
function withCurrent(names: string[], current: string): string[] {
  return current === "" || names.includes(current) ? names : [current, ...names];
}

// Cause and fix are recorded on the alert's incident, so the form asks for
// them only where the daemon keeps incidents.
function ResolveForm(p: { team: TeamContext; alert: AlertView; feed: AlertFeed; withCause: boolean }) {
  const [cause, setCause] = useState("");
  const [fix, setFix] = useState("");
  const action = useAction(async () => {
    const body: { cause?: string; fix?: string } = {};
    if (p.withCause && cause.trim() !== "") body.cause = cause.trim();
    if (p.withCause && fix.trim() !== "") body.fix = fix.trim();
    const view = await resolveAlert(p.team.tid, p.alert.id, body);
    p.feed.apply(view);
  });
  return (
    <Form action={action} onSubmit={() => action.run()} submit="Resolve" busyLabel="Resolving…" name="Resolve alert">
      {p.withCause && (
        <>
          <TextArea label="Cause (optional)" name="cause" value={cause} onValue={setCause} error={action.fields.cause} rows={2} />
          <TextArea label="Fix (optional)" name="fix" value={fix} onValue={setFix} error={action.fields.fix} rows={2} />
        </>
      )}
    </Form>
  );
}

// What the hold means for a notification time: nothing was sent when the
// hold already held at the opening; nothing is due while it lasts.
function holdText(h: Hold): string {
  return h.kind === "mute" ? `the rule is muted until ${holdUntil(h)}` : `maintenance window “${h.window}” holds the rule until ${holdUntil(h)}`;
}

// Whether the alert's project has a channel that can announce it: null
// while unknown or when the caller may not read the project's channels.
function useHasChannel(team: TeamContext, project: string): boolean | null {
  const allowed = canIn(team.roles, NOTIFICATION_ROUTES.readIntegrations, project);
  const load = useLoad(() => (allowed ? listIntegrations(team.tid, project) : Promise.resolve(null)), [team.tid, project, allowed]);
  if (load.data === null || load.data === undefined) return null;
  return load.data.some((i) => i.enabled);
}

function Facts(p: { team: TeamContext; alert: AlertView; names: Map<string, string>; hold: Hold | undefined }) {
  const a = p.alert;
  const hasChannel = useHasChannel(p.team, a.project);
  const hold = p.hold;
  const silent = hold !== undefined && heldSinceOpening(hold, a.first_seen);
  const paged = a.page_accounts ?? [];
  const identifiers = Object.entries(a.identifiers ?? {});
  return (
    <dl class="kv">
      <dt>Project</dt>
      <dd>{a.project}</dd>
      <dt>Rule</dt>
      <dd>{a.rule}</dd>
      <dt>Events</dt>
      <dd>{a.count}</dd>
      <dt>Level</dt>
      <dd>{a.level}</dd>
      <dt>First event</dt>
      <dd>
        <When at={unixISO(a.first_seen)} /> <span class="subtle">({absoluteTime(new Date(a.first_seen * 1000))})</span>
      </dd>
      <dt>Last event</dt>
      <dd>
        <When at={unixISO(a.last_seen)} /> <span class="subtle">({absoluteTime(new Date(a.last_seen * 1000))})</span>
      </dd>
      {a.kind !== "event" && (
        <>
          <dt>Origin</dt>
          <dd>
            {a.kind}
            {a.source !== undefined && a.source !== "" ? ` (${a.source})` : ""}
          </dd>
        </>
      )}
      {identifiers.map(([k, v]) => (
        <Fragment key={k}>
          <dt>{k}</dt>
          <dd>{v}</dd>
        </Fragment>
      ))}
      <dt>Escalation level</dt>
      <dd>{a.escalation_level}</dd>
      {hold !== undefined && (
        <>
          <dt>Notifications</dt>
          <dd data-hold={hold.kind}>
            {silent
              ? `Held: ${holdText(hold)}. Nothing has been sent for this alert; if it still fires when the hold ends, it is announced then.`
              : `Held: ${holdText(hold)}. Re-notifications and escalations wait until then; acknowledging and resolving are still announced.`}
          </dd>
        </>
      )}
      <dt>Last notified</dt>
      <dd data-last-notified>
        {hasChannel === false ? (
          <span class="muted">
            nothing sent: {a.project} has no enabled webhook or integration.{" "}
            <Link href={teamPath(p.team.tid, "notifications")}>Set one up</Link>
          </span>
        ) : silent ? (
          <span class="muted">nothing sent: the rule was held when the alert opened</span>
        ) : (
          <When at={unixISO(a.last_notified_at)} />
        )}
      </dd>
      <dt>Next escalation</dt>
      <dd>
        {a.state !== "firing" || a.next_escalation_at <= 0 ? (
          <span class="muted">none due</span>
        ) : hold !== undefined ? (
          <span class="muted">none while held</span>
        ) : (
          <When at={unixISO(a.next_escalation_at)} />
        )}
      </dd>
      {paged.length > 0 && (
        <>
          <dt>Paged</dt>
          <dd>{paged.map((id) => p.names.get(id) ?? id).join(", ")}</dd>
        </>
      )}
      {a.incident !== undefined && (
        <>
          <dt>Incident</dt>
          <dd>
            <Link href={`${teamPath(p.team.tid, "incidents")}/${a.incident.number}`}>
              {a.incident.reference} {titleText(a.incident.title)}
            </Link>{" "}
            ({a.incident.state})
          </dd>
        </>
      )}
    </dl>
  );
}


async function templateHash(template: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(template));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// The alert's latest event as its log line keeps it: the keys, host,
// environment and trace the alert itself does not carry. Lines are found
// by the alert's message template; sources that keep no logs leave none.
function LatestEvent(p: { team: TeamContext; alert: AlertView }) {
  const a = p.alert;
  // The template's hash needs the browser's digest, which a page served
  // over plain http from another machine does not have.
  const allowed = a.template !== "" && canIn(p.team.roles, LOG_ROUTES.search, a.project) && globalThis.crypto?.subtle !== undefined;
  const load = useLoad(async () => {
    if (!allowed) return { line: null };
    const q = new URLSearchParams({ project: a.project, template: await templateHash(a.template), since: String(a.first_seen), limit: "1" });
    return { line: (await searchLogs(p.team.tid, q.toString())).lines[0] ?? null };
  }, [p.team.tid, a.id, a.count, allowed]);
  if (!allowed) return null;
  const l = load.data === null ? undefined : load.data.line;
  return (
    <Section title="Latest event">
      {load.error !== null ? (
        <p class="muted">{load.error.message}</p>
      ) : l === undefined ? (
        <p class="loading" role="status">
          Loading the event…
        </p>
      ) : l === null ? (
        <p class="muted">No stored log line: the sources of {a.project} may keep no logs, or the line was pruned.</p>
      ) : (
        <dl class="kv" data-latest-event>
          <dt>Source</dt>
          <dd>{l.source}</dd>
          <dt>Received</dt>
          <dd>
            <When at={unixISO(l.created_at)} /> <span class="subtle">({absoluteTime(new Date(l.created_at * 1000))})</span>
          </dd>
          {(
            [
              ["Environment", l.env],
              ["Host", l.host],
              ["Run", l.run],
              ["Trace ID", l.trace_id],
            ] as const
          )
            .filter(([, v]) => v !== "")
            .map(([k, v]) => (
              <Fragment key={k}>
                <dt>{k}</dt>
                <dd class="wrap">{v}</dd>
              </Fragment>
            ))}
          {Object.entries(l.keys ?? {}).map(([k, v]) => (
            <Fragment key={`key-${k}`}>
              <dt class="wrap">{k}</dt>
              <dd class="wrap">{v}</dd>
            </Fragment>
          ))}
        </dl>
      )}
    </Section>
  );
}

function AlertDetail(p: { team: TeamContext; id: string }) {
  const { feed, state } = useFeed(p.team.tid);
  const names = useMemberNames(p.team);
  const alert = state.alerts.get(p.id);
  const one = useMemo(() => (alert === undefined ? [] : [alert]), [alert]);
  const holds = useHolds(p.team, one);
  // After Acknowledge the focus goes to the next action, Resolve, or else
  // to the state the alert changed to.
  const frame = useRef<HTMLDivElement>(null);
  const acked = useRef(false);
  useLayoutEffect(() => {
    if (!acked.current || alert === undefined || alert.state === "firing") return;
    acked.current = false;
    const root = frame.current;
    (root?.querySelector<HTMLElement>('form[aria-label="Resolve alert"] button[type="submit"]') ?? root?.querySelector<HTMLElement>(".row-state"))?.focus();
  });
  const back = (
    <p>
      <Link href={teamPath(p.team.tid, "alerts")}>← All alerts</Link>
    </p>
  );
  if (alert === undefined) {
    return (
      <Page title="Alert">
        {back}
        <FeedTrouble feed={feed} state={state} />
        {state.status === "loading" ? (
          <p class="loading" role="status">
            Loading the alert…
          </p>
        ) : (
          <Empty>There is no alert with this ID that you can see. It may belong to a project outside your access.</Empty>
        )}
      </Page>
    );
  }
  const title = alertText(alert);
  const mayResolve = alert.state !== "resolved" && canIn(p.team.roles, ALERT_ROUTES.resolve, alert.project);
  const withCause = served(p.team.roles, INCIDENT_ROUTES.list);
  const hold = holds.get(holdKey(alert.project, alert.rule));
  return (
    <div class="alert-detail" ref={frame}>
      <Page title={title}>
        {back}
        <div class="overview-head">
          <span class="row-state" tabIndex={-1}>
            <AlertState alert={alert} />
          </span>
          <HoldMark hold={hold} />
          <LiveIndicator state={state} />
        </div>
        <FeedTrouble feed={feed} state={state} />
        <div class="alert-actions">
          <AckButton team={p.team} alert={alert} feed={feed} onAcked={() => (acked.current = true)} />
        </div>
        {mayResolve && (
          <Section
            title="Resolve"
            description={
              withCause
                ? "Say what caused it and what fixed it, for whoever meets it next; they are kept on the alert's incident."
                : "Resolving closes the alert; a new matching event opens a new one."
            }
          >
            <ResolveForm team={p.team} alert={alert} feed={feed} withCause={withCause} />
          </Section>
        )}
        <Section title="Activity in the last hour">
          <Sparkline counts={alert.recent_counts} large />
        </Section>
        {alert.template !== "" && alert.template !== alert.last_message && (
          <Section title="Message template">
            <pre class="message" tabIndex={0}>{alert.template}</pre>
          </Section>
        )}
        <Section title="Details">
          <Facts team={p.team} alert={alert} names={names} hold={hold} />
        </Section>
        <LatestEvent team={p.team} alert={alert} />
        <Section title="Reporters">
          {(alert.reported_by ?? []).length === 0 ? (
            <p class="muted">No source is recorded for this alert.</p>
          ) : (
            <DataTable headers={["Source", "Events", "First", "Last"]}>
              {(alert.reported_by ?? []).map((r) => (
                <tr key={r.source}>
                  <td class="wrap">{r.source}</td>
                  <td>{r.count}</td>
                  <td>
                    <When at={unixISO(r.first_seen)} />
                  </td>
                  <td>
                    <When at={unixISO(r.last_seen)} />
                  </td>
                  <td />
                </tr>
              ))}
            </DataTable>
          )}
        </Section>
      </Page>
    </div>
  );
}

export function AlertsPage(p: { team: TeamContext; sub?: string }) {
  if (p.sub !== undefined) return <AlertDetail team={p.team} id={p.sub} />;
  return <AlertList team={p.team} />;
}
