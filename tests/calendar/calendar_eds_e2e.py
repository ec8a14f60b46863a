"""calendar-events against a private Evolution Data Server whose local
calendar holds fixture events around the current time."""
import datetime as dt
import hashlib
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import services  # noqa: E402
from vesko_test import run  # noqa: E402

ME = "me@example.com"
IDENTITY = """[Data Source]
DisplayName=Me
Enabled=true
Parent=

[Mail Identity]
Address=%s
Name=Me
""" % ME

BERLIN = """BEGIN:VTIMEZONE
TZID:Europe/Berlin
BEGIN:STANDARD
DTSTART:19701025T030000
RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
END:STANDARD
BEGIN:DAYLIGHT
DTSTART:19700329T020000
RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
END:DAYLIGHT
END:VTIMEZONE
"""


def utc(t):
    return t.strftime("%Y%m%dT%H%M%SZ")


def ms(t):
    return int(t.timestamp()) * 1000


def me(partstat):
    return "ATTENDEE;CN=Me;PARTSTAT=%s:mailto:%s" % (partstat, ME.upper())


class Fixture:
    """The events, and what the listing must make of them."""

    def __init__(self):
        now = dt.datetime.now(dt.timezone.utc).replace(second=0, microsecond=0)
        self.now = now
        self.vevents = []
        self.expected = []  # (startAt, title) of every event the listing keeps
        h = dt.timedelta(hours=1)
        m = dt.timedelta(minutes=1)
        self.add("timed", now + 2 * h, now + 2 * h + 30 * m, "Planning", expect=True,
                 extra=["URL:https://Acme.zoom.us/j/123?pwd=x", me("ACCEPTED"),
                        "ATTENDEE;CN=Bob;PARTSTAT=NEEDS-ACTION:mailto:bob@example.com",
                        "ATTENDEE;CN=Room 4;CUTYPE=ROOM;PARTSTAT=ACCEPTED:mailto:room4@example.com",
                        "ORGANIZER;CN=Bob:mailto:bob@example.com",
                        "DESCRIPTION:Agenda\\n\\nNotes", "LOCATION:Room 4"],
                 in_berlin=True)
        day = (now + dt.timedelta(days=1)).date()
        self.vevents.append("BEGIN:VEVENT\nUID:all-day\nDTSTART;VALUE=DATE:%s\n"
                            "DTEND;VALUE=DATE:%s\nSUMMARY:Holiday\nEND:VEVENT\n"
                            % (day.strftime("%Y%m%d"), (day + dt.timedelta(days=1)).strftime("%Y%m%d")))
        self.add("cancelled", now + 3 * h, now + 4 * h, "Cancelled", extra=["STATUS:CANCELLED"])
        self.add("declined", now + 3 * h, now + 4 * h, "Declined", extra=[me("DECLINED")])
        self.add("tentative", now + 3 * h, now + 4 * h, "Tentative", expect=True,
                 extra=[me("TENTATIVE"), "LOCATION:Huddle: https://app.slack.com/huddle/T1"])
        self.add("ended", now - h, now - m, "Ended")
        self.add("in-progress", now - h, now + 10 * m, "In progress", expect=True)
        # Bytes that are not UTF-8 reach the listing as U+FFFD.
        self.add("bad-bytes", now + 4 * h, now + 5 * h, "Caf\udce9 \udcff", expect=True)
        # UIDs that an identifier cannot hold as they are: each must still find
        # its event.
        self.odd_uids = {"Odd UID bytes": "caf\udce9-\udcff-uid",
                         "Odd UID long": "long-" + "x" * 300,
                         "Odd UID long bytes": "long-\udcff-" + "y" * 300}
        for k, (title, uid) in enumerate(sorted(self.odd_uids.items())):
            self.add(uid, now + 6 * h + k * m, now + 7 * h, title, expect=True)
        self.add("zulu", now + 5 * h, now + 6 * h, "Zulu", expect=True)
        # Text beyond ASCII in a URL and an address, as calendars write them.
        self.add("iri", now + 4 * h, now + 5 * h, "Caf\u00e9", expect=True,
                 extra=["URL:https://zoom.us/j/1?n=Caf\u00e9",
                        "ATTENDEE;CN=Zo\u00eb:mailto:zo\u00eb@example.com"])
        self.add("alpha", now + 5 * h, now + 6 * h, "alpha", expect=True)
        # A daily series of five: the second moved, the third cancelled by
        # EXDATE, the fourth cancelled by an exception.
        first = now + dt.timedelta(days=1)
        occ = [first + dt.timedelta(days=i) for i in range(5)]
        self.vevents.append(
            "BEGIN:VEVENT\nUID:daily\nDTSTART:%s\nDTEND:%s\nRRULE:FREQ=DAILY;COUNT=5\n"
            "EXDATE:%s\nSUMMARY:Daily\nLOCATION:meet.google.com/abc-defg-hij\nEND:VEVENT\n"
            % (utc(occ[0]), utc(occ[0] + 15 * m), utc(occ[2])))
        moved = occ[1] + 3 * h
        self.vevents.append("BEGIN:VEVENT\nUID:daily\nRECURRENCE-ID:%s\nDTSTART:%s\nDTEND:%s\n"
                            "SUMMARY:Daily (moved)\nEND:VEVENT\n"
                            % (utc(occ[1]), utc(moved), utc(moved + 15 * m)))
        self.vevents.append("BEGIN:VEVENT\nUID:daily\nRECURRENCE-ID:%s\nDTSTART:%s\nDTEND:%s\n"
                            "SUMMARY:Daily\nSTATUS:CANCELLED\nEND:VEVENT\n"
                            % (utc(occ[3]), utc(occ[3]), utc(occ[3] + 15 * m)))
        self.expected += [(ms(occ[0]), "Daily"), (ms(moved), "Daily (moved)"),
                          (ms(occ[4]), "Daily")]
        # A series in Berlin time whose exceptions name their occurrence in
        # Berlin time and in UTC.
        b0 = (now + dt.timedelta(days=1)).replace(hour=9)
        b = [b0 + dt.timedelta(days=i) for i in range(3)]
        self.vevents.append(
            "BEGIN:VEVENT\nUID:berlin\nDTSTART%s\nDTEND%s\nRRULE:FREQ=DAILY;COUNT=3\n"
            "SUMMARY:Berlin\nEND:VEVENT\n" % (berlin(b[0]), berlin(b[0] + 15 * m)))
        self.vevents.append(
            "BEGIN:VEVENT\nUID:berlin\nRECURRENCE-ID%s\nDTSTART%s\nDTEND%s\n"
            "SUMMARY:Berlin (moved)\nEND:VEVENT\n"
            % (berlin(b[1]), berlin(b[1] + 6 * h), berlin(b[1] + 6 * h + 15 * m)))
        self.vevents.append(
            "BEGIN:VEVENT\nUID:berlin\nRECURRENCE-ID:%s\nDTSTART:%s\nDTEND:%s\n"
            "SUMMARY:Berlin (renamed)\nEND:VEVENT\n" % (utc(b[2]), utc(b[2]), utc(b[2] + 15 * m)))
        self.expected += [(ms(b[0]), "Berlin"), (ms(b[1] + 6 * h), "Berlin (moved)"),
                          (ms(b[2]), "Berlin (renamed)")]
        # After the last occurrence of the series above, so that the cut to 60
        # drops fillers only, whatever the time of day.
        for i in range(70):
            t = now + dt.timedelta(days=6) + i * 5 * m
            self.add("filler-%02d" % i, t, t + 5 * m, "Filler %02d" % i, expect=True)
        # A rule without an end: its occurrences in the window.
        first = now - dt.timedelta(days=10) + 20 * m
        self.vevents.append("BEGIN:VEVENT\nUID:forever\nDTSTART:%s\nDTEND:%s\nRRULE:FREQ=DAILY\n"
                            "SUMMARY:Forever\nEND:VEVENT\n" % (utc(first), utc(first + 10 * m)))
        window_end = now.replace(hour=0, minute=0) + dt.timedelta(days=8)
        self.expected += [(ms(t), "Forever") for t in
                          (now + 20 * m + dt.timedelta(days=k) for k in range(8)) if t < window_end]
        self.expected.sort(key=lambda e: (e[0], e[1]))

    def add(self, uid, start, end, title, expect=False, extra=(), in_berlin=False):
        fmt = berlin if in_berlin else (lambda t: ":" + utc(t))  # noqa: E731
        self.vevents.append("BEGIN:VEVENT\nUID:%s\nDTSTART%s\nDTEND%s\nSUMMARY:%s\n%sEND:VEVENT\n"
                            % (uid, fmt(start), fmt(end), title,
                               "".join(l + "\n" for l in extra)))
        if expect:
            self.expected.append((ms(start), title))

    def ics(self):
        return ("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//vesko tests//EN\n" + BERLIN
                + "".join(self.vevents) + "END:VCALENDAR\n").replace("\n", "\r\n").encode(
                    "utf-8", "surrogateescape")


def berlin(t):
    """t as a DTSTART value in Berlin time."""
    offset = dt.timedelta(hours=2 if _dst(t) else 1)
    return ";TZID=Europe/Berlin:" + t.astimezone(dt.timezone(offset)).strftime("%Y%m%dT%H%M%S")


def _dst(t):
    """Whether Berlin keeps summer time at t (last Sunday of March to last of October)."""
    def last_sunday(month):
        d = dt.datetime(t.year, month, 31 if month in (3, 10) else 30, 1, tzinfo=dt.timezone.utc)
        return d - dt.timedelta(days=(d.weekday() + 1) % 7)
    return last_sunday(3) <= t < last_sunday(10)


class EDS(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixture = Fixture()
        cls.bus = services.SessionBus(activation=False)
        cls.eds = services.EvolutionDataServer(cls.bus, cls.fixture.ics(), {"me": IDENTITY})
        cls.env = dict(cls.eds.env, TZ="UTC")

    @classmethod
    def tearDownClass(cls):
        cls.eds.stop()
        cls.bus.stop()

    def helper(self, *args):
        r = run(["calendar-events", *args], env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        [line] = r.stdout.decode().splitlines()
        return json.loads(line)

    def test_listing(self):
        out = self.helper("--attendees")
        self.assertEqual(out["authorization"], "authorized")
        events = out["events"]
        got = [(e["startAt"], e["title"]) for e in events]
        expected = [(t, title.encode("utf-8", "surrogateescape").decode("utf-8", "replace"))
                    for t, title in self.fixture.expected[:60]]
        self.assertEqual(got, expected)
        by_title = {e["title"]: e for e in events}
        timed = by_title["Planning"]
        self.assertEqual(timed["joinUrl"], "https://Acme.zoom.us/j/123?pwd=x")
        self.assertEqual(timed["platform"], "zoom")
        self.assertTrue(timed["accepted"])
        self.assertEqual(timed["attendees"], ["Bob", "Room 4"])
        self.assertEqual(timed["attendeePeople"], [
            {"name": "Bob", "email": "bob@example.com", "kind": "person"},
            {"name": "Room 4", "email": "room4@example.com", "kind": "resource"}])
        self.assertEqual(timed["endAt"] - timed["startAt"], 30 * 60000)
        tentative = by_title["Tentative"]
        self.assertFalse(tentative["accepted"])
        self.assertEqual(tentative["platform"], "slack")
        self.assertNotIn("joinUrl", tentative)
        iri = by_title["Caf\u00e9"]
        self.assertEqual(iri["joinUrl"], "https://zoom.us/j/1?n=Caf%C3%A9")
        self.assertEqual(iri["attendeePeople"], [
            {"name": "Zo\u00eb", "email": "zo%C3%AB@example.com",
             "kind": "person"}])
        daily = by_title["Daily"]
        self.assertEqual(daily["joinUrl"], "meet.google.com/abc-defg-hij")
        self.assertNotIn("accountEmail", daily)  # "On This Computer" / "Personal"

    def test_details(self):
        events = self.helper()["events"]
        all_ids = [e["id"] for e in events]
        self.assertEqual(len(set(all_ids)), len(all_ids))
        self.assertTrue(all(len(i) <= 256 for i in all_ids))
        ids = {e["title"]: e["id"] for e in events}
        d = self.helper("--details", ids["Planning"])["event"]
        self.assertEqual(d, {
            "id": ids["Planning"], "location": "Room 4",
            "url": "https://Acme.zoom.us/j/123?pwd=x", "notes": "Agenda\n\nNotes",
            "organizer": {"name": "Bob", "email": "bob@example.com"},
            "attendees": [
                {"name": "Me", "email": ME.upper(), "status": "accepted", "isMe": True},
                {"name": "Bob", "email": "bob@example.com", "status": "pending"},
                {"name": "Room 4", "email": "room4@example.com", "status": "accepted"}],
            "timeZone": "Europe/Berlin"})
        d = self.helper("--details", ids["Caf\u00e9"])["event"]
        self.assertEqual(d["url"], "https://zoom.us/j/1?n=Caf%C3%A9")
        self.assertEqual(d["attendees"], [{"name": "Zo\u00eb", "email": "zo\u00eb@example.com",
                                           "status": "pending"}])
        # Identifiers hold across processes, occurrences included.
        self.assertEqual(self.helper()["events"], events)
        self.assertEqual(self.helper("--details", ids["Berlin (moved)"])["event"]["timeZone"],
                         "Europe/Berlin")
        self.assertIsNotNone(self.helper("--details", ids["Berlin (renamed)"])["event"])
        moved = self.helper("--details", ids["Daily (moved)"])["event"]
        self.assertEqual(moved["timeZone"], "UTC")
        self.assertEqual(moved["id"], ids["Daily (moved)"])
        for missing in ["system-calendar/19990101T000000Z/daily", "no-such/x/y", "x", ""]:
            self.assertIsNone(self.helper("--details", missing)["event"], missing)

    def test_identifiers_that_cannot_hold_the_uid(self):
        listed = {e["title"]: e["id"] for e in self.helper()["events"]}
        for title, uid in self.fixture.odd_uids.items():
            with self.subTest(title):
                # The store hands bytes that are not UTF-8 out as U+FFFD; the
                # digest is that of the UID as it reaches a client.
                seen = uid.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
                digest = "system-calendar//#" + hashlib.sha256(seen.encode()).hexdigest()
                listed_id = listed[title]
                self.assertLessEqual(len(listed_id), 256)
                for asked in {listed_id, digest}:
                    d = self.helper("--details", asked)["event"]
                    self.assertIsNotNone(d, asked)
                    self.assertEqual(d["id"], asked)

    def test_no_store_on_the_session(self):
        with services.SessionBus(activation=False) as bus:
            r = run(["calendar-events", "--request"], env=bus.env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(json.loads(r.stdout), {"v": 1, "kind": "calendar-events",
                                                    "authorization": "unavailable", "events": []})
            r = run(["calendar-events", "--details", "system-calendar//x"], env=bus.env)
            self.assertEqual(json.loads(r.stdout)["event"], None)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class RuleWithoutEnd(unittest.TestCase):
    """An invitation that repeats every second, for ever, among meetings: the
    store must not be asked to make its occurrences."""

    @classmethod
    def setUpClass(cls):
        now = dt.datetime.now(dt.timezone.utc).replace(second=0, microsecond=0)
        m = dt.timedelta(minutes=1)
        cls.meetings = [(now - 5 * m, "In progress"), (now + 10 * m, "Standup"),
                        (now + 40 * m, "Review")]
        cls.every_second = now + 60 * m
        vevents = ["BEGIN:VEVENT\nUID:m%d\nDTSTART:%s\nDTEND:%s\nSUMMARY:%s\nEND:VEVENT\n"
                   % (k, utc(t), utc(t + 15 * m), title)
                   for k, (t, title) in enumerate(cls.meetings)]
        vevents.append("BEGIN:VEVENT\nUID:every-second\nDTSTART:%s\nDTEND:%s\n"
                       "RRULE:FREQ=SECONDLY\nSUMMARY:Every second\nEND:VEVENT\n"
                       % (utc(cls.every_second), utc(cls.every_second)))
        ics = ("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//vesko tests//EN\n" + "".join(vevents)
               + "END:VCALENDAR\n").replace("\n", "\r\n")
        cls.bus = services.SessionBus(activation=False)
        cls.eds = services.EvolutionDataServer(cls.bus, ics)
        cls.env = dict(cls.eds.env, TZ="UTC")

    @classmethod
    def tearDownClass(cls):
        cls.eds.stop()
        cls.bus.stop()

    def helper(self, *args):
        r = run(["calendar-events", *args], env=self.env, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        return json.loads(r.stdout)

    def test_meetings_and_the_first_occurrences_are_listed(self):
        events = self.helper()["events"]
        rest = 60 - len(self.meetings)
        self.assertEqual(
            [(e["startAt"], e["title"]) for e in events],
            [(ms(t), title) for t, title in self.meetings]
            + [(ms(self.every_second) + 1000 * k, "Every second") for k in range(rest)])
        d = self.helper("--details", events[-1]["id"])["event"]
        self.assertEqual(d["id"], events[-1]["id"])
        # The store is idle once the helper has gone.
        factory = self.eds.procs[-1].pid
        before = cpu_seconds(factory)
        time.sleep(2)
        self.assertLess(cpu_seconds(factory) - before, 0.2)


if __name__ == "__main__":
    unittest.main()
