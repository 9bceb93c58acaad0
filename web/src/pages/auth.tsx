// Signing in and up, and recovering a password with a token the operator
// passes on from the daemon's log.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { requestPasswordReset, resetPassword, type SessionInfo, signIn, signUp } from "../account_api";
import { navigate } from "../router";
import { signedIn } from "../session";
import { servedByDaemon } from "../url";
import { Checkbox, Field, Form, Link, Notice, useAction } from "../ui";

function withNext(path: string, next: string): string {
  return next === "/" ? path : `${path}?next=${encodeURIComponent(next)}`;
}

export function SignInForm(p: { email?: string; onDone: (info: SessionInfo) => void; lockEmail?: boolean }) {
  const [email, setEmail] = useState(p.email ?? "");
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(false);
  const action = useAction(async () => {
    const info = await signIn({ email: email.trim(), password, remember });
    p.onDone(info);
  });
  return (
    <Form action={action} onSubmit={() => action.run()} submit="Sign in" busyLabel="Signing in…" name="Sign in">
      <Field label="E-mail" name="email" type="email" value={email} onValue={setEmail} autoComplete="username" required
        error={action.fields.email} autoFocus={!p.lockEmail} />
      <Field label="Password" name="password" type="password" value={password} onValue={setPassword}
        autoComplete="current-password" required error={action.fields.password} autoFocus={p.lockEmail} />
      <Checkbox label="Remember me on this device for 7 days" name="remember" checked={remember} onChecked={setRemember} />
    </Form>
  );
}

function AuthFrame(p: { title: string; children: ComponentChildren }) {
  return (
    <main class="auth" id="main">
      <div class="auth-box">
        <p class="brand">vigilnest</p>
        <h1>{p.title}</h1>
        {p.children}
      </div>
    </main>
  );
}

export function SignIn(p: { next: string }) {
  return (
    <AuthFrame title="Sign in">
      <SignInForm
        onDone={(info) => {
          signedIn(info);
          if (servedByDaemon(p.next)) window.location.assign(p.next);
          else navigate(p.next, true);
        }}
      />
      <p class="alt">
        <Link href={withNext("/signup", p.next)}>Create an account</Link> ·{" "}
        <Link href="/reset">Forgot your password?</Link>
      </p>
    </AuthFrame>
  );
}

export function SignUp(p: { next: string }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(false);
  const action = useAction(async () => {
    const info = await signUp({ email: email.trim(), password, remember });
    signedIn(info);
    navigate(p.next, true);
  });
  return (
    <AuthFrame title="Create your account">
      <Form action={action} onSubmit={() => action.run()} submit="Create account" busyLabel="Creating…" name="Sign up">
        <Field label="E-mail" name="email" type="email" value={email} onValue={setEmail} autoComplete="username"
          required error={action.fields.email} autoFocus />
        <Field label="Password" name="password" type="password" value={password} onValue={setPassword}
          autoComplete="new-password" required error={action.fields.password} hint="8 to 72 characters." />
        <Checkbox label="Remember me on this device for 7 days" name="remember" checked={remember} onChecked={setRemember} />
      </Form>
      <p class="alt">
        Already have an account? <Link href={withNext("/signin", p.next)}>Sign in</Link>
      </p>
    </AuthFrame>
  );
}

export function ResetRequest() {
  const [email, setEmail] = useState("");
  const [sent, setSent] = useState(false);
  const action = useAction(async () => {
    await requestPasswordReset(email.trim());
    setSent(true);
  });
  return (
    <AuthFrame title="Reset your password">
      <p class="muted">
        Ask for a reset token for your address. This server does not send e-mail: its operator finds the token in the
        daemon's log and passes it on to you. A token works once, for one hour.
      </p>
      {sent && (
        <Notice kind="ok">
          If that address has an account, a token was issued. Ask the operator for it, then{" "}
          <Link href="/reset/complete">set a new password</Link>.
        </Notice>
      )}
      <Form action={action} onSubmit={() => action.run()} submit="Request a token" busyLabel="Requesting…" name="Request reset">
        <Field label="E-mail" name="email" type="email" value={email} onValue={setEmail} autoComplete="username"
          required error={action.fields.email} autoFocus />
      </Form>
      <p class="alt">
        <Link href="/reset/complete">I have a token</Link> · <Link href="/signin">Back to sign in</Link>
      </p>
    </AuthFrame>
  );
}

export function ResetComplete() {
  const [token, setToken] = useState("");
  const [password, setPassword] = useState("");
  const [done, setDone] = useState(false);
  const action = useAction(async () => {
    await resetPassword(token.trim(), password);
    setDone(true);
  });
  if (done) {
    return (
      <AuthFrame title="Password changed">
        <Notice kind="ok">Your password was changed and every session and API key of your account has ended.</Notice>
        <p class="alt">
          <Link href="/signin">Sign in with the new password</Link>
        </p>
      </AuthFrame>
    );
  }
  return (
    <AuthFrame title="Set a new password">
      <Form action={action} onSubmit={() => action.run()} submit="Set password" busyLabel="Saving…" name="Reset password">
        <Field label="Reset token" name="token" value={token} onValue={setToken} autoComplete="off" required
          error={action.fields.token} hint="Starts with vnr_, as the operator gave it to you." autoFocus />
        <Field label="New password" name="new_password" type="password" value={password} onValue={setPassword}
          autoComplete="new-password" required error={action.fields.new_password} hint="8 to 72 characters." />
      </Form>
      <p class="alt">
        <Link href="/reset">Request a token</Link> · <Link href="/signin">Back to sign in</Link>
      </p>
    </AuthFrame>
  );
}
