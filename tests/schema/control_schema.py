#!/usr/bin/env python3
"""Checks the compiled-in control migrations against real databases.

  control_schema.py [--engine sqlite|postgres|both] build/tests/schema/migrations_dump

CTest runs it once per engine (make test gives PostgreSQL; without
VIGILNEST_TEST_PG_URL the PostgreSQL run reports itself skipped). By hand:

  scripts/with-postgres python3 tests/schema/control_schema.py build/tests/schema/migrations_dump

What it checks:
  * the texts: versions 1..N without gaps, no empty text, the PostgreSQL no-op
    for 1..17, no trailing white space or tabs, no "?";
  * each text applied in order, inside its own transaction with its ledger
    row, to a fresh SQLite file (foreign keys on) and to a PostgreSQL schema;
  * after 18 and after the last version: both engines have the same tables,
    the same columns in the same order with the same nullability and
    defaults, the same keys, foreign keys, unique constraints and indexes
    (SQLite plus the two invites creator indexes that the repairs after the
    migrations add), and the column types follow the engine rules;
  * the steps that copy or change rows (SQLite 2, 8, 10, 11, 12, 17, 21, 39;
    PostgreSQL 21, 39) and the cascade of project grants, on a few rows.
"""

import os
import sys
import time

# The shared module sits beside this file; no bytecode left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import schema_check as sc  # noqa: E402
from schema_check import check  # noqa: E402

BASELINE_VERSION = 18
TABLE_COUNT = 42
# Indexes that SQLite gets only from the repairs after the migrations.
CONVERGED_INDEXES = {
    "invites_by_creator": ("invites", ["tenant_id", "created_by"], False, None),
    "invites_by_creator_account": ("invites", ["created_by"], False, None),
}
# What the repairs after the migrations ensure; the migrations already create
# every one of these columns, so the repairs only add the two indexes.
CONVERGED_COLUMNS = [("invites", "created_by"), ("invites", "revoked_at"), ("invites", "projects"),
                     ("tenants", "plan")]
CONVERGE_INDEX_SQL = (
    "CREATE INDEX IF NOT EXISTS invites_by_creator ON invites (tenant_id, created_by);\n"
    "CREATE INDEX IF NOT EXISTS invites_by_creator_account ON invites (created_by);")
# Integer columns that stay INTEGER on PostgreSQL (their texts are shared).
PG_INTEGER = {
    ("server_stats", "reported_at"),
    ("accounts", "suspended_at"),
    ("accounts", "max_owned_tenants"),
    ("box_activity", "last_relay_at"),
    ("box_activity", "last_heartbeat_at"),
    ("sessions", "persistent"),
    ("tenants", "ai_connectors"),
    ("memberships", "project_limited"),
}
# Time columns of versions 34 to 38 and 41, and the integers of 40: BIGINT on
# both engines.
BIGINT_BOTH = {
    (t, c)
    for t in ("client_versions", "agent_versions", "box_versions", "server_versions")
    for c in ("first_seen", "last_seen")
} | {
    ("membership_project_grants", "created_at"),
    ("custom_roles", "created_at"),
    ("custom_roles", "updated_at"),
    ("departures_owed", "owed_since"),
    ("tenant_due", "next_at"),
    ("daemons", "seen_at"),
} | {("relay_pushes", c) for c in ("at", "attempts", "settled", "updated_at")}


def compare(label, lite, pg):
    return sc.compare(label, lite, pg, PG_INTEGER, BIGINT_BOTH, extra_sqlite_indexes=CONVERGED_INDEXES)


# ---------------------------------------------------------------- data steps


def check_sqlite_data(texts, tmp):
    steps = sc.SqliteSteps(texts, os.path.join(tmp, "control-data.db"))
    q, apply_until, db = steps.query, steps.apply_until, steps.db

    apply_until(1)
    db.executescript("""
      INSERT INTO accounts VALUES ('a1', 'a1@x', 'h', 1000), ('a2', 'a2@x', 'h', 0), ('a3', 'a3@x', 'h', -5);
      INSERT INTO tenants (id, name, created_at) VALUES ('tA', 'A', 1), ('tB', 'B', 1), ('tC', 'C', 1),
        ('tD', 'D', 1), ('tE', 'E', 1);
      INSERT INTO memberships VALUES ('a1', 'tA', 'owner', 1), ('a2', 'tA', 'member', 2);
      INSERT INTO device_tokens VALUES ('tok1', 'a1', 'ios', 10, 11), ('tok2', 'a2', 'web', 12, 13),
        ('tok3', 'a1', '', 14, 15), ('tok4', 'a2', 'android', 16, 17);
    """)
    check(q("SELECT plan FROM tenants WHERE id = 'tA'") == [("free",)], "tenants.plan default is not 'free'")

    apply_until(2)
    check(q("SELECT token, account_id, platform, created_at, last_seen_at FROM device_tokens ORDER BY token") == [
        ("tok1", "a1", "ios", 10, 11), ("tok2", "a2", "web", 12, 13), ("tok3", "a1", "", 14, 15),
        ("tok4", "a2", "android", 16, 17)], "version 2 did not copy device tokens")
    db.execute("INSERT INTO device_tokens VALUES ('tok1', 'a2', 'ios', 20, 21)")  # same token, other account
    check(q("SELECT count(*) FROM device_tokens WHERE token = 'tok1'") == [(2,)], "version 2 key is not (account_id, token)")
    check({r[0] for r in q("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'device_tokens' AND sql IS NOT NULL")}
          == {"device_tokens_by_account", "device_tokens_by_token"}, "version 2 indexes")
    check(q("SELECT count(*) FROM sqlite_master WHERE name = 'device_tokens_new'") == [(0,)], "device_tokens_new left behind")

    apply_until(7)
    db.executescript("""
      INSERT INTO pairings VALUES ('p1', 'tA', 'a1', 100, 200, 150, 'r1', 750, NULL),
        ('p2', 'tB', 'a2', 101, 201, NULL, NULL, NULL, NULL);
      INSERT INTO box_pairings VALUES ('tA', 'a1', 'b1', 100, NULL), ('tA', 'a2', 'b2', 50, 60),
        ('tB', 'a3', 'b3', 300, NULL), ('tB', 'a1', 'b4', 310, 320);
    """)
    apply_until(8)
    check(q("SELECT * FROM pairings ORDER BY token_sha256") == [
        ("p1", "tA", "a1", None, None, 100, 200, 150, "r1", 750, None),
        ("p2", "tB", "a2", None, None, 101, 201, None, None, None, None)], "version 8 did not copy pairings")
    db.execute("INSERT INTO pairings (token_sha256, tenant_id, account_id, bound_email, grant_role, created_at, "
               "expires_at) VALUES ('p3', 'tA', NULL, 'x@y', 'member', 1, 2)")
    check({r[0] for r in q("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'pairings' AND sql IS NOT NULL")}
          == {"pairings_by_receipt", "pairings_by_tenant"}, "version 8 indexes")
    check(q("SELECT count(*) FROM sqlite_master WHERE name = 'pairings_new'") == [(0,)], "pairings_new left behind")

    apply_until(9)
    check(q("SELECT DISTINCT critical_alerts FROM device_tokens") == [(0,)], "version 9 default")

    apply_until(10)
    check(q("SELECT id, box_paired_at FROM tenants ORDER BY id") == [
        ("tA", 50), ("tB", 300), ("tC", None), ("tD", None), ("tE", None)], "version 10 stamps")

    before = int(time.time())
    apply_until(11)
    after = int(time.time())
    rows = q("SELECT tenant_id, box_account_id, revoked_at FROM box_pairings ORDER BY box_account_id")
    check(rows[0] == ("tA", "b1", None), "version 11 revoked a member's pairing")
    check(rows[1] == ("tA", "b2", 60), "version 11 changed an already revoked pairing")
    check(rows[2][0:2] == ("tB", "b3") and rows[2][2] is not None and before <= rows[2][2] <= after
          and isinstance(rows[2][2], int), "version 11 did not stamp an orphaned pairing with now: %r" % (rows[2],))
    check(rows[3] == ("tB", "b4", 320), "version 11 changed an already revoked pairing")

    db.executescript("""
      INSERT INTO audit_log (id, tenant_id, actor, action, created_at) VALUES
        ('e1', 'tC', 'a1', 'pair.create', 30), ('e2', 'tD', 'a1', 'pair.create', 40),
        ('e3', 'tA', 'a1', 'pair.create', 5), ('e4', 'tE', 'a1', 'invite.create', 1);
      INSERT INTO box_pairings VALUES ('tD', 'a1', 'b5', 70, NULL);
    """)
    apply_until(12)
    check(q("SELECT id, box_paired_at FROM tenants ORDER BY id") == [
        ("tA", 50), ("tB", 300), ("tC", 30), ("tD", 40), ("tE", None)], "version 12 stamps: %r" % (
        q("SELECT id, box_paired_at FROM tenants ORDER BY id"),))

    apply_until(17)
    check(q("SELECT account_id, token, platform FROM device_tokens ORDER BY account_id, token") == [
        ("a1", "tok1", "ios"), ("a1", "tok3", "ios"), ("a2", "tok1", "ios"), ("a2", "tok2", "ios"),
        ("a2", "tok4", "android")], "version 17 platforms")

    apply_until(21)
    check(q("SELECT id, email_verified_at FROM accounts ORDER BY id") == [("a1", 1000), ("a2", 1), ("a3", 1)],
          "version 21 stamps")
    db.execute("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a4', 'a4@x', 'h', 5)")
    check(q("SELECT email_verified_at FROM accounts WHERE id = 'a4'") == [(0,)], "version 21 default")

    apply_until(38)
    db.execute("INSERT INTO device_tokens VALUES ('tok5', 'a1', 'ios', 30, 40, 1), ('tok5', 'a3', 'ios', 31, 40, 0)")
    check_one_account_per_token(steps, "sqlite")

    apply_until(max(texts))
    check(q("SELECT kind, persistent, last_seen_at FROM sessions") == [], "sessions")
    check(q("SELECT ai_connectors, ai_incident_writes, ai_actions FROM tenants WHERE id = 'tA'") == [(1, 0, 0)],
          "tenant switch defaults")
    check(q("SELECT project_limited FROM memberships WHERE account_id = 'a1'") == [(0,)], "project_limited default")
    check_cascade(steps, "sqlite")
    check(q("PRAGMA foreign_key_check") == [], "foreign key check")
    check(q("PRAGMA integrity_check") == [("ok",)], "integrity check")
    steps.close()


def check_cascade(steps, label):
    steps.run("""
      INSERT INTO membership_project_grants VALUES ('tA', 'a2', 'web', 'viewer', 1), ('tA', 'a2', 'api', 'member', 1),
        ('tA', 'a1', 'web', 'admin', 1);
      DELETE FROM memberships WHERE account_id = 'a2' AND tenant_id = 'tA';
    """)
    check(steps.query("SELECT account_id, project FROM membership_project_grants ORDER BY account_id, project")
          == [("a1", "web")], "%s: project grants did not go with their membership" % label)


def check_one_account_per_token(steps, label):
    """Version 39 keeps each token's latest registration (the greater account
    on a tie) and refuses a second account's row. Expects tok1 held by a1
    (seen at 11) and a2 (seen at 21), and tok5 by a1 and a3 (both seen at 40)."""
    steps.apply_until(39)
    rows = steps.query("SELECT token, account_id FROM device_tokens WHERE token IN ('tok1', 'tok5') ORDER BY token")
    check(rows == [("tok1", "a2"), ("tok5", "a3")], "%s: version 39 kept %r" % (label, rows))
    try:
        steps.run("INSERT INTO device_tokens VALUES ('tok1', 'a1', 'ios', 50, 50, 0)")
        refused = False
    except Exception:  # noqa: BLE001 - each engine's own unique-violation type
        refused = True
    check(refused, "%s: version 39 admits a second account's row of a token" % label)


def check_pg_data(texts, pg):
    steps = sc.PgSteps(texts, pg, "control_data")
    steps.apply_until(20)
    steps.run("""
      INSERT INTO accounts VALUES ('a1', 'a1@x', 'h', 1000), ('a2', 'a2@x', 'h', 0), ('a3', 'a3@x', 'h', -5);
      INSERT INTO tenants (id, name, created_at) VALUES ('tA', 'A', 1);
      INSERT INTO memberships VALUES ('a1', 'tA', 'owner', 1), ('a2', 'tA', 'member', 2);
    """)
    steps.apply_until(21)
    check(steps.query("SELECT id, email_verified_at FROM accounts ORDER BY id") == [("a1", 1000), ("a2", 1), ("a3", 1)],
          "postgres version 21 stamps")
    steps.apply_until(38)
    steps.run("""
      INSERT INTO device_tokens VALUES ('tok1', 'a1', 'ios', 10, 11, 0), ('tok1', 'a2', 'ios', 20, 21, 0),
        ('tok5', 'a1', 'ios', 30, 40, 1), ('tok5', 'a3', 'ios', 31, 40, 0);
    """)
    check_one_account_per_token(steps, "postgres")
    steps.apply_until(max(texts))
    check_cascade(steps, "postgres")


# ---------------------------------------------------------------- main


def run(root, engines, tmp):
    texts = sc.load_texts(os.path.join(root, "control"))
    last = max(texts)
    check(sorted(texts) == list(range(1, last + 1)), "versions are not 1..N: %s" % sorted(texts))
    sc.check_texts(texts, BASELINE_VERSION)
    sc.print_texts("control", texts)

    lite = sc.SqliteSteps(texts, os.path.join(tmp, "control.db"))
    lite.apply_until(BASELINE_VERSION)
    lite_at_baseline = sc.sqlite_schema(lite.db)
    lite.apply_until(last)
    lite_final = sc.sqlite_schema(lite.db)
    for t, c in CONVERGED_COLUMNS:
        check(c in [x["name"] for x in lite_final[t]["columns"]], "sqlite lacks %s.%s after migrating" % (t, c))
    lite.run(CONVERGE_INDEX_SQL)
    lite_converged = sc.sqlite_schema(lite.db)
    check(len(lite_final) == TABLE_COUNT, "sqlite has %d tables, want %d" % (len(lite_final), TABLE_COUNT))
    check(lite.query("SELECT count(*) FROM schema_migrations") == [(last,)], "sqlite ledger rows")
    sc.check_sqlite_types(lite_final, {"TEXT", "INTEGER", "REAL"}, BIGINT_BOTH)
    lite.close()
    print("sqlite: %d tables after version %d, %d after %d" % (len(lite_at_baseline), BASELINE_VERSION,
                                                           len(lite_final), last))
    sc.print_loose_keys(lite_final)

    if "sqlite" in engines:
        check_sqlite_data(texts, tmp)
        print("sqlite: data steps checked")

    if "postgres" in engines:
        with sc.fresh_database("vn_control_schema") as pg:
            steps = sc.PgSteps(texts, pg, "control")
            steps.apply_until(BASELINE_VERSION)
            pg_at_baseline = pg.schema("control")
            n = compare("after %d" % BASELINE_VERSION, lite_at_baseline, pg_at_baseline)
            print("postgres: %d tables and %d indexes after version %d" % (len(pg_at_baseline), n, BASELINE_VERSION))
            check(len(pg_at_baseline) == 17 and n == 18, "baseline must hold 17 tables and 18 indexes")
            steps.apply_until(last)
            pg_final = pg.schema("control")
            n = compare("after %d" % last, lite_final, pg_final)
            print("postgres: %d tables and %d indexes after version %d" % (len(pg_final), n, last))
            steps.run(CONVERGE_INDEX_SQL)
            check(pg.schema("control") == pg_final, "postgres: the repairs' indexes changed the schema")
            sc.compare("after the repairs", lite_converged, pg_final, PG_INTEGER, BIGINT_BOTH)
            check(pg.scalar("control", "SELECT count(*) FROM schema_migrations") == str(last),
                  "postgres ledger rows")
            check_pg_data(texts, pg)
            print("postgres: data steps checked")


if __name__ == "__main__":
    sys.exit(sc.main(__doc__, run))
