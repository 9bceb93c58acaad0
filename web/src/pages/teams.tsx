// Teams: creating one, its settings (rename, delete), and its plan.
import { useState } from "preact/hooks";
import type { Membership } from "../account_api";
import { type Json } from "../api";
import { createTeam, deleteTeam, planPath, readPlan, renameTeam, TEAM_ROUTES } from "../team_api";
import type { CallerRoles } from "../role_api";
import { can } from "../perms";
import { navigate } from "../router";
import { refreshTeams, rememberTeam, teamPath, useSession } from "../session";
import { Empty, Field, Form, Loaded, Notice, Page, Section, useAction, useLoad } from "../ui";

// What each team page gets: the membership and the caller's rules there.
export interface TeamContext {
  tid: string;
  membership: Membership;
  roles: CallerRoles;
}

export function TeamCreate() {
  const session = useSession();
  const first = (session.info?.memberships.length ?? 0) === 0;
  const [name, setName] = useState("");
  const action = useAction(async () => {
    const t = await createTeam(name.trim());
    await refreshTeams();
    rememberTeam(t.id);
    navigate(teamPath(t.id, "overview"));
  });
  return (
    <Page
      title={first ? "Create your first team" : "Create a team"}
      lead="A team holds its own alerts, sources, members and keys. You become its owner; you can invite people next."
    >
      <Section title="New team">
        <Form action={action} onSubmit={() => action.run()} submit="Create team" busyLabel="Creating…" name="Create team">
          <Field label="Team name" name="name" value={name} onValue={setName} required maxLength={200}
            error={action.fields.name} autoFocus placeholder="e.g. Payments on-call" />
        </Form>
      </Section>
    </Page>
  );
}

function Rename(p: { team: TeamContext }) {
  const [name, setName] = useState(p.team.membership.tenant_name);
  const [saved, setSaved] = useState(false);
  const action = useAction(async () => {
    setSaved(false);
    await renameTeam(p.team.tid, name.trim());
    await refreshTeams();
    setSaved(true);
  });
  return (
    <Section title="Name">
      <Form action={action} onSubmit={() => action.run()} submit="Rename team" busyLabel="Saving…" name="Rename team">
        <Field label="Team name" name="name" value={name} onValue={setName} required maxLength={200} error={action.fields.name} />
      </Form>
      {saved && <Notice kind="ok">Renamed.</Notice>}
    </Section>
  );
}

function Delete(p: { team: TeamContext }) {
  const session = useSession();
  const teamName = p.team.membership.tenant_name;
  const [typed, setTyped] = useState("");
  const [password, setPassword] = useState("");
  const [tried, setTried] = useState(false);
  const action = useAction(async () => {
    await deleteTeam(p.team.tid, {
      email: session.info?.account.email ?? "",
      current_password: password,
    });
    await refreshTeams();
    navigate("/", true);
  });
  const confirmed = typed === teamName;
  return (
    <Section
      title="Delete this team"
      danger
      description="Its members, invites, keys, roles, audit log and all its stored data are deleted at once. This cannot be undone."
    >
      <Form
        action={action}
        onSubmit={() => (confirmed ? action.run() : setTried(true))}
        submit="Delete team for good"
        busyLabel="Deleting…"
        danger
        name="Delete team"
      >
        <Field label={`Type the team's name, ${teamName}, to confirm`} name="confirm_name" value={typed} onValue={setTyped}
          autoComplete="off" error={(typed !== "" || tried) && !confirmed ? "Type the name exactly as shown to confirm." : undefined} />
        <Field label="Your password" name="current_password" type="password" value={password} onValue={setPassword}
          autoComplete="current-password" required error={action.fields.current_password} />
      </Form>
    </Section>
  );
}

export function TeamSettings(p: { team: TeamContext }) {
  const canRename = can(p.team.roles, TEAM_ROUTES.rename);
  const canDelete = can(p.team.roles, TEAM_ROUTES.remove);
  return (
    <Page title="Team settings" lead={p.team.membership.tenant_name}>
      {canRename && <Rename team={p.team} />}
      {canDelete && <Delete team={p.team} />}
      {!canRename && !canDelete && <Empty>Your role, {p.team.membership.role_name}, cannot change this team's settings.</Empty>}
    </Page>
  );
}

const limitLabels: [string, string, string][] = [
  ["max_alerts", "Alerts a month", ""],
  ["max_logs", "Log lines a month", ""],
  ["max_projects", "Projects", ""],
  ["max_checks", "Checks", ""],
  ["max_check_sources", "Check locations", ""],
  ["min_check_interval_seconds", "Shortest check interval", "s"],
  ["browser_minutes_per_month", "Browser minutes a month", ""],
  ["data_rps", "API requests a second", ""],
  ["data_burst", "API burst", ""],
  ["ingest_rps", "Ingest events a second", ""],
  ["ingest_burst", "Ingest burst", ""],
];

const usageLabels: [string, string][] = [
  ["alerts", "Alerts"],
  ["logs", "Log lines"],
  ["projects", "Projects"],
  ["checks", "Checks"],
  ["browser_minutes", "Browser minutes"],
];

function num(v: Json | undefined): number | null {
  return typeof v === "number" ? v : null;
}

function showLimit(v: Json | undefined, unit: string): string {
  const n = num(v);
  if (n === null) return "—";
  if (n === 0) return "Unlimited";
  return `${n.toLocaleString()}${unit}`;
}

function UsageRow(p: { label: string; value: Json | undefined; limit: Json | undefined }) {
  let used: number | null = num(p.value);
  let limit: number | null = num(p.limit);
  let resets: number | null = null;
  if (p.value !== null && typeof p.value === "object" && !Array.isArray(p.value)) {
    used = num(p.value.used);
    limit = num(p.value.limit);
    resets = num(p.value.resets_at);
  }
  const pct = used !== null && limit !== null && limit > 0 ? Math.min(100, Math.round((used / limit) * 100)) : null;
  return (
    <tr>
      <th scope="row">{p.label}</th>
      <td>
        {used === null ? "—" : used.toLocaleString()}
        {limit !== null && limit > 0 && <> of {limit.toLocaleString()}</>}
        {resets !== null && <span class="muted"> · resets {new Date(resets * 1000).toLocaleDateString()}</span>}
      </td>
      <td class="meter-cell">
        {pct !== null && (
          <meter min={0} max={100} value={pct} aria-label={`${p.label}: ${pct}% used`}>
            {pct}%
          </meter>
        )}
      </td>
    </tr>
  );
}

export function PlanPage(p: { team: TeamContext }) {
  const load = useLoad(() => readPlan(p.team.tid), [p.team.tid]);
  return (
    <Page title="Plan and usage" lead={p.team.membership.tenant_name}>
      <Loaded load={load} what="the plan">
        {(plan) => {
          const closed = Array.isArray(plan.limits.closed) ? (plan.limits.closed as Json[]).filter((c) => typeof c === "string") : [];
          const limitOf: Record<string, Json | undefined> = {
            alerts: plan.limits.max_alerts,
            logs: plan.limits.max_logs,
            projects: plan.limits.max_projects,
            checks: plan.limits.max_checks,
          };
          return (
            <>
              <Section title="Plan">
                <p class="plan-name" data-plan={plan.plan}>
                  This team is on the <span class="badge">{plan.plan}</span> plan
                  {plan.plan === "free" && <>: a new team starts on it</>}.
                </p>
                {closed.length > 0 && <p class="muted">This plan allows none of: {closed.join(", ")}.</p>}
              </Section>
              <Section title="Who can change the plan">
                <p>
                  Only the operator of this server, the person who runs vigilnest, can move a team to another plan (free, pro,
                  enterprise or review): no member can, owners included. The operator uses the operator token the server was
                  started with (<code>--operator-token</code>, or <code>VIGILNEST_OPERATOR_TOKEN</code>) and this team's ID,{" "}
                  <code>{p.team.tid}</code>:
                </p>
                <pre class="example" tabIndex={0}>
                  {`curl -X POST ${window.location.origin}${planPath(p.team.tid)} \\
  -H "Authorization: Bearer $VIGILNEST_OPERATOR_TOKEN" \\
  -H "Content-Type: application/json" \\
  -d '{"plan":"pro"}'`}
                </pre>
                <p class="muted">The change applies at once; the limits below follow it.</p>
              </Section>
              <Section title="Usage this month">
                {plan.usage === undefined ? (
                  <Empty>This team's data lives on its own box, which keeps its own usage.</Empty>
                ) : (
                  <table class="table">
                    <tbody>
                      {usageLabels.map(([key, label]) => (
                        <UsageRow key={key} label={label} value={plan.usage?.[key]} limit={limitOf[key]} />
                      ))}
                    </tbody>
                  </table>
                )}
              </Section>
              <Section title="Limits">
                <table class="table">
                  <tbody>
                    {limitLabels.map(([key, label, unit]) => (
                      <tr key={key}>
                        <th scope="row">{label}</th>
                        <td>{showLimit(plan.limits[key], unit)}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </Section>
            </>
          );
        }}
      </Loaded>
    </Page>
  );
}
