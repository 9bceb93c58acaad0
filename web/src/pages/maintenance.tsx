// Maintenance: a project's planned windows, one-off or repeating, with
// their coming occurrences; the editor shows the occurrences the daemon
// would give the window as the person types, and the window's page edits
// or deletes it.
import { useEffect, useRef, useState } from "preact/hooks";
import { ApiError, seg, type Json } from "../api";
import { listStatusPages, STATUS_PAGE_ROUTES, type StatusPage } from "../status_page_api";
import { browserZoneName, toLocal, utc, wallText, zoneNamed } from "../oncall_timeline";
import { ConfirmDelete } from "../confirm";
import { wordFields, type Wording } from "../wording";
import { ZoneField } from "../zone_field";
import {
  createWindow,
  deleteWindow,
  getWindow,
  listWindows,
  MAINTENANCE_ROUTES as R,
  previewWindow,
  updateWindow,
  windowOccurrences,
  type MaintenanceWindow,
  type Occurrence,
  type WindowScope,
} from "../maintenance_api";
import { can } from "../perms";
import type { Project } from "../project_api";
import { chooseProject, ProjectPicker, useProjects, useRememberProject } from "../projects";
import { navigate, useLocation } from "../router";
import { teamPath } from "../session";
import { Checkbox, DataTable, Empty, Field, Form, Link, Loaded, Notice, Page, Section, Select, StateWord, TextArea, useAction, useLoad } from "../ui";
import { unixISO } from "../unix_time";
import type { TeamContext } from "./teams";
import "./maintenance.css";

function pagePath(tid: string, project: string, sub = ""): string {
  return `${teamPath(tid, "maintenance")}${sub !== "" ? `/${seg(sub)}` : ""}?project=${encodeURIComponent(project)}`;
}

// "Tue 15 Dec 2026, 02:00" of an instant read in the window's zone.
function inZone(timezone: string, t: number): string {
  const zone = zoneNamed(timezone) ?? utc;
  return new Date(toLocal(zone, t) * 1000).toLocaleString(undefined, {
    timeZone: "UTC",
    weekday: "short",
    day: "numeric",
    month: "short",
    year: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}

function clock(timezone: string, t: number): string {
  const zone = zoneNamed(timezone) ?? utc;
  return new Date(toLocal(zone, t) * 1000).toLocaleTimeString(undefined, { timeZone: "UTC", hour: "2-digit", minute: "2-digit" });
}

function durationText(minutes: number): string {
  if (minutes % 1440 === 0) return `${minutes / 1440} day${minutes === 1440 ? "" : "s"}`;
  if (minutes % 60 === 0) return `${minutes / 60} h`;
  if (minutes > 60) return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
  return `${minutes} min`;
}

// One occurrence as "Tue 15 Dec 2026, 02:00 to 04:00", in the window's zone,
// with the viewer's own reading on hover.
function OccurrenceText(p: { timezone: string; o: Occurrence }) {
  const sameDay = wallText(toLocal(zoneNamed(p.timezone) ?? utc, p.o.start)).slice(0, 10) === wallText(toLocal(zoneNamed(p.timezone) ?? utc, p.o.end - 1)).slice(0, 10);
  const mine = `${new Date(p.o.start * 1000).toLocaleString()} to ${new Date(p.o.end * 1000).toLocaleString()} in your zone`;
  return (
    <time dateTime={unixISO(p.o.start) ?? undefined} title={mine} data-start={p.o.start}>
      {inZone(p.timezone, p.o.start)} to {sameDay ? clock(p.timezone, p.o.end) : inZone(p.timezone, p.o.end)}
    </time>
  );
}

const DAY_CODES = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"];
const DAY_NAMES: Record<string, string> = { MO: "Mon", TU: "Tue", WE: "Wed", TH: "Thu", FR: "Fri", SA: "Sat", SU: "Sun" };

// A rule in words when it is one the editor builds, else the rule itself.
function ruleText(rrule: string): string {
  const r = parseRepeat(rrule);
  if (r.kind === "daily") return "every day";
  if (r.kind === "monthly") return "every month";
  if (r.kind === "weekly") return r.days.length === 0 ? "every week" : `every week on ${r.days.map((d) => DAY_NAMES[d]).join(", ")}`;
  return rrule;
}

function scheduleText(w: MaintenanceWindow): string {
  if (w.rrule !== undefined && w.rrule !== "") {
    return `From ${w.starts_at.replace("T", " ")}, ${ruleText(w.rrule)}, ${durationText(w.duration_minutes ?? 0)} each (${w.timezone})`;
  }
  return `${w.starts_at.replace("T", " ")} to ${(w.ends_at ?? "").replace("T", " ")} (${w.timezone})`;
}

function scopeText(s: WindowScope): string {
  if (s.project) return "The whole project";
  const parts: string[] = [];
  if (s.checks.length > 0) parts.push(`checks ${s.checks.join(", ")}`);
  if (s.sources.length > 0) parts.push(`sources ${s.sources.join(", ")}`);
  if (s.rules.length > 0) parts.push(`rules ${s.rules.join(", ")}`);
  return parts.length > 0 ? `Only ${parts.join("; ")}` : "Nothing (its targets were deleted)";
}

function WindowState(p: { w: MaintenanceWindow }) {
  if (p.w.active) return <StateWord state="late" label="in maintenance" />;
  if (p.w.next_occurrences.length > 0) return <StateWord state="new" label="scheduled" />;
  return <StateWord state="off" label="nothing ahead" />;
}

export function MaintenancePage(p: { team: TeamContext; sub?: string }) {
  const { query } = useLocation();
  const projects = useProjects(p.team.tid);
  return (
    <Page title="Maintenance" lead="Planned windows during which alerts of a project, or of some of its checks, sources and rules, do not page anyone.">
      <div class="mw">
        <Loaded load={projects} what="projects">
          {(list) => {
            if (list.length === 0) {
              return (
                <Empty>
                  Maintenance windows belong to a project, and this team has none yet.{" "}
                  <Link href={teamPath(p.team.tid, "projects")}>Create a project</Link> first.
                </Empty>
              );
            }
            const project = chooseProject(p.team.tid, list, query.get("project"));
            return <ProjectArea team={p.team} sub={p.sub} projects={list} project={project} />;
          }}
        </Loaded>
      </div>
    </Page>
  );
}

function ProjectArea(p: { team: TeamContext; sub?: string; projects: Project[]; project: string }) {
  const { team, project } = p;
  useRememberProject(team.tid, project);
  return (
    <>
      <div class="toolbar">
        <ProjectPicker projects={p.projects} value={project} onValue={(v) => navigate(pagePath(team.tid, v))} />
        {p.sub !== undefined && (
          <Link href={pagePath(team.tid, project)} class="button">
            All windows
          </Link>
        )}
      </div>
      {p.sub === undefined ? (
        <WindowList team={team} project={project} />
      ) : p.sub === "new" ? (
        can(team.roles, R.create) ? (
          <Section title="New maintenance window">
            <WindowEditor team={team} project={project} onSaved={() => navigate(pagePath(team.tid, project))} />
          </Section>
        ) : (
          <Notice kind="info">Your role cannot plan maintenance here. A member, admin or owner can.</Notice>
        )
      ) : (
        <WindowDetail key={`${project}/${p.sub}`} team={team} project={project} wid={p.sub} />
      )}
    </>
  );
}

function WindowList(p: { team: TeamContext; project: string }) {
  const load = useLoad(() => listWindows(p.team.tid, p.project), [p.team.tid, p.project]);
  const mayCreate = can(p.team.roles, R.create);
  const mayEdit = can(p.team.roles, R.update);
  return (
    <Section title="Windows">
      {mayCreate && (
        <div class="actions mw-head-actions">
          <Link href={pagePath(p.team.tid, p.project, "new")} class="button primary">
            Plan maintenance
          </Link>
        </div>
      )}
      <Loaded load={load} what="maintenance windows">
        {(data) =>
          data.length === 0 ? (
            <Empty>
              No maintenance planned in {p.project}.{" "}
              {mayCreate ? "Plan a window before an upgrade so its alerts do not page anyone." : "A member, admin or owner can plan one."}
            </Empty>
          ) : (
            <DataTable headers={["Window", "When", "State", "Next occurrences"]}>
              {data.map((w) => (
                <WindowRow key={w.id} team={p.team} project={p.project} w={w} mayEdit={mayEdit} />
              ))}
            </DataTable>
          )
        }
      </Loaded>
    </Section>
  );
}

function useOccurrences(tid: string, project: string, wid: string, count: number, deps: unknown[] = []) {
  return useLoad(
    () => windowOccurrences(tid, project, wid, count),
    [tid, project, wid, count, ...deps],
  );
}

function WindowRow(p: { team: TeamContext; project: string; w: MaintenanceWindow; mayEdit: boolean }) {
  const occ = useOccurrences(p.team.tid, p.project, p.w.id, 3);
  const href = pagePath(p.team.tid, p.project, p.w.id);
  return (
    <tr data-window={p.w.id}>
      <td class="wrap">
        <Link href={href}>{p.w.name}</Link>
        {p.w.description !== "" && <div class="subtle wrap">{p.w.description}</div>}
      </td>
      <td class="wrap mw-when">{scheduleText(p.w)}</td>
      <td>
        <WindowState w={p.w} />
      </td>
      <td class="mw-occ">
        {occ.data === null ? (
          occ.error !== null ? (
            <span class="field-error">{occ.error.message}</span>
          ) : (
            <span class="muted">…</span>
          )
        ) : occ.data.length === 0 ? (
          <span class="muted">None</span>
        ) : (
          <ul class="mw-occ-list">
            {occ.data.map((o) => (
              <li key={o.start}>
                <OccurrenceText timezone={p.w.timezone} o={o} />
              </li>
            ))}
          </ul>
        )}
      </td>
      <td class="row-actions">
        <Link href={href} class="button small">
          {p.mayEdit ? "Edit" : "Open"}
        </Link>
      </td>
    </tr>
  );
}

function WindowDetail(p: { team: TeamContext; project: string; wid: string }) {
  const { team, project, wid } = p;
  const [version, setVersion] = useState(0);
  const [saved, setSaved] = useState(false);
  const load = useLoad(() => getWindow(team.tid, project, wid), [team.tid, project, wid, version]);
  const occ = useOccurrences(team.tid, project, wid, 10, [version]);
  const mayEdit = can(team.roles, R.update);
  return (
    <Loaded load={load} what="the window">
      {(w) => (
        <>
          <Section title={w.name}>
            <dl class="kv">
              <dt>State</dt>
              <dd>
                <WindowState w={w} />
              </dd>
              <dt>When</dt>
              <dd>{scheduleText(w)}</dd>
              {w.exdates.length > 0 && (
                <>
                  <dt>Skipped</dt>
                  <dd>{w.exdates.map((d) => d.replace("T", " ")).join(", ")}</dd>
                </>
              )}
              <dt>Covers</dt>
              <dd>{scopeText(w.scope)}</dd>
              <dt>Status pages</dt>
              <dd data-status-pages>{w.status_page ? <ShownOn team={team} ids={w.components} /> : "not shown"}</dd>
              {w.description !== "" && (
                <>
                  <dt>Description</dt>
                  <dd class="wrap">{w.description}</dd>
                </>
              )}
            </dl>
            <h3 class="mw-sub">Next occurrences</h3>
            <Loaded load={occ} what="occurrences">
              {(data) =>
                data.length === 0 ? (
                  <p class="muted">Nothing ahead.</p>
                ) : (
                  <ol class="mw-occ-list" aria-label="Next occurrences">
                    {data.map((o) => (
                      <li key={o.start}>
                        <OccurrenceText timezone={w.timezone} o={o} />
                      </li>
                    ))}
                  </ol>
                )
              }
            </Loaded>
          </Section>
          {mayEdit && (
            <Section title="Edit window">
              {saved && <Notice kind="ok">Window saved. Its past stays as it was; the change holds from now.</Notice>}
              <WindowEditor
                key={w.updated_at}
                team={team}
                project={project}
                initial={w}
                onSaved={() => {
                  setSaved(true);
                  setVersion((v) => v + 1);
                }}
              />
            </Section>
          )}
          {can(team.roles, R.remove) && <DeleteWindow team={team} project={project} w={w} />}
        </>
      )}
    </Loaded>
  );
}

function ShownOn(p: { team: TeamContext; ids: string[] }) {
  const pages = useStatusPages(p.team);
  const names = new Map((pages.data ?? []).flatMap((pg) => pg.components.map((c) => [c.id, `${pg.title}: ${componentLabel(c)}`] as const)));
  return <>{p.ids.map((id) => names.get(id) ?? id).join(", ")}</>;
}

function DeleteWindow(p: { team: TeamContext; project: string; w: MaintenanceWindow }) {
  const action = useAction(async () => {
    await deleteWindow(p.team.tid, p.project, p.w.id);
    navigate(pagePath(p.team.tid, p.project));
  });
  return (
    <Section title="Delete window" danger description={p.w.active ? "It is running now: deleting it ends the maintenance at once." : "Coming occurrences are cancelled; past ones stay in the history."}>
      <ConfirmDelete action={action} what="window" name={p.w.name} />
    </Section>
  );
}

// ---- The editor ----

type RepeatKind = "daily" | "weekly" | "monthly" | "custom";

export function parseRepeat(rrule: string): { kind: RepeatKind; days: string[] } {
  const text = rrule.trim().replace(/^RRULE:/, "").toUpperCase();
  if (text === "FREQ=DAILY") return { kind: "daily", days: [] };
  if (text === "FREQ=MONTHLY") return { kind: "monthly", days: [] };
  const weekly = /^FREQ=WEEKLY(?:;BYDAY=((?:MO|TU|WE|TH|FR|SA|SU)(?:,(?:MO|TU|WE|TH|FR|SA|SU))*))?$/.exec(text);
  if (weekly !== null) return { kind: "weekly", days: weekly[1] !== undefined ? weekly[1].split(",") : [] };
  return { kind: "custom", days: [] };
}

function buildRule(kind: RepeatKind, days: string[], custom: string): string {
  if (kind === "daily") return "FREQ=DAILY";
  if (kind === "monthly") return "FREQ=MONTHLY";
  if (kind === "weekly") {
    const chosen = DAY_CODES.filter((d) => days.includes(d));
    return chosen.length > 0 ? `FREQ=WEEKLY;BYDAY=${chosen.join(",")}` : "FREQ=WEEKLY";
  }
  return custom;
}

function lines(text: string): string[] {
  return text
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "");
}

// The first field error among those whose path starts with `prefix`, for a
// list edited as one text box ("exdates[3]" shows beside the exdates box).
function listError(fields: Record<string, string>, prefix: string, values: string[]): string | undefined {
  if (fields[prefix] !== undefined) return fields[prefix];
  for (const [path, msg] of Object.entries(fields)) {
    const m = path.startsWith(`${prefix}[`) ? /\[(\d+)\]$/.exec(path) : null;
    if (m !== null) {
      const v = values[Number(m[1])];
      return v !== undefined ? `${v}: ${msg}` : msg;
    }
  }
  return undefined;
}

function nextHourText(zoneName: string, plusHours = 0): string {
  const zone = zoneNamed(zoneName) ?? utc;
  const hour = Math.ceil(Date.now() / 3600000) * 3600 + plusHours * 3600;
  return wallText(toLocal(zone, hour));
}

// The window editor's words for the daemon's field errors: its sentences
// are good English but name the API's keys.
const windowWords: Wording = {
  sentences: {
    timezone: { required: "Choose the window's time zone." },
    name: { required: "Give the window a name." },
  },
  names: {
    starts_at: "the start",
    ends_at: "the end",
    duration_minutes: "the length",
    rrule: "the repeat rule",
    exdates: "the skipped occurrences",
    timezone: "the time zone",
  },
};

// The team's status pages, for picking the components a window is shown
// on; empty when the caller may not read them.
function useStatusPages(team: TeamContext) {
  const allowed = can(team.roles, STATUS_PAGE_ROUTES.list);
  return useLoad(
    async () => (allowed ? await listStatusPages(team.tid) : []),
    [team.tid, allowed],
  );
}

// A window may be shown on a component that stands for its project: one
// bound to the project, or, for a member who sees every project, one bound
// to nothing.
function pickable(team: TeamContext, project: string, c: StatusPage["components"][number]): boolean {
  if (c.bindings.length === 0) return team.roles.projects === null;
  return c.bindings.some((b) => b.project === project);
}

function componentLabel(c: { group: string; name: string }): string {
  return c.group !== "" ? `${c.group} · ${c.name}` : c.name;
}

function ComponentPicker(p: {
  team: TeamContext;
  project: string;
  pages: StatusPage[];
  picked: string[];
  onPicked: (ids: string[]) => void;
  fields: Record<string, string>;
}) {
  const errors = Object.entries(p.fields)
    .filter(([k]) => k === "components" || k.startsWith("components["))
    .map(([, v]) => v);
  const shown = p.pages.map((pg) => ({ pg, comps: pg.components.filter((c) => pickable(p.team, p.project, c) || p.picked.includes(c.id)) }));
  return (
    <div class="mw-components">
      {shown.every((s) => s.comps.length === 0) && (
        <p class="muted">
          No status page component stands for {p.project}: bind one to its rules or checks on a{" "}
          <Link href={teamPath(p.team.tid, "status-pages")}>status page</Link> first.
        </p>
      )}
      {shown
        .filter((s) => s.comps.length > 0)
        .map(({ pg, comps }) => (
          <fieldset key={pg.id} class="components-pick">
            <legend>{pg.title}</legend>
            {comps.map((c) => (
              <Checkbox
                key={c.id}
                label={componentLabel(c)}
                name={`component-${c.id}`}
                checked={p.picked.includes(c.id)}
                onChecked={(on) => p.onPicked(on ? [...p.picked, c.id] : p.picked.filter((x) => x !== c.id))}
              />
            ))}
          </fieldset>
        ))}
      {errors.map((e) => (
        <p class="field-error" key={e}>
          {e}
        </p>
      ))}
    </div>
  );
}

function WindowEditor(p: { team: TeamContext; project: string; initial?: MaintenanceWindow; onSaved: (w: MaintenanceWindow) => void }) {
  const init = p.initial;
  const startZone = init?.timezone ?? browserZoneName();
  const repeat = parseRepeat(init?.rrule ?? "");
  const initMinutes = init?.duration_minutes ?? 120;
  const [name, setName] = useState(init?.name ?? "");
  const [description, setDescription] = useState(init?.description ?? "");
  const [timezone, setTimezone] = useState(startZone);
  const [recurring, setRecurring] = useState(init !== undefined && (init.rrule ?? "") !== "");
  const [startsAt, setStartsAt] = useState(init?.starts_at ?? nextHourText(startZone, 24));
  const [endsAt, setEndsAt] = useState(init?.ends_at ?? nextHourText(startZone, 26));
  const [duration, setDuration] = useState(String(initMinutes % 60 === 0 ? initMinutes / 60 : initMinutes));
  const [durationUnit, setDurationUnit] = useState(initMinutes % 60 === 0 ? "hours" : "minutes");
  const [kind, setKind] = useState<RepeatKind>(init?.rrule ? repeat.kind : "weekly");
  const [days, setDays] = useState<string[]>(repeat.days);
  const [custom, setCustom] = useState(repeat.kind === "custom" ? (init?.rrule ?? "") : "");
  const [exdates, setExdates] = useState((init?.exdates ?? []).join("\n"));
  const [wholeProject, setWholeProject] = useState(init?.scope.project ?? true);
  const [checks, setChecks] = useState((init?.scope.checks ?? []).join("\n"));
  const [sources, setSources] = useState((init?.scope.sources ?? []).join("\n"));
  const [rules, setRules] = useState((init?.scope.rules ?? []).join("\n"));
  const [onPages, setOnPages] = useState(init?.status_page ?? false);
  const [components, setComponents] = useState<string[]>(init?.components ?? []);
  const pages = useStatusPages(p.team);

  const rrule = recurring ? buildRule(kind, days, custom) : "";
  const body = (forPreview: boolean): { [key: string]: Json } => {
    const out: { [key: string]: Json } = {
      name: forPreview && name.trim() === "" ? "preview" : name.trim(),
      description,
      timezone: timezone.trim(),
      starts_at: startsAt,
      scope: {
        project: wholeProject,
        checks: wholeProject ? [] : lines(checks),
        sources: wholeProject ? [] : lines(sources),
        rules: wholeProject ? [] : lines(rules),
      },
      status_page: onPages,
      components: onPages ? components : [],
    };
    if (recurring) {
      const n = Number(duration);
      out.duration_minutes = Number.isFinite(n) ? Math.round(n * (durationUnit === "hours" ? 60 : 1)) : 0;
      out.rrule = rrule;
      out.exdates = lines(exdates);
    } else {
      out.ends_at = endsAt;
    }
    return out;
  };

  // The preview follows the typing, half a second after it stops. Each
  // answer belongs to the form as it was sent (`input`): an answer to an
  // older version is dropped, and what the preview said about the fields
  // counts only while the form still reads as it did then, so an error of
  // a value already corrected never shows beside it.
  const [preview, setPreview] = useState<{ input: string; occurrences: Occurrence[] | null; error: ApiError | null }>({
    input: "",
    occurrences: null,
    error: null,
  });
  const asked = useRef(0);
  const previewBody = JSON.stringify(body(true));
  useEffect(() => {
    const n = ++asked.current;
    const timer = setTimeout(() => {
      previewWindow(p.team.tid, p.project, JSON.parse(previewBody), 5)
        .then(
          (occurrences) => n === asked.current && setPreview({ input: previewBody, occurrences, error: null }),
          (e: unknown) =>
            n === asked.current &&
            setPreview({ input: previewBody, occurrences: null, error: e instanceof ApiError ? e : new ApiError("server", 0, String(e)) }),
        );
    }, 500);
    return () => clearTimeout(timer);
  }, [previewBody, p.team.tid, p.project]);
  const previewCurrent = preview.input === previewBody;

  const action = useAction(async () => {
    const saved =
      init === undefined
        ? await createWindow(p.team.tid, p.project, body(false))
        : await updateWindow(p.team.tid, p.project, init.id, body(false));
    p.onSaved(saved);
  }, windowWords);
  // What the last save said about a field wins over what the preview said.
  const previewFields = previewCurrent ? wordFields(preview.error, windowWords) : {};
  const fields: Record<string, string> = { ...previewFields, ...action.fields };
  const mayPreview = can(p.team.roles, R.preview);
  const skip = (o: Occurrence) => {
    const text = wallText(toLocal(zoneNamed(timezone.trim()) ?? utc, o.start));
    if (!lines(exdates).includes(text)) setExdates(lines(exdates).concat(text).join("\n"));
  };

  return (
    <div class="mw-editor">
      <Form action={action} onSubmit={() => action.run()} submit={init === undefined ? "Plan window" : "Save window"} busyLabel="Saving…" name="Maintenance window">
        <div class="inline-form">
          <Field label="Name" name="name" value={name} onValue={setName} required maxLength={200} error={fields.name} />
          <ZoneField name="timezone" value={timezone} onValue={setTimezone} error={fields.timezone} />
        </div>
        <TextArea label="Description" name="description" value={description} onValue={setDescription} rows={2} error={fields.description} />
        <fieldset class="mw-kind">
          <legend>How often</legend>
          <label class="check">
            <input type="radio" name="kind" checked={!recurring} onChange={() => setRecurring(false)} />
            <span>Once</span>
          </label>
          <label class="check">
            <input type="radio" name="kind" checked={recurring} onChange={() => setRecurring(true)} />
            <span>Repeating</span>
          </label>
        </fieldset>
        <div class="inline-form">
          <Field label={recurring ? "First start" : "Starts"} name="starts_at" type="datetime-local" value={startsAt} onValue={setStartsAt}
            error={fields.starts_at} hint="Local time in the window's zone." />
          {!recurring && <Field label="Ends" name="ends_at" type="datetime-local" value={endsAt} onValue={setEndsAt} error={fields.ends_at} />}
          {recurring && (
            <>
              <Field label="Each lasts" name="duration_minutes" type="number" value={duration} onValue={setDuration} error={fields.duration_minutes} />
              <Select label="Unit" name="duration_unit" value={durationUnit} onValue={setDurationUnit}
                options={[{ value: "minutes", label: "minutes" }, { value: "hours", label: "hours" }]} />
            </>
          )}
        </div>
        {recurring && (
          <>
            <div class="inline-form">
              <Select label="Repeats" name="repeat" value={kind} onValue={(v) => setKind(v as RepeatKind)}
                error={kind !== "custom" ? fields.rrule : undefined}
                options={[
                  { value: "daily", label: "Every day" },
                  { value: "weekly", label: "Every week" },
                  { value: "monthly", label: "Every month, on the start's day" },
                  { value: "custom", label: "Custom rule (RRULE)" },
                ]} />
              {kind === "custom" && (
                <Field label="Rule" name="rrule" value={custom} onValue={setCustom} error={fields.rrule} placeholder="FREQ=WEEKLY;INTERVAL=2;BYDAY=SA"
                  hint="An RFC 5545 RRULE, from HOURLY to YEARLY; UNTIL or COUNT end it." />
              )}
            </div>
            {kind === "weekly" && (
              <fieldset class="mw-days">
                <legend>On (none: the start's weekday)</legend>
                {DAY_CODES.map((d) => (
                  <Checkbox key={d} label={DAY_NAMES[d]} name={`day_${d}`} checked={days.includes(d)}
                    onChecked={(on) => setDays(on ? [...days, d] : days.filter((x) => x !== d))} />
                ))}
              </fieldset>
            )}
            <TextArea label="Skip these occurrences" name="exdates" value={exdates} onValue={setExdates} rows={2}
              error={listError(fields, "exdates", lines(exdates))} hint="One local start a line, as YYYY-MM-DDTHH:MM; or press Skip beside an occurrence below." />
          </>
        )}
        <fieldset class="mw-scope">
          <legend>Covers</legend>
          <label class="check">
            <input type="radio" name="scope" checked={wholeProject} onChange={() => setWholeProject(true)} />
            <span>The whole project</span>
          </label>
          <label class="check">
            <input type="radio" name="scope" checked={!wholeProject} onChange={() => setWholeProject(false)} />
            <span>Only some checks, sources or rules</span>
          </label>
          {fields.scope && <p class="field-error">{fields.scope}</p>}
          {!wholeProject && (
            <div class="mw-scope-lists">
              <TextArea label="Checks" name="scope.checks" value={checks} onValue={setChecks} rows={2} hint="One name a line."
                error={listError(fields, "scope.checks", lines(checks))} />
              <TextArea label="Sources" name="scope.sources" value={sources} onValue={setSources} rows={2} hint="One name a line."
                error={listError(fields, "scope.sources", lines(sources))} />
              <TextArea label="Rules" name="scope.rules" value={rules} onValue={setRules} rows={2} hint="One name a line."
                error={listError(fields, "scope.rules", lines(rules))} />
            </div>
          )}
        </fieldset>
        {(pages.data ?? []).length > 0 && (
          <fieldset class="mw-pages">
            <legend>Status pages</legend>
            <Checkbox label="Show this window on status pages" name="status_page" checked={onPages} onChecked={setOnPages} />
            {onPages && (
              <ComponentPicker team={p.team} project={p.project} pages={pages.data ?? []} picked={components} onPicked={setComponents} fields={fields} />
            )}
          </fieldset>
        )}
        {mayPreview && (
          <section class="mw-preview" aria-label="Preview" aria-live="polite" aria-busy={!previewCurrent}>
            <h3>Coming occurrences</h3>
            {preview.occurrences !== null ? (
              preview.occurrences.length === 0 ? (
                <p class="muted">None.</p>
              ) : (
                <ol class="mw-occ-list">
                  {preview.occurrences.map((o) => (
                    <li key={o.start}>
                      <OccurrenceText timezone={timezone.trim()} o={o} />
                      {recurring && (
                        <button type="button" class="small link mw-skip" onClick={() => skip(o)}>
                          Skip
                        </button>
                      )}
                    </li>
                  ))}
                </ol>
              )
            ) : preview.error !== null && previewCurrent ? (
              <p class="muted">
                {Object.keys(previewFields).length > 0 ? "Fix the marked fields to see when the window runs." : preview.error.message}
              </p>
            ) : (
              <p class="muted">Working out the occurrences…</p>
            )}
          </section>
        )}
      </Form>
    </div>
  );
}
