// The check form's words for the daemon's refusals: a refused target says
// why (loopback, a private or special-purpose address, a name that does not
// resolve), and a plan limit lands beside the input it is about.
//
//   const placed = placeCheckRefusal("with.url: target refused", { url: "http://127.0.0.1/" });
//   // { field: "with.url", message: "127.0.0.1 is a loopback address (the agent's own machine). ..." }

// The kind of an address literal, or null for a public one or a name.
export function addressClass(host: string): string | null {
  let h = host.trim().toLowerCase();
  if (h.startsWith("[") && h.endsWith("]")) h = h.slice(1, -1);
  if (h.endsWith(".")) h = h.slice(0, -1);
  if (h === "localhost" || h.endsWith(".localhost")) return "loopback";
  const v4 = ipv4(h);
  if (v4 !== null) return v4Class(v4);
  if (h.includes(":")) return v6Class(h);
  return null;
}

// The four bytes of a dotted or plain-number IPv4 literal, or null.
function ipv4(h: string): number[] | null {
  if (/^\d+$/.test(h)) {
    const n = Number(h);
    if (n > 0xffffffff) return null;
    return [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
  }
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(h);
  if (m === null) return null;
  const b = m.slice(1).map(Number);
  return b.every((x) => x <= 255) ? b : null;
}

function v4Class(b: number[]): string | null {
  const [a, c] = b;
  if (a === 127) return "loopback";
  if (a === 10 || (a === 172 && c >= 16 && c <= 31) || (a === 192 && c === 168)) return "private";
  if (a === 169 && c === 254) return "link-local";
  if (a === 0 || a >= 224 || (a === 100 && c >= 64 && c <= 127) || (a === 192 && c === 0) || (a === 198 && (c === 18 || c === 19 || c === 51)) || (a === 203 && c === 0)) {
    return "special-purpose";
  }
  return null;
}

function v6Class(h: string): string | null {
  const mapped = /^(?:0*:)*:?ffff:(\d+\.\d+\.\d+\.\d+)$/.exec(h) ?? /^::(\d+\.\d+\.\d+\.\d+)$/.exec(h);
  if (mapped !== null) {
    const b = ipv4(mapped[1]);
    return b === null ? "special-purpose" : (v4Class(b) ?? "special-purpose");
  }
  if (h === "::1" || /^(0{1,4}:){7}0{0,3}1$/.test(h)) return "loopback";
  if (/^fe[89ab]/.test(h)) return "link-local";
  if (/^f[cd]/.test(h)) return "private";
  if (/^ff/.test(h) || h === "::" || h.startsWith("2001:db8") || h.startsWith("::")) return "special-purpose";
  return null;
}

const classWords: Record<string, string> = {
  loopback: "a loopback address (the agent's own machine)",
  private: "a private network address",
  "link-local": "a link-local address",
  "special-purpose": "a special-purpose address (not a public internet address)",
};

// The host a check's field names, from what the form holds: the `with`
// parameters by name ("with.url" reads the url's host, "with.address" the
// host before its port).
export function hostOfField(field: string, params: Record<string, string>): string | null {
  const m = /^with\.([a-z_]+)$/.exec(field);
  if (m === null) return null;
  const value = (params[m[1]] ?? "").trim();
  if (value === "") return null;
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(value)) {
    try {
      return new URL(value).hostname.replace(/^\[(.*)\]$/, "$1");
    } catch {
      return null;
    }
  }
  const bracketed = /^\[([^\]]+)\](?::\d+)?$/.exec(value);
  if (bracketed !== null) return bracketed[1];
  const hostPort = /^([^:]+):\d+$/.exec(value);
  if (hostPort !== null) return hostPort[1];
  return value;
}

export interface PlacedRefusal {
  field: string;
  message: string;
}

const AGENTS_REACH = "Checks run on your agents and may only reach public internet addresses.";

// A refusal sentence of the check's targets ("<field>: target refused",
// "<field>: target could not be resolved") in words, placed on its field;
// null for any other sentence.
export function placeCheckRefusal(problem: string, params: Record<string, string>): PlacedRefusal | null {
  const m = /^(.+): target (refused|could not be resolved)$/.exec(problem);
  if (m === null) return null;
  const [, field, what] = m;
  const host = hostOfField(field, params);
  const named = host !== null ? host : "The address";
  if (what === "could not be resolved") {
    return {
      field,
      message: `${named} could not be resolved: no address was found for it within 3 seconds. Check the spelling, or that the name exists in public DNS.`,
    };
  }
  const cls = host !== null ? addressClass(host) : null;
  if (cls !== null) return { field, message: `${named} is ${classWords[cls]}. ${AGENTS_REACH}` };
  return {
    field,
    message: `${named} resolves to a loopback, private or special-purpose address. ${AGENTS_REACH}`,
  };
}

// A plan limit's refusal ("min_check_interval_seconds: ...") in words,
// placed on the input it is about; null for other refusals.
export function placeCheckQuota(said: string, plan: { name: string; minInterval: number } | null): PlacedRefusal | null {
  const at = said.indexOf(": ");
  if (at <= 0) return null;
  const limit = said.slice(0, at);
  const planName = plan !== null ? `the ${plan.name} plan` : "this team's plan";
  const change = "Only the server's operator can change a team's plan.";
  switch (limit) {
    case "min_check_interval_seconds": {
      const floor = plan !== null ? plan.minInterval : Number(/floor of (\d+)/.exec(said)?.[1] ?? "0");
      return { field: "interval_seconds", message: `On ${planName} a check runs at most every ${floor} seconds: choose ${floor} or more. ${change}` };
    }
    case "max_check_sources":
      return { field: "sources", message: `Too many fleet regions for ${planName}: ${said.slice(at + 2)}.` };
    case "max_checks":
      return { field: "", message: `No more checks on ${planName}: ${said.slice(at + 2)}. ${change}` };
    default:
      return null;
  }
}

// The interval hint: the plan's floor, or the kind's whole range while the
// plan is not known.
export function intervalHint(plan: { name: string; minInterval: number } | null): string {
  if (plan === null || plan.minInterval <= 5) return "5 to 86400.";
  return `${plan.minInterval} to 86400: the ${plan.name} plan runs a check at most every ${plan.minInterval} seconds.`;
}
