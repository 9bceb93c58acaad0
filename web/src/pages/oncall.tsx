// On-call: a project's schedules with who is on call now, a schedule's two
// coming weeks drawn person by person, its overrides, and the editor of its
// layers, rotations and daily windows. The picture is worked out in the
// browser the daemon's way (oncall_timeline.ts); "on call now" is the
// daemon's own answer.
import { useEffect, useMemo, useState } from "preact/hooks";
import { ApiError, seg, type Json } from "../api";
import type { CallerRoles } from "../role_api";
import { listMembersIf, type Member, MEMBER_ROUTES, memberName } from "../member_api";
import {
  createSchedule,
  deleteSchedule,
  dropOverride,
  getSchedule,
  listOverrides,
  listSchedules,
  ONCALL_ROUTES,
  onCallNow,
  takeOverride,
  updateSchedule,
  type OnCallNow,
  type OverrideInfo,
  type ScheduleInfo,
} from "../oncall_api";
import {
  browserZoneName,
  layerLabel,
  parseWall,
  resolveWall,
  scheduleFieldErrors,
  timeline,
  toLocal,
  utc,
  wallText,
  zoneNamed,
  type Layer,
  type Override,
  type Segment,
} from "../oncall_timeline";
import { type Wording } from "../wording";
import { ZoneField } from "../zone_field";
import { ConfirmDelete } from "../confirm";
import { can } from "../perms";
import type { Project } from "../project_api";
import { chooseProject, ProjectPicker, useProjects, useRememberProject } from "../projects";
import { navigate, useLocation } from "../router";
import { teamPath, useSession } from "../session";
import { Checkbox, DataTable, Empty, ErrorState, Field, Form, Link, Loaded, Notice, Page, Section, Select, StateWord, useAction, useLoad, type Load } from "../ui";
import type { TeamContext } from "./teams";
import "./oncall.css";

const R = { ...ONCALL_ROUTES, members: MEMBER_ROUTES.list };

const DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

// The caller's permissions in one project: a member limited to some
// projects acts there with the role of that project's grant.
function projectPermissions(roles: CallerRoles, project: string): string[] {
  if (roles.projects === null) return roles.permissions;
  const grant = roles.projects.find((g) => g.project === project);
  if (grant === undefined) return [];
  return roles.role_defs.find((r) => r.id === grant.role)?.permissions ?? [];
}

// The team's members by account, and who of them may be on call: the
// daemon refuses members whose team role cannot act on alerts.
interface People {
  byId: Map<string, Member>;
  eligible: Member[];
  me: string;
}

function usePeople(team: TeamContext): Load<People> {
  const session = useSession();
  const me = session.info?.account.id ?? "";
  const mayList = can(team.roles, R.members);
  return useLoad(async () => {
    const members = await listMembersIf(mayList, team.tid);
    const byId = new Map(members.map((m) => [m.account_id, m]));
    const acts = (role: string) => team.roles.role_defs.find((r) => r.id === role)?.permissions.includes("alerts:write") ?? false;
    return { byId, eligible: members.filter((m) => acts(m.role)), me };
  }, [team.tid, mayList, me]);
}

function personName(people: People | null, id: string, email?: string): string {
  const m = people?.byId.get(id);
  // A member's own name first; for an account the list does not name, the
  // e-mail the answer carried, then the ID.
  const name = memberName({ account_id: email || id, display_name: m?.display_name, email: m?.email });
  return people !== null && id === people.me ? `${name} (you)` : name;
}

function viaText(via: string): string {
  return via === "override" ? "by override" : `through ${via}`;
}

function schedulePath(tid: string, project: string, sub = ""): string {
  return `${teamPath(tid, "oncall")}${sub !== "" ? `/${seg(sub)}` : ""}?project=${encodeURIComponent(project)}`;
}

export function OnCallPage(p: { team: TeamContext; sub?: string }) {
  const { query } = useLocation();
  const projects = useProjects(p.team.tid);
  const people = usePeople(p.team);
  return (
    <Page title="On-call" lead="Who is paged when an alert escalates to a schedule, now and for the next two weeks.">
      <div class="oc">
      <Loaded load={projects} what="projects">
        {(list) => {
          if (list.length === 0) {
            return (
              <Empty>
                On-call schedules belong to a project, and this team has none yet.{" "}
                <Link href={teamPath(p.team.tid, "projects")}>Create a project</Link> first.
              </Empty>
            );
          }
          const project = chooseProject(p.team.tid, list, query.get("project"));
          return <ProjectArea team={p.team} sub={p.sub} projects={list} project={project} people={people} />;
        }}
      </Loaded>
      </div>
    </Page>
  );
}

function ProjectArea(p: { team: TeamContext; sub?: string; projects: Project[]; project: string; people: Load<People> }) {
  const { team, project } = p;
  useRememberProject(team.tid, project);
  const pick = (v: string) => navigate(schedulePath(team.tid, v));
  return (
    <>
      <div class="toolbar">
        <ProjectPicker projects={p.projects} value={project} onValue={pick} />
        {p.sub !== undefined && (
          <Link href={schedulePath(team.tid, project)} class="button">
            All schedules
          </Link>
        )}
      </div>
      {p.people.error !== null && <ErrorState error={p.people.error} retry={p.people.reload} />}
      {p.sub === undefined ? (
        <ScheduleList team={team} project={project} people={p.people.data} />
      ) : p.sub === "new" ? (
        can(team.roles, R.create) ? (
          <Section title="New schedule">
            <ScheduleEditor team={team} project={project} people={p.people.data} onSaved={(s) => navigate(schedulePath(team.tid, project, s.id))} />
          </Section>
        ) : (
          <Notice kind="info">Your role cannot create on-call schedules here. A member, admin or owner can.</Notice>
        )
      ) : (
        <ScheduleDetail key={`${project}/${p.sub}`} team={team} project={project} sid={p.sub} people={p.people.data} />
      )}
    </>
  );
}

function ScheduleList(p: { team: TeamContext; project: string; people: People | null }) {
  const load = useLoad(() => listSchedules(p.team.tid, p.project), [p.team.tid, p.project]);
  const mayCreate = can(p.team.roles, R.create);
  return (
    <Section title="Schedules">
      {mayCreate && (
        <div class="actions oc-head-actions">
          <Link href={schedulePath(p.team.tid, p.project, "new")} class="button primary">
            New schedule
          </Link>
        </div>
      )}
      <Loaded load={load} what="schedules">
        {(data) =>
          data.schedules.length === 0 ? (
            <Empty>
              No on-call schedules in {p.project} yet.{" "}
              {mayCreate ? "Create one with a layer that rotates your responders; rules can then page it." : "A member, admin or owner can create one."}
            </Empty>
          ) : (
            <DataTable headers={["Schedule", "Time zone", "Layers", "On call now"]}>
              {data.schedules.map((s) => (
                <ScheduleRow key={s.id} team={p.team} project={p.project} s={s} people={p.people} />
              ))}
            </DataTable>
          )
        }
      </Loaded>
    </Section>
  );
}

function useCurrent(tid: string, project: string, sid: string, deps: unknown[] = []): Load<OnCallNow> {
  return useLoad(() => onCallNow(tid, project, sid), [tid, project, sid, ...deps]);
}

function NowOnCall(p: { current: Load<OnCallNow>; people: People | null }) {
  const c = p.current.data;
  if (c === null) {
    if (p.current.error !== null) return <span class="field-error">{p.current.error.message}</span>;
    return <span class="muted">…</span>;
  }
  if (!c.on_call || c.account_id === undefined) {
    return (
      <span data-oncall-now="">
        <StateWord state="off" label="nobody" />
      </span>
    );
  }
  return (
    <span data-oncall-now={c.account_id} class="wrap">
      <StateWord state="on" label={personName(p.people, c.account_id, c.email)} />{" "}
      <span class="subtle">{viaText(c.via ?? "")}</span>
    </span>
  );
}

function ScheduleRow(p: { team: TeamContext; project: string; s: ScheduleInfo; people: People | null }) {
  const current = useCurrent(p.team.tid, p.project, p.s.id);
  return (
    <tr>
      <td class="wrap">
        <Link href={schedulePath(p.team.tid, p.project, p.s.id)}>{p.s.name}</Link>
      </td>
      <td>{p.s.timezone || "UTC"}</td>
      <td>{(p.s.layers ?? []).length}</td>
      <td>
        <NowOnCall current={current} people={p.people} />
      </td>
      <td class="row-actions">
        <Link href={schedulePath(p.team.tid, p.project, p.s.id)} class="button small">
          Open
        </Link>
      </td>
    </tr>
  );
}

function ScheduleDetail(p: { team: TeamContext; project: string; sid: string; people: People | null }) {
  const { team, project, sid } = p;
  const [version, setVersion] = useState(0);
  const bump = () => setVersion((v) => v + 1);
  const schedule = useLoad(() => getSchedule(team.tid, project, sid), [team.tid, project, sid, version]);
  const overrides = useLoad(() => listOverrides(team.tid, project, sid), [team.tid, project, sid, version]);
  const current = useCurrent(team.tid, project, sid, [version]);
  const [editing, setEditing] = useState(false);
  const perms = projectPermissions(team.roles, project);
  return (
    <Loaded load={schedule} what="the schedule">
      {(s) => (
        <>
          <Section title={s.name}>
            <dl class="kv">
              <dt>On call now</dt>
              <dd>
                <NowOnCall current={current} people={p.people} />
              </dd>
              <dt>Time zone</dt>
              <dd>{s.timezone || "UTC"}</dd>
              <dt>Layers</dt>
              <dd>
                {(s.layers ?? []).length === 0
                  ? "None: nobody is on call unless an override says so."
                  : (s.layers ?? []).map((l, i) => layerLabel(l, i)).join(", ")}
              </dd>
            </dl>
          </Section>
          <Section title="Next two weeks" description={`Times in your zone, ${browserZoneName()}. A later layer covers the ones below it; overrides cover every layer.`}>
            <Loaded load={overrides} what="overrides">
              {(o) => <Timeline schedule={s} overrides={o.overrides} people={p.people} />}
            </Loaded>
          </Section>
          <Overrides team={team} project={project} sid={sid} load={overrides} people={p.people} perms={perms} onChange={bump} />
          {can(team.roles, R.update) && (
            <Section title="Edit schedule">
              {editing ? (
                <ScheduleEditor
                  team={team}
                  project={project}
                  people={p.people}
                  initial={s}
                  onSaved={() => {
                    setEditing(false);
                    bump();
                  }}
                  onCancel={() => setEditing(false)}
                />
              ) : (
                <button type="button" onClick={() => setEditing(true)}>
                  Edit layers and rotations
                </button>
              )}
            </Section>
          )}
          {can(team.roles, R.remove) && <DeleteSchedule team={team} project={project} s={s} />}
        </>
      )}
    </Loaded>
  );
}

// ---- The picture of the coming two weeks ----

const PALETTE = 8;
// Very short shifts make thousands of stretches; the list shows the first ones.
const LIST_MAX = 300;

function Timeline(p: { schedule: ScheduleInfo; overrides: Override[]; people: People | null }) {
  // Read the clock once per schedule and override list, so the picture
  // does not move while it is looked at.
  const picture = useMemo(() => {
    const now = Math.floor(Date.now() / 1000);
    const first = new Date();
    first.setHours(0, 0, 0, 0);
    const days: number[] = [];
    for (let i = 0; i <= 14; i++) {
      const d = new Date(first);
      d.setDate(first.getDate() + i);
      days.push(Math.floor(d.getTime() / 1000));
    }
    const from = days[0];
    const to = days[14];
    const segments = timeline(p.schedule, p.overrides, now, to);
    return { now, from, to, days, segments };
  }, [p.schedule, p.overrides]);
  const { now, from, to, days, segments } = picture;

  // One row per person, in the order of the layers' participants, then
  // anyone else who appears (an override for someone outside the layers).
  const order: string[] = [];
  for (const l of p.schedule.layers ?? []) for (const id of l.participants) if (!order.includes(id)) order.push(id);
  for (const s of segments) if (!order.includes(s.account_id)) order.push(s.account_id);
  const rows = order.filter((id) => segments.some((s) => s.account_id === id));
  const colour = (id: string) => `tl-c${order.indexOf(id) % PALETTE}`;
  const pct = (t: number) => `${(((Math.min(Math.max(t, from), to) - from) / (to - from)) * 100).toFixed(3)}%`;
  const width = (a: number, b: number) => `${(((Math.min(b, to) - Math.max(a, from)) / (to - from)) * 100).toFixed(3)}%`;
  const local = (t: number) => new Date(Math.floor(t) * 1000).toLocaleString(undefined, { weekday: "short", day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });
  const span = (s: Segment) => `${local(s.start)} to ${local(s.end)}`;

  if (segments.length === 0) {
    return <Empty>Nobody is on call in the next two weeks. Add a layer with participants, or take an override.</Empty>;
  }
  return (
    <figure class="timeline" aria-label="Who is on call in the next two weeks">
      <div class="tl-grid">
        <div class="tl-label" aria-hidden="true" />
        <div class="tl-track tl-days" aria-hidden="true">
          {days.slice(0, 14).map((d, i) => (
            <span class="tl-day" key={d} style={{ left: pct(d), width: width(d, days[i + 1]) }}>
              {new Date(d * 1000).toLocaleDateString(undefined, { weekday: "short", day: "numeric" })}
            </span>
          ))}
        </div>
        {rows.map((id) => (
          <div class="tl-row" key={id} data-person={id}>
            <div class="tl-label wrap">{personName(p.people, id)}</div>
            <div class="tl-track">
              {days.slice(1, 14).map((d) => (
                <span class="tl-tick" key={d} style={{ left: pct(d) }} aria-hidden="true" />
              ))}
              <span class="tl-past" style={{ width: width(from, now) }} aria-hidden="true" />
              {segments
                .filter((s) => s.account_id === id)
                .map((s) => (
                  <span
                    key={s.start}
                    class={`tl-bar ${colour(id)}${s.via === "override" ? " tl-override" : ""}`}
                    style={{ left: pct(s.start), width: width(s.start, s.end) }}
                    title={`${personName(p.people, id)}, ${viaText(s.via)}: ${span(s)}`}
                    data-via={s.via}
                    data-start={Math.floor(s.start)}
                    data-end={Math.floor(s.end)}
                  />
                ))}
              <span class="tl-now" style={{ left: pct(now) }} aria-hidden="true" />
            </div>
          </div>
        ))}
      </div>
      <figcaption class="tl-legend subtle">
        <span class="tl-key tl-now-key" aria-hidden="true" /> now
        <span class="tl-key tl-override tl-c0" aria-hidden="true" /> override
        <span class="tl-key tl-past-key" aria-hidden="true" /> past
      </figcaption>
      <details class="tl-list">
        <summary>Shifts as a list</summary>
        <div class="table-wrap">
          <table class="table">
            <thead>
              <tr>
                <th scope="col">Who</th>
                <th scope="col">From</th>
                <th scope="col">Until</th>
                <th scope="col">How</th>
              </tr>
            </thead>
            <tbody>
              {segments.slice(0, LIST_MAX).map((s) => (
                <tr key={`${s.start}-${s.account_id}`}>
                  <td class="wrap">{personName(p.people, s.account_id)}</td>
                  <td>{local(s.start)}</td>
                  <td>{s.end >= to ? "beyond two weeks" : local(s.end)}</td>
                  <td>{viaText(s.via)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
        {segments.length > LIST_MAX && <p class="subtle">The first {LIST_MAX} of {segments.length} stretches.</p>}
      </details>
    </figure>
  );
}

// ---- Overrides ----

// A datetime-local value of an instant in the browser's zone.
function inputTime(t: number): string {
  const d = new Date(t * 1000);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

// The instant of a datetime-local value read in the browser's zone; 0 for
// an empty or unreadable one, which the server refuses beside its field.
function inputInstant(text: string): number {
  if (text === "") return 0;
  const ms = new Date(text).getTime();
  return Number.isNaN(ms) ? 0 : Math.floor(ms / 1000);
}

function Overrides(p: {
  team: TeamContext;
  project: string;
  sid: string;
  load: Load<{ overrides: OverrideInfo[] }>;
  people: People | null;
  perms: string[];
  onChange: () => void;
}) {
  const mayTake = can(p.team.roles, R.takeOverride);
  const mayDrop = can(p.team.roles, R.dropOverride);
  // Without "oncall:write" in the project, overrides are for oneself only.
  const forAnyone = p.perms.includes("oncall:write");
  const me = useSession().info?.account.id ?? "";
  return (
    <Section title="Overrides" description="An override puts one person on call for a stretch of time, above every layer. The one created last wins where they overlap.">
      <Loaded load={p.load} what="overrides">
        {(data) =>
          data.overrides.length === 0 ? (
            <Empty>No current or coming overrides.{mayTake ? " Take one below to cover a shift." : ""}</Empty>
          ) : (
            <DataTable headers={["Who", "From", "Until", "Set by"]}>
              {data.overrides.map((o) => (
                <OverrideRow
                  key={o.id}
                  {...p}
                  o={o}
                  mayDrop={mayDrop && (forAnyone || o.account_id === me)}
                />
              ))}
            </DataTable>
          )
        }
      </Loaded>
      {mayTake && <TakeOverride {...p} forAnyone={forAnyone} />}
    </Section>
  );
}

function OverrideRow(p: { team: TeamContext; project: string; sid: string; o: OverrideInfo; people: People | null; mayDrop: boolean; onChange: () => void }) {
  const action = useAction(async () => {
    await dropOverride(p.team.tid, p.project, p.sid, p.o.id);
    p.onChange();
  });
  const name = personName(p.people, p.o.account_id);
  const at = (t: number) => new Date(t * 1000).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
  return (
    <tr>
      <td class="wrap">{name}</td>
      <td>{at(p.o.starts_at)}</td>
      <td>{at(p.o.ends_at)}</td>
      <td class="wrap">{p.o.created_by !== undefined ? personName(p.people, p.o.created_by) : "—"}</td>
      <td class="row-actions">
        {p.mayDrop && (
          <button type="button" class="small" disabled={action.busy} onClick={() => action.run()} aria-label={`Remove the override for ${name} from ${at(p.o.starts_at)}`}>
            {action.busy ? "Removing…" : "Remove"}
          </button>
        )}
        {action.error !== null && <span class="field-error">{action.error.message}</span>}
      </td>
    </tr>
  );
}

// The override form's words for the daemon's field errors.
const overrideWords: Wording = {
  sentences: {
    account_id: { required: "Choose who is on call." },
    starts_at: { gt: "Choose when the override starts." },
    ends_at: { gtfield: "Must be after the start.", gt: "Must be after the start." },
  },
};

// The schedule form's words for the sentences of a refused schedule.
const scheduleWords: Wording = {
  sentences: {
    "layers[].shift_minutes": { "*": "A shift lasts at least 1 minute and at most 3650 days (about 10 years)." },
    "layers[].rotation_start": { "*": "Enter when the first shift starts." },
  },
  names: { shift_minutes: "the shift length", rotation_start: "the first shift's start", start_minute: "the window's start", end_minute: "the window's end" },
};

function TakeOverride(p: { team: TeamContext; project: string; sid: string; people: People | null; forAnyone: boolean; onChange: () => void }) {
  const me = useSession().info?.account.id ?? "";
  // From the current minute, so the override covers now.
  const start = Math.floor(Date.now() / 60000) * 60;
  const [who, setWho] = useState("");
  const [from, setFrom] = useState(inputTime(start));
  const [until, setUntil] = useState(inputTime(start + 3600));
  const [done, setDone] = useState(false);
  const options = (p.people?.eligible ?? []).map((m) => ({ value: m.account_id, label: personName(p.people, m.account_id) }));
  if (p.forAnyone && !options.some((o) => o.value === me) && me !== "") options.unshift({ value: me, label: personName(p.people, me) });
  const account = p.forAnyone ? (who !== "" ? who : (options[0]?.value ?? me)) : me;
  const action = useAction(async () => {
    setDone(false);
    await takeOverride(p.team.tid, p.project, p.sid, {
      account_id: account,
      starts_at: inputInstant(from),
      ends_at: inputInstant(until),
    });
    setDone(true);
    p.onChange();
  }, overrideWords);
  return (
    <div class="oc-take">
      <h3>{p.forAnyone ? "Take an override" : "Take an override for yourself"}</h3>
      {done && <Notice kind="ok">Override saved.</Notice>}
      <Form action={action} onSubmit={() => action.run()} submit={p.forAnyone ? "Save override" : "Take it myself"} busyLabel="Saving…" name="New override">
        <div class="inline-form">
          {p.forAnyone ? (
            <Select label="Who is on call" name="account_id" value={account} onValue={setWho} options={options} error={action.fields.account_id} />
          ) : (
            <p class="oc-self">
              On call: <strong>{personName(p.people, me)}</strong>
              <span class="hint"> Your role takes overrides for yourself only.</span>
              {action.fields.account_id && <span class="field-error">{action.fields.account_id}</span>}
            </p>
          )}
          <Field label="From" name="starts_at" type="datetime-local" value={from} onValue={setFrom} error={action.fields.starts_at} />
          <Field label="Until" name="ends_at" type="datetime-local" value={until} onValue={setUntil} error={action.fields.ends_at} />
        </div>
      </Form>
    </div>
  );
}

// ---- Deleting ----

function DeleteSchedule(p: { team: TeamContext; project: string; s: ScheduleInfo }) {
  const action = useAction(async () => {
    await deleteSchedule(p.team.tid, p.project, p.s.id);
    navigate(schedulePath(p.team.tid, p.project));
  });
  const refs = action.error?.body?.rules;
  return (
    <Section title="Delete schedule" danger description="Its overrides go with it. A schedule that alert rules page cannot be deleted until they stop naming it.">
      <ConfirmDelete action={action} what="schedule" name={p.s.name}
        error={Array.isArray(refs) ? `Rules page this schedule: ${refs.filter((r) => typeof r === "string").join(", ")}. Change them first.` : undefined} />
    </Section>
  );
}

// ---- The editor ----

type Unit = "minutes" | "hours" | "days" | "weeks";
const UNIT_MINUTES: Record<Unit, number> = { minutes: 1, hours: 60, days: 1440, weeks: 10080 };

interface LayerDraft {
  key: number;
  name: string;
  participants: string[];
  start: string;
  // The start as an instant and how it read in the schedule's zone, so an
  // untouched start keeps its seconds, and reads anew when the zone changes.
  kept: { text: string; value: number } | null;
  count: string;
  unit: Unit;
  restricted: boolean;
  from: string;
  to: string;
  days: number[];
}

let layerKeys = 0;

function hhmm(minute: number): string {
  const m = Math.max(0, Math.min(minute, 1440)) % 1440;
  return `${String(Math.floor(m / 60)).padStart(2, "0")}:${String(m % 60).padStart(2, "0")}`;
}

function minuteOf(text: string): number {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text);
  return m === null ? -1 : Number(m[1]) * 60 + Number(m[2]);
}

function draftOf(l: Layer, zoneName: string): LayerDraft {
  const zone = zoneNamed(zoneName) ?? utc;
  const text = wallText(toLocal(zone, l.rotation_start));
  let unit: Unit = "minutes";
  for (const u of ["weeks", "days", "hours"] as Unit[]) {
    if (l.shift_minutes > 0 && l.shift_minutes % UNIT_MINUTES[u] === 0) {
      unit = u;
      break;
    }
  }
  const r = l.restriction;
  return {
    key: ++layerKeys,
    name: l.name ?? "",
    participants: [...l.participants],
    start: text,
    kept: { text, value: l.rotation_start },
    count: String(l.shift_minutes / UNIT_MINUTES[unit]),
    unit,
    restricted: r !== undefined && r !== null,
    from: hhmm(r?.start_minute ?? 540),
    to: hhmm(r?.end_minute ?? 1020),
    days: r?.days ?? [],
  };
}

function newDraft(zoneName: string, first: string): LayerDraft {
  // The hour now under way, so a new schedule has someone on call at once
  // (a start in the future leaves nobody on call until then).
  const zone = zoneNamed(zoneName) ?? utc;
  const hour = Math.floor(Date.now() / 3600000) * 3600;
  const text = wallText(toLocal(zone, hour));
  return {
    key: ++layerKeys,
    name: "",
    participants: first !== "" ? [first] : [],
    start: text,
    kept: { text, value: hour },
    count: "1",
    unit: "weeks",
    restricted: false,
    from: "09:00",
    to: "17:00",
    days: [1, 2, 3, 4, 5],
  };
}

function layerBody(d: LayerDraft, zoneName: string): { [key: string]: Json } {
  const zone = zoneNamed(zoneName) ?? utc;
  let start = 0;
  if (d.kept !== null && d.kept.text === d.start) start = d.kept.value;
  else {
    const wall = parseWall(d.start);
    if (wall !== null) start = resolveWall(zone, wall);
  }
  const count = Number(d.count);
  const body: { [key: string]: Json } = {
    name: d.name.trim(),
    participants: d.participants,
    rotation_start: start,
    shift_minutes: Number.isFinite(count) ? Math.round(count * UNIT_MINUTES[d.unit]) : 0,
  };
  if (d.restricted) {
    const from = minuteOf(d.from);
    const to = minuteOf(d.to);
    body.restriction = { start_minute: from, end_minute: to === 0 && from > 0 ? 1440 : to, days: [...d.days].sort((a, b) => a - b) };
  }
  return body;
}

function ScheduleEditor(p: {
  team: TeamContext;
  project: string;
  people: People | null;
  initial?: ScheduleInfo;
  onSaved: (s: ScheduleInfo) => void;
  onCancel?: () => void;
}) {
  const init = p.initial;
  const me = useSession().info?.account.id ?? "";
  const [name, setName] = useState(init?.name ?? "");
  const [zone, setZone] = useState(init !== undefined ? (init.timezone ?? "") || "UTC" : browserZoneName());
  const [layers, setLayers] = useState<LayerDraft[]>(() =>
    init !== undefined ? (init.layers ?? []).map((l) => draftOf(l, init.timezone ?? "")) : [newDraft(browserZoneName(), me)],
  );
  const action = useAction(async () => {
    const body = { name: name.trim(), timezone: zone.trim() === "UTC" ? "" : zone.trim(), layers: layers.map((l) => layerBody(l, zone.trim())) };
    try {
      const saved =
        init === undefined
          ? await createSchedule(p.team.tid, p.project, body)
          : await updateSchedule(p.team.tid, p.project, init.id, body);
      p.onSaved(saved);
    } catch (e) {
      if (e instanceof ApiError && e.status === 422 && Array.isArray(e.body?.errors)) {
        const sentences = (e.body?.errors as Json[]).filter((x): x is string => typeof x === "string");
        const { fields, rest } = scheduleFieldErrors(sentences, layers, (id) => personName(p.people, id));
        const message =
          rest.length > 0
            ? rest.map((r) => r[0].toUpperCase() + r.slice(1) + ".").join(" ")
            : "Check the marked fields.";
        throw new ApiError(e.kind, e.status, message, fields, e.retryAfter, e.body);
      }
      if (e instanceof ApiError && e.body !== null && Array.isArray(e.body.rules)) {
        const rules = (e.body.rules as Json[]).filter((x): x is string => typeof x === "string").join(", ");
        throw new ApiError(e.kind, e.status, `Alert rules page this schedule by its name (${rules}), so it cannot be renamed. Change the rules first.`, { name: "Rules page this schedule by this name." }, null, e.body);
      }
      if (e instanceof ApiError && e.status === 409) throw new ApiError(e.kind, e.status, e.message, { name: e.message }, null, e.body);
      throw e;
    }
  }, scheduleWords);
  // A start left as it was is an instant: a new zone shows it in that
  // zone's wall time instead of moving it to the same wall time there.
  const changeZone = (next: string) => {
    setZone(next);
    const z = zoneNamed(next.trim() === "" ? "UTC" : next.trim());
    if (z === null) return;
    setLayers((ls) =>
      ls.map((l) => {
        if (l.kept === null || l.kept.text !== l.start) return l;
        const text = wallText(toLocal(z, l.kept.value));
        return { ...l, start: text, kept: { text, value: l.kept.value } };
      }),
    );
  };
  const setLayer = (i: number, d: Partial<LayerDraft>) => setLayers(layers.map((l, j) => (j === i ? { ...l, ...d } : l)));
  const move = (i: number, by: number) => {
    const next = [...layers];
    const [l] = next.splice(i, 1);
    next.splice(i + by, 0, l);
    setLayers(next);
  };
  return (
    <Form action={action} onSubmit={() => action.run()} submit={init === undefined ? "Create schedule" : "Save schedule"} busyLabel="Saving…" name="Schedule"
      extra={p.onCancel !== undefined && <button type="button" onClick={p.onCancel}>Cancel</button>}>
      <div class="inline-form">
        <Field label="Name" name="name" value={name} onValue={setName} required maxLength={200} error={action.fields.name}
          hint="Alert rules page the schedule by this name." />
        <ZoneField name="timezone" value={zone} onValue={changeZone} error={action.fields.timezone}
          hint="Shifts hand over and daily windows open by this zone's clock." />
      </div>
      <p class="subtle">Layers, bottom first: a later layer covers the ones before it whenever it has someone on call.</p>
      {layers.map((l, i) => (
        <LayerEditor key={l.key} index={i} count={layers.length} d={l} people={p.people} fields={action.fields}
          onChange={(d) => setLayer(i, d)} onRemove={() => setLayers(layers.filter((_, j) => j !== i))} onMove={(by) => move(i, by)} />
      ))}
      <div>
        <button type="button" onClick={() => setLayers([...layers, newDraft(zone.trim(), "")])}>
          Add a layer
        </button>
      </div>
    </Form>
  );
}

function LayerEditor(p: {
  index: number;
  count: number;
  d: LayerDraft;
  people: People | null;
  fields: Record<string, string>;
  onChange: (d: Partial<LayerDraft>) => void;
  onRemove: () => void;
  onMove: (by: number) => void;
}) {
  const { d, index } = p;
  const base = `layers[${index}]`;
  const label = d.name.trim() !== "" ? d.name.trim() : `layer ${index + 1}`;
  const [adding, setAdding] = useState("");
  const candidates = (p.people?.eligible ?? []).filter((m) => !d.participants.includes(m.account_id));
  useEffect(() => {
    if (adding !== "" && !candidates.some((m) => m.account_id === adding)) setAdding("");
  }, [candidates.length]);
  const pick = adding !== "" ? adding : (candidates[0]?.account_id ?? "");
  const moveParticipant = (i: number, by: number) => {
    const next = [...d.participants];
    const [x] = next.splice(i, 1);
    next.splice(i + by, 0, x);
    p.onChange({ participants: next });
  };
  const partErr = p.fields[`${base}.participants`];
  return (
    <fieldset class="oc-layer" aria-label={`Layer ${index + 1}`}>
      <legend class="wrap">
        Layer {index + 1}
        {d.name.trim() !== "" ? `: ${d.name.trim()}` : ""}
      </legend>
      <div class="inline-form">
        <Field label="Layer name" name={`${base}.name`} value={d.name} onValue={(v) => p.onChange({ name: v })} maxLength={200}
          error={p.fields[`${base}.name`]} hint={`Shown as "${label}" when it pages someone.`} />
      </div>
      <div class={partErr ? "field invalid oc-participants" : "field oc-participants"}>
        <span class="oc-label" id={`oc-part-${d.key}`}>
          Rotation order
        </span>
        {d.participants.length === 0 ? (
          <p class="muted">Nobody yet: add the people who take turns.</p>
        ) : (
          <ol aria-labelledby={`oc-part-${d.key}`}>
            {d.participants.map((id, i) => {
              const who = personName(p.people, id);
              return (
                <li key={id}>
                  <span class="wrap">{who}</span>
                  <span class="oc-li-actions">
                    <button type="button" class="small" disabled={i === 0} onClick={() => moveParticipant(i, -1)} aria-label={`Move ${who} earlier`}>
                      ↑
                    </button>
                    <button type="button" class="small" disabled={i === d.participants.length - 1} onClick={() => moveParticipant(i, 1)} aria-label={`Move ${who} later`}>
                      ↓
                    </button>
                    <button type="button" class="small" onClick={() => p.onChange({ participants: d.participants.filter((x) => x !== id) })} aria-label={`Remove ${who} from layer ${index + 1}`}>
                      Remove
                    </button>
                  </span>
                </li>
              );
            })}
          </ol>
        )}
        {partErr && <p class="field-error">{partErr}</p>}
        {candidates.length > 0 ? (
          <div class="inline-form">
            <Select label={`Add to layer ${index + 1}`} name={`${base}.add`} value={pick} onValue={setAdding}
              options={candidates.map((m) => ({ value: m.account_id, label: personName(p.people, m.account_id) }))} />
            <button type="button" onClick={() => pick !== "" && p.onChange({ participants: [...d.participants, pick] })}>
              Add
            </button>
          </div>
        ) : (
          p.people !== null && <p class="hint">Every member who can be on call is in this layer. Viewers cannot be on call.</p>
        )}
      </div>
      <div class="inline-form">
        <Field label="Rotation starts" name={`${base}.rotation_start`} type="datetime-local" value={d.start} onValue={(v) => p.onChange({ start: v })}
          error={p.fields[`${base}.rotation_start`]} hint="The first person's first shift begins here, in the schedule's zone." />
        <Field label="Shift length" name={`${base}.shift_minutes`} type="number" value={d.count} onValue={(v) => p.onChange({ count: v })}
          error={p.fields[`${base}.shift_minutes`]} />
        <Select label="Unit" name={`${base}.unit`} value={d.unit} onValue={(v) => p.onChange({ unit: v as Unit })}
          options={(["minutes", "hours", "days", "weeks"] as Unit[]).map((u) => ({ value: u, label: u }))} />
      </div>
      <Checkbox label="Only during a daily window" name={`${base}.restricted`} checked={d.restricted} onChecked={(v) => p.onChange({ restricted: v })} />
      {d.restricted && (
        <div class={p.fields[`${base}.restriction`] ? "oc-window invalid" : "oc-window"}>
          <div class="inline-form">
            <Field label="Window opens" name={`${base}.from`} type="time" value={d.from} onValue={(v) => p.onChange({ from: v })} />
            <Field label="Window closes" name={`${base}.to`} type="time" value={d.to} onValue={(v) => p.onChange({ to: v })}
              hint="At or before the opening time, the window runs past midnight." />
          </div>
          <fieldset class="oc-days">
            <legend>On these days (none: every day)</legend>
            {DAYS.map((name, day) => (
              <Checkbox key={name} label={name} name={`${base}.day${day}`} checked={d.days.includes(day)}
                onChecked={(on) => p.onChange({ days: on ? [...d.days, day] : d.days.filter((x) => x !== day) })} />
            ))}
          </fieldset>
          {p.fields[`${base}.restriction`] && <p class="field-error">{p.fields[`${base}.restriction`]}</p>}
        </div>
      )}
      <div class="actions">
        <button type="button" class="small" disabled={index === 0} onClick={() => p.onMove(-1)}>
          Move down the stack
        </button>
        <button type="button" class="small" disabled={index === p.count - 1} onClick={() => p.onMove(1)}>
          Move up the stack
        </button>
        <button type="button" class="small" onClick={p.onRemove}>
          Remove layer {index + 1}
        </button>
      </div>
    </fieldset>
  );
}
