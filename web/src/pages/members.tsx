// Members of a team: who they are, their role and the projects they are
// limited to; changing a role (with the password again where the server
// asks for it), limiting to projects or lifting the limit, and removal with
// the report of what the member was taken out of.
import "./members.css";
import { useEffect, useRef, useState } from "preact/hooks";
import { ApiError, type Json } from "../api";
import { listMembers, MEMBER_ROUTES, memberName, removeMember, setMemberProjects, setMemberRole, type CreatedObject, type Member, type RemovalReport } from "../member_api";
import { mayGrant, outranks, roleChangeNeedsPassword } from "../notify_rules";
import { can } from "../perms";
import { listProjects } from "../project_api";
import { navigate } from "../router";
import type { ProjectRole } from "../role_api";
import { forgetRoles, refreshTeams, useSession } from "../session";
import { DataTable, Empty, Field, Form, Loaded, Notice, Page, Section, Select, useAction, useLoad } from "../ui";
import type { TeamContext } from "./teams";

function RoleForm(p: { team: TeamContext; m: Member; onChanged: (m: Member) => void }) {
  const roles = p.team.roles;
  const options = roles.role_defs.filter((r) => r.id === p.m.role || mayGrant(roles, r.id)).map((r) => ({ value: r.id, label: r.name }));
  const [role, setRole] = useState(p.m.role);
  const [password, setPassword] = useState("");
  // Set when the server asked for the password although the page did not
  // expect it (a role changed elsewhere since the page was read).
  const [asked, setAsked] = useState(false);
  const [saved, setSaved] = useState(false);
  const needs = asked || roleChangeNeedsPassword(roles, p.m.role, role);
  const action = useAction(async () => {
    setSaved(false);
    const body: { [key: string]: Json } = { role };
    if (needs && password !== "") body.current_password = password;
    try {
      const m = await setMemberRole(p.team.tid, p.m.account_id, body);
      setPassword("");
      setAsked(false);
      setSaved(true);
      p.onChanged(m);
    } catch (e) {
      if (e instanceof ApiError && e.fields.current_password !== undefined) setAsked(true);
      throw e;
    }
  });
  return (
    <Form action={action} onSubmit={() => action.run()} submit="Change role" busyLabel="Saving…" name={`Role of ${memberName(p.m)}`}>
      <Select label="Role" name="role" value={role} onValue={(v) => (setRole(v), setSaved(false), setAsked(false))} options={options} error={action.fields.role} />
      {needs && (
        <Field label="Your current password" name="current_password" type="password" value={password} onValue={setPassword}
          autoComplete="current-password" required error={action.fields.current_password}
          hint={p.m.role === "owner" ? "Demoting an owner asks you to confirm." : "This role can take over the team, so giving it asks you to confirm."} />
      )}
      {saved && <Notice kind="ok">Role changed to {options.find((o) => o.value === role)?.label ?? role}.</Notice>}
    </Form>
  );
}

function ProjectsForm(p: { team: TeamContext; m: Member; onChanged: (m: Member) => void }) {
  const roles = p.team.roles;
  const projects = useLoad(() => listProjects(p.team.tid), [p.team.tid]);
  const roleOpts = roles.role_defs.filter((r) => r.id !== "owner" && mayGrant(roles, r.id)).map((r) => ({ value: r.id, label: r.name }));
  // A new grant starts at the member's own role, the least surprise.
  const startRole = roleOpts.some((o) => o.value === p.m.role) ? p.m.role : roleOpts.some((o) => o.value === "viewer") ? "viewer" : (roleOpts[0]?.value ?? "");
  const [limited, setLimited] = useState(p.m.projects !== null);
  const [rows, setRows] = useState<ProjectRole[]>(
    p.m.projects !== null && p.m.projects.length > 0 ? p.m.projects.map((g) => ({ project: g.project, role: g.role })) : [],
  );
  const [saved, setSaved] = useState(false);
  const action = useAction(async () => {
    setSaved(false);
    const body = { projects: limited ? rows.map((r) => ({ project: r.project, role: r.role })) : null };
    const m = await setMemberProjects(p.team.tid, p.m.account_id, body);
    setSaved(true);
    p.onChanged(m);
  });
  const setRow = (i: number, row: ProjectRole) => setRows(rows.map((r, j) => (j === i ? row : r)));
  if (p.m.role === "owner") return <p class="muted">An owner sees every project; make them another role first to limit them.</p>;
  return (
    <Loaded load={projects} what="projects">
      {(list) => {
        const projectOpts = list.map((x) => ({ value: x.name, label: x.name }));
        // A grant on a project this page cannot list still shows by name.
        for (const r of rows) if (r.project !== "" && !projectOpts.some((o) => o.value === r.project)) projectOpts.push({ value: r.project, label: r.project });
        const firstFree = projectOpts.find((o) => !rows.some((r) => r.project === o.value))?.value ?? "";
        return (
          <Form action={action} onSubmit={() => action.run()} submit="Save projects" busyLabel="Saving…" name={`Projects of ${memberName(p.m)}`}>
            <fieldset class="mb-scope">
              <legend>Access</legend>
              <label class="check">
                <input type="radio" name={`scope-${p.m.account_id}`} checked={!limited} onChange={() => (setLimited(false), setSaved(false))} />
                <span>Every project, as {p.m.role_name}</span>
              </label>
              <label class="check">
                <input type="radio" name={`scope-${p.m.account_id}`} checked={limited}
                  onChange={() => {
                    setLimited(true);
                    setSaved(false);
                    if (rows.length === 0 && firstFree !== "") setRows([{ project: firstFree, role: startRole }]);
                  }} />
                <span>Only these projects, each with its own role</span>
              </label>
            </fieldset>
            {limited && (
              <fieldset class="projects">
                <legend>Projects</legend>
                {rows.length === 0 && <p class="muted">Add at least one project.</p>}
                {rows.map((r, i) => (
                  <div class="row" key={i}>
                    <Select label={`Project ${i + 1}`} name={`grant_project_${i}`} value={r.project} onValue={(v) => setRow(i, { ...r, project: v })}
                      options={projectOpts} />
                    <Select label="Role there" name={`grant_role_${i}`} value={r.role} onValue={(v) => setRow(i, { ...r, role: v })} options={roleOpts} />
                    <button type="button" class="link" onClick={() => setRows(rows.filter((_, j) => j !== i))}>
                      Remove
                    </button>
                  </div>
                ))}
                {firstFree !== "" && (
                  <button type="button" onClick={() => setRows([...rows, { project: firstFree, role: startRole }])}>
                    Add a project
                  </button>
                )}
                {action.fields.projects !== undefined && <p class="field-error">{action.fields.projects}</p>}
              </fieldset>
            )}
            {saved && <Notice kind="ok">Saved.</Notice>}
          </Form>
        );
      }}
    </Loaded>
  );
}

function RemoveForm(p: { team: TeamContext; m: Member; self: boolean; onRemoved: (who: string, report: RemovalReport | null) => void }) {
  const [password, setPassword] = useState("");
  const [typed, setTyped] = useState("");
  const [tried, setTried] = useState(false);
  const owner = p.m.role === "owner";
  const name = p.m.email || p.m.account_id;
  const action = useAction(async () => {
    const body = owner ? { current_password: password } : undefined;
    const report = await removeMember(p.team.tid, p.m.account_id, body);
    p.onRemoved(memberName(p.m), report);
  });
  const confirmed = typed.trim().toLowerCase() === name.toLowerCase();
  return (
    <Form action={action} danger submit={p.self ? "Leave the team" : "Remove from the team"} busyLabel="Removing…"
      name={`Remove ${memberName(p.m)}`} onSubmit={() => (confirmed ? action.run() : setTried(true))}>
      <p class="muted">
        {p.self
          ? "You lose access at once. Your place in on-call schedules and escalation ladders is taken out, and the webhooks and integrations you set up are switched off."
          : "They lose access at once. Their place in on-call schedules and escalation ladders is taken out, and the webhooks and integrations they set up are switched off; you get a list of each."}
      </p>
      <Field label={`Type ${name} to confirm`} name="confirm_member" value={typed} onValue={setTyped} autoComplete="off"
        error={(typed !== "" || tried) && !confirmed ? "Type it exactly as shown to confirm." : undefined} />
      {owner && (
        <Field label="Your current password" name="current_password" type="password" value={password} onValue={setPassword}
          autoComplete="current-password" required error={action.fields.current_password} hint="Removing an owner asks you to confirm." />
      )}
    </Form>
  );
}

function objectText(o: CreatedObject): string {
  const kind = o.kind === "webhook" ? "Webhook" : o.kind === "integration" ? `${o.type ? o.type[0].toUpperCase() + o.type.slice(1) : "Integration"}` : o.kind === "action" ? "Runbook action" : "Source";
  const label = o.name || o.url || o.id || "";
  return `${kind} in ${o.project}${label !== "" ? `: ${label}` : ""}${o.name && o.url ? ` (${o.url})` : ""}`;
}

function ReportList(p: { title: string; items: string[]; note: string }) {
  if (p.items.length === 0) return null;
  return (
    <div class="mb-report-part">
      <h3>{p.title}</h3>
      <p class="subtle">{p.note}</p>
      <ul>
        {p.items.map((x, i) => (
          <li class="wrap" key={i}>
            {x}
          </li>
        ))}
      </ul>
    </div>
  );
}

export function RemovalReportView(p: { who: string; report: RemovalReport | null; onDone: () => void }) {
  const r = p.report;
  const ref = useRef<HTMLElement>(null);
  // The report appears above the list; the button that led to it may be
  // far below.
  useEffect(() => ref.current?.scrollIntoView({ block: "nearest" }), []);
  return (
    <section class="card mb-report" aria-label="Removal report" aria-live="polite" ref={ref}>
      <h2>{p.who} was removed</h2>
      {r === null ? (
        <p>They held nothing that needed changing: no on-call place, no escalation step, no endpoint or source of theirs.</p>
      ) : (
        <>
          <ReportList title="On-call schedules" items={r.schedules} note="Their turns were taken out of these schedules' layers." />
          <ReportList title="Escalation ladders" items={r.escalations} note="They were taken off these rules' escalation steps; check nobody is missing." />
          <ReportList title="On-call overrides" items={r.overrides} note="Their unfinished overrides in these schedules were deleted." />
          <ReportList title="Switched off" items={r.disabled.map(objectText)} note="They created or pointed these; they send nothing until a member enables them again." />
          <ReportList title="Sources they created" items={r.sources.map(objectText)} note="These are kept and go on working." />
        </>
      )}
      <div class="actions">
        <button type="button" onClick={p.onDone}>
          Done
        </button>
      </div>
    </section>
  );
}

function MemberRow(p: {
  team: TeamContext;
  m: Member;
  me: string;
  onChanged: () => void;
  onRemoved: (who: string, report: RemovalReport | null, self: boolean) => void;
}) {
  const [open, setOpen] = useState(false);
  const roles = p.team.roles;
  const self = p.m.account_id === p.me;
  const above = !outranks(roles, p.m);
  const mayRole = can(roles, MEMBER_ROUTES.role) && !above;
  const mayProjects = can(roles, MEMBER_ROUTES.projects) && !above && p.m.role !== "owner";
  const mayRemove = can(roles, MEMBER_ROUTES.remove) && !above;
  const changed = (m: Member) => {
    // A change of one's own role changes what this page may show.
    if (m.account_id === p.me) {
      forgetRoles();
      void refreshTeams();
    }
    p.onChanged();
  };
  return (
    <>
      <tr data-member={p.m.account_id}>
        <th scope="row" class="wrap">
          {p.m.display_name || p.m.email || <code>{p.m.account_id}</code>}
          {self && <span class="badge mb-you">you</span>}
        </th>
        <td class="mb-email">{p.m.email ?? ""}</td>
        <td>{p.m.role_name}</td>
        <td class="mb-projects">
          {p.m.projects === null ? (
            <span class="muted">All projects</span>
          ) : p.m.projects.length === 0 ? (
            <span class="muted">None you can see</span>
          ) : (
            <ul class="mb-grants">
              {p.m.projects.map((g) => (
                <li key={g.project}>
                  {g.project} <span class="subtle">({g.role_name})</span>
                </li>
              ))}
            </ul>
          )}
        </td>
        <td class="row-actions">
          {(mayRole || mayProjects || mayRemove) && (
            <button type="button" class="small" aria-expanded={open} onClick={() => setOpen(!open)} aria-label={`${open ? "Close" : "Manage"} ${memberName(p.m)}`}>
              {open ? "Close" : "Manage"}
            </button>
          )}
        </td>
      </tr>
      {open && (
        <tr class="mb-manage">
          <td colSpan={5}>
            <div class="mb-panels">
              {mayRole && (
                <div class="mb-panel">
                  <h3>Role</h3>
                  <RoleForm team={p.team} m={p.m} onChanged={changed} />
                </div>
              )}
              {mayProjects && (
                <div class="mb-panel">
                  <h3>Projects</h3>
                  <ProjectsForm team={p.team} m={p.m} onChanged={changed} />
                </div>
              )}
              {mayRemove && (
                <div class="mb-panel">
                  <h3>{self ? "Leave" : "Remove"}</h3>
                  <RemoveForm team={p.team} m={p.m} self={self} onRemoved={(w, r) => p.onRemoved(w, r, self)} />
                </div>
              )}
            </div>
          </td>
        </tr>
      )}
    </>
  );
}

export function MembersPage(p: { team: TeamContext; sub?: string }) {
  const session = useSession();
  const me = session.info?.account.id ?? "";
  const load = useLoad(() => listMembers(p.team.tid), [p.team.tid]);
  const [removed, setRemoved] = useState<{ who: string; report: RemovalReport | null } | null>(null);
  const [filter, setFilter] = useState("");
  const onRemoved = (who: string, report: RemovalReport | null, self: boolean) => {
    if (self) {
      // Left the team: this page is no longer the caller's to see.
      void refreshTeams().then(() => navigate("/", true));
      return;
    }
    setRemoved({ who, report });
    load.reload();
  };
  return (
    <Page title="Members" lead={p.team.membership.tenant_name}>
      {removed !== null && <RemovalReportView who={removed.who} report={removed.report} onDone={() => setRemoved(null)} />}
      <Section title="People in this team" description="Invite people from the Invites page; they show here once they join.">
        <Loaded load={load} what="members">
          {(data) => {
            const needle = filter.trim().toLowerCase();
            const shown = needle === "" ? data : data.filter((m) => `${m.display_name ?? ""} ${m.email ?? ""} ${m.role_name}`.toLowerCase().includes(needle));
            return (
              <>
                {data.length > 8 && (
                  <div class="toolbar">
                    <Field label="Filter" name="filter" value={filter} onValue={setFilter} autoComplete="off" placeholder="Name, e-mail or role" />
                  </div>
                )}
                {shown.length === 0 ? (
                  <Empty>No member matches “{filter}”.</Empty>
                ) : (
                  <div class="mb-list">
                    <DataTable headers={["Member", "E-mail", "Role", "Projects"]}>
                      {shown.map((m) => (
                        <MemberRow key={m.account_id} team={p.team} m={m} me={me} onChanged={load.reload} onRemoved={onRemoved} />
                      ))}
                    </DataTable>
                  </div>
                )}
              </>
            );
          }}
        </Loaded>
      </Section>
    </Page>
  );
}
