"""The bundle's libraries: the fix-up that carries them inside and the check that every Mach-O
file loads nothing from outside the system and the bundle, both run by src/app/macos_bundle.cmake
with `cmake -P` against small Mach-O files that clang and lld make here for arm64 macOS.

    libraries_test.py CMAKE MODULE CLANG LD64 OTOOL INSTALL_NAME_TOOL
"""

import filecmp
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unittest

CMAKE, MODULE, CLANG, LD64, OTOOL, INSTALL_NAME_TOOL = sys.argv[1:7]

CURL = "/opt/homebrew/opt/curl/lib/libcurl.4.dylib"
BROTLI = "/opt/homebrew/opt/brotli/lib/libbrotlidec.1.dylib"
SYSTEM = "/usr/lib/libSystem.B.dylib"
APP = "VPN Orvane.app"


def run(args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise AssertionError(f"{args} failed: {done.stderr}")
    return done


def compile_c(work, name, source):
    c = os.path.join(work, name + ".c")
    with open(c, "w", encoding="utf-8") as f:
        f.write(source)
    run([CLANG, "-target", "arm64-apple-macos11", "-c", c, "-o", os.path.join(work, name + ".o")])
    return os.path.join(work, name + ".o")


def link(work, out, objects, install_name=None, minimum="11.0", libraries=()):
    args = [LD64, "-arch", "arm64", "-platform_version", "macos", minimum, minimum, "-o", out]
    if install_name:
        args += ["-dylib", "-install_name", install_name]
    run(args + list(objects) + list(libraries))
    return out


class Fixtures:
    """A Homebrew-like tree (libcurl needing libbrotlidec, which asks for macOS 13) under `root`,
    the system's libSystem stub, and programs linked against them as the Apple build links."""

    def __init__(self, work):
        self.work = work
        self.root = os.path.join(work, "root")
        # lld wants dyld_stub_binder from libSystem for lazy binding; the stub has just that.
        system = compile_c(work, "system", 'void binder(void) __asm__("dyld_stub_binder"); void binder(void) {}\n')
        self.system = link(work, os.path.join(work, "libSystem.B.dylib"), [system], SYSTEM)
        brotli = compile_c(work, "brotli", "int brotli(void) { return 1; }\n")
        curl = compile_c(work, "curl", "int brotli(void); int curl(void) { return brotli(); }\n")
        self.main = compile_c(work, "main", "int curl(void); int main(void) { return curl(); }\n")
        self.plain = compile_c(work, "plain", "int main(void) { return 0; }\n")
        for path in (CURL, BROTLI):
            os.makedirs(os.path.dirname(self.root + path), exist_ok=True)
        # Homebrew's opt links point into its Cellar; the copy takes the file itself.
        cellar = os.path.join(self.root, "opt/homebrew/Cellar/brotli/1.1.0/lib")
        os.makedirs(cellar)
        link(work, os.path.join(cellar, "libbrotlidec.1.1.0.dylib"), [brotli], BROTLI, minimum="13.0")
        os.symlink(os.path.join(cellar, "libbrotlidec.1.1.0.dylib"), self.root + BROTLI)
        link(work, self.root + CURL, [curl], CURL, libraries=[self.root + BROTLI, self.system])

        self.programs = {}
        for links_curl in (True, False):
            for minimum in ("11.0", "14.0"):
                objects = [self.main] if links_curl else [self.plain]
                libraries = ([self.root + CURL] if links_curl else []) + [self.system]
                out = os.path.join(work, f"program-{links_curl}-{minimum}")
                self.programs[(links_curl, minimum)] = link(work, out, objects, minimum=minimum, libraries=libraries)

    def program(self, out, links_curl=True, minimum="11.0"):
        os.makedirs(os.path.dirname(out), exist_ok=True)
        shutil.copyfile(self.programs[(links_curl, minimum)], out)
        return out

    def bundle(self, work, name="bundle"):
        bundle = os.path.join(work, name, APP)
        os.makedirs(os.path.join(bundle, "Contents/MacOS"))
        run([CMAKE, "-DACTION=plist", f"-DOUTPUT={bundle}/Contents/Info.plist", "-DVERSION=0.1.1", "-P", MODULE])
        self.program(os.path.join(bundle, "Contents/MacOS/VPN Orvane"))
        self.program(os.path.join(bundle, "Contents/MacOS/vpn-orvane-invoke"))
        return bundle


def module(action, **values):
    args = [CMAKE, f"-DACTION={action}"] + [f"-D{k}={v}" for k, v in values.items()] + ["-P", MODULE]
    return subprocess.run(args, capture_output=True, text=True)


def fixup(bundle, root):
    return module("fixup", BUNDLE=bundle, OTOOL=OTOOL, INSTALL_NAME_TOOL=INSTALL_NAME_TOOL, LIBRARY_ROOT=root)


def check(bundle, extra="", sanitized="OFF"):
    return module("check", BUNDLE=bundle, OTOOL=OTOOL, EXTRA=extra, SANITIZED=sanitized)


def loads(path):
    out = run([OTOOL, "-L", path]).stdout.splitlines()[1:]
    names = [line.strip().split(" (compatibility")[0] for line in out]
    # otool -L lists a library's own install name first.
    if path.endswith(".dylib"):
        names.remove(install_name(path))
    return names


def install_name(path):
    return run([OTOOL, "-D", path]).stdout.splitlines()[1].strip()


def rpaths(path):
    lines = [line.strip() for line in run([OTOOL, "-l", path]).stdout.splitlines()]
    return [lines[i + 2].split(" (offset")[0][len("path "):] for i, line in enumerate(lines) if line == "cmd LC_RPATH"]


def minimum_system(bundle):
    with open(os.path.join(bundle, "Contents/Info.plist"), "rb") as f:
        return plistlib.load(f)["LSMinimumSystemVersion"]


class Libraries(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.made = tempfile.mkdtemp()
        cls.fixtures = Fixtures(cls.made)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.made)

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        # Each test its own Homebrew tree; its links still point into the one made for all.
        self.root = os.path.join(self.work, "root")
        shutil.copytree(self.fixtures.root, self.root, symlinks=True)

    def test_fixup_carries_every_library_inside_and_the_check_passes(self):
        bundle = self.fixtures.bundle(self.work)
        self.assertIn(CURL, loads(os.path.join(bundle, "Contents/MacOS/VPN Orvane")))
        done = fixup(bundle, self.root)
        self.assertEqual(done.returncode, 0, done.stderr)

        frameworks = os.path.join(bundle, "Contents/Frameworks")
        self.assertEqual(sorted(os.listdir(frameworks)), ["libbrotlidec.1.dylib", "libcurl.4.dylib"])
        for program in ("VPN Orvane", "vpn-orvane-invoke"):
            path = os.path.join(bundle, "Contents/MacOS", program)
            self.assertEqual(loads(path), ["@rpath/libcurl.4.dylib", SYSTEM])
            self.assertEqual(rpaths(path), ["@loader_path/../Frameworks"])
        curl = os.path.join(frameworks, "libcurl.4.dylib")
        self.assertEqual(install_name(curl), "@rpath/libcurl.4.dylib")
        self.assertEqual(loads(curl), ["@rpath/libbrotlidec.1.dylib", SYSTEM])
        self.assertEqual(rpaths(curl), ["@loader_path"])
        brotli = os.path.join(frameworks, "libbrotlidec.1.dylib")
        self.assertFalse(os.path.islink(brotli))
        self.assertEqual(install_name(brotli), "@rpath/libbrotlidec.1.dylib")
        # libbrotlidec was built for macOS 13: so is the bundle now.
        self.assertEqual(minimum_system(bundle), "13.0")

        done = check(bundle)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_shipped_tool_and_a_plain_folder_of_tools_find_the_libraries_from_where_they_are(self):
        bundle = self.fixtures.bundle(self.work)
        tool = self.fixtures.program(os.path.join(bundle, "Contents/Resources/wg-bin/bash"))
        self.assertEqual(fixup(bundle, self.root).returncode, 0)
        self.assertEqual(loads(tool), ["@rpath/libcurl.4.dylib", SYSTEM])
        self.assertEqual(rpaths(tool), ["@loader_path/../../Frameworks"])

        # The root helper's tools: no bundle, the libraries in the folder's own Frameworks.
        tools = os.path.join(self.work, "vpn-orvane-tools")
        bash = self.fixtures.program(os.path.join(tools, "bash"))
        done = fixup(tools, self.root)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(tools, "Frameworks"))),
                         ["libbrotlidec.1.dylib", "libcurl.4.dylib"])
        self.assertEqual(rpaths(bash), ["@loader_path/Frameworks"])
        done = check(tools)
        self.assertEqual(done.returncode, 0, done.stderr)
        os.remove(os.path.join(tools, "Frameworks/libcurl.4.dylib"))
        done = check(tools)
        self.assertIn("vpn-orvane-tools/bash loads @rpath/libcurl.4.dylib, which is not in Frameworks", done.stderr)

    def test_a_second_fixup_changes_nothing(self):
        bundle = self.fixtures.bundle(self.work)
        self.assertEqual(fixup(bundle, self.root).returncode, 0)
        before = os.path.join(self.work, "before")
        shutil.copytree(bundle, before, symlinks=True)
        done = fixup(bundle, self.root)
        self.assertEqual(done.returncode, 0, done.stderr)
        compared = filecmp.dircmp(before, bundle)
        self.assertEqual(compared.diff_files + compared.left_only + compared.right_only, [])
        for sub in ("Contents/MacOS", "Contents/Frameworks"):
            compared = filecmp.dircmp(os.path.join(before, sub), os.path.join(bundle, sub))
            self.assertEqual(compared.diff_files + compared.left_only + compared.right_only, [], sub)

    def test_a_missing_library_fails_the_fixup_by_name(self):
        bundle = self.fixtures.bundle(self.work)
        os.remove(self.root + BROTLI)
        done = fixup(bundle, self.root)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(BROTLI, done.stderr)

    def test_the_check_names_every_file_that_would_not_load_on_another_mac(self):
        faults = [
            ("a Homebrew library", lambda b: self.fixtures.program(os.path.join(b, "Contents/MacOS/VPN Orvane")),
             "VPN Orvane.app/Contents/MacOS/VPN Orvane loads " + CURL + ", outside the system and the bundle"),
            ("a library of /usr/local",
             lambda b: run([INSTALL_NAME_TOOL, "-change", "@rpath/libcurl.4.dylib", "/usr/local/lib/libcurl.4.dylib",
                            os.path.join(b, "Contents/MacOS/vpn-orvane-invoke")]),
             "VPN Orvane.app/Contents/MacOS/vpn-orvane-invoke loads /usr/local/lib/libcurl.4.dylib, outside"),
            ("a library missing from Frameworks",
             lambda b: os.remove(os.path.join(b, "Contents/Frameworks/libbrotlidec.1.dylib")),
             "VPN Orvane.app/Contents/Frameworks/libcurl.4.dylib loads @rpath/libbrotlidec.1.dylib, which is not in "
             "Contents/Frameworks"),
            ("a newer system than the Info.plist states",
             lambda b: self.fixtures.program(os.path.join(b, "Contents/Resources/wg-bin/wg"), links_curl=False,
                                             minimum="14.0"),
             "VPN Orvane.app/Contents/Resources/wg-bin/wg needs macOS 14.0, but the Info.plist states 13.0"),
        ]
        for name, spoil, expected in faults:
            with self.subTest(name):
                bundle = self.fixtures.bundle(self.work, name.replace(" ", "_"))
                self.assertEqual(fixup(bundle, self.root).returncode, 0)
                os.makedirs(os.path.join(bundle, "Contents/Resources/wg-bin"), exist_ok=True)
                spoil(bundle)
                done = check(bundle)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("The bundle would not start on another Mac", done.stderr)
                self.assertIn(expected, done.stderr.replace("\n", " ").replace("  ", " "))

    def test_the_check_reads_a_program_outside_the_bundle_too(self):
        # The tunnel helper is installed apart from the bundle and runs as root: a library that
        # a user can replace would run as root.
        bundle = self.fixtures.bundle(self.work)
        self.assertEqual(fixup(bundle, self.root).returncode, 0)
        helper = self.fixtures.program(os.path.join(self.work, "vpn-orvane-tunnel"))
        done = check(bundle, extra=helper)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(helper + " loads " + CURL, done.stderr)
        plain = self.fixtures.program(os.path.join(self.work, "plain-helper"), links_curl=False)
        done = check(bundle, extra=plain)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_sanitized_build_may_load_its_runtime_from_the_toolchain_and_nothing_else(self):
        # scripts/test builds with AddressSanitizer; clang links its runtime by @rpath.
        work = self.fixtures.work
        runtime = compile_c(work, "asan", "int asan(void) { return 0; }\n")
        for name in ("libclang_rt.asan_osx_dynamic.dylib", "libfoo.dylib"):
            with self.subTest(name):
                library = link(work, os.path.join(work, name), [runtime], "@rpath/" + name)
                bundle = self.fixtures.bundle(self.work, name)
                self.assertEqual(fixup(bundle, self.root).returncode, 0)
                link(work, os.path.join(bundle, "Contents/MacOS/vpn-orvane-invoke"), [self.fixtures.plain],
                     libraries=[library, self.fixtures.system])
                self.assertNotEqual(check(bundle).returncode, 0)
                done = check(bundle, sanitized="ON")
                if name.startswith("libclang_rt."):
                    self.assertEqual(done.returncode, 0, done.stderr)
                else:
                    self.assertIn("loads @rpath/libfoo.dylib, which is not in", done.stderr.replace("\n", " "))

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
