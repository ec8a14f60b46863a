"""calendar-events on the simulated platform: the argument table, access
states and the request with its time-out, the listing window, details."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import run_sim  # noqa: E402

START = 1798761600000  # the simulated wall clock: 2027-01-01T00:00:00Z
MIN = 60000
USAGE = b"usage: vesko-helper calendar-events [--request|--attendees|--details <id>]\n"


def event(id, start_min, minutes=30, **extra):
    e = {"id": id, "title": id, "startAt": START + start_min * MIN,
         "endAt": START + (start_min + minutes) * MIN}
    e.update(extra)
    return e


def world(events=(), **calendar):
    section = {"events": list(events)}
    section.update(calendar)
    return {"calendar": section}


class Arguments(unittest.TestCase):
    def test_argument_table(self):
        cases = [
            ([], 0), (["--request"], 0), (["--attendees"], 0), (["--details", "x"], 0),
            (["--request", "--attendees"], 2), (["--attendees", "--request"], 2),
            (["--details"], 2), (["--details", "a", "b"], 2), (["--bogus"], 2),
            (["--request", "--request"], 2), (["x", "--details"], 2), ([""], 2),
        ]
        for args, code in cases:
            r = run_sim(["calendar-events", *args], world=world([event("a", 60)]))
            self.assertEqual(r.returncode, code, args)
            if code == 2:
                self.assertEqual(r.stderr, USAGE, args)
                self.assertEqual(r.stdout, b"", args)
                self.assertEqual(r.ops("calendar"), [], args)
            else:
                [line] = r.lines()
                self.assertEqual(line["kind"], "calendar-event-details" if args[:1] == ["--details"]
                                 else "calendar-events", args)

    def test_details_never_lists(self):
        r = run_sim(["calendar-events", "--details", "--attendees"], world=world([event("a", 60)]))
        self.assertEqual(r.lines(), [{"v": 1, "kind": "calendar-event-details", "event": None}])
        self.assertEqual([e["op"] for e in r.ops("calendar")], ["event-with-identifier"])


class Access(unittest.TestCase):
    def listing(self, args, **calendar):
        r = run_sim(["calendar-events", *args], world=world([event("a", 60)], **calendar))
        self.assertEqual(r.returncode, 0, r.stderr)
        [line] = r.lines()
        return line, [e["op"] for e in r.ops("calendar")]

    def test_labels_without_request(self):
        for status, label in [(0, "not-determined"), (1, "restricted"), (2, "denied"),
                              (4, "write-only"), (7, "unavailable"), (-1, "unavailable")]:
            line, ops = self.listing(["--request"] if status else [], authorization=status)
            self.assertEqual(line, {"v": 1, "kind": "calendar-events", "authorization": label,
                                    "events": []}, status)
            self.assertNotIn("request-access", ops)

    def test_request_granted_lists_in_the_same_run(self):
        line, ops = self.listing(["--request"], authorization=0,
                                 request={"granted": True, "status": 3, "afterMs": 2500})
        self.assertEqual(line["authorization"], "authorized")
        self.assertEqual([e["id"] for e in line["events"]], ["a"])
        self.assertEqual(ops, ["request-access", "events-between"])

    def test_request_refused_reads_denied(self):
        line, _ = self.listing(["--request"], authorization=0, request={"granted": False})
        self.assertEqual(line["authorization"], "denied")
        # A refusal whose status moved on reports that status.
        line, _ = self.listing(["--request"], authorization=0,
                               request={"granted": False, "status": 1})
        self.assertEqual(line["authorization"], "restricted")

    def test_request_that_never_completes_times_out_after_30_seconds(self):
        r = run_sim(["calendar-events", "--request"],
                    world=world([event("a", 60)], authorization=0, request={"never": True}))
        self.assertEqual(r.returncode, 4)
        self.assertEqual(r.stderr, b"calendar permission request timed out\n")
        self.assertEqual(r.stdout, b"")
        [exit_entry] = [e for e in r.journal if e["op"] == "exit"]
        self.assertEqual(exit_entry["atMs"], 30000)

    def test_late_answer_just_before_the_time_out(self):
        line, _ = self.listing(["--request"], authorization=0,
                               request={"granted": True, "status": 3, "afterMs": 29999})
        self.assertEqual(line["authorization"], "authorized")

    def test_store_that_cannot_answer_lists_nothing(self):
        r = run_sim(["calendar-events"], world=world([event("a", 60)], fail="offline"))
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.lines()[0]["events"], [])


class Window(unittest.TestCase):
    def window(self, zone, now_ms):
        r = run_sim(["calendar-events"], world={"sim": {"wallStartMs": now_ms},
                                                "calendar": {"timeZone": zone}})
        self.assertEqual(r.returncode, 0, r.stderr)
        [q] = [e for e in r.ops("calendar") if e["op"] == "events-between"]
        return q["startMs"], (q["endMs"] - q["startMs"]) // 3600000

    def test_local_days(self):
        # 2027-03-25 11:00 in Berlin: the window holds the 23-hour day of the change.
        self.assertEqual(self.window("Europe/Berlin", 1805968800000), (1805929200000, 191))
        self.assertEqual(self.window("America/New_York", 1825257600000), (1825214400000, 193))
        self.assertEqual(self.window("Asia/Kolkata", START), (START - 19800000, 192))


    def test_a_window_beyond_the_calendar(self):
        # Three hundred million years from now: no local date, so no window.
        r = run_sim(["calendar-events"], world={"sim": {"wallStartMs": 1e19}, "calendar": {}})
        self.assertEqual(r.returncode, 4)
        self.assertEqual(r.stderr, b"calendar date range unavailable\n")
        self.assertEqual(r.stdout, b"")


class Listing(unittest.TestCase):
    def test_records(self):
        events = [
            event("later", 120, url="https://acme.zoom.us/j/1", calendar="work"),
            event("alpha", 60, title="alpha"), event("Zulu", 60, title="Zulu"),
            event("huge", 90, location="x" * 1000000 + " zoom.us/j/9", attendeeCount=10000,
                  title="\u00a0 \u3000"),
        ]
        w = world(events, calendars=[{"id": "work", "title": "Work", "account": "g"}],
                  accounts=[{"id": "g", "title": " Me@Example.com "}])
        r = run_sim(["calendar-events", "--attendees"], world=w)
        self.assertEqual(r.returncode, 0, r.stderr)
        [line] = r.lines()
        self.assertEqual([e["id"] for e in line["events"]], ["Zulu", "alpha", "huge", "later"])
        huge = line["events"][2]
        self.assertEqual(huge["title"], "Untitled meeting")
        self.assertEqual(huge["joinUrl"], "zoom.us/j/9")
        self.assertEqual(huge["platform"], "zoom")
        self.assertEqual(len(huge["attendees"]), 20)
        self.assertEqual(len(huge["attendeePeople"]), 40)
        later = line["events"][3]
        self.assertEqual(later, {"id": "later", "title": "later", "startAt": START + 120 * MIN,
                                 "endAt": START + 150 * MIN, "accepted": True, "platform": "zoom",
                                 "joinUrl": "https://acme.zoom.us/j/1",
                                 "accountEmail": "me@example.com", "attendees": [],
                                 "attendeePeople": []})


class Details(unittest.TestCase):
    def details(self, id, **calendar):
        r = run_sim(["calendar-events", "--details", id], world=world(**calendar))
        self.assertEqual(r.returncode, 0, r.stderr)
        [line] = r.lines()
        self.assertEqual(line["kind"], "calendar-event-details")
        return line["event"], r.ops("calendar")

    def test_without_access_nothing_is_asked(self):
        for status in (0, 1, 2, 4, 9):
            ev, ops = self.details("a", events=[event("a", 60)], authorization=status,
                                   request={"granted": True, "status": 3})
            self.assertIsNone(ev, status)
            self.assertEqual(ops, [], status)

    def test_identifier_of_300_characters(self):
        long_id = "k" * 300
        ev, ops = self.details(long_id, events=[event("k" * 256, 60), event(long_id, 90,
                                                                           notes="\n \n")])
        self.assertEqual(ops[0]["identifier"], long_id)
        self.assertEqual(ev, {"id": "k" * 256, "attendees": []})

    def test_unknown_identifier(self):
        ev, _ = self.details("nope", events=[event("a", 60)])
        self.assertIsNone(ev)

    def test_record(self):
        me = {"name": "Me", "url": "mailto:me@example.com", "status": 2, "me": True}
        ev, _ = self.details("a", events=[event(
            "a", 60, url="https://calendar.example.com/e/1", location="  Room 4\n",
            notes="Agenda\n", timeZone="Europe/Berlin", organizer=me,
            attendees=[me, {"url": "mailto:b%40x@example.com", "status": 5}])])
        self.assertEqual(ev, {
            "id": "a", "location": "Room 4", "url": "https://calendar.example.com/e/1",
            "notes": "Agenda",
            "organizer": {"name": "Me", "email": "me@example.com", "status": "accepted",
                          "isMe": True},
            "attendees": [{"name": "Me", "email": "me@example.com", "status": "accepted",
                           "isMe": True}, {"email": "b@x@example.com"}],
            "timeZone": "Europe/Berlin"})


if __name__ == "__main__":
    unittest.main()
