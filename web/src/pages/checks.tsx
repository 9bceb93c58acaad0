// Checks of a project: the list with each check's state on each source,
// a form made from the kind's parameters (environment values are sent but
// never shown again: only their names come back), and a check's page with
// its state per source, its open alert and its history over a range, read
// again whenever the team's live feed reports a change of its alert.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ApiError, seg, type Json } from "../api";
import { readPlan } from "../team_api";
import { LiveIndicator, useFeed } from "../alert_parts";
import {
  CHECK_ROUTES,
  checkHistory,
  checkStatus,
  createCheck,
  deleteCheck,
  getCheck,
  listChecks,
  updateCheck,
  type CheckInfo,
  type CheckStatus,
  type CheckHistory,
} from "../check_api";
import { addCounts, barState, barWords, emptyCounts } from "../check_history";
import { checkKinds, findKind, kindCaveat, kindUnavailable, paramLabel, paramText, paramValue, type KindParam } from "../check_kinds";
import { intervalHint, placeCheckQuota, placeCheckRefusal } from "../check_words";
import { canIn } from "../perms";
import type { Project } from "../project_api";
import { chooseProject, ProjectPicker, useProjects, useRememberProject } from "../projects";
import { navigate, useLocation } from "../router";
import { teamPath } from "../session";
import { sourceNames } from "../source_api";
import { Checkbox, DataTable, Empty, Field, Form, Link, Loaded, Notice, Page, Section, Select, StateWord, TextArea, useAction, useLoad, When } from "../ui";
import { BrowserCheckPanels } from "./check_browser";
import { unixISO } from "../unix_time";
import type { TeamContext } from "./teams";
import "./checks.css";

const ranges = ["24h", "7d", "30d", "90d"];

// The words for a status; "unknown" until a source first reports.
function statusDot(status: string, stale: boolean): string {
  if (stale) return "paused";
  if (status === "down" || status === "error") return "down";
  if (status === "degraded") return "late";
  if (status === "up") return "up";
  return "new";
}

function StatusWord(p: { status: string; stale?: boolean }) {
  const label = p.stale ? `${p.status} (stale)` : p.status;
  return <StateWord state={statusDot(p.status, p.stale ?? false)} label={label} />;
}

function percent(rate: number | null): string {
  return rate === null ? "—" : `${(rate * 100).toFixed(rate === 1 ? 0 : 2)}%`;
}

function ms(v: number | null): string {
  return v === null ? "—" : `${Math.round(v)} ms`;
}

// ---- the form -------------------------------------------------------------

interface Draft {
  name: string;
  addon: string;
  params: Record<string, string>;
  interval: string;
  timeout: string;
  sources: string;
  enabled: boolean;
  downFrom: string;
  env: string;
}

function draftOf(c: CheckInfo | null): Draft {
  if (c === null) {
    return { name: "", addon: "httpcheck", params: {}, interval: "300", timeout: "", sources: "", enabled: true, downFrom: "1", env: "" };
  }
  const kind = findKind(c.addon);
  const params: Record<string, string> = {};
  for (const [k, v] of Object.entries(c.with ?? {})) {
    const def = kind?.params.find((x) => x.name === k);
    params[k] = paramText(def?.type ?? "string", v);
  }
  return {
    name: c.name,
    addon: c.addon,
    params,
    interval: String(c.interval_seconds),
    timeout: c.timeout_seconds === 0 ? "" : String(c.timeout_seconds),
    sources: (c.sources ?? []).join(", "),
    enabled: c.enabled !== false,
    downFrom: c.alert_if?.down_from !== undefined ? String(c.alert_if.down_from) : "",
    env: "",
  };
}

// The check as sent, or the problems of inputs that cannot be read, by the
// path the daemon would name them by.
function bodyOf(d: Draft, editing: CheckInfo | null): { body?: { [key: string]: Json }; problems: Record<string, string> } {
  const problems: Record<string, string> = {};
  const kind = findKind(d.addon);
  const withMap: { [key: string]: Json } = {};
  for (const param of kind?.params ?? []) {
    const got = paramValue(param.type, d.params[param.name] ?? "");
    if (got.problem !== undefined) problems[`with.${param.name}`] = got.problem;
    else if (got.value !== undefined) withMap[param.name] = got.value;
  }
  const body: { [key: string]: Json } = { name: d.name.trim(), addon: d.addon, with: withMap };
  for (const [key, text] of [
    ["interval_seconds", d.interval],
    ["timeout_seconds", d.timeout],
  ] as const) {
    if (text.trim() === "") body[key] = 0;
    else if (/^\d+$/.test(text.trim())) body[key] = Number(text.trim());
    else problems[key] = "Must be a whole number of seconds";
  }
  body.sources = d.sources
    .split(/[\s,]+/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
  body.enabled = d.enabled;
  if (d.downFrom.trim() !== "") {
    if (/^\d+$/.test(d.downFrom.trim())) body.alert_if = { down_from: Number(d.downFrom.trim()) };
    else problems["alert_if.down_from"] = "Must be a whole number";
  }
  // Environment values are write-only: sent only when typed, so an edit that
  // leaves the box empty keeps the values stored.
  if (d.env.trim() !== "") {
    const env: { [key: string]: Json } = {};
    for (const line of d.env.split("\n")) {
      if (line.trim() === "") continue;
      const eq = line.indexOf("=");
      if (eq <= 0) {
        problems.env = `“${line.trim()}” is not NAME=value`;
        break;
      }
      env[line.slice(0, eq).trim()] = line.slice(eq + 1);
    }
    body.env = env;
  } else if (editing === null) {
    body.env = {};
  }
  return Object.keys(problems).length > 0 ? { problems } : { body, problems };
}

function ParamInput(p: { param: KindParam; value: string; onValue: (v: string) => void; error?: string }) {
  const { param } = p;
  const label = paramLabel(param);
  const hintParts: string[] = [];
  if (param.default !== undefined) hintParts.push(`Default ${param.default}.`);
  if (param.type === "duration") hintParts.push("A duration such as 500ms, 10s or 1m30s.");
  if (param.type === "int_list" || param.type === "string_list") hintParts.push("One a line.");
  if (param.type === "string_map") hintParts.push("One “Name: value” a line.");
  if (param.type === "object_list") hintParts.push("A JSON list of objects.");
  const hint = hintParts.length > 0 ? hintParts.join(" ") : undefined;
  if (param.type === "bool") {
    return (
      <Select
        label={label}
        name={`with.${param.name}`}
        value={p.value}
        onValue={p.onValue}
        error={p.error}
        options={[
          { value: "", label: `Default${param.default !== undefined ? ` (${param.default})` : ""}` },
          { value: "true", label: "true" },
          { value: "false", label: "false" },
        ]}
      />
    );
  }
  const multi = param.long || ["int_list", "string_list", "string_map", "object_list"].includes(param.type);
  if (multi) {
    return <TextArea label={label} name={`with.${param.name}`} value={p.value} onValue={p.onValue} error={p.error} hint={hint} rows={param.type === "object_list" || param.long ? 6 : 3} />;
  }
  return <Field label={label} name={`with.${param.name}`} value={p.value} onValue={p.onValue} error={p.error} hint={hint} required={param.required} />;
}

interface PlanFloor {
  name: string;
  minInterval: number;
}

// The team's plan as the form needs it: its name and interval floor; null
// while unknown (the form then says the kind's own range).
function usePlanFloor(tid: string): PlanFloor | null {
  const load = useLoad(
    () =>
      readPlan(tid).then((pl) => ({ name: pl.plan, minInterval: typeof pl.limits.min_check_interval_seconds === "number" ? pl.limits.min_check_interval_seconds : 0 })),
    [tid],
  );
  return load.data;
}

// A refusal of the check in the form's words: each target sentence on its
// input with the reason, a plan limit beside the input it limits.
function wordCheckError(e: unknown, params: Record<string, string>, plan: PlanFloor | null): unknown {
  if (!(e instanceof ApiError)) return e;
  const fields: Record<string, string> = { ...e.fields };
  const general: string[] = [];
  const problems = Array.isArray(e.body?.errors) ? e.body.errors.filter((x): x is string => typeof x === "string") : [];
  for (const problem of problems) {
    const placed = placeCheckRefusal(problem, params);
    if (placed !== null) fields[placed.field] = placed.message;
    else general.push(problem.charAt(0).toUpperCase() + problem.slice(1));
  }
  if (e.kind === "ratelimited" && typeof e.body?.error === "string") {
    const placed = placeCheckQuota(e.body.error, plan);
    if (placed !== null) {
      if (placed.field !== "") fields[placed.field] = placed.message;
      else general.push(placed.message);
    }
  }
  if (problems.length === 0 && Object.keys(fields).length === Object.keys(e.fields).length && general.length === 0) return e;
  const message = general.length > 0 ? general.join(" ") : "Check the marked fields.";
  return new ApiError(e.kind, e.status, message, fields, e.retryAfter, e.body);
}

function CheckForm(p: {
  team: TeamContext;
  project: string;
  editing: CheckInfo | null;
  sources: string[];
  onSaved: (c: CheckInfo) => void;
  onCancel?: () => void;
}) {
  const [draft, setDraft] = useState<Draft>(() => draftOf(p.editing));
  const [local, setLocal] = useState<Record<string, string>>({});
  const set = (patch: Partial<Draft>) => setDraft((d) => ({ ...d, ...patch }));
  const kind = findKind(draft.addon);
  const plan = usePlanFloor(p.team.tid);
  const action = useAction(async () => {
    const built = bodyOf(draft, p.editing);
    setLocal(built.problems);
    if (built.body === undefined) return;
    let saved: CheckInfo;
    try {
      saved =
        p.editing === null
          ? await createCheck(p.team.tid, p.project, built.body)
          : await updateCheck(p.team.tid, p.project, p.editing.name, built.body);
    } catch (e) {
      throw wordCheckError(e, draft.params, plan);
    }
    p.onSaved(saved);
  });
  const fields = { ...action.fields, ...local };
  // Errors on paths no input stands for (a nested step of a synthetic
  // check, a list item) are listed above the form, so none goes unseen.
  const shownPaths = new Set(["name", "addon", "with", "interval_seconds", "timeout_seconds", "alert_if.down_from", "sources", "env", ...(kind?.params ?? []).map((x) => `with.${x.name}`)]);
  const unplaced = Object.entries(fields).filter(([path]) => !shownPaths.has(path));
  return (
    <Form
      action={action}
      onSubmit={() => action.run()}
      submit={p.editing === null ? "Create check" : "Save check"}
      busyLabel="Saving…"
      name={p.editing === null ? "Create check" : `Edit check ${p.editing.name}`}
      extra={
        p.onCancel !== undefined && (
          <button type="button" onClick={p.onCancel}>
            Cancel
          </button>
        )
      }
    >
      {Object.keys(local).length > 0 && <Notice kind="error">Check the marked fields.</Notice>}
      {unplaced.length > 0 && (
        <Notice kind="error">
          <ul class="unplaced">
            {unplaced.map(([path, message]) => (
              <li key={path}>
                <code>{path}</code>: {message}
              </li>
            ))}
          </ul>
        </Notice>
      )}
      {p.editing === null ? (
        <Field label="Check name" name="name" value={draft.name} onValue={(v) => set({ name: v })} error={fields.name} required maxLength={200} />
      ) : null}
      <Select
        label="Kind"
        name="addon"
        value={draft.addon}
        onValue={(v) => set({ addon: v, params: {} })}
        error={fields.addon}
        options={checkKinds.map((k) => {
          const no = kindUnavailable(k);
          // A stored check of such a kind may still be edited as it is.
          const kept = p.editing !== null && p.editing.addon === k.name;
          return { value: k.name, label: `${k.name}: ${k.summary}${no !== null ? ` (${no.split(":")[0]})` : ""}`, disabled: no !== null && !kept };
        })}
      />
      {kind !== undefined && kindUnavailable(kind) !== null && (
        <Notice kind="info">
          {kind.name} is {kindUnavailable(kind)}.
        </Notice>
      )}
      {kind !== undefined && kindCaveat(kind) !== null && <p class="hint">{kind.name} {kindCaveat(kind)}.</p>}
      {kind?.agentOnly && <p class="hint">{kind.name} runs only on your own agents, never from a fleet region.</p>}
      {kind?.single && <p class="hint">{kind.name} is checked once from one location: name at most one source.</p>}
      <fieldset class="group check-params">
        <legend>Parameters of {draft.addon}</legend>
        {(kind?.params ?? []).map((param) => (
          <ParamInput
            key={`${draft.addon}.${param.name}`}
            param={param}
            value={draft.params[param.name] ?? ""}
            onValue={(v) => set({ params: { ...draft.params, [param.name]: v } })}
            error={fields[`with.${param.name}`]}
          />
        ))}
        {fields.with !== undefined && <p class="field-error">{fields.with}</p>}
      </fieldset>
      <div class="row">
        <Field label="Interval (seconds)" name="interval_seconds" value={draft.interval} onValue={(v) => set({ interval: v })} error={fields.interval_seconds} hint={intervalHint(plan)} />
        <Field label="Timeout (seconds, optional)" name="timeout_seconds" value={draft.timeout} onValue={(v) => set({ timeout: v })} error={fields.timeout_seconds} />
        <Field label="Alert when down from (sources)" name="alert_if.down_from" value={draft.downFrom} onValue={(v) => set({ downFrom: v })} error={fields["alert_if.down_from"]} hint="Empty: no alert." />
      </div>
      <Field
        label="Sources"
        name="sources"
        value={draft.sources}
        onValue={(v) => set({ sources: v })}
        error={fields.sources}
        hint={p.sources.length > 0 ? `Separated by commas. This project's sources: ${p.sources.join(", ")}.` : "Separated by commas."}
      />
      <Checkbox label="Enabled" name="enabled" checked={draft.enabled} onChecked={(v) => set({ enabled: v })} />
      <TextArea
        label="Environment (write-only)"
        name="env"
        value={draft.env}
        onValue={(v) => set({ env: v })}
        error={fields.env}
        hint={
          p.editing !== null && (p.editing.env_keys ?? []).length > 0
            ? `Stored: ${(p.editing.env_keys ?? []).join(", ")}. Values are never shown; leave empty to keep them, or type all of them again as NAME=value lines.`
            : "NAME=value, one a line (a TOKEN or PASSWORD the kind's auth needs). Values are never shown again."
        }
      />
    </Form>
  );
}

// ---- the list ---------------------------------------------------------------

interface Listed {
  checks: CheckInfo[];
  status: Map<string, CheckStatus | null>;
  sources: string[];
}

async function loadChecks(tid: string, project: string): Promise<Listed> {
  const [list, sources] = await Promise.all([listChecks(tid, project), sourceNames(tid, project).catch((): string[] => [])]);
  const status = new Map<string, CheckStatus | null>();
  await Promise.all(
    list.checks.map(async (c) => {
      try {
        status.set(c.name, await checkStatus(tid, project, c.name));
      } catch {
        status.set(c.name, null);
      }
    }),
  );
  return { checks: list.checks, status, sources };
}

function SourceStates(p: { status: CheckStatus | null | undefined }) {
  if (p.status === null || p.status === undefined) return <span class="muted">—</span>;
  if (p.status.sources.length === 0) return <span class="muted">no sources</span>;
  return (
    <ul class="source-states">
      {p.status.sources.map((s) => (
        <li key={s.source}>
          <span class="wrap">{s.source}</span> <StatusWord status={s.status} stale={s.stale} />
        </li>
      ))}
    </ul>
  );
}

function ProjectChecks(p: { team: TeamContext; project: string; projects: Project[] }) {
  useRememberProject(p.team.tid, p.project);
  const load = useLoad(() => loadChecks(p.team.tid, p.project), [p.team.tid, p.project]);
  const [filter, setFilter] = useState("");
  const mayWrite = canIn(p.team.roles, CHECK_ROUTES.create, p.project);
  const detail = (name: string) => `${teamPath(p.team.tid, `checks/${seg(name)}`)}?project=${encodeURIComponent(p.project)}`;
  return (
    <>
      <div class="toolbar">
        <ProjectPicker projects={p.projects} value={p.project} onValue={(v) => navigate(`${teamPath(p.team.tid, "checks")}?project=${encodeURIComponent(v)}`)} />
        <Field label="Filter" name="filter" value={filter} onValue={setFilter} placeholder="Name or kind" />
      </div>
      <Loaded load={load} what="checks">
        {(data) => {
          const shown = data.checks.filter((c) => filter === "" || c.name.includes(filter) || c.addon.includes(filter));
          return (
            <>
              {data.checks.length === 0 ? (
                <Empty>No checks in this project yet. {mayWrite ? "Create one below: choose a kind, fill in its parameters and name the sources that run it." : ""}</Empty>
              ) : (
                <DataTable headers={["Check", "Kind", "State", "Every", "Updated"]}>
                  {shown.map((c) => {
                    const st = data.status.get(c.name);
                    return (
                      <tr key={c.name}>
                        <td class="wrap">
                          <Link href={detail(c.name)}>{c.name}</Link>
                          {c.enabled === false && <span class="badge">disabled</span>}
                          {c.paused && <span class="badge">paused</span>}
                        </td>
                        <td>{c.addon}</td>
                        <td>
                          {st !== null && st !== undefined && (
                            <div>
                              <StatusWord status={st.regions_status} />
                              {st.alert !== null && (
                                <>
                                  {" "}
                                  <Link href={teamPath(p.team.tid, `alerts/${seg(st.alert.id)}`)} class="badge firing">
                                    alert {st.alert.state}
                                  </Link>
                                </>
                              )}
                            </div>
                          )}
                          <SourceStates status={st} />
                        </td>
                        <td>{c.interval_seconds} s</td>
                        <td>
                          <When at={unixISO(c.updated_at)} />
                        </td>
                        <td class="row-actions">
                          <Link href={detail(c.name)}>Open</Link>
                        </td>
                      </tr>
                    );
                  })}
                </DataTable>
              )}
              {mayWrite && (
                <Section title="New check" description="A check runs on the named sources' agents at its interval; a down result from enough sources opens an alert.">
                  <CheckForm team={p.team} project={p.project} editing={null} sources={data.sources} onSaved={(c) => navigate(detail(c.name))} />
                </Section>
              )}
            </>
          );
        }}
      </Loaded>
    </>
  );
}

// ---- one check -----------------------------------------------------------

function HistoryChart(p: { history: CheckHistory }) {
  const h = p.history;
  const slots = Math.round((h.to - h.from) / h.grain_seconds);
  const byStart = useMemo(() => new Map(h.buckets.map((b) => [b.start, b])), [h]);
  const maxLatency = Math.max(1, ...h.buckets.map((b) => b.latency_max_ms ?? 0));
  const bars = [];
  // Bars not fully up are also said in words below the chart, for
  // keyboards, touch screens and screen readers.
  const marked: { start: number; text: string }[] = [];
  // Wide ranges are drawn with one bar per group of buckets, so the chart
  // stays a few hundred elements at most.
  const per = Math.max(1, Math.ceil(slots / 288));
  for (let i = 0; i < slots; i += per) {
    const counts = emptyCounts();
    let latSum = 0,
      latN = 0;
    for (let j = i; j < Math.min(slots, i + per); j++) {
      const b = byStart.get(h.from + j * h.grain_seconds);
      if (b === undefined) continue;
      addCounts(counts, b);
      if (b.latency_avg_ms !== null) {
        latSum += b.latency_avg_ms;
        latN++;
      }
    }
    const state = barState(counts);
    const lat = latN > 0 ? latSum / latN : 0;
    const start = h.from + i * h.grain_seconds;
    const title = `${new Date(start * 1000).toLocaleString()}: ${barWords(counts)}${latN > 0 ? `, ${Math.round(lat)} ms` : ""}`;
    if (counts.runs > 0 && state !== "up") marked.push({ start, text: title });
    bars.push(
      <span key={start} class={`hbar ${state}`} title={title} data-state={state} style={{ height: `${counts.runs === 0 ? 8 : 20 + (80 * lat) / maxLatency}%` }} />,
    );
  }
  return (
    <>
    <div
      class="history"
      role="img"
      aria-label={`History over ${h.range}: ${percent(h.summary.success_rate)} successful, ${h.summary.down + h.summary.errors} down runs${h.summary.maintenance > 0 ? `, ${h.summary.maintenance} runs in maintenance` : ""}`}
    >
      {bars}
    </div>
    {marked.length > 0 && (
      <details class="history-marked">
        <summary>
          {marked.length} period{marked.length === 1 ? "" : "s"} not fully up
        </summary>
        <ul>
          {marked.map((m) => (
            <li key={m.start}>{m.text}</li>
          ))}
        </ul>
      </details>
    )}
    </>
  );
}

function CheckHistoryView(p: { team: TeamContext; project: string; check: CheckInfo; version: number }) {
  const [range, setRange] = useState("24h");
  const [source, setSource] = useState("");
  const load = useLoad(
    () => checkHistory(p.team.tid, p.project, p.check.name, range, source),
    [p.team.tid, p.project, p.check.name, range, source, p.version],
  );
  return (
    <Section title="History">
      <div class="toolbar">
        <div class="segmented" role="group" aria-label="Range">
          {ranges.map((r) => (
            <button type="button" key={r} aria-pressed={r === range} class={r === range ? "primary small" : "small"} onClick={() => setRange(r)}>
              {r}
            </button>
          ))}
        </div>
        <Select label="Source" name="source" value={source} onValue={setSource} options={[{ value: "", label: "All sources" }, ...(p.check.sources ?? []).map((s) => ({ value: s, label: s }))]} />
      </div>
      <Loaded load={load} what="history">
        {(h) => (
          <>
            <dl class="facts">
              <dt>Runs</dt>
              <dd data-testid="runs">{h.summary.runs}</dd>
              <dt>Success</dt>
              <dd>{percent(h.summary.success_rate)}</dd>
              <dt>Down</dt>
              <dd>{h.summary.down + h.summary.errors}</dd>
              <dt>In maintenance</dt>
              <dd data-testid="maintenance">
                {h.summary.maintenance}
                {h.summary.maintenance > 0 && h.summary.maintenance === h.summary.runs && <span class="muted"> (every run: no success rate)</span>}
              </dd>
              <dt>Latency</dt>
              <dd>
                {ms(h.summary.latency_avg_ms)} avg, {ms(h.summary.latency_max_ms)} max
              </dd>
            </dl>
            <HistoryChart history={h} />
            <DataTable headers={["Source", "Runs", "Success", "Down", "In maintenance", "Avg latency"]} class="per-source">
              {h.sources.map((s) => (
                <tr key={s.source}>
                  <td class="wrap" data-label="Source">{s.source}</td>
                  <td data-label="Runs">{s.runs}</td>
                  <td data-label="Success">{percent(s.success_rate)}</td>
                  <td data-label="Down">{s.down + s.errors}</td>
                  <td data-label="In maintenance">{s.maintenance}</td>
                  <td data-label="Avg latency">{ms(s.latency_avg_ms)}</td>
                  <td />
                </tr>
              ))}
            </DataTable>
          </>
        )}
      </Loaded>
    </Section>
  );
}

function CheckDetail(p: { team: TeamContext; project: string; name: string }) {
  const [tick, setTick] = useState(0);
  const load = useLoad(async () => {
    const [check, status, sources] = await Promise.all([
      getCheck(p.team.tid, p.project, p.name),
      checkStatus(p.team.tid, p.project, p.name),
      sourceNames(p.team.tid, p.project).catch((): string[] => []),
    ]);
    return { check, status, sources };
  }, [p.team.tid, p.project, p.name, tick]);
  const [editing, setEditing] = useState(false);
  const [saved, setSaved] = useState<CheckInfo | null>(null);
  const [confirming, setConfirming] = useState(false);
  // The page follows its check as the alert overview does: a result that
  // opens, bumps or resolves the check's alert arrives on the team's live
  // feed, and the state and history are read again then.
  const { state: feedState } = useFeed(p.team.tid);
  const rule = load.data?.status.alert_rule ?? "";
  const alertMark = useMemo(() => {
    const marks: string[] = [];
    for (const a of feedState.alerts.values()) {
      if (a.project === p.project && (rule === "" || a.rule === rule)) marks.push(`${a.id}:${a.updated_seq}`);
    }
    return marks.sort().join(",");
  }, [feedState.alerts, p.project, rule]);
  const seenMark = useRef<string | null>(null);
  useEffect(() => {
    if (feedState.status !== "live" && seenMark.current === null) return;
    if (seenMark.current !== null && seenMark.current !== alertMark) setTick((n) => n + 1);
    seenMark.current = alertMark;
  }, [alertMark, feedState.status]);
  const mayWrite = canIn(p.team.roles, CHECK_ROUTES.update, p.project);
  const remove = useAction(async () => {
    await deleteCheck(p.team.tid, p.project, p.name);
    navigate(`${teamPath(p.team.tid, "checks")}?project=${encodeURIComponent(p.project)}`);
  });
  const back = `${teamPath(p.team.tid, "checks")}?project=${encodeURIComponent(p.project)}`;
  return (
    <Page title={p.name} lead={<Link href={back}>All checks of {p.project}</Link>}>
      <Loaded load={load} what="the check">
        {({ check, status, sources }) => (
          <>
            {saved !== null && (
              <Notice kind="ok">
                Saved.
                {saved.detached_rule !== undefined && ` The alert rule ${saved.detached_rule} is no longer the check's own.`}
                {(saved.warnings ?? []).map((w) => (
                  <span class="block" key={w}>
                    {w}
                  </span>
                ))}
                {(saved.secret_warnings ?? []).map((w) => (
                  <span class="block" key={w.field}>
                    {w.field} looks like a credential ({w.kind}); keep it in the environment instead.
                  </span>
                ))}
              </Notice>
            )}
            {status.paused !== undefined && <Notice kind="info">{status.paused.message}</Notice>}
            <Section title="State">
              <p class="check-state">
                <StatusWord status={status.regions_status} /> <LiveIndicator state={feedState} />{" "}
                <button type="button" class="small" onClick={() => setTick((n) => n + 1)}>
                  Refresh
                </button>
              </p>
              {status.alert !== null ? (
                <p>
                  <Link href={teamPath(p.team.tid, `alerts/${seg(status.alert.id)}`)}>Alert {status.alert.state}</Link> since <When at={unixISO(status.alert.first_seen)} />
                </p>
              ) : (
                <p class="muted">{status.alert_rule !== "" ? "No open alert." : "This check has no alert condition."}</p>
              )}
              <DataTable headers={["Source", "Status", "Since", "Last run", "Runs in a row", "Reason"]} class="per-source">
                {status.sources.map((s) => (
                  <tr key={s.source} data-source={s.source}>
                    <td class="wrap" data-label="Source">{s.source}</td>
                    <td data-label="Status">
                      <StatusWord status={s.status} stale={s.stale} />
                    </td>
                    <td data-label="Since">
                      <When at={unixISO(s.since)} />
                    </td>
                    <td data-label="Last run">
                      <When at={unixISO(s.last_run)} />
                    </td>
                    <td data-label="Runs in a row">{s.consecutive}</td>
                    <td class="wrap" data-label="Reason">{s.reason ?? ""}</td>
                    <td />
                  </tr>
                ))}
              </DataTable>
            </Section>
            <CheckHistoryView team={p.team} project={p.project} check={check} version={tick} />
            {check.addon === "browsercheck" && <BrowserCheckPanels team={p.team} project={p.project} name={check.name} />}
            <Section title="Definition">
              {editing ? (
                <CheckForm
                  team={p.team}
                  project={p.project}
                  editing={check}
                  sources={sources}
                  onSaved={(c) => {
                    setSaved(c);
                    setEditing(false);
                    setTick((n) => n + 1);
                  }}
                  onCancel={() => setEditing(false)}
                />
              ) : (
                <>
                  <dl class="facts">
                    <dt>Kind</dt>
                    <dd>{check.addon}</dd>
                    <dt>Sources</dt>
                    <dd class="wrap">{(check.sources ?? []).join(", ") || "—"}</dd>
                    <dt>Interval</dt>
                    <dd>{check.interval_seconds} s</dd>
                    <dt>Alert rule</dt>
                    <dd class="wrap">{check.alert_rule || "—"}</dd>
                    <dt>Environment</dt>
                    <dd class="wrap">{(check.env_keys ?? []).join(", ") || "—"}</dd>
                  </dl>
                  <pre class="with" tabIndex={0}>{JSON.stringify(check.with ?? {}, null, 2)}</pre>
                  {mayWrite && (
                    <div class="actions">
                      <button type="button" onClick={() => setEditing(true)}>
                        Edit check
                      </button>
                      {confirming ? (
                        <>
                          <button type="button" class="danger" disabled={remove.busy} onClick={() => remove.run()}>
                            Delete {check.name} now
                          </button>
                          <button type="button" onClick={() => setConfirming(false)}>
                            Keep it
                          </button>
                        </>
                      ) : (
                        <button type="button" class="danger-text" onClick={() => setConfirming(true)}>
                          Delete check
                        </button>
                      )}
                    </div>
                  )}
                  {remove.error !== null && <Notice kind="error">{remove.error.message}</Notice>}
                </>
              )}
            </Section>
          </>
        )}
      </Loaded>
    </Page>
  );
}

export function ChecksPage(p: { team: TeamContext; sub?: string }) {
  const { query } = useLocation();
  const projects = useProjects(p.team.tid);
  const wanted = query.get("project") ?? "";
  if (p.sub !== undefined && wanted !== "") return <CheckDetail team={p.team} project={wanted} name={p.sub} />;
  return (
    <Page title="Checks" lead="Checks probe your services from your agents' sources: HTTP, DNS, TLS, ports, mail and more.">
      <Loaded load={projects} what="projects">
        {(list) => {
          if (list.length === 0) {
            return (
              <Empty>
                Checks belong to a project, and this team has none yet. <Link href={teamPath(p.team.tid, "projects")}>Create a project</Link> first.
              </Empty>
            );
          }
          return <ProjectChecks team={p.team} project={chooseProject(p.team.tid, list, wanted)} projects={list} />;
        }}
      </Loaded>
    </Page>
  );
}
