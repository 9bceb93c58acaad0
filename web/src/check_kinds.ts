// The check kinds the daemon runs and the parameters each takes: the form
// for a check is made from this table, one input per parameter, typed by
// the parameter's type. The daemon validates every value again and its
// field errors ("with.url ...") land beside the input of that parameter.

export type ParamType = "string" | "int" | "bool" | "duration" | "int_list" | "string_list" | "string_map" | "object_list";

export interface KindParam {
  name: string;
  type: ParamType;
  required: boolean;
  // What the kind uses when the parameter is left out, as words.
  default?: string;
  // Long texts (a script, a request body) get a text area.
  long?: boolean;
}

export interface CheckKind {
  name: string;
  summary: string;
  params: KindParam[];
  // Runs only from an agent's own configuration, never from a stored check.
  localOnly?: boolean;
  // Runs only on the team's own agents, never from a fleet region.
  agentOnly?: boolean;
  // Checked once from one location.
  single?: boolean;
}

const r = (name: string, type: ParamType, long = false): KindParam => ({ name, type, required: true, long });
const p = (name: string, type: ParamType, def?: string, long = false): KindParam => ({ name, type, required: false, default: def, long });

const mail = (): KindParam[] => [
  r("address", "string"),
  p("tls", "string", "starttls"),
  p("server_name", "string"),
  p("expect_banner", "string"),
  p("warn_before", "duration", "504h (21 days)"),
  p("username", "string"),
];

export const checkKinds: CheckKind[] = [
  {
    name: "browsercheck",
    summary: "scripted Playwright browser journey in a gVisor sandbox, with per-step results",
    params: [r("url", "string"), r("script", "string", true), p("max_steps", "int", "20")],
  },
  {
    name: "dnscheck",
    summary: "DNS resolution time and record assertions",
    params: [r("name", "string"), p("type", "string", "A"), p("resolver", "string"), p("expect", "string_list"), p("max_resolve", "duration")],
  },
  { name: "hostmetrics", summary: "bounded Linux CPU, load, memory, swap and paging gauges from procfs", params: [p("max_sample_interval", "duration", "15m")] },
  {
    name: "httpcheck",
    summary: "HTTP request with a timing breakdown and response assertions",
    params: [
      r("url", "string"),
      p("method", "string", "GET"),
      p("headers", "string_map"),
      p("body", "string", undefined, true),
      p("expect_status", "int_list", "200"),
      p("body_matches", "string"),
      p("max_ttfb", "duration"),
      p("follow_redirects", "bool", "true"),
      p("assertions", "object_list"),
      p("auth", "string"),
      p("auth_username", "string"),
      p("client_cert", "string"),
      p("oauth_token_url", "string"),
      p("oauth_client_id", "string"),
      p("oauth_scopes", "string_list"),
      p("oauth_params", "string_map"),
      p("oauth_client_auth", "string", "basic"),
    ],
  },
  {
    name: "icmpping",
    summary: "ICMP echo round-trip time and packet loss",
    params: [r("host", "string"), p("count", "int", "3"), p("spacing", "duration", "200ms"), p("max_rtt", "duration"), p("max_loss_pct", "int")],
  },
  {
    name: "logwatch",
    summary: "counts pattern matches in a host log file since the last run",
    localOnly: true,
    params: [
      r("path", "string"),
      r("pattern", "string"),
      p("warn_at", "int", "1"),
      p("down_at", "int", "0 (never down)"),
      p("max_bytes", "int", "4194304 (4 MiB)"),
      p("initial_tail", "int", "262144 (256 KiB)"),
    ],
  },
  {
    name: "portscan",
    summary: "nmap-backed open-port drift detection against a declared baseline",
    params: [r("host", "string"), r("ports", "string"), r("baseline", "int_list"), p("max_rate", "int", "100"), p("host_timeout", "duration", "60s")],
  },
  { name: "securityupdates", summary: "read-only Debian security-update posture from existing metadata", params: [p("metadata_max_age", "duration", "48h")] },
  {
    name: "sshcheck",
    summary: "SSH login and a fixed command's exit code and output",
    localOnly: true,
    params: [
      r("address", "string"),
      r("user", "string"),
      r("key_file", "string"),
      p("known_hosts", "string", "~/.ssh/known_hosts"),
      p("command", "string"),
      p("expect_exit_code", "int", "0"),
      p("expect_output", "string"),
      p("max_command", "duration"),
    ],
  },
  {
    name: "domainexpiry",
    summary: "registered domain expiry, from the registry's RDAP or WHOIS",
    single: true,
    params: [r("domain", "string"), p("warn_before", "duration", "720h (30 days)")],
  },
  { name: "tcpcheck", summary: "TCP connect, with resolution and connect timed separately", params: [r("address", "string"), p("max_connect", "duration")] },
  {
    name: "grpccheck",
    summary: "gRPC health check (grpc.health.v1), with connect, TLS and the call timed separately",
    params: [r("address", "string"), p("service", "string"), p("tls", "bool", "true"), p("server_name", "string"), p("max_rpc", "duration")],
  },
  {
    name: "websocket",
    summary: "WebSocket upgrade, with an optional message sent and its reply checked",
    params: [r("url", "string"), p("send", "string"), p("expect", "string"), p("subprotocol", "string"), p("headers", "string_map"), p("max_response", "duration")],
  },
  {
    name: "udpcheck",
    summary: "UDP datagram sent and a reply awaited, retried when lost",
    agentOnly: true,
    params: [
      r("address", "string"),
      p("payload", "string"),
      p("payload_hex", "string"),
      p("expect", "string"),
      p("expect_hex", "string"),
      p("attempts", "int", "3"),
      p("max_rtt", "duration"),
    ],
  },
  { name: "smtpcheck", summary: "SMTP greeting, STARTTLS and certificate, with optional login", agentOnly: true, params: mail() },
  { name: "imapcheck", summary: "IMAP greeting, STARTTLS and certificate, with optional login", agentOnly: true, params: mail() },
  { name: "popcheck", summary: "POP3 greeting, STLS and certificate, with optional login", agentOnly: true, params: mail() },
  {
    name: "synthetic",
    summary: "multi-step HTTP check: up to 10 requests in order, with variables between steps",
    params: [r("steps", "object_list"), p("variables", "string_map")],
  },
  {
    name: "tlscert",
    summary: "TLS certificate expiry and chain validity",
    params: [r("address", "string"), p("server_name", "string"), p("warn_before", "duration", "504h (21 days)")],
  },
  {
    name: "traceroute",
    summary: "traceroute hop path, per-hop RTT, and route-change detection",
    params: [r("host", "string"), p("max_hops", "int", "30"), p("probes", "int", "3"), p("wait", "duration", "1s")],
  },
];

export function findKind(name: string): CheckKind | undefined {
  return checkKinds.find((k) => k.name === name);
}

type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

// A parameter's value as the form's text: lists one item a line, maps
// "Name: value" a line, object lists as JSON.
export function paramText(type: ParamType, value: JsonValue | undefined): string {
  if (value === undefined || value === null) return "";
  switch (type) {
    case "int_list":
    case "string_list":
      return Array.isArray(value) ? value.map((v) => String(v)).join("\n") : String(value);
    case "string_map":
      if (typeof value === "object" && !Array.isArray(value)) {
        return Object.entries(value)
          .map(([k, v]) => `${k}: ${typeof v === "string" ? v : JSON.stringify(v)}`)
          .join("\n");
      }
      return JSON.stringify(value);
    case "object_list":
      return JSON.stringify(value, null, 2);
    default:
      return typeof value === "string" ? value : JSON.stringify(value);
  }
}

// The form's text of a parameter as the JSON value sent, undefined when
// the input is empty (the kind's default then applies), or a problem
// sentence when the text cannot be read as the type.
export function paramValue(type: ParamType, text: string): { value?: JsonValue; problem?: string } {
  const t = text.trim();
  if (t === "") return {};
  const lines = t.split("\n").map((l) => l.trim()).filter((l) => l !== "");
  switch (type) {
    case "string":
    case "duration":
      return { value: text };
    case "int":
      return /^[-+]?\d+$/.test(t) ? { value: Number(t) } : { problem: "Must be a whole number" };
    case "bool":
      return t === "true" ? { value: true } : t === "false" ? { value: false } : { problem: "Must be true or false" };
    case "string_list":
      return { value: lines };
    case "int_list": {
      const items = t.split(/[\s,]+/).filter((s) => s !== "");
      if (!items.every((s) => /^[-+]?\d+$/.test(s))) return { problem: "Must be whole numbers, one a line or separated by commas" };
      return { value: items.map(Number) };
    }
    case "string_map": {
      const out: { [key: string]: JsonValue } = {};
      for (const l of lines) {
        const at = l.indexOf(":");
        if (at <= 0) return { problem: `“${l}” is not “Name: value”` };
        out[l.slice(0, at).trim()] = l.slice(at + 1).trim();
      }
      return { value: out };
    }
    case "object_list":
      try {
        const v = JSON.parse(t) as JsonValue;
        if (!Array.isArray(v)) return { problem: "Must be a JSON list of objects" };
        return { value: v };
      } catch {
        return { problem: "Must be a JSON list of objects" };
      }
  }
}

// What the form calls each parameter: people read words, the API reads the
// parameter's name (which the check's stored JSON keeps).
const paramWords: Record<string, string> = {
  address: "Address (host:port)",
  assertions: "Assertions",
  attempts: "Attempts",
  auth: "Authentication",
  auth_username: "User name for authentication",
  baseline: "Expected open ports",
  body: "Request body",
  body_matches: "Body must match (regular expression)",
  client_cert: "Client certificate",
  command: "Command to run",
  count: "Pings per run",
  domain: "Domain",
  down_at: "Down at (matches)",
  expect: "Expected answer",
  expect_banner: "Expected greeting",
  expect_exit_code: "Expected exit code",
  expect_hex: "Expected answer (hex)",
  expect_output: "Expected output",
  expect_status: "Expected status codes",
  follow_redirects: "Follow redirects",
  headers: "Request headers",
  host: "Host",
  host_timeout: "Time limit per host",
  initial_tail: "First read (bytes from the end)",
  key_file: "Private key file",
  known_hosts: "Known hosts file",
  max_bytes: "Most bytes read a run",
  max_command: "Slowest command allowed",
  max_connect: "Slowest connect allowed",
  max_hops: "Most hops",
  max_loss_pct: "Most packet loss allowed (%)",
  max_rate: "Most probes a second",
  max_resolve: "Slowest resolution allowed",
  max_response: "Slowest answer allowed",
  max_rpc: "Slowest call allowed",
  max_rtt: "Slowest round trip allowed",
  max_sample_interval: "Longest time between samples",
  max_steps: "Most steps",
  max_ttfb: "Slowest first byte allowed",
  metadata_max_age: "Oldest package metadata allowed",
  method: "Method",
  name: "Name to resolve",
  oauth_client_auth: "How the OAuth client authenticates",
  oauth_client_id: "OAuth client ID",
  oauth_params: "Extra OAuth parameters",
  oauth_scopes: "OAuth scopes",
  oauth_token_url: "OAuth token URL",
  path: "Log file path",
  pattern: "Pattern",
  payload: "Payload",
  payload_hex: "Payload (hex)",
  ports: "Ports to scan",
  probes: "Probes per hop",
  resolver: "Resolver",
  script: "Script",
  send: "Message to send",
  server_name: "Server name (TLS)",
  service: "Service name",
  spacing: "Time between pings",
  steps: "Steps",
  subprotocol: "Subprotocol",
  tls: "TLS",
  type: "Record type",
  url: "URL",
  user: "User",
  username: "User name",
  variables: "Variables",
  wait: "Wait per probe",
  warn_at: "Warn at (matches)",
  warn_before: "Warn this long before expiry",
};

// The label of a parameter's input: its words, and "(optional)" when the
// kind does without it.
export function paramLabel(param: KindParam): string {
  const words = paramWords[param.name] ?? param.name.replace(/_/g, " ").replace(/^./, (c) => c.toUpperCase());
  return param.required ? words : `${words} (optional)`;
}

// Whether this daemon can run a kind at all, and if not, why: shown beside
// the kind in the list so nobody fills in a form the daemon will refuse.
export function kindUnavailable(kind: CheckKind): string | null {
  if (kind.localOnly) return "not available here: it runs only from an agent's own configuration file, never as a check stored in the portal";
  return null;
}

// A limit on where a kind runs that is worth saying before it is chosen.
export function kindCaveat(kind: CheckKind): string | null {
  if (kind.name === "browsercheck") {
    return "runs only on your own agents that have a browser sandbox; this server has no browser regions, so it cannot run one itself or on demand";
  }
  return null;
}
