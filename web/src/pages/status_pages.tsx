// Status pages: the team's pages, and one page with its settings, logo,
// components and their bindings to alert rules and checks (with the
// daemon's warnings beside them), each component's current state and a
// 90-day uptime strip, the public address and the badge and embed snippets.
import { useState } from "preact/hooks";
import { ApiError, failureOf, seg } from "../api";
import {
  componentTimeline,
  deleteStatusComponent,
  deleteStatusPage,
  deleteStatusPageLogo,
  fetchStatusPageLogo,
  getStatusPage,
  listStatusPages,
  putStatusPageLogo,
  saveStatusComponent,
  saveStatusPage,
  STATUS_PAGE_ROUTES,
  type StatusComponent,
  type StatusPage,
  type UptimeDay,
} from "../status_page_api";
import { CHECK_ROUTES, listChecks } from "../check_api";
import { ConfirmDelete } from "../confirm";
import { browserZoneName } from "../oncall_timeline";
import { can, canIn } from "../perms";
import { useProjects } from "../projects";
import { navigate } from "../router";
import { listRules, RULE_ROUTES } from "../rule_api";
import { teamPath } from "../session";
import {
  Checkbox,
  CopyButton,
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
  StateWord,
  TextArea,
  useAction,
  useLoad,
} from "../ui";
import { ZoneField } from "../zone_field";
import type { TeamContext } from "./teams";
import "./status_pages.css";

const WRITE = STATUS_PAGE_ROUTES.write;

// The state words of a component, worst last; each has its dot.
function componentDot(state: string): string {
  if (state === "operational") return "up";
  if (state === "major") return "down";
  if (state === "maintenance") return "paused";
  return "late";
}

// The worst page state of its components, as the public page shows it.
const RANK = ["operational", "maintenance", "degraded", "partial", "major"];
export function pageState(components: readonly { state: string }[]): string {
  let worst = "operational";
  for (const c of components) if (RANK.indexOf(c.state) > RANK.indexOf(worst)) worst = c.state;
  return worst;
}

function PageList(p: { team: TeamContext }) {
  const load = useLoad(() => listStatusPages(p.team.tid), [p.team.tid]);
  const mayWrite = can(p.team.roles, WRITE);
  return (
    <Page title="Status pages">
      <Loaded load={load} what="status pages">
        {(d) =>
          d.length === 0 ? (
            <Empty>
              No status page yet.{" "}
              {mayWrite ? "Create one below, then add components bound to your rules and checks." : "An admin can create one."}
            </Empty>
          ) : (
            <DataTable headers={["State", "Page", "Visibility", "Components"]}>
              {d.map((pg) => {
                const st = pageState(pg.components);
                return (
                  <tr key={pg.id} data-page={pg.slug}>
                    <td>
                      <StateWord state={componentDot(st)} label={st} />
                    </td>
                    <td>
                      <Link href={`${teamPath(p.team.tid, "status-pages")}/${seg(pg.id)}`}>{pg.title}</Link>
                      <span class="subtle"> /{pg.slug}</span>
                    </td>
                    <td>{pg.visibility}</td>
                    <td>{pg.components.length}</td>
                    <td />
                  </tr>
                );
              })}
            </DataTable>
          )
        }
      </Loaded>
      {mayWrite && (
        <Section title="Create a status page">
          <PageForm team={p.team} onSaved={(pg) => navigate(`${teamPath(p.team.tid, "status-pages")}/${seg(pg.id)}`)} />
        </Section>
      )}
    </Page>
  );
}

function PageForm(p: { team: TeamContext; page?: StatusPage; onSaved: (pg: StatusPage) => void }) {
  const pg = p.page;
  const [slug, setSlug] = useState(pg?.slug ?? "");
  const [title, setTitle] = useState(pg?.title ?? "");
  const [description, setDescription] = useState(pg?.description ?? "");
  const [visibility, setVisibility] = useState(pg?.visibility ?? "public");
  // A new page counts its days where the person making it lives.
  const [timezone, setTimezone] = useState(pg?.timezone ?? browserZoneName());
  const [ackGate, setAckGate] = useState(pg?.ack_gate ?? true);
  const [fallback, setFallback] = useState(String(pg?.ack_fallback_minutes ?? 15));
  const [accent, setAccent] = useState(pg?.accent ?? "");
  const [support, setSupport] = useState(pg?.support_url ?? "");
  const action = useAction(async () => {
    const body = {
      slug: slug.trim(),
      title: title.trim(),
      description,
      visibility,
      timezone: timezone.trim(),
      ack_gate: ackGate,
      ack_fallback_minutes: Number(fallback) || 0,
      accent: accent.trim(),
      support_url: support.trim(),
    };
    const saved = await saveStatusPage(p.team.tid, pg?.id, body);
    p.onSaved(saved);
  });
  const f = action.fields;
  return (
    <Form action={action} onSubmit={() => action.run()} submit={pg === undefined ? "Create page" : "Save settings"} busyLabel="Saving…" name="Status page settings">
      <Field label="Address (slug)" name="slug" value={slug} onValue={setSlug} error={f.slug} hint="Lower-case letters, digits and dashes; 3 to 32." />
      <Field label="Title" name="title" value={title} onValue={setTitle} error={f.title} />
      <TextArea label="Description" name="description" value={description} onValue={setDescription} error={f.description} rows={2} />
      <Select
        label="Visibility"
        name="visibility"
        value={visibility}
        onValue={setVisibility}
        error={f.visibility}
        options={[
          { value: "public", label: "Public" },
          { value: "private", label: "Private: team members only" },
        ]}
      />
      <ZoneField label="Time zone" name="timezone" value={timezone} onValue={setTimezone} error={f.timezone} hint="Days of the uptime bars and the history begin at midnight here." />
      <Checkbox
        label="Show an alert's outage only once someone acknowledges it"
        name="ack_gate"
        checked={ackGate}
        onChecked={setAckGate}
      />
      {ackGate && (
        <Field
          label="…or after this many minutes unacknowledged"
          name="ack_fallback_minutes"
          type="number"
          value={fallback}
          onValue={setFallback}
          error={f.ack_fallback_minutes}
        />
      )}
      <Field label="Accent colour" name="accent" value={accent} onValue={setAccent} error={f.accent} placeholder="#1f5fcc" />
      <Field label="Support address" name="support_url" value={support} onValue={setSupport} error={f.support_url} placeholder="https://" />
    </Form>
  );
}

// The logo route wants the team header, which an image element cannot
// send; the bytes are read here and shown as a data URL, the one kind of
// image address besides the portal's own the page's policy admits.
function LogoPreview(p: { tid: string; pid: string; version: string }) {
  const load = useLoad(async () => {
    const res = await fetchStatusPageLogo(p.tid, p.pid);
    if (!res.ok) throw await failureOf(res);
    const blob = await res.blob();
    return await new Promise<string>((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.onerror = () => reject(new ApiError("network", 0, "Could not read the logo."));
      reader.readAsDataURL(blob);
    });
  }, [p.tid, p.pid, p.version]);
  if (load.data === null) return null;
  return (
    <p>
      <img class="logo-preview" src={load.data} alt="Current logo" />
    </p>
  );
}

function LogoSection(p: { team: TeamContext; page: StatusPage; onChange: () => void }) {
  const [file, setFile] = useState<File | null>(null);
  const [version, setVersion] = useState(0);
  const upload = useAction(async () => {
    if (file === null) throw new ApiError("invalid", 400, "Choose an image first.");
    await putStatusPageLogo(p.team.tid, p.page.id, file);
    setVersion((n) => n + 1);
    p.onChange();
  });
  const remove = useAction(async () => {
    await deleteStatusPageLogo(p.team.tid, p.page.id);
    p.onChange();
  });
  return (
    <Section title="Logo" description="A PNG, JPEG or WebP image of at most 128 KiB.">
      {p.page.has_logo && <LogoPreview tid={p.team.tid} pid={p.page.id} version={`${p.page.updated_at}-${version}`} />}
      <Form action={upload} onSubmit={() => upload.run()} submit="Upload logo" busyLabel="Uploading…" name="Upload logo">
        <div class="field">
          <label for="logo-file">Image</label>
          <input id="logo-file" type="file" accept="image/png,image/jpeg,image/webp" onChange={(e) => setFile((e.currentTarget as HTMLInputElement).files?.[0] ?? null)} />
        </div>
      </Form>
      {p.page.has_logo && (
        <div class="actions">
          <button type="button" class="small" disabled={remove.busy} onClick={() => void remove.run()}>
            Remove logo
          </button>
          {remove.error !== null && <Notice kind="error">{remove.error.message}</Notice>}
        </div>
      )}
    </Section>
  );
}

// A day's colour class from its worst state; no data reads as such.
function dayClass(d: UptimeDay): string {
  if (d.uptime === null) return "none";
  return d.worst === "" ? "operational" : d.worst;
}

// The daemon answers uptime as a fraction from 0 to 1.
export function uptimePercent(fraction: number | null): string {
  return fraction === null ? "no data" : `${(fraction * 100).toFixed(2)}%`;
}

function dayText(day: UptimeDay): string {
  return `${day.date}: ${day.uptime === null ? "no data" : `${uptimePercent(day.uptime)} up`}${day.maintenance_seconds > 0 ? ", maintenance" : ""}`;
}

function UptimeStrip(p: { team: TeamContext; pageId: string; component: StatusComponent }) {
  const load = useLoad(
    () =>
      componentTimeline(p.team.tid, p.pageId, p.component.id, 90),
    [p.team.tid, p.pageId, p.component.id, p.component.state],
  );
  const d = load.data;
  if (d === null) return <span class="subtle">{load.error !== null ? load.error.message : "Loading uptime…"}</span>;
  const label = `Uptime over ${d.days.length} days: ${uptimePercent(d.uptime)}`;
  // The bars show the shape at a glance; the days that were not fully up
  // are also said in words, for keyboards, touch screens and screen readers.
  const marked = d.days.filter((day) => (day.uptime !== null && day.uptime < 1) || day.maintenance_seconds > 0);
  return (
    <div class="uptime" data-uptime={d.uptime ?? ""}>
      <div class="strip" aria-hidden="true">
        {d.days.map((day) => (
          <span key={day.date} class={`day ${dayClass(day)}`} title={dayText(day)} />
        ))}
      </div>
      <span class="subtle">{label}</span>
      {marked.length > 0 && (
        <details class="uptime-days">
          <summary>
            {marked.length} day{marked.length === 1 ? "" : "s"} not fully up
          </summary>
          <ul>
            {marked.map((day) => (
              <li key={day.date}>{dayText(day)}</li>
            ))}
          </ul>
        </details>
      )}
    </div>
  );
}

// The rule or check a binding names, offered from the project's own names.
function TargetField(p: { team: TeamContext; project: string; kind: "rule" | "check"; name: string; value: string; onValue: (v: string) => void; error?: string }) {
  const route = p.kind === "rule" ? RULE_ROUTES.list : CHECK_ROUTES.list;
  const allowed = p.project !== "" && canIn(p.team.roles, route, p.project);
  const load = useLoad(async () => {
    if (!allowed) return [];
    return p.kind === "rule"
      ? (await listRules(p.team.tid, p.project)).map((r) => r.name)
      : (await listChecks(p.team.tid, p.project)).checks.map((c) => c.name);
  }, [p.team.tid, p.project, p.kind, allowed]);
  return (
    <Field
      label={p.kind === "rule" ? "Rule" : "Check"}
      name={p.name}
      value={p.value}
      onValue={p.onValue}
      error={p.error}
      suggestions={load.data ?? []}
    />
  );
}

interface BindingDraft {
  project: string;
  kind: "rule" | "check";
  target: string;
  impact: string;
}

function ComponentForm(p: {
  team: TeamContext;
  page: StatusPage;
  component?: StatusComponent;
  onSaved: (c: StatusComponent) => void;
  onCancel?: () => void;
}) {
  const c = p.component;
  const projects = useProjects(p.team.tid);
  const [name, setName] = useState(c?.name ?? "");
  const [group, setGroup] = useState(c?.group ?? "");
  const [description, setDescription] = useState(c?.description ?? "");
  const [latency, setLatency] = useState(c?.show_latency ?? false);
  const [bindings, setBindings] = useState<BindingDraft[]>(
    c?.bindings.map((b) => ({ project: b.project, kind: b.kind, target: b.target, impact: b.impact })) ?? [],
  );
  const action = useAction(async () => {
    const body = {
      name: name.trim(),
      group: group.trim(),
      description,
      show_latency: latency,
      bindings: bindings.map((b) => ({ project: b.project, impact: b.impact, [b.kind]: b.target.trim() })),
    };
    const saved = await saveStatusComponent(p.team.tid, p.page.id, c?.id, body);
    if (c === undefined) {
      setName("");
      setGroup("");
      setDescription("");
      setBindings([]);
    }
    p.onSaved(saved);
  });
  const f = action.fields;
  const setB = (k: number, patch: Partial<BindingDraft>) => setBindings(bindings.map((b, i) => (i === k ? { ...b, ...patch } : b)));
  const firstProject = projects.data?.[0]?.name ?? "";
  return (
    <Form
      action={action}
      onSubmit={() => action.run()}
      submit={c === undefined ? "Add component" : "Save component"}
      busyLabel="Saving…"
      name={c === undefined ? "Add a component" : `Edit ${c.name}`}
      extra={
        p.onCancel !== undefined && (
          <button type="button" onClick={p.onCancel}>
            Cancel
          </button>
        )
      }
    >
      <div class="inline-form">
        <Field label="Name" name="name" value={name} onValue={setName} error={f.name} />
        <Field label="Group (optional)" name="group" value={group} onValue={setGroup} error={f.group} />
      </div>
      <TextArea label="Description" name="description" value={description} onValue={setDescription} error={f.description} rows={1} />
      <Checkbox label="Show response times" name="show_latency" checked={latency} onChecked={setLatency} />
      <fieldset class="bindings">
        <legend>Bound to</legend>
        {bindings.length === 0 && <p class="muted">Nothing yet: the component stays operational until a rule or check it is bound to goes down.</p>}
        {bindings.map((b, k) => {
          const at = `bindings[${k}]`;
          return (
            <div class="binding-row" key={k} data-binding={k}>
              <Select
                label="Project"
                name={`${at}.project`}
                value={b.project}
                onValue={(v) => setB(k, { project: v })}
                error={f[`${at}.project`]}
                options={(projects.data ?? []).map((pr) => ({ value: pr.name, label: pr.name }))}
              />
              <Select
                label="Kind"
                name={`${at}.kind`}
                value={b.kind}
                onValue={(v) => setB(k, { kind: v as "rule" | "check" })}
                options={[
                  { value: "rule", label: "Alert rule" },
                  { value: "check", label: "Check" },
                ]}
              />
              <TargetField
                team={p.team}
                project={b.project}
                kind={b.kind}
                name={`${at}.${b.kind}`}
                value={b.target}
                onValue={(v) => setB(k, { target: v })}
                error={f[`${at}.${b.kind}`] ?? f[at]}
              />
              <Select
                label="Impact when down"
                name={`${at}.impact`}
                value={b.impact}
                onValue={(v) => setB(k, { impact: v })}
                error={f[`${at}.impact`]}
                options={[
                  { value: "degraded", label: "Degraded" },
                  { value: "partial", label: "Partial outage" },
                  { value: "major", label: "Major outage" },
                ]}
              />
              <button type="button" class="small" onClick={() => setBindings(bindings.filter((_, i) => i !== k))}>
                Remove
              </button>
            </div>
          );
        })}
        <button type="button" class="small" onClick={() => setBindings([...bindings, { project: firstProject, kind: "rule", target: "", impact: "major" }])}>
          Add a binding
        </button>
      </fieldset>
    </Form>
  );
}

function ComponentRow(p: { team: TeamContext; page: StatusPage; component: StatusComponent; warnings: string[]; onChange: (c?: StatusComponent) => void }) {
  const c = p.component;
  const [editing, setEditing] = useState(false);
  const mayWrite = can(p.team.roles, WRITE);
  const remove = useAction(async () => {
    await deleteStatusComponent(p.team.tid, p.page.id, c.id);
    p.onChange();
  });
  return (
    <li class="component" data-component={c.name}>
      <div class="component-head">
        <StateWord state={componentDot(c.state)} label={c.state} />
        <strong>{c.group !== "" ? `${c.group} · ${c.name}` : c.name}</strong>
        {mayWrite && !editing && (
          <span class="component-actions">
            <button type="button" class="small" onClick={() => setEditing(true)}>
              Edit
            </button>
            <ConfirmDelete action={remove} what="component" name={c.name} />
          </span>
        )}
      </div>
      {c.description !== "" && <p class="muted">{c.description}</p>}
      <UptimeStrip team={p.team} pageId={p.page.id} component={c} />
      {c.bindings.length > 0 && (
        <ul class="binding-list">
          {c.bindings.map((b) => (
            <li key={`${b.project}/${b.kind}/${b.target}`}>
              {b.kind} <strong>{b.target}</strong> in {b.project} → {b.impact}
              {b.missing === true && <span class="binding-warning"> — this {b.kind} no longer exists; the binding has no effect</span>}
            </li>
          ))}
        </ul>
      )}
      {p.warnings.length > 0 && (
        <Notice kind="info">
          {p.warnings.map((w) => (
            <p key={w}>{w}</p>
          ))}
        </Notice>
      )}
      {editing && (
        <ComponentForm
          team={p.team}
          page={p.page}
          component={c}
          onCancel={() => setEditing(false)}
          onSaved={(saved) => {
            setEditing(false);
            p.onChange(saved);
          }}
        />
      )}
    </li>
  );
}

function Snippets(p: { page: StatusPage }) {
  if (p.page.url === undefined) return null;
  const url = p.page.url;
  const badge = `<a href="${url}"><img src="${url}/badge.svg" alt="${p.page.title.replace(/"/g, "&quot;")} status"></a>`;
  const uptime = `<img src="${url}/uptime.svg" alt="Uptime">`;
  const embed = `<script src="${url}/embed.js" async></script>`;
  return (
    <Section title="Public page and embeds" description={p.page.visibility === "private" ? "This page is private: badges and embeds answer only for public pages." : undefined}>
      <p>
        <a href={url} target="_blank" rel="noopener noreferrer" data-public-page>
          {url}
        </a>{" "}
        <CopyButton value={url} label="Copy address" />
      </p>
      {[
        { label: "Status badge", code: badge },
        { label: "Uptime badge", code: uptime },
        { label: "Banner for your site", code: embed },
      ].map((s) => (
        <div class="example-block" key={s.label}>
          <p class="subtle">{s.label}</p>
          <pre class="example" tabIndex={0}>{s.code}</pre>
          <CopyButton value={s.code} label={`Copy ${s.label.toLowerCase()}`} />
        </div>
      ))}
    </Section>
  );
}

function PageDetail(p: { team: TeamContext; id: string }) {
  const load = useLoad(() => getStatusPage(p.team.tid, p.id), [p.team.tid, p.id]);
  const [warnings, setWarnings] = useState<Record<string, string[]>>({});
  const mayWrite = can(p.team.roles, WRITE);
  const remove = useAction(async () => {
    await deleteStatusPage(p.team.tid, p.id);
    navigate(teamPath(p.team.tid, "status-pages"));
  });
  const saved = (c?: StatusComponent) => {
    if (c !== undefined) setWarnings((w) => ({ ...w, [c.id]: c.warnings ?? [] }));
    load.reload();
  };
  return (
    <Loaded load={load} what="the status page">
      {(pg) => {
        const st = pageState(pg.components);
        return (
          <Page title={pg.title}>
            <p>
              <Link href={teamPath(p.team.tid, "status-pages")}>← All status pages</Link>
            </p>
            <div class="overview-head">
              <span data-page-state={st}>
                <StateWord state={componentDot(st)} label={st === "operational" ? "all operational" : st} />
              </span>
              <span class="badge">{pg.visibility}</span>
            </div>
            <Section title="Components">
              {pg.components.length === 0 ? (
                <p class="muted">No components yet. Add one and bind it to the alert rules or checks that stand for it.</p>
              ) : (
                <ul class="components">
                  {pg.components.map((c) => (
                    <ComponentRow key={c.id} team={p.team} page={pg} component={c} warnings={warnings[c.id] ?? []} onChange={saved} />
                  ))}
                </ul>
              )}
              {mayWrite && <ComponentForm team={p.team} page={pg} onSaved={saved} />}
            </Section>
            <Snippets page={pg} />
            {mayWrite && (
              <>
                <Section title="Settings">
                  <PageForm team={p.team} page={pg} onSaved={() => load.reload()} />
                </Section>
                <LogoSection team={p.team} page={pg} onChange={load.reload} />
                <Section title="Delete this page" description="Its address stops working at once." danger>
                  <ConfirmDelete action={remove} what="status page" name={pg.title} />
                </Section>
              </>
            )}
          </Page>
        );
      }}
    </Loaded>
  );
}

export function StatusPagesPage(p: { team: TeamContext; sub?: string }) {
  if (p.sub !== undefined) return <PageDetail team={p.team} id={p.sub} />;
  return <PageList team={p.team} />;
}
