"""Checks a built plug-in DLL without running it: machine type, the undecorated exports (the one
the player looks up and the rewriter's entry for tools), and that it imports system DLLs only
(everything else is linked in)."""
import subprocess
import sys

SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "comctl32.dll", "comdlg32.dll",
    "shell32.dll", "ole32.dll", "msvcrt.dll", "ws2_32.dll", "shlwapi.dll",
}

# The socket library with the first stream, the TLS libraries with the first https stream.
LOADED_AT_RUN_TIME = {"ws2_32.dll", "wsock32.dll", "secur32.dll", "crypt32.dll"}


def main():
    dll, objdump, expected_format = sys.argv[1:4]
    out = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    problems = []
    if f"file format {expected_format}" not in out:
        problems.append(f"not a {expected_format} image")
    imports = {line.split(":", 1)[1].strip().lower() for line in out.splitlines() if "DLL Name:" in line}
    foreign = sorted(imports - SYSTEM_DLLS)
    if foreign:
        problems.append("imports non-system DLLs: " + ", ".join(foreign))
    # Loaded at run time, so that playing files never loads them.
    for late in sorted(imports & LOADED_AT_RUN_TIME):
        problems.append(f"imports {late}, which must be loaded only when a stream plays")
    export_section = out.split("[Ordinal/Name Pointer] Table", 1)
    exports = export_section[1].split("\n\n", 1)[0] if len(export_section) == 2 else ""
    names = [line.split("]", 1)[1].strip() for line in exports.splitlines() if "]" in line]
    # The player's record, and the rewriter's entry for tools.
    if sorted(names) != ["corvalenRewriteFile", "corvalenScanReplayGain", "tarvoxGetInModule2"]:
        problems.append(f"exports {names}, expected exactly tarvoxGetInModule2, corvalenRewriteFile and "
                        "corvalenScanReplayGain")
    for p in problems:
        print("FAIL:", p)
    if not problems:
        print(f"ok: {dll}: {expected_format}, exports {sorted(names)}, imports {sorted(imports)}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
