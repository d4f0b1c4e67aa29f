#!/usr/bin/env python3
"""Compares our instruction decoder with binutils' objdump on real and on generated machine code.

objdump disassembles the code sections of PE files (the Windows DLLs that Wine installs) and files of
generated instructions; for every instruction it prints, this script records its address, its length and,
where objdump names one, the target of its relative branch or of its [rip + disp32] operand. The records
go to the comparison program (run under Wine) on its standard input; it decodes the same bytes at each of
these addresses and reports every instruction on which the two disagree.

Each instruction is compared on its own, at the address where objdump decoded it: objdump starts at each
function symbol and section start, and after something it cannot decode ("(bad)", ".byte", skipped here)
it resynchronises on the next byte it can.
"""
import argparse
import concurrent.futures
import glob
import multiprocessing
import os
import random
import re
import struct
import subprocess
import sys
import tempfile

LINE = re.compile(r"^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t(.*)$")
# Direct branches print their target as a bare address: "jne    7b001234 <f+0x12>", "jb,pn 0x10".
BRANCH = re.compile(r"^(?:j\w+|call\w*|loop\w*|jrcxz|jecxz|xbegin\w*)(?:,p[nt])?\s+(?:0x)?([0-9a-f]+)(?: <.*>)?$")
# [rip + disp32] operands come with the address they name as a comment: "... # 7b088000 <.rodata>".
RIP_COMMENT = re.compile(r"\(%rip\).*#\s*(?:0x)?([0-9a-f]+)")
# Prefix names objdump writes in front of a mnemonic.
PREFIX_WORD = re.compile(r"^(?:rex(?:\.\w+)?|[c-gs]s|data16|addr32|lock|repn?[ez]?|bnd|notrack|xacquire|"
                         r"xrelease|\{\w+\})\s+")

KIND_NONE, KIND_BRANCH, KIND_RIP, KIND_LENGTH_ONLY = 0, 1, 2, 3
RECORD = struct.Struct("<QQBB")
LEGACY_PREFIXES = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3}

ADJUSTMENTS = {
    "bad": "lines objdump could not decode (skipped)",
    "rex": "prefix runs printed alone before a REX that a prefix follows (skipped)",
    "wait": "wait + x87 pairs (compared as two)",
    "vex": "VEX/EVEX/XOP after REX/66/F2/F3/F0 (compared from the VEX byte)",
}


def prefix_count(data):
    n = 0
    while n < len(data) and (data[n] in LEGACY_PREFIXES or 0x40 <= data[n] <= 0x4F):
        n += 1
    return n


def without_prefix_words(text):
    while m := PREFIX_WORD.match(text):
        text = text[m.end():]
    return text


def normalise(address, data, text):
    """objdump's view of one instruction as (address, length, text) pieces to compare, and the name of
    the adjustment it needed, if any. Each adjustment is one of objdump's ways of showing bytes that the
    processor executes otherwise."""
    n = prefix_count(data)
    # Prefixes followed by a REX byte and then by another prefix: objdump prints the run up to that REX
    # as an "instruction" of its own ("rex.W", "cs rex.WRX", "data16 rex.RX"). The processor ignores such
    # a REX and runs the bytes after it as one instruction, which is what our decoder reports at these
    # addresses; the line after the run is compared as usual.
    if n == len(data):
        return [], "rex"
    # wait (9B) and the x87 control instruction after it show as one (fstcw for wait + fnstcw, fclex,
    # finit, fsave, fstenv, fstsw); for the processor they are two, and a thread may stop between them.
    # Prefixes before the 9B belong to the wait.
    if n + 1 < len(data) and data[n] == 0x9B:
        rest, _ = normalise(address + n + 1, data[n + 1:], text)
        return [(address, n + 1, "fwait")] + rest, "wait"
    # VEX, EVEX and XOP after REX, 66, F2, F3 or F0 are undefined (the processor raises #UD) and our
    # decoder says so; objdump decodes them anyway. The instruction from its VEX byte on is compared
    # (only its length when a 67 prefix, dropped with the others, made the operand [eip + disp32]).
    vex = data[n] in (0xC4, 0xC5, 0x62) or (data[n] == 0x8F and n + 1 < len(data) and data[n + 1] & 0x1F >= 8)
    if vex and any(b in (0x66, 0xF0, 0xF2, 0xF3) or 0x40 <= b <= 0x4F for b in data[:n]):
        return [(address + n, len(data) - n, text.replace("(%eip)", "(%eip) length only"))], "vex"
    return [(address, len(data), text)], None


def record(address, length, text):
    text = without_prefix_words(text)
    if "length only" in text:
        return RECORD.pack(address, 0, length, KIND_LENGTH_ONLY)
    if b := BRANCH.match(text):
        return RECORD.pack(address, int(b.group(1), 16), length, KIND_BRANCH)
    if r := RIP_COMMENT.search(text):
        return RECORD.pack(address, int(r.group(1), 16), length, KIND_RIP)
    return RECORD.pack(address, 0, length, KIND_NONE)


def extract(job):
    """Runs objdump on one file; returns its records and the counts of adjusted lines."""
    objdump, path, raw = job
    what = ["-D", "-b", "binary", "-m", "i386:x86-64"] if raw else ["-d"]
    # -w and a wide --insn-width put each instruction on one line, however long it is.
    proc = subprocess.run([objdump, *what, "-w", "--insn-width=16", path], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=True, text=True, errors="replace")
    adjusted = dict.fromkeys(ADJUSTMENTS, 0)
    records = []
    for line in proc.stdout.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        text = m.group(3).strip()
        if not text or "(bad)" in text or text.startswith(".byte"):
            adjusted["bad"] += 1
            continue
        pieces, reason = normalise(int(m.group(1), 16), bytes.fromhex(m.group(2)), text)
        if reason:
            adjusted[reason] += 1
        records += (record(*piece) for piece in pieces)
    return b"".join(records), len(records), adjusted


def generate(seed, count, path):
    """Instruction-like random bytes: prefixes, REX, an opcode of every map (legacy, 0F, 0F 38, 0F 3A,
    VEX, EVEX, XOP, some with deliberately invalid fields), then random ModRM, SIB, displacement and
    immediate bytes. objdump and our decoder each decode them from the start."""
    rnd = random.Random(seed)
    byte = lambda: rnd.randrange(256)
    prefixes = [0x66, 0x67, 0xF2, 0xF3, 0xF0, 0x2E, 0x3E, 0x26, 0x64, 0x65, 0x36]
    out = bytearray()
    for _ in range(count):
        out += bytes(rnd.choice(prefixes) for _ in range(rnd.choice([0, 0, 0, 1, 1, 2, 3])))
        if rnd.random() < 0.4:
            out.append(0x40 | rnd.randrange(16))
        r = rnd.random()
        if r < 0.3:
            out.append(byte())
        elif r < 0.55:
            out += bytes([0x0F, byte()])
        elif r < 0.62:
            out += bytes([0x0F, 0x38, byte()])
        elif r < 0.68:
            out += bytes([0x0F, 0x3A, byte()])
        elif r < 0.76:
            out += bytes([0xC5, byte(), byte()])
        elif r < 0.86:
            out += bytes([0xC4, rnd.randrange(8) << 5 | rnd.choice([1, 2, 3, 1, 2, 3, 0, 4, 8]), byte(), byte()])
        elif r < 0.96:
            p0 = rnd.randrange(16) << 4 | rnd.choice([1, 2, 3, 5, 6, 1, 2, 3, 0, 4, 7])
            p0 |= 0x08 if rnd.random() < 0.05 else 0
            p1 = byte() | (0 if rnd.random() < 0.05 else 0x04)
            out += bytes([0x62, p0, p1, byte(), byte()])
        else:
            out += bytes([0x8F, rnd.randrange(8) << 5 | rnd.choice([8, 9, 10, 8, 9, 10, 0, 11]), byte(), byte()])
        out += bytes(byte() for _ in range(13))
    with open(path, "wb") as f:
        f.write(out)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    ap.add_argument("--compare", required=True, help="the comparison program")
    ap.add_argument("--native", action="store_true", help="run the comparison program without Wine")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--pe-dir", action="append", default=[], help="compare every *.dll in this folder")
    ap.add_argument("--generated", type=int, default=0, metavar="N", help="also compare N files of generated code")
    ap.add_argument("--min-instructions", type=int, default=1_000_000)
    ap.add_argument("files", nargs="*", help="more PE files")
    args = ap.parse_args()

    pe_files = sorted(args.files + [f for d in args.pe_dir for f in glob.glob(os.path.join(d, "*.dll"))])
    with tempfile.TemporaryDirectory(prefix="decoder_objdump_") as tmp:
        generated = [os.path.join(tmp, f"generated{seed}.bin") for seed in range(1, args.generated + 1)]
        for seed, path in enumerate(generated, 1):
            generate(seed, 150_000, path)
        inputs = [(f, False) for f in pe_files] + [(f, True) for f in generated]
        convert = os.path.abspath if args.native else windows_path
        command = [args.compare] if args.native else ["wine", args.compare]
        total, adjusted = 0, dict.fromkeys(ADJUSTMENTS, 0)
        # Spawned workers do not inherit the pipe to the comparison program, which must see its end.
        spawn = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(args.jobs, mp_context=spawn) as pool, \
                subprocess.Popen(command, stdin=subprocess.PIPE) as compare:
            jobs = [(args.objdump, f, raw) for f, raw in inputs]
            try:
                for (path, raw), (records, count, counts) in zip(inputs, pool.map(extract, jobs)):
                    total += count
                    for k, v in counts.items():
                        adjusted[k] += v
                    header = f"{'raw' if raw else 'pe'} {count} {convert(path)}\n".encode()
                    compare.stdin.write(header + records)
                compare.stdin.close()
            except BrokenPipeError:
                pass
            status = compare.wait()
        print(f"objdump: {total} instructions in {len(pe_files)} PE files and {len(generated)} generated "
              "files; " + "; ".join(f"{adjusted[k]} {what}" for k, what in ADJUSTMENTS.items()), flush=True)
    if status != 0:
        return status
    if total < args.min_instructions:
        print(f"only {total} instructions compared, fewer than {args.min_instructions}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
