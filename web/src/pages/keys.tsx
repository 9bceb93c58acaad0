// API keys of a team: mint one (its token is shown once), list, revoke.
import { useState } from "preact/hooks";
import { type ApiKey, KEY_ROUTES, listKeys, mintKey, revokeKey } from "../key_api";
import { useMemberNames } from "../member_names";
import { can } from "../perms";
import { CALLER_ROLES_PATH } from "../role_api";
import { useSession } from "../session";
import { absoluteTime, DataTable, Empty, Form, Loaded, Page, Section, ShownOnce, useAction, useLoad, When } from "../ui";
import type { TeamContext } from "./teams";

// A key is known by who owns it and when it was made; its ID, which the
// audit log names, comes last.
function KeyRow(p: { team: TeamContext; k: ApiKey; mine: boolean; owner: string | null | undefined; mayRevoke: boolean; onRevoked: () => void }) {
  const action = useAction(async () => {
    await revokeKey(p.team.tid, p.k.id);
    p.onRevoked();
  });
  const revoked = p.k.revoked_at !== null;
  const whose = p.mine ? "your" : p.owner !== undefined && p.owner !== null ? `${p.owner}'s` : "a former member's";
  return (
    <tr class={revoked ? "dim" : undefined}>
      <td class="wrap">
        {p.mine ? (
          "You"
        ) : p.owner === undefined ? (
          <code>{p.k.account_id}</code>
        ) : p.owner !== null ? (
          <span title={p.k.account_id}>{p.owner}</span>
        ) : (
          <span class="muted">a former member</span>
        )}
      </td>
      <td>
        <When at={p.k.created_at} />
      </td>
      <td>
        {revoked ? (
          <span class="state">
            <span class="dot off" aria-hidden="true" />
            revoked <When at={p.k.revoked_at} />
          </span>
        ) : (
          <span class="state">
            <span class="dot on" aria-hidden="true" />
            active
          </span>
        )}
      </td>
      <td>
        <code class="subtle">{p.k.id}</code>
      </td>
      <td class="row-actions">
        {!revoked && p.mayRevoke && (
          <button type="button" class="danger small" disabled={action.busy} onClick={() => action.run()}
            aria-label={`Revoke ${whose} key made ${absoluteTime(new Date(p.k.created_at))}`}>
            {action.busy ? "Revoking…" : "Revoke"}
          </button>
        )}
        {action.error !== null && <span class="field-error">{action.error.message}</span>}
      </td>
    </tr>
  );
}

export function KeysPage(p: { team: TeamContext }) {
  const session = useSession();
  const me = session.info?.account.id ?? "";
  const load = useLoad(() => listKeys(p.team.tid), [p.team.tid]);
  // Keys are listed by their owners' account IDs: the members list names them.
  // Empty while unknown: a read list holds at least the caller.
  const owners = useMemberNames(p.team);
  const [minted, setMinted] = useState<string | null>(null);
  const canMint = can(p.team.roles, KEY_ROUTES.mint);
  const canRevoke = can(p.team.roles, KEY_ROUTES.revoke);
  const revokesOthers = p.team.roles.permissions.includes("members:write");
  const mint = useAction(async () => {
    const res = await mintKey(p.team.tid);
    setMinted(res.token);
    load.reload();
  });
  return (
    <Page
      title="API keys"
      lead="Keys let scripts and agents act in this team with your role. Each member may hold up to 100 live keys."
    >
      {canMint && (
        <Section title="New key">
          {minted !== null ? (
            <ShownOnce
              label="Your new API key."
              value={minted}
              example={`curl -H "Authorization: Bearer ${minted}" ${window.location.origin}${CALLER_ROLES_PATH}`}
              onDone={() => setMinted(null)}
            />
          ) : (
            <Form action={mint} onSubmit={() => mint.run()} submit="Mint a key" busyLabel="Minting…" name="Mint key">
              {null}
            </Form>
          )}
        </Section>
      )}
      <Section title="Keys of this team">
        <Loaded load={load} what="keys">
          {(data) =>
            data.length === 0 ? (
              <Empty>No keys yet. Mint one above and use it as a bearer token.</Empty>
            ) : (
              <DataTable headers={["Owner", "Created", "State", "Key ID"]}>
                {data.map((k) => (
                  <KeyRow key={k.id} team={p.team} k={k} mine={k.account_id === me} owner={owners.size === 0 ? undefined : (owners.get(k.account_id) ?? null)}
                    mayRevoke={canRevoke && (k.account_id === me || revokesOthers)} onRevoked={load.reload} />
                ))}
              </DataTable>
            )
          }
        </Loaded>
      </Section>
    </Page>
  );
}
