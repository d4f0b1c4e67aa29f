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
# What objdump's text says about the state an instruction reaches, for the decoder's reach to be checked
# against: nothing said, x87 or MMX, general registers only though VEX-encoded (BMI1, BMI2), the vector
# registers (every other VEX, EVEX or XOP instruction), system or privileged code, or none of these on
# registers alone (no x87 or MMX register named, no memory operand, which MMX conversions may have).
STATE_UNSAID, STATE_X87, STATE_GENERAL_VEX, STATE_VECTOR, STATE_SYSTEM, STATE_PLAIN = 0, 1, 2, 3, 4, 5
RECORD = struct.Struct("<QQBBB")
LEGACY_PREFIXES = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3}

MMX_MNEMONICS = {"movdq2q", "movq2dq", "emms", "femms"}  # objdump names movdq2q's 66 form with xmm operands
BMI_MNEMONICS = {"andn", "bextr", "blsi", "blsmsk", "blsr", "bzhi", "mulx", "pdep", "pext", "rorx", "sarx",
                 "shlx", "shrx"}
SYSTEM_MNEMONIC = re.compile(
    r"^(?:cli|sti|in|out|ins[bwld]|outs[bwld]|hlt|wrmsr|rdmsr|rdpmc|lret|iret|swapgs|wr[fg]sbase|incssp|"
    r"rdssp|saveprevssp|rstorssp|wrss|wruss|setssbsy|clrssbsy|syscall|sysenter|sysexit|sysret|int|int3|"
    r"int1|icebp|ud0|ud1|ud2|lgdt|lidt|lldt|ltr|sgdt|sidt|sldt|str|verr|verw|lmsw|smsw|invlpg|invd|wbinvd|"
    r"clts|getsec|rsm|vmread|vmwrite|xsetbv|xsaves|xsaves64|lss|lfs|lgs|invept|invvpid|invpcid)[bwldq]?$")

ADJUSTMENTS = {
    "bad": "lines objdump could not decode (skipped)",
    "rex": "prefix runs printed alone before a REX that a prefix follows (skipped)",
    "wait": "wait + x87 pairs (compared as two)",
    "vex": "VEX/EVEX/XOP after REX/66/F2/F3/F0 (compared from the VEX byte)",
    "formless": "F2/F3 pmovmskb, a form that does not exist (compared without the state it reaches)",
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
    """objdump's view of one instruction as (address, length, text, bytes) pieces to compare, and the name of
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
        return [(address, n + 1, "fwait", data[:n + 1])] + rest, "wait"
    # VEX, EVEX and XOP after REX, 66, F2, F3 or F0 are undefined (the processor raises #UD) and our
    # decoder says so; objdump decodes them anyway. The instruction from its VEX byte on is compared
    # (only its length when a 67 prefix, dropped with the others, made the operand [eip + disp32]).
    if is_vex(data, n) and any(b in (0x66, 0xF0, 0xF2, 0xF3) or 0x40 <= b <= 0x4F for b in data[:n]):
        return [(address + n, len(data) - n, text.replace("(%eip)", "(%eip) length only"), data[n:])], "vex"
    return [(address, len(data), text, data)], None


def is_vex(data, n):
    return n < len(data) and (data[n] in (0xC4, 0xC5, 0x62) or
                              (data[n] == 0x8F and n + 1 < len(data) and data[n + 1] & 0x1F >= 8))


def formless(data):
    """pmovmskb (0F D7) has no F2 or F3 form; objdump reads it with the MMX form, or with the xmm form when
    a 66 comes with the prefix. Our decoder takes it as MMX, which asks for more state to be kept."""
    n = prefix_count(data)
    return data[n:n + 2] == b"\x0f\xd7" and any(b in (0xF2, 0xF3) for b in data[:n])


def state_said(data, text):
    """What objdump's text (its prefix words dropped) and the instruction's bytes say about its reach."""
    n = prefix_count(data)
    if formless(data):
        return STATE_UNSAID
    words = text.split(None, 1)
    mnemonic = words[0] if words else ""
    operands = words[1] if len(words) > 1 else ""
    if is_vex(data, n):
        return STATE_GENERAL_VEX if mnemonic in BMI_MNEMONICS and data[n] in (0xC4, 0xC5) else STATE_VECTOR
    if (n < len(data) and (0xD8 <= data[n] <= 0xDF or data[n] == 0x9B)) or "%mm" in operands or \
            mnemonic in MMX_MNEMONICS:
        return STATE_X87
    segment_written = mnemonic.startswith("mov") and re.search(r",%[c-gs]s$", operands)
    control = mnemonic.startswith("mov") and re.search(r"%(?:cr|db|dr)\d", operands)
    popped = mnemonic.startswith("pop") and operands in ("%fs", "%gs")
    if SYSTEM_MNEMONIC.match(mnemonic) or segment_written or control or popped:
        return STATE_SYSTEM
    return STATE_UNSAID if "(" in operands else STATE_PLAIN


def record(address, length, text, data):
    text = without_prefix_words(text)
    state = state_said(data, text)
    if "length only" in text:
        return RECORD.pack(address, 0, length, KIND_LENGTH_ONLY, state)
    if b := BRANCH.match(text):
        return RECORD.pack(address, int(b.group(1), 16), length, KIND_BRANCH, state)
    if r := RIP_COMMENT.search(text):
        return RECORD.pack(address, int(r.group(1), 16), length, KIND_RIP, state)
    return RECORD.pack(address, 0, length, KIND_NONE, state)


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
        if formless(bytes.fromhex(m.group(2))):
            adjusted["formless"] += 1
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
