// Logs of the team: the query box (a refused query points at the offset
// the daemon names), the volume histogram (a bar narrows the range), the
// facets (a value adds a term), the lines newest first with "Load more",
// one line in the lines around it, the live tail, and saved views.
import { Component } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ApiError, type Json } from "../api";
import {
  deleteView,
  type FacetsAnswer,
  type HistogramAnswer,
  listViews,
  LOG_ROUTES,
  logContext,
  logFacets,
  logHistogram,
  type LogLine,
  type SavedView,
  saveView,
  searchLogs,
  type SearchAnswer,
} from "../log_api";
import { BlockSpacer, useBlocks } from "../blocks";
import { addTerm, charAtByte, levelWord, queryValue, tailableQuery } from "../log_query";
import { followTail, type TailState, type TailWatcher } from "../log_tail";
import { can } from "../perms";
import { useProjects } from "../projects";
import { navigate, useLocation } from "../router";
import { teamPath } from "../session";
import { absoluteTime, Checkbox, Empty, ErrorState, Field, Form, Loaded, Notice, Page, Section, Select, useAction, useLoad } from "../ui";
import { runInstant, unixISO } from "../unix_time";
import type { TeamContext } from "./teams";
import "./logs.css";

const ranges: { value: string; label: string; seconds: number }[] = [
  { value: "15m", label: "Last 15 minutes", seconds: 900 },
  { value: "1h", label: "Last hour", seconds: 3600 },
  { value: "24h", label: "Last 24 hours", seconds: 86400 },
  { value: "7d", label: "Last 7 days", seconds: 604800 },
  { value: "30d", label: "Last 30 days", seconds: 2592000 },
];

const facetFields = ["source", "env", "host", "run", "project", "level"];

// The window searched: a relative range ending now, or a fixed one that a
// histogram bar chose.
interface Window {
  range: string;
  since?: number;
  until?: number;
}

function windowBounds(w: Window, now: number): { since: number; until: number } {
  if (w.since !== undefined && w.until !== undefined) return { since: w.since, until: w.until };
  const span = ranges.find((r) => r.value === w.range)?.seconds ?? 3600;
  return { since: now - span, until: now + 1 };
}

interface Criteria {
  q: string;
  project: string;
  window: Window;
}

function params(c: Criteria, now: number): URLSearchParams {
  const { since, until } = windowBounds(c.window, now);
  const out = new URLSearchParams();
  out.set("since", String(since));
  out.set("until", String(until));
  if (c.q.trim() !== "") out.set("q", c.q);
  if (c.project !== "") out.append("project", c.project);
  return out;
}

// A refused query, with a caret under the byte the daemon named.
function QueryProblem(p: { q: string; error: ApiError }) {
  const offset = typeof p.error.body?.offset === "number" ? p.error.body.offset : null;
  if (offset === null) return <ErrorState error={p.error} />;
  const chars = charAtByte(p.q, offset);
  return (
    <div class="notice error query-problem" role="alert">
      <p>
        The query was not understood at character {chars + 1}: {String(p.error.body?.error ?? p.error.message)}
      </p>
      <pre aria-hidden="true">
        {p.q}
        {"\n"}
        {" ".repeat(chars)}^
      </pre>
    </div>
  );
}

// One formatter for every line's time: a log is read by the clock, and a
// relative time per row would keep a timer per row near its instant.
const clockFormat = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
const dayFormat = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });

function lineTime(unix: number, today: string): string {
  const d = new Date(unix * 1000);
  const day = dayFormat.format(d);
  return day === today ? clockFormat.format(d) : `${day} ${clockFormat.format(d)}`;
}

// A run as people read it: the time its number names (agents number runs
// by their start, often in nanoseconds), else the run's own text.
function runLabel(run: string): string {
  const at = runInstant(run);
  return at === null ? run : absoluteTime(at);
}

// What a line carries beside its message: its environment, host, run and
// trace, then its keys, each as "name value" text.
function LineAttributes(p: { line: LogLine }) {
  const l = p.line;
  const attrs: [string, string][] = [];
  if (l.env) attrs.push(["env", l.env]);
  if (l.host) attrs.push(["host", l.host]);
  if (l.run) attrs.push(["run", runLabel(l.run)]);
  if (l.trace_id) attrs.push(["trace", l.trace_id]);
  for (const [k, v] of Object.entries(l.keys ?? {}).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) attrs.push([k, String(v)]);
  if (attrs.length === 0) return null;
  return (
    <dl class="line-attrs">
      {attrs.map(([k, v]) => (
        <div key={k}>
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

// A row is drawn again only when its line changes: "Load more" and the
// tail add rows without touching the ones already drawn.
class LineRow extends Component<{ line: LogLine; onOpen: (id: number) => void; today: string }> {
  shouldComponentUpdate(next: { line: LogLine; today: string }): boolean {
    return next.line !== this.props.line || next.today !== this.props.today;
  }
  render() {
    const l = this.props.line;
    return (
      <tr data-line={l.id} class={l.level >= 400 ? "line bad" : "line"}>
        <td class="nowrap">
          <time dateTime={unixISO(l.created_at) ?? undefined}>{lineTime(l.created_at, this.props.today)}</time>
        </td>
        <td>
          <span class={`level l${Math.floor(l.level / 100) * 100}`}>{levelWord(l.level)}</span>
        </td>
        <td class="wrap">{l.project !== undefined ? `${l.project}/${l.source}` : l.source}</td>
        <td class="wrap message">
          {l.message}
          {l.secret_warning && <span class="badge">secret</span>}
          <LineAttributes line={l} />
        </td>
        <td class="row-actions">
          <button type="button" class="link" onClick={() => this.props.onOpen(l.id)} aria-label={`Show line ${l.id} in context`}>
            Context
          </button>
        </td>
      </tr>
    );
  }
}

// Lines are drawn in blocks; a block far from the viewport is one empty
// row of its last measured height, so ten thousand loaded lines keep a
// page of a few hundred rows and "Load more" lays out only what it adds.
const BLOCK = 50;
// Height of a block never drawn yet, per row, in pixels (one line of text).
const ROW_ESTIMATE = 30;

interface BlockProps {
  lines: LogLine[];
  start: number; // index in lines of the block's first row
  drawn: boolean;
  height: number; // of the spacer, when not drawn
  today: string;
  onOpen: (id: number) => void;
  bodyRef: (el: HTMLTableSectionElement | null) => void;
}

// One block of rows, drawn again only when it changes: a page of new lines
// or one more block drawn leaves the other hundred-odd blocks untouched.
class LineBlock extends Component<BlockProps> {
  shouldComponentUpdate(next: BlockProps): boolean {
    const was = this.props;
    if (next.drawn !== was.drawn || next.today !== was.today || next.start !== was.start || next.onOpen !== was.onOpen) return true;
    if (!next.drawn) return next.height !== was.height || Math.min(BLOCK, next.lines.length - next.start) !== Math.min(BLOCK, was.lines.length - was.start);
    if (next.lines === was.lines) return false;
    for (let k = next.start; k < next.start + BLOCK; k++) if (next.lines[k] !== was.lines[k]) return true;
    return false;
  }
  render() {
    const p = this.props;
    const end = Math.min(p.lines.length, p.start + BLOCK);
    const rows = [];
    if (p.drawn) for (let k = p.start; k < end; k++) rows.push(<LineRow key={p.lines[k].id} line={p.lines[k]} onOpen={p.onOpen} today={p.today} />);
    return (
      <tbody data-block={p.start / BLOCK} ref={p.bodyRef}>
        {p.drawn ? rows : <BlockSpacer height={p.height} columns={5} />}
      </tbody>
    );
  }
}

function LineTable(p: { lines: LogLine[]; onOpen: (id: number) => void; label: string }) {
  const today = dayFormat.format(new Date());
  const count = Math.ceil(p.lines.length / BLOCK);
  const blocks = useBlocks();
  const out = [];
  for (let i = 0; i < count; i++) {
    const drawn = blocks.near(i);
    const rows = Math.min(BLOCK, p.lines.length - i * BLOCK);
    out.push(
      <LineBlock
        key={i}
        lines={p.lines}
        start={i * BLOCK}
        drawn={drawn}
        height={drawn ? 0 : blocks.height(i, rows, ROW_ESTIMATE)}
        today={today}
        onOpen={p.onOpen}
        bodyRef={blocks.bodyRef(i)}
      />,
    );
  }
  return (
    <div class="table-wrap">
      <table class="table logs" aria-label={p.label}>
        <thead>
          <tr>
            <th scope="col">Time</th>
            <th scope="col">Level</th>
            <th scope="col">Source</th>
            <th scope="col">Message</th>
            <th scope="col">
              <span class="sr-only">Actions</span>
            </th>
          </tr>
        </thead>
        {out}
      </table>
    </div>
  );
}

function LineContext(p: { team: TeamContext; id: number; onClose: () => void }) {
  const load = useLoad(
    () => logContext(p.team.tid, p.id, 10),
    [p.team.tid, p.id],
  );
  return (
    <Section title="Line in context">
      <Loaded load={load} what="the line">
        {(d) => (
          <ol class="context" aria-label="Lines around the chosen one">
            {[...d.before, d.line, ...d.after].map((l) => (
              <li key={l.id} class={l.id === d.line.id ? "chosen" : undefined} aria-current={l.id === d.line.id ? "true" : undefined}>
                <span class="muted">{new Date(l.created_at * 1000).toLocaleTimeString()}</span> <span class={`level l${Math.floor(l.level / 100) * 100}`}>{levelWord(l.level)}</span>{" "}
                <span class="wrap">{l.message}</span>
                {l.id === d.line.id && <LineAttributes line={l} />}
              </li>
            ))}
          </ol>
        )}
      </Loaded>
      <div class="actions">
        <button type="button" onClick={p.onClose}>
          Close
        </button>
      </div>
    </Section>
  );
}

// The chart is one stop for the Tab key: the arrow keys (and Home, End)
// move between its bars that hold lines, Enter or Space picks one.
function Histogram(p: { data: HistogramAnswer; onPick: (since: number, until: number) => void }) {
  const totals = p.data.buckets.map((b) => Object.values(b.counts).reduce((a, n) => a + n, 0));
  const max = Math.max(1, ...totals);
  const usable = totals.map((n, i) => (n > 0 ? i : -1)).filter((i) => i >= 0);
  const [current, setCurrent] = useState<number | null>(null);
  const stop = current !== null && usable.includes(current) ? current : (usable[usable.length - 1] ?? -1);
  const box = useRef<HTMLDivElement | null>(null);
  const onKey = (e: KeyboardEvent) => {
    const at = usable.indexOf(stop);
    let next = at;
    if (e.key === "ArrowLeft" || e.key === "ArrowDown") next = Math.max(0, at - 1);
    else if (e.key === "ArrowRight" || e.key === "ArrowUp") next = Math.min(usable.length - 1, at + 1);
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = usable.length - 1;
    else return;
    e.preventDefault();
    const to = usable[next];
    if (to === undefined) return;
    setCurrent(to);
    box.current?.querySelectorAll<HTMLButtonElement>("button.hbucket")[to]?.focus();
  };
  return (
    <div class="log-histogram" role="group" aria-label="Lines over time; arrow keys move between bars" ref={box} onKeyDown={onKey}>
      {p.data.buckets.map((b, i) => {
        const total = totals[i];
        const bad = (b.counts["400"] ?? 0) + (b.counts["500"] ?? 0);
        const label = `${new Date(b.t * 1000).toLocaleString()}: ${total} lines`;
        return (
          <button
            type="button"
            key={b.t}
            class="hbucket"
            title={label}
            aria-label={label}
            disabled={total === 0}
            tabIndex={i === stop ? 0 : -1}
            onFocus={() => setCurrent(i)}
            onClick={() => p.onPick(b.t, b.t + p.data.interval)}
          >
            <span class="fill" style={{ height: `${(100 * total) / max}%` }}>
              {bad > 0 && <span class="bad" style={{ height: `${(100 * bad) / Math.max(1, total)}%` }} />}
            </span>
          </button>
        );
      })}
    </div>
  );
}

function Facets(p: { data: FacetsAnswer; onTerm: (term: string) => void }) {
  return (
    <aside class="facets" aria-labelledby="facets-title">
      <h2 id="facets-title" class="facets-title">Narrow by</h2>
      {facetFields.map((f) => {
        const facet = p.data.facets[f];
        if (facet === undefined || facet.values.length === 0) return null;
        return (
          <section key={f} aria-label={`Facet ${f}`}>
            <h3>{f}</h3>
            <ul>
              {facet.values.map((v) => {
                const shown = f === "source" ? `${v.project ?? ""}/${v.source ?? ""}` : f === "level" ? levelWord(Number(v.value)) : (v.value ?? "");
                const label = f === "run" ? runLabel(shown) : shown;
                const term =
                  f === "source"
                    ? `source:${queryValue(v.source ?? "")}`
                    : f === "level"
                      ? `level:${v.value ?? ""}`
                      : `${f}:${queryValue(v.value ?? "")}`;
                // Lines without the field (no host, no run) cannot be
                // asked for by a term: the count is shown, not offered.
                if (shown === "") {
                  return (
                    <li key="(none)" class="facet-value muted">
                      <span>(none)</span> <span class="count">{v.count}</span>
                    </li>
                  );
                }
                return (
                  <li key={shown}>
                    <button type="button" class="link facet-value" onClick={() => p.onTerm(term)} title={`Add ${term} to the query`}>
                      <span class="wrap">{label}</span> <span class="count">{v.count}</span>
                    </button>
                  </li>
                );
              })}
            </ul>
            {facet.other > 0 && <p class="muted">and {facet.other} more</p>}
          </section>
        );
      })}
    </aside>
  );
}

// The live tail (log_tail): new lines go on top and the list stays bounded.
const TAIL_KEEP = 500;

function LiveTail(p: { team: TeamContext; criteria: Criteria; onOpen: (id: number) => void }) {
  const [lines, setLines] = useState<LogLine[]>([]);
  const [state, setState] = useState<TailState>("starting");
  const [problem, setProblem] = useState<ApiError | null>(null);
  // The tail cannot test a line's keys as lines stream by: it follows the
  // rest of the query and the page names the terms it leaves out.
  const { tail: tailQ, refused } = useMemo(() => tailableQuery(p.criteria.q), [p.criteria.q]);
  useEffect(() => {
    const stop = new AbortController();
    const watch: TailWatcher = {
      lines: (fresh) => setLines((old) => [...fresh, ...old].slice(0, TAIL_KEEP)),
      state: (s, why) => {
        if (s !== "retrying") setProblem(why);
        setState(s);
      },
    };
    void followTail(p.team.tid, { q: tailQ, project: p.criteria.project }, stop.signal, watch);
    return () => stop.abort();
  }, [p.team.tid, tailQ, p.criteria.project]);
  return (
    <Section title="Live tail">
      <p class="live-state" role="status">
        <span class={`dot ${state === "live" ? "up" : state === "retrying" ? "late" : state === "stopped" ? "down" : "new"}`} aria-hidden="true" />{" "}
        {state === "live" ? "live" : state === "retrying" ? "reconnecting…" : state === "stopped" ? "stopped" : "connecting…"}
      </p>
      {refused.length > 0 && (
        <Notice kind="info">
          The live tail cannot follow terms on a line's keys ({refused.join(", ")}):{" "}
          {tailQ.trim() !== "" ? `it shows every new line that matches the rest of the query (${tailQ}).` : "it shows every new line."} The search
          below applies them.
        </Notice>
      )}
      {problem !== null && <Notice kind="error">The live tail stopped: {problem.message}</Notice>}
      {lines.length === 0 ? <Empty>No lines yet; new lines appear here as they arrive.</Empty> : <LineTable lines={lines} onOpen={p.onOpen} label="Tail lines" />}
    </Section>
  );
}

function SavedViews(p: { team: TeamContext; criteria: Criteria; onApply: (v: SavedView) => void }) {
  const load = useLoad(() => listViews(p.team.tid), [p.team.tid]);
  const [name, setName] = useState("");
  const [shared, setShared] = useState(false);
  const mayWrite = can(p.team.roles, LOG_ROUTES.saveView);
  const save = useAction(async () => {
    const filters: { [key: string]: Json } = {};
    if (p.criteria.project !== "") filters.project = [p.criteria.project];
    await saveView(p.team.tid, {
      name: name.trim(),
      q: p.criteria.q,
      filters,
      range: p.criteria.window.since !== undefined ? "" : p.criteria.window.range,
      columns: [],
      shared,
    });
    setName("");
    load.reload();
  });
  const remove = useAction(async (id: string) => {
    await deleteView(p.team.tid, id);
    load.reload();
  });
  return (
    <Section title="Saved views">
      <Loaded load={load} what="saved views">
        {(d) =>
          d.length === 0 ? (
            <p class="muted">No saved views yet: search, then save the query under a name.</p>
          ) : (
            <ul class="views">
              {d.map((v) => (
                <li key={v.id}>
                  <button type="button" class="link" onClick={() => p.onApply(v)}>
                    {v.name}
                  </button>{" "}
                  <span class="muted">{v.shared ? "shared" : "private"}</span>{" "}
                  <code class="wrap">{v.q}</code>
                  {mayWrite && (
                    <button type="button" class="small" aria-label={`Delete view ${v.name}`} disabled={remove.busy} onClick={() => remove.run(v.id)}>
                      Delete
                    </button>
                  )}
                </li>
              ))}
            </ul>
          )
        }
      </Loaded>
      {remove.error !== null && <Notice kind="error">{remove.error.message}</Notice>}
      {mayWrite && (
        <Form action={save} onSubmit={() => save.run()} submit="Save view" busyLabel="Saving…" name="Save view">
          <div class="row">
            <Field label="View name" name="name" value={name} onValue={setName} error={save.fields.name} maxLength={100} />
            <Checkbox label="Share with the team" name="shared" checked={shared} onChecked={setShared} />
          </div>
        </Form>
      )}
    </Section>
  );
}

interface Found {
  answer: SearchAnswer;
  histogram: HistogramAnswer | null;
  facets: FacetsAnswer | null;
}

// The search as the address keeps it, so a search can be shared, bookmarked
// and reloaded: q, range or since and until, project, and the line open in
// its context.
export function criteriaFromAddress(query: URLSearchParams): { criteria: Criteria; line: number | null } {
  const range = query.get("range") ?? "";
  const since = Number(query.get("since") ?? "");
  const until = Number(query.get("until") ?? "");
  const window: Window = ranges.some((r) => r.value === range) ? { range } : { range: "1h" };
  if (Number.isInteger(since) && Number.isInteger(until) && since > 0 && until > since) {
    window.since = since;
    window.until = until;
  }
  const line = Number(query.get("line") ?? "");
  return {
    criteria: { q: query.get("q") ?? "", project: query.get("project") ?? "", window },
    line: Number.isInteger(line) && line > 0 ? line : null,
  };
}

export function addressOf(c: Criteria, line: number | null): string {
  const out = new URLSearchParams();
  if (c.q !== "") out.set("q", c.q);
  if (c.window.range !== "1h") out.set("range", c.window.range);
  if (c.window.since !== undefined && c.window.until !== undefined) {
    out.set("since", String(c.window.since));
    out.set("until", String(c.window.until));
  }
  if (c.project !== "") out.set("project", c.project);
  if (line !== null) out.set("line", String(line));
  const text = out.toString();
  return text === "" ? "" : `?${text}`;
}

export function LogsPage(p: { team: TeamContext }) {
  const projects = useProjects(p.team.tid);
  const { path, query } = useLocation();
  const initial = useMemo(() => criteriaFromAddress(query), []);
  const [draft, setDraft] = useState(initial.criteria.q);
  const [criteria, setCriteria] = useState<Criteria>(initial.criteria);
  const [found, setFound] = useState<Found | null>(null);
  const [more, setMore] = useState<LogLine[]>([]);
  const [next, setNext] = useState<number | null>(null);
  const [failure, setFailure] = useState<ApiError | null>(null);
  const [busy, setBusy] = useState(false);
  const [open, setOpen] = useState<number | null>(initial.line);
  const [tail, setTail] = useState(false);
  const now = useRef(Math.floor(Date.now() / 1000));
  const seq = useRef(0);

  useEffect(() => {
    const mine = ++seq.current;
    now.current = Math.floor(Date.now() / 1000);
    const tid = p.team.tid;
    const qs = params(criteria, now.current);
    const hist = new URLSearchParams(qs);
    hist.set("group", "level");
    const fac = new URLSearchParams(qs);
    for (const f of facetFields) fac.append("field", f);
    setBusy(true);
    Promise.all([
      searchLogs(tid, `${qs.toString()}&limit=100`),
      logHistogram(tid, hist.toString()).catch(() => null),
      logFacets(tid, fac.toString()).catch(() => null),
    ]).then(
      ([answer, histogram, facets]) => {
        if (mine !== seq.current) return;
        setFound({ answer, histogram, facets });
        setMore([]);
        setNext(answer.next);
        setFailure(null);
        setBusy(false);
      },
      (e: unknown) => {
        if (mine !== seq.current) return;
        // The lines shown belong to the previous search: under this one's
        // error they would read as its answer.
        setFound(null);
        setMore([]);
        setNext(null);
        setFailure(e instanceof ApiError ? e : new ApiError("server", 0, String(e)));
        setBusy(false);
      },
    );
  }, [p.team.tid, criteria]);

  // The address follows the search (replacing, so Back leaves the page
  // rather than stepping through every query typed).
  useEffect(() => {
    navigate(`${path}${addressOf(criteria, open)}`, true);
  }, [criteria, open]);

  const loadMore = useAction(async () => {
    if (next === null) return;
    const qs = params(criteria, now.current);
    qs.set("before", String(next));
    qs.set("count", "false");
    const page = await searchLogs(p.team.tid, `${qs.toString()}&limit=500`);
    setMore((m) => [...m, ...page.lines]);
    setNext(page.next);
  });

  const search = (q: string) => setCriteria((c) => ({ ...c, q }));
  const addFacet = (term: string) => {
    const q = addTerm(criteria.q, term);
    setDraft(q);
    search(q);
  };
  const lines = useMemo(() => (found === null ? [] : [...found.answer.lines, ...more]), [found, more]);
  const { since, until } = windowBounds(criteria.window, now.current);

  return (
    <Page title="Logs" lead="Search the lines your sources send: words match inside the message; source:, env:, host:, run:, level: and key:value narrow it.">
      <form
        class="log-query"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          search(draft);
        }}
      >
        <Field label="Query" name="q" value={draft} onValue={setDraft} placeholder='timeout env:prod level:>=warn "connection reset"' />
        <Select
          label="Range"
          name="range"
          value={criteria.window.since !== undefined ? "custom" : criteria.window.range}
          onValue={(v) => v !== "custom" && setCriteria((c) => ({ ...c, window: { range: v } }))}
          options={[...(criteria.window.since !== undefined ? [{ value: "custom", label: "Chosen on the chart" }] : []), ...ranges.map((r) => ({ value: r.value, label: r.label }))]}
        />
        {projects.data !== null && (
          <Select
            label="Project"
            name="project"
            value={criteria.project}
            onValue={(v) => setCriteria((c) => ({ ...c, project: v }))}
            options={[{ value: "", label: "All projects" }, ...projects.data.map((x) => ({ value: x.name, label: x.name }))]}
          />
        )}
        <div class="actions">
          <button type="submit" class="primary" disabled={busy}>
            {busy ? "Searching…" : "Search"}
          </button>
          <Checkbox label="Live tail" name="tail" checked={tail} onChecked={setTail} />
        </div>
      </form>
      {criteria.window.since !== undefined && (
        <p class="muted">
          From {new Date(since * 1000).toLocaleString()} to {new Date(until * 1000).toLocaleString()}.{" "}
          <button type="button" class="link" onClick={() => setCriteria((c) => ({ ...c, window: { range: c.window.range } }))}>
            Back to the relative range
          </button>
        </p>
      )}
      {failure !== null && (failure.body?.offset !== undefined ? <QueryProblem q={criteria.q} error={failure} /> : <ErrorState error={failure} />)}
      {tail && <LiveTail team={p.team} criteria={criteria} onOpen={setOpen} />}
      {open !== null && <LineContext team={p.team} id={open} onClose={() => setOpen(null)} />}
      {found === null ? (
        failure === null && (
          <p class="loading" role="status">
            Loading lines…
          </p>
        )
      ) : (
        <div class="log-results">
          {found.facets !== null && <Facets data={found.facets} onTerm={addFacet} />}
          <div class="log-main">
            {found.histogram !== null && found.histogram.buckets.length > 0 && (
              <Histogram data={found.histogram} onPick={(s, u) => setCriteria((c) => ({ ...c, window: { range: c.window.range, since: s, until: u } }))} />
            )}
            <p class="muted" role="status" aria-live="polite">
              {found.answer.total === null
                ? `${lines.length} lines shown`
                : `${found.answer.total_capped ? "More than " : ""}${found.answer.total} line${found.answer.total === 1 ? "" : "s"} match`}
              {found.answer.partial && "; the scan stopped early, narrow the range for all matches"}
            </p>
            {lines.length === 0 ? (
              <Empty>
                No lines match. Widen the range or remove a term; a source sends lines with its ingest token (see{" "}
                <a href={teamPath(p.team.tid, "sources")}>Sources</a>).
              </Empty>
            ) : (
              <LineTable lines={lines} onOpen={setOpen} label="Matching lines" />
            )}
            {next !== null && (
              <div class="actions">
                <button type="button" disabled={loadMore.busy} onClick={() => loadMore.run()}>
                  {loadMore.busy ? "Loading…" : "Load more"}
                </button>
              </div>
            )}
            {loadMore.error !== null && <Notice kind="error">{loadMore.error.message}</Notice>}
          </div>
        </div>
      )}
      <SavedViews
        team={p.team}
        criteria={criteria}
        onApply={(v) => {
          setDraft(v.q);
          setCriteria({ q: v.q, project: v.filters?.project?.[0] ?? "", window: { range: ranges.some((r) => r.value === v.range) ? v.range : "1h" } });
        }}
      />
    </Page>
  );
}
