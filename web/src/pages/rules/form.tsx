// The form that creates or edits one alert rule: what it matches, when it
// fires, how its alerts are announced and escalated, and, for a rule that
// watches sources for silence, the schedule of runs it expects with the next
// ones shown. Each input carries the API's path for it, so a refusal's field
// messages land beside the inputs they are about.
import type { ComponentChildren } from "preact";
import { useMemo, useRef, useState } from "preact/hooks";
import { ACTION_ROUTES } from "../../action_api";
import { ApiError, seg } from "../../api";
import { listMembers, type Member, MEMBER_ROUTES, memberName } from "../../member_api";
import { CronError, nextRuns, zoneKnown } from "../../cron";
import { can, served } from "../../perms";
import { ONCALL_ROUTES, scheduleNames } from "../../oncall_api";
import { createRule, updateRule, type Rule } from "../../rule_api";
import { SOURCE_ROUTES, sourceNames } from "../../source_api";
import { Checkbox, Field, Form, Link, Notice, Select, useAction, useLoad } from "../../ui";
import type { Wording } from "../../wording";
import { ZoneField } from "../../zone_field";
import type { TeamContext } from "../teams";
import { formPaths, placeErrors, toRule, type ConditionDraft, type Draft, type LevelDraft, type ValueKind } from "./draft";

type Err = (path: string) => string | undefined;

let seq = 0;
function useId(prefix: string): string {
  return useRef(`${prefix}${++seq}`).current;
}

function FieldError(p: { id?: string; message: string | undefined }) {
  if (p.message === undefined) return null;
  return (
    <p class="field-error" id={p.id}>
      {p.message}
    </p>
  );
}

// A list of texts, one input per entry, each with its own path.
function ListField(p: {
  legend: string;
  item: string;
  path: string;
  items: string[];
  onItems: (v: string[]) => void;
  err: Err;
  hint?: ComponentChildren;
  suggestions?: string[];
}) {
  const listId = useId("dl");
  const set = (i: number, v: string) => p.onItems(p.items.map((x, j) => (j === i ? v : x)));
  return (
    <fieldset class={p.err(p.path) ? "list-field invalid" : "list-field"}>
      <legend>{p.legend}</legend>
      {p.hint !== undefined && <p class="hint">{p.hint}</p>}
      {p.items.map((v, i) => {
        const path = `${p.path}[${i}]`;
        const e = p.err(path);
        return (
          <div class={e ? "list-item invalid" : "list-item"} key={i}>
            <input
              type="text"
              name={path}
              value={v}
              aria-label={`${p.item} ${i + 1}`}
              aria-invalid={e ? true : undefined}
              list={p.suggestions !== undefined ? listId : undefined}
              onInput={(ev) => set(i, (ev.currentTarget as HTMLInputElement).value)}
            />
            <button type="button" class="small" aria-label={`Remove ${p.item.toLowerCase()} ${i + 1}`}
              onClick={() => p.onItems(p.items.filter((_, j) => j !== i))}>
              Remove
            </button>
            <FieldError message={e} />
          </div>
        );
      })}
      <div>
        <button type="button" class="small" onClick={() => p.onItems([...p.items, ""])}>
          Add {p.item.toLowerCase()}
        </button>
      </div>
      {p.suggestions !== undefined && (
        <datalist id={listId}>
          {p.suggestions.map((s) => (
            <option value={s} key={s} />
          ))}
        </datalist>
      )}
      <FieldError message={p.err(p.path)} />
    </fieldset>
  );
}

// A choice of some of the known values (team members, on-call schedules);
// values chosen before that are no longer known stay listed so they can be
// taken off.
function Choices(p: {
  legend: string;
  path: string;
  options: { value: string; label: string }[];
  chosen: string[];
  onChosen: (v: string[]) => void;
  err: Err;
  none: ComponentChildren;
}) {
  const all = [...p.options];
  for (const c of p.chosen) if (!all.some((o) => o.value === c)) all.push({ value: c, label: `${c} (unknown)` });
  const errors = [p.err(p.path), ...p.chosen.map((_, j) => p.err(`${p.path}[${j}]`))].filter((e) => e !== undefined);
  return (
    <fieldset class={errors.length > 0 ? "choices invalid" : "choices"}>
      <legend>{p.legend}</legend>
      {all.length === 0 ? (
        <p class="hint">{p.none}</p>
      ) : (
        <div class="choice-list">
          {all.map((o) => (
            <Checkbox key={o.value} name={p.path} label={<span class="wrap">{o.label}</span>} checked={p.chosen.includes(o.value)}
              onChecked={(on) => p.onChosen(on ? [...p.chosen, o.value] : p.chosen.filter((v) => v !== o.value))} />
          ))}
        </div>
      )}
      {errors.map((e, i) => (
        <FieldError key={i} message={e} />
      ))}
    </fieldset>
  );
}

function Radio(p: { name: string; value: string; current: string; label: string; onPick: (v: string) => void }) {
  return (
    <label class="check">
      <input type="radio" name={p.name} value={p.value} checked={p.current === p.value} onChange={() => p.onPick(p.value)} />
      <span>{p.label}</span>
    </label>
  );
}

function Group(p: { legend: string; path?: string; err: Err; children: ComponentChildren; class?: string }) {
  const e = p.path !== undefined ? p.err(p.path) : undefined;
  return (
    <fieldset class={[p.class ?? "group", e ? "invalid" : ""].join(" ").trim()}>
      <legend>{p.legend}</legend>
      {p.children}
      <FieldError message={e} />
    </fieldset>
  );
}

const ops = [
  { value: "eq", label: "equals" },
  { value: "neq", label: "does not equal" },
  { value: "gte", label: "is at least" },
  { value: "lte", label: "is at most" },
];

const kinds = [
  { value: "string", label: "text" },
  { value: "number", label: "number" },
  { value: "boolean", label: "true or false" },
  { value: "null", label: "null" },
];

function ConditionRow(p: { i: number; c: ConditionDraft; set: (c: ConditionDraft) => void; remove: () => void; err: Err }) {
  const at = `conditions[${p.i}]`;
  return (
    <fieldset class={p.err(at) ? "condition invalid" : "condition"}>
      <legend>Condition {p.i + 1}</legend>
      <div class="row">
        <Field label="Key" name={`${at}.key`} value={p.c.key} onValue={(key) => p.set({ ...p.c, key })} error={p.err(`${at}.key`)} />
        <Select label="Comparison" name={`${at}.op`} value={p.c.op} options={ops} error={p.err(`${at}.op`)}
          onValue={(op) => p.set({ ...p.c, op, kind: op === "gte" || op === "lte" ? "number" : p.c.kind })} />
        <Select label="Value type" name={`${at}.kind`} value={p.c.kind} options={kinds}
          onValue={(k) => p.set({ ...p.c, kind: k as ValueKind, value: k === "boolean" ? "true" : p.c.value })} />
        {p.c.kind === "boolean" ? (
          <Select label="Value" name={`${at}.value`} value={p.c.value === "false" ? "false" : "true"} error={p.err(`${at}.value`)}
            options={[{ value: "true", label: "true" }, { value: "false", label: "false" }]} onValue={(value) => p.set({ ...p.c, value })} />
        ) : p.c.kind === "null" ? (
          <div class="field">
            <span class="muted">No value</span>
            <FieldError message={p.err(`${at}.value`)} />
          </div>
        ) : (
          <Field label="Value" name={`${at}.value`} value={p.c.value} onValue={(value) => p.set({ ...p.c, value })} error={p.err(`${at}.value`)} />
        )}
      </div>
      <div>
        <button type="button" class="small" onClick={p.remove}>
          Remove condition {p.i + 1}
        </button>
      </div>
      <FieldError message={p.err(at)} />
    </fieldset>
  );
}


function LevelBox(p: {
  i: number;
  l: LevelDraft;
  set: (l: LevelDraft) => void;
  remove: () => void;
  err: Err;
  // undefined while loading; null when the caller may not list them.
  members: Member[] | null | undefined;
  schedules: string[] | null | undefined;
  oncallHref: string;
}) {
  const at = `escalations[${p.i}]`;
  // Viewers cannot be paged; one already on the ladder stays listed.
  const people = (p.members ?? [])
    .filter((m) => m.role !== "viewer" || p.l.accounts.includes(m.account_id))
    .map((m) => ({
      value: m.account_id,
      label: `${memberName(m)}${m.display_name && m.email ? ` <${m.email}>` : ""} · ${m.role_name}`,
    }));
  return (
    <fieldset class={p.err(at) ? "level invalid" : "level"}>
      <legend>Level {p.i + 1}</legend>
      <div class="row">
        <Field label="After minutes" name={`${at}.after_minutes`} value={p.l.after} onValue={(after) => p.set({ ...p.l, after })}
          error={p.err(`${at}.after_minutes`)} hint="Minutes after the alert opened. Each level must come later than the one before." />
        <Field label="Repeat every (minutes)" name={`${at}.repeat_minutes`} value={p.l.repeat} onValue={(repeat) => p.set({ ...p.l, repeat })}
          error={p.err(`${at}.repeat_minutes`)} hint="Pages again while the level holds; empty for once." />
      </div>
      {p.members === undefined ? (
        <p class="loading">Loading the team's members…</p>
      ) : p.members !== null ? (
        <Choices legend="People to page" path={`${at}.accounts`} options={people} chosen={p.l.accounts}
          onChosen={(accounts) => p.set({ ...p.l, accounts })} err={p.err} none="No member of this team can be paged." />
      ) : (
        <ListField legend="Accounts to page" item="Account ID" path={`${at}.accounts`} items={p.l.accounts}
          onItems={(accounts) => p.set({ ...p.l, accounts })} err={p.err} />
      )}
      {p.schedules === undefined ? (
        <p class="loading">Loading the project's on-call schedules…</p>
      ) : p.schedules !== null ? (
        <Choices legend="On-call schedules to page" path={`${at}.schedules`} options={p.schedules.map((s) => ({ value: s, label: s }))}
          chosen={p.l.schedules} onChosen={(schedules) => p.set({ ...p.l, schedules })} err={p.err}
          none={
            <>
              This project has no on-call schedules yet; <Link href={p.oncallHref}>set one up</Link> to page whoever is on call.
            </>
          } />
      ) : (
        <ListField legend="On-call schedules to page" item="Schedule" path={`${at}.schedules`} items={p.l.schedules}
          onItems={(schedules) => p.set({ ...p.l, schedules })} err={p.err} />
      )}
      <div>
        <button type="button" class="small" onClick={p.remove}>
          Remove level {p.i + 1}
        </button>
      </div>
      <FieldError message={p.err(at)} />
    </fieldset>
  );
}

// The next runs of a cron schedule in its zone, computed in the browser the
// way the daemon computes them.
export function CronPreview(p: { cron: string; zone: string }) {
  const result = useMemo((): { runs: number[] } | { problem: string } | null => {
    if (p.cron.trim() === "") return null;
    if (!zoneKnown(p.zone.trim())) return { problem: "Choose a time zone to see the next runs." };
    try {
      return { runs: nextRuns(p.cron, p.zone.trim(), Date.now(), 5) };
    } catch (e) {
      if (e instanceof CronError) return { problem: `Not a schedule yet: ${e.message}.` };
      return { problem: "The next runs cannot be computed in this browser." };
    }
  }, [p.cron, p.zone]);
  if (result === null) return null;
  if ("problem" in result) return <p class="hint cron-problem">{result.problem}</p>;
  const inZone = new Intl.DateTimeFormat(undefined, {
    timeZone: p.zone.trim(),
    weekday: "short",
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    timeZoneName: "short",
  });
  return (
    <section class="cron-runs" aria-label="Next runs">
      <h3>Next runs</h3>
      {result.runs.length === 0 ? (
        <p class="hint">This schedule does not fire in the next eight years.</p>
      ) : (
        <ol>
          {result.runs.map((ms) => (
            <li key={ms}>
              <time dateTime={new Date(ms).toISOString()} title={new Date(ms).toLocaleString()}>
                {inZone.format(new Date(ms))}
              </time>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}

// The rule form's words for the daemon's field errors: the keys its
// sentences name, as the form labels them.
const ruleWords: Wording = {
  sentences: {
    "trigger.timezone": { trigger_timezone: "Pick a zone from the list." },
    investigate: { investigate_level: "Marking alerts for investigation needs a lowest level of 400 or more." },
  },
  names: {
    renotify_minutes: "the re-notify interval",
    max_renotify: "the re-notification limit",
    dedup_window_minutes: "the time repeats are grouped within",
    auto_resolve_quiet_minutes: "the quiet time before resolving",
    identifier_keys: "the identifier keys",
    "match.min_level": "the lowest level",
    "trigger.cron": "the schedule",
    "trigger.timezone": "the time zone",
    fire_after: "waiting for several events",
  },
};

export function RuleForm(p: {
  team: TeamContext;
  project: string;
  initial: Draft;
  editing: string | null;
  onSaved: (name: string) => void;
  onCancel: () => void;
}) {
  const [d, setD] = useState<Draft>(p.initial);
  const members = useLoad(
    async () =>
      can(p.team.roles, MEMBER_ROUTES.list) ? await listMembers(p.team.tid) : null,
    [p.team.tid],
  );
  const schedules = useLoad(
    async () =>
      can(p.team.roles, ONCALL_ROUTES.list) ? await scheduleNames(p.team.tid, p.project) : null,
    [p.team.tid, p.project],
  );
  const sources = useLoad(
    async () =>
      can(p.team.roles, SOURCE_ROUTES.list) ? await sourceNames(p.team.tid, p.project) : [],
    [p.team.tid, p.project],
  );

  const action = useAction(async () => {
    const { rule, problems } = toRule(d);
    if (Object.keys(problems).length > 0) throw new ApiError("invalid", 0, "Check the marked fields.", problems);
    let saved: Rule;
    if (p.editing === null) saved = await createRule(p.team.tid, p.project, rule);
    else saved = await updateRule(p.team.tid, p.project, p.editing, rule);
    p.onSaved(saved.name);
  }, ruleWords);
  // Adding or removing an entry moves the inputs under the last refusal's
  // paths, so its field messages would point at the wrong ones: they go.
  const up = (patch: Partial<Draft>) => {
    const next = { ...d, ...patch };
    if (action.error !== null && formPaths(next).join("\n") !== formPaths(d).join("\n")) action.reset();
    setD(next);
  };
  const placed = placeErrors(action.fields, formPaths(d));
  const err: Err = (path) => placed.at[path];
  const setLevel = (i: number, l: LevelDraft) => up({ levels: d.levels.map((x, j) => (j === i ? l : x)) });
  const setCond = (i: number, c: ConditionDraft) => up({ conditions: d.conditions.map((x, j) => (j === i ? c : x)) });
  const silent = d.kind === "source_silent";
  const oncallHref = `/teams/${seg(p.team.tid)}/oncall?project=${encodeURIComponent(p.project)}`;

  return (
    <Form
      action={action}
      onSubmit={() => action.run()}
      submit={p.editing === null ? "Create rule" : "Save rule"}
      busyLabel="Saving…"
      name={p.editing === null ? "New rule" : `Edit rule ${p.editing}`}
      extra={
        <button type="button" onClick={p.onCancel}>
          Cancel
        </button>
      }
    >
      {p.editing === null ? (
        <Field label="Rule name" name="name" value={d.name} onValue={(name) => up({ name })} error={err("name")} maxLength={200}
          hint="Unique in the project; it cannot be changed later." />
      ) : (
        <p class="rule-name">
          Rule <strong class="wrap">{p.editing}</strong> in project <span class="wrap">{p.project}</span>
        </p>
      )}

      <Group legend="What makes it fire" path="trigger" err={err}>
        <div class="radios" role="radiogroup" aria-label="What makes it fire">
          <Radio name="kind" value="event" current={d.kind} label="Matching events" onPick={() => up({ kind: "event" })} />
          <Radio name="kind" value="source_silent" current={d.kind} label="A source going quiet" onPick={() => up({ kind: "source_silent" })} />
        </div>
        <FieldError message={err("trigger.type")} />
      </Group>

      {!silent && (
        <>
          <Group legend="Events it matches" path="match" err={err}>
            <div class="row">
              <Field label="Lowest level" name="match.min_level" value={d.minLevel} onValue={(minLevel) => up({ minLevel })}
                error={err("match.min_level")} hint="Empty for any level." />
              <Field label="Message template contains" name="match.template_contains" value={d.templateContains}
                onValue={(templateContains) => up({ templateContains })} error={err("match.template_contains")} maxLength={500} />
            </div>
            <ListField legend="From sources" item="Source" path="match.sources" items={d.sources} onItems={(sources) => up({ sources })}
              err={err} suggestions={sources.data ?? undefined} hint="Empty for any source." />
            <ListField legend="With one of the tags" item="Tag" path="match.tags" items={d.tags} onItems={(tags) => up({ tags })} err={err}
              hint="Empty for any tags." />
          </Group>

          <Group legend="Conditions on the event's keys" path="conditions" err={err}>
            <p class="hint">All must hold. A key the event lacks fails every condition.</p>
            {d.conditions.map((c, i) => (
              <ConditionRow key={i} i={i} c={c} err={err} set={(nc) => setCond(i, nc)}
                remove={() => up({ conditions: d.conditions.filter((_, j) => j !== i) })} />
            ))}
            <div>
              <button type="button" class="small" onClick={() => up({ conditions: [...d.conditions, { key: "", op: "eq", value: "", kind: "string" }] })}>
                Add condition
              </button>
            </div>
          </Group>

          <Group legend="When an alert opens" path="fire_after" err={err}>
            <Checkbox name="fire_after" label="Wait for several matching events first" checked={d.fireAfter}
              onChecked={(fireAfter) => up({ fireAfter })} />
            {d.fireAfter && (
              <div class="row">
                <Field label="Events needed" name="fire_after.count" value={d.count} onValue={(count) => up({ count })}
                  error={err("fire_after.count")} />
                <Field label="Within minutes" name="fire_after.window_minutes" value={d.windowMinutes}
                  onValue={(windowMinutes) => up({ windowMinutes })} error={err("fire_after.window_minutes")} />
                <Checkbox name="fire_after.distinct_sources" label="Count distinct sources, not events" checked={d.distinctSources}
                  onChecked={(distinctSources) => up({ distinctSources })} />
              </div>
            )}
            <ListField legend="Identifier keys" item="Key" path="identifier_keys" items={d.identifierKeys}
              onItems={(identifierKeys) => up({ identifierKeys })} err={err}
              hint="Event keys whose values tell one alert from another (a host, a job)." />
            <div class="row">
              <Field label="Group repeats within (minutes)" name="dedup_window_minutes" value={d.dedup} onValue={(dedup) => up({ dedup })}
                error={err("dedup_window_minutes")} hint="A new match bumps the firing alert instead of opening another. Empty for 30." />
              <Field label="Resolve after quiet minutes" name="auto_resolve_quiet_minutes" value={d.autoResolve}
                onValue={(autoResolve) => up({ autoResolve })} error={err("auto_resolve_quiet_minutes")} hint="Empty to never resolve by itself." />
            </div>
          </Group>
        </>
      )}

      {silent && (
        <Group legend="Sources it watches" err={err}>
          <ListField legend="Sources" item="Watched source" path="trigger.sources" items={d.watched} onItems={(watched) => up({ watched })}
            err={err} suggestions={sources.data ?? undefined} />
          <div class="radios" role="radiogroup" aria-label="Silent when">
            <Radio name="silent_mode" value="period" current={d.silentMode} label="Quiet for a number of minutes"
              onPick={() => up({ silentMode: "period" })} />
            <Radio name="silent_mode" value="cron" current={d.silentMode} label="A scheduled run is missed"
              onPick={() => up({ silentMode: "cron" })} />
          </div>
          {d.silentMode === "period" ? (
            <Field label="Quiet for minutes" name="trigger.silent_for_minutes" value={d.silentFor} onValue={(silentFor) => up({ silentFor })}
              error={err("trigger.silent_for_minutes")} />
          ) : (
            <>
              <div class="row">
                <Field label="Schedule (cron)" name="trigger.cron" value={d.cron} onValue={(cron) => up({ cron })} error={err("trigger.cron")}
                  hint="minute hour day-of-month month day-of-week, such as 0 3 * * mon-fri" maxLength={128} />
                <ZoneField name="trigger.timezone" value={d.timezone} onValue={(timezone) => up({ timezone })} error={err("trigger.timezone")} />
                <Field label="Grace minutes" name="trigger.grace_minutes" value={d.grace} onValue={(grace) => up({ grace })}
                  error={err("trigger.grace_minutes")} hint="How late a run may be before it counts as missed." />
              </div>
              <CronPreview cron={d.cron} zone={d.timezone} />
            </>
          )}
        </Group>
      )}

      <Group legend="Notifications" err={err}>
        <div class="row">
          <Field label="Re-notify every (minutes)" name="renotify_minutes" value={d.renotify} onValue={(renotify) => up({ renotify })}
            error={err("renotify_minutes")} hint="While unacknowledged; empty for never. Not with an escalation ladder." />
          <Field label="At most this many re-notifications" name="max_renotify" value={d.maxRenotify}
            onValue={(maxRenotify) => up({ maxRenotify })} error={err("max_renotify")} hint="Empty for no limit." />
        </div>
        <Checkbox name="investigate" label="Mark its alerts for investigation" checked={d.investigate}
          onChecked={(investigate) => up({ investigate })} />
        <FieldError message={err("investigate")} />
        {/* Runbook actions are offered once the daemon serves them; a rule
            that names some keeps them through an edit either way. */}
        {served(p.team.roles, ACTION_ROUTES.list) && (
          <ListField legend="Runbook actions" item="Action" path="actions" items={d.actions} onItems={(actions) => up({ actions })} err={err}
            hint="Actions, by name or ID, queued when the rule's alerts change." />
        )}
      </Group>

      <Group legend="Escalation ladder" path="escalations" err={err} class="group ladder">
        <p class="hint">Each level pages its people and on-call schedules once the alert has been open that long and is still unacknowledged.</p>
        {d.levels.map((l, i) => (
          <LevelBox key={i} i={i} l={l} err={err} set={(nl) => setLevel(i, nl)} remove={() => up({ levels: d.levels.filter((_, j) => j !== i) })}
            members={members.data === null && members.loading ? undefined : members.data}
            schedules={schedules.data === null && schedules.loading ? undefined : schedules.data} oncallHref={oncallHref} />
        ))}
        <div>
          <button type="button" class="small"
            onClick={() => up({ levels: [...d.levels, { after: "", repeat: "", accounts: [], schedules: [] }] })}>
            Add level
          </button>
        </div>
      </Group>

      {placed.rest.length > 0 && (
        <Notice kind="error">
          <ul class="rest">
            {placed.rest.map((m, i) => (
              <li key={i}>{m}</li>
            ))}
          </ul>
        </Notice>
      )}
    </Form>
  );
}
