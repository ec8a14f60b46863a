"""The keychain program's request rules, replies and status table, on the
simulated item store: the journal shows what reached the store."""
import json
import os
import re
import resource
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import run_sim  # noqa: E402

KEYCHAIN_SIM = os.environ["KEYCHAIN_SIM"]
SERVICE = "ai.kestrovane.vesko.e2ee"
GROUP = "QX7T2M9R4L.ai.kestrovane.vesko.shared"
BAD = b'{"code":"bad-request","ok":false}\n'


def req(**kw):
    return json.dumps(kw).encode()


def item(account, **kw):
    d = {"service": SERVICE, "account": account, "accessGroup": GROUP}
    d.update(kw)
    return d


class Keychain(unittest.TestCase):
    def run_kc(self, data, world=None):
        r = run_sim([], binary=KEYCHAIN_SIM, input=data,
                    world={"keychain": world} if world is not None else None)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.journal[-1]["op"], "exit")
        self.assertEqual(r.journal[-1]["code"], 0)
        return r

    def store_ops(self, r):
        return [(e["op"], e["status"]) for e in r.ops("keychain") if e["op"] != "store"]

    def final_store(self, r):
        stores = [e["items"] for e in r.ops("keychain") if e["op"] == "store"]
        return stores[-1] if stores else None

    def assertBad(self, data, why):
        with self.subTest(why):
            r = self.run_kc(data, world={"items": [item("a", value="held")]})
            self.assertEqual(r.stdout, BAD)
            self.assertEqual(r.ops("keychain"), [], "a malformed request reached the store")


class BadRequests(Keychain):
    def test_size_limit(self):
        read = req(op="read", account="a")
        at_limit = read + b" " * (16384 - len(read))
        r = self.run_kc(at_limit)
        self.assertEqual(r.stdout, b'{"ok":true,"value":null}\n')
        self.assertEqual(self.store_ops(r), [("copy-matching", -25300)])
        self.assertBad(at_limit + b" ", "16385 bytes")
        # Far beyond the pipe's buffer: the rest is drained and the reply still comes.
        self.assertBad(read + b" " * 300000, "300000 bytes")

    def test_not_a_request_object(self):
        cases = {
            "empty": b"", "white space": b" \n", "array": b"[]",
            "array of a request": b'[{"op":"read","account":"a"}]', "bare string": b'"read"',
            "number": b"1", "null": b"null", "truncated": b'{"op":"read","account":"a"',
            "trailing garbage": req(op="read", account="a") + b"x",
            "two objects": req(op="read", account="a") * 2,
            "single quotes": b"{'op':'read','account':'a'}",
            "comment": b'{"op":"read",/*x*/"account":"a"}',
            "invalid UTF-8": b'{"op":"read","account":"\xff"}',
            "overlong UTF-8": b'{"op":"read","account":"\xc0\xaf"}',
            "lone surrogate": b'{"op":"read","account":"\\ud800"}',
            "raw control character": b'{"op":"read","account":"a\nb"}',
            "NUL after the object": req(op="read", account="a") + b"\0",
            "NUL and garbage after the object": req(op="read", account="a") + b"\0x",
        }
        for why, data in cases.items():
            self.assertBad(data, why)

    def test_key_sets(self):
        cases = {
            "read with value": req(op="read", account="a", value="v"),
            "delete with value": req(op="delete", account="a", value="v"),
            "write without value": req(op="write", account="a"),
            "extra key": req(op="read", account="a", x="1"),
            "extra key on write": req(op="write", account="a", value="v", kind="x"),
            "missing op": req(account="a"),
            "missing account": req(op="read"),
            "only op and value": req(op="write", value="v"),
            "repeated key": b'{"op":"read","account":"a","account":"b"}',
            "repeated op": b'{"op":"write","op":"read","account":"a"}',
        }
        for why, data in cases.items():
            self.assertBad(data, why)

    def test_types_and_values(self):
        cases = {
            "READ": req(op="READ", account="a"), "Read": req(op="Read", account="a"),
            "unknown op": req(op="list", account="a"), "empty op": req(op="", account="a"),
            "op number": req(op=1, account="a"), "op null": req(op=None, account="a"),
            "account number": req(op="read", account=7),
            "account object": req(op="read", account={"a": "b"}),
            "account array": req(op="read", account=["a"]),
            "account true": req(op="read", account=True),
            "empty account": req(op="read", account=""),
            "201-byte account": req(op="read", account="é" * 100 + "a"),
            "value number": req(op="write", account="a", value=5),
            "value null": req(op="write", account="a", value=None),
            "empty value": req(op="write", account="a", value=""),
            "4097-byte value": req(op="write", account="a", value="€" * 1365 + "ab"),
            "unknown op with value": req(op="update", account="a", value="v"),
        }
        for why, data in cases.items():
            self.assertBad(data, why)

    def test_largest_account_and_value_are_accepted(self):
        account = "é" * 100  # 200 UTF-8 bytes, 100 characters
        value = "€" * 1365 + "a"  # 4096 UTF-8 bytes
        r = self.run_kc(req(op="write", account=account, value=value))
        self.assertEqual(r.stdout, b'{"ok":true}\n')
        self.assertEqual(self.final_store(r)[0]["account"], account)
        self.assertEqual(self.final_store(r)[0]["value"], value)
        r = self.run_kc(req(op="read", account=account),
                        world={"items": [item(account, value=value)]})
        self.assertEqual(json.loads(r.stdout), {"ok": True, "value": value})


class Operations(Keychain):
    def test_query_and_write_attributes(self):
        r = self.run_kc(req(op="write", account="alice", value="k1"))
        self.assertEqual(r.stdout, b'{"ok":true}\n')
        update, add = [e for e in r.ops("keychain") if e["op"] != "store"]
        query = {"service": SERVICE, "account": "alice", "accessGroup": GROUP,
                 "synchronizable": True, "dataProtectionKeychain": True}
        attrs = {"valueBytes": 2, "accessible": "afterFirstUnlock"}
        self.assertEqual((update["op"], update["query"], update["attributes"], update["status"]),
                         ("update", query, attrs, -25300))
        self.assertEqual((add["op"], add["query"], add["attributes"], add["status"]),
                         ("add", query, attrs, 0))
        self.assertNotIn("k1", json.dumps([update, add]))

    def test_writing_twice_keeps_one_item_with_the_second_value(self):
        r = self.run_kc(req(op="write", account="a", value="second"),
                        world={"items": [item("a", value="first", accessible="whenUnlocked"),
                                         item("b", value="other", accessible="afterFirstUnlock")]})
        self.assertEqual(r.stdout, b'{"ok":true}\n')
        self.assertEqual(self.store_ops(r), [("update", 0)])
        store = self.final_store(r)
        self.assertEqual([(i["account"], i["value"], i["accessible"]) for i in store],
                         [("a", "second", "afterFirstUnlock"), ("b", "other", "afterFirstUnlock")])

    def test_items_of_other_services_and_groups_are_not_ours(self):
        world = {"items": [item("a", value="x", service="other"),
                           item("a", value="y", accessGroup="OTHER.group"),
                           item("a", value="z", synchronizable=False)]}
        r = self.run_kc(req(op="read", account="a"), world=world)
        self.assertEqual(r.stdout, b'{"ok":true,"value":null}\n')
        r = self.run_kc(req(op="delete", account="a"), world=world)
        self.assertEqual(len(self.final_store(r)), 3)

    def test_reads(self):
        cases = [
            ("found", {"value": "s3cr3t"}, b'{"ok":true,"value":"s3cr3t"}\n'),
            ("escaped as the system serialiser does", {"value": 'a/b"c\\d\n\t\x01\x7fé'},
             b'{"ok":true,"value":"a\\/b\\"c\\\\d\\n\\t\\u0001\x7f\xc3\xa9"}\n'),
            ("NUL inside", {"value": "a\x00b"}, b'{"ok":true,"value":"a\\u0000b"}\n'),
            ("data that is not UTF-8", {"dataHex": "61ff"},
             b'{"code":"error","ok":false,"status":0}\n'),
            ("a surrogate encoded in UTF-8", {"dataHex": "eda080"},
             b'{"code":"error","ok":false,"status":0}\n'),
            ("no data", {"value": None}, b'{"code":"error","ok":false,"status":0}\n'),
        ]
        for why, fields, reply in cases:
            with self.subTest(why):
                r = self.run_kc(req(op="read", account="a"), world={"items": [item("a", **fields)]})
                self.assertEqual(r.stdout, reply)
                self.assertEqual(self.store_ops(r), [("copy-matching", 0)])

    def test_deletes(self):
        r = self.run_kc(req(op="delete", account="a"),
                        world={"items": [item("a", value="x"), item("b", value="y")]})
        self.assertEqual(r.stdout, b'{"ok":true}\n')
        self.assertEqual([i["account"] for i in self.final_store(r)], ["b"])
        r = self.run_kc(req(op="delete", account="a"))
        self.assertEqual(r.stdout, b'{"ok":true}\n')
        self.assertEqual(self.store_ops(r), [("delete", -25300)])


class StatusTable(Keychain):
    REPLIES = [
        (-34018, b'{"code":"missing-entitlement","ok":false}\n'),
        (-25308, b'{"code":"locked","ok":false}\n'),
        (-25291, b'{"code":"unavailable","ok":false}\n'),
        (-25299, b'{"code":"error","ok":false,"status":-25299}\n'),
        (-50, b'{"code":"error","ok":false,"status":-50}\n'),
        (-2147483648, b'{"code":"error","ok":false,"status":-2147483648}\n'),
        (7, b'{"code":"error","ok":false,"status":7}\n'),
    ]

    def test_every_operation_maps_its_failure(self):
        requests = [("copyMatching", req(op="read", account="a")),
                    ("update", req(op="write", account="a", value="v")),
                    ("delete", req(op="delete", account="a"))]
        for status, reply in self.REPLIES:
            for op, data in requests:
                with self.subTest(op=op, status=status):
                    r = self.run_kc(data, world={"items": [item("a", value="old")],
                                                 "status": {op: status}})
                    self.assertEqual(r.stdout, reply)
                    self.assertEqual(self.final_store(r)[0]["value"], "old")

    def test_failing_add_after_not_found(self):
        for status, reply in self.REPLIES:
            with self.subTest(status=status):
                r = self.run_kc(req(op="write", account="a", value="v"),
                                world={"status": {"add": status}})
                self.assertEqual(r.stdout, reply)
                self.assertEqual(self.store_ops(r), [("update", -25300), ("add", status)])
                self.assertEqual(self.final_store(r), [])

    def test_duplicate_item_from_add(self):
        # The update misses an item that the add then finds.
        r = self.run_kc(req(op="write", account="a", value="v"),
                        world={"items": [item("a", value="old")], "status": {"update": -25300}})
        self.assertEqual(r.stdout, b'{"code":"error","ok":false,"status":-25299}\n')
        self.assertEqual(self.store_ops(r), [("update", -25300), ("add", -25299)])

    def test_not_found_statuses(self):
        r = self.run_kc(req(op="read", account="a"),
                        world={"items": [item("a", value="x")], "status": {"copyMatching": -25300}})
        self.assertEqual(r.stdout, b'{"ok":true,"value":null}\n')
        r = self.run_kc(req(op="delete", account="a"),
                        world={"items": [item("a", value="x")], "status": {"delete": -25300}})
        self.assertEqual(r.stdout, b'{"ok":true}\n')


class Process(unittest.TestCase):
    def test_no_core_dump_before_the_input_is_read(self):
        p = subprocess.Popen([KEYCHAIN_SIM], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=dict(os.environ, VESKO_SIM_SCENARIO=""),
                             preexec_fn=lambda: resource.setrlimit(
                                 resource.RLIMIT_CORE, (resource.RLIM_INFINITY,) * 2))
        try:
            # Blocked on its input, it must already have dropped both limits.
            limits = ""
            for _ in range(500):
                with open("/proc/%d/limits" % p.pid) as f:
                    limits = f.read()
                if re.search(r"Max core file size\s+0\s+0", limits):
                    break
                time.sleep(0.01)
            self.assertRegex(limits, r"Max core file size\s+0\s+0")
        finally:
            out, err = p.communicate(req(op="read", account="a"), timeout=30)
        self.assertEqual((p.returncode, out, err), (0, b'{"ok":true,"value":null}\n', b""))

    def test_closed_output_still_exits_0(self):
        r, w = os.pipe()
        os.close(r)
        p = subprocess.run([KEYCHAIN_SIM], input=req(op="read", account="a"), stdout=w,
                           stderr=subprocess.PIPE, env=dict(os.environ, VESKO_SIM_SCENARIO=""))
        os.close(w)
        self.assertEqual((p.returncode, p.stderr), (0, b""))


if __name__ == "__main__":
    unittest.main()
