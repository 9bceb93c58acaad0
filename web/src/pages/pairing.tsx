// Pairing this box with the hosted service: the relay that carries the
// box's alerts out (owners and admins set it; its secret is write-only),
// each project's relay state, and seat codes that let someone without an
// account here pair an app or a hosted team with this box. A code and its
// join code are shown once, the join code as text to copy and as a QR code
// for a phone's camera.
import { useMemo, useState } from "preact/hooks";
import { type Json } from "../api";
import { createSeatCode, PAIRING_ROUTES, readRelay, type RelayState, saveRelay, type SeatCode } from "../pairing_api";
import { can } from "../perms";
import { drawJoinQr } from "../join_qr";
import { teamPath } from "../session";
import { CopyButton, DataTable, Empty, Field, Form, Link, Loaded, Notice, Page, Section, Select, ShownOnce, StateWord, useAction, useLoad } from "../ui";
import type { TeamContext } from "./teams";
import "./pairing.css";

function RelaySettings(p: { team: TeamContext; state: RelayState; onSaved: () => void }) {
  const [url, setUrl] = useState(p.state.relay_url);
  const [secret, setSecret] = useState("");
  const [hostedTenant, setHostedTenant] = useState("");
  const [boxUrl, setBoxUrl] = useState("");
  const [saved, setSaved] = useState(false);
  const action = useAction(async () => {
    const body: { [key: string]: Json } = { relay_url: url.trim(), relay_secret: secret.trim() };
    if (hostedTenant.trim() !== "") body.hosted_tenant_id = hostedTenant.trim();
    if (boxUrl.trim() !== "") body.box_public_url = boxUrl.trim();
    await saveRelay(p.team.tid, body);
    setSecret("");
    setSaved(true);
    p.onSaved();
  });
  return (
    <Form action={action} onSubmit={() => action.run()} submit="Save relay" busyLabel="Saving…" name="Relay settings">
      {saved && action.error === null && <Notice kind="ok">Relay saved; every project now delivers through it.</Notice>}
      <Field label="Relay URL" name="relay_url" value={url} onValue={setUrl} error={action.fields.relay_url} placeholder="https://relay.example.com/t/…" />
      <Field
        label="Relay secret"
        name="relay_secret"
        type="password"
        autoComplete="off"
        value={secret}
        onValue={setSecret}
        error={action.fields.relay_secret}
        hint={p.state.configured ? "Write-only: type it again to save any change (32 to 128 hex characters)." : "32 to 128 hex characters, from the hosted service."}
      />
      <div class="row">
        <Field label="Hosted team ID (optional)" name="hosted_tenant_id" value={hostedTenant} onValue={setHostedTenant} error={action.fields.hosted_tenant_id} />
        <Field label="This box's public URL (optional)" name="box_public_url" value={boxUrl} onValue={setBoxUrl} error={action.fields.box_public_url} hint="With the hosted team ID, seat codes also carry a join code." />
      </div>
    </Form>
  );
}

// Fixed black on white in both themes: phone cameras read a dark symbol on
// a light ground, and some readers refuse the inverse.
function JoinQr(p: { text: string }) {
  const qr = useMemo(() => drawJoinQr(p.text), [p.text]);
  if (qr === null) return <p class="muted">This join code is too long for a QR code: copy it as text.</p>;
  return (
    <svg class="qr" viewBox={`0 0 ${qr.side} ${qr.side}`} role="img" aria-label="QR code of the join code" shape-rendering="crispEdges">
      <rect width={qr.side} height={qr.side} fill="#ffffff" />
      <path d={qr.path} fill="#000000" />
    </svg>
  );
}

function SeatCodes(p: { team: TeamContext }) {
  const roleOptions = (p.team.roles?.role_defs ?? []).map((r) => ({ value: r.id, label: r.name }));
  const [role, setRole] = useState("member");
  const [email, setEmail] = useState("");
  const [hours, setHours] = useState("1");
  const [password, setPassword] = useState("");
  const [made, setMade] = useState<SeatCode | null>(null);
  const action = useAction(async () => {
    const body: { [key: string]: Json } = { role };
    if (email.trim() !== "") body.email = email.trim();
    if (/^\d+$/.test(hours.trim())) body.ttl_seconds = Number(hours.trim()) * 3600;
    if (password !== "") body.current_password = password;
    const code = await createSeatCode(p.team.tid, body);
    setPassword("");
    setMade(code);
  });
  if (made !== null) {
    return (
      <>
        <ShownOnce
          label={`A ${made.role_name} seat code${made.bound_email !== undefined ? ` for ${made.bound_email}` : ""}, valid until ${new Date(made.expires_at * 1000).toLocaleString()}.`}
          value={made.code}
          onDone={() => setMade(null)}
        />
        {made.join_code !== undefined ? (
          <div class="join-code">
            <p>
              <strong>Join code</strong> (scan it with the app, or paste it into the app or the hosted service; it names this box and the seat):
            </p>
            <JoinQr text={made.join_code} />
            <pre class="example" data-secret tabIndex={0}>
              {made.join_code}
            </pre>
            <CopyButton value={made.join_code} label="Copy join code" />
          </div>
        ) : (
          <p class="muted">No join code: set the hosted team ID and this box's public URL in the relay settings to get one.</p>
        )}
      </>
    );
  }
  return (
    <Form action={action} onSubmit={() => action.run()} submit="Create seat code" busyLabel="Creating…" name="Create seat code">
      <div class="row">
        <Select label="Role" name="role" value={role} onValue={setRole} error={action.fields.role} options={roleOptions.length > 0 ? roleOptions : [{ value: "member", label: "Member" }]} />
        <Field label="Valid for (hours)" name="ttl_hours" value={hours} onValue={setHours} error={action.fields.ttl_seconds} hint="At most 168 (7 days)." />
      </div>
      <Field label="Only for this e-mail (optional)" name="email" type="email" value={email} onValue={setEmail} error={action.fields.email} />
      <Field
        label="Your current password"
        name="current_password"
        type="password"
        autoComplete="current-password"
        value={password}
        onValue={setPassword}
        error={action.fields.current_password}
        hint="Needed for roles that can manage members."
      />
    </Form>
  );
}

export function PairingPage(p: { team: TeamContext }) {
  const load = useLoad(() => readRelay(p.team.tid), [p.team.tid]);
  const maySet = can(p.team.roles, PAIRING_ROUTES.saveRelay);
  const mayMint = can(p.team.roles, PAIRING_ROUTES.mintCode);
  return (
    <Page title="Box pairing" lead="Connect this box with the hosted service: a relay carries alerts out, and seat codes let apps and hosted teams pair with it.">
      <Loaded load={load} what="the relay">
        {(state) => (
          <>
            <Section title="Relay">
              <p>
                <StateWord state={state.enabled ? "on" : "off"} label={state.configured ? (state.enabled ? "relaying" : "configured, not delivering everywhere") : "not configured"} />
                {state.configured && (
                  <>
                    {" "}
                    to <code class="wrap">{state.relay_url}</code>
                  </>
                )}
              </p>
              {state.projects.length === 0 ? (
                <Empty>
                  No projects yet: each project delivers through the relay once it exists. <Link href={teamPath(p.team.tid, "projects")}>Create a project</Link>.
                </Empty>
              ) : (
                <DataTable headers={["Project", "Delivers", "Failures in a row", "Last error"]}>
                  {state.projects.map((e) => (
                    <tr key={e.project}>
                      <td class="wrap">{e.project}</td>
                      <td>
                        <StateWord state={e.enabled ? "on" : "off"} label={e.enabled ? "yes" : e.relay_url === "" ? "no relay" : "disabled"} />
                      </td>
                      <td>{e.consecutive_failures}</td>
                      <td class="wrap">{e.last_error ?? "—"}</td>
                      <td />
                    </tr>
                  ))}
                </DataTable>
              )}
              {maySet ? <RelaySettings team={p.team} state={state} onSaved={load.reload} /> : <p class="muted">Owners and admins set the relay.</p>}
            </Section>
          </>
        )}
      </Loaded>
      {mayMint && (
        <Section title="Seat codes" description="A seat code lets someone without an account on this box pair once: it creates their account with the role chosen here and hands their app an API key.">
          <SeatCodes team={p.team} />
        </Section>
      )}
      <Section title="Paired devices">
        <p>
          Each paired app or hosted team holds an API key of its account on this box; revoke it under <Link href={teamPath(p.team.tid, "keys")}>API keys</Link> to unpair it.
        </p>
      </Section>
    </Page>
  );
}
