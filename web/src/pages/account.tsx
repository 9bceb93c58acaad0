// The signed-in account: its display name, e-mail address and password,
// and deleting it.
import { useState } from "preact/hooks";
import { type ApiError } from "../api";
import { type Account, changeEmail, changePassword, deleteAccount, type Membership, setDisplayName } from "../account_api";
import { listMembers } from "../member_api";
import { teamFate, type TeamFate } from "../notify_rules";
import { navigate } from "../router";
import { refreshTeams, signedOut, useSession } from "../session";
import { Field, Form, Loaded, Notice, Page, Section, useAction, useLoad } from "../ui";

function Profile(p: { account: Account }) {
  const [name, setName] = useState(p.account.display_name ?? "");
  const [saved, setSaved] = useState(false);
  const action = useAction(async () => {
    setSaved(false);
    await setDisplayName(name.trim());
    await refreshTeams();
    setSaved(true);
  });
  return (
    <Section title="Profile" description="The name your team mates see. Leave it empty to show your e-mail address.">
      <Form action={action} onSubmit={() => action.run()} submit="Save name" busyLabel="Saving…" name="Profile">
        <Field label="Display name" name="display_name" value={name} onValue={setName} maxLength={80}
          autoComplete="name" error={action.fields.display_name} />
      </Form>
      {saved && <Notice kind="ok">Saved.</Notice>}
    </Section>
  );
}

function Email(p: { account: Account }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [saved, setSaved] = useState(false);
  const action = useAction(async () => {
    setSaved(false);
    // The body names the account's current address beside the new one.
    await changeEmail({ email: p.account.email, new_email: email.trim(), current_password: password });
    setPassword("");
    setEmail("");
    await refreshTeams();
    setSaved(true);
  });
  return (
    <Section title="E-mail address" description={<>You sign in with <strong>{p.account.email}</strong>.</>}>
      <Form action={action} onSubmit={() => action.run()} submit="Change e-mail" busyLabel="Saving…" name="Change e-mail">
        <Field label="New e-mail address" name="new_email" type="email" value={email} onValue={setEmail}
          autoComplete="email" required error={action.fields.new_email ?? action.fields.email} />
        <Field label="Current password" name="current_password" type="password" value={password} onValue={setPassword}
          autoComplete="current-password" required error={action.fields.current_password} />
      </Form>
      {saved && <Notice kind="ok">Your address was changed. Earlier password reset tokens no longer work.</Notice>}
    </Section>
  );
}

function Password(p: { account: Account }) {
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [saved, setSaved] = useState(false);
  const action = useAction(async () => {
    setSaved(false);
    await changePassword({ email: p.account.email, current_password: current, new_password: next });
    setCurrent("");
    setNext("");
    setSaved(true);
  });
  return (
    <Section
      title="Password"
      description="Changing it signs out every other session of your account and revokes your API keys; this browser stays signed in."
    >
      <Form action={action} onSubmit={() => action.run()} submit="Change password" busyLabel="Saving…" name="Change password">
        <Field label="Current password" name="current_password" type="password" value={current} onValue={setCurrent}
          autoComplete="current-password" required error={action.fields.current_password} />
        <Field label="New password" name="new_password" type="password" value={next} onValue={setNext}
          autoComplete="new-password" required error={action.fields.new_password} hint="8 to 72 characters." />
      </Form>
      {saved && <Notice kind="ok">Your password was changed.</Notice>}
    </Section>
  );
}

const fateText: Record<TeamFate, string> = {
  erased: "Deleted with all its data: you are its only member.",
  blocked: "Blocks the deletion: you are its last owner. Make another member owner first, or delete the team.",
  leaves: "You leave it. Your on-call places and escalation steps there are taken out, and the webhooks and integrations you set up are switched off.",
  unknown: "You leave it, unless you are its last owner (your role cannot list its members to tell).",
};

async function teamFates(me: string, memberships: Membership[]): Promise<{ team: Membership; fate: TeamFate }[]> {
  return await Promise.all(
    memberships.map(async (team) => {
      let members: { account_id: string; role: string }[] | null = null;
      try {
        members = await listMembers(team.tenant_id);
      } catch (e) {
        // Without the right to list members the outcome stays open; any
        // other failure is the page's to show.
        if ((e as ApiError).kind !== "forbidden") throw e;
      }
      return { team, fate: teamFate(me, team.role, members) };
    }),
  );
}

function DeleteAccount(p: { account: Account; memberships: Membership[] }) {
  const [reviewing, setReviewing] = useState(false);
  const [typed, setTyped] = useState("");
  const [password, setPassword] = useState("");
  const [tried, setTried] = useState(false);
  const [deleted, setDeleted] = useState<{ team: Membership; fate: TeamFate }[] | null>(null);
  const fates = useLoad(
    () => (reviewing ? teamFates(p.account.id, p.memberships) : Promise.resolve([])),
    [reviewing, p.account.id, p.memberships.map((m) => m.tenant_id + m.role).join(",")],
  );
  const action = useAction(async () => {
    // No session is needed for this route: a 401 is about the password typed.
    await deleteAccount({ email: p.account.email, password });
    setPassword("");
    setDeleted(fates.data ?? []);
  });
  const confirmed = typed.trim().toLowerCase() === p.account.email.toLowerCase();
  const finish = () => {
    signedOut();
    navigate("/signin", true);
  };
  if (deleted !== null) {
    const erased = deleted.filter((f) => f.fate === "erased");
    return (
      <div class="overlay">
        <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="deleted-title">
          <h2 id="deleted-title">Your account was deleted</h2>
          <p>You are signed out everywhere, and your API keys no longer work.</p>
          {erased.length > 0 && (
            <p class="wrap">
              Deleted with it: {erased.map((f) => f.team.tenant_name).join(", ")}.
            </p>
          )}
          <div class="actions">
            <button type="button" class="primary" onClick={finish} autoFocus>
              Close
            </button>
          </div>
        </div>
      </div>
    );
  }
  return (
    <Section title="Delete account" danger
      description="Deleting your account signs you out everywhere and revokes your API keys. It cannot be undone.">
      {!reviewing ? (
        <div class="actions">
          <button type="button" class="danger" onClick={() => setReviewing(true)}>
            Review what deletion does
          </button>
        </div>
      ) : (
        <>
          <Loaded load={fates} what="your teams">
            {(list) =>
              list.length === 0 ? (
                <p>You are in no team, so only the account itself goes.</p>
              ) : (
                <>
                  <p>What happens to each of your teams:</p>
                  <ul>
                    {list.map((f) => (
                      <li key={f.team.tenant_id} data-fate={f.fate}>
                        <strong class="wrap">{f.team.tenant_name}</strong> <span class="subtle">({f.team.role_name})</span>: {fateText[f.fate]}
                      </li>
                    ))}
                  </ul>
                  {list.some((f) => f.fate === "blocked") && (
                    <Notice kind="info">The deletion is refused while you are the last owner of a team that has other members.</Notice>
                  )}
                </>
              )
            }
          </Loaded>
          <Form action={action} danger submit="Delete my account" busyLabel="Deleting…" name="Delete account"
            onSubmit={() => (confirmed ? action.run() : setTried(true))}
            extra={
              <button type="button" onClick={() => (setReviewing(false), setTyped(""), setPassword(""), setTried(false))}>
                Cancel
              </button>
            }>
            <Field label={`Type your e-mail address, ${p.account.email}, to confirm`} name="confirm_email" value={typed} onValue={setTyped}
              autoComplete="off" error={(typed !== "" || tried) && !confirmed ? "Type it exactly as shown to confirm." : undefined} />
            <Field label="Password" name="password" type="password" value={password} onValue={setPassword} autoComplete="current-password"
              required error={action.fields.password} />
          </Form>
        </>
      )}
    </Section>
  );
}

export function AccountPage() {
  const session = useSession();
  const account = session.info?.account;
  if (account === undefined) return null;
  return (
    <Page title="Account" lead={account.email}>
      <Profile account={account} />
      <Email account={account} />
      <Password account={account} />
      <DeleteAccount account={account} memberships={session.info?.memberships ?? []} />
    </Page>
  );
}
