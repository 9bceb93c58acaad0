// Roles of a team: the built-in ones and the team's custom roles, with a
// permission picker grouped by area, how much each custom role is used,
// and deletion that moves the role's holders to a replacement.
import { useState } from "preact/hooks";
import { type Json } from "../api";
import { createRole, deleteRole, listTenantRoles, type Permission, ROLE_ROUTES, type RoleDef, type RoleUsage, type TenantRoles, updateRole } from "../role_api";
import { can } from "../perms";
import { forgetRoles } from "../session";
import { Checkbox, Empty, Field, Form, Loaded, Notice, Page, Section, Select, useAction, useLoad } from "../ui";
import type { TeamContext } from "./teams";

function areaLabel(area: string): string {
  const words = area.replace(/_/g, " ");
  return words[0].toUpperCase() + words.slice(1);
}

// The catalogue grouped by area, in catalogue order, grantable ones only.
export function groupByArea(perms: Permission[]): { area: string; read?: string; write?: string }[] {
  const out: { area: string; read?: string; write?: string }[] = [];
  for (const p of perms) {
    if (!p.grantable) continue;
    let g = out.find((x) => x.area === p.area);
    if (g === undefined) {
      g = { area: p.area };
      out.push(g);
    }
    if (p.level === "read") g.read = p.id;
    else if (p.level === "write") g.write = p.id;
  }
  return out;
}

function usageTotal(u: RoleUsage | undefined): number {
  return u === undefined ? 0 : u.members + u.grants + u.invites + u.pair_codes;
}

function usageText(u: RoleUsage | undefined): string {
  if (u === undefined || usageTotal(u) === 0) return "Not in use";
  const parts: string[] = [];
  if (u.members > 0) parts.push(`${u.members} member${u.members === 1 ? "" : "s"}`);
  if (u.grants > 0) parts.push(`${u.grants} project grant${u.grants === 1 ? "" : "s"}`);
  if (u.invites > 0) parts.push(`${u.invites} invite${u.invites === 1 ? "" : "s"}`);
  if (u.pair_codes > 0) parts.push(`${u.pair_codes} pairing code${u.pair_codes === 1 ? "" : "s"}`);
  return parts.join(", ");
}

function PermissionPicker(p: { catalogue: Permission[]; chosen: Set<string>; onChange: (s: Set<string>) => void }) {
  const groups = groupByArea(p.catalogue);
  const toggle = (id: string | undefined, on: boolean, pair: { read?: string; write?: string }) => {
    if (id === undefined) return;
    const next = new Set(p.chosen);
    if (on) {
      next.add(id);
      // Writing an area includes reading it, as the server stores it.
      if (id === pair.write && pair.read !== undefined) next.add(pair.read);
    } else {
      next.delete(id);
      if (id === pair.read && pair.write !== undefined) next.delete(pair.write);
    }
    p.onChange(next);
  };
  return (
    <fieldset class="picker">
      <legend>Permissions</legend>
      <div class="picker-grid">
        {groups.map((g) => (
          <div class="picker-row" key={g.area}>
            <span class="picker-area">{areaLabel(g.area)}</span>
            {g.read !== undefined ? (
              <Checkbox label="read" name={g.read} checked={p.chosen.has(g.read)} onChecked={(v) => toggle(g.read, v, g)}
                accessibleName={`${areaLabel(g.area)}: read`} />
            ) : (
              <span />
            )}
            {g.write !== undefined ? (
              <Checkbox label="write" name={g.write} checked={p.chosen.has(g.write)} onChecked={(v) => toggle(g.write, v, g)}
                accessibleName={`${areaLabel(g.area)}: write`} />
            ) : (
              <span />
            )}
          </div>
        ))}
      </div>
    </fieldset>
  );
}

function RoleForm(p: { team: TeamContext; catalogue: Permission[]; role: RoleDef | null; onSaved: () => void; onCancel?: () => void }) {
  const [name, setName] = useState(p.role?.name ?? "");
  const [chosen, setChosen] = useState<Set<string>>(new Set(p.role?.permissions ?? []));
  const [password, setPassword] = useState("");
  const addsMembersWrite = chosen.has("members:write") && !(p.role?.permissions ?? []).includes("members:write");
  const needsPassword = p.role !== null && addsMembersWrite;
  const action = useAction(async () => {
    const body: { [key: string]: Json } = { name: name.trim(), permissions: [...chosen].sort() };
    if (p.role === null) {
      await createRole(p.team.tid, body);
      setName("");
      setChosen(new Set());
    } else {
      if (needsPassword) body.current_password = password;
      await updateRole(p.team.tid, p.role.id, body);
    }
    setPassword("");
    forgetRoles();
    p.onSaved();
  });
  const cancel =
    p.onCancel !== undefined ? (
      <button type="button" onClick={p.onCancel}>
        Cancel
      </button>
    ) : undefined;
  return (
    <Form
      action={action}
      onSubmit={() => action.run()}
      submit={p.role === null ? "Create role" : "Save role"}
      busyLabel="Saving…"
      name={p.role === null ? "Create role" : `Edit role ${p.role.name}`}
      extra={cancel}
    >
      <Field label="Role name" name="name" value={name} onValue={setName} required maxLength={40} error={action.fields.name} />
      <PermissionPicker catalogue={p.catalogue} chosen={chosen} onChange={setChosen} />
      {action.fields.permissions && <p class="field-error">{action.fields.permissions}</p>}
      {needsPassword && (
        <Field label="Your password" name="current_password" type="password" value={password} onValue={setPassword}
          autoComplete="current-password" required error={action.fields.current_password}
          hint="Giving a role members:write asks you to confirm." />
      )}
    </Form>
  );
}

function DeleteRole(p: { team: TeamContext; role: RoleDef; all: RoleDef[]; onDeleted: () => void; onCancel: () => void }) {
  const inUse = usageTotal(p.role.in_use) > 0;
  const choices = p.all.filter((r) => r.id !== p.role.id && r.id !== "owner");
  const [replacement, setReplacement] = useState(inUse ? (choices.find((r) => r.id === "viewer")?.id ?? "") : "");
  const [password, setPassword] = useState("");
  const replacementDef = p.all.find((r) => r.id === replacement);
  const needsPassword = replacementDef !== undefined && replacementDef.permissions.includes("members:write");
  const action = useAction(async () => {
    await deleteRole(p.team.tid, p.role.id, replacement, needsPassword ? { current_password: password } : undefined);
    forgetRoles();
    p.onDeleted();
  });
  const counts = action.error?.body?.in_use;
  return (
    <Form action={action} onSubmit={() => action.run()} submit={`Delete ${p.role.name}`} busyLabel="Deleting…" danger
      name={`Delete role ${p.role.name}`} extra={<button type="button" onClick={p.onCancel}>Cancel</button>}>
      {inUse ? (
        <Select
          label={`Move its holders (${usageText(p.role.in_use)}) to`}
          name="replace_with"
          value={replacement}
          onValue={setReplacement}
          options={choices.map((r) => ({ value: r.id, label: r.name }))}
          error={action.fields.replace_with}
        />
      ) : (
        <p class="muted">Nobody holds this role.</p>
      )}
      {needsPassword && (
        <Field label="Your password" name="current_password" type="password" value={password} onValue={setPassword}
          autoComplete="current-password" required error={action.fields.current_password} />
      )}
      {counts !== undefined && counts !== null && typeof counts === "object" && !Array.isArray(counts) && (
        <p class="muted">Holders now: {usageText(counts as unknown as RoleUsage)}. Choose a replacement.</p>
      )}
    </Form>
  );
}

function RoleCard(p: { team: TeamContext; role: RoleDef; data: TenantRoles; mayEdit: boolean; onChanged: () => void }) {
  const [mode, setMode] = useState<"view" | "edit" | "delete">("view");
  const r = p.role;
  return (
    <li class="role">
      <div class="role-head">
        <h3>{r.name}</h3>
        <span class="badge">{r.builtin ? "built-in" : "custom"}</span>
        {!r.builtin && <span class="muted">{usageText(r.in_use)}</span>}
        {p.mayEdit && !r.builtin && mode === "view" && (
          <span class="role-actions">
            <button type="button" class="small" onClick={() => setMode("edit")}>
              Edit
            </button>
            <button type="button" class="small danger" onClick={() => setMode("delete")}>
              Delete
            </button>
          </span>
        )}
      </div>
      {mode === "view" &&
        (r.permissions.length === 0 ? (
          <p class="perms">No permissions</p>
        ) : r.builtin ? (
          <details class="perms">
            <summary>{r.permissions.length} permissions</summary>
            {r.permissions.join(" · ")}
          </details>
        ) : (
          <p class="perms">{r.permissions.join(" · ")}</p>
        ))}
      {mode === "edit" && (
        <RoleForm team={p.team} catalogue={p.data.permissions} role={r} onCancel={() => setMode("view")}
          onSaved={() => {
            setMode("view");
            p.onChanged();
          }} />
      )}
      {mode === "delete" && (
        <DeleteRole team={p.team} role={r} all={p.data.roles} onCancel={() => setMode("view")} onDeleted={p.onChanged} />
      )}
    </li>
  );
}

export function RolesPage(p: { team: TeamContext }) {
  const load = useLoad(() => listTenantRoles(p.team.tid), [p.team.tid]);
  const mayEdit = can(p.team.roles, ROLE_ROUTES.create);
  return (
    <Page title="Roles" lead={`Your role in ${p.team.membership.tenant_name}: ${p.team.roles.role_name}.`}>
      {!mayEdit && <Notice kind="info">Only the team's owners can define roles.</Notice>}
      <Loaded load={load} what="roles">
        {(data) => {
          const custom = data.roles.filter((r) => !r.builtin);
          return (
            <>
              {mayEdit && (
                <Section title="New custom role" description={`A team may define up to ${data.limit} custom roles (${custom.length} so far).`}>
                  <RoleForm team={p.team} catalogue={data.permissions} role={null} onSaved={load.reload} />
                </Section>
              )}
              <Section title="Custom roles">
                {custom.length === 0 ? (
                  <Empty>
                    No custom roles yet.{" "}
                    {mayEdit ? "Create one above to give people exactly the permissions they need." : "An owner can define them."}
                  </Empty>
                ) : (
                  <ul class="roles">
                    {custom.map((r) => (
                      <RoleCard key={r.id} team={p.team} role={r} data={data} mayEdit={mayEdit} onChanged={load.reload} />
                    ))}
                  </ul>
                )}
              </Section>
              <Section title="Built-in roles">
                <ul class="roles">
                  {data.roles
                    .filter((r) => r.builtin)
                    .map((r) => (
                      <RoleCard key={r.id} team={p.team} role={r} data={data} mayEdit={false} onChanged={load.reload} />
                    ))}
                </ul>
              </Section>
            </>
          );
        }}
      </Loaded>
    </Page>
  );
}
