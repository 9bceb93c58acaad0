"""What the control and tenant schema checks share.

The daemon carries its migration texts compiled in; migrations_dump writes
them out. A check applies them, version by version and each inside its own
transaction with its ledger row, to a fresh SQLite file and to a schema in a
fresh PostgreSQL database, reads back what each engine built (columns with
their order, types, nullability and defaults; keys, foreign keys, unique
constraints, checks and indexes) and compares the two. Steps that change rows
run against a few seeded rows through the same three calls on both engines:
apply_until(version), run(sql) and query(sql).

    import schema_check as sc
    def run(root, engines, tmp):
        texts = sc.load_texts(os.path.join(root, "control"))
        sc.check_texts(texts, baseline=18)
        ...
    sys.exit(sc.main(__doc__, run))

PostgreSQL comes from VIGILNEST_TEST_PG_URL; each run creates its own
database on that server and drops it at the end, so runs side by side do not
meet. Failures are collected (check, fail) and reported together; an error
that makes going on pointless is raised as RuntimeError.
"""

import argparse
import contextlib
import hashlib
import json
import os
import re
import secrets
import sqlite3
import subprocess
import sys
import tempfile
from urllib.parse import urlsplit, urlunsplit

NO_OP = "-- explicit per-engine no-op"
LEDGER = "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, sql_sha256 TEXT)"
PG_URL = os.environ.get("VIGILNEST_TEST_PG_URL", "")
# The exit status CTest reads as "skipped" (SKIP_RETURN_CODE).
SKIPPED = 77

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


def load_texts(d):
    """{version: (sqlite text, postgres text)} from a directory of the dump."""
    versions = sorted(int(n.split(".")[0]) for n in os.listdir(d) if n.endswith(".sqlite.sql"))
    texts = {}
    for v in versions:
        with open(os.path.join(d, "%02d.sqlite.sql" % v), encoding="utf-8", newline="") as f:
            s = f.read()
        with open(os.path.join(d, "%02d.postgres.sql" % v), encoding="utf-8", newline="") as f:
            p = f.read()
        texts[v] = (s, p)
    return texts


def check_texts(texts, baseline):
    """What every text of both histories must be: not empty, no trailing white
    space or tabs, no "?" (the PostgreSQL connection rewrites it as a
    placeholder), a real SQLite step, and on PostgreSQL the no-op before the
    baseline version and a real step from it on."""
    for v, (s, p) in sorted(texts.items()):
        for engine, t in (("sqlite", s), ("postgres", p)):
            check(t != "", "version %d: empty %s text" % (v, engine))
            for n, line in enumerate(t.split("\n"), 1):
                check(line == line.rstrip(), "version %d %s line %d: trailing white space" % (v, engine, n))
                check("\t" not in line, "version %d %s line %d: tab" % (v, engine, n))
            check("?" not in t, "version %d %s: contains '?'" % (v, engine))
        check(s != NO_OP, "version %d: SQLite text is the no-op" % v)
        if v < baseline:
            check(p == NO_OP, "version %d: PostgreSQL text is not the no-op" % v)
        else:
            check(p != NO_OP, "version %d: PostgreSQL text is the no-op" % v)


def print_texts(kind, texts):
    print("%d %s migrations" % (len(texts), kind))
    for v in sorted(texts):
        print("  %2d  sqlite %s  postgres %s" % (v, sha256(texts[v][0])[:12], sha256(texts[v][1])[:12]))


# ---------------------------------------------------------------- normal forms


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


# A serial key: INTEGER PRIMARY KEY AUTOINCREMENT on SQLite, a sequence
# default on PostgreSQL.
SERIAL = "<serial>"


def new_table():
    return {"columns": [], "pk": [], "fks": [], "uniques": [], "checks": [], "indexes": {}}


# ---------------------------------------------------------------- SQLite


def sqlite_open(path):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA busy_timeout=5000")
    conn.execute("PRAGMA foreign_keys=ON")
    conn.execute(LEDGER)
    return conn


def sqlite_schema(conn):
    """{table: new_table()} as SQLite reports it, the ledger left out. A
    column's "notnull" counts the primary key; "declared_notnull" does not."""
    tables = [r[0] for r in conn.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "AND name <> 'schema_migrations' ORDER BY name")]
    schema = {}
    for t in tables:
        create = conn.execute("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", (t,)).fetchone()[0]
        table = new_table()
        pk = []
        for cid, name, typ, notnull, dflt, pkpos in conn.execute("PRAGMA table_info(%s)" % t):
            serial = pkpos > 0 and re.search(r"\b%s\s+INTEGER\s+PRIMARY\s+KEY\s+AUTOINCREMENT" % name, create)
            table["columns"].append({"name": name, "type": typ.upper(), "notnull": bool(notnull) or pkpos > 0,
                                     "declared_notnull": bool(notnull),
                                     "default": SERIAL if serial else norm_default(dflt)})
            if pkpos:
                pk.append((pkpos, name))
        table["pk"] = [n for _, n in sorted(pk)]
        fks = {}
        for fid, seq, ref, frm, to, on_upd, on_del, match in conn.execute("PRAGMA foreign_key_list(%s)" % t):
            fks.setdefault(fid, {"ref": ref, "from": [], "to": [], "on_delete": on_del.upper()})
            fks[fid]["from"].append(frm)
            fks[fid]["to"].append(to)
        table["fks"] = sorted((f["from"], f["ref"], f["to"], f["on_delete"]) for f in fks.values())
        for seq, iname, unique, origin, partial in conn.execute("PRAGMA index_list(%s)" % t):
            icols = [r[2] for r in conn.execute("PRAGMA index_info(%s)" % iname)]
            if origin == "u":
                table["uniques"].append(icols)
            elif origin == "c":
                sql = conn.execute("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?",
                                   (iname,)).fetchone()[0]
                m = re.search(r"\bWHERE\b(.*)$", sql, re.S | re.I)
                table["indexes"][iname] = (t, icols, bool(unique), norm_predicate(m.group(1)) if m else None)
        table["uniques"].sort()
        table["checks"] = sorted(norm_check(c) for c in re.findall(r"CHECK\s*\((?:[^()]|\([^()]*\))*\)", create, re.I))
        schema[t] = table
    return schema


def print_loose_keys(schema):
    """Logs the primary-key columns that SQLite lets hold NULL (no declared
    NOT NULL); PostgreSQL never does."""
    loose = sorted("%s.%s" % (t, c["name"]) for t, s in schema.items() for c in s["columns"]
                   if c["notnull"] and not c["declared_notnull"])
    print("sqlite: primary-key columns without a declared NOT NULL: %s" % ", ".join(loose))


class Steps:
    """Applies the texts of one engine in version order, on demand, and runs
    statements between them. Subclasses give _apply, run and query."""

    def __init__(self, texts, engine):
        self.texts = texts
        self.index = 0 if engine == "sqlite" else 1
        self.done = set()

    def apply_until(self, version):
        todo = [v for v in sorted(self.texts) if v <= version and v not in self.done]
        self._apply([(v, self.texts[v][self.index]) for v in todo])
        self.done.update(todo)


class SqliteSteps(Steps):
    def __init__(self, texts, path):
        super().__init__(texts, "sqlite")
        self.db = sqlite_open(path)

    def _apply(self, steps):
        for version, text in steps:
            try:
                self.db.executescript(
                    "BEGIN;\n%s\nINSERT INTO schema_migrations (version, sql_sha256) VALUES (%d, '%s');\nCOMMIT;"
                    % (text, version, sha256(text)))
            except sqlite3.Error as e:
                if self.db.in_transaction:
                    self.db.execute("ROLLBACK")
                raise RuntimeError("sqlite version %d: %s" % (version, e))

    def run(self, sql):
        self.db.executescript(sql)

    def query(self, sql, *args):
        return self.db.execute(sql, args).fetchall()

    def close(self):
        self.db.close()


# ---------------------------------------------------------------- PostgreSQL


def with_database(url, name):
    u = urlsplit(url)
    return urlunsplit((u.scheme, u.netloc, "/" + name, u.query, u.fragment))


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

PG_TYPES = {"text": "TEXT", "bigint": "BIGINT", "integer": "INTEGER", "double precision": "DOUBLE PRECISION",
            "bytea": "BYTEA"}
ON_DELETE = {"a": "NO ACTION", "c": "CASCADE", "r": "RESTRICT", "n": "SET NULL", "d": "SET DEFAULT"}


class Postgres:
    """One database on the server, reached through the psql client (one
    process per call, so every call is its own session)."""

    def __init__(self, url):
        self.url = url

    def _run(self, sql, schema):
        env = dict(os.environ)
        if schema:
            env["PGOPTIONS"] = "-c search_path=%s" % schema
        cmd = ["psql", self.url, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-f", "-"]
        return subprocess.run(cmd, input=sql, text=True, capture_output=True, env=env)

    def psql(self, sql, schema=None):
        """Runs `sql` (psql's autocommit: each statement its own transaction)
        with `schema` first on the search path; answers what it printed."""
        r = self._run(sql, schema)
        if r.returncode != 0:
            raise RuntimeError(r.stderr.strip())
        return r.stdout

    def create_schema(self, schema):
        self.psql("CREATE SCHEMA %s;\n%s;" % (schema, LEDGER), schema=schema)

    def apply(self, schema, steps):
        """Applies the (version, text) pairs of `steps` in order, each inside
        its own transaction with its ledger row. One session for them all: a
        psql start costs more than most texts."""
        if not steps:
            return
        script = "".join(
            "\\echo applying %d\nBEGIN;\n%s\n;\nINSERT INTO schema_migrations (version, sql_sha256) "
            "VALUES (%d, '%s');\nCOMMIT;\n" % (v, text, v, sha256(text)) for v, text in steps)
        r = self._run(script, schema)
        if r.returncode != 0:
            started = re.findall(r"^applying (\d+)$", r.stdout, re.M)
            raise RuntimeError("postgres version %s: %s" % (started[-1] if started else "?", r.stderr.strip()))

    def query(self, schema, sql):
        """The rows of `sql` as tuples."""
        out = self.psql("SELECT json_agg(row_to_json(q)) FROM (%s) q" % sql, schema=schema)
        return [tuple(r.values()) for r in json.loads(out) or []]

    def scalar(self, schema, sql):
        return self.psql(sql, schema=schema).strip()

    def schema(self, schema):
        """{table: new_table()} as PostgreSQL reports it, in the form of
        sqlite_schema."""
        data = json.loads(self.psql(PG_SCHEMA_QUERY.format(s=schema), schema=schema))
        out = {}
        for c in data["columns"] or []:
            t = out.setdefault(c["table"], new_table())
            d = c["default"]
            t["columns"].append({"name": c["name"], "type": PG_TYPES.get(c["type"], c["type"]),
                                 "notnull": c["notnull"],
                                 "default": SERIAL if d and d.startswith("nextval(") else norm_default(d)})
        for k in data["constraints"] or []:
            t = out[k["table"]]
            if k["type"] == "p":
                t["pk"] = k["cols"]
            elif k["type"] == "u":
                t["uniques"].append(k["cols"])
            elif k["type"] == "c":
                t["checks"].append(norm_check(k["def"]))
            elif k["type"] == "f":
                t["fks"].append((k["cols"], k["ref"], k["refcols"], ON_DELETE[k["on_delete"]]))
        for t in out.values():
            t["fks"].sort()
            t["uniques"].sort()
            t["checks"].sort()
        for i in data["indexes"] or []:
            out[i["table"]]["indexes"][i["name"]] = (i["table"], i["cols"], i["unique"],
                                                     norm_predicate(i["predicate"]))
        return out


@contextlib.contextmanager
def fresh_database(prefix, icu_locale=None):
    """A new, empty database on the server of VIGILNEST_TEST_PG_URL, dropped
    on the way out. With `icu_locale` its default collation is that ICU
    locale (so texts do not sort in byte order) when the server has ICU; the
    log says when it has not."""
    server = Postgres(PG_URL)
    name = "%s_%s" % (prefix, secrets.token_hex(6))
    created = False
    if icu_locale:
        try:
            server.psql("CREATE DATABASE %s TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE '%s' LOCALE 'C';\n"
                        % (name, icu_locale))
            created = True
        except RuntimeError as e:
            print("postgres: no ICU collation (%s); using the server's default collation" % e)
    if not created:
        server.psql("CREATE DATABASE %s;\n" % name)
    try:
        yield Postgres(with_database(PG_URL, name))
    finally:
        server.psql("DROP DATABASE IF EXISTS %s WITH (FORCE);\n" % name)


class PgSteps(Steps):
    def __init__(self, texts, pg, schema):
        super().__init__(texts, "postgres")
        self.pg = pg
        self.schema = schema
        pg.create_schema(schema)

    def _apply(self, steps):
        self.pg.apply(self.schema, steps)

    def run(self, sql):
        self.pg.psql(sql, schema=self.schema)

    def query(self, sql):
        return self.pg.query(self.schema, sql)


# ---------------------------------------------------------------- comparison


def pg_type_ok(key, lite, pg, serial, pg_integer, bigint_both):
    """Whether a column's two types follow the engine rules: TEXT, REAL and
    BLOB have one PostgreSQL type each; INTEGER is BIGINT on PostgreSQL
    unless `key` (table, column) is in `pg_integer`, or a serial key; a
    BIGINT on SQLite is allowed only for the columns in `bigint_both`."""
    if lite == "TEXT":
        return pg == "TEXT"
    if lite == "REAL":
        return pg == "DOUBLE PRECISION"
    if lite == "BLOB":
        return pg == "BYTEA"
    if lite == "BIGINT":
        return key in bigint_both and pg == "BIGINT"
    if lite == "INTEGER":
        if key in bigint_both:
            return False
        if serial:
            return pg == "BIGINT"
        return pg == ("INTEGER" if key in pg_integer else "BIGINT")
    return False


def compare(label, lite, pg, pg_integer=frozenset(), bigint_both=frozenset(), column_orders=None,
            extra_sqlite_indexes=None):
    """Checks that both engines built the same schema; answers the number of
    PostgreSQL indexes. `column_orders` maps a table whose column order may
    differ to the (sqlite, postgres) orders expected; `extra_sqlite_indexes`
    are indexes that SQLite gets elsewhere (name: as in sqlite_schema)."""
    column_orders = column_orders or {}
    check(sorted(lite) == sorted(pg), "%s: tables differ: sqlite-only %s, postgres-only %s" % (
        label, sorted(set(lite) - set(pg)), sorted(set(pg) - set(lite))))
    lite_indexes = dict(extra_sqlite_indexes or {})
    pg_indexes = {}
    for name in sorted(set(lite) & set(pg)):
        a, b = lite[name], pg[name]
        an = [c["name"] for c in a["columns"]]
        bn = [c["name"] for c in b["columns"]]
        want = column_orders.get(name, (an, an))
        check(an == want[0] and bn == want[1], "%s: %s columns differ:\n  sqlite   %s\n  postgres %s" % (
            label, name, an, bn))
        by_name = {c["name"]: c for c in b["columns"]}
        for ca in a["columns"]:
            cb = by_name.get(ca["name"])
            if cb is None:
                continue
            key = (name, ca["name"])
            check(ca["notnull"] == cb["notnull"], "%s: %s.%s nullability differs" % (label, *key))
            check(ca["default"] == cb["default"], "%s: %s.%s default differs: %r vs %r" % (
                label, *key, ca["default"], cb["default"]))
            check(pg_type_ok(key, ca["type"], cb["type"], ca["default"] == SERIAL, pg_integer, bigint_both),
                  "%s: %s.%s types break the rules: sqlite %s, postgres %s" % (label, *key, ca["type"], cb["type"]))
        for what in ("pk", "fks", "uniques", "checks"):
            check(a[what] == b[what], "%s: %s %s differ:\n  sqlite   %s\n  postgres %s" % (
                label, name, what, a[what], b[what]))
        lite_indexes.update(a["indexes"])
        pg_indexes.update(b["indexes"])
    for name in sorted(set(lite_indexes) | set(pg_indexes)):
        a, b = lite_indexes.get(name), pg_indexes.get(name)
        check(a == b, "%s: index %s differs: sqlite %s, postgres %s" % (label, name, a, b))
    return len(pg_indexes)


def check_sqlite_types(schema, allowed, both=frozenset()):
    """Every SQLite column has one of the `allowed` types; the columns in
    `both` are BIGINT."""
    for t, table in schema.items():
        for c in table["columns"]:
            ok = c["type"] == "BIGINT" if (t, c["name"]) in both else c["type"] in allowed
            check(ok, "sqlite %s.%s has type %s" % (t, c["name"], c["type"]))


# ---------------------------------------------------------------- running


def main(doc, run):
    """Parses the command line (the dump tool or a directory it wrote, and
    --engine) and calls run(root, engines, tmp) with the directory, the set of
    engines to check, and a temporary directory for its files. Answers the exit status: 0 when every check held, 1
    otherwise, SKIPPED when only PostgreSQL was asked for and no server was
    given."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", choices=("sqlite", "postgres", "both"), default="both")
    parser.add_argument("dump", help="migrations_dump, or a directory it wrote")
    args = parser.parse_args()
    engines = {"sqlite", "postgres"} if args.engine == "both" else {args.engine}
    if "postgres" in engines and not PG_URL:
        print("VIGILNEST_TEST_PG_URL is not set: PostgreSQL skipped")
        engines.discard("postgres")
        if not engines:
            return SKIPPED
    try:
        with tempfile.TemporaryDirectory(prefix="vn-schema-") as tmp:
            root = args.dump
            if not os.path.isdir(root):
                root = os.path.join(tmp, "dump")
                subprocess.run([args.dump, root], check=True)
            run(root, engines, tmp)
    except (RuntimeError, subprocess.CalledProcessError) as e:
        fail(str(e))
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("ok")
    return 0
