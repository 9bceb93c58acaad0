// The portal's frame: which page an address shows, the top bar with the
// team switcher and the account, the navigation of the built areas, and the
// sign-in that appears over a page whose session ended.
import type { ComponentChildren, JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { signOut } from "./account_api";
import { ACTION_ROUTES } from "./action_api";
import { ALERT_ROUTES } from "./alert_api";
import { type ApiError } from "./api";
import { AUDIT_ROUTES } from "./audit_api";
import { CHECK_ROUTES } from "./check_api";
import { INCIDENT_ROUTES } from "./incident_api";
import { INVITE_ROUTES } from "./invite_api";
import { KEY_ROUTES } from "./key_api";
import { LOG_ROUTES } from "./log_api";
import { MAINTENANCE_ROUTES } from "./maintenance_api";
import { MEMBER_ROUTES } from "./member_api";
import { NOTIFICATION_ROUTES } from "./notification_api";
import { ONCALL_ROUTES } from "./oncall_api";
import { PAIRING_ROUTES } from "./pairing_api";
import { PROJECT_ROUTES } from "./project_api";
import { REPORT_ROUTES } from "./report_api";
import { ROLE_ROUTES, type CallerRoles } from "./role_api";
import { RULE_ROUTES } from "./rule_api";
import { SECRET_ROUTES } from "./secret_api";
import { SLA_ROUTES } from "./sla_api";
import { SOURCE_ROUTES } from "./source_api";
import { STATUS_PAGE_ROUTES } from "./status_page_api";
import { TEAM_ROUTES } from "./team_api";
import { TRACKER_ROUTES } from "./tracker_api";
import { AccountPage } from "./pages/account";
import { ResetComplete, ResetRequest, SignIn, SignInForm, SignUp } from "./pages/auth";
import { AlertsPage } from "./pages/alerts";
import { ChecksPage } from "./pages/checks";
import { LogsPage } from "./pages/logs";
import { SecretsPage } from "./pages/secrets";
import { ActionsPage } from "./pages/actions";
import { TrackersPage } from "./pages/trackers";
import { PairingPage } from "./pages/pairing";
import { AuditPage } from "./pages/audit";
import { HeartbeatsPage } from "./pages/heartbeats";
import { IncidentsPage } from "./pages/incidents";
import { InvitesPage, RedeemPage } from "./pages/invites";
import { MaintenancePage } from "./pages/maintenance";
import { MembersPage } from "./pages/members";
import { NotificationsPage } from "./pages/notifications";
import { OnCallPage } from "./pages/oncall";
import { OverviewPage } from "./pages/overview";
import { ProjectsPage } from "./pages/projects";
import { ReportsPage } from "./pages/reports";
import { RulesPage } from "./pages/rules";
import { SlaPage } from "./pages/sla";
import { SourcesPage } from "./pages/sources";
import { StatusPagesPage } from "./pages/status_pages";
import { TeamListsPage } from "./pages/team_lists";
import { KeysPage } from "./pages/keys";
import { RolesPage } from "./pages/roles";
import { PlanPage, TeamCreate, TeamSettings, type TeamContext } from "./pages/teams";
import { can } from "./perms";
import { navigate, useLocation } from "./router";
import { match, safeNext, servedByDaemon } from "./url";
import { callerRoles, lastTeam, loadSession, rememberTeam, signedIn, signedOut, teamPath, useSession, watchRoles } from "./session";
import { Empty, ErrorState, Link, Notice, Page, useAction } from "./ui";

// The team areas this portal has, in navigation order and grouped by what
// people do, each with the routes whose rules decide whether the caller
// sees it (any one of them suffices).
interface TeamArea {
  page: string;
  label: string;
  group: string;
  route: string[];
}

const teamAreas: TeamArea[] = [
  { page: "overview", label: "Overview", group: "", route: [ALERT_ROUTES.pull] },
  { page: "alerts", label: "Alerts", group: "Alerting", route: [ALERT_ROUTES.pull] },
  { page: "incidents", label: "Incidents", group: "Alerting", route: [INCIDENT_ROUTES.list] },
  { page: "rules", label: "Rules", group: "Alerting", route: [RULE_ROUTES.list] },
  { page: "oncall", label: "On-call", group: "Alerting", route: [ONCALL_ROUTES.list] },
  { page: "maintenance", label: "Maintenance", group: "Alerting", route: [MAINTENANCE_ROUTES.list] },
  { page: "reports", label: "Reports", group: "Alerting", route: [REPORT_ROUTES.list] },
  { page: "status-pages", label: "Status pages", group: "Alerting", route: [STATUS_PAGE_ROUTES.list] },
  { page: "sla", label: "SLA", group: "Alerting", route: [SLA_ROUTES.checks, SLA_ROUTES.responseTimes] },
  { page: "projects", label: "Projects", group: "Sources", route: [PROJECT_ROUTES.list] },
  { page: "sources", label: "Sources", group: "Sources", route: [SOURCE_ROUTES.list] },
  { page: "heartbeats", label: "Heartbeats", group: "Sources", route: [SOURCE_ROUTES.list] },
  { page: "checks", label: "Checks", group: "Sources", route: [CHECK_ROUTES.list] },
  { page: "logs", label: "Logs", group: "Sources", route: [LOG_ROUTES.search] },
  { page: "secrets", label: "Secrets", group: "Sources", route: [SECRET_ROUTES.findings] },
  { page: "actions", label: "Runbook actions", group: "Notifications", route: [ACTION_ROUTES.list] },
  { page: "trackers", label: "Issue trackers", group: "Notifications", route: [TRACKER_ROUTES.list] },
  { page: "across", label: "Team-wide lists", group: "Sources", route: [SOURCE_ROUTES.teamList, ONCALL_ROUTES.teamList, NOTIFICATION_ROUTES.teamIntegrations] },
  {
    page: "notifications",
    label: "Webhooks and integrations",
    group: "Notifications",
    route: [NOTIFICATION_ROUTES.readIntegrations, NOTIFICATION_ROUTES.readHooks],
  },
  { page: "members", label: "Members", group: "Team", route: [MEMBER_ROUTES.list] },
  { page: "invites", label: "Invites", group: "Team", route: [INVITE_ROUTES.list] },
  { page: "roles", label: "Roles", group: "Team", route: [ROLE_ROUTES.list] },
  { page: "keys", label: "API keys", group: "Team", route: [KEY_ROUTES.list] },
  { page: "plan", label: "Plan", group: "Team", route: [TEAM_ROUTES.plan] },
  { page: "pairing", label: "Box pairing", group: "Team", route: [PAIRING_ROUTES.relay, PAIRING_ROUTES.mintCode] },
  { page: "audit", label: "Audit", group: "Team", route: [AUDIT_ROUTES.list] },
  { page: "settings", label: "Settings", group: "Team", route: [TEAM_ROUTES.rename, TEAM_ROUTES.remove] },
];

// Each area's page; `sub` is the address's segment after the area's
// (an alert's ID on /teams/:tid/alerts/:sub).
const pages: Record<string, (p: { team: TeamContext; sub?: string }) => JSX.Element> = {
  overview: OverviewPage,
  alerts: AlertsPage,
  incidents: IncidentsPage,
  rules: RulesPage,
  oncall: OnCallPage,
  maintenance: MaintenancePage,
  reports: ReportsPage,
  "status-pages": StatusPagesPage,
  sla: SlaPage,
  projects: ProjectsPage,
  sources: SourcesPage,
  heartbeats: HeartbeatsPage,
  checks: ChecksPage,
  logs: LogsPage,
  secrets: SecretsPage,
  actions: ActionsPage,
  trackers: TrackersPage,
  pairing: PairingPage,
  across: TeamListsPage,
  notifications: NotificationsPage,
  members: MembersPage,
  invites: InvitesPage,
  roles: RolesPage,
  keys: KeysPage,
  plan: PlanPage,
  audit: AuditPage,
  settings: TeamSettings,
};

function visibleAreas(team: TeamContext | null) {
  if (team === null) return [];
  return teamAreas.filter((a) => a.route.some((r) => can(team.roles, r)));
}

function AreaLinks(p: { tid: string; areas: TeamArea[]; path: string }) {
  // One heading per group, in the order groups first appear, whatever
  // order the areas of a group are listed in.
  const groups: { name: string; areas: TeamArea[] }[] = [];
  for (const a of p.areas) {
    const had = groups.find((g) => g.name === a.group);
    if (had !== undefined) had.areas.push(a);
    else groups.push({ name: a.group, areas: [a] });
  }
  return (
    <>
      {groups.map((g) => (
        <div key={g.name}>
          {g.name !== "" && <p class="nav-group">{g.name}</p>}
          <ul>
            {g.areas.map((a) => {
              const href = teamPath(p.tid, a.page);
              return (
                <li key={a.page}>
                  <Link href={href} current={p.path === href || p.path.startsWith(href + "/")}>
                    {a.label}
                  </Link>
                </li>
              );
            })}
          </ul>
        </div>
      ))}
    </>
  );
}

function TeamSwitcher(p: { current: string | null }) {
  const session = useSession();
  const teams = session.info?.memberships ?? [];
  const { path } = useLocation();
  const onChange = (value: string) => {
    if (value === "") navigate("/teams/new");
    else {
      rememberTeam(value);
      // Stay on the same kind of page in the other team when there is one.
      const m = match("/teams/:tid/:page", path);
      navigate(teamPath(value, m !== null ? m.page : "overview"));
    }
  };
  return (
    <label class="switcher">
      <span class="sr-only">Team</span>
      <select name="team" value={p.current ?? (teams.length === 0 ? "" : "-")} onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value)}>
        {p.current === null && teams.length > 0 && <option value="-">Choose a team…</option>}
        {teams.map((t) => (
          <option value={t.tenant_id} key={t.tenant_id}>
            {t.tenant_name}
          </option>
        ))}
        <option value="">+ New team…</option>
      </select>
    </label>
  );
}

function SignOutButton() {
  const action = useAction(async () => {
    try {
      await signOut();
    } catch (e) {
      // An already ended session is signed out all the same.
      if ((e as ApiError).status !== 401) throw e;
    }
    signedOut();
    navigate("/signin", true);
  });
  return (
    <>
      <button type="button" class="link" disabled={action.busy} onClick={() => action.run()}>
        Sign out
      </button>
      {action.error !== null && <span class="field-error">{action.error.message}</span>}
    </>
  );
}

function Shell(p: { team: TeamContext | null; tid: string | null; children: ComponentChildren }) {
  const session = useSession();
  const { path } = useLocation();
  const [menuOpen, setMenuOpen] = useState(false);
  useEffect(() => setMenuOpen(false), [path]);
  const account = session.info?.account;
  const areas = visibleAreas(p.team);
  return (
    <div class="shell">
      <a class="skip" href="#main">
        Skip to content
      </a>
      <header class="topbar">
        <button type="button" class="menu-button" aria-expanded={menuOpen} aria-controls="nav" onClick={() => setMenuOpen(!menuOpen)}>
          Menu
        </button>
        <Link href="/" class="brand">
          vigilnest
        </Link>
        <TeamSwitcher current={p.tid} />
        <span class="spacer" />
        <Link href="/account" class="who">
          {account?.display_name || account?.email}
        </Link>
        <SignOutButton />
      </header>
      <nav id="nav" class={menuOpen ? "nav open" : "nav"} aria-label="Main">
        {p.tid !== null && <AreaLinks tid={p.tid} areas={areas} path={path} />}
        <p class="nav-group">You</p>
        <ul>
          <li>
            <Link href="/account" current={path === "/account"}>
              Account
            </Link>
          </li>
          <li>
            <Link href="/teams/new" current={path === "/teams/new"}>
              New team
            </Link>
          </li>
        </ul>
      </nav>
      <main id="main" class="content" tabIndex={-1}>
        {p.children}
      </main>
    </div>
  );
}

// Loads the caller's rules in the team named by the address, then shows
// the page if the caller's role lets them see it.
function TeamRoute(p: { tid: string; page: string; sub?: string }) {
  const session = useSession();
  const membership = session.info?.memberships.find((m) => m.tenant_id === p.tid);
  const [state, setState] = useState<{ tid: string; roles: CallerRoles | null; error: ApiError | null }>({
    tid: p.tid,
    roles: null,
    error: null,
  });
  const [tick, setTick] = useState(0);
  // The rules change with the caller's role and the team's roles; a rename
  // changes only the name, which the page takes from the membership as it
  // renders.
  useEffect(() => {
    if (membership === undefined) return;
    let live = true;
    rememberTeam(p.tid);
    // Re-reading the same team keeps its page up until the answer is in.
    setState((s) => (s.tid === p.tid ? { ...s, error: null } : { tid: p.tid, roles: null, error: null }));
    callerRoles(p.tid).then(
      (roles) => live && setState({ tid: p.tid, roles, error: null }),
      (e: ApiError) => live && setState({ tid: p.tid, roles: null, error: e }),
    );
    return () => {
      live = false;
    };
  }, [p.tid, membership?.role, session.rolesVersion, tick]);
  // A role changed elsewhere reaches this tab while the team's page is open.
  useEffect(() => (membership === undefined ? undefined : watchRoles(p.tid)), [p.tid, membership === undefined]);

  let body: ComponentChildren;
  const team: TeamContext | null =
    membership !== undefined && state.tid === p.tid && state.roles !== null
      ? { tid: p.tid, membership, roles: state.roles }
      : null;
  if (membership === undefined) {
    body = (
      <Page title="Team not found">
        <Empty>
          You are not a member of this team. <Link href="/">Go to your teams</Link>.
        </Empty>
      </Page>
    );
  } else if (state.tid === p.tid && state.error !== null) {
    body = <ErrorState error={state.error} retry={() => setTick((n) => n + 1)} />;
  } else if (team === null) {
    body = (
      <p class="loading" role="status">
        Loading {membership.tenant_name}…
      </p>
    );
  } else {
    const area = teamAreas.find((a) => a.page === p.page);
    if (area === undefined) body = <NotFound />;
    else if (!visibleAreas(team).includes(area)) {
      body = (
        <Page title={area.label}>
          <Notice kind="info">
            Your role in this team, {team.roles.role_name}, does not give access to this page. An owner or admin can change
            your role.
          </Notice>
        </Page>
      );
    } else {
      const Area = pages[area.page];
      body = <Area team={team} sub={p.sub} />;
    }
  }
  return (
    <Shell team={team} tid={membership !== undefined ? p.tid : null}>
      {body}
    </Shell>
  );
}

// Replaces the address after the render that decided on it.
function Redirect(p: { to: string }) {
  useEffect(() => (servedByDaemon(p.to) ? window.location.replace(p.to) : navigate(p.to, true)), [p.to]);
  return null;
}

function NotFound() {
  return (
    <Page title="Page not found">
      <Empty>
        There is no page at this address. <Link href="/">Go to the start page</Link>.
      </Empty>
    </Page>
  );
}

// The start page: the last team used, else the first, else team creation.
function Home() {
  const session = useSession();
  const teams = session.info?.memberships ?? [];
  const last = lastTeam();
  const target = teams.find((t) => t.tenant_id === last) ?? teams[0];
  useEffect(() => {
    if (target !== undefined) navigate(teamPath(target.tenant_id, "overview"), true);
  }, [target?.tenant_id]);
  if (target !== undefined) return null;
  return (
    <Shell team={null} tid={null}>
      <TeamCreate />
    </Shell>
  );
}

function ReauthDialog() {
  const session = useSession();
  if (!session.expired) return null;
  return (
    <div class="overlay">
      <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="reauth-title">
        <h2 id="reauth-title">Your session has ended</h2>
        <p class="muted">Sign in again to carry on. What you typed on this page is kept; send it again afterwards.</p>
        <SignInForm email={session.info?.account.email} lockEmail onDone={(info) => signedIn(info)} />
        <p class="alt">
          <button type="button" class="link" onClick={() => (signedOut(), navigate("/signin", true))}>
            Sign in as someone else
          </button>
        </p>
      </div>
    </div>
  );
}

export function App() {
  const session = useSession();
  const { path, query } = useLocation();
  useEffect(() => {
    void loadSession();
  }, []);

  if (session.status === "loading") {
    return (
      <p class="loading boot" role="status">
        Loading…
      </p>
    );
  }
  if (session.status === "failed") {
    return (
      <main class="auth" id="main">
        <div class="auth-box">
          <p class="brand">vigilnest</p>
          {session.error !== null && <ErrorState error={session.error} retry={() => void loadSession()} />}
        </div>
      </main>
    );
  }

  const next = safeNext(query.get("next"));
  const invite = match("/invite/:token", path);
  if (invite !== null) {
    return session.status === "in" ? (
      <Shell team={null} tid={null}>
        <RedeemPage token={invite.token} />
        <ReauthDialog />
      </Shell>
    ) : (
      <RedeemPage token={invite.token} />
    );
  }
  if (path === "/reset") return <ResetRequest />;
  if (path === "/reset/complete") return <ResetComplete />;
  if (session.status === "out") {
    if (path === "/signup") return <SignUp next={next} />;
    if (path !== "/signin") {
      const here = path + window.location.search;
      return <Redirect to={here === "/" ? "/signin" : `/signin?next=${encodeURIComponent(here)}`} />;
    }
    return <SignIn next={next} />;
  }
  if (path === "/signin" || path === "/signup") return <Redirect to={next} />;

  let page: ComponentChildren;
  const team = match("/teams/:tid/:page", path);
  const teamSub = match("/teams/:tid/:page/:sub", path);
  if (path === "/") page = <Home />;
  else if (path === "/teams/new")
    page = (
      <Shell team={null} tid={null}>
        <TeamCreate />
      </Shell>
    );
  else if (path === "/account")
    page = (
      <Shell team={null} tid={null}>
        <AccountPage />
      </Shell>
    );
  else if (team !== null && team.tid !== "new") page = <TeamRoute tid={team.tid} page={team.page} />;
  else if (teamSub !== null) page = <TeamRoute tid={teamSub.tid} page={teamSub.page} sub={teamSub.sub} />;
  else
    page = (
      <Shell team={null} tid={null}>
        <NotFound />
      </Shell>
    );
  return (
    <>
      {page}
      <ReauthDialog />
    </>
  );
}
