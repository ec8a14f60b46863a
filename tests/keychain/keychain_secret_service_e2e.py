"""vesko-keychain on a real Secret Service: gnome-keyring on a private session
bus, unlocked, locked, without a default collection, and absent."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import services  # noqa: E402

KEYCHAIN = os.environ["KEYCHAIN"]
SERVICE = "ai.kestrovane.vesko.e2ee"
GROUP = "QX7T2M9R4L.ai.kestrovane.vesko.shared"
LOCKED = b'{"code":"locked","ok":false}\n'
UNAVAILABLE = b'{"code":"unavailable","ok":false}\n'


def request(env, **kw):
    p = subprocess.run([KEYCHAIN], input=json.dumps(kw).encode(), capture_output=True, env=env,
                       timeout=60)
    assert p.returncode == 0 and p.stderr == b"", (p.returncode, p.stderr)
    return p.stdout


def search(env, account):
    """The items of the keyring with our identity, as secret-tool sees them."""
    p = subprocess.run(["secret-tool", "search", "--all", "--unlock", "service", SERVICE,
                        "account", account, "accessGroup", GROUP], capture_output=True,
                       text=True, env=env)
    return [line.split(" = ", 1)[1] for line in (p.stdout + p.stderr).splitlines()
            if line.startswith("secret = ")]


class UnlockedKeyring(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bus = services.SessionBus()
        cls.keyring = services.Keyring(cls.bus)
        cls.env = cls.keyring.env

    @classmethod
    def tearDownClass(cls):
        cls.keyring.stop()
        cls.bus.stop()

    def test_round_trip(self):
        env, acct = self.env, "round-trip"
        self.assertEqual(request(env, op="write", account=acct, value="first"), b'{"ok":true}\n')
        self.assertEqual(request(env, op="read", account=acct),
                         b'{"ok":true,"value":"first"}\n')
        self.assertEqual(request(env, op="write", account=acct, value="sec/ond é"),
                         b'{"ok":true}\n')
        self.assertEqual(search(env, acct), ["sec/ond é"], "one item, holding the second value")
        self.assertEqual(request(env, op="read", account=acct),
                         b'{"ok":true,"value":"sec\\/ond \xc3\xa9"}\n')
        self.assertEqual(request(env, op="delete", account=acct), b'{"ok":true}\n')
        self.assertEqual(search(env, acct), [])
        self.assertEqual(request(env, op="read", account=acct), b'{"ok":true,"value":null}\n')
        self.assertEqual(request(env, op="delete", account=acct), b'{"ok":true}\n')

    def test_the_identity_is_the_attributes(self):
        env = self.env
        # An item stored by another client with the same attributes is ours ...
        subprocess.run(["secret-tool", "store", "--label=x", "service", SERVICE, "account", "id",
                        "accessGroup", GROUP], input=b"from-elsewhere", env=env, check=True)
        # ... one in another collection is not ...
        subprocess.run(["secret-tool", "store", "--label=x", "--collection=session", "service",
                        SERVICE, "account", "elsewhere", "accessGroup", GROUP],
                       input=b"other-collection", env=env, check=True)
        self.assertEqual(subprocess.run(["secret-tool", "lookup", "service", SERVICE, "account",
                                         "elsewhere", "accessGroup", GROUP], capture_output=True,
                                        env=env).stdout, b"other-collection")
        self.assertEqual(request(env, op="read", account="elsewhere"),
                         b'{"ok":true,"value":null}\n')
        # ... and one of another group is not either.
        subprocess.run(["secret-tool", "store", "--label=x", "service", SERVICE, "account", "id",
                        "accessGroup", "OTHER"], input=b"not-ours", env=env, check=True)
        self.assertEqual(request(env, op="read", account="id"),
                         b'{"ok":true,"value":"from-elsewhere"}\n')
        self.assertEqual(request(env, op="write", account="id", value="new"), b'{"ok":true}\n')
        self.assertEqual(search(env, "id"), ["new"])
        self.assertEqual(request(env, op="delete", account="id"), b'{"ok":true}\n')
        p = subprocess.run(["secret-tool", "lookup", "service", SERVICE, "account", "id",
                            "accessGroup", "OTHER"], capture_output=True, env=env)
        self.assertEqual(p.stdout, b"not-ours")

    def test_binary_data_is_an_error_with_status_0(self):
        subprocess.run(["secret-tool", "store", "--label=x", "service", SERVICE, "account", "bin",
                        "accessGroup", GROUP], input=b"\xff\xfe", env=self.env, check=True)
        self.assertEqual(request(self.env, op="read", account="bin"),
                         b'{"code":"error","ok":false,"status":0}\n')

    def test_an_account_the_bus_cannot_carry(self):
        env = self.env
        self.assertEqual(request(env, op="write", account="nul", value="keep"), b'{"ok":true}\n')
        # Cut at the NUL it would name the item above.
        for op in [dict(op="write", value="overwrite"), dict(op="read"), dict(op="delete")]:
            self.assertEqual(request(env, account="nul\0x", **op),
                             b'{"code":"error","ok":false,"status":-50}\n')
        self.assertEqual(search(env, "nul"), ["keep"])


class LockedKeyring(unittest.TestCase):
    def test_every_operation_answers_locked_and_unlocks_nothing(self):
        with services.SessionBus() as bus, services.Keyring(bus) as keyring:
            env = keyring.env
            self.assertEqual(request(env, op="write", account="a", value="v"), b'{"ok":true}\n')
            keyring.lock()
            for kw in [dict(op="read"), dict(op="write", value="w"), dict(op="delete")]:
                self.assertEqual(request(env, account="a", **kw), LOCKED)
            p = subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.secrets",
                                "-o", "/org/freedesktop/secrets/collection/login", "-m",
                                "org.freedesktop.DBus.Properties.Get",
                                "org.freedesktop.Secret.Collection", "Locked"],
                               capture_output=True, text=True, env=env, check=True)
            self.assertIn("true", p.stdout)


class NoService(unittest.TestCase):
    def test_bus_without_a_secret_service(self):
        with services.SessionBus(activation=False) as bus:
            for kw in [dict(op="read"), dict(op="write", value="w"), dict(op="delete")]:
                self.assertEqual(request(bus.env, account="a", **kw), UNAVAILABLE)

    def test_no_session_bus(self):
        with services.SessionBus(activation=False) as bus:
            env = dict(bus.env)
            del env["DBUS_SESSION_BUS_ADDRESS"]  # and no bus socket in XDG_RUNTIME_DIR
            self.assertEqual(request(env, op="read", account="a"), UNAVAILABLE)

    def test_service_without_a_default_collection(self):
        # Creating one would ask the user for a password.
        with services.SessionBus() as bus:
            env = dict(bus.env, XDG_DATA_HOME=os.path.join(bus.dir, "data"))
            bus.spawn(["gnome-keyring-daemon", "--foreground", "--components=secrets"], env=env,
                      stdin=subprocess.DEVNULL)
            services._wait(lambda: subprocess.run(
                ["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o",
                 "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.NameHasOwner",
                 "org.freedesktop.secrets"], capture_output=True, text=True,
                env=env).stdout.startswith("(true"), what="gnome-keyring")
            for kw in [dict(op="read"), dict(op="write", value="w"), dict(op="delete")]:
                self.assertEqual(request(env, account="a", **kw), UNAVAILABLE)


if __name__ == "__main__":
    unittest.main()
