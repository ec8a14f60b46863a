"""Checks every line the programs write against the protocol's schemas
(protocol/), so that the schemas cannot drift from the code.

run_e2e.py installs it before an end-to-end script runs: every process of
vesko-helper or vesko-keychain that the script starts with a piped standard
output has each whole line it reads checked, and every subprocess.run of one
has its whole output checked. A line that does not match raises
ProtocolError in the test that read it.
"""
import json
import os
import re
import subprocess

import jsonschema

SOURCE = os.environ.get("VESKO_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
PROTOCOL = os.path.join(SOURCE, "protocol")
HELPERS = {"vesko-helper", "vesko-helper-sim"}
KEYCHAINS = {"vesko-keychain", "vesko-keychain-sim"}


class ProtocolError(AssertionError):
    pass


def _load(path):
    with open(path) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


_LINES = {name[:-len(".schema.json")]: _load(os.path.join(PROTOCOL, "lines", name))
          for name in os.listdir(os.path.join(PROTOCOL, "lines")) if name.endswith(".schema.json")}
_REPLY = _load(os.path.join(PROTOCOL, "keychain", "reply.schema.json"))
with open(os.path.join(PROTOCOL, "commands.json")) as f:
    COMMANDS = json.load(f)["commands"]


def check_line(program, args, line):
    """One line (bytes, without its newline) of `program args`."""
    where = "%s %s: %r" % (program, " ".join(args), line[:300])
    if program in KEYCHAINS:
        _validate(_REPLY, _json(line, where), where)
        return
    command = COMMANDS.get(args[0]) if args else None
    if command is None:
        raise ProtocolError("output from a run that is a usage error: " + where)
    if "text" in command:
        text = line.decode("utf-8", "replace")
        if not any(re.match(p, text) for p in command["text"]):
            raise ProtocolError("not a line of its text form: " + where)
        return
    obj = _json(line, where)
    kinds = command["lines"]
    # app-icon and display-notch answer without the envelope.
    kind = obj.get("kind") if isinstance(obj, dict) and "v" in obj else args[0]
    if kind not in kinds:
        raise ProtocolError("kind %r is not one %s writes: %s" % (kind, args[0], where))
    _validate(_LINES[kind], obj, where)


_STRING = re.compile(rb'"(?:[^"\\]|\\.)*"')


def _json(line, where):
    if re.search(rb"\s", _STRING.sub(b'""', line)):
        raise ProtocolError("not compact JSON on one line: " + where)
    try:
        return json.loads(line.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise ProtocolError("not JSON (%s): %s" % (e, where))


def _validate(validator, obj, where):
    error = jsonschema.exceptions.best_match(validator.iter_errors(obj))
    if error is not None:
        raise ProtocolError("%s at %s: %s" % (error.message, "/".join(map(str, error.absolute_path)), where))


def _program(argv):
    if isinstance(argv, (str, bytes)) or not argv:
        return None, []
    name = os.path.basename(os.fsdecode(argv[0]))
    if name not in HELPERS | KEYCHAINS:
        return None, []
    return name, [os.fsdecode(a) for a in argv[1:]]


class _Lines:
    """Splits what a reader takes from a pipe into lines and checks each."""

    def __init__(self, program, args):
        self.program, self.args, self.pending = program, args, b""

    def feed(self, data):
        if not data:
            return
        if isinstance(data, str):
            data = data.encode()
        self.pending += data
        *whole, self.pending = self.pending.split(b"\n")
        for line in whole:
            check_line(self.program, self.args, line)


class _CheckedReader:
    """A pipe's file object whose reads are checked line by line; everything
    else (fileno, close, select) is the pipe's own."""

    def __init__(self, raw, lines):
        self._raw, self._lines = raw, lines

    def __getattr__(self, name):
        return getattr(self._raw, name)

    def _took(self, data):
        self._lines.feed(data)
        return data

    def read(self, *a):
        return self._took(self._raw.read(*a))

    def read1(self, *a):
        return self._took(self._raw.read1(*a))

    def readline(self, *a):
        return self._took(self._raw.readline(*a))

    def readlines(self, *a):
        out = self._raw.readlines(*a)
        self._took(b"".join(out) if out and isinstance(out[0], bytes) else "".join(out))
        return out

    def __iter__(self):
        return self

    def __next__(self):
        line = self.readline()
        if not line:
            raise StopIteration
        return line

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._raw.close()


class CheckedPopen(subprocess.Popen):
    def __init__(self, args, *a, **kw):
        super().__init__(args, *a, **kw)
        self._checked = None
        program, rest = _program(args)
        if program and self.stdout is not None:
            self._checked = _Lines(program, rest)
            self.stdout = _CheckedReader(self.stdout, self._checked)

    def communicate(self, *a, **kw):
        if self._checked is None:
            return super().communicate(*a, **kw)
        # communicate reads the raw pipe itself: check what it returns.
        reader, self.stdout = self.stdout, self.stdout._raw
        try:
            out, err = super().communicate(*a, **kw)
        finally:
            self.stdout = reader
        if out is not None:
            self._checked.feed(out)
        return out, err


def install():
    subprocess.Popen = CheckedPopen
