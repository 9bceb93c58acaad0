// Sources of a project: the list with when each last reported and its
// heartbeat state, creation (the ingest token is shown once, with a command
// that sends a first event), settings, token rotation, agent and heartbeat
// tokens, and deletion with what still uses the source.
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import type { Json } from "../api";
import { ALERT_ROUTES, type AlertView } from "../alert_api";
import { feedOf } from "../feed";
import { can } from "../perms";
import type { Project } from "../project_api";
import { chooseProject, ProjectPicker, useProjects, useRememberProject } from "../projects";
import { navigate, useLocation } from "../router";
import { RULE_ROUTES } from "../rule_api";
import { teamPath } from "../session";
import {
  AGENT_PATHS,
  createSource,
  deleteSource,
  INGEST_PATH,
  listSources,
  mintAgentToken,
  mintHeartbeatToken,
  rotateIngestToken,
  SOURCE_ROUTES,
  updateSource,
  type SourceRow,
} from "../source_api";
import { Checkbox, DataTable, Empty, Field, Form, Link, Loaded, Notice, Page, RefusalLists, Section, ShownOnce, StateWord, useAction, useLoad, When } from "../ui";
import {
  agentExample,
  explainRefusal,
  healthKey,
  heartbeatExample,
  heartbeatState,
  ingestExample,
  listWatches,
  openHealthAlerts,
  refusalLists,
  stateDot,
  stateLabel,
  type HealthAlert,
  type Watch,
} from "./source-state";
import { unixISO } from "../unix_time";
import type { TeamContext } from "./teams";
import "./sources.css";

// A project's sources with what decides their heartbeat state. Rules and
// alerts the caller may not read leave the state to the source row alone;
// rules or alerts that failed to load are said (`missing`), not hidden.
export interface ProjectSources {
  sources: SourceRow[];
  watches: Map<string, Watch[]> | null;
  alerts: Map<string, HealthAlert[]> | null;
  missing: string | null;
}

// Reads one part of a state; a failure becomes null and its reason.
export async function orMissing<T>(
  allowed: boolean,
  what: string,
  fn: () => Promise<T>,
  missing: string[],
): Promise<T | null> {
  if (!allowed) return null;
  try {
    return await fn();
  } catch (e) {
    missing.push(`${what}: ${e instanceof Error ? e.message : String(e)}`);
    return null;
  }
}

export function MissingNotice(p: { missing: string | null }) {
  if (p.missing === null) return null;
  return (
    <Notice kind="info">
      Heartbeat states are incomplete: could not read the {p.missing}
    </Notice>
  );
}

export async function loadProjectSources(team: TeamContext, project: string): Promise<ProjectSources> {
  const missing: string[] = [];
  const [list, watches, alerts] = await Promise.all([
    listSources(team.tid, project),
    orMissing(can(team.roles, RULE_ROUTES.list), "rules", () => listWatches(team.tid, project), missing),
    orMissing(can(team.roles, ALERT_ROUTES.pull), "open alerts", () => openHealthAlerts(team.tid), missing),
  ]);
  return { sources: list.sources, watches, alerts, missing: missing.length > 0 ? missing.join("; ") : null };
}

// The state's dot and word, with its reason on hover; `explain` also
// writes the reason of a state that needs attention beneath it (a phone has
// no hover).
export function SourceState(p: { project: string; src: SourceRow; data: ProjectSources; explain?: boolean }) {
  const watches = p.data.watches?.get(p.src.name) ?? [];
  const alerts = p.data.alerts?.get(healthKey(p.project, p.src.name)) ?? [];
  if (p.data.watches === null && p.src.heartbeat_minted_at === undefined && alerts.length === 0) {
    return <span class="muted">—</span>;
  }
  const reading = heartbeatState(p.src, watches, alerts, Math.floor(Date.now() / 1000));
  const attention = reading.state === "down" || reading.state === "late" || reading.state === "paused";
  return (
    <>
      <span title={reading.why}>
        <StateWord state={stateDot(reading.state)} label={stateLabel(reading.state)} />
      </span>
      {p.explain && attention && <div class="subtle why">{reading.why}</div>}
    </>
  );
}

function CreateSource(p: { team: TeamContext; project: string; onCreated: () => void }) {
  const [name, setName] = useState("");
  const [retain, setRetain] = useState(true);
  const [made, setMade] = useState<{ name: string; token: string } | null>(null);
  const action = useAction(async () => {
    const res = await createSource(p.team.tid, p.project, { name: name.trim(), retain_logs: retain });
    setMade(res);
    setName("");
    setRetain(true);
    p.onCreated();
  });
  return (
    <Section title="New source" description="A source is one service, host or job that sends events with its own token.">
      {made !== null ? (
        <ShownOnce
          label={`The ingest token of ${made.name}.`}
          value={made.token}
          example={ingestExample(window.location.origin, made.token)}
          onDone={() => setMade(null)}
        />
      ) : (
        <Form action={action} onSubmit={() => action.run()} submit="Create source" busyLabel="Creating…" name="Create source">
          <Field label="Source name" name="name" value={name} onValue={setName} required maxLength={128}
            error={action.fields.name} hint="Up to 128 characters, for example api-server or nightly-backup." />
          <Checkbox label="Keep its log lines" name="retain_logs" checked={retain} onChecked={setRetain} />
        </Form>
      )}
    </Section>
  );
}

function EditSource(p: { team: TeamContext; project: string; src: SourceRow; mayAdmin: boolean; onDone: (saved: boolean) => void }) {
  const [retain, setRetain] = useState(p.src.retain_logs);
  const [ack, setAck] = useState(false);
  const [single, setSingle] = useState(p.src.single_placement);
  const action = useAction(async () => {
    const body: { [key: string]: Json } = { retain_logs: retain, monitoring_acknowledged: ack };
    // Only admins may send the placement flag at all, and only a change is sent.
    if (p.mayAdmin && single !== p.src.single_placement) body.single_placement = single;
    await updateSource(p.team.tid, p.project, p.src.name, body);
    p.onDone(true);
  });
  return (
    <Form action={action} onSubmit={() => action.run()} submit="Save source" busyLabel="Saving…"
      name={`Edit source ${p.src.name}`}
      extra={<button type="button" onClick={() => p.onDone(false)}>Cancel</button>}>
      <Checkbox label="Keep its log lines" name="retain_logs" checked={retain} onChecked={setRetain} />
      {p.src.monitoring_ack_at === undefined ? (
        <Checkbox label="Acknowledge that this source is monitored" name="monitoring_acknowledged" checked={ack}
          onChecked={setAck} />
      ) : (
        <p class="muted">
          Monitoring acknowledged <When at={unixISO(p.src.monitoring_ack_at)} />.
        </p>
      )}
      {p.mayAdmin && (
        <Checkbox label="Run each check on one agent only (single placement)" name="single_placement" checked={single}
          onChecked={setSingle} />
      )}
    </Form>
  );
}

// One token action: a replacing one asks first, since the old token stops
// working the moment the new one exists.
export function TokenAction(p: {
  label: string;
  confirm: string | null;
  run: () => Promise<string>;
  shown: (token: string) => { label: string; example: string };
}) {
  const [asking, setAsking] = useState(false);
  const [token, setToken] = useState<string | null>(null);
  const action = useAction(async () => {
    const t = await p.run();
    setAsking(false);
    setToken(t);
  });
  if (token !== null) {
    const s = p.shown(token);
    return <ShownOnce label={s.label} value={token} example={s.example} onDone={() => setToken(null)} />;
  }
  return (
    <div class="token-action">
      {asking ? (
        <>
          <p class="muted">{p.confirm}</p>
          <div class="actions">
            <button type="button" class="danger" disabled={action.busy} onClick={() => action.run()}>
              {action.busy ? "Working…" : `${p.label} now`}
            </button>
            <button type="button" onClick={() => setAsking(false)}>
              Cancel
            </button>
          </div>
        </>
      ) : (
        <button type="button" disabled={action.busy} onClick={() => (p.confirm !== null ? setAsking(true) : action.run())}>
          {action.busy ? "Working…" : p.label}
        </button>
      )}
      {action.error !== null && <Notice kind="error">{action.error.message}</Notice>}
    </div>
  );
}

function SourceTokens(p: { team: TeamContext; project: string; src: SourceRow; onChanged: () => void }) {
  const origin = window.location.origin;
  const mayRotate = can(p.team.roles, SOURCE_ROUTES.rotate);
  const mayAgent = can(p.team.roles, SOURCE_ROUTES.agentToken);
  const mayBeat = can(p.team.roles, SOURCE_ROUTES.heartbeatToken);
  return (
    <div class="tokens">
      {mayRotate && (
        <div>
          <h3>Ingest token</h3>
          <p class="muted">Services post events to {INGEST_PATH} with it.</p>
          <TokenAction
            label="Rotate the ingest token"
            confirm="The current ingest token stops working at once; every sender needs the new one."
            run={async () => {
              const token = await rotateIngestToken(p.team.tid, p.project, p.src.name);
              p.onChanged();
              return token;
            }}
            shown={(t) => ({ label: `The new ingest token of ${p.src.name}.`, example: ingestExample(origin, t) })}
          />
        </div>
      )}
      {mayBeat && (
        <div>
          <h3>Heartbeat URL</h3>
          <p class="muted">
            A scheduled job pings it; a silence rule on this source raises an alert when the pings stop.{" "}
            {p.src.heartbeat_minted_at !== undefined && (
              <>
                Minted <When at={unixISO(p.src.heartbeat_minted_at)} />.
              </>
            )}
          </p>
          <TokenAction
            label={p.src.heartbeat_minted_at !== undefined ? "Replace the heartbeat token" : "Mint a heartbeat token"}
            confirm={p.src.heartbeat_minted_at !== undefined ? "The current heartbeat URL stops working at once." : null}
            run={async () => {
              const token = await mintHeartbeatToken(p.team.tid, p.project, p.src.name);
              p.onChanged();
              return token;
            }}
            shown={(t) => ({ label: `The heartbeat token of ${p.src.name}.`, example: heartbeatExample(origin, t) })}
          />
        </div>
      )}
      {mayAgent && (
        <div>
          <h3>Agent token</h3>
          <AgentExplained origin={origin} source={p.src.name} />
          {p.src.agent_version !== undefined && p.src.agent_version !== "" && <p class="muted">Agent {p.src.agent_version} reported.</p>}
          <TokenAction
            label="Mint an agent token"
            confirm="A source has one agent token: minting stops any earlier one at once."
            run={async () => {
              const token = await mintAgentToken(p.team.tid, p.project, p.src.name);
              p.onChanged();
              return token;
            }}
            shown={(t) => ({ label: `The agent token of ${p.src.name}.`, example: agentExample(origin, t) })}
          />
        </div>
      )}
    </div>
  );
}

// What an agent is and how one connects: checks are run by agents, and
// none ships with this server, so the panel says what one must do.
function AgentExplained(p: { origin: string; source: string }) {
  return (
    <div class="agent-explained">
      <p>
        An agent is a small program you run on a host of your own. It runs this source's checks and reports their results;
        the server itself runs no checks, and no agent comes with it. An agent connects with this source's agent token
        (<code>Authorization: Bearer</code> the token) and:
      </p>
      <ol>
        <li>
          long-polls <code>GET {p.origin}{AGENT_PATHS.config}?version=…&amp;wait=60</code> for its assignments: the enabled checks
          that name {p.source}, sent again whenever the project's configuration changes;
        </li>
        <li>
          posts each run's result to <code>POST {p.origin}{AGENT_PATHS.results}</code> with the assignment's ID and a{" "}
          <code>status:up</code>, <code>status:down</code>, <code>status:degraded</code> or <code>status:error</code> tag;
        </li>
        <li>
          may post <code>POST {p.origin}{AGENT_PATHS.heartbeat}</code> to say it is alive and which check kinds it runs.
        </li>
      </ol>
      <p class="muted">
        The agents guide (<code>docs/agents.md</code> in vigilnest's source) documents these requests and their answers in full, with a minimal agent. Minting a token below shows it once, with a
        ready example.
      </p>
    </div>
  );
}

function DeleteSource(p: { team: TeamContext; project: string; src: SourceRow; onDone: (deleted: boolean) => void }) {
  const action = useAction(async () => {
    try {
      await deleteSource(p.team.tid, p.project, p.src.name);
    } catch (e) {
      throw explainRefusal(e, "source");
    }
    p.onDone(true);
  });
  const lists = refusalLists(action.error?.body ?? null);
  return (
    <Form action={action} onSubmit={() => action.run()} submit="Delete source" busyLabel="Deleting…" danger
      name={`Delete source ${p.src.name}`}
      extra={<button type="button" onClick={() => p.onDone(false)}>Cancel</button>}>
      <p class="muted">
        Its tokens stop working at once. Its stored log lines and alerts stay. Rules or checks that name it must drop it first.
      </p>
      <RefusalLists lists={lists} lead="Still named by these" />
    </Form>
  );
}

function Panel(p: { children: ComponentChildren }) {
  return (
    <tr class="panel-row">
      <td colSpan={6}>{p.children}</td>
    </tr>
  );
}

function SourceLine(p: {
  team: TeamContext;
  project: string;
  src: SourceRow;
  data: ProjectSources;
  seen: number | undefined;
  onChanged: () => void;
}) {
  const [mode, setMode] = useState<"view" | "edit" | "tokens" | "delete">("view");
  const s = p.src;
  // The later of the stored report and the latest event the feed saw.
  const lastSeen = Math.max(s.last_seen_at ?? 0, p.seen ?? 0);
  const mayEdit = can(p.team.roles, SOURCE_ROUTES.edit);
  const mayDelete = can(p.team.roles, SOURCE_ROUTES.remove);
  const mayAdmin = can(p.team.roles, SOURCE_ROUTES.rotate);
  const mayTokens =
    mayAdmin ||
    can(p.team.roles, SOURCE_ROUTES.agentToken) ||
    can(p.team.roles, SOURCE_ROUTES.heartbeatToken);
  const toggle = (m: typeof mode) => setMode(mode === m ? "view" : m);
  const done = (changed: boolean) => {
    setMode("view");
    if (changed) p.onChanged();
  };
  return (
    <>
      <tr>
        <td class="wrap name-cell">{s.name}</td>
        <td>{lastSeen > 0 ? <When at={unixISO(lastSeen)} /> : <span class="muted">never</span>}</td>
        <td>
          <SourceState project={p.project} src={s} data={p.data} />
        </td>
        <td class="wrap">
          {s.agent_version !== undefined ? (
            <span>{s.agent_version === "" ? "agent" : `agent ${s.agent_version}`}</span>
          ) : (
            <span class="muted">—</span>
          )}
          {s.addons.length > 0 && <span class="subtle"> · {s.addons.join(", ")}</span>}
        </td>
        <td>{s.retain_logs ? "kept" : <span class="muted">not kept</span>}</td>
        <td class="row-actions">
          {mayEdit && (
            <button type="button" class="small" aria-expanded={mode === "edit"} onClick={() => toggle("edit")}
              aria-label={`Edit ${s.name}`}>
              Edit
            </button>
          )}{" "}
          {mayTokens && (
            <button type="button" class="small" aria-expanded={mode === "tokens"} onClick={() => toggle("tokens")}
              aria-label={`Tokens of ${s.name}`}>
              Tokens
            </button>
          )}{" "}
          {mayDelete && (
            <button type="button" class="small danger" aria-expanded={mode === "delete"} onClick={() => toggle("delete")}
              aria-label={`Delete ${s.name}`}>
              Delete
            </button>
          )}
        </td>
      </tr>
      {mode === "edit" && (
        <Panel>
          <EditSource team={p.team} project={p.project} src={s} mayAdmin={mayAdmin} onDone={done} />
        </Panel>
      )}
      {mode === "tokens" && (
        <Panel>
          <SourceTokens team={p.team} project={p.project} src={s} onChanged={p.onChanged} />
        </Panel>
      )}
      {mode === "delete" && (
        <Panel>
          <DeleteSource team={p.team} project={p.project} src={s} onDone={done} />
        </Panel>
      )}
    </>
  );
}

// When each source of a project last reported into an alert, from the tab's
// live alert feed (for a caller who may read alerts): an event that opens or
// bumps an alert shows at once.
function useFeedReports(team: TeamContext, project: string): ReadonlyMap<string, number> {
  const allowed = can(team.roles, ALERT_ROUTES.pull);
  const [alerts, setAlerts] = useState<ReadonlyMap<string, AlertView>>(new Map());
  useEffect(() => {
    if (!allowed) return;
    const feed = feedOf(team.tid);
    setAlerts(feed.snapshot().alerts);
    return feed.subscribe(() => setAlerts(feed.snapshot().alerts));
  }, [team.tid, allowed]);
  return useMemo(() => {
    const out = new Map<string, number>();
    for (const a of alerts.values()) {
      if (a.project !== project) continue;
      for (const r of a.reported_by ?? []) out.set(r.source, Math.max(out.get(r.source) ?? 0, r.last_seen));
    }
    return out;
  }, [alerts, project]);
}

// A source that never reported is what a person just set up and is now
// sending a first event to: the list is read again now and then until
// every source has reported (an event that alerts nothing is not in the
// feed).
const FIRST_REPORT_POLL_MS = 10000;

function ProjectSourceList(p: { team: TeamContext; project: string }) {
  const load = useLoad(() => loadProjectSources(p.team, p.project), [p.team.tid, p.project]);
  const mayCreate = can(p.team.roles, SOURCE_ROUTES.create);
  const seen = useFeedReports(p.team, p.project);
  const waiting = (load.data?.sources ?? []).some((s) => s.last_seen_at === undefined && !seen.has(s.name));
  useEffect(() => {
    if (!waiting) return;
    const t = setInterval(load.reload, FIRST_REPORT_POLL_MS);
    return () => clearInterval(t);
  }, [waiting, p.team.tid, p.project]);
  return (
    <>
      {mayCreate && <CreateSource team={p.team} project={p.project} onCreated={load.reload} />}
      <Section title="Sources">
        <Loaded load={load} what="sources">
          {(data) =>
            data.sources.length === 0 ? (
              <Empty>
                No sources in this project yet.{" "}
                {mayCreate
                  ? "Create one above and send a first event with the command shown with its token."
                  : "A member can create one."}
              </Empty>
            ) : (
              <div class="src-table">
                <MissingNotice missing={data.missing} />
                <DataTable headers={["Name", "Last seen", "Heartbeat", "Agent", "Logs"]}>
                  {data.sources.map((s) => (
                    <SourceLine key={s.name} team={p.team} project={p.project} src={s} data={data} seen={seen.get(s.name)} onChanged={load.reload} />
                  ))}
                </DataTable>
              </div>
            )
          }
        </Loaded>
      </Section>
    </>
  );
}

const EVENT_EXAMPLE = `{
  "message": "Disk /var is 93% full on db-1",
  "level": 400,
  "keys": { "disk": "/var", "used_percent": 93 },
  "tags": ["db", "disk"],
  "env": "production",
  "host": "db-1"
}`;

// What a source sends: the fields ingest reads, the level's scale, and how
// rules read an event.
function EventFormat() {
  return (
    <Section title="What an event looks like" description={`A source posts events to ${INGEST_PATH} with its token, one JSON object each:`}>
      <pre class="example" tabIndex={0}>{EVENT_EXAMPLE}</pre>
      <dl class="kv event-fields">
        <dt>
          <code>message</code>
        </dt>
        <dd>
          Required, up to 64 KiB. Where a key's value appears in the message it is read as a placeholder, so messages that
          differ only in those values are one kind of event and, for a rule, one alert.
        </dd>
        <dt>
          <code>level</code>
        </dt>
        <dd>
          A whole number, 200 when left out. By convention 200 is information, 300 a warning, 400 an error and 500 critical. A
          rule's lowest level matches on it; marking alerts for investigation needs 400 or more.
        </dd>
        <dt>
          <code>keys</code>
        </dt>
        <dd>
          Up to 128 named values (texts, numbers, true or false), kept as text. Rule conditions read these keys (such as{" "}
          <code>used_percent</code> at least 90), and a rule's identifier keys split its alerts by them (one alert per{" "}
          <code>disk</code>).
        </dd>
        <dt>
          <code>tags</code>
        </dt>
        <dd>Up to 64 words a rule can match on. Tags beginning with addon: or check: are reserved and dropped.</dd>
        <dt>
          <code>env</code>, <code>host</code>, <code>run</code>, <code>trace_id</code>
        </dt>
        <dd>Optional, stored with the event's log line; when left out they are taken from keys of the same name.</dd>
      </dl>
      <p class="hint">
        Up to 1000 events go in one request as a JSON array, or one object a line with Content-Type application/x-ndjson.
      </p>
    </Section>
  );
}

export function SourcesPage(p: { team: TeamContext; sub?: string }) {
  const projects = useProjects(p.team.tid);
  return (
    <Page title="Sources" lead={p.team.membership.tenant_name}>
      <Loaded load={projects} what="projects">
        {(list) =>
          list.length === 0 ? (
            <Empty>
              Sources belong to a project, and this team has none yet.{" "}
              <Link href={teamPath(p.team.tid, "projects")}>Create a project</Link>, then come back to add a source.
            </Empty>
          ) : (
            <>
              <ChosenProject team={p.team} list={list} />
              <EventFormat />
            </>
          )
        }
      </Loaded>
    </Page>
  );
}

// The project the address names; without one, the last chosen (or the
// first), written into the address so that a reload or a shared link
// shows the same list.
function ChosenProject(p: { team: TeamContext; list: Project[] }) {
  const { path, query } = useLocation();
  const named = query.get("project");
  const chosen = chooseProject(p.team.tid, p.list, named);
  const choose = (v: string, replace: boolean) => navigate(`${path}?project=${encodeURIComponent(v)}`, replace);
  useEffect(() => {
    if (named === null) choose(chosen, true);
  }, [named, chosen]);
  useRememberProject(p.team.tid, chosen);
  return (
    <>
      <div class="toolbar">
        <ProjectPicker projects={p.list} value={chosen} onValue={(v) => choose(v, false)} />
      </div>
      {named !== null && named !== chosen && (
        <Notice kind="info">
          There is no project <span class="wrap">{named}</span> you can see; showing <span class="wrap">{chosen}</span>.
        </Notice>
      )}
      <ProjectSourceList key={chosen} team={p.team} project={chosen} />
    </>
  );
}
