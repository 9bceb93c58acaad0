// Invites: create one for an address (with a role and, optionally, the
// projects it is limited to), list the pending ones, revoke, and redeem a
// link as the invited account.
import { useState } from "preact/hooks";
import { seg, type Json } from "../api";
import type { CallerRoles, ProjectRole } from "../role_api";
import { createInvite, INVITE_ROUTES, type Invite, listInvites, redeemInvite, revokeInvite } from "../invite_api";
import { useMemberNames } from "../member_names";
import { can } from "../perms";
import { navigate } from "../router";
import { refreshTeams, rememberTeam, teamPath, useSession } from "../session";
import { CopyButton, DataTable, Empty, Field, Form, Link, Loaded, Notice, Page, Section, Select, useAction, useLoad, When } from "../ui";
import type { TeamContext } from "./teams";

export function roleOptions(roles: CallerRoles, includeOwner: boolean): { value: string; label: string }[] {
  return roles.role_defs.filter((r) => includeOwner || r.id !== "owner").map((r) => ({ value: r.id, label: r.name }));
}

function CreateInvite(p: { team: TeamContext; onCreated: () => void }) {
  const [email, setEmail] = useState("");
  const [role, setRole] = useState("member");
  const [password, setPassword] = useState("");
  const [rows, setRows] = useState<ProjectRole[]>([]);
  const [link, setLink] = useState<{ email: string; role: string; url: string } | null>(null);
  const options = roleOptions(p.team.roles, false);
  // Inviting at a role that manages members asks the inviter to re-prove.
  const def = p.team.roles.role_defs.find((r) => r.id === role);
  const needsPassword = def !== undefined && def.permissions.includes("members:write");
  const action = useAction(async () => {
    const body: { [key: string]: Json } = { email: email.trim(), role };
    const projects = rows.filter((r) => r.project.trim() !== "").map((r) => ({ project: r.project.trim(), role: r.role }));
    if (projects.length > 0) body.projects = projects;
    if (needsPassword) body.current_password = password;
    const res = await createInvite(p.team.tid, body);
    setLink({ email: email.trim(), role: def?.name ?? role, url: `${window.location.origin}/invite/${res.token}` });
    setEmail("");
    setPassword("");
    setRows([]);
    p.onCreated();
  });
  const setRow = (i: number, row: ProjectRole) => setRows(rows.map((r, j) => (j === i ? row : r)));
  return (
    <Section title="Invite someone" description="The invite works for 7 days, for the address it names only. Send them the link.">
      {link !== null && (
        <Notice kind="ok">
          <span class="wrap">
            Invite for {link.email} to join {p.team.membership.tenant_name} as {link.role} created. Send them this link; it works
            once, for that address:
          </span>
          <span class="secret">
            <code data-invite-link>{link.url}</code>
            <CopyButton value={link.url} label="Copy link" />
          </span>
        </Notice>
      )}
      <Form action={action} onSubmit={() => action.run()} submit="Create invite" busyLabel="Inviting…" name="Create invite">
        <Field label="E-mail address" name="email" type="email" value={email} onValue={setEmail} required
          autoComplete="off" error={action.fields.email} />
        <Select label="Role in the team" name="role" value={role} onValue={setRole} options={options} error={action.fields.role} />
        <fieldset class="projects">
          <legend>Limit to projects (optional)</legend>
          {rows.length === 0 && <p class="muted">Without projects the invite gives its role across the whole team.</p>}
          {rows.map((r, i) => (
            <div class="row" key={i}>
              <Field label={`Project ${i + 1} ID`} name={`project_${i}`} value={r.project}
                onValue={(v) => setRow(i, { ...r, project: v })} error={action.fields[`projects[${i}].project`]} />
              <Select label="Role there" name={`project_role_${i}`} value={r.role} onValue={(v) => setRow(i, { ...r, role: v })}
                options={options} error={action.fields[`projects[${i}].role`]} />
              <button type="button" class="link" onClick={() => setRows(rows.filter((_, j) => j !== i))}>
                Remove
              </button>
            </div>
          ))}
          <button type="button" onClick={() => setRows([...rows, { project: "", role: "member" }])}>
            Add a project
          </button>
        </fieldset>
        {needsPassword && (
          <Field label="Your password" name="current_password" type="password" value={password} onValue={setPassword}
            autoComplete="current-password" required error={action.fields.current_password}
            hint="This role can manage members, so inviting at it asks you to confirm." />
        )}
      </Form>
    </Section>
  );
}

function InviteRow(p: { team: TeamContext; invite: Invite; names: Map<string, string>; onRevoked: () => void }) {
  const action = useAction(async () => {
    await revokeInvite(p.team.tid, p.invite.id);
    p.onRevoked();
  });
  return (
    <tr>
      <td>{p.invite.email}</td>
      <td>
        {p.invite.role_name}
        {p.invite.projects !== null && <span class="muted"> · {p.invite.projects.length} project(s)</span>}
      </td>
      <td class="wrap">
        {p.invite.created_by === undefined || p.invite.created_by === "" ? (
          <span class="muted">—</span>
        ) : (
          (p.names.get(p.invite.created_by) ?? <code>{p.invite.created_by}</code>)
        )}
      </td>
      <td>
        <When at={p.invite.created_at} />
      </td>
      <td>
        <When at={p.invite.expires_at} />
      </td>
      <td class="row-actions">
        <button type="button" class="danger small" disabled={action.busy} onClick={() => action.run()}
          aria-label={`Revoke the invite for ${p.invite.email}`}>
          {action.busy ? "Revoking…" : "Revoke"}
        </button>
        {action.error !== null && <span class="field-error">{action.error.message}</span>}
      </td>
    </tr>
  );
}

export function InvitesPage(p: { team: TeamContext }) {
  const load = useLoad(() => listInvites(p.team.tid), [p.team.tid]);
  const canCreate = can(p.team.roles, INVITE_ROUTES.create);
  const names = useMemberNames(p.team);
  return (
    <Page title="Invites" lead={p.team.membership.tenant_name}>
      {canCreate && <CreateInvite team={p.team} onCreated={load.reload} />}
      <Section title="Pending invites">
        <Loaded load={load} what="invites">
          {(data) =>
            data.length === 0 ? (
              <Empty>No invites are pending. Invite someone above; they join when they open the link.</Empty>
            ) : (
              <DataTable headers={["E-mail", "Role", "Invited by", "Sent", "Expires"]}>
                {data.map((inv) => (
                  <InviteRow key={inv.id} team={p.team} invite={inv} names={names} onRevoked={load.reload} />
                ))}
              </DataTable>
            )
          }
        </Loaded>
      </Section>
    </Page>
  );
}

// The page an invite link opens.
export function RedeemPage(p: { token: string }) {
  const session = useSession();
  const action = useAction(async () => {
    const res = await redeemInvite(p.token);
    await refreshTeams();
    rememberTeam(res.tenant_id);
    navigate(teamPath(res.tenant_id, "overview"), true);
  });
  const here = `/invite/${seg(p.token)}`;
  if (session.status !== "in") {
    return (
      <main class="auth" id="main">
        <div class="auth-box">
          <p class="brand">vigilnest</p>
          <h1>You are invited to a team</h1>
          <p>Sign in, or create an account with the address the invite was sent to, to join it.</p>
          <p class="alt">
            <Link href={`/signup?next=${encodeURIComponent(here)}`} class="button primary">
              Create an account
            </Link>{" "}
            <Link href={`/signin?next=${encodeURIComponent(here)}`} class="button">
              Sign in
            </Link>
          </p>
        </div>
      </main>
    );
  }
  return (
    <Page title="Join a team" lead={`You are signed in as ${session.info?.account.email ?? ""}.`}>
      <Section title="Invite">
        <p>Accept the invite to join the team with the role it names.</p>
        <Form action={action} onSubmit={() => action.run()} submit="Join the team" busyLabel="Joining…" name="Redeem invite">
          {null}
        </Form>
      </Section>
    </Page>
  );
}
