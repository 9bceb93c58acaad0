// Alert rules of a project: the list with what each matches and whether
// it is muted, the form to create or edit one, muting for a while or until
// a time, unmuting, and deletion after a confirmation. The project, and
// the rule being edited, are in the address (?project=, &rule=, &new=1).
import { useState } from "preact/hooks";
import { browserZoneName } from "../oncall_timeline";
import { can } from "../perms";
import type { Project } from "../project_api";
import { chooseProject, ProjectPicker, useProjects, useRememberProject } from "../projects";
import { navigate, useLocation } from "../router";
import { deleteRule, getRule, listRules, muteRule, RULE_ROUTES, unmuteRule, type RuleInfo } from "../rule_api";
import { teamPath } from "../session";
import { DataTable, Empty, Field, Form, Link, Loaded, Notice, Page, Section, Select, StateWord, useAction, useLoad, When } from "../ui";
import type { Wording } from "../wording";
import { emptyDraft, toDraft } from "./rules/draft";
import { RuleForm } from "./rules/form";
import { unixISO } from "../unix_time";
import type { TeamContext } from "./teams";
import "./rules.css";

function rulesHref(tid: string, project: string, extra = ""): string {
  return `${teamPath(tid, "rules")}?project=${encodeURIComponent(project)}${extra}`;
}

function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

// One line saying what makes the rule fire.
export function matchSummary(r: RuleInfo): string {
  const t = r.trigger;
  if (t !== undefined && t.type === "source_silent") {
    const who = (t.sources ?? []).join(", ");
    if ((t.cron ?? "") !== "") return `Silence of ${who}: a run of “${t.cron}” (${t.timezone ?? ""}) missed by ${t.grace_minutes ?? 0} min`;
    return `Silence of ${who} for ${t.silent_for_minutes ?? 0} min`;
  }
  const parts: string[] = [];
  const m = r.match ?? {};
  if ((m.min_level ?? 0) > 0) parts.push(`level ≥ ${m.min_level}`);
  if ((m.sources ?? []).length > 0) parts.push(`sources ${(m.sources ?? []).join(", ")}`);
  if ((m.tags ?? []).length > 0) parts.push(`tags ${(m.tags ?? []).join(", ")}`);
  if ((m.template_contains ?? "") !== "") parts.push(`template contains “${m.template_contains}”`);
  if ((r.conditions ?? []).length > 0) parts.push(plural((r.conditions ?? []).length, "condition"));
  if (r.fire_after !== undefined) parts.push(`${r.fire_after.count} in ${r.fire_after.window_minutes} min`);
  return parts.length > 0 ? parts.join(" · ") : "Any event";
}

// One line saying how the rule's alerts are announced after they open.
function noticeSummary(r: RuleInfo): string {
  const ladder = r.escalations ?? [];
  if (ladder.length > 0) return `${plural(ladder.length, "escalation level")}, first after ${ladder[0].after_minutes} min`;
  if (r.renotify_minutes > 0) return `Re-notifies every ${r.renotify_minutes} min`;
  return "Notifies once";
}

const durations = [
  { value: "30", label: "30 minutes" },
  { value: "60", label: "1 hour" },
  { value: "240", label: "4 hours" },
  { value: "480", label: "8 hours" },
  { value: "1440", label: "1 day" },
  { value: "4320", label: "3 days" },
  { value: "10080", label: "1 week" },
  { value: "43200", label: "30 days" },
  { value: "129600", label: "90 days" },
];

// The mute form's words for the daemon's field errors.
const muteWords: Wording = {
  sentences: {
    until: {
      range: "Choose an end in the future, at most 90 days from now.",
      gte: "Choose an end in the future.",
      one_of: "Choose how long, or until when.",
    },
    minutes: { lte: "A mute lasts at most 90 days.", gte: "Choose how long." },
  },
};

function MutePanel(p: { tid: string; project: string; rule: string; onDone: () => void; onCancel: () => void }) {
  const [mode, setMode] = useState<"for" | "until">("for");
  const [minutes, setMinutes] = useState("60");
  const [until, setUntil] = useState("");
  const action = useAction(async () => {
    const body: { minutes?: number; until?: number } = {};
    if (mode === "for") body.minutes = Number(minutes);
    else {
      const at = new Date(until).getTime();
      // An unreadable time goes as 0, which the server refuses beside the field.
      body.until = Number.isNaN(at) ? 0 : Math.floor(at / 1000);
    }
    await muteRule(p.tid, p.project, p.rule, body);
    p.onDone();
  }, muteWords);
  return (
    <Form action={action} onSubmit={() => action.run()} submit="Mute" busyLabel="Muting…" name={`Mute rule ${p.rule}`}
      extra={<button type="button" onClick={p.onCancel}>Cancel</button>}>
      <p class="hint">Alerts still open and resolve; only their notifications are held until the mute ends.</p>
      <div class="radios" role="radiogroup" aria-label="Mute">
        <label class="check">
          <input type="radio" name="mute_mode" checked={mode === "for"} onChange={() => setMode("for")} />
          <span>For a while</span>
        </label>
        <label class="check">
          <input type="radio" name="mute_mode" checked={mode === "until"} onChange={() => setMode("until")} />
          <span>Until a time</span>
        </label>
      </div>
      {mode === "for" ? (
        <Select label="Mute for" name="minutes" value={minutes} onValue={setMinutes} options={durations}
          error={action.fields.minutes ?? action.fields.until} />
      ) : (
        <Field label="Mute until" name="until" type="datetime-local" value={until} onValue={setUntil} error={action.fields.until}
          hint="In your time zone; at most 90 days ahead." />
      )}
    </Form>
  );
}

function DeletePanel(p: { tid: string; project: string; rule: string; onDone: () => void; onCancel: () => void }) {
  const action = useAction(async () => {
    await deleteRule(p.tid, p.project, p.rule);
    p.onDone();
  });
  return (
    <Form action={action} onSubmit={() => action.run()} submit="Delete for good" busyLabel="Deleting…" danger name={`Delete rule ${p.rule}`}
      extra={<button type="button" onClick={p.onCancel}>Cancel</button>}>
      <p>
        Delete the rule <strong class="wrap">{p.rule}</strong>? Its open alerts are resolved and its mute ends. This cannot be undone.
      </p>
    </Form>
  );
}

function RuleRow(p: { team: TeamContext; project: string; r: RuleInfo; onChanged: () => void }) {
  const [panel, setPanel] = useState<"" | "mute" | "delete">("");
  const tid = p.team.tid;
  const roles = p.team.roles;
  const mayEdit = can(roles, RULE_ROUTES.edit);
  const mayDelete = can(roles, RULE_ROUTES.remove);
  const mayMute = can(roles, RULE_ROUTES.mute);
  const mayUnmute = can(roles, RULE_ROUTES.unmute);
  const muted = p.r.muted_until !== undefined;
  const unmute = useAction(async () => {
    await unmuteRule(tid, p.project, p.r.name);
    p.onChanged();
  });
  const editHref = rulesHref(tid, p.project, `&rule=${encodeURIComponent(p.r.name)}`);
  const done = () => {
    setPanel("");
    p.onChanged();
  };
  return (
    <>
      <tr>
        <td class="rule-cell">
          {mayEdit ? (
            <Link href={editHref} class="wrap">
              {p.r.name}
            </Link>
          ) : (
            <span class="wrap">{p.r.name}</span>
          )}
          {p.r.owned_by_check !== undefined && p.r.owned_by_check !== "" && (
            <span class="badge wrap">from check {p.r.owned_by_check}</span>
          )}
        </td>
        <td>
          <span class="wrap">{matchSummary(p.r)}</span>
          <span class="subtle block">{noticeSummary(p.r)}</span>
        </td>
        <td class="state-cell">
          {muted ? (
            <span class="state">
              <span class="dot paused" aria-hidden="true" />
              <span>
                muted, ends <When at={unixISO(p.r.muted_until)} />
              </span>
            </span>
          ) : (
            <StateWord state="on" label="active" />
          )}
        </td>
        <td class="row-actions">
          {mayEdit && (
            <button type="button" class="small" aria-label={`Edit ${p.r.name}`} onClick={() => navigate(editHref)}>
              Edit
            </button>
          )}{" "}
          {muted
            ? mayUnmute && (
                <button type="button" class="small" aria-label={`Unmute ${p.r.name}`} disabled={unmute.busy} onClick={() => unmute.run()}>
                  {unmute.busy ? "Unmuting…" : "Unmute"}
                </button>
              )
            : mayMute && (
                <button type="button" class="small" aria-label={`Mute ${p.r.name}`} aria-expanded={panel === "mute"}
                  onClick={() => setPanel(panel === "mute" ? "" : "mute")}>
                  Mute
                </button>
              )}{" "}
          {mayDelete && (
            <button type="button" class="small danger-text" aria-label={`Delete ${p.r.name}`} aria-expanded={panel === "delete"}
              onClick={() => setPanel(panel === "delete" ? "" : "delete")}>
              Delete
            </button>
          )}
          {unmute.error !== null && <span class="field-error block">{unmute.error.message}</span>}
        </td>
      </tr>
      {panel !== "" && (
        <tr class="panel">
          <td colSpan={4}>
            {panel === "mute" ? (
              <MutePanel tid={tid} project={p.project} rule={p.r.name} onDone={done} onCancel={() => setPanel("")} />
            ) : (
              <DeletePanel tid={tid} project={p.project} rule={p.r.name} onDone={done} onCancel={() => setPanel("")} />
            )}
          </td>
        </tr>
      )}
    </>
  );
}

function RuleList(p: { team: TeamContext; project: string }) {
  const load = useLoad(() => listRules(p.team.tid, p.project), [p.team.tid, p.project]);
  const [filter, setFilter] = useState("");
  const mayCreate = can(p.team.roles, RULE_ROUTES.create);
  return (
    <Loaded load={load} what="rules">
      {(data) => {
        const f = filter.trim().toLowerCase();
        const shown = f === "" ? data : data.filter((r) => `${r.name} ${matchSummary(r)}`.toLowerCase().includes(f));
        if (data.length === 0) {
          return (
            <Empty>
              No rules in this project yet.{" "}
              {mayCreate
                ? "Create one to turn matching events, or a source going quiet, into alerts."
                : "A member of the team can create one."}
            </Empty>
          );
        }
        return (
          <>
            {data.length > 8 && (
              <div class="toolbar">
                <Field label="Filter" name="filter" value={filter} onValue={setFilter} placeholder="Name or what it matches" />
              </div>
            )}
            {shown.length === 0 ? (
              <Empty>No rule fits this filter.</Empty>
            ) : (
              <DataTable headers={["Rule", "Matches", "State"]}>
                {shown.map((r) => (
                  <RuleRow key={r.name} team={p.team} project={p.project} r={r} onChanged={load.reload} />
                ))}
              </DataTable>
            )}
          </>
        );
      }}
    </Loaded>
  );
}

function EditRule(p: { team: TeamContext; project: string; name: string }) {
  const load = useLoad(() => getRule(p.team.tid, p.project, p.name), [p.team.tid, p.project, p.name]);
  const back = () => navigate(rulesHref(p.team.tid, p.project));
  return (
    <Section title="Edit rule">
      <Loaded load={load} what="the rule">
        {(rule) => (
          <>
            <p class="subtle">
              Created <When at={unixISO(rule.created_at)} />, last changed{" "}
              <When at={unixISO(rule.updated_at)} />.
            </p>
            {rule.owned_by_check !== undefined && rule.owned_by_check !== "" && (
              <Notice kind="info">
                The check <span class="wrap">{rule.owned_by_check}</span> made this rule, and a change to that check may write it
                again. Deleting the rule detaches the check from it.
              </Notice>
            )}
            <RuleForm key={`${p.project}/${p.name}`} team={p.team} project={p.project} editing={p.name}
              initial={toDraft(rule, browserZoneName())} onSaved={back} onCancel={back} />
          </>
        )}
      </Loaded>
    </Section>
  );
}

function ProjectRules(p: { team: TeamContext; project: string; projects: Project[] }) {
  const { query } = useLocation();
  const tid = p.team.tid;
  useRememberProject(tid, p.project);
  const editing = query.get("rule");
  const creating = query.get("new") === "1";
  const mayCreate = can(p.team.roles, RULE_ROUTES.create);
  const mayEdit = can(p.team.roles, RULE_ROUTES.edit);
  const back = () => navigate(rulesHref(tid, p.project));
  if (creating && mayCreate) {
    return (
      <Section title="New rule" description={<>In project <span class="wrap">{p.project}</span>.</>}>
        <RuleForm key={`new/${p.project}`} team={p.team} project={p.project} editing={null} initial={emptyDraft(browserZoneName())}
          onSaved={back} onCancel={back} />
      </Section>
    );
  }
  if (editing !== null && mayEdit) return <EditRule team={p.team} project={p.project} name={editing} />;
  return (
    <>
      <div class="toolbar">
        <ProjectPicker projects={p.projects} value={p.project} onValue={(v) => navigate(rulesHref(tid, v))} />
        {mayCreate && (
          <button type="button" class="primary" onClick={() => navigate(rulesHref(tid, p.project, "&new=1"))}>
            New rule
          </button>
        )}
      </div>
      <Section title="Rules of this project">
        <RuleList team={p.team} project={p.project} />
      </Section>
    </>
  );
}

export function RulesPage(p: { team: TeamContext; sub?: string }) {
  const { query } = useLocation();
  const projects = useProjects(p.team.tid);
  const wanted = query.get("project") ?? "";
  return (
    <Page title="Rules" lead="Rules turn a project's events, or a source going quiet, into alerts, and say who is told and when.">
      <Loaded load={projects} what="projects">
        {(list) => {
          if (list.length === 0) {
            return (
              <Empty>
                Rules belong to a project, and this team has none yet. <Link href={teamPath(p.team.tid, "projects")}>Create a project</Link>{" "}
                first.
              </Empty>
            );
          }
          const project = chooseProject(p.team.tid, list, wanted);
          return (
            <>
              {wanted !== "" && project !== wanted && (
                <Notice kind="info">
                  There is no project named <span class="wrap">“{wanted}”</span> that you can see; these are the rules of{" "}
                  <span class="wrap">{project}</span>.
                </Notice>
              )}
              <ProjectRules team={p.team} project={project} projects={list} />
            </>
          );
        }}
      </Loaded>
    </Page>
  );
}
