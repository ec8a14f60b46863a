"""The schemas themselves: each rejects what its sub-command never writes, so
that checking the programs' output against them means something."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from protocol_check import ProtocolError, check_line  # noqa: E402

H = "vesko-helper"
GOOD = [
    (H, ["fn-listen"], b'{"v":1,"kind":"fn","event":"down"}'),
    (H, ["ax-active-speaker", "--pid", "7"], b'{"v":1,"kind":"ax-active-speaker","result":"bounded","scanned":4000}'),
    (H, ["app-icon", "7"], b'{"name":null}'),
    (H, ["app-icon", "7"], b'{"name":"Files","iconPNG":"iVBORw0KGgo="}'),
    (H, ["display-notch", "0"], b'{"notch":null}'),
    (H, ["window-onscreen", "5"], b'{"v":1,"kind":"window-onscreen","onscreen":{"5":true}}'),
    (H, ["capture-record"], b'{"v":1,"kind":"level","mic":0.5,"sys":0,"micBytes":10,"sysBytes":0}'),
    (H, ["audio-activity", "--listen"], b'{"v":1,"kind":"audio-activity"}'),
    (H, ["permissions"], b"requested=1"),
    (H, ["--version"], b"vesko-helper/1"),
    ("vesko-keychain", [], b'{"ok":true,"value":null}'),
    ("vesko-keychain", [], b'{"code":"error","ok":false,"status":-25299}'),
]
BAD = [
    (H, ["fn-listen"], b'{"v":1,"kind":"fn","event":"pressed"}'),             # no such event
    (H, ["fn-listen"], b'{"v":1,"kind":"keyboard","event":"ready","builtIn":0,"external":0,"thirdParty":0}'),
    (H, ["fn-listen"], b'{"v":2,"kind":"fn","event":"up"}'),                    # protocol version
    (H, ["ax-active-speaker"], b'{"v":1,"kind":"ax-active-speaker","result":"speaker","name":"A","scanned":3}'),
    (H, ["ax-active-speaker"], b'{"v":1,"kind":"ax-active-speaker","result":"none","scanned":4001}'),
    (H, ["app-icon", "7"], b'{"name":null,"iconPNG":"AAAA"}'),
    (H, ["window-onscreen", "5"], b'{"v":1,"kind":"window-onscreen","onscreen":{"05":true}}'),
    (H, ["audio-activity"], b'{"v":1,"kind":"audio-activity","outputActive":null}'),  # left out, never null
    (H, ["capture-record"], b'{"v":1,"kind":"capture-record","result":"recording","systemAudio":false,"systemScope":"app"}'),
    (H, ["calendar-events"], b'{"v":1,"kind":"calendar-events","authorization":"authorized"}'),  # events always present
    (H, ["list-voices"], b'{"v":1,"kind":"voices","voices":[]} '),
    (H, ["list-voices"], b'{"v":1,"kind":"voices","voices":[]}\r'),
    (H, ["permissions"], b"accessibility=maybe"),
    (H, ["bogus"], b'{"v":1}'),
    ("vesko-keychain", [], b'{"code":"locked","ok":false,"status":-25308}'),
    ("vesko-keychain", [], b'{"ok":true,"value":3}'),
]


class Schemas(unittest.TestCase):
    def test_lines_the_programs_write_pass(self):
        for program, args, line in GOOD:
            with self.subTest(line=line):
                check_line(program, args, line)

    def test_lines_they_never_write_fail(self):
        for program, args, line in BAD:
            with self.subTest(line=line):
                with self.assertRaises(ProtocolError):
                    check_line(program, args, line)


if __name__ == "__main__":
    unittest.main()
