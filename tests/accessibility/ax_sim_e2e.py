"""ax-read, ax-active-speaker and permissions on the simulated platform:
usage, the focus lookup, the text limits, the probe's wake-up and the
bounds of the speaker scan."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import run_sim  # noqa: E402

PID = 300
READ_USAGE = b"usage: vesko-helper ax-read --pid <pid> [--selected | --probe]\n"
SPEAKER_USAGE = b"usage: vesko-helper ax-active-speaker --pid <pid>\n"


def world(app=None, system=None, trusted=True, **extra):
    ax = {"trusted": trusted, "applications": {str(PID): app or {}}}
    if system is not None:
        ax["systemWide"] = system
    ax.update(extra)
    return {"accessibility": ax}


def field(value="hello", **attributes):
    return {"attributes": {"AXValue": value, "AXRole": "AXTextField", **attributes},
            "settable": {"AXValue": True}}


class Usage(unittest.TestCase):
    def test_usage_lines(self):
        cases = [
            ("ax-read", [], READ_USAGE), ("ax-read", ["--pid"], READ_USAGE),
            ("ax-read", ["--pid", "0"], READ_USAGE), ("ax-read", ["--pid", "-5"], READ_USAGE),
            ("ax-read", ["--pid", "42x"], READ_USAGE), ("ax-read", ["--pid", " 42"], READ_USAGE),
            ("ax-read", ["--pid", "2147483648"], READ_USAGE),
            ("ax-read", ["--selected", "--pid", "42"], READ_USAGE),
            ("ax-read", ["--pid", "42", "--value"], READ_USAGE),
            ("ax-read", ["--pid", "42", "--probe", "--selected"], READ_USAGE),
            ("ax-active-speaker", [], SPEAKER_USAGE),
            ("ax-active-speaker", ["--pid", "0"], SPEAKER_USAGE),
            ("ax-active-speaker", ["--pid", "42", "--probe"], SPEAKER_USAGE),
            ("ax-active-speaker", ["-p", "42"], SPEAKER_USAGE),
        ]
        for command, args, usage in cases:
            with self.subTest(command=command, args=args):
                r = run_sim([command, *args], world=world(field()))
                self.assertEqual((r.returncode, r.stdout, r.stderr), (2, b"", usage))

    def test_plus_sign_pid(self):
        r = run_sim(["ax-read", "--pid", "+300"], world=world({"focused": field("x")}))
        self.assertEqual(r.lines(), [{"v": 1, "kind": "ax-read", "value": "x"}])

    def test_untrusted(self):
        for args in (["ax-read", "--pid", "300"], ["ax-read", "--pid", "300", "--probe"],
                     ["ax-active-speaker", "--pid", "300"]):
            with self.subTest(args=args):
                r = run_sim(args, world=world({"focused": field()}, trusted=False))
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (3, b"", b"Accessibility unavailable\n"))


class FocusedText(unittest.TestCase):
    def read(self, app=None, system=None, mode=()):
        return run_sim(["ax-read", "--pid", str(PID), *mode], world=world(app, system))

    def test_values(self):
        cases = [
            ("text", field("hello wörld"), (), 0, "hello wörld"),
            ("empty", field(""), (), 0, ""),
            ("selection", field("hello", AXSelectedText="ell"), ("--selected",), 0, "ell"),
            ("invalid UTF-8", field({"hex": "61ff62"}), (), 0, "a\ufffdb"),
            ("a number", field(42), (), 4, b"focused text unavailable\n"),
            ("null", field(None), (), 4, b"focused text unavailable\n"),
            ("a failed read", field({"fail": "cannot-complete"}), (), 4,
             b"focused text unavailable\n"),
            ("a read that never answers", field({"hangs": True}), (), 4,
             b"focused text unavailable\n"),
            ("no selection attribute", field("x"), ("--selected",), 4,
             b"focused text unavailable\n"),
        ]
        for name, focused, mode, code, expected in cases:
            with self.subTest(name):
                r = self.read({"focused": focused}, mode=mode)
                self.assertEqual(r.returncode, code, r.stderr)
                if code:
                    self.assertEqual((r.stdout, r.stderr), (b"", expected))
                else:
                    self.assertEqual(r.lines(), [{"v": 1, "kind": "ax-read", "value": expected}])

    def test_the_exact_limit(self):
        r = self.read({"focused": field({"repeat": "ab", "times": 262144})})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.lines()[0]["value"].encode()), 524288)
        # One byte more: refused, counted in UTF-8 bytes.
        r = self.read({"focused": field({"repeat": "ab", "times": 262144}) | {
            "attributes": {"AXValue": {"hex": "61" * 524289}}}})
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (5, b"", b"focused text exceeds limit\n"))
        r = self.read({"focused": field("") | {
            "attributes": {"AXValue": {"repeat": "\u00e9", "times": 262144}}}})
        self.assertEqual(r.returncode, 0)
        r = self.read({"focused": field("") | {
            "attributes": {"AXValue": {"hex": "c3a9" * 262144 + "61"}}}})
        self.assertEqual((r.returncode, r.stderr), (5, b"focused text exceeds limit\n"))

    def test_focus_lookup(self):
        own = {"pid": PID, **field("system's")}
        other = {"pid": 301, **field("other")}
        cases = [
            ("the application's element wins", {"focused": field("app's")}, {"focused": own},
             "app's"),
            ("the system-wide element of the process", {}, {"focused": own}, "system's"),
            ("another process's focus is none", {}, {"focused": other}, None),
            ("an owner that cannot be read is none", {}, {"focused": {"pid": None, **field()}},
             None),
            ("a focus that is not an element", {"focused": "text"}, {"focused": 7}, None),
            ("nothing focused", {}, {}, None),
        ]
        for name, app, system, expected in cases:
            with self.subTest(name):
                r = self.read(app, system)
                if expected is None:
                    self.assertEqual((r.returncode, r.stderr),
                                     (4, b"focused element unavailable\n"))
                else:
                    self.assertEqual(r.lines()[0]["value"], expected)

    def test_read_modes_never_wake_the_target(self):
        r = self.read({"wake": {"afterMs": 0, "focused": field()}})
        self.assertEqual(r.returncode, 4)
        self.assertFalse([e for e in r.journal if e["op"] == "set-attribute"])


class Probe(unittest.TestCase):
    def probe(self, app, system=None):
        r = run_sim(["ax-read", "--pid", str(PID), "--probe"], world=world(app, system))
        self.assertEqual(r.returncode, 0, r.stderr)
        [line] = r.lines()
        self.assertEqual(line["kind"], "ax-probe")
        return line["result"], r

    def test_editability(self):
        def element(role, settable):
            e = {"attributes": {"AXRole": role}}
            if settable is not None:
                e["settable"] = {"AXValue": settable}
            return e
        cases = [
            ("settable value", element("AXButton", True), "editable"),
            ("settable test says no", element("AXTextField", False), "none"),
            ("combo box by role", element("AXComboBox", {"fail": "failure"}), "editable"),
            ("text area by role", element("AXTextArea", {"fail": "cannot-complete"}), "editable"),
            ("search field by role", element("AXSearchField", {"fail": "failure"}), "editable"),
            ("button by role", element("AXButton", {"fail": "failure"}), "none"),
            ("role not text", element(7, {"fail": "failure"}), "none"),
            ("nothing settable", element("AXTextField", None), "none"),
        ]
        for name, focused, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.probe({"focused": focused})[0], expected)

    def test_wake_up_then_attempts(self):
        # Focus appears 250 ms after the wake-up: found on the third attempt.
        result, r = self.probe({"wake": {"afterMs": 250, "focused": field()}})
        self.assertEqual(result, "editable")
        sets = [(e["attribute"], e["atMs"]) for e in r.journal if e["op"] == "set-attribute"]
        self.assertEqual(sets, [("AXManualAccessibility", 0), ("AXEnhancedUserInterface", 0)])
        self.assertEqual(r.journal[-1]["atMs"], 300)

    def test_five_attempts_then_none(self):
        result, r = self.probe({"wake": {"afterMs": 600, "focused": field()}})
        self.assertEqual(result, "none")
        self.assertEqual(r.journal[-1]["atMs"], 500)

    def test_found_at_once_needs_no_wake_up(self):
        result, r = self.probe({"focused": field()})
        self.assertEqual(result, "editable")
        self.assertFalse([e for e in r.journal if e["op"] == "set-attribute"])


def label(text, attribute="AXDescription", **extra):
    return {"attributes": {attribute: text}, **extra}


def group(*children, **extra):
    return {"children": list(children), **extra}


def chain(depth, leaf):
    """leaf nested so that it sits at the given depth below the window."""
    node = leaf
    for _ in range(depth - 1):
        node = group(node)
    return node


class ActiveSpeaker(unittest.TestCase):
    def scan(self, window, app_extra=None):
        app = {"focusedWindow": window, **(app_extra or {})}
        r = run_sim(["ax-active-speaker", "--pid", str(PID)], world=world(app), timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        [line] = r.lines()
        self.assertEqual((line["v"], line["kind"]), (1, "ax-active-speaker"))
        return {k: v for k, v in line.items() if k not in ("v", "kind")}, r

    def test_names(self):
        jane = label("Jane Doe is speaking")
        cases = [
            ("one name", group(group(jane)), {"result": "speaker", "name": "Jane Doe"}),
            ("from the title too", group(label("Active speaker: Jane Doe", "AXTitle")),
             {"result": "speaker", "name": "Jane Doe"}),
            ("same name twice", group(jane, group(label("Talking - Jane Doe", "AXTitle"))),
             {"result": "speaker", "name": "Jane Doe"}),
            ("no name", group(label("Mute"), label("Guest 2 is speaking")),
             {"result": "none", "scanned": 3}),
            # The scan stops at the second name.
            ("two names", group(jane, label("Bob Roe is speaking"), label("x"), label("y")),
             {"result": "none", "scanned": 3}),
            ("a hidden subtree", group(jane, group(label("Bob Roe is speaking"),
                                                   attributes={"AXHidden": True})),
             {"result": "speaker", "name": "Jane Doe"}),
            ("hidden must be a Boolean", group(group(label("Bob Roe is speaking"),
                                                     attributes={"AXHidden": 1})),
             {"result": "speaker", "name": "Bob Roe"}),
            ("labels that are not text", group(label(7), label(None)),
             {"result": "none", "scanned": 3}),
        ]
        for name, window, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.scan(window)[0], expected)

    def test_one_person_in_two_spellings(self):
        composed, decomposed = "Jos\u00e9 Ruiz is speaking", "JOSE\u0301 RUIZ is talking"
        got, _ = self.scan(group(label(composed), label(decomposed)))
        self.assertEqual(got, {"result": "speaker", "name": "JOSE\u0301 RUIZ"})
        got, _ = self.scan(group(label(decomposed), label(composed)))
        self.assertEqual(got, {"result": "speaker", "name": "Jos\u00e9 Ruiz"})

    def test_hidden_root_counts_but_is_not_expanded(self):
        got, _ = self.scan(group(group(*[label("x")] * 5, attributes={"AXHidden": True})))
        self.assertEqual(got, {"result": "none", "scanned": 2})

    def test_no_window(self):
        for name, app in [("none", {}), ("not an element", {"focusedWindow": "Meeting"}),
                          ("a failed read", {"focusedWindow": {"fail": "cannot-complete"}}),
                          ("an application that never answers",
                           {"hang": True, "focusedWindow": group()})]:
            with self.subTest(name):
                r = run_sim(["ax-active-speaker", "--pid", str(PID)], world=world(app))
                self.assertEqual(r.lines(), [{"v": 1, "kind": "ax-active-speaker",
                                              "result": "none", "scanned": 0}])

    def test_element_count_bound(self):
        jane = label("Jane Doe is speaking")
        # 1 window + 8 groups + 3990 leaves = 3999 entries: complete.
        def window(leaves):
            groups, left = [], leaves
            while left:
                n = min(left, 499)
                groups.append(group(*([label("x")] * n)))
                left -= n
            return group(jane, *groups)
        got, _ = self.scan(window(3998 - 9))
        self.assertEqual(got, {"result": "speaker", "name": "Jane Doe"})
        got, _ = self.scan(window(3999 - 9))
        self.assertEqual(got, {"result": "bounded", "scanned": 4000})

    def test_children_and_depth_bounds(self):
        jane = label("Jane Doe is speaking")
        cases = [
            ("500 children", group(jane, group(*[label("x")] * 500)), "speaker"),
            ("501 children", group(jane, group(*[label("x")] * 501)), "bounded"),
            ("a million children", group(jane, {"children": {"count": 1000000,
                                                             "template": label("x")}}),
             "bounded"),
            ("depth 14 without children", group(jane, chain(14, label("x"))), "speaker"),
            ("depth 14 with a child", group(jane, chain(14, group(label("x")))), "bounded"),
            # A name found under a bound is still not an answer.
            ("depth 13 label, depth 14 child",
             group(chain(13, group(jane, group(label("x"))))), "bounded"),
        ]
        for name, window, expected in cases:
            with self.subTest(name):
                got, _ = self.scan(window)
                self.assertEqual(got["result"], expected, got)

    def test_second_name_after_a_bound(self):
        got, _ = self.scan(group(group(*[label("x")] * 501), label("Jane Doe is speaking"),
                                 label("Bob Roe is speaking")))
        self.assertEqual(got, {"result": "bounded", "scanned": 4})

    def test_cycles_end_at_the_element_bound(self):
        window = {"id": "w", "children": [label("Jane Doe is speaking"), {"ref": "w"},
                                          {"ref": "w"}]}
        got, _ = self.scan(window)
        self.assertEqual(got, {"result": "bounded", "scanned": 4000})

    def test_time_budget(self):
        # 10 ms a read: each entry costs 40 ms, so the budget ends the scan.
        leaves = [label("x")] * 100
        got, r = self.scan(group(*leaves, label("Jane Doe is speaking"), slowMs=10))
        self.assertEqual(got["result"], "bounded")
        self.assertLess(got["scanned"], 30)
        self.assertLessEqual(r.journal[-1]["atMs"], 800)

    def test_slow_and_hanging_elements_are_cut_off(self):
        # Each read waits at most the 50 ms messaging timeout, and the walk
        # goes on without the element's attributes.
        window = group(label("Jane Doe is speaking"), group(label("Bob Roe is speaking"),
                                                            hang=True),
                       label("Bob Roe is speaking", slowMs=60))
        got, r = self.scan(window)
        self.assertEqual(got, {"result": "speaker", "name": "Jane Doe"})
        self.assertEqual(r.journal[-1]["atMs"], 8 * 50)

    def test_elements_gone_mid_walk(self):
        window = group(label("Jane Doe is speaking", slowMs=20),
                       group(label("Bob Roe is speaking"), goneAfterMs=10))
        got, _ = self.scan(window)
        self.assertEqual(got, {"result": "speaker", "name": "Jane Doe"})


class Permissions(unittest.TestCase):
    def report(self, args, input_access, ax):
        r = run_sim(["permissions", *args], world={"inputAccess": input_access,
                                                   "accessibility": ax})
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        return r.stdout.decode(), r

    def test_report(self):
        cases = [
            ([], {"granted": True}, {"trusted": True},
             "input-monitoring=granted\naccessibility=granted\nrequested=0\n"),
            (["x", "--request=yes"], {}, {"promptGrants": True},
             "input-monitoring=denied\naccessibility=denied\nrequested=0\n"),
            (["a", "--request", "b"], {"requestGrants": True}, {"promptGrants": True},
             "input-monitoring=granted\naccessibility=granted\nrequested=1\n"),
            (["--request"], {}, {}, "input-monitoring=denied\naccessibility=denied\nrequested=1\n"),
        ]
        for args, input_access, ax, expected in cases:
            with self.subTest(args=args):
                out, r = self.report(args, input_access, ax)
                self.assertEqual(out, expected)
                ops = [(e["facility"], e["op"], e.get("prompt")) for e in r.journal
                       if e["facility"] not in ("process", "globalShortcuts")]
                request = "--request" in args
                self.assertEqual(ops, [("inputAccess", "request" if request else "preflight",
                                        None), ("accessibility", "trust-check", request)])


if __name__ == "__main__":
    unittest.main()
