"""Checks that a 32-bit build computes floating point in SSE2 registers, as the 64-bit build does,
by disassembling the static libraries the plug-in is linked from (our own code, libvorbis and
libogg): none of them may hold an x87 instruction that rounds a result.

The 32-bit calling convention still returns float and double values on the x87 stack, so loads,
stores, exchanges and comparisons of x87 registers are expected and allowed: they carry values
unchanged. Only arithmetic rounds, and arithmetic is what has to happen in SSE2 registers for the
two builds to agree to the last bit. Functions of the C runtime (libgcc, msvcrt, libm) are not
checked: they are not in these libraries, and some of them use the x87 unit by design.

Usage: check_sse2.py OBJDUMP LIBRARY...
"""
import re
import subprocess
import sys

X87_ARITHMETIC = re.compile(
    r"^(f(add|sub|subr|mul|div|divr)[pslt]?"
    r"|fi(add|sub|subr|mul|div|divr)[sl]?"
    r"|f(sqrt|prem|prem1|rndint|scale|sin|cos|sincos|ptan|patan|2xm1|yl2x|yl2xp1|xtract))$"
)
SSE2_ARITHMETIC = re.compile(r"^(add|sub|mul|div|sqrt|min|max)(sd|ss|pd|ps)$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")


def scan(objdump, library):
    """Returns (x87 findings as (function, instruction), count of SSE arithmetic instructions)."""
    listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", library], check=True,
                             capture_output=True, text=True).stdout
    findings = []
    sse = 0
    function = "?"
    for line in listing.splitlines():
        header = FUNCTION.match(line)
        if header:
            function = header.group(1)
            continue
        parts = line.split("\t")
        if len(parts) < 2 or not parts[0].rstrip().endswith(":"):
            continue
        words = parts[1].split()
        if not words:
            continue
        mnemonic = words[0]
        if X87_ARITHMETIC.match(mnemonic):
            findings.append((function, parts[1].strip()))
        elif SSE2_ARITHMETIC.match(mnemonic):
            sse += 1
    return findings, sse


def main():
    objdump, libraries = sys.argv[1], sys.argv[2:]
    problems = []
    total_sse = 0
    for library in libraries:
        findings, sse = scan(objdump, library)
        total_sse += sse
        functions = sorted({function for function, _ in findings})
        if findings:
            problems.append(f"{library}: {len(findings)} x87 arithmetic instructions in "
                            f"{len(functions)} functions, for example {findings[0][1]!r} in "
                            f"{findings[0][0]}; all: {', '.join(functions[:20])}")
        print(f"{library}: {sse} SSE arithmetic instructions, {len(findings)} x87 arithmetic")
    # A listing without any floating-point arithmetic would prove nothing.
    if total_sse == 0:
        problems.append("no SSE arithmetic found at all: these are not the libraries of the plug-in")
    for p in problems:
        print("FAIL:", p)
    if not problems:
        print("ok: floating-point arithmetic in SSE registers only")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
