"""The macOS bundle as the Apple build makes it, checked on any system.

The Info.plist is written and the shipped tools are copied by src/app/macos_bundle.cmake run with
`cmake -P`, the same code the Apple build runs; the layout comes from the same file.

    bundle_test.py CMAKE MODULE PROJECT_VERSION
"""

import os
import plistlib
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

CMAKE, MODULE, PROJECT_VERSION = sys.argv[1:4]


def run_module(action, **values):
    args = [CMAKE, f"-DACTION={action}"] + [f"-D{k}={v}" for k, v in values.items()] + ["-P", MODULE]
    return subprocess.run(args, capture_output=True, text=True)


def layout():
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "layout.txt")
        done = run_module("layout", OUTPUT=out)
        if done.returncode != 0:
            raise AssertionError(done.stderr)
        with open(out, encoding="utf-8") as f:
            return dict(line.split("=", 1) for line in f.read().splitlines())


def write_plist(work, version):
    out = os.path.join(work, "Info.plist")
    done = run_module("plist", OUTPUT=out, VERSION=version)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    with open(out, "rb") as f:
        return f.read()


class InfoPlist(unittest.TestCase):
    def test_keys_and_values(self):
        places = layout()
        with tempfile.TemporaryDirectory() as work:
            data = write_plist(work, PROJECT_VERSION)
        self.assertTrue(data.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC'))
        # plistlib reads it with expat: anything that is not well-formed XML fails here.
        plist = plistlib.loads(data, fmt=plistlib.FMT_XML)
        self.assertEqual(
            plist,
            {
                "CFBundleDevelopmentRegion": "en",
                "CFBundleDisplayName": places["NAME"],
                "CFBundleExecutable": places["EXECUTABLE"],
                "CFBundleIconFile": places["ICON"],
                "CFBundleIdentifier": places["IDENTIFIER"],
                "CFBundleInfoDictionaryVersion": "6.0",
                "CFBundleName": places["NAME"],
                "CFBundlePackageType": "APPL",
                "CFBundleShortVersionString": PROJECT_VERSION,
                "CFBundleVersion": PROJECT_VERSION,
                "LSApplicationCategoryType": "public.app-category.utilities",
                "LSMinimumSystemVersion": "11.0",
                # Plain HTTP only to this machine and the local network, for a development
                # service on 127.0.0.1; everything else keeps App Transport Security.
                "NSAppTransportSecurity": {"NSAllowsLocalNetworking": True},
                "NSHighResolutionCapable": True,
                "NSPrincipalClass": "NSApplication",
            },
        )
        self.assertIs(plist["NSHighResolutionCapable"], True)
        self.assertTrue(plist["CFBundleIdentifier"].endswith(".vpn.desktop"))

    def test_minimum_system_is_the_deployment_target_when_that_is_newer(self):
        for target, minimum in [("", "11.0"), ("10.15", "11.0"), ("11.0", "11.0"), ("14.2", "14.2")]:
            with self.subTest(target=target), tempfile.TemporaryDirectory() as work:
                out = os.path.join(work, "Info.plist")
                done = run_module("plist", OUTPUT=out, VERSION=PROJECT_VERSION, CMAKE_OSX_DEPLOYMENT_TARGET=target)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(plistlib.load(f)["LSMinimumSystemVersion"], minimum)

    def test_version_is_the_builds(self):
        for version in ["0.1.1", "12.0.345"]:
            with self.subTest(version=version), tempfile.TemporaryDirectory() as work:
                plist = plistlib.loads(write_plist(work, version), fmt=plistlib.FMT_XML)
                self.assertEqual(plist["CFBundleShortVersionString"], version)
                self.assertEqual(plist["CFBundleVersion"], version)


class Layout(unittest.TestCase):
    def setUp(self):
        self.places = layout()

    def test_executable_is_where_cmake_puts_it(self):
        # MACOSX_BUNDLE makes OUTPUT_NAME.app/Contents/MacOS/OUTPUT_NAME, and the Info.plist
        # names the same file.
        p = self.places
        self.assertEqual(p["DIR"], p["EXECUTABLE"] + ".app")
        self.assertEqual(p["PROGRAMS"], p["DIR"] + "/Contents/MacOS")
        self.assertEqual(p["INFO_PLIST"], p["DIR"] + "/Contents/Info.plist")

    def test_tool_lookup_reaches_the_tools(self):
        # The first candidate of the shipped-tool lookup, from the programs' folder.
        p = self.places
        self.assertEqual(os.path.normpath(os.path.join(p["PROGRAMS"], "../Resources/wg-bin")), p["TOOLS"])

    def test_icon_is_an_icns_file_in_resources(self):
        p = self.places
        self.assertEqual(p["RESOURCES"], p["DIR"] + "/Contents/Resources")
        self.assertEqual(os.path.basename(p["ICON_SOURCE"]), p["ICON"])
        with open(p["ICON_SOURCE"], "rb") as f:
            data = f.read()
        magic, length = struct.unpack(">4sI", data[:8])
        self.assertEqual(magic, b"icns")
        self.assertEqual(length, len(data))


class Tools(unittest.TestCase):
    def make_source(self, root, files):
        source = os.path.join(root, "wg-bin")
        for name, mode in files.items():
            path = os.path.join(source, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(f"content of {name}\n")
            os.chmod(path, mode)
        return source

    def test_copy_gives_tools_755_and_the_rest_644(self):
        with tempfile.TemporaryDirectory() as root:
            source = self.make_source(
                root,
                {
                    "wg": 0o600,
                    "wg-quick": 0o644,
                    "wireguard-go": 0o700,
                    "licenses/wireguard-tools.COPYING": 0o600,
                    "README": 0o755,
                },
            )
            target = os.path.join(root, "bundle", layout()["TOOLS"])
            os.makedirs(target)
            with open(os.path.join(target, "old-tool"), "w", encoding="utf-8") as f:
                f.write("left from an earlier build\n")

            done = run_module("tools", FROM=source, TO=target)
            self.assertEqual(done.returncode, 0, done.stderr)

            found = {}
            for folder, dirs, files in os.walk(target):
                for name in dirs + files:
                    path = os.path.join(folder, name)
                    found[os.path.relpath(path, target)] = stat.S_IMODE(os.lstat(path).st_mode)
            self.assertEqual(
                found,
                {
                    "wg": 0o755,
                    "wg-quick": 0o755,
                    "wireguard-go": 0o755,
                    "licenses": 0o755,
                    "licenses/wireguard-tools.COPYING": 0o644,
                    "README": 0o644,
                },
            )
            with open(os.path.join(target, "wg-quick"), encoding="utf-8") as f:
                self.assertEqual(f.read(), "content of wg-quick\n")

    def test_a_linked_tool_is_refused(self):
        with tempfile.TemporaryDirectory() as root:
            source = self.make_source(root, {"wg": 0o755, "elsewhere/wg-quick": 0o755})
            os.symlink(os.path.join(source, "elsewhere/wg-quick"), os.path.join(source, "wg-quick"))
            target = os.path.join(root, "bundle", "wg-bin")

            done = run_module("tools", FROM=source, TO=target)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("wg-quick is a symbolic link", done.stderr)
            self.assertFalse(os.path.exists(target))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
