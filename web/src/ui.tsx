// The portal's few building blocks: page frame, sections, labelled fields
// with their error beside them, buttons that cannot send twice, and the
// loading, empty and error states every page shows. Text is always
// rendered as text.
import type { ComponentChildren, HTMLInputTypeAttribute, TargetedEvent } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { ApiError } from "./api";
import { navigate } from "./router";
import { wordFields, type Wording } from "./wording";

export function Link(props: { href: string; class?: string; children: ComponentChildren; current?: boolean }) {
  const onClick = (e: MouseEvent) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    navigate(props.href);
  };
  return (
    <a href={props.href} class={props.class} onClick={onClick} aria-current={props.current ? "page" : undefined}>
      {props.children}
    </a>
  );
}

// A page with its heading; `firing`, when given and above 0, leads the tab's
// title, so a tab in the background still tells how many alerts fire.
export function Page(props: { title: string; lead?: ComponentChildren; children: ComponentChildren; firing?: number }) {
  const firing = props.firing ?? 0;
  useEffect(() => {
    document.title = `${firing > 0 ? `(${firing} firing) ` : ""}${props.title} · vigilnest`;
  }, [props.title, firing]);
  return (
    <div class="page">
      <h1>{props.title}</h1>
      {props.lead !== undefined && <p class="lead">{props.lead}</p>}
      {props.children}
    </div>
  );
}

export function Section(props: { title: string; description?: ComponentChildren; children: ComponentChildren; danger?: boolean }) {
  return (
    <section class={props.danger ? "card danger" : "card"} aria-label={props.title}>
      <h2>{props.title}</h2>
      {props.description !== undefined && <p class="muted">{props.description}</p>}
      {props.children}
    </section>
  );
}

let fieldSeq = 0;

export interface FieldProps {
  label: string;
  name: string;
  value: string;
  onValue: (v: string) => void;
  type?: HTMLInputTypeAttribute;
  error?: string;
  hint?: ComponentChildren;
  autoComplete?: string;
  required?: boolean;
  placeholder?: string;
  autoFocus?: boolean;
  minLength?: number;
  maxLength?: number;
  // Values the browser offers as the person types (a datalist).
  suggestions?: readonly string[];
}

export function Field(p: FieldProps) {
  const id = useRef(`f${++fieldSeq}`).current;
  const described = [p.hint !== undefined ? `${id}-hint` : "", p.error ? `${id}-err` : ""].filter((s) => s !== "").join(" ");
  return (
    <div class={p.error ? "field invalid" : "field"}>
      <label for={id}>{p.label}</label>
      <input
        id={id}
        name={p.name}
        type={(p.type ?? "text") as "text"}
        value={p.value}
        onInput={(e) => p.onValue((e.currentTarget as HTMLInputElement).value)}
        autoComplete={p.autoComplete}
        required={p.required}
        placeholder={p.placeholder}
        autoFocus={p.autoFocus}
        minLength={p.minLength}
        maxLength={p.maxLength}
        list={p.suggestions !== undefined ? `${id}-list` : undefined}
        aria-invalid={p.error ? true : undefined}
        aria-describedby={described !== "" ? described : undefined}
      />
      {p.suggestions !== undefined && (
        <datalist id={`${id}-list`}>
          {p.suggestions.map((v) => (
            <option value={v} key={v} />
          ))}
        </datalist>
      )}
      {p.hint !== undefined && (
        <p class="hint" id={`${id}-hint`}>
          {p.hint}
        </p>
      )}
      {p.error && (
        <p class="field-error" id={`${id}-err`}>
          {p.error}
        </p>
      )}
    </div>
  );
}

export function Select(p: {
  label: string;
  name: string;
  value: string;
  onValue: (v: string) => void;
  options: { value: string; label: string; disabled?: boolean }[];
  error?: string;
}) {
  const id = useRef(`f${++fieldSeq}`).current;
  return (
    <div class={p.error ? "field invalid" : "field"}>
      <label for={id}>{p.label}</label>
      <select id={id} name={p.name} value={p.value} onChange={(e) => p.onValue((e.currentTarget as HTMLSelectElement).value)}>
        {p.options.map((o) => (
          <option value={o.value} key={o.value} disabled={o.disabled}>
            {o.label}
          </option>
        ))}
      </select>
      {p.error && <p class="field-error">{p.error}</p>}
    </div>
  );
}

// `accessibleName` names the box where its visible label is short and
// leans on what stands beside it ("read" in a row of a permission table).
export function Checkbox(p: {
  label: ComponentChildren;
  name: string;
  checked: boolean;
  onChecked: (v: boolean) => void;
  disabled?: boolean;
  accessibleName?: string;
}) {
  return (
    <label class="check">
      <input
        type="checkbox"
        name={p.name}
        aria-label={p.accessibleName}
        checked={p.checked}
        disabled={p.disabled}
        onChange={(e) => p.onChecked((e.currentTarget as HTMLInputElement).checked)}
      />
      <span>{p.label}</span>
    </label>
  );
}

export function Notice(p: { kind: "error" | "ok" | "info"; children: ComponentChildren }) {
  return (
    <div class={`notice ${p.kind}`} role={p.kind === "error" ? "alert" : "status"}>
      {p.children}
    </div>
  );
}

// One form action: runs at most once at a time (a double click sends one
// request), keeps the last failure and its field messages, and leaves the
// form's values alone whatever happens.
export interface Action<A extends unknown[]> {
  run: (...args: A) => Promise<void>;
  busy: boolean;
  error: ApiError | null;
  fields: Record<string, string>;
  reset: () => void;
}

// With `wording`, the field messages read in the form's own words (see
// wording.ts).
export function useAction<A extends unknown[]>(fn: (...args: A) => Promise<void>, wording?: Wording): Action<A> {
  const running = useRef(false);
  const mounted = useRef(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ApiError | null>(null);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  const run = useCallback(
    async (...args: A) => {
      if (running.current) return;
      running.current = true;
      setBusy(true);
      setError(null);
      try {
        await fn(...args);
      } catch (e) {
        const err = e instanceof ApiError ? e : new ApiError("server", 0, e instanceof Error ? e.message : String(e));
        if (mounted.current) setError(err);
      } finally {
        running.current = false;
        if (mounted.current) setBusy(false);
      }
    },
    [fn],
  );
  const fields = wording !== undefined ? wordFields(error, wording) : (error?.fields ?? {});
  return { run, busy, error, fields, reset: () => setError(null) };
}

// A refusal without field messages ("unknown alert_id", a 409) may still
// name one of the form's fields by its key: that field is marked and takes
// the focus, so a long form shows where to look; otherwise the message
// itself takes the focus and scrolls into view. Answers the undoing of the
// mark, for when the error goes.
export function pointAtRefusal(form: HTMLFormElement, error: ApiError, notice: HTMLElement | null): (() => void) | undefined {
  if (Object.keys(error.fields).length > 0) return undefined;
  const said = typeof error.body?.error === "string" ? error.body.error : "";
  const words = new Set(said.split(/[^A-Za-z0-9_.[\]-]+/).filter((w) => w !== ""));
  const named = [...form.elements].find(
    (el): el is HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement =>
      (el instanceof HTMLInputElement || el instanceof HTMLSelectElement || el instanceof HTMLTextAreaElement) && el.name !== "" && words.has(el.name),
  );
  if (named === undefined) {
    notice?.focus();
    return undefined;
  }
  const field = named.closest(".field");
  named.setAttribute("aria-invalid", "true");
  field?.classList.add("invalid");
  named.focus();
  return () => {
    named.removeAttribute("aria-invalid");
    field?.classList.remove("invalid");
  };
}

// A form whose submit runs an action: the button is disabled while it runs
// and the action's general failure shows beside the button.
export function Form<A extends unknown[]>(p: {
  action: Action<A>;
  onSubmit: () => Promise<void> | void;
  submit: string;
  busyLabel?: string;
  danger?: boolean;
  children: ComponentChildren;
  name?: string;
  extra?: ComponentChildren;
}) {
  const onSubmit = (e: TargetedEvent<HTMLFormElement, Event>) => {
    e.preventDefault();
    if (p.action.busy) return;
    void p.onSubmit();
  };
  const form = useRef<HTMLFormElement>(null);
  const notice = useRef<HTMLDivElement>(null);
  const error = p.action.error;
  useEffect(() => (error === null || form.current === null ? undefined : pointAtRefusal(form.current, error, notice.current)), [error]);
  return (
    <form ref={form} onSubmit={onSubmit} noValidate aria-label={p.name} aria-busy={p.action.busy}>
      {p.children}
      <div class="actions">
        <button type="submit" class={p.danger ? "danger" : "primary"} disabled={p.action.busy}>
          {p.action.busy ? (p.busyLabel ?? "Working…") : p.submit}
        </button>
        {p.extra}
      </div>
      {error !== null && (
        <div ref={notice} tabIndex={-1} class="form-refusal">
          <Notice kind="error">{error.message}</Notice>
        </div>
      )}
    </form>
  );
}

// Loads data for a page and says how it went.
export interface Load<T> {
  data: T | null;
  error: ApiError | null;
  loading: boolean;
  reload: () => void;
}

export function useLoad<T>(fn: () => Promise<T>, deps: unknown[]): Load<T> {
  const [state, setState] = useState<{ data: T | null; error: ApiError | null; loading: boolean }>({
    data: null,
    error: null,
    loading: true,
  });
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    setState((s) => ({ data: s.data, error: null, loading: true }));
    fn().then(
      (data) => live && setState({ data, error: null, loading: false }),
      (e: unknown) =>
        live &&
        setState((s) => ({
          data: s.data,
          error: e instanceof ApiError ? e : new ApiError("server", 0, String(e)),
          loading: false,
        })),
    );
    return () => {
      live = false;
    };
  }, [...deps, tick]);
  return { ...state, reload: () => setTick((n) => n + 1) };
}

// Renders a load: the spinner line first, the error with a retry, then the
// content once there is data.
export function Loaded<T>(p: { load: Load<T>; what: string; children: (data: T) => ComponentChildren }) {
  if (p.load.data === null) {
    if (p.load.error !== null) return <ErrorState error={p.load.error} retry={p.load.reload} />;
    return (
      <p class="loading" role="status">
        Loading {p.what}…
      </p>
    );
  }
  return (
    <>
      {p.load.error !== null && <ErrorState error={p.load.error} retry={p.load.reload} />}
      {p.children(p.load.data)}
    </>
  );
}

export function ErrorState(p: { error: ApiError; retry?: () => void }) {
  return (
    <Notice kind="error">
      {p.error.message}{" "}
      {p.retry !== undefined && (
        <button type="button" class="link" onClick={p.retry}>
          Try again
        </button>
      )}
    </Notice>
  );
}

// A dense list with a sticky header; the last column holds row actions.
// With `groups` the children are row groups (<tbody>) of their own.
export function DataTable(p: { headers: string[]; children: ComponentChildren; class?: string; groups?: boolean }) {
  return (
    <div class="table-wrap">
      <table class={p.class !== undefined ? `table ${p.class}` : "table"}>
        <thead>
          <tr>
            {p.headers.map((h) => (
              <th scope="col" key={h}>
                {h}
              </th>
            ))}
            <th scope="col">
              <span class="sr-only">Actions</span>
            </th>
          </tr>
        </thead>
        {p.groups ? p.children : <tbody>{p.children}</tbody>}
      </table>
    </div>
  );
}

export function Empty(p: { children: ComponentChildren }) {
  return <div class="empty">{p.children}</div>;
}

// Hands bytes fetched by a request (one that carries the team header, which
// a plain link cannot) to the browser as a download named `name`. The link
// is attached while clicked, as some browsers follow only attached links.
export function saveBlob(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// A secret shown once: the value, a copy button, and the warning.
export function ShownOnce(p: { label: string; value: string; example?: string; onDone: () => void }) {
  return (
    <div class="shown-once" role="status">
      <p>
        <strong>{p.label}</strong> You will not see this again: copy it now.
      </p>
      <div class="secret">
        <code data-secret>{p.value}</code>
        <CopyButton value={p.value} />
      </div>
      {p.example !== undefined && (
        <div class="example-block">
          <pre class="example" tabIndex={0}>{p.example}</pre>
          <CopyButton value={p.example} label="Copy command" />
        </div>
      )}
      <div class="actions">
        <button type="button" onClick={p.onDone}>
          Done
        </button>
      </div>
    </div>
  );
}

// Every relative time on the page moves on with one shared timer (a wall
// screen stays right for hours): it looks every quarter of a minute, so a
// "min ago" is never more than that behind, and a time near its instant
// also sets one timer of its own for the moment its words change ("in a
// moment", "just now", "1 min ago"). Each subscriber re-renders only
// itself, and only when its text changed, so a table of a thousand alerts
// is not drawn again.
const TICK_MS = 15000;
const tickListeners = new Set<() => void>();
let tickTimer: ReturnType<typeof setInterval> | null = null;

export function onTick(fn: () => void): () => void {
  tickListeners.add(fn);
  if (tickTimer === null) tickTimer = setInterval(() => tickListeners.forEach((f) => f()), TICK_MS);
  return () => {
    tickListeners.delete(fn);
    if (tickListeners.size === 0 && tickTimer !== null) {
      clearInterval(tickTimer);
      tickTimer = null;
    }
  };
}

// Calls `fn` once a minute, on the shared timer.
export function onMinute(fn: () => void): () => void {
  let ticks = 0;
  return onTick(() => {
    if (++ticks % (60000 / TICK_MS) === 0) fn();
  });
}

// The text `relative` gives for an instant (ms since the epoch), kept
// current as time passes.
export function useRelative(at: number | null): string {
  const text = at === null ? "" : relative(at - Date.now());
  const [, setTick] = useState(0);
  const shown = useRef(text);
  shown.current = text;
  useEffect(() => {
    if (at === null) return;
    const check = () => {
      if (relative(at - Date.now()) !== shown.current) setTick((n) => n + 1);
    };
    const stop = onTick(check);
    // Near the instant the words change within seconds ("in a moment",
    // "just now", "1 min ago"): a timer of its own for each such edge.
    let soon: ReturnType<typeof setTimeout> | null = null;
    const arm = () => {
      const now = Date.now();
      // `relative` rounds to whole seconds: its 45 s edge lies at 44.5 s.
      const edge = MOMENT_MS - 500;
      const waits = [at - edge, at, at + edge].map((e) => e - now).filter((d) => d > 0 && d <= 120000);
      soon =
        waits.length === 0
          ? null
          : setTimeout(() => {
              check();
              arm();
            }, Math.min(...waits) + 50);
    };
    arm();
    return () => {
      stop();
      if (soon !== null) clearTimeout(soon);
    };
  }, [at]);
  return text;
}

// "3 min ago", with the absolute time in the viewer's zone on hover.
export function When(p: { at: string | null | undefined }) {
  const ms = p.at === null || p.at === undefined || p.at === "" ? null : new Date(p.at).getTime();
  const valid = ms !== null && !Number.isNaN(ms);
  const text = useRelative(valid ? ms : null);
  if (ms === null) return <span class="muted">—</span>;
  if (!valid) return <span>{p.at}</span>;
  return (
    <time dateTime={p.at ?? undefined} title={absoluteTime(new Date(ms))}>
      {text}
    </time>
  );
}

// One formatter for every absolute time: making one per call (what
// Date.toLocaleString does) costs more than the rest of a table row.
const absoluteFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "medium" });

export function absoluteTime(t: Date): string {
  return absoluteFormat.format(t);
}

// How long "just now" and "in a moment" last around an instant.
const MOMENT_MS = 45000;

export function relative(ms: number): string {
  const future = ms > 0;
  const s = Math.round(Math.abs(ms) / 1000);
  let text: string;
  if (s < MOMENT_MS / 1000) text = "moments";
  else if (s < 3600) text = `${Math.round(s / 60)} min`;
  else if (s < 86400) text = `${Math.round(s / 3600)} h`;
  else text = `${Math.round(s / 86400)} d`;
  if (text === "moments") return future ? "in a moment" : "just now";
  return future ? `in ${text}` : `${text} ago`;
}

// A state as a coloured dot and its word, never colour alone: "firing",
// "acknowledged", "resolved", "up", "late", "down", "paused", "new".
export function StateWord(p: { state: string; label?: string }) {
  return (
    <span class="state">
      <span class={`dot ${p.state}`} aria-hidden="true" />
      {p.label ?? p.state}
    </span>
  );
}

export function TextArea(p: {
  label: string;
  name: string;
  value: string;
  onValue: (v: string) => void;
  error?: string;
  hint?: ComponentChildren;
  rows?: number;
}) {
  const id = useRef(`f${++fieldSeq}`).current;
  return (
    <div class={p.error ? "field invalid" : "field"}>
      <label for={id}>{p.label}</label>
      <textarea
        id={id}
        name={p.name}
        rows={p.rows ?? 3}
        value={p.value}
        onInput={(e) => p.onValue((e.currentTarget as HTMLTextAreaElement).value)}
        aria-invalid={p.error ? true : undefined}
        aria-describedby={p.error ? `${id}-err` : undefined}
      />
      {p.hint !== undefined && <p class="hint">{p.hint}</p>}
      {p.error && (
        <p class="field-error" id={`${id}-err`}>
          {p.error}
        </p>
      )}
    </div>
  );
}

// A copy-to-clipboard button for a value shown on the page.
export function CopyButton(p: { value: string; label?: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <button
      type="button"
      class="small"
      onClick={() =>
        navigator.clipboard?.writeText(p.value).then(
          () => setCopied(true),
          () => setCopied(false),
        )
      }
    >
      {copied ? "Copied" : (p.label ?? "Copy")}
    </button>
  );
}

// The lists a refusal names ("still used by these rules: ..."), each item
// as text.
export function RefusalLists(p: { lists: { key: string; items: string[] }[]; lead: string }) {
  return (
    <>
      {p.lists.map((l) => (
        <div class="refusal" key={l.key}>
          <p>
            {p.lead} {l.key.replace(/_/g, " ")}:
          </p>
          <ul>
            {l.items.map((n) => (
              <li class="wrap" key={n}>
                {n}
              </li>
            ))}
          </ul>
        </div>
      ))}
    </>
  );
}
