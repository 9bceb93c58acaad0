// The signed-in account: its display name, e-mail address and password.
import { useState } from "preact/hooks";
import { api, type Account } from "../api";
import { refreshTeams, useSession } from "../session";
import { Field, Form, Notice, Page, Section, useAction } from "../ui";

function Profile(p: { account: Account }) {
  const [name, setName] = useState(p.account.display_name ?? "");
  const [saved, setSaved] = useState(false);
  const action = useAction(async () => {
    setSaved(false);
    await api.put("/v1/account/profile", { display_name: name.trim() });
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
    await api.post("/v1/account/email", { email: p.account.email, new_email: email.trim(), current_password: password });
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
    await api.post("/v1/account/password", { email: p.account.email, current_password: current, new_password: next });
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

export function AccountPage() {
  const session = useSession();
  const account = session.info?.account;
  if (account === undefined) return null;
  return (
    <Page title="Account" lead={account.email}>
      <Profile account={account} />
      <Email account={account} />
      <Password account={account} />
    </Page>
  );
}
