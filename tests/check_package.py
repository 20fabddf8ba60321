"""The release package as a user gets it: scripts/package.sh packs this build's x86_64 DLL and
the i686 build's DLL, and the archive is checked from the outside. Its list of files, the two
DLLs (the image checks of check_dll.py, no debug information left, nothing else lost), their
version resources and texts against the project's version, the licence texts against the
sources they come from and against what the DLLs really hold, the symbols archive against the
DLLs, and last the user guide's install steps, followed with the stand-in player as the player.

The test runner sets CORVALEN_ROOT, CORVALEN_VERSION (the project's), CORVALEN_I686_DLL and
CORVALEN_X64_DLL (the two builds' plug-ins), CORVALEN_INSTALL (x86 or x64: the folder whose DLL
the install steps take, the one that fits this build's stand-in player), CORVALEN_HOST,
CORVALEN_WINE and CORVALEN_FIXTURES."""
import array
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import wave
import zipfile
import zlib

# The tests' Wine runner (e2e/winerun.py): an end of the player that it cannot explain is explained.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
from winerun import declared_statuses, run_windows  # noqa: E402

ROOT = os.environ["CORVALEN_ROOT"]
VERSION = os.environ["CORVALEN_VERSION"]
X64_DLL = os.environ["CORVALEN_X64_DLL"]
I686_DLL = os.environ["CORVALEN_I686_DLL"]
INSTALL = os.environ["CORVALEN_INSTALL"]
HOST = os.environ["CORVALEN_HOST"]
WINE = os.environ["CORVALEN_WINE"]
FIXTURES = os.environ["CORVALEN_FIXTURES"]
HOST_STATUSES = declared_statuses(*[os.path.join(ROOT, "host", name) for name in os.listdir(os.path.join(ROOT, "host"))
                                    if name.endswith(".h")])

# Each folder of the package: the build it comes from, its tools, its image format and the
# machine word the record's description names.
ARCHES = {
    "x86": {"dll": I686_DLL, "triple": "i686-w64-mingw32", "format": "pei-i386", "word": "x86"},
    "x64": {"dll": X64_DLL, "triple": "x86_64-w64-mingw32", "format": "pei-x86-64", "word": "x64"},
}

# Each licence text, the files of the compiler's runtime it covers (found on this machine as the
# package does), and symbols that show that code of its library is inside the DLLs.
LICENCES = {
    "licenses/libogg.txt": {"source": "libogg", "symbols": ["ogg_sync_init"]},
    "licenses/libvorbis.txt": {"source": "libvorbis", "symbols": ["vorbis_synthesis", "ov_open_callbacks"]},
    "licenses/libebur128.txt": {"source": "libebur128", "symbols": ["ebur128_init", "ebur128_loudness_global"]},
    "licenses/libopus.txt": {"source": "opus", "symbols": ["opus_multistream_decoder_init", "opus_decode_native"]},
    "licenses/opusfile.txt": {"source": "opusfile", "symbols": ["op_open_callbacks", "opus_head_parse"]},
    "licenses/mingw-w64.txt": {
        "runtime": ["dllcrt2.o", "libmingw32.a", "libmingwex.a", "libwinpthread.a"],
        "symbols": ["_pei386_runtime_relocator", "__mingw_vsnprintf", "__gdtoa", "pthread_mutex_lock"],
    },
    "licenses/gcc-runtime.txt": {
        "runtime": ["libgcc.a", "libgcc_eh.a", "crtbegin.o", "libstdc++.a"],
        "symbols": ["_Unwind_Resume", "__emutls_get_address", "_ZSt9terminatev"],
    },
    "licenses/GPL-3.txt": {"file": "/usr/share/common-licenses/GPL-3", "symbols": []},
}

EXPECTED_FILES = {"x86/corvalen.dll", "x64/corvalen.dll", "USER-GUIDE.txt", "NOTICES.txt", *LICENCES}
EXPECTED_SYMBOL_FILES = {"x86/corvalen.dll.debug", "x64/corvalen.dll.debug"}


class PeImage:
    """The parts of a PE image the checks read: the headers, the sections (long names through
    the COFF string table), the export table and the version resource."""

    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE image")
        (self.machine, count, _, self.symbol_table, self.symbol_count, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        plus = self.magic == 0x20B
        self.entry = struct.unpack_from("<I", data, optional + 16)[0]
        self.image_base = struct.unpack_from("<Q" if plus else "<I", data, optional + (24 if plus else 28))[0]
        directories = optional + (112 if plus else 96)
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        strings = self.symbol_table + 18 * self.symbol_count
        self.sections = []
        for i in range(count):
            header = optional + optional_size + 40 * i
            raw_name, vsize, rva, raw_size, raw_at = struct.unpack_from("<8sIIII", data, header)
            name = raw_name.rstrip(b"\0").decode("ascii")
            if name.startswith("/"):
                start = strings + int(name[1:])
                name = data[start:data.index(b"\0", start)].decode("ascii")
            raw = data[raw_at:raw_at + min(vsize, raw_size)]
            self.sections.append({"name": name, "rva": rva, "vsize": vsize, "raw": raw})

    def section(self, name):
        return next((s for s in self.sections if s["name"] == name), None)

    def offset(self, rva):
        for s in self.sections:
            if s["rva"] <= rva < s["rva"] + len(s["raw"]):
                return rva - s["rva"], s
        raise ValueError(f"RVA {rva:#x} is in no section")

    def read(self, rva, size):
        at, s = self.offset(rva)
        return s["raw"][at:at + size]

    def exports(self):
        """{name: RVA} of the export table."""
        rva, _ = self.directories[0]
        (_, _, _, _, _, _, functions, names, address_table, name_table, ordinal_table) = struct.unpack(
            "<IIHHIIIIIII", self.read(rva, 40))
        result = {}
        for i in range(names):
            name_rva = struct.unpack("<I", self.read(name_table + 4 * i, 4))[0]
            name = self.read(name_rva, 256).split(b"\0", 1)[0].decode("ascii")
            ordinal = struct.unpack("<H", self.read(ordinal_table + 2 * i, 2))[0]
            result[name] = struct.unpack("<I", self.read(address_table + 4 * ordinal, 4))[0]
        return result

    def resource(self, type_id):
        """The bytes of the first resource of a type (first name, first language)."""
        base_rva, _ = self.directories[2]
        at, rsrc = self.offset(base_rva)
        tree = rsrc["raw"][at:]

        def first_entry(directory, wanted=None):
            named, ids = struct.unpack_from("<HH", tree, directory + 12)
            for i in range(named + ids):
                key, target = struct.unpack_from("<II", tree, directory + 16 + 8 * i)
                if wanted is None or key == wanted:
                    return target
            raise ValueError(f"no resource of type {type_id}")

        node = first_entry(0, type_id)
        for _ in range(2):
            node = first_entry(node & 0x7FFFFFFF)
        data_rva, size = struct.unpack_from("<II", tree, node)
        return self.read(data_rva, size)


def version_info(block):
    """Parses a VS_VERSIONINFO resource: (file version, product version, {string name: value})."""

    def parse(at):
        length, value_length, kind = struct.unpack_from("<HHH", block, at)
        end = at + length
        key_end = at + 6
        while block[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = block[at + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        value = block[value_at:value_at + value_size]
        children = []
        child = (value_at + value_size + 3) & ~3
        while child < end:
            node = parse(child)
            children.append(node)
            child = (child + node[3] + 3) & ~3
        return key, kind, value, length, children

    key, _, fixed, _, children = parse(0)
    if key != "VS_VERSION_INFO":
        raise ValueError(f"version resource starts with {key!r}")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIIIII", fixed)
    if signature != 0xFEEF04BD:
        raise ValueError("no fixed file information")
    split = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    strings = {}
    for child in children:
        if child[0] == "StringFileInfo":
            for table in child[4]:
                for name, _, value, _, _ in table[4]:
                    strings[name] = value.decode("utf-16-le").rstrip("\0")
    return split(file_ms, file_ls), split(product_ms, product_ls), strings


def defined_symbols(triple, path):
    """Names the symbol table of a DLL defines, without the i686 compiler's leading underscore."""
    out = subprocess.run([f"{triple}-nm", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            name = parts[2]
            names.add(name[1:] if triple.startswith("i686") and name.startswith("_") else name)
    return names


def unix_text(data):
    return data.replace(b"\r\n", b"\n")


def read_wav(path):
    with wave.open(path, "rb") as w:
        shape = (w.getframerate(), w.getnchannels(), w.getsampwidth())
        samples = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder != "little":
        samples.byteswap()
    return shape, samples


class ReleasePackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for name, path, option in (("i686", I686_DLL, "CORVALEN_I686_DLL"), ("x86_64", X64_DLL, "CORVALEN_X86_64_BUILD")):
            if not os.path.isfile(path):
                raise AssertionError(
                    f"no {name} DLL at {path}: scripts/test.sh builds both before their tests; elsewhere "
                    f"configure this build with -D{option}=...")
        cls.work = tempfile.mkdtemp(prefix="corvalen-package-")
        cls.dist = os.path.join(cls.work, "dist")
        run = subprocess.run(["bash", os.path.join(ROOT, "scripts", "package.sh"), "--x86", I686_DLL,
                              "--x64", X64_DLL, "--dist", cls.dist], capture_output=True, text=True, timeout=300)
        if run.returncode != 0:
            raise AssertionError(f"package.sh failed ({run.returncode}):\n{run.stdout}{run.stderr}")
        cls.zip_path = os.path.join(cls.dist, f"corvalen-{VERSION}.zip")
        cls.symbols_path = os.path.join(cls.dist, f"corvalen-{VERSION}-symbols.zip")
        with zipfile.ZipFile(cls.zip_path) as z:
            cls.files = {info.filename: z.read(info) for info in z.infolist()}
        with zipfile.ZipFile(cls.symbols_path) as z:
            cls.symbol_files = {info.filename: z.read(info) for info in z.infolist()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_the_archives_hold_exactly_the_expected_files(self):
        self.assertEqual(sorted(os.listdir(self.dist)),
                         sorted([f"corvalen-{VERSION}.zip", f"corvalen-{VERSION}-symbols.zip"]))
        self.assertEqual(set(self.files), EXPECTED_FILES)
        self.assertEqual(set(self.symbol_files), EXPECTED_SYMBOL_FILES)

    def test_each_dll_passes_the_image_checks_without_debug_information(self):
        for arch, facts in ARCHES.items():
            with self.subTest(arch):
                packed = os.path.join(self.work, f"{arch}.dll")
                with open(packed, "wb") as f:
                    f.write(self.files[f"{arch}/corvalen.dll"])
                check = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "check_dll.py"), packed,
                                        f"{facts['triple']}-objdump", facts["format"]], capture_output=True, text=True)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

                image = PeImage(self.files[f"{arch}/corvalen.dll"])
                names = [s["name"] for s in image.sections]
                self.assertEqual([n for n in names if n.startswith((".debug", ".zdebug"))], [], names)
                self.assertEqual(image.symbol_count, 0, "the COFF symbol table is stripped")
                # Stripping takes the debug information and the symbols and nothing else: every
                # other section of the build's DLL is there, at its address, byte for byte.
                with open(facts["dll"], "rb") as f:
                    built = PeImage(f.read())
                layout = lambda sections, leave: [(s["name"], s["rva"], s["raw"]) for s in sections if not leave(s["name"])]
                self.assertEqual(layout(image.sections, lambda name: name == ".gnu_debuglink"),
                                 layout(built.sections, lambda name: name.startswith(".debug")))
                self.assertEqual((image.entry, image.image_base), (built.entry, built.image_base))

    def test_versions_agree_with_the_project(self):
        numbers = tuple(int(n) for n in VERSION.split(".")) + (0,) * (4 - len(VERSION.split(".")))
        self.assertTrue(self.zip_path.endswith(f"corvalen-{VERSION}.zip"))
        self.assertTrue(unix_text(self.files["NOTICES.txt"]).startswith(f"Corvalen Vorbis Decoder {VERSION}:".encode()))
        for arch, facts in ARCHES.items():
            with self.subTest(arch):
                data = self.files[f"{arch}/corvalen.dll"]
                file_version, product_version, strings = version_info(PeImage(data).resource(16))
                self.assertEqual(file_version, numbers)
                self.assertEqual(product_version, numbers)
                self.assertEqual(strings.get("FileVersion"), VERSION, strings)
                self.assertEqual(strings.get("ProductVersion"), VERSION, strings)
                # The record's description, the About box's text and caption, and any other text
                # that names the product with its version.
                self.assertIn(f"Corvalen Vorbis Decoder v{VERSION} ({facts['word']})\0".encode(), data)
                named = set(re.findall(rb"Corvalen Vorbis Decoder v([0-9][0-9.]*[0-9])", data))
                self.assertEqual(named, {VERSION.encode()})
        # The guide names the version it describes, wherever it names one.
        guide = unix_text(self.files["USER-GUIDE.txt"]).decode()
        self.assertIn(f"This guide describes version {VERSION}.", guide)
        self.assertIn(f'"Corvalen Vorbis Decoder v{VERSION} (x86)"', " ".join(guide.split()))
        self.assertNotIn("VERSION", guide)

    def test_licence_texts_come_unchanged_from_their_sources_and_cover_what_the_dlls_hold(self):
        notices = unix_text(self.files["NOTICES.txt"]).decode()
        for arch, facts in ARCHES.items():
            inside = defined_symbols(facts["triple"], facts["dll"])
            for name, licence in LICENCES.items():
                with self.subTest(arch=arch, licence=name):
                    self.assertIn(name, notices)
                    missing = [s for s in licence["symbols"] if s not in inside]
                    self.assertEqual(missing, [], f"the notice {name} stands for code the DLL does not hold")
        for name, licence in LICENCES.items():
            with self.subTest(licence=name):
                text = unix_text(self.files[name])
                self.assertGreater(len(text.strip()), 500, name)
                self.assertEqual(text, self.expected_licence(licence))

    def expected_licence(self, licence):
        """The licence text as it is on this machine, each distinct text once."""
        if "file" in licence:
            paths = [licence["file"]]
        elif "source" in licence:
            src = os.path.join(ROOT, "build", "deps", "src")
            folders = sorted(d for d in os.listdir(src) if d.startswith(licence["source"] + "-") and
                             os.path.isdir(os.path.join(src, d)))
            paths = [os.path.join(src, folders[0], "COPYING")]
        else:
            paths = []
            for triple in ("i686-w64-mingw32", "x86_64-w64-mingw32"):
                for runtime_file in licence["runtime"]:
                    found = subprocess.run([f"{triple}-g++-posix", f"-print-file-name={runtime_file}"],
                                           check=True, capture_output=True, text=True).stdout.strip()
                    owner = subprocess.run(["dpkg", "-S", os.path.realpath(found)], check=True,
                                           capture_output=True, text=True).stdout.split(":", 1)[0]
                    paths.append(f"/usr/share/doc/{owner}/copyright")
        texts = []
        for path in paths:
            with open(path, "rb") as f:
                text = unix_text(f.read())
            if text not in texts:
                texts.append(text)
        return b"".join(texts)

    def test_the_symbols_archive_matches_the_dlls(self):
        for arch, facts in ARCHES.items():
            with self.subTest(arch):
                image = PeImage(self.files[f"{arch}/corvalen.dll"])
                debug = self.symbol_files[f"{arch}/corvalen.dll.debug"]
                # The DLL names its debug file and that file's checksum.
                link = image.section(".gnu_debuglink")
                self.assertIsNotNone(link, [s["name"] for s in image.sections])
                name, _, rest = link["raw"].partition(b"\0")
                self.assertEqual(name, b"corvalen.dll.debug")
                crc_at = (len(name) + 1 + 3) & ~3
                self.assertEqual(struct.unpack_from("<I", link["raw"], crc_at)[0], zlib.crc32(debug))
                # The debug file describes this very code: it has the debug information, and its
                # symbols put the player's entry where the DLL exports it.
                debug_image = PeImage(debug)
                self.assertIsNotNone(debug_image.section(".debug_info"))
                path = os.path.join(self.work, f"{arch}.debug")
                with open(path, "wb") as f:
                    f.write(debug)
                out = subprocess.run([f"{facts['triple']}-nm", path], check=True, capture_output=True, text=True).stdout
                addresses = {line.split()[2].lstrip("_"): int(line.split()[0], 16)
                             for line in out.splitlines() if len(line.split()) == 3}
                exports = image.exports()
                for export in ("tarvoxGetInModule2", "corvalenRewriteFile", "corvalenScanReplayGain"):
                    self.assertEqual(addresses.get(export), image.image_base + exports[export], export)

    def test_installed_as_the_user_guide_says_it_plays_the_demo(self):
        guide = unix_text(self.files["USER-GUIDE.txt"]).decode()
        steps = " ".join(guide.split("## Installing", 1)[1].split("\n## ", 1)[0].split())
        # The steps this test follows: the DLL of the player's kind, copied under its own name
        # into the player's plug-in folder, then the player started again.
        self.assertIn("Copy `corvalen.dll` from the folder that fits your player (`x86` or `x64`", steps)
        self.assertIn("into the player's plug-in folder", steps)
        self.assertIn("Keep the name `corvalen.dll`", steps)
        self.assertIn("Start the player again", steps)

        unpacked = os.path.join(self.work, "unpacked")
        with zipfile.ZipFile(self.zip_path) as z:
            z.extractall(unpacked)
        # The stand-in player loads its plug-in from its own folder, as the player loads them
        # from its plug-in folder: a fresh player folder gets the host and nothing else.
        player = os.path.join(self.work, "player")
        os.makedirs(player)
        shutil.copy(HOST, os.path.join(player, "tarvoxhost.exe"))
        shutil.copy(os.path.join(unpacked, INSTALL, "corvalen.dll"), os.path.join(player, "corvalen.dll"))

        demo = os.path.join(FIXTURES, "demo.ogg")
        out = os.path.join(self.work, "demo.wav")
        windows = lambda p: "Z:" + os.path.abspath(p).replace("/", "\\")
        run = run_windows([WINE, os.path.join(player, "tarvoxhost.exe"), "play", windows(demo),
                           "--out", windows(out), "--fast"], 300, statuses=HOST_STATUSES)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr + (run.diagnosis or ""))

        reference = os.path.join(self.work, "reference.wav")
        subprocess.run(["oggdec", "-Q", "-b", "16", "-o", reference, demo], check=True)
        shape, ours = read_wav(out)
        reference_shape, theirs = read_wav(reference)
        self.assertEqual(shape, reference_shape)
        self.assertEqual(len(ours), len(theirs))
        # Dither, on by default, moves a sample by a few steps from the reference's rounding.
        self.assertLessEqual(max(abs(a - b) for a, b in zip(ours, theirs)), 3)


if __name__ == "__main__":
    unittest.main()
