"""The linked image: its ELF sections and symbols, and its disassembly (library frames, calls, the
constants a call's registers hold)."""

import re
import struct
import subprocess


class Elf:
    """The few parts of an ELF32 file this needs: allocated section bytes and the symbol table."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        shoff, = struct.unpack_from("<I", d, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", d, 0x2E)
        self.sections = []
        for i in range(shnum):
            name, typ, flags, addr, off, size, link, info, align, entsize = struct.unpack_from(
                "<IIIIIIIIII", d, shoff + i * shentsize)
            self.sections.append([name, typ, flags, addr, off, size, link, entsize])
        stroff = self.sections[shstrndx][4]
        for s in self.sections:
            s[0] = d[stroff + s[0]:d.index(b"\0", stroff + s[0])].decode()
        self.symbols = []  # (name, value, size, type, bind, shndx)
        for s in self.sections:
            if s[1] != 2:  # SYMTAB
                continue
            strtab = self.sections[s[6]][4]
            for j in range(s[5] // 16):
                name, value, size, info, other, shndx = struct.unpack_from("<IIIBBH", d, s[4] + j * 16)
                nm = d[strtab + name:d.index(b"\0", strtab + name)].decode(errors="replace")
                self.symbols.append((nm, value, size, info & 0xF, info >> 4, shndx))

    def words(self):
        """Every aligned 32-bit word of the loaded, initialised sections."""
        for name, typ, flags, addr, off, size, link, entsize in self.sections:
            if typ == 1 and flags & 2:  # PROGBITS, ALLOC
                for i in range(0, size - 3, 4):
                    yield struct.unpack_from("<I", self.data, off + i)[0]

    def word_at(self, address):
        for name, typ, flags, addr, off, size, link, entsize in self.sections:
            if typ == 1 and addr <= address < addr + size:
                return struct.unpack_from("<I", self.data, off + address - addr)[0]
        return None

    def string_at(self, address):
        for name, typ, flags, addr, off, size, link, entsize in self.sections:
            if typ == 1 and addr <= address < addr + size:
                start = off + address - addr
                return self.data[start:self.data.index(b"\0", start)].decode(errors="replace")
        return None


DIS_FN = re.compile(r"^([0-9a-f]+) <(.+)>:$")
DIS_INSN = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
FP_INSN = re.compile(r"^v(?!push|pop)[a-z]")


def read_disassembly(objdump, elf_path):
    """Per symbol: (instructions as (address, mnemonic, operands))."""
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf_path], capture_output=True,
                         text=True, check=True).stdout
    fns, cur = {}, None
    for line in out.splitlines():
        m = DIS_FN.match(line)
        if m:
            cur = fns.setdefault(m.group(2), [])
            continue
        m = DIS_INSN.match(line)
        if m and cur is not None:
            cur.append((int(m.group(1), 16), m.group(2), m.group(3)))
    return fns


def prologue_frame(insns):
    """Bytes a library function's prologue takes: push, vpush and sub sp at its start."""
    frame = 0
    for _, op, args in insns[:12]:
        if op.startswith("push") or op.startswith("stmdb") and "sp!" in args:
            regs = re.search(r"\{(.*)\}", args)
            frame += 4 * count_regs(regs.group(1)) if regs else 0
        elif op.startswith("vpush"):
            regs = re.search(r"\{(.*)\}", args)
            n = count_regs(regs.group(1)) if regs else 0
            frame += n * (8 if "d" in regs.group(1) else 4)
        elif op.startswith("sub") and args.startswith("sp, ") and "#" in args:
            frame += int(args.split("#")[1].split()[0], 0)
        elif op.startswith("str") and "[sp, #-" in args and "!" in args:
            frame += int(args.split("#-")[1].split("]")[0], 0)
    return frame


def count_regs(text):
    n = 0
    for part in text.split(","):
        part = part.strip()
        m = re.match(r"([a-z]+)(\d+)-[a-z]+(\d+)", part)
        n += int(m.group(3)) - int(m.group(2)) + 1 if m else 1
    return n


def call_targets(insns, own):
    """Symbols a function calls (bl) or tail-calls (b.w to another symbol)."""
    out = []
    for _, op, args in insns:
        m = re.search(r"<([^>+]+)(\+0x[0-9a-f]+)?>", args)
        if not m:
            continue
        if op in ("bl", "blx") or (op.startswith("b.w") or op == "b") and m.group(1) != own and not m.group(2):
            if m.group(1) not in out:
                out.append(m.group(1))
    return out


# Instructions whose first operand they read, not write.
READS_ONLY = ("str", "cmp", "cmn", "tst", "teq")


def reg_value(elf, insns, index, reg):
    """The constant register reg holds at instruction index, from the instructions before it."""
    r = "r%d" % reg
    for j in range(index - 1, max(-1, index - 24), -1):
        _, op, args = insns[j]
        if op.startswith("b") and not op.startswith("bic"):
            return None
        parts = [p.strip() for p in args.split(",")]
        if not parts or parts[0] != r or op.startswith(READS_ONLY) or op.startswith("movt"):
            continue  # a movt sets the top half of what the movw before it loads
        if op.startswith("ldr") and "[pc" in args:
            m = re.search(r"@ \(?([0-9a-f]+)", args)
            return elf.word_at(int(m.group(1), 16)) if m else None
        if op.startswith("mov") and len(parts) == 2 and parts[1].startswith("#"):
            val = int(parts[1][1:].split()[0], 0)
            if op.startswith("movw"):
                # A movt after it sets the top half.
                for k in range(j + 1, index):
                    _, op2, args2 = insns[k]
                    p2 = [p.strip() for p in args2.split(",")]
                    if op2.startswith("movt") and p2[0] == r:
                        val |= int(p2[1][1:].split()[0], 0) << 16
            return val
        if op.startswith("add") and "pc" in args:
            return None
        return None
    return None


CALL_TARGET = re.compile(r"^([0-9a-f]+)\s+<")
STACK_STORE = re.compile(r"^str(d)?(\.w)?$")


def functions_passed_out(elf, insns, starts):
    """The function addresses a function passes to calls that reach no function of the image (the chip
    SDK's, which the linker leaves at no symbol): the constants in r0-r3 at the call, and those it stores
    to the stack's argument words since the branch before it. starts: the image's function addresses."""
    if not insns:
        return set()
    first, last = insns[0][0], insns[-1][0]
    out = set()
    for i, (_, op, args) in enumerate(insns):
        m = CALL_TARGET.match(args)
        if not m or op not in ("bl", "blx", "b.w", "b"):
            continue
        target = int(m.group(1), 16)
        if target in starts or first <= target <= last:
            continue
        values = [reg_value(elf, insns, i, r) for r in range(4)]
        for j in range(i - 1, max(-1, i - 24), -1):
            _, op2, args2 = insns[j]
            if op2.startswith("b") and not op2.startswith("bic"):
                break
            if STACK_STORE.match(op2) and "[sp" in args2:
                regs = [p.strip() for p in args2.split("[")[0].split(",") if p.strip()]
                values += [reg_value(elf, insns, j, int(reg[1:])) for reg in regs if re.match(r"^r\d+$", reg)]
        out |= {v & ~1 for v in values if v is not None and v & 1 and (v & ~1) in starts}
    return out
