#!/usr/bin/env python3
"""Checks the compiled-in tenant migrations against real databases.

Usage (from the checkout, after building the dump tool):
  cmake --build build --target tenant_migrations_dump
  scripts/with-postgres python3 src/store/check_tenant_schema.py \
      build/src/store/tenant_migrations_dump

The argument is the dump tool or a directory it wrote. Without
VIGILNEST_TEST_PG_URL only the SQLite half runs. On PostgreSQL the script
creates the schema "tenant", the database "tenant_icu" and in it (or, without
ICU, in the server's database) the schema "tenant_data", so point it at a
throwaway server only.

What it checks:
  * the texts: versions 5..52 without 17, no empty text, the PostgreSQL no-op
    for 5..13 and the baseline at 14, no trailing white space or tabs, no "?"
    (the PostgreSQL connection rewrites it as a placeholder), every SQLite
    CREATE TABLE/INDEX with IF NOT EXISTS, the baseline without existence
    tests, and from 15 on each PostgreSQL text equal to its SQLite text with
    the engine's types (shared texts byte for byte);
  * each text applied in order, inside its own transaction with its ledger
    row, to a fresh SQLite file and to a PostgreSQL schema, then the additive
    upgrades that run on every open (twice: the second run changes nothing);
  * after 14 and after the last version plus the upgrades: both engines have
    the same 57 tables, the same columns with the same nullability, defaults
    and type pairs, in the same order (except the known order of
    `webhook_endpoints`), the same keys, unique constraints, checks and
    indexes, and the tables with a `project` column are the project tables;
  * the data changes of 14, 24, 32, 33, 50 and 51 on databases with a few
    rows (on PostgreSQL in a database whose default collation is not byte
    order, when the server has ICU).
"""

import hashlib
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
from urllib.parse import urlsplit, urlunsplit

NO_OP = "-- explicit per-engine no-op"
FIRST, LAST, BASELINE = 5, 52, 14
VERSIONS = [v for v in range(FIRST, LAST + 1) if v != 17]
TABLE_COUNT = 57
PROJECT_TABLES = [
    "rules", "sources", "templates", "logs", "alerts", "rule_hits", "webhook_endpoints", "reports", "actions",
    "oncall_schedules", "checks", "source_agent_tokens", "source_activity", "source_monitors", "alert_origins",
    "source_monitoring_ack", "alert_sources", "secret_findings", "secret_blocks", "alert_buckets", "check_buckets",
    "check_state", "source_heartbeat_tokens", "rule_mutes", "muted_alerts", "status_bindings", "report_components",
    "maintenance_windows", "maintenance_scope", "maintenance_occurrences", "alert_history", "maintenance_components",
    "source_heartbeat_runs", "browser_script_versions", "browser_runs", "incident_alerts",
]
# Texts that are one text for both engines.
SHARED = {16, 18, 21, 23, 24, 46, 47, 50, 51}
# PostgreSQL texts that add their columns with ADD COLUMN IF NOT EXISTS.
ADD_IF_NOT_EXISTS = {31, 32, 34, 35, 40, 41, 45, 48, 49, 52}
# PostgreSQL texts that compare report IDs in byte order.
COLLATE_C = {32, 33}
# Integer columns that are INTEGER on PostgreSQL too (their text is shared).
PG_INTEGER = {("webhook_endpoints", "pointer_review"), ("actions", "pointer_review")}
# The one table whose column order differs: on SQLite the integration
# columns come from the upgrades after version 50, on PostgreSQL from 14.
ENDPOINT_BASE = ["id", "project", "url", "secret", "enabled", "event_filter", "last_error", "last_error_at",
                 "consecutive_failures", "created_at"]
ENDPOINT_ORDER = {
    "sqlite": ENDPOINT_BASE + ["created_by", "pointed_by", "pointer_review", "type", "name", "config_json"],
    "postgres": ENDPOINT_BASE + ["type", "name", "config_json", "created_by", "pointed_by", "pointer_review"],
}
# The additive upgrades run after the migrations on every open: columns,
# in order, with the statement that adds each when it is missing.
UPGRADE_COLUMNS = [
    ("alerts", "identity", "ALTER TABLE alerts ADD COLUMN identity TEXT NOT NULL DEFAULT ''"),
    ("alerts", "identifiers_json", "ALTER TABLE alerts ADD COLUMN identifiers_json TEXT"),
    None,  # the identity fill and index
    ("webhook_endpoints", "type", "ALTER TABLE webhook_endpoints ADD COLUMN type TEXT NOT NULL DEFAULT 'webhook'"),
    ("webhook_endpoints", "name", "ALTER TABLE webhook_endpoints ADD COLUMN name TEXT NOT NULL DEFAULT ''"),
    ("webhook_endpoints", "config_json", "ALTER TABLE webhook_endpoints ADD COLUMN config_json TEXT"),
    ("alerts", "page_accounts", "ALTER TABLE alerts ADD COLUMN page_accounts TEXT"),
]
IDENTITY_STEPS = [
    "UPDATE alerts SET identity = template_sha256 WHERE identity = ''",
    "CREATE INDEX IF NOT EXISTS alerts_firing_identity ON alerts (project, rule, identity, state)",
]

failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL: " + msg)


def check(cond, msg):
    if not cond:
        fail(msg)
    return cond


def sha256(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


# ---------------------------------------------------------------- the texts


def load_texts(arg):
    if os.path.isdir(arg):
        d = arg
    else:
        d = tempfile.mkdtemp(prefix="tenant-migrations-")
        subprocess.run([arg, d], check=True, stdout=subprocess.DEVNULL)
    versions = sorted(int(n.split(".")[0]) for n in os.listdir(d) if n.endswith(".sqlite.sql"))
    texts = {}
    for v in versions:
        with open(os.path.join(d, "%02d.sqlite.sql" % v), encoding="utf-8", newline="") as f:
            s = f.read()
        with open(os.path.join(d, "%02d.postgres.sql" % v), encoding="utf-8", newline="") as f:
            p = f.read()
        texts[v] = (s, p)
    with open(os.path.join(d, "project_tables.txt"), encoding="utf-8") as f:
        project_tables = f.read().split()
    return texts, project_tables


def to_postgres(v, sqlite_text):
    """The SQLite text with PostgreSQL's types."""
    t = sqlite_text.replace("INTEGER PRIMARY KEY AUTOINCREMENT", "BIGSERIAL PRIMARY KEY")
    t = re.sub(r"\bINTEGER\b", "BIGINT", t)
    t = re.sub(r"\bREAL\b", "DOUBLE PRECISION", t)
    t = re.sub(r"\bBLOB\b", "BYTEA", t)
    if v in ADD_IF_NOT_EXISTS:
        t = t.replace("ADD COLUMN ", "ADD COLUMN IF NOT EXISTS ")
    return t


def check_texts(texts, project_tables):
    check(sorted(texts) == VERSIONS, "versions are not 5..52 without 17: %s" % sorted(texts))
    check(project_tables == PROJECT_TABLES, "project tables differ: %s" % project_tables)
    create = re.compile(r"\bCREATE\s+(UNIQUE\s+)?(TABLE|INDEX)\s+(?!IF NOT EXISTS\b)", re.I)
    for v, (s, p) in texts.items():
        for engine, t in (("sqlite", s), ("postgres", p)):
            check(t != "", "version %d: empty %s text" % (v, engine))
            for n, line in enumerate(t.split("\n"), 1):
                check(line == line.rstrip(), "version %d %s line %d: trailing white space" % (v, engine, n))
                check("\t" not in line, "version %d %s line %d: tab" % (v, engine, n))
            check("?" not in t, "version %d %s: contains '?'" % (v, engine))
        check(s != NO_OP, "version %d: SQLite text is the no-op" % v)
        m = create.search(s)
        check(m is None, "version %d: SQLite %r without IF NOT EXISTS" % (v, m and m.group(0)))
        if v < BASELINE:
            check(p == NO_OP, "version %d: PostgreSQL text is not the no-op" % v)
        elif v == BASELINE:
            check("IF NOT EXISTS" not in p and "ON CONFLICT" not in p,
                  "version 14: the baseline must create without existence tests")
            check(re.search(r"\bINTEGER\b|\bREAL\b|\bBLOB\b|AUTOINCREMENT", p) is None,
                  "version 14: SQLite type in the baseline")
        else:
            check(p != NO_OP, "version %d: PostgreSQL text is the no-op" % v)
            if v in SHARED:
                check(p == s, "version %d: the shared text differs between engines" % v)
                continue
            check(('COLLATE "C"' in p) == (v in COLLATE_C), "version %d: unexpected use of COLLATE" % v)
            want = to_postgres(v, s)
            got = p.replace(' COLLATE "C"', "")
            check(got == want, "version %d: PostgreSQL text is not the SQLite text with PostgreSQL types" % v)


# ---------------------------------------------------------------- SQLite

LEDGER = "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, sql_sha256 TEXT)"


def sqlite_open(path):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA busy_timeout=5000")
    conn.execute("PRAGMA foreign_keys=ON")
    conn.execute(LEDGER)
    return conn


def sqlite_apply(conn, version, text):
    try:
        conn.executescript(
            "BEGIN;\n%s\nINSERT INTO schema_migrations (version, sql_sha256) VALUES (%d, '%s');\nCOMMIT;"
            % (text, version, sha256(text)))
    except sqlite3.Error as e:
        if conn.in_transaction:
            conn.execute("ROLLBACK")
        raise RuntimeError("sqlite version %d: %s" % (version, e))


def sqlite_upgrade(conn):
    """The additive upgrades; answers the columns they added."""
    added = []
    for step in UPGRADE_COLUMNS:
        if step is None:
            for sql in IDENTITY_STEPS:
                conn.execute(sql)
            continue
        table, column, alter = step
        if column not in [r[1] for r in conn.execute("PRAGMA table_info(%s)" % table)]:
            conn.execute(alter)
            added.append("%s.%s" % (table, column))
    return added


def norm_default(d):
    if d is None:
        return None
    d = d.strip()
    while d.startswith("(") and d.endswith(")"):
        d = d[1:-1].strip()
    return re.sub(r"::(text|bigint|integer|double precision)$", "", d)


def norm_predicate(p):
    if p is None:
        return None
    p = re.sub(r"::(text|bigint|integer)", "", p).replace("!=", "<>")
    p = p.replace("(", "").replace(")", "")
    return " ".join(p.split()).lower()


def norm_check(c):
    c = re.sub(r"^CHECK\s*", "", c.strip(), flags=re.I)
    return " ".join(c.replace("(", "").replace(")", "").split()).lower()


def sqlite_schema(conn):
    tables = [r[0] for r in conn.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "AND name <> 'schema_migrations' ORDER BY name")]
    schema = {}
    for t in tables:
        create = conn.execute("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", (t,)).fetchone()[0]
        cols, pk = [], []
        for cid, name, typ, notnull, dflt, pkpos in conn.execute("PRAGMA table_info(%s)" % t):
            serial = pkpos > 0 and re.search(r"\b%s\s+INTEGER\s+PRIMARY\s+KEY\s+AUTOINCREMENT" % name, create)
            cols.append({"name": name, "type": typ.upper(), "notnull": bool(notnull) or pkpos > 0,
                         "declared_notnull": bool(notnull),
                         "default": "<serial>" if serial else norm_default(dflt)})
            if pkpos:
                pk.append((pkpos, name))
        uniques, indexes = [], {}
        for seq, iname, unique, origin, partial in conn.execute("PRAGMA index_list(%s)" % t):
            icols = [r[2] for r in conn.execute("PRAGMA index_info(%s)" % iname)]
            if origin == "u":
                uniques.append(icols)
            elif origin == "c":
                sql = conn.execute("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?",
                                   (iname,)).fetchone()[0]
                m = re.search(r"\bWHERE\b(.*)$", sql, re.S | re.I)
                indexes[iname] = (t, icols, bool(unique), norm_predicate(m.group(1)) if m else None)
        checks = sorted(norm_check(c) for c in re.findall(r"CHECK\s*\((?:[^()]|\([^()]*\))*\)", create, re.I))
        fks = [tuple(r) for r in conn.execute("PRAGMA foreign_key_list(%s)" % t)]
        schema[t] = {"columns": cols, "pk": [n for _, n in sorted(pk)], "uniques": sorted(uniques),
                     "indexes": indexes, "checks": checks, "fks": fks}
    return schema


# ---------------------------------------------------------------- PostgreSQL

PG_URL = os.environ.get("VIGILNEST_TEST_PG_URL", "")


def with_database(url, name):
    u = urlsplit(url)
    return urlunsplit((u.scheme, u.netloc, "/" + name, u.query, u.fragment))


def psql(sql, schema=None, url=None, single_transaction=False):
    env = dict(os.environ)
    if schema:
        env["PGOPTIONS"] = "-c search_path=%s" % schema
    cmd = ["psql", url or PG_URL, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-f", "-"]
    if single_transaction:
        cmd.insert(2, "--single-transaction")
    r = subprocess.run(cmd, input=sql, text=True, capture_output=True, env=env)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.strip())
    return r.stdout


def pg_apply(schema, version, text, url=None):
    try:
        psql("%s\n;\nINSERT INTO schema_migrations (version, sql_sha256) VALUES (%d, '%s');\n"
             % (text, version, sha256(text)), schema=schema, url=url, single_transaction=True)
    except RuntimeError as e:
        raise RuntimeError("postgres version %d: %s" % (version, e))


def pg_has_column(schema, table, column, url=None):
    out = psql("SELECT count(*) FROM information_schema.columns WHERE table_schema = '%s' "
               "AND table_name = '%s' AND column_name = '%s'" % (schema, table, column), schema=schema, url=url)
    return out.strip() == "1"


def pg_upgrade(schema, url=None):
    added = []
    for step in UPGRADE_COLUMNS:
        if step is None:
            psql(";\n".join(IDENTITY_STEPS) + ";", schema=schema, url=url)
            continue
        table, column, alter = step
        if not pg_has_column(schema, table, column, url):
            psql(alter + ";", schema=schema, url=url)
            added.append("%s.%s" % (table, column))
    return added


PG_SCHEMA_QUERY = r"""
SELECT json_build_object(
 'columns', (SELECT json_agg(json_build_object('table', table_name, 'name', column_name,
             'type', data_type, 'notnull', is_nullable = 'NO', 'default', column_default)
             ORDER BY table_name, ordinal_position)
             FROM information_schema.columns WHERE table_schema = '{s}'
             AND table_name <> 'schema_migrations'),
 'constraints', (SELECT json_agg(json_build_object('table', c.relname, 'type', k.contype,
             'def', pg_get_constraintdef(k.oid),
             'cols', (SELECT json_agg(a.attname ORDER BY x.ord) FROM unnest(k.conkey)
                      WITH ORDINALITY x(num, ord) JOIN pg_attribute a
                      ON a.attrelid = k.conrelid AND a.attnum = x.num)))
             FROM pg_constraint k JOIN pg_class c ON c.oid = k.conrelid
             JOIN pg_namespace n ON n.oid = c.relnamespace
             WHERE n.nspname = '{s}' AND c.relname <> 'schema_migrations'),
 'indexes', (SELECT json_agg(json_build_object('table', t.relname, 'name', i.relname,
             'unique', x.indisunique, 'predicate', pg_get_expr(x.indpred, x.indrelid),
             'cols', (SELECT json_agg(a.attname ORDER BY k.ord) FROM unnest(x.indkey::int2[])
                      WITH ORDINALITY k(num, ord) JOIN pg_attribute a
                      ON a.attrelid = x.indrelid AND a.attnum = k.num)))
             FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid
             JOIN pg_class t ON t.oid = x.indrelid JOIN pg_namespace n ON n.oid = t.relnamespace
             WHERE n.nspname = '{s}' AND t.relname <> 'schema_migrations'
             AND NOT EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conindid = x.indexrelid))
)
"""

PG_TYPES = {"text": "TEXT", "bigint": "BIGINT", "integer": "INTEGER", "double precision": "DOUBLE PRECISION",
            "bytea": "BYTEA"}


def pg_schema(schema, url=None):
    data = json.loads(psql(PG_SCHEMA_QUERY.format(s=schema), schema=schema, url=url))
    out = {}
    for c in data["columns"] or []:
        t = out.setdefault(c["table"], {"columns": [], "pk": [], "uniques": [], "indexes": {}, "checks": [],
                                        "fks": []})
        d = c["default"]
        t["columns"].append({"name": c["name"], "type": PG_TYPES.get(c["type"], c["type"]), "notnull": c["notnull"],
                             "default": "<serial>" if d and d.startswith("nextval(") else norm_default(d)})
    for k in data["constraints"] or []:
        t = out[k["table"]]
        if k["type"] == "p":
            t["pk"] = k["cols"]
        elif k["type"] == "u":
            t["uniques"].append(k["cols"])
        elif k["type"] == "c":
            t["checks"].append(norm_check(k["def"]))
        elif k["type"] == "f":
            t["fks"].append(k["def"])
    for t in out.values():
        t["uniques"].sort()
        t["checks"].sort()
    for i in data["indexes"] or []:
        out[i["table"]]["indexes"][i["name"]] = (i["table"], i["cols"], i["unique"], norm_predicate(i["predicate"]))
    return out


# ---------------------------------------------------------------- comparison


def type_pair_ok(key, lite, pg, serial):
    if lite == "TEXT":
        return pg == "TEXT"
    if lite == "REAL":
        return pg == "DOUBLE PRECISION"
    if lite == "BLOB":
        return pg == "BYTEA"
    if lite == "INTEGER":
        if serial:
            return pg == "BIGINT"
        return pg == ("INTEGER" if key in PG_INTEGER else "BIGINT")
    return False


def compare(label, lite, pg, final):
    check(sorted(lite) == sorted(pg), "%s: tables differ: sqlite-only %s, postgres-only %s" % (
        label, sorted(set(lite) - set(pg)), sorted(set(pg) - set(lite))))
    n_indexes = 0
    for name in sorted(set(lite) & set(pg)):
        a, b = lite[name], pg[name]
        an = [c["name"] for c in a["columns"]]
        bn = [c["name"] for c in b["columns"]]
        if final and name == "webhook_endpoints":
            check(an == ENDPOINT_ORDER["sqlite"] and bn == ENDPOINT_ORDER["postgres"],
                  "%s: webhook_endpoints columns:\n  sqlite   %s\n  postgres %s" % (label, an, bn))
        else:
            check(an == bn, "%s: %s columns differ:\n  sqlite   %s\n  postgres %s" % (label, name, an, bn))
        bycol = {c["name"]: c for c in b["columns"]}
        for ca in a["columns"]:
            cb = bycol.get(ca["name"])
            if cb is None:
                continue
            key = (name, ca["name"])
            check(ca["notnull"] == cb["notnull"], "%s: %s.%s nullability differs" % (label, *key))
            check(ca["default"] == cb["default"], "%s: %s.%s default differs: %r vs %r" % (
                label, *key, ca["default"], cb["default"]))
            check(type_pair_ok(key, ca["type"], cb["type"], ca["default"] == "<serial>"),
                  "%s: %s.%s types break the rules: sqlite %s, postgres %s" % (label, *key, ca["type"], cb["type"]))
        for what in ("pk", "uniques", "checks", "indexes"):
            check(a[what] == b[what], "%s: %s %s differ:\n  sqlite   %s\n  postgres %s" % (
                label, name, what, a[what], b[what]))
        check(a["fks"] == [] and b["fks"] == [], "%s: %s has foreign keys" % (label, name))
        n_indexes += len(b["indexes"])
    return n_indexes


def check_project_tables(label, schema):
    have = sorted(t for t, s in schema.items() if "project" in [c["name"] for c in s["columns"]])
    check(have == sorted(PROJECT_TABLES), "%s: tables with a project column differ from the project tables: "
          "extra %s, missing %s" % (label, sorted(set(have) - set(PROJECT_TABLES)),
                                    sorted(set(PROJECT_TABLES) - set(have))))


# ---------------------------------------------------------------- data steps
#
# One sequence of rows for both engines: `run` executes statements, `query`
# answers rows as tuples, `apply_until` applies the migrations up to a version.

SEED_OVERRIDES = """
UPDATE seq SET value = 7 WHERE id = 1;
INSERT INTO oncall_overrides (id, schedule_id, account_id, starts_at, ends_at, created_by, created_at)
  VALUES ('o3', 's1', 'acc', 10, 20, 'acc', 5);
INSERT INTO oncall_overrides (id, schedule_id, account_id, starts_at, ends_at, created_by, created_at)
  VALUES ('o1', 's1', 'acc', 30, 40, NULL, 5);
INSERT INTO oncall_overrides (id, schedule_id, account_id, starts_at, ends_at, created_by, created_at)
  VALUES ('o2', 's1', 'acc', 50, 60, 'acc', 6);
"""

SEED_EXECUTIONS = """
INSERT INTO action_executions (id, action_id, alert_id, event, next_attempt_at, created_at)
  VALUES ('x1', 'act', 'test', 'alert.test', 0, 1), ('x2', 'act', 'al', 'alert.opened', 0, 2),
         ('x3', 'act', 'al', 'alert.escalated', 0, 3);
"""

# Report IDs with upper-case letters: byte order puts "Rz" before "ra", a
# linguistic collation the other way round.
SEED_REPORTS = """
INSERT INTO reports (id, project, alert_id, title, public_uuid, created_by, created_at, updated_at) VALUES
  ('ra', 'p1', 'a1', 'A', 'u1', 'acc-ra', 100, 100),
  ('Rz', 'p1', 'a1', 'Z', 'u2', 'acc-rz', 100, 101),
  ('rc', 'p1', 'a2', 'C', 'u3', 'acc-rc', 50, 50),
  ('rd', 'p2', 'a9', 'D', 'u4', 'acc-rd', 200, 200),
  ('re', 'p2', '', 'E', 'u5', '', 300, 300);
INSERT INTO report_entries (id, report_id, content_md, content_html, entry_type, created_at) VALUES
  ('e1', 'Rz', 'x', 'x', 'resolution', 150),
  ('e2', 'Rz', 'x', 'x', 'resolution', 120),
  ('e3', 'Rz', 'x', 'x', 'update', 110),
  ('e4', 'rd', 'x', 'x', 'update', 210),
  ('e5', 'rc', 'x', 'x', 'resolution', 60);
INSERT INTO alerts (id, project, rule, template_sha256, template, identity, state, level, count, last_message,
    first_seen, last_seen, resolved_at, last_notified_at, updated_seq) VALUES
  ('a1', 'p1', 'r1', 't', 'tpl', 't', 'firing', 300, 2, 'disk full', 90, 95, NULL, 90, 1),
  ('a2', 'p1', 'r2', 't', 'tpl', 't', 'resolved', 200, 1, 'cpu hot', 40, 41, 55, 40, 2);
"""

SEED_POINTERS = """
INSERT INTO webhook_endpoints (id, project, url, secret, created_at, pointed_by) VALUES
  ('w1', 'p1', 'https://a', '', 1, ''), ('w2', 'p1', 'https://b', '', 1, 'acc');
INSERT INTO actions (id, project, name, method, url, created_at, pointed_by) VALUES
  ('k1', 'p1', 'one', 'POST', 'https://a', 1, ''), ('k2', 'p1', 'two', 'POST', 'https://b', 1, 'acc');
"""

SEED_CHECKS = """
INSERT INTO projects (name, version, created_at) VALUES ('p1', 3, 1), ('p2', 5, 1), ('p3', 1, 1), ('p4', 9, 1);
INSERT INTO checks (project, name, addon, params_json, interval_seconds, sources_json, created_at, updated_at) VALUES
  ('p1', 'c1', 'logwatch', '{}', 60, '[]', 1, 1),
  ('p2', 'c2', 'sshcheck', '{}', 60, '[]', 1, 1),
  ('p2', 'c3', 'http', '{}', 60, '[]', 1, 1),
  ('p2', 'c4', 'logwatch', '{}', 60, '[]', 1, 1),
  ('p3', 'c5', 'http', '{}', 60, '[]', 1, 1);
"""


def check_data(label, run, query, apply_until, sqlite):
    if sqlite:
        apply_until(5)
        check(query("SELECT id, value FROM seq") == [(1, 0)], "%s: seq row after 5" % label)
        apply_until(13)
        run(SEED_OVERRIDES)
        apply_until(14)
        check(query("SELECT id, created_seq FROM oncall_overrides ORDER BY created_seq") ==
              [("o3", 8), ("o1", 9), ("o2", 10)], "%s: version 14 numbered overrides: %r" % (
                  label, query("SELECT id, created_seq FROM oncall_overrides ORDER BY created_seq")))
        check(query("SELECT value FROM seq") == [(10,)], "%s: version 14 did not advance seq" % label)
    else:
        apply_until(14)
        check(query("SELECT id, value FROM seq") == [(1, 0)], "%s: seq row after the baseline" % label)
    run("INSERT INTO oncall_overrides (id, schedule_id, account_id, starts_at, ends_at, created_at) "
        "VALUES ('o4', 's1', 'acc', 70, 80, 7)")
    check(query("SELECT created_seq FROM oncall_overrides WHERE id = 'o4'") == [(0,)],
          "%s: created_seq default" % label)

    apply_until(23)
    run(SEED_EXECUTIONS)
    apply_until(24)
    check(query("SELECT id, triggered_by, run_by FROM action_executions ORDER BY id") ==
          [("x1", "test", ""), ("x2", "alert", ""), ("x3", "alert", "")], "%s: version 24" % label)

    apply_until(31)
    run(SEED_REPORTS)
    apply_until(32)
    got = query("SELECT id, number, started_at, state, close_reason, resolved_at FROM reports ORDER BY number")
    check(got == [("rc", 1, 50, "resolved", "resolved", 60), ("Rz", 2, 100, "resolved", "resolved", 120),
                  ("ra", 3, 100, "open", "", 0), ("rd", 4, 200, "open", "", 0), ("re", 5, 300, "open", "", 0)],
          "%s: version 32 numbering and resolution: %r" % (label, got))
    run("INSERT INTO reports (id, project, title, public_uuid, created_at, updated_at) VALUES "
        "('n1', 'p1', 'n', 'u6', 1, 1), ('n2', 'p1', 'n', 'u7', 1, 1)")
    check(query("SELECT count(*) FROM reports WHERE number = 0") == [(2,)], "%s: unnumbered reports" % label)
    try:
        run("UPDATE reports SET number = 1 WHERE id = 'n1'")
        fail("%s: reports_by_number admitted a duplicate number" % label)
    except Exception:
        pass

    apply_until(33)
    got = sorted(query("SELECT id, incident_id, alert_id, related, attached_by, actor_type, attached_at, "
                       "detached_at, project, rule, message, opened_at, resolved_at FROM incident_alerts"))
    check(got == [("Rz-a1", "Rz", "a1", 1, "acc-rz", "human", 100, None, "p1", "r1", "disk full", 90, None),
                  ("rc-a2", "rc", "a2", 1, "acc-rc", "human", 50, None, "p1", "r2", "cpu hot", 40, 55)],
          "%s: version 33 links: %r" % (label, got))

    apply_until(38)
    check(query("SELECT id, high FROM incident_numbers") == [(1, 0)], "%s: version 38 seed" % label)
    apply_until(40)
    check(query("SELECT DISTINCT grouped FROM incident_alerts") == [(0,)], "%s: version 40 grouped" % label)
    check(query("SELECT DISTINCT group_alerts FROM reports") == [(1,)], "%s: version 40 group_alerts" % label)

    apply_until(49)
    run(SEED_POINTERS)
    apply_until(50)
    check(query("SELECT id, pointer_review FROM webhook_endpoints ORDER BY id") == [("w1", 1), ("w2", 0)],
          "%s: version 50 endpoints" % label)
    check(query("SELECT id, pointer_review FROM actions ORDER BY id") == [("k1", 1), ("k2", 0)],
          "%s: version 50 actions" % label)
    run("INSERT INTO actions (id, project, name, method, url, created_at) VALUES ('k3', 'p1', 'new', 'GET', 'u', 2)")
    check(query("SELECT pointer_review FROM actions WHERE id = 'k3'") == [(0,)], "%s: pointer_review default" % label)

    run(SEED_CHECKS)
    apply_until(51)
    check(query("SELECT name, version FROM projects ORDER BY name") == [("p1", 4), ("p2", 6), ("p3", 1), ("p4", 9)],
          "%s: version 51: %r" % (label, query("SELECT name, version FROM projects ORDER BY name")))
    apply_until(LAST)


def check_sqlite_data(texts):
    db = sqlite_open(os.path.join(tempfile.mkdtemp(prefix="tenant-data-"), "tenant.db"))
    done = []

    def apply_until(v):
        for version in VERSIONS:
            if version <= v and version not in done:
                sqlite_apply(db, version, texts[version][0])
                done.append(version)

    check_data("sqlite", lambda sql: db.executescript(sql), lambda sql: db.execute(sql).fetchall(), apply_until, True)
    check(db.execute("PRAGMA integrity_check").fetchall() == [("ok",)], "sqlite: integrity check")
    db.close()


def check_pg_data(texts):
    url, label = PG_URL, "postgres"
    try:
        psql("DROP DATABASE IF EXISTS tenant_icu;\n")
        psql("CREATE DATABASE tenant_icu TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'en-US' LOCALE 'C';\n")
        url, label = with_database(PG_URL, "tenant_icu"), "postgres (ICU en-US)"
        collate = psql("SELECT 'Rz' < 'ra'", url=url).strip()
        check(collate == "f", "tenant_icu: the default collation sorts in byte order; the test proves less")
    except RuntimeError as e:
        print("postgres: no ICU database (%s); data steps run under the server's default collation" % e)
    schema = "tenant_data"
    psql("CREATE SCHEMA %s;\n%s;" % (schema, LEDGER), schema=schema, url=url)
    done = []

    def apply_until(v):
        for version in VERSIONS:
            if version <= v and version not in done:
                pg_apply(schema, version, texts[version][1], url)
                done.append(version)

    def query(sql):
        out = psql("SELECT json_agg(row_to_json(q)) FROM (%s) q" % sql, schema=schema, url=url)
        return [tuple(r.values()) for r in json.loads(out) or []]

    check_data(label, lambda sql: psql(sql, schema=schema, url=url), query, apply_until, False)
    return label


# ---------------------------------------------------------------- main


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    texts, project_tables = load_texts(sys.argv[1])
    check_texts(texts, project_tables)
    print("%d tenant migrations" % len(texts))
    for v in sorted(texts):
        print("  %2d  sqlite %s  postgres %s" % (v, sha256(texts[v][0])[:12], sha256(texts[v][1])[:12]))

    tmp = tempfile.mkdtemp(prefix="tenant-schema-")
    lite_db = sqlite_open(os.path.join(tmp, "tenant.db"))
    for v in VERSIONS:
        if v <= BASELINE:
            sqlite_apply(lite_db, v, texts[v][0])
    lite_db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    shutil.copy(os.path.join(tmp, "tenant.db"), os.path.join(tmp, "at14.db"))
    at14 = sqlite_open(os.path.join(tmp, "at14.db"))
    lite_at_14 = sqlite_schema(at14)
    added_at_14 = sqlite_upgrade(at14)
    lite_at_14_upgraded = sqlite_schema(at14)
    at14.close()
    for v in VERSIONS:
        if v > BASELINE:
            sqlite_apply(lite_db, v, texts[v][0])
    lite_migrated = sqlite_schema(lite_db)
    added = sqlite_upgrade(lite_db)
    lite_final = sqlite_schema(lite_db)
    again = sqlite_upgrade(lite_db)
    check(again == [] and sqlite_schema(lite_db) == lite_final, "sqlite: a second upgrade run changed the schema")
    check(len(lite_at_14) == 24 and set(lite_at_14) >= {"migrations", "seq"},
          "sqlite has %d tables after 14, want 24" % len(lite_at_14))
    check(len(lite_final) == TABLE_COUNT, "sqlite has %d tables, want %d" % (len(lite_final), TABLE_COUNT))
    check(added == ["webhook_endpoints.type", "webhook_endpoints.name", "webhook_endpoints.config_json"],
          "sqlite: the upgrades added %s" % added)
    check(set(lite_final["alerts"]["indexes"]) - set(lite_migrated["alerts"]["indexes"]) == {"alerts_firing_identity"},
          "sqlite: the upgrades must add the index alerts_firing_identity and nothing else")
    check(lite_db.execute("SELECT count(*) FROM schema_migrations").fetchone()[0] == len(VERSIONS),
          "sqlite ledger rows")
    check(lite_db.execute("PRAGMA integrity_check").fetchall() == [("ok",)], "sqlite: integrity check")
    for t, table in lite_final.items():
        for c in table["columns"]:
            check(c["type"] in ("TEXT", "INTEGER", "REAL", "BLOB"), "sqlite %s.%s has type %s" % (t, c["name"],
                                                                                               c["type"]))
    check_project_tables("sqlite", lite_final)
    print("sqlite: %d tables after version 14, %d after %d; the upgrades added %s and alerts_firing_identity" % (
        len(lite_at_14), len(lite_final), LAST, ", ".join(added)))
    loose = sorted("%s.%s" % (t, c["name"]) for t, s in lite_final.items() for c in s["columns"]
                   if c["notnull"] and not c["declared_notnull"])
    print("sqlite: primary-key columns without a declared NOT NULL: %s" % ", ".join(loose))

    check_sqlite_data(texts)
    print("sqlite: data steps checked")

    if not PG_URL:
        print("VIGILNEST_TEST_PG_URL is not set: PostgreSQL skipped")
    else:
        print("postgres: %s" % psql("SELECT version()").strip())
        psql("DROP SCHEMA IF EXISTS tenant CASCADE;\nCREATE SCHEMA tenant;\n")
        psql(LEDGER + ";", schema="tenant")
        for v in VERSIONS:
            if v <= BASELINE:
                pg_apply("tenant", v, texts[v][1])
        pg_at_14 = pg_schema("tenant")
        n = compare("after 14", lite_at_14_upgraded, pg_at_14, False)
        print("postgres: %d tables and %d indexes after version 14" % (len(pg_at_14), n))
        check(len(pg_at_14) == 24, "the baseline must hold 24 tables")
        check(added_at_14 == ["webhook_endpoints.type", "webhook_endpoints.name", "webhook_endpoints.config_json"],
              "sqlite at 14: the upgrades added %s" % added_at_14)
        for v in VERSIONS:
            if v > BASELINE:
                pg_apply("tenant", v, texts[v][1])
        pg_migrated = pg_schema("tenant")
        pg_added = pg_upgrade("tenant")
        pg_final = pg_schema("tenant")
        check(pg_added == [] and pg_final == pg_migrated, "postgres: the upgrades changed the schema: %s" % pg_added)
        n = compare("after %d and the upgrades" % LAST, lite_final, pg_final, True)
        print("postgres: %d tables and %d indexes after version %d; the upgrades added nothing" % (
            len(pg_final), n, LAST))
        check_project_tables("postgres", pg_final)
        check(psql("SELECT count(*) FROM schema_migrations", schema="tenant").strip() == str(len(VERSIONS)),
              "postgres ledger rows")
        label = check_pg_data(texts)
        print("%s: data steps checked" % label)

    if failures:
        print("%d failures" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as e:
        print("FAIL: %s" % e)
        sys.exit(1)
