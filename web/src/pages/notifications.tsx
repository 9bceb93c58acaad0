// Webhooks and integrations of a project: signed webhooks (the signing
// secret shown once, with how to check a delivery's signature) and the chat
// integrations (Slack, Discord, Telegram) with their test send, recent
// deliveries, switching on and off, and deletion. Credentials never come
// back from the server after creation; edit forms leave them empty and an
// empty field keeps what is stored.
import "./notifications.css";
import { useState } from "preact/hooks";
import { ApiError, type Json } from "../api";
import {
  createIntegration,
  createWebhook,
  deleteIntegration,
  deleteWebhook,
  listDeliveries,
  listIntegrations,
  listWebhooks,
  NOTIFICATION_ROUTES as R,
  setIntegrationEnabled,
  setWebhookEnabled,
  testIntegration,
  updateIntegration,
  type Endpoint,
  endpointTitle,
  typeLabel,
} from "../notification_api";
import { fieldsOfSentences, healthText, parseEvents, refusedAddressHint } from "../notify_rules";
import { can } from "../perms";
import { navigate, useLocation } from "../router";
import { teamPath } from "../session";
import { chooseProject, ProjectPicker, useProjects, useRememberProject } from "../projects";
import type { Wording } from "../wording";
import {
  Checkbox,
  DataTable,
  Empty,
  Field,
  Form,
  Link,
  Loaded,
  Notice,
  Page,
  Section,
  Select,
  ShownOnce,
  StateWord,
  useAction,
  useLoad,
  When,
} from "../ui";
import { unixISO } from "../unix_time";
import type { TeamContext } from "./teams";

// The notification forms' words for the daemon's field errors.
const endpointWords: Wording = {
  sentences: {
    url: { required: "Enter the address that receives the deliveries.", httpurl: "Enter an http or https address, such as https://hooks.example.com/vigilnest." },
    webhook_url: { required: "Enter the webhook URL the service gave you.", httpurl: "Enter an http or https address." },
    token: { required: "Enter the bot's token." },
    chat_id: { required: "Enter the chat to post to." },
  },
  names: { url: "the URL", webhook_url: "the webhook URL", chat_id: "the chat ID", event_filter: "the events" },
};

// Runs an integration write and turns a 422 list into field errors.
async function withSentenceFields<T>(fn: () => Promise<T>): Promise<T> {
  try {
    return await fn();
  } catch (e) {
    if (e instanceof ApiError && e.status === 422 && e.body !== null && Array.isArray(e.body.errors)) {
      const sentences = e.body.errors.filter((x): x is string => typeof x === "string");
      const { fields, rest } = fieldsOfSentences(sentences);
      if (Object.keys(fields).length > 0) {
        const message = rest.length > 0 ? rest.join(" ") : "Check the marked fields.";
        throw new ApiError("invalid", 422, message, fields, null, e.body);
      }
    }
    throw e;
  }
}

// What the caller may do here, from the route rules.
interface Rights {
  readHooks: boolean;
  createHook: boolean;
  toggleHook: boolean;
  deleteHook: boolean;
  readIntegrations: boolean;
  createIntegration: boolean;
  updateIntegration: boolean;
  toggleIntegration: boolean;
  deleteIntegration: boolean;
  test: boolean;
  deliveries: boolean;
}

function rightsOf(team: TeamContext): Rights {
  const r = team.roles;
  return {
    readHooks: can(r, R.readHooks),
    createHook: can(r, R.createHook),
    toggleHook: can(r, R.toggleHook),
    deleteHook: can(r, R.deleteHook),
    readIntegrations: can(r, R.readIntegrations),
    createIntegration: can(r, R.createIntegration),
    updateIntegration: can(r, R.updateIntegration),
    toggleIntegration: can(r, R.enableIntegration) && can(r, R.disableIntegration),
    deleteIntegration: can(r, R.deleteIntegration),
    test: can(r, R.test),
    deliveries: can(r, R.deliveries),
  };
}

function verifyExample(secret: string): string {
  return [
    "# Each delivery is a POST with these headers:",
    "#   X-Vigilnest-Timestamp: the send time in Unix seconds",
    "#   X-Vigilnest-Signature: HMAC-SHA256 of \"<timestamp>.<raw body>\" keyed with",
    "#                          the secret, as 64 lowercase hex digits",
    "# Compute it yourself, compare in constant time, and refuse old timestamps:",
    `printf '%s.%s' "$TIMESTAMP" "$BODY" | openssl dgst -sha256 -hmac '${secret.replace(/'/g, "'\\''")}' | sed 's/^.*= //'`,
  ].join("\n");
}

// The events an endpoint can take, as the daemon names them.
const knownEvents: { id: string; label: string }[] = [
  { id: "alert.opened", label: "An alert opens" },
  { id: "alert.bumped", label: "A firing alert sees the event again" },
  { id: "alert.escalated", label: "An alert escalates" },
  { id: "alert.acked", label: "An alert is acknowledged" },
  { id: "alert.resolved", label: "An alert is resolved" },
  { id: "rule.muted", label: "A rule is muted" },
  { id: "rule.unmuted", label: "A rule is unmuted" },
  { id: "maintenance.scheduled", label: "A maintenance window is scheduled" },
  { id: "maintenance.changed", label: "A maintenance window changes" },
  { id: "maintenance.cancelled", label: "A maintenance window is cancelled" },
];

// The event filter as ticks; names stored that this page does not know
// are shown too, so they can be kept or dropped.
function EventsPicker(p: { value: string[]; onValue: (v: string[]) => void; error?: string }) {
  const known = new Set(knownEvents.map((k) => k.id));
  const all = [...knownEvents, ...p.value.filter((v) => !known.has(v)).map((v) => ({ id: v, label: v }))];
  const toggle = (id: string, on: boolean) => p.onValue(on ? [...p.value.filter((v) => v !== id), id] : p.value.filter((v) => v !== id));
  return (
    <fieldset class={p.error ? "nf-events invalid" : "nf-events"}>
      <legend>Events</legend>
      <p class="hint">
        Tick none to send every event. Ticking any alert event also brings the mute and maintenance notices.
      </p>
      <div class="nf-event-grid">
        {all.map((k) => (
          <Checkbox key={k.id} name="events" checked={p.value.includes(k.id)} onChecked={(on) => toggle(k.id, on)}
            label={
              <>
                {k.label} <code class="subtle">{k.id}</code>
              </>
            } />
        ))}
      </div>
      {p.error && <p class="field-error">{p.error}</p>}
    </fieldset>
  );
}

function CreateWebhook(p: { tid: string; project: string; onCreated: () => void; onClose: () => void }) {
  const [url, setUrl] = useState("");
  const [secret, setSecret] = useState("");
  const [events, setEvents] = useState<string[]>([]);
  const [created, setCreated] = useState<{ url: string; secret: string } | null>(null);
  const action = useAction(async () => {
    const body: { [key: string]: Json } = { url: url.trim() };
    if (secret !== "") body.secret = secret;
    if (events.length > 0) body.events = events;
    const res = await createWebhook(p.tid, p.project, body);
    setCreated({ url: res.url, secret: res.secret });
    setUrl("");
    setSecret("");
    setEvents([]);
    p.onCreated();
  }, endpointWords);
  const eventsError =
    action.fields.events ?? Object.entries(action.fields).find(([k]) => k.startsWith("events["))?.[1];
  if (created !== null) {
    return (
      <div class="nf-created">
        <p class="wrap">
          Webhook to <code>{created.url}</code> created. Every delivery to it is signed with this secret.
        </p>
        <ShownOnce label="Signing secret." value={created.secret} example={verifyExample(created.secret)}
          onDone={() => (setCreated(null), p.onClose())} />
      </div>
    );
  }
  return (
    <Form action={action} onSubmit={() => action.run()} submit="Create webhook" busyLabel="Creating…" name="Create webhook"
      extra={<button type="button" onClick={p.onClose}>Cancel</button>}>
      <Field label="URL" name="url" type="url" value={url} onValue={setUrl} required placeholder="https://hooks.example.com/vigilnest"
        autoComplete="off" error={action.fields.url} maxLength={2048} />
      <Field label="Signing secret (optional)" name="secret" value={secret} onValue={setSecret} autoComplete="off"
        error={action.fields.secret} hint="Leave empty to have one generated. It is shown once." />
      <EventsPicker value={events} onValue={setEvents} error={eventsError} />
    </Form>
  );
}

interface IntegrationForm {
  type: string;
  name: string;
  webhook_url: string;
  token: string;
  chat_id: string;
  url: string;
  secret: string;
  events: string[];
}

const emptyForm: IntegrationForm = { type: "slack", name: "", webhook_url: "", token: "", chat_id: "", url: "", secret: "", events: [] };

// The type's own fields. On an edit every credential starts empty: the
// server never answers them, and an empty one keeps the stored value.
function TypeFields(p: { form: IntegrationForm; set: (f: IntegrationForm) => void; fields: Record<string, string>; editing: boolean }) {
  const f = p.form;
  const keep = p.editing ? "Leave empty to keep the stored value." : undefined;
  switch (f.type) {
    case "slack":
      return (
        <Field label="Slack webhook URL" name="webhook_url" type="url" value={f.webhook_url} onValue={(v) => p.set({ ...f, webhook_url: v })}
          autoComplete="off" error={p.fields.webhook_url} required={!p.editing}
          hint={keep ?? "The incoming-webhook URL Slack gives for a channel, https://hooks.slack.com/services/…"} />
      );
    case "discord":
      return (
        <Field label="Discord webhook URL" name="webhook_url" type="url" value={f.webhook_url} onValue={(v) => p.set({ ...f, webhook_url: v })}
          autoComplete="off" error={p.fields.webhook_url} required={!p.editing}
          hint={keep ?? "From the channel's integrations in Discord, https://discord.com/api/webhooks/…"} />
      );
    case "telegram":
      return (
        <>
          <Field label="Bot token" name="token" type="password" value={f.token} onValue={(v) => p.set({ ...f, token: v })}
            autoComplete="off" error={p.fields.token} required={!p.editing} hint={keep ?? "The token BotFather gave your bot."} />
          <Field label="Chat ID" name="chat_id" value={f.chat_id} onValue={(v) => p.set({ ...f, chat_id: v })}
            autoComplete="off" error={p.fields.chat_id} required={!p.editing}
            hint={keep ?? "The chat or channel the bot writes to, e.g. -1001234567890."} />
        </>
      );
    case "webhook":
      return (
        <>
          <Field label="URL" name="url" type="url" value={f.url} onValue={(v) => p.set({ ...f, url: v })} autoComplete="off"
            error={p.fields.url} />
          <Field label="New signing secret" name="secret" value={f.secret} onValue={(v) => p.set({ ...f, secret: v })}
            autoComplete="off" error={p.fields.secret} hint="Leave empty to keep the stored secret." />
        </>
      );
    default:
      return <p class="muted">This kind of integration has no settings of its own.</p>;
  }
}

function integrationBody(f: IntegrationForm, editing: boolean): { [key: string]: Json } {
  const body: { [key: string]: Json } = {};
  if (!editing) body.type = f.type;
  body.name = f.name.trim();
  const put = (k: "webhook_url" | "token" | "chat_id" | "url" | "secret") => {
    const v = k === "secret" || k === "token" ? f[k] : f[k].trim();
    if (v !== "") body[k] = v;
  };
  if (f.type === "slack" || f.type === "discord") put("webhook_url");
  if (f.type === "telegram") {
    put("token");
    put("chat_id");
  }
  if (f.type === "webhook") {
    put("url");
    put("secret");
  }
  // On an edit an empty list clears the filter; on creation it is left out.
  if (editing || f.events.length > 0) body.events = f.events;
  return body;
}

function CreateIntegration(p: { tid: string; project: string; onCreated: (message: string) => void; onClose: () => void }) {
  const [form, setForm] = useState<IntegrationForm>(emptyForm);
  const action = useAction(async () => {
    await withSentenceFields(() => createIntegration(p.tid, p.project, integrationBody(form, false)));
    p.onCreated(`${typeLabel(form.type)} integration${form.name.trim() !== "" ? ` “${form.name.trim()}”` : ""} added. Send a test to check it.`);
  }, endpointWords);
  return (
    <>
      <Form action={action} onSubmit={() => action.run()} submit="Add integration" busyLabel="Adding…" name="Add integration"
        extra={<button type="button" onClick={p.onClose}>Cancel</button>}>
        <Select label="Kind" name="type" value={form.type} onValue={(v) => setForm({ ...form, type: v })}
          options={[
            { value: "slack", label: "Slack" },
            { value: "discord", label: "Discord" },
            { value: "telegram", label: "Telegram" },
          ]} />
        <Field label="Name (optional)" name="name" value={form.name} onValue={(v) => setForm({ ...form, name: v })} autoComplete="off"
          error={action.fields.name} hint="How this integration shows in lists, e.g. #ops-alerts." />
        <TypeFields form={form} set={setForm} fields={action.fields} editing={false} />
        <EventsPicker value={form.events} onValue={(v) => setForm({ ...form, events: v })} error={action.fields.events} />
      </Form>
    </>
  );
}

function EditIntegration(p: { tid: string; project: string; e: Endpoint; onSaved: () => void; onCancel: () => void }) {
  const [form, setForm] = useState<IntegrationForm>({
    ...emptyForm,
    type: p.e.type,
    name: p.e.name,
    url: p.e.url,
    events: parseEvents(p.e.event_filter),
  });
  const action = useAction(async () => {
    const body = integrationBody(form, true);
    // An unchanged URL is no re-pointing: leave it out.
    if (body.url === p.e.url) delete body.url;
    await withSentenceFields(() => updateIntegration(p.tid, p.project, p.e.id, body));
    p.onSaved();
  }, endpointWords);
  return (
    <Form action={action} onSubmit={() => action.run()} submit="Save changes" busyLabel="Saving…" name={`Edit ${p.e.name || typeLabel(p.e.type)}`}
      extra={
        <button type="button" onClick={p.onCancel}>
          Cancel
        </button>
      }>
      <Field label="Name" name="name" value={form.name} onValue={(v) => setForm({ ...form, name: v })} autoComplete="off"
        error={action.fields.name} />
      <TypeFields form={form} set={setForm} fields={action.fields} editing />
      <EventsPicker value={form.events} onValue={(v) => setForm({ ...form, events: v })} error={action.fields.events} />
    </Form>
  );
}

const deliveryStates: Record<string, string> = { delivered: "up", pending: "late", dropped: "down" };

// The listing has no cursor, only a limit of at most 200: "Show more"
// asks for a longer list.
const deliveryLimits = [20, 50, 200];

function Deliveries(p: { tid: string; project: string; id: string; tick: number }) {
  const [step, setStep] = useState(0);
  const limit = deliveryLimits[step];
  const load = useLoad(
    () => listDeliveries(p.tid, p.project, p.id, limit),
    [p.project, p.id, p.tick, limit],
  );
  return (
    <div class="nf-deliveries">
      <div class="nf-deliveries-head">
        <h3>Recent deliveries</h3>
        <button type="button" class="small" onClick={load.reload} disabled={load.loading}>
          Refresh
        </button>
      </div>
      <Loaded load={load} what="deliveries">
        {(data) =>
          data.deliveries.length === 0 ? (
            <p class="muted">Nothing sent yet. A test send, or the next alert event this endpoint takes, shows here.</p>
          ) : (
            <div class="table-wrap">
              <table class="table nf-delivery-table" aria-label="Recent deliveries">
                <thead>
                  <tr>
                    <th scope="col">Event</th>
                    <th scope="col">Status</th>
                    <th scope="col">Attempts</th>
                    <th scope="col">Last error</th>
                    <th scope="col">Queued</th>
                  </tr>
                </thead>
                <tbody>
                  {data.deliveries.map((d) => (
                    <tr key={d.id}>
                      <td class="wrap">
                        {d.event}
                        {d.alert_id !== "" && d.alert_id !== "test" && (
                          <span class="subtle" title={`alert ${d.alert_id}`}> · alert {d.alert_id.slice(0, 8)}</span>
                        )}
                      </td>
                      <td>
                        <StateWord state={deliveryStates[d.status] ?? "new"} label={d.status} />
                        {d.status === "pending" && (
                          <span class="subtle">
                            {" "}
                            next <When at={unixISO(d.next_attempt_at)} />
                          </span>
                        )}
                      </td>
                      <td>{d.attempts}</td>
                      <td class="wrap nf-error-text">{d.last_error ?? ""}</td>
                      <td class="nf-time">
                        <When at={unixISO(d.created_at)} />
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
              {data.deliveries.length >= limit && step + 1 < deliveryLimits.length && (
                <div class="actions nf-more">
                  <button type="button" class="small" disabled={load.loading} onClick={() => setStep(step + 1)}>
                    Show more
                  </button>
                </div>
              )}
            </div>
          )
        }
      </Loaded>
    </div>
  );
}

// One endpoint's row and, below it when opened, its deliveries or its edit form.
function EndpointRow(p: {
  tid: string;
  project: string;
  e: Endpoint;
  rights: Rights;
  // Which routes switch and delete the row: the plain webhook routes for the
  // webhooks section, the integration routes otherwise.
  plain: boolean;
  columns: number;
  onChanged: () => void;
}) {
  const e = p.e;
  const [open, setOpen] = useState<"" | "deliveries" | "edit">("");
  const [confirming, setConfirming] = useState(false);
  const [tested, setTested] = useState<{ ok: boolean; error?: string } | null>(null);
  const [tick, setTick] = useState(0);
  const mayToggle = p.plain ? p.rights.toggleHook : p.rights.toggleIntegration;
  const mayDelete = p.plain ? p.rights.deleteHook : p.rights.deleteIntegration;
  const mayEdit = !p.plain && p.rights.updateIntegration && e.type !== "apns";
  const toggle = useAction(async () => {
    if (p.plain) await setWebhookEnabled(p.tid, p.project, e.id, !e.enabled);
    else await setIntegrationEnabled(p.tid, p.project, e.id, !e.enabled);
    p.onChanged();
  });
  const remove = useAction(async () => {
    if (p.plain) await deleteWebhook(p.tid, p.project, e.id);
    else await deleteIntegration(p.tid, p.project, e.id);
    p.onChanged();
  });
  const test = useAction(async () => {
    setTested(null);
    const res = await testIntegration(p.tid, p.project, e.id);
    setTested(res);
    setTick((n) => n + 1);
  });
  const review = useAction(async () => {
    await updateIntegration(p.tid, p.project, e.id, {});
    p.onChanged();
  });
  const title = endpointTitle(e);
  const health = healthText(e);
  const label = e.name !== "" ? e.name : e.url !== "" ? e.url : `${typeLabel(e.type)} ${e.id.slice(0, 8)}`;
  const rowError = toggle.error ?? remove.error ?? test.error ?? review.error;
  return (
    <>
      <tr class={e.enabled ? undefined : "dim"} data-endpoint={e.id}>
        <td class="nf-what">
          <div class="wrap nf-title">{title}</div>
          <div class="subtle">
            {typeLabel(e.type)}
            {e.name !== "" && e.url !== "" && <span class="wrap"> · {e.url}</span>}
            {e.event_filter !== "" && <span class="wrap"> · events: {e.event_filter.split(",").join(", ")}</span>}
          </div>
          {health !== null && <p class={e.enabled ? "nf-health warn" : "nf-health"}>{health}</p>}
          {health !== null && refusedAddressHint(e.last_error) !== null && <p class="nf-health">{refusedAddressHint(e.last_error)}</p>}
          {e.pointer_review && (
            <p class="nf-health warn">
              No member is recorded as having chosen where this sends. Check its destination, then mark it reviewed.
            </p>
          )}
        </td>
        <td class="nf-time">{e.enabled ? <StateWord state="on" label="enabled" /> : <StateWord state="off" label="disabled" />}</td>
        <td class="nf-time">
          <When at={unixISO(e.created_at)} />
        </td>
        <td class="row-actions">
          <div class="nf-actions">
            {p.rights.test && e.enabled && (
              <button type="button" class="small" disabled={test.busy} onClick={() => test.run()} aria-label={`Send test to ${label}`}>
                {test.busy ? "Sending…" : "Send test"}
              </button>
            )}
            {p.rights.deliveries && (
              <button type="button" class="small" aria-expanded={open === "deliveries"} aria-label={`Deliveries of ${label}`}
                onClick={() => setOpen(open === "deliveries" ? "" : "deliveries")}>
                Deliveries
              </button>
            )}
            {mayEdit && (
              <button type="button" class="small" aria-expanded={open === "edit"} aria-label={`Edit ${label}`}
                onClick={() => setOpen(open === "edit" ? "" : "edit")}>
                Edit
              </button>
            )}
            {e.pointer_review && p.rights.updateIntegration && (
              <button type="button" class="small" disabled={review.busy} onClick={() => review.run()} aria-label={`Mark reviewed: ${label}`}>
                Mark reviewed
              </button>
            )}
            {mayToggle && (
              <button type="button" class="small" disabled={toggle.busy} onClick={() => toggle.run()}
                aria-label={`${e.enabled ? "Disable" : "Enable"} ${label}`}>
                {e.enabled ? "Disable" : "Enable"}
              </button>
            )}
            {mayDelete && !confirming && (
              <button type="button" class="small danger" onClick={() => setConfirming(true)} aria-label={`Delete ${label}`}>
                Delete
              </button>
            )}
          </div>
          {mayDelete && confirming && (
            <div class="nf-confirm" role="group" aria-label={`Confirm deleting ${label}`}>
              <span>Delete it? Nothing more is sent to it.</span>
              <button type="button" class="small danger" disabled={remove.busy} onClick={() => remove.run()}>
                {remove.busy ? "Deleting…" : "Yes, delete"}
              </button>
              <button type="button" class="small" onClick={() => setConfirming(false)}>
                Cancel
              </button>
            </div>
          )}
        </td>
      </tr>
      {(tested !== null || rowError !== null) && (
        <tr class="nf-sub">
          <td colSpan={p.columns}>
            {tested !== null &&
              (tested.ok ? (
                <Notice kind="ok">Test delivered: the destination accepted it.</Notice>
              ) : (
                <Notice kind="error">
                  <span class="wrap">Test failed: {tested.error ?? "no reason given"}</span>
                  {refusedAddressHint(tested.error) !== null && <span class="block">{refusedAddressHint(tested.error)}</span>}
                </Notice>
              ))}
            {rowError !== null && <Notice kind="error">{rowError.message}</Notice>}
          </td>
        </tr>
      )}
      {open !== "" && (
        <tr class="nf-sub">
          <td colSpan={p.columns}>
            {open === "deliveries" && <Deliveries tid={p.tid} project={p.project} id={e.id} tick={tick} />}
            {open === "edit" && (
              <EditIntegration tid={p.tid} project={p.project} e={e} onCancel={() => setOpen("")}
                onSaved={() => {
                  setOpen("");
                  p.onChanged();
                }} />
            )}
          </td>
        </tr>
      )}
    </>
  );
}

function EndpointTable(p: { tid: string; project: string; rows: Endpoint[]; rights: Rights; plain: boolean; onChanged: () => void }) {
  const headers = [p.plain ? "Webhook" : "Integration", "State", "Created"];
  return (
    <div class="nf-endpoints">
      <DataTable headers={headers}>
        {p.rows.map((e) => (
          <EndpointRow key={e.id} tid={p.tid} project={p.project} e={e} rights={p.rights} plain={p.plain}
            columns={headers.length + 1} onChanged={p.onChanged} />
        ))}
      </DataTable>
    </div>
  );
}

function ProjectEndpoints(p: { team: TeamContext; project: string; rights: Rights }) {
  const r = p.rights;
  const hooks = useLoad(async () => (r.readHooks ? await listWebhooks(p.team.tid, p.project) : []), [p.team.tid, p.project]);
  const integrations = useLoad(
    async () => (r.readIntegrations ? await listIntegrations(p.team.tid, p.project) : []),
    [p.team.tid, p.project],
  );
  const [addingHook, setAddingHook] = useState(false);
  const [addingIntegration, setAddingIntegration] = useState(false);
  const [added, setAdded] = useState<string | null>(null);
  const reload = () => {
    hooks.reload();
    integrations.reload();
  };
  // A row that has a URL is a signed webhook; the webhooks section lists
  // those, the integrations section the rest (and the webhooks too when the
  // caller cannot read the webhook list).
  return (
    <>
      {r.readHooks && (
        <Section title="Signed webhooks"
          description="Each alert event is POSTed as JSON to your URL, signed with the webhook's secret so you can tell it came from here.">
          {r.createHook &&
            (addingHook ? (
              <div class="nf-add">
                <CreateWebhook tid={p.team.tid} project={p.project} onCreated={reload} onClose={() => setAddingHook(false)} />
              </div>
            ) : (
              <div class="nf-add-bar">
                <button type="button" class="primary" onClick={() => setAddingHook(true)}>
                  New webhook
                </button>
              </div>
            ))}
          <Loaded load={hooks} what="webhooks">
            {(rows) => {
              // The webhook listing carries no name or review flag; the
              // integration listing of the same rows does, when readable.
              const more = new Map((integrations.data ?? []).map((e) => [e.id, e]));
              const list = rows
                .filter((e) => e.url !== "")
                .map((e) => {
                  const m = more.get(e.id);
                  return m === undefined ? e : { ...e, type: m.type, name: m.name, pointer_review: m.pointer_review };
                });
              return list.length === 0 ? (
                <Empty>
                  No webhooks in {p.project} yet.{r.createHook ? " Create one to have alert events sent to your own service." : ""}
                </Empty>
              ) : (
                <EndpointTable tid={p.team.tid} project={p.project} rows={list} rights={r} plain onChanged={reload} />
              );
            }}
          </Loaded>
        </Section>
      )}
      {r.readIntegrations && (
        <Section title="Chat integrations" description="Alert events as messages in a Slack or Discord channel or a Telegram chat.">
          {added !== null && <Notice kind="ok">{added}</Notice>}
          {r.createIntegration &&
            (addingIntegration ? (
              <div class="nf-add">
                <CreateIntegration tid={p.team.tid} project={p.project} onClose={() => setAddingIntegration(false)}
                  onCreated={(message) => {
                    setAdded(message);
                    setAddingIntegration(false);
                    reload();
                  }} />
              </div>
            ) : (
              <div class="nf-add-bar">
                <button type="button" class="primary" onClick={() => (setAddingIntegration(true), setAdded(null))}>
                  New integration
                </button>
              </div>
            ))}
          <Loaded load={integrations} what="integrations">
            {(rows) => {
              const list = rows.filter((e) => e.type !== "webhook" || !r.readHooks);
              return list.length === 0 ? (
                <Empty>
                  No chat integrations in {p.project} yet.{r.createIntegration ? " Add Slack, Discord or Telegram to have alerts posted to a channel." : ""}
                </Empty>
              ) : (
                <EndpointTable tid={p.team.tid} project={p.project} rows={list} rights={r} plain={false} onChanged={reload} />
              );
            }}
          </Loaded>
        </Section>
      )}
    </>
  );
}

function RememberProject(p: { tid: string; project: string }) {
  useRememberProject(p.tid, p.project);
  return null;
}

export function NotificationsPage(p: { team: TeamContext; sub?: string }) {
  const { path, query } = useLocation();
  const projects = useProjects(p.team.tid);
  const rights = rightsOf(p.team);
  const asked = query.get("project") ?? "";
  return (
    <Page title="Webhooks and integrations" lead="Where a project's alert events are sent. Each project has its own.">
      <Loaded load={projects} what="projects">
        {(list) => {
          if (list.length === 0) {
            return (
              <Empty>
                There are no projects yet. <Link href={teamPath(p.team.tid, "projects")}>Create a project</Link>, then choose
                where its alerts go.
              </Empty>
            );
          }
          const known = list.some((x) => x.name === asked);
          const project = chooseProject(p.team.tid, list, asked);
          return (
            <>
              <div class="toolbar">
                <ProjectPicker projects={list} value={project}
                  onValue={(v) => navigate(`${path}?project=${encodeURIComponent(v)}`, true)} />
              </div>
              {asked !== "" && !known && <Notice kind="info">There is no project “{asked}” here; showing {project}.</Notice>}
              <ProjectEndpoints key={project} team={p.team} project={project} rights={rights} />
              <RememberProject tid={p.team.tid} project={project} />
            </>
          );
        }}
      </Loaded>
    </Page>
  );
}
