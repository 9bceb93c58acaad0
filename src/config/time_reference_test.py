#!/usr/bin/env python3
"""Checks the daemon's time arithmetic against references computed here.

Zone offsets come from Python's zoneinfo, which reads the same system zone
files with its own code, rule footers included. Cron firing instants and
maintenance-window occurrences are worked out by a small expander written
below from RFC 5545 and the daemon's documented rules for wall times (a
skipped wall time fires at the change for cron and moves later by the gap
for windows; a repeated one takes its first pass), over the same zones. The
cases are generated from a fixed seed, so every run asks the same questions:

  time_reference_test.py BUILD/src/config/time_reference_driver [--seed N]

The driver answers one request a line (see time_reference_driver.cpp). Exits
0 when every answer agrees, 1 with the first disagreements printed.
"""

import argparse
import calendar
import datetime as dt
import functools
import random
import subprocess
import sys
import zoneinfo

DAY = 86400
WEEK_DAYS = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"]  # Python's weekday() order
YEAR_SECONDS = 365 * DAY


def unix(d):
    """Unix seconds of a naive UTC datetime."""
    return calendar.timegm(d.timetuple())


def utc_of(year, month=1, day=1):
    return unix(dt.datetime(year, month, day))


class Zone:
    """A zone from zoneinfo with the readings the references need."""

    def __init__(self, name):
        self.name = name
        self.tz = zoneinfo.ZoneInfo(name)

    def offset(self, t):
        return int(dt.datetime.fromtimestamp(t, self.tz).utcoffset().total_seconds())

    def local(self, t):
        return dt.datetime.fromtimestamp(t, self.tz).replace(tzinfo=None)

    def passes(self, wall):
        """The instants whose reading is `wall`: one, two (repeated) or none (skipped)."""
        out = set()
        for fold in (0, 1):
            t = int(wall.replace(tzinfo=self.tz, fold=fold).timestamp())
            if self.local(t) == wall:
                out.add(t)
        return sorted(out)

    def change_between(self, lo, hi):
        """The first second after `lo`, at most `hi`, whose offset is not `lo`'s
        (where the offsets at `lo` and `hi` differ by one change)."""
        before = self.offset(lo)
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if self.offset(mid) == before:
                lo = mid
            else:
                hi = mid
        return hi

    def change_in_gap(self, wall):
        """The instant the clocks jumped over `wall`, a wall time in a gap."""
        # Read at the later offset, then at the earlier one.
        return self.change_between(int(wall.replace(tzinfo=self.tz, fold=1).timestamp()),
                                   int(wall.replace(tzinfo=self.tz, fold=0).timestamp()))

    def transitions(self, start, end, step=7 * DAY):
        """Instants in [start, end) where the offset changes (two changes within
        one step may be missed; that is fine for choosing test instants)."""
        out = []
        t = start
        while t < end:
            n = min(t + step, end)
            if self.offset(n) != self.offset(t):
                # Another change inside the same step is looked for from here.
                t = self.change_between(t, n)
                out.append(t)
                continue
            t = n
        return out


# ---------------------------------------------------------------------------
# Cron: the five fields, classic day matching, firing instants.

CRON_FIELDS = [
    (0, 59, None),
    (0, 23, None),
    (1, 31, None),
    (1, 12, "jan feb mar apr may jun jul aug sep oct nov dec".split()),
    (0, 7, "sun mon tue wed thu fri sat".split()),
]
LONGEST_MONTH = [31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]


def cron_parse(expr):
    """(sets, dom_star, dow_star), or None when the expression never fires."""
    fields = expr.split()
    sets = []
    for text, (lo, hi, names) in zip(fields, CRON_FIELDS):
        values = set()
        for item in text.split(","):
            rng, _, step = item.partition("/")
            step = int(step) if step else None

            def value(v):
                if names and v.lower() in names:
                    return lo + names.index(v.lower())
                return int(v)

            if rng == "*":
                a, b = lo, hi
            elif "-" in rng:
                x, y = rng.split("-", 1)
                a, b = value(x), value(y)
            else:
                a = value(rng)
                b = hi if step else a
            values.update(range(a, b + 1, step or 1))
        sets.append(values)
    if 7 in sets[4]:
        sets[4].discard(7)
        sets[4].add(0)
    dom_star, dow_star = fields[2].startswith("*"), fields[4].startswith("*")
    if dom_star or dow_star:
        if not any(d in sets[2] for m in sets[3] for d in range(1, LONGEST_MONTH[m - 1] + 1)):
            return None
    return sets, dom_star, dow_star


def cron_day(c, d):
    sets, dom_star, dow_star = c
    if d.month not in sets[3]:
        return False
    in_dom = d.day in sets[2]
    in_dow = (d.weekday() + 1) % 7 in sets[4]
    if dom_star or dow_star:
        return in_dom and in_dow
    return in_dom or in_dow


def cron_fire(zone, wall):
    """When a cron time of day fires: the first pass, or the change for a skipped time."""
    passes = zone.passes(wall)
    return passes[0] if passes else zone.change_in_gap(wall)


# Offsets move a wall reading by less than this from its instant's.
MARGIN = dt.timedelta(hours=4)
CRON_DAYS = 2930


def cron_times(c):
    sets = c[0]
    return [(h, m) for h in sorted(sets[1]) for m in sorted(sets[0])]


def cron_next(c, zone, after):
    reading = zone.local(after)
    first = reading.date() - dt.timedelta(days=1)
    times = cron_times(c)
    for i in range(CRON_DAYS):
        d = first + dt.timedelta(days=i)
        if not cron_day(c, d):
            continue
        for h, m in times:
            wall = dt.datetime(d.year, d.month, d.day, h, m)
            if wall < reading - MARGIN:
                continue
            t = cron_fire(zone, wall)
            if t > after:
                return t
    return None


def cron_prev(c, zone, at):
    reading = zone.local(at)
    first = reading.date() + dt.timedelta(days=1)
    times = cron_times(c)[::-1]
    for i in range(CRON_DAYS):
        d = first - dt.timedelta(days=i)
        if not cron_day(c, d):
            continue
        for h, m in times:
            wall = dt.datetime(d.year, d.month, d.day, h, m)
            if wall > reading + MARGIN:
                continue
            t = cron_fire(zone, wall)
            if t <= at:
                return t
    return None


def cron_item(rng, lo, hi, names):
    """One list item of a field: a value, a range, a star, each maybe stepped."""
    kind = rng.random()

    def value(v):
        # 7 is Sunday too, but has no name of its own.
        if names and v - lo < len(names) and rng.random() < 0.3:
            n = names[(v - lo) % len(names)]
            return n.upper() if rng.random() < 0.3 else n
        return str(v)

    if kind < 0.3:
        return value(rng.randint(lo, hi))
    if kind < 0.5:
        a = rng.randint(lo, hi)
        b = rng.randint(a, hi)
        return value(a) + "-" + value(b)
    if kind < 0.65:
        return "*/" + str(rng.randint(1, max(1, (hi - lo) // 2)))
    if kind < 0.75:
        a = rng.randint(lo, hi)
        return value(a) + "/" + str(rng.randint(1, max(1, hi // 3)))
    if kind < 0.85:
        a = rng.randint(lo, hi)
        b = rng.randint(a, hi)
        return value(a) + "-" + value(b) + "/" + str(rng.randint(1, 5))
    return "*"


def cron_expression(rng):
    fields = []
    for i, (lo, hi, names) in enumerate(CRON_FIELDS):
        # Times near the changes of the clocks matter most: hours 0 to 3
        # and few minutes, so skipped and repeated wall times come up often.
        if i == 0 and rng.random() < 0.6:
            fields.append(rng.choice(["0", "30", "15,45", "*/15", "59", "0,30", "*/20"]))
            continue
        if i == 1 and rng.random() < 0.6:
            fields.append(rng.choice(["0", "1", "2", "3", "1-3", "*", "*/2", "0,2,23", "22-23"]))
            continue
        if i in (2, 3, 4) and rng.random() < 0.55:
            fields.append("*")
            continue
        fields.append(",".join(cron_item(rng, lo, hi, names) for _ in range(rng.choice([1, 1, 1, 2, 3]))))
    return " ".join(fields)


# ---------------------------------------------------------------------------
# RFC 5545 recurrence rules, expanded into naive wall times by brute force:
# every day of each period is tested against the rule's parts.


class Rule:
    def __init__(self):
        self.freq = "DAILY"
        self.interval = 1
        self.count = 0
        self.wkst = 0  # Python weekday(): 0 Monday
        self.by_month = []
        self.by_week_no = []
        self.by_year_day = []
        self.by_month_day = []
        self.by_day = []  # (weekday, n); n 0 for every such weekday
        self.by_hour = []
        self.by_minute = []
        self.by_set_pos = []

    def text(self):
        parts = ["FREQ=" + self.freq]
        if self.interval != 1:
            parts.append("INTERVAL=%d" % self.interval)
        if self.count:
            parts.append("COUNT=%d" % self.count)
        if self.wkst:
            parts.append("WKST=" + WEEK_DAYS[self.wkst])
        for name, values in [("BYMONTH", self.by_month), ("BYWEEKNO", self.by_week_no),
                             ("BYYEARDAY", self.by_year_day), ("BYMONTHDAY", self.by_month_day)]:
            if values:
                parts.append(name + "=" + ",".join(map(str, values)))
        if self.by_day:
            parts.append("BYDAY=" + ",".join((str(n) if n else "") + WEEK_DAYS[w] for w, n in self.by_day))
        for name, values in [("BYHOUR", self.by_hour), ("BYMINUTE", self.by_minute), ("BYSETPOS", self.by_set_pos)]:
            if values:
                parts.append(name + "=" + ",".join(map(str, values)))
        return ";".join(parts)


@functools.lru_cache(maxsize=None)
def week1_start(year, wkst):
    """The first day of week 1: the first week with four or more days in the year."""
    jan1 = dt.date(year, 1, 1)
    start = jan1 - dt.timedelta(days=(jan1.weekday() - wkst) % 7)
    return start if (jan1 - start).days <= 3 else start + dt.timedelta(days=7)


def week_number(d, wkst):
    """(weeks in the week's year, the day's week number)."""
    y = d.year
    if d < week1_start(y, wkst):
        y -= 1
    elif d >= week1_start(y + 1, wkst):
        y += 1
    weeks = (week1_start(y + 1, wkst) - week1_start(y, wkst)).days // 7
    return weeks, (d - week1_start(y, wkst)).days // 7 + 1


def nth_weekdays(days, wanted):
    """The days of `days` (a sorted scope) that are the n-th such weekday."""
    out = set()
    for w, n in wanted:
        same = [d for d in days if d.weekday() == w]
        if 0 < n <= len(same):
            out.add(same[n - 1])
        elif 0 < -n <= len(same):
            out.add(same[n])
    return out


@functools.lru_cache(maxsize=None)
def month_days(y, m):
    return tuple(dt.date(y, m, i) for i in range(1, calendar.monthrange(y, m)[1] + 1))


@functools.lru_cache(maxsize=None)
def year_days(y):
    return tuple(dt.date(y, 1, 1) + dt.timedelta(days=i) for i in range(366 if calendar.isleap(y) else 365))


class DayTest:
    """Whether a date passes the rule's day parts, within a rule's period."""

    def __init__(self, rule, start):
        self.r = rule
        self.no_day_parts = not (rule.by_week_no or rule.by_year_day or rule.by_month_day or rule.by_day)
        self.start = start
        self.plain = {w for w, n in rule.by_day if n == 0}
        self.numbered = [(w, n) for w, n in rule.by_day if n != 0]
        self.nth_cache = {}

    def numbered_days(self, d):
        # A position counts within the month, or within the year for a
        # yearly rule without BYMONTH.
        if self.r.freq == "YEARLY" and not self.r.by_month:
            key = (d.year, 0)
            scope = lambda: year_days(d.year)
        else:
            key = (d.year, d.month)
            scope = lambda: month_days(d.year, d.month)
        if key not in self.nth_cache:
            self.nth_cache[key] = nth_weekdays(scope(), self.numbered)
        return self.nth_cache[key]

    def __call__(self, d):
        r = self.r
        if r.by_month and d.month not in r.by_month:
            return False
        if self.no_day_parts:
            if r.freq == "YEARLY":
                return (r.by_month or d.month == self.start.month) and d.day == self.start.day
            if r.freq == "MONTHLY":
                return d.day == self.start.day
            if r.freq == "WEEKLY":
                return d.weekday() == self.start.weekday()
            return True
        if r.by_week_no:
            weeks, n = week_number(d, r.wkst)
            if not any(w == n or weeks + 1 + w == n for w in r.by_week_no):
                return False
        if r.by_year_day:
            doy = d.timetuple().tm_yday
            length = 366 if calendar.isleap(d.year) else 365
            if doy not in r.by_year_day and doy - length - 1 not in r.by_year_day:
                return False
        if r.by_month_day:
            dim = calendar.monthrange(d.year, d.month)[1]
            if d.day not in r.by_month_day and d.day - dim - 1 not in r.by_month_day:
                return False
        if r.by_day:
            if d.weekday() not in self.plain and not (self.numbered and d in self.numbered_days(d)):
                return False
        return True


def set_positions(values, positions):
    chosen = set()
    for p in positions:
        if 0 < p <= len(values):
            chosen.add(values[p - 1])
        elif 0 < -p <= len(values):
            chosen.add(values[p])
    return sorted(chosen)


class Incomplete(Exception):
    """The expansion reached the year the reference stops at."""


def expand(rule, start, last_year, stop_after=None):
    """The rule's occurrences from `start` (a naive datetime), in order, ending
    before the first period that begins after `stop_after` (a naive datetime)
    if one is given; raises Incomplete on passing `last_year` while the rule
    still runs."""
    stop_day = stop_after.date() if stop_after else dt.date.max
    passes = DayTest(rule, start)
    hours = sorted(rule.by_hour) or [start.hour]
    minutes = sorted(rule.by_minute) or [start.minute]
    produced = 0

    def periods():
        if rule.freq == "HOURLY":
            first = (start.date() - dt.date(1970, 1, 1)).days * 24 + start.hour
            d = start.date()
            while d <= stop_day:
                if passes(d):
                    base = (d - dt.date(1970, 1, 1)).days * 24
                    for h in range(24):
                        k = base + h - first
                        if k >= 0 and k % rule.interval == 0 and (not rule.by_hour or h in rule.by_hour):
                            yield [dt.datetime(d.year, d.month, d.day, h, m, start.second) for m in minutes]
                d += dt.timedelta(days=1)
                if d.year > last_year:
                    raise Incomplete()
            return
        k = 0
        while True:
            if rule.freq == "YEARLY":
                y = start.year + k * rule.interval
                if y > 9999:
                    days = ()
                elif rule.by_month:
                    # Only the named months can pass; the rest need no test.
                    days = [d for m in sorted(rule.by_month) for d in month_days(y, m)]
                else:
                    days = year_days(y)
            elif rule.freq == "MONTHLY":
                m0 = start.year * 12 + start.month - 1 + k * rule.interval
                y = m0 // 12
                days = month_days(y, m0 % 12 + 1)
            elif rule.freq == "WEEKLY":
                week = start.date() - dt.timedelta(days=(start.weekday() - rule.wkst) % 7)
                week += dt.timedelta(days=7 * k * rule.interval)
                days = [week + dt.timedelta(days=i) for i in range(7)]
                y = week.year
            else:
                d = start.date() + dt.timedelta(days=k * rule.interval)
                days = [d]
                y = d.year
            if days and days[0] > stop_day:
                return
            if y > last_year:
                raise Incomplete()
            yield [dt.datetime(d.year, d.month, d.day, h, m, start.second)
                   for d in days if passes(d) for h in hours for m in minutes]
            k += 1

    for chosen in periods():
        if rule.by_set_pos:
            chosen = set_positions(sorted(chosen), rule.by_set_pos)
        for w in chosen:
            if w < start:
                continue
            yield w
            produced += 1
            if rule.count and produced == rule.count:
                return


def resolve_wall(zone, wall):
    """A window's local time as an instant: the first pass, or a skipped time
    read at the offset from before the gap (so it moves later by the gap)."""
    passes = zone.passes(wall)
    return passes[0] if passes else int(wall.replace(tzinfo=zone.tz, fold=0).timestamp())


def fmt_local(w):
    return w.strftime("%Y-%m-%dT%H:%M")


HORIZON = 1 << 40


class Window:
    """A generated recurring window and the reference's answer for it."""

    def __init__(self, rng, zone_names):
        self.rng = rng
        self.zone = Zone(rng.choice(zone_names))
        self.rule = random_rule(rng)
        start = dt.datetime(rng.randint(2020, 2042), rng.randint(1, 12), rng.randint(1, 28),
                            rng.choice([0, 1, 2, 2, 3, 3, 9, 12, 23, rng.randint(0, 23)]),
                            rng.choice([0, 0, 15, 30, 30, 45, rng.randint(0, 59)]))
        self.start = start
        self.duration = rng.choice([1, 30, 60, 90, 240, 1440, rng.randint(1, 3000)])
        span = {"HOURLY": 40 * DAY, "DAILY": 2 * YEAR_SECONDS, "WEEKLY": 3 * YEAR_SECONDS,
                "MONTHLY": 8 * YEAR_SECONDS, "YEARLY": 16 * YEAR_SECONDS}[self.rule.freq]
        self.now = unix(start) + rng.randint(-10 * DAY, span)
        self.n = rng.choice([1, 3, 6, 6, 8])
        self.until = None
        self.until_text = None
        self.stop_after = None
        if self.rule.count:
            # Mostly before the count runs out.
            self.now = unix(start) + rng.randint(-10 * DAY, span // 4)
        elif rng.random() < 0.25:
            self.pick_until()
            self.now = rng.randint(unix(start) - 10 * DAY, self.until + 10 * DAY)
            # No occurrence this far past UNTIL can be answered.
            self.stop_after = dt.datetime(1970, 1, 1) + dt.timedelta(seconds=self.until, days=40)
        self.last_year = start.year + (60 if self.rule.freq != "HOURLY" else 3) * self.rule.interval

    def pick_until(self):
        rng = self.rng
        w = self.start + dt.timedelta(days=rng.randint(0, 6 * 365 if self.rule.freq != "HOURLY" else 60),
                                      minutes=rng.choice([0, 0, rng.randint(0, 1439)]))
        form = rng.random()
        if form < 0.35:
            self.until_text = w.strftime("%Y%m%dT%H%M%SZ")
            self.until = unix(w)
        elif form < 0.7:
            self.until_text = w.strftime("%Y%m%dT%H%M%S")
            self.until = resolve_wall(self.zone, w)
        else:
            self.until_text = w.strftime("%Y%m%d")
            self.until = resolve_wall(self.zone, dt.datetime(w.year, w.month, w.day, 23, 59, 59))

    def rule_text(self):
        text = self.rule.text()
        if self.until_text:
            text += ";UNTIL=" + self.until_text
        return text

    def answer(self):
        """The reference's answer line, or None when it cannot tell."""
        walk = expand(self.rule, self.start, self.last_year, self.stop_after)
        occs = []  # (naive start, resolved start), every occurrence of the rule walked so far
        try:
            # Far enough for the answer: past UNTIL, or n occurrences after now
            # and a few more in case exdates take some out.
            ahead = 0
            for w in walk:
                s = resolve_wall(self.zone, w)
                occs.append((w, s))
                if self.until is not None and s > self.until:
                    break
                if s + self.duration * 60 > self.now + 1:
                    ahead += 1
                    if ahead > self.n + 3:
                        break
            self.pick_exdates(occs)
            # Far enough past the last exdate to tell whether it is one.
            if self.exdates:
                last = max(dt.datetime.strptime(x, "%Y-%m-%dT%H:%M") for x in self.exdates) + dt.timedelta(days=3)
                while occs[-1][0] <= last:
                    w = next(walk, None)
                    if w is None:
                        break
                    occs.append((w, resolve_wall(self.zone, w)))
        except Incomplete:
            return None
        for i, x in enumerate(self.exdates):
            if not self.exdate_accepted(x, occs):
                return "error exdates[%d]: is not an occurrence of the window" % i
        excluded = {resolve_wall(self.zone, dt.datetime.strptime(x, "%Y-%m-%dT%H:%M")) for x in self.exdates}
        out = []
        for w, s in occs:
            if (self.until is not None and s > self.until) or s >= HORIZON:
                break
            e = s + self.duration * 60
            if e <= self.now + 1 or s in excluded:
                continue
            out.append("%d-%d" % (s, e))
            if len(out) >= self.n:
                break
        return " ".join(["ok"] + out)

    def pick_exdates(self, occs):
        """Up to three exdates: occurrences by their wall time, moved starts by
        the time they moved to, and now and then a time that is none."""
        self.exdates = []
        if self.stop_after:
            # Far enough from the end of the walk to see what is around them.
            occs = [(w, s) for w, s in occs if w <= self.stop_after - dt.timedelta(days=5)]
        if self.rng.random() < 0.6 or not occs:
            return
        for _ in range(self.rng.choice([1, 1, 2, 3])):
            w, s = self.rng.choice(occs)
            kind = self.rng.random()
            if kind < 0.15:
                self.exdates.append(fmt_local(w + dt.timedelta(minutes=7)))
            elif kind < 0.5:
                self.exdates.append(fmt_local(self.zone.local(s)))
            else:
                self.exdates.append(fmt_local(w))

    def exdate_accepted(self, text, occs):
        w = dt.datetime.strptime(text, "%Y-%m-%dT%H:%M")
        # The rule (without UNTIL) has an occurrence at that wall time...
        if any(o == w for o, _ in occs):
            return True
        # ...or one starts at its instant, UNTIL applied.
        at = resolve_wall(self.zone, w)
        for o, s in occs:
            if self.until is not None and s > self.until:
                return False
            if s == at:
                return True
            if s > at:
                return False
        return False

    def request(self):
        return "\t".join(["window", self.zone.name, fmt_local(self.start), str(self.duration), self.rule_text(),
                          ",".join(self.exdates), str(self.now), str(self.n)])


def random_rule(rng):
    r = Rule()
    r.freq = rng.choice(["HOURLY", "DAILY", "DAILY", "WEEKLY", "WEEKLY", "MONTHLY", "MONTHLY", "YEARLY", "YEARLY"])
    r.interval = rng.choice([1, 1, 1, 1, 2, 3, 4, 5, 7])
    if rng.random() < 0.2:
        r.wkst = rng.randint(0, 6)
    if rng.random() < 0.25:
        r.count = rng.randint(1, 30)

    def some(values, k):
        return sorted(set(rng.choice(values) for _ in range(rng.randint(1, k))))

    if rng.random() < 0.3:
        r.by_month = some(range(1, 13), 3)
    if r.freq == "YEARLY" and rng.random() < 0.15:
        # Weeks that lie wholly inside their year.
        r.by_week_no = some(list(range(2, 51)) + list(range(-50, -1)), 2)
    if ((r.freq == "YEARLY" and not r.by_week_no and rng.random() < 0.15)
            or (r.freq == "HOURLY" and rng.random() < 0.05)):
        r.by_year_day = some(list(range(1, 367)) + list(range(-366, 0)), 3)
    if r.freq != "WEEKLY" and not r.by_week_no and rng.random() < 0.3:
        r.by_month_day = some(list(range(1, 32)) + list(range(-31, 0)), 3)
    if r.by_week_no or rng.random() < 0.45:
        numbered_ok = r.freq in ("MONTHLY", "YEARLY") and not r.by_week_no
        limit = 5 if (r.freq == "MONTHLY" or r.by_month) else 53
        days = set()
        for _ in range(rng.randint(1, 4)):
            w = rng.randint(0, 6)
            n = 0
            if numbered_ok and rng.random() < 0.5:
                n = rng.choice([1, 1, 2, 3, -1, -1, -2, rng.randint(1, limit), -rng.randint(1, limit)])
            days.add((w, n))
        r.by_day = sorted(days)
    if rng.random() < 0.3:
        r.by_minute = some([0, 0, 15, 30, 30, 45, 59, rng.randint(0, 59)], 3)
    if rng.random() < 0.3:
        r.by_hour = some([0, 1, 2, 2, 3, 12, 23, rng.randint(0, 23)], 3)
    if (r.by_month or r.by_day or r.by_month_day or r.by_year_day or r.by_hour or r.by_minute) and rng.random() < 0.12:
        r.by_set_pos = some([1, 2, 3, -1, -2], 2)
    return r


def hourly_start_fits(window):
    """An hourly rule's BYHOUR must name an hour its INTERVAL reaches from the
    start's hour, or the rule is refused before it runs."""
    r = window.rule
    if r.freq != "HOURLY" or not r.by_hour:
        return True
    reach = {(window.start.hour + k * r.interval) % 24 for k in range(24)}
    return bool(reach & set(r.by_hour))


# ---------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("driver")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--windows", type=int, default=2500)
    parser.add_argument("--crons", type=int, default=2500)
    parser.add_argument("--show", type=int, default=25, help="disagreements to print")
    args = parser.parse_args()
    rng = random.Random(args.seed)

    def ask(lines):
        out = subprocess.run([args.driver], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
        answers = out.stdout.split("\n")[:-1]
        if len(answers) != len(lines):
            sys.exit("driver answered %d of %d requests" % (len(answers), len(lines)))
        return answers

    canonical, legacy = (line.split() for line in ask(["names", "legacy"]))
    zones = {n: Zone(n) for n in sorted(canonical + legacy)}
    requests, wants = [], []

    # Offsets: every listed zone around each change of 2024 to 2046 (the last
    # years of the zone files' lists and the years after), and at random
    # instants from 1970 to the year 3000.
    changes = {}
    for name, zone in zones.items():
        changes[name] = zone.transitions(utc_of(2024), utc_of(2047))
        instants = [t + d for t in changes[name] for d in (-1, 0)]
        instants += [rng.randint(0, utc_of(2100)) for _ in range(6)] + [rng.randint(utc_of(2100), utc_of(3000))]
        for t in instants:
            requests.append("offset\t%s\t%d" % (name, t))
            wants.append(str(zone.offset(t)))
    offset_count = len(requests)

    # Cron: random expressions in random zones, most instants within a day
    # and a half of a change of the clocks.
    changing = [n for n in sorted(zones) if changes[n]]
    for _ in range(args.crons):
        name = rng.choice(changing) if rng.random() < 0.85 else rng.choice(sorted(zones))
        zone = zones[name]
        expr = cron_expression(rng)
        if changes[name] and rng.random() < 0.75:
            at = rng.choice(changes[name]) + rng.randint(-36 * 3600, 36 * 3600)
            if rng.random() < 0.5:
                at -= at % 60
        else:
            at = rng.randint(utc_of(2024), utc_of(2046))
        c = cron_parse(expr)
        requests.append("cron\t%s\t%s\t%d" % (expr, name, at))
        if c is None:
            wants.append("refused")
            continue
        nxt, prv = cron_next(c, zone, at), cron_prev(c, zone, at)
        wants.append("%s %s" % ("-" if nxt is None else nxt, "-" if prv is None else prv))
    cron_count = len(requests) - offset_count

    # Maintenance windows: random rules in zones a user may write.
    writable = sorted(canonical) + ["UTC", "GMT"]
    skipped = 0
    windows = 0
    while windows < args.windows:
        w = Window(rng, writable)
        if not hourly_start_fits(w):
            continue
        want = w.answer()
        if want is None:
            skipped += 1
            continue
        requests.append(w.request())
        wants.append(want)
        windows += 1

    answers = ask(requests)
    bad = [(q, w, a) for q, w, a in zip(requests, wants, answers) if w != a]
    print("%d offsets, %d cron look-ups, %d windows (%d rules the reference could not finish skipped): %d disagree"
          % (offset_count, cron_count, windows, skipped, len(bad)))
    for q, w, a in bad[:args.show]:
        print("request: %s\n   want: %s\n    got: %s" % (q.replace("\t", " | "), w, a))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
