#!/usr/bin/env python3
"""Checks the compiled-in control migrations against real databases.

Usage (from the checkout, after building the dump tool):
  cmake --build build --target control_migrations_dump
  scripts/with-postgres python3 src/control/check_control_schema.py \
      build/src/control/control_migrations_dump

The argument is the dump tool or a directory it wrote. Without
VIGILNEST_TEST_PG_URL only the SQLite half runs. On PostgreSQL the script
creates the schemas "control" and "control_data", so point it at a throwaway
server only.

What it checks:
  * the texts: versions 1..N without gaps, no empty text, the PostgreSQL no-op
    for 1..17, no trailing white space, no "?" (the PostgreSQL connection
    rewrites it as a placeholder);
  * each text applied in order, inside its own transaction with its ledger
    row, to a fresh SQLite file (foreign keys on) and to a PostgreSQL schema;
  * after 18 and after the last version: both engines have the same tables,
    the same columns in the same order with the same nullability and
    defaults, the same keys, foreign keys, unique constraints and indexes
    (SQLite plus the two invites creator indexes that the repairs after the
    migrations add), and the column types follow the engine rules;
  * the SQLite steps that copy or change rows (2, 8, 10, 11, 12, 17, 21) and
    the cascade of project grants, on a database with a few rows.
"""

import hashlib
import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time

NO_OP = "-- explicit per-engine no-op"
BASELINE_VERSION = 18
TABLE_COUNT = 39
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
# Time columns of versions 34 to 37: BIGINT on both engines.
BIGINT_BOTH = {
    (t, c)
    for t in ("client_versions", "agent_versions", "box_versions", "server_versions")
    for c in ("first_seen", "last_seen")
} | {
    ("membership_project_grants", "created_at"),
    ("custom_roles", "created_at"),
    ("custom_roles", "updated_at"),
    ("departures_owed", "owed_since"),
}

failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL: " + msg)


def check(cond, msg):
    if not cond:
        fail(msg)


# ---------------------------------------------------------------- the texts


def load_texts(arg):
    if os.path.isdir(arg):
        d = arg
    else:
        d = tempfile.mkdtemp(prefix="control-migrations-")
        subprocess.run([arg, d], check=True, stdout=subprocess.DEVNULL)
    versions = sorted(int(n.split(".")[0]) for n in os.listdir(d) if n.endswith(".sqlite.sql"))
    texts = {}
    for v in versions:
        with open(os.path.join(d, "%02d.sqlite.sql" % v), encoding="utf-8", newline="") as f:
            s = f.read()
        with open(os.path.join(d, "%02d.postgres.sql" % v), encoding="utf-8", newline="") as f:
            p = f.read()
        texts[v] = (s, p)
    return texts


def check_texts(texts):
    versions = sorted(texts)
    check(versions == list(range(1, len(versions) + 1)), "versions are not 1..N: %s" % versions)
    for v, (s, p) in texts.items():
        for engine, t in (("sqlite", s), ("postgres", p)):
            check(t != "", "version %d: empty %s text" % (v, engine))
            for n, line in enumerate(t.split("\n"), 1):
                check(line == line.rstrip(), "version %d %s line %d: trailing white space" % (v, engine, n))
                check("\t" not in line, "version %d %s line %d: tab" % (v, engine, n))
            check("?" not in t, "version %d %s: contains '?'" % (v, engine))
        check(s != NO_OP, "version %d: SQLite text is the no-op" % v)
        if v < BASELINE_VERSION:
            check(p == NO_OP, "version %d: PostgreSQL text is not the no-op" % v)
        else:
            check(p != NO_OP, "version %d: PostgreSQL text is the no-op" % v)


def sha256(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


LEDGER = "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, sql_sha256 TEXT)"


# ---------------------------------------------------------------- SQLite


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
    p = re.sub(r"::(text|bigint|integer)", "", p)
    p = p.replace("(", "").replace(")", "")
    return " ".join(p.split()).lower()


def sqlite_schema(conn):
    tables = [r[0] for r in conn.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "AND name <> 'schema_migrations' ORDER BY name")]
    schema = {}
    for t in tables:
        cols = []
        pk = []
        for cid, name, typ, notnull, dflt, pkpos in conn.execute("PRAGMA table_info(%s)" % t):
            cols.append({"name": name, "type": typ.upper(), "notnull": bool(notnull) or pkpos > 0,
                         "declared_notnull": bool(notnull), "default": norm_default(dflt)})
            if pkpos:
                pk.append((pkpos, name))
        fks = {}
        for fid, seq, ref, frm, to, on_upd, on_del, match in conn.execute("PRAGMA foreign_key_list(%s)" % t):
            fks.setdefault(fid, {"ref": ref, "from": [], "to": [], "on_delete": on_del.upper()})
            fks[fid]["from"].append(frm)
            fks[fid]["to"].append(to)
        uniques = []
        indexes = {}
        for seq, iname, unique, origin, partial in conn.execute("PRAGMA index_list(%s)" % t):
            icols = [r[2] for r in conn.execute("PRAGMA index_info(%s)" % iname)]
            if origin == "u":
                uniques.append(icols)
            elif origin == "c":
                sql = conn.execute("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?",
                                   (iname,)).fetchone()[0]
                m = re.search(r"\bWHERE\b(.*)$", sql, re.S | re.I)
                indexes[iname] = (t, icols, bool(unique), norm_predicate(m.group(1)) if m else None)
        schema[t] = {
            "columns": cols,
            "pk": [n for _, n in sorted(pk)],
            "fks": sorted((f["from"], f["ref"], f["to"], f["on_delete"]) for f in fks.values()),
            "uniques": sorted(uniques),
            "indexes": indexes,
        }
    return schema


# ---------------------------------------------------------------- PostgreSQL

PG_URL = os.environ.get("VIGILNEST_TEST_PG_URL", "")


def psql(sql, schema=None, single_transaction=False):
    env = dict(os.environ)
    if schema:
        env["PGOPTIONS"] = "-c search_path=%s" % schema
    cmd = ["psql", PG_URL, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-f", "-"]
    if single_transaction:
        cmd.insert(2, "--single-transaction")
    r = subprocess.run(cmd, input=sql, text=True, capture_output=True, env=env)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.strip())
    return r.stdout


def pg_apply(schema, version, text):
    try:
        psql("%s\n;\nINSERT INTO schema_migrations (version, sql_sha256) VALUES (%d, '%s');\n"
             % (text, version, sha256(text)), schema=schema, single_transaction=True)
    except RuntimeError as e:
        raise RuntimeError("postgres version %d: %s" % (version, e))


PG_SCHEMA_QUERY = r"""
SELECT json_build_object(
 'columns', (SELECT json_agg(json_build_object('table', table_name, 'name', column_name,
             'type', data_type, 'notnull', is_nullable = 'NO', 'default', column_default)
             ORDER BY table_name, ordinal_position)
             FROM information_schema.columns WHERE table_schema = '{s}'
             AND table_name <> 'schema_migrations'),
 'constraints', (SELECT json_agg(json_build_object('table', c.relname, 'type', k.contype,
             'cols', (SELECT json_agg(a.attname ORDER BY x.ord) FROM unnest(k.conkey)
                      WITH ORDINALITY x(num, ord) JOIN pg_attribute a
                      ON a.attrelid = k.conrelid AND a.attnum = x.num),
             'ref', (SELECT relname FROM pg_class WHERE oid = k.confrelid),
             'refcols', (SELECT json_agg(a.attname ORDER BY x.ord) FROM unnest(k.confkey)
                      WITH ORDINALITY x(num, ord) JOIN pg_attribute a
                      ON a.attrelid = k.confrelid AND a.attnum = x.num),
             'on_delete', k.confdeltype))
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

PG_TYPES = {"text": "TEXT", "bigint": "BIGINT", "integer": "INTEGER", "double precision": "DOUBLE PRECISION"}
ON_DELETE = {"a": "NO ACTION", "c": "CASCADE", "r": "RESTRICT", "n": "SET NULL", "d": "SET DEFAULT"}


def pg_schema(schema):
    data = json.loads(psql(PG_SCHEMA_QUERY.format(s=schema)))
    out = {}
    for c in data["columns"] or []:
        t = out.setdefault(c["table"], {"columns": [], "pk": [], "fks": [], "uniques": [], "indexes": {}})
        t["columns"].append({"name": c["name"], "type": PG_TYPES.get(c["type"], c["type"]),
                             "notnull": c["notnull"], "default": norm_default(c["default"])})
    for k in data["constraints"] or []:
        t = out[k["table"]]
        if k["type"] == "p":
            t["pk"] = k["cols"]
        elif k["type"] == "u":
            t["uniques"].append(k["cols"])
        elif k["type"] == "f":
            t["fks"].append((k["cols"], k["ref"], k["refcols"], ON_DELETE[k["on_delete"]]))
    for t in out.values():
        t["fks"].sort()
        t["uniques"].sort()
    for i in data["indexes"] or []:
        out[i["table"]]["indexes"][i["name"]] = (i["table"], i["cols"], i["unique"],
                                                 norm_predicate(i["predicate"]))
    return out


# ---------------------------------------------------------------- comparison


def compare(label, lite, pg, with_converged_indexes):
    check(sorted(lite) == sorted(pg), "%s: tables differ: sqlite-only %s, postgres-only %s" % (
        label, sorted(set(lite) - set(pg)), sorted(set(pg) - set(lite))))
    lite_indexes = {}
    pg_indexes = {}
    for name in sorted(set(lite) & set(pg)):
        a, b = lite[name], pg[name]
        an = [c["name"] for c in a["columns"]]
        bn = [c["name"] for c in b["columns"]]
        check(an == bn, "%s: %s columns differ:\n  sqlite   %s\n  postgres %s" % (label, name, an, bn))
        for ca, cb in zip(a["columns"], b["columns"]):
            if ca["name"] != cb["name"]:
                continue
            key = (name, ca["name"])
            check(ca["notnull"] == cb["notnull"], "%s: %s.%s nullability differs" % (label, *key))
            check(ca["default"] == cb["default"], "%s: %s.%s default differs: %r vs %r" % (
                label, *key, ca["default"], cb["default"]))
            check_types(label, key, ca["type"], cb["type"])
        for what in ("pk", "fks", "uniques"):
            check(a[what] == b[what], "%s: %s %s differ: %s vs %s" % (label, name, what, a[what], b[what]))
        lite_indexes.update(a["indexes"])
        pg_indexes.update(b["indexes"])
    if with_converged_indexes:
        lite_indexes.update(CONVERGED_INDEXES)
    for name in sorted(set(lite_indexes) | set(pg_indexes)):
        a, b = lite_indexes.get(name), pg_indexes.get(name)
        check(a == b, "%s: index %s differs: sqlite %s, postgres %s" % (label, name, a, b))
    return len(pg_indexes)


def check_types(label, key, lite_type, pg_type):
    if lite_type == "TEXT":
        ok = pg_type == "TEXT"
    elif lite_type == "REAL":
        ok = pg_type == "DOUBLE PRECISION"
    elif lite_type == "BIGINT":
        ok = key in BIGINT_BOTH and pg_type == "BIGINT"
    elif lite_type == "INTEGER":
        ok = key not in BIGINT_BOTH and pg_type == ("INTEGER" if key in PG_INTEGER else "BIGINT")
    else:
        ok = False
    check(ok, "%s: %s.%s types break the rules: sqlite %s, postgres %s" % (label, *key, lite_type, pg_type))


# ---------------------------------------------------------------- data steps


def check_sqlite_data(texts):
    path = os.path.join(tempfile.mkdtemp(prefix="control-data-"), "control.db")
    db = sqlite_open(path)
    q = lambda sql, *a: db.execute(sql, a).fetchall()
    upto = [0]

    def apply_until(v):
        while upto[0] < v:
            upto[0] += 1
            sqlite_apply(db, upto[0], texts[upto[0]][0])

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

    apply_until(16)
    apply_until(17)
    check(q("SELECT account_id, token, platform FROM device_tokens ORDER BY account_id, token") == [
        ("a1", "tok1", "ios"), ("a1", "tok3", "ios"), ("a2", "tok1", "ios"), ("a2", "tok2", "ios"),
        ("a2", "tok4", "android")], "version 17 platforms")

    apply_until(20)
    apply_until(21)
    check(q("SELECT id, email_verified_at FROM accounts ORDER BY id") == [("a1", 1000), ("a2", 1), ("a3", 1)],
          "version 21 stamps")
    db.execute("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a4', 'a4@x', 'h', 5)")
    check(q("SELECT email_verified_at FROM accounts WHERE id = 'a4'") == [(0,)], "version 21 default")

    apply_until(max(texts))
    check(q("SELECT kind, persistent, last_seen_at FROM sessions") == [], "sessions")
    check(q("SELECT ai_connectors, ai_incident_writes, ai_actions FROM tenants WHERE id = 'tA'") == [(1, 0, 0)],
          "tenant switch defaults")
    check(q("SELECT project_limited FROM memberships WHERE account_id = 'a1'") == [(0,)], "project_limited default")
    check_cascade(lambda sql: db.executescript(sql), lambda sql: q(sql), "sqlite")
    check(q("PRAGMA foreign_key_check") == [], "foreign key check")
    check(q("PRAGMA integrity_check") == [("ok",)], "integrity check")
    db.close()


def check_cascade(run, query, label):
    run("""
      INSERT INTO membership_project_grants VALUES ('tA', 'a2', 'web', 'viewer', 1), ('tA', 'a2', 'api', 'member', 1),
        ('tA', 'a1', 'web', 'admin', 1);
      DELETE FROM memberships WHERE account_id = 'a2' AND tenant_id = 'tA';
    """)
    check(query("SELECT account_id, project FROM membership_project_grants ORDER BY account_id, project")
          == [("a1", "web")], "%s: project grants did not go with their membership" % label)


def check_pg_data(texts):
    schema = "control_data"
    psql("CREATE SCHEMA %s;\n%s;" % (schema, LEDGER), schema=schema)

    def run(sql):
        psql(sql, schema=schema)

    def query(sql):
        out = psql("SELECT json_agg(row_to_json(q)) FROM (%s) q" % sql, schema=schema)
        return [tuple(r.values()) for r in json.loads(out) or []]

    for v in range(1, 21):
        pg_apply(schema, v, texts[v][1])
    run("""
      INSERT INTO accounts VALUES ('a1', 'a1@x', 'h', 1000), ('a2', 'a2@x', 'h', 0), ('a3', 'a3@x', 'h', -5);
      INSERT INTO tenants (id, name, created_at) VALUES ('tA', 'A', 1);
      INSERT INTO memberships VALUES ('a1', 'tA', 'owner', 1), ('a2', 'tA', 'member', 2);
    """)
    pg_apply(schema, 21, texts[21][1])
    check(query("SELECT id, email_verified_at FROM accounts ORDER BY id") == [("a1", 1000), ("a2", 1), ("a3", 1)],
          "postgres version 21 stamps")
    for v in range(22, max(texts) + 1):
        pg_apply(schema, v, texts[v][1])
    check_cascade(run, query, "postgres")


# ---------------------------------------------------------------- main


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    texts = load_texts(sys.argv[1])
    last = max(texts)
    check_texts(texts)
    print("%d control migrations" % len(texts))
    for v in sorted(texts):
        print("  %2d  sqlite %s  postgres %s" % (v, sha256(texts[v][0])[:12], sha256(texts[v][1])[:12]))

    lite_db = sqlite_open(os.path.join(tempfile.mkdtemp(prefix="control-schema-"), "control.db"))
    for v in range(1, BASELINE_VERSION + 1):
        sqlite_apply(lite_db, v, texts[v][0])
    lite_at_baseline = sqlite_schema(lite_db)
    for v in range(BASELINE_VERSION + 1, last + 1):
        sqlite_apply(lite_db, v, texts[v][0])
    lite_final = sqlite_schema(lite_db)
    for t, c in CONVERGED_COLUMNS:
        check(c in [x["name"] for x in lite_final[t]["columns"]], "sqlite lacks %s.%s after migrating" % (t, c))
    lite_db.executescript(CONVERGE_INDEX_SQL)
    lite_converged = sqlite_schema(lite_db)
    check(len(lite_final) == TABLE_COUNT, "sqlite has %d tables, want %d" % (len(lite_final), TABLE_COUNT))
    check(lite_db.execute("SELECT count(*) FROM schema_migrations").fetchone()[0] == last, "sqlite ledger rows")
    for t, table in lite_final.items():
        for c in table["columns"]:
            allowed = {"BIGINT"} if (t, c["name"]) in BIGINT_BOTH else {"TEXT", "INTEGER", "REAL"}
            check(c["type"] in allowed, "sqlite %s.%s has type %s" % (t, c["name"], c["type"]))
    print("sqlite: %d tables after version %d, %d after %d" % (len(lite_at_baseline), BASELINE_VERSION,
                                                           len(lite_final), last))
    loose = sorted("%s.%s" % (t, c["name"]) for t, s in lite_final.items() for c in s["columns"]
                   if c["notnull"] and not c["declared_notnull"])
    print("sqlite: primary-key columns without a declared NOT NULL: %s" % ", ".join(loose))

    check_sqlite_data(texts)
    print("sqlite: data steps checked")

    if not PG_URL:
        print("VIGILNEST_TEST_PG_URL is not set: PostgreSQL skipped")
    else:
        psql("CREATE SCHEMA control;\n")
        psql(LEDGER + ";", schema="control")
        for v in range(1, BASELINE_VERSION + 1):
            pg_apply("control", v, texts[v][1])
        pg_at_baseline = pg_schema("control")
        n = compare("after %d" % BASELINE_VERSION, lite_at_baseline, pg_at_baseline, True)
        print("postgres: %d tables and %d indexes after version %d" % (len(pg_at_baseline), n, BASELINE_VERSION))
        check(len(pg_at_baseline) == 17 and n == 18, "baseline must hold 17 tables and 18 indexes")
        for v in range(BASELINE_VERSION + 1, last + 1):
            pg_apply("control", v, texts[v][1])
        pg_final = pg_schema("control")
        n = compare("after %d" % last, lite_final, pg_final, True)
        print("postgres: %d tables and %d indexes after version %d" % (len(pg_final), n, last))
        psql(CONVERGE_INDEX_SQL, schema="control")
        check(pg_schema("control") == pg_final, "postgres: the repairs' indexes changed the schema")
        compare("after the repairs", lite_converged, pg_final, False)
        check(psql("SELECT count(*) FROM schema_migrations", schema="control").strip() == str(last),
              "postgres ledger rows")
        check_pg_data(texts)
        print("postgres: data steps checked")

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
