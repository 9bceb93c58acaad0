#!/usr/bin/env python3
"""Checks the compiled-in tenant migrations against real databases.

  tenant_schema.py [--engine sqlite|postgres|both] build/tests/schema/migrations_dump

CTest runs it once per engine (make test gives PostgreSQL; without
VIGILNEST_TEST_PG_URL the PostgreSQL run reports itself skipped). By hand:

  scripts/with-postgres python3 tests/schema/tenant_schema.py build/tests/schema/migrations_dump

What it checks:
  * the texts: versions 5..57 without 17, no empty text, the PostgreSQL no-op
    for 5..13 and the baseline at 14, no trailing white space or tabs, no "?",
    every SQLite CREATE TABLE/INDEX with IF NOT EXISTS, the baseline without
    existence tests, and from 15 on each PostgreSQL text equal to its SQLite
    text with the engine's types (shared texts byte for byte);
  * each text applied in order, inside its own transaction with its ledger
    row, to a fresh SQLite file and to a PostgreSQL schema, then the additive
    upgrades that run on every open (twice: the second run changes nothing);
  * after 14 and after the last version plus the upgrades: both engines have
    the same 59 tables, the same columns with the same nullability, defaults
    and type pairs, in the same order (except the known order of
    `webhook_endpoints`), the same keys, unique constraints, checks and
    indexes, no foreign keys, and the tables with a `project` column are the
    project tables;
  * the data changes of 14, 24, 32, 33, 50, 51, 53, 54 and 57 on databases
    with a few rows (on PostgreSQL in a database whose default collation is
    not byte order, when the server has ICU).
"""

import os
import re
import shutil
import sys

# The shared module sits beside this file; no bytecode left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import schema_check as sc  # noqa: E402
from schema_check import check, fail  # noqa: E402

FIRST, LAST, BASELINE = 5, 57, 14
VERSIONS = [v for v in range(FIRST, LAST + 1) if v != 17]
TABLE_COUNT = 59
PROJECT_TABLES = [
    "rules", "sources", "templates", "logs", "alerts", "rule_hits", "webhook_endpoints", "reports", "actions",
    "oncall_schedules", "checks", "source_agent_tokens", "source_activity", "source_monitors", "alert_origins",
    "source_monitoring_ack", "alert_sources", "secret_findings", "secret_blocks", "alert_buckets", "check_buckets",
    "check_state", "source_heartbeat_tokens", "rule_mutes", "muted_alerts", "status_bindings", "report_components",
    "maintenance_windows", "maintenance_scope", "maintenance_occurrences", "alert_history", "maintenance_components",
    "source_heartbeat_runs", "browser_script_versions", "browser_runs", "incident_alerts", "source_open_alerts",
]
# Texts that are one text for both engines.
SHARED = {16, 18, 21, 23, 24, 46, 47, 50, 51}
# PostgreSQL texts that add their columns with ADD COLUMN IF NOT EXISTS.
ADD_IF_NOT_EXISTS = {31, 32, 34, 35, 40, 41, 45, 48, 49, 52, 53, 55}
# Texts that create triggers, which each engine writes in its own language:
# only their tables and columns (the statements before the first trigger or
# function) follow the rule above.
TRIGGERS = {53, 54}
# PostgreSQL texts that compare report IDs in byte order.
COLLATE_C = {32, 33}
# Integer columns that are INTEGER on PostgreSQL too (their text is shared).
PG_INTEGER = {("webhook_endpoints", "pointer_review"), ("actions", "pointer_review")}
# The one table whose column order differs: on SQLite the integration
# columns come from the upgrades after version 50, on PostgreSQL from 14.
ENDPOINT_BASE = ["id", "project", "url", "secret", "enabled", "event_filter", "last_error", "last_error_at",
                 "consecutive_failures", "created_at"]
ENDPOINT_ORDER = (
    ENDPOINT_BASE + ["created_by", "pointed_by", "pointer_review", "failing_since", "type", "name", "config_json"],
    ENDPOINT_BASE + ["type", "name", "config_json", "created_by", "pointed_by", "pointer_review", "failing_since"],
)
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
UPGRADE_ADDS_ON_SQLITE = ["webhook_endpoints.type", "webhook_endpoints.name", "webhook_endpoints.config_json"]


# ---------------------------------------------------------------- the texts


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
    check(sorted(texts) == VERSIONS, "versions are not 5..56 without 17: %s" % sorted(texts))
    check(project_tables == PROJECT_TABLES, "project tables differ: %s" % project_tables)
    sc.check_texts(texts, BASELINE)
    create = re.compile(r"\bCREATE\s+(UNIQUE\s+)?(TABLE|INDEX)\s+(?!IF NOT EXISTS\b)", re.I)
    for v, (s, p) in sorted(texts.items()):
        m = create.search(s)
        check(m is None, "version %d: SQLite %r without IF NOT EXISTS" % (v, m and m.group(0)))
        if v == BASELINE:
            check("IF NOT EXISTS" not in p and "ON CONFLICT" not in p,
                  "version 14: the baseline must create without existence tests")
            check(re.search(r"\bINTEGER\b|\bREAL\b|\bBLOB\b|AUTOINCREMENT", p) is None,
                  "version 14: SQLite type in the baseline")
        elif v > BASELINE:
            if v in SHARED:
                check(p == s, "version %d: the shared text differs between engines" % v)
                continue
            check(('COLLATE "C"' in p) == (v in COLLATE_C), "version %d: unexpected use of COLLATE" % v)
            got = p.replace(' COLLATE "C"', "")
            want = to_postgres(v, s)
            if v in TRIGGERS:
                got = re.split(r"\nCREATE (?:OR REPLACE FUNCTION|TRIGGER)", got)[0]
                want = re.split(r"\nCREATE (?:OR REPLACE FUNCTION|TRIGGER)", want)[0]
            check(got == want, "version %d: PostgreSQL text is not the SQLite text with PostgreSQL types" % v)


# ---------------------------------------------------------------- the upgrades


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


def pg_upgrade(pg, schema):
    have = {(t, c) for t, c in pg.query(schema, "SELECT table_name, column_name FROM information_schema.columns "
                                                "WHERE table_schema = '%s'" % schema)}
    added, script = [], []
    for step in UPGRADE_COLUMNS:
        if step is None:
            script += IDENTITY_STEPS
            continue
        table, column, alter = step
        if (table, column) not in have:
            script.append(alter)
            have.add((table, column))
            added.append("%s.%s" % (table, column))
    pg.psql(";\n".join(script) + ";", schema=schema)
    return added


# ---------------------------------------------------------------- comparison


def compare(label, lite, pg, final):
    n = sc.compare(label, lite, pg, PG_INTEGER, column_orders={"webhook_endpoints": ENDPOINT_ORDER} if final else None)
    for name in sorted(set(lite) | set(pg)):
        check(lite.get(name, {}).get("fks", []) == [] and pg.get(name, {}).get("fks", []) == [],
              "%s: %s has foreign keys" % (label, name))
    return n


def check_project_tables(label, schema):
    have = sorted(t for t, s in schema.items() if "project" in [c["name"] for c in s["columns"]])
    check(have == sorted(PROJECT_TABLES), "%s: tables with a project column differ from the project tables: "
          "extra %s, missing %s" % (label, sorted(set(have) - set(PROJECT_TABLES)),
                                    sorted(set(PROJECT_TABLES) - set(have))))


# ---------------------------------------------------------------- data steps
#
# One sequence of rows for both engines, through the Steps of each.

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

SEED_COUNTED = """
INSERT INTO templates (project, sha256, template, first_seen, last_seen) VALUES ('p1', 's1', 't', 1, 1),
  ('p2', 's2', 't', 1, 1);
INSERT INTO logs (project, source, level, message, created_at) VALUES ('p1', 'api', 200, 'm', 1),
  ('p1', 'api', 200, 'm', 2), ('p2', 'db', 200, 'm', 3);
INSERT INTO alert_sources (alert_id, project, source, count, first_seen, last_seen) VALUES
  ('a1', 'p1', 'api', 1, 90, 90), ('a1', 'p1', 'db', 1, 91, 91), ('a2', 'p1', 'api', 1, 40, 40);
"""

# The stored counts as the store reads them: the sequence row plus what
# deletes left aside (PostgreSQL).
COUNTS = ("SELECT s.alert_rows + (SELECT COALESCE(SUM(alert_rows), 0) FROM row_count_deltas) AS alerts, "
          "s.template_rows + (SELECT COALESCE(SUM(template_rows), 0) FROM row_count_deltas) AS templates, "
          "s.log_rows + (SELECT COALESCE(SUM(log_rows), 0) FROM row_count_deltas) AS logs FROM seq s")
OPEN_BY_SOURCE = "SELECT project, source, open_alerts FROM source_open_alerts WHERE open_alerts <> 0 ORDER BY 1, 2"


def check_data(label, steps, sqlite):
    run, query, apply_until = steps.run, steps.query, steps.apply_until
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

    apply_until(52)
    run(SEED_COUNTED)
    apply_until(53)
    check(query(COUNTS) == [(2, 2, 3)], "%s: version 53 seed: %r" % (label, query(COUNTS)))
    apply_until(54)
    check(query(OPEN_BY_SOURCE) == [("p1", "api", 1), ("p1", "db", 1)],
          "%s: version 54 seed: %r" % (label, query(OPEN_BY_SOURCE)))
    run("UPDATE alerts SET state = 'resolved', resolved_at = 99 WHERE id = 'a1'")
    run("UPDATE alerts SET state = 'firing', resolved_at = NULL WHERE id = 'a2'")
    run("DELETE FROM logs WHERE source = 'api'")
    run("DELETE FROM templates WHERE project = 'p2'")
    run("INSERT INTO alerts (id, project, rule, template_sha256, template, identity, state, level, count, "
        "last_message, first_seen, last_seen, last_notified_at, updated_seq) VALUES "
        "('a3', 'p2', 'r1', 't', 'tpl', 't', 'firing', 300, 1, 'm', 1, 1, 1, 3)")
    run("INSERT INTO alert_sources (alert_id, project, source, count, first_seen, last_seen) VALUES "
        "('a3', 'p2', 'db', 1, 1, 1)")
    check(query(COUNTS) == [(3, 1, 1)], "%s: counts after changes: %r" % (label, query(COUNTS)))
    check(query(OPEN_BY_SOURCE) == [("p1", "api", 1), ("p2", "db", 1)],
          "%s: open alerts after changes: %r" % (label, query(OPEN_BY_SOURCE)))

    apply_until(56)
    run("UPDATE webhook_endpoints SET consecutive_failures = 3, last_error = 'x', last_error_at = 77 WHERE id = 'w1'")
    apply_until(57)
    got = query("SELECT id, failing_since FROM webhook_endpoints ORDER BY id")
    check(got == [("w1", 77), ("w2", None)], "%s: version 57 failing_since: %r" % (label, got))
    check(query("SELECT delivery_seq FROM seq") == [(0,)], "%s: version 57 delivery_seq" % label)
    apply_until(LAST)


def check_sqlite_data(texts, tmp):
    steps = sc.SqliteSteps(texts, os.path.join(tmp, "tenant-data.db"))
    check_data("sqlite", steps, True)
    check(steps.query("PRAGMA integrity_check") == [("ok",)], "sqlite: integrity check")
    steps.close()


def check_pg_data(texts, pg, label):
    check_data(label, sc.PgSteps(texts, pg, "tenant_data"), False)


# ---------------------------------------------------------------- main


def run(root, engines, tmp):
    d = os.path.join(root, "tenant")
    texts = sc.load_texts(d)
    with open(os.path.join(d, "project_tables.txt"), encoding="utf-8") as f:
        project_tables = f.read().split()
    check_texts(texts, project_tables)
    sc.print_texts("tenant", texts)

    lite = sc.SqliteSteps(texts, os.path.join(tmp, "tenant.db"))
    lite.apply_until(BASELINE)
    lite.run("PRAGMA wal_checkpoint(TRUNCATE)")
    shutil.copy(os.path.join(tmp, "tenant.db"), os.path.join(tmp, "at14.db"))
    at14 = sc.sqlite_open(os.path.join(tmp, "at14.db"))
    lite_at_14 = sc.sqlite_schema(at14)
    added_at_14 = sqlite_upgrade(at14)
    lite_at_14_upgraded = sc.sqlite_schema(at14)
    at14.close()
    check(added_at_14 == UPGRADE_ADDS_ON_SQLITE, "sqlite at 14: the upgrades added %s" % added_at_14)
    lite.apply_until(LAST)
    lite_migrated = sc.sqlite_schema(lite.db)
    added = sqlite_upgrade(lite.db)
    lite_final = sc.sqlite_schema(lite.db)
    again = sqlite_upgrade(lite.db)
    check(again == [] and sc.sqlite_schema(lite.db) == lite_final, "sqlite: a second upgrade run changed the schema")
    check(len(lite_at_14) == 24 and set(lite_at_14) >= {"migrations", "seq"},
          "sqlite has %d tables after 14, want 24" % len(lite_at_14))
    check(len(lite_final) == TABLE_COUNT, "sqlite has %d tables, want %d" % (len(lite_final), TABLE_COUNT))
    check(added == UPGRADE_ADDS_ON_SQLITE, "sqlite: the upgrades added %s" % added)
    check(set(lite_final["alerts"]["indexes"]) - set(lite_migrated["alerts"]["indexes"]) == {"alerts_firing_identity"},
          "sqlite: the upgrades must add the index alerts_firing_identity and nothing else")
    check(lite.query("SELECT count(*) FROM schema_migrations") == [(len(VERSIONS),)], "sqlite ledger rows")
    check(lite.query("PRAGMA integrity_check") == [("ok",)], "sqlite: integrity check")
    lite.close()
    sc.check_sqlite_types(lite_final, {"TEXT", "INTEGER", "REAL", "BLOB"})
    check_project_tables("sqlite", lite_final)
    print("sqlite: %d tables after version 14, %d after %d; the upgrades added %s and alerts_firing_identity" % (
        len(lite_at_14), len(lite_final), LAST, ", ".join(added)))
    sc.print_loose_keys(lite_final)

    if "sqlite" in engines:
        check_sqlite_data(texts, tmp)
        print("sqlite: data steps checked")

    if "postgres" in engines:
        # Report IDs are compared in byte order by 32 and 33: a linguistic
        # default collation shows whether they say so.
        with sc.fresh_database("vn_tenant_schema", icu_locale="en-US") as pg:
            print("postgres: %s" % pg.scalar(None, "SELECT version()"))
            label = "postgres"
            if pg.scalar(None, "SELECT datlocprovider FROM pg_database WHERE datname = current_database()") == "i":
                label = "postgres (ICU en-US)"
                check(pg.scalar(None, "SELECT 'Rz' < 'ra'") == "f",
                      "the ICU database sorts in byte order; the data steps prove less")
            steps = sc.PgSteps(texts, pg, "tenant")
            steps.apply_until(BASELINE)
            pg_at_14 = pg.schema("tenant")
            n = compare("after 14", lite_at_14_upgraded, pg_at_14, False)
            print("postgres: %d tables and %d indexes after version 14" % (len(pg_at_14), n))
            check(len(pg_at_14) == 24, "the baseline must hold 24 tables")
            steps.apply_until(LAST)
            pg_migrated = pg.schema("tenant")
            pg_added = pg_upgrade(pg, "tenant")
            pg_final = pg.schema("tenant")
            check(pg_added == [] and pg_final == pg_migrated, "postgres: the upgrades changed the schema: %s" % pg_added)
            n = compare("after %d and the upgrades" % LAST, lite_final, pg_final, True)
            print("postgres: %d tables and %d indexes after version %d; the upgrades added nothing" % (
                len(pg_final), n, LAST))
            check_project_tables("postgres", pg_final)
            check(pg.scalar("tenant", "SELECT count(*) FROM schema_migrations") == str(len(VERSIONS)),
                  "postgres ledger rows")
            check_pg_data(texts, pg, label)
            print("%s: data steps checked" % label)


if __name__ == "__main__":
    sys.exit(sc.main(__doc__, run))
