// Cortex-M3 r1p1 TRM, instruction timings: data processing 1, MUL 1, MLA/MLS 2, single loads and
// stores 2 (1 when pipelined after a neighbouring one with an independent address), LDM/STM/PUSH/
// POP 1 + N, branches 1 + P, IT folded (0) after a 16-bit instruction. Its load/store timings:
// - a load or store whose address the data-processing instruction just before it writes waits
//   one more cycle (the address has no forwarding path);
// - nothing pipelines after a store with a register offset, and such a store pipelines only
//   after a load;
// - LDREX and STREX pipeline as LDR and STR do; LDRD and STRD (3) and LDM and STM do not
//   pipeline with their neighbours;
// - LDR PC is blocking: 2 for the load and 3 for the refill, so 1 more than 2 + P; TBB and TBH
//   add 1 for the add besides: 2 + 1 + 3.
// What the model leaves out of them is in docs/internals.md ("Load and store timing").
#include "cycles.h"

#include "thumb.h"

namespace iss {

namespace {
constexpr unsigned kSp = 13, kPc = 15;

// What one instruction is, before the context of its neighbours is applied.
struct Decoded {
    InstructionTiming timing;
    bool single = false;        // a single load or store, which may pipeline
    bool offset_store = false;  // a store with a register offset: nothing pipelines after it
    uint16_t addresses = 0;     // registers the address of its load or store is formed from
    uint16_t writes = 0;        // registers it loads or writes back
    uint16_t computes = 0;      // registers a data-processing instruction writes
    unsigned it_covers = 0;     // for an IT: the instructions it makes conditional
    bool load_to_pc = false;    // a single load whose destination is the PC
};

uint16_t bit(unsigned r) {
    return static_cast<uint16_t>(1u << r);
}

unsigned count_bits(uint32_t v) {
    return static_cast<unsigned>(__builtin_popcount(v));
}

void single(Decoded &d, bool store, unsigned base, unsigned index, unsigned rt) {
    d.single = true;
    d.timing.cycles = 2;
    d.timing.store = store;
    d.offset_store = store && index < 16;
    d.addresses = bit(base) | (index < 16 ? bit(index) : 0);
    if (!store)
        d.writes = bit(rt);
    d.timing.literal = base == kPc && !store;
    d.load_to_pc = !store && rt == kPc;
}

void multiple(Decoded &d, bool store, uint32_t list, unsigned base) {
    d.timing.cycles = static_cast<uint8_t>(1 + count_bits(list));
    d.timing.store = store;
    d.addresses = bit(base);
    if (!store && (list & bit(kPc)))
        d.timing.branch = BranchKind::Always;
}

// The registers a 16-bit data-processing instruction writes; 0 for any other.
uint16_t narrow_computes(uint16_t hw) {
    const unsigned top6 = hw >> 10;
    if ((hw >> 13) == 0 || (hw >> 11) == 0x3) {  // shifts by an immediate, ADD and SUB
        return bit(hw & 7);
    }
    if ((hw >> 13) == 1)  // MOV, CMP, ADD, SUB with an 8-bit immediate: CMP writes none
        return ((hw >> 11) & 3) == 1 ? 0 : bit((hw >> 8) & 7);
    if (top6 == 0x10) {  // register operands: TST, CMP, CMN write none
        const unsigned op = (hw >> 6) & 0xF;
        return op == 8 || op == 10 || op == 11 ? 0 : bit(hw & 7);
    }
    if (top6 == 0x11) {  // ADD and MOV of high registers (CMP writes none, BX is a branch)
        const unsigned op = (hw >> 8) & 3;
        return op == 0 || op == 2 ? bit((hw & 7) | ((hw >> 4) & 8)) : 0;
    }
    if ((hw >> 12) == 0xA)  // ADR, ADD Rd, SP, #imm
        return bit((hw >> 8) & 7);
    if ((hw & 0xFF00) == 0xB000)  // ADD SP, SUB SP by an immediate
        return bit(kSp);
    if ((hw & 0xFF00) == 0xB200 || (hw & 0xFF00) == 0xBA00)  // extends, reverses
        return bit(hw & 7);
    return 0;
}

// The same for a 32-bit one.
uint16_t wide_computes(uint16_t hw1, uint16_t hw2) {
    const unsigned rd = (hw2 >> 8) & 0xF;
    const bool immediate = (hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000) == 0;
    if (immediate || (hw1 & 0xFE00) == 0xEA00 || (hw1 & 0xFF00) == 0xFA00 ||
        (hw1 & 0xFF80) == 0xFB00) {
        return rd == kPc ? 0 : bit(rd);  // Rd = PC: TST, TEQ, CMP, CMN
    }
    if ((hw1 & 0xFF80) == 0xFB80)  // long multiplies (RdLo, RdHi) and divides (Rd)
        return static_cast<uint16_t>(bit(rd) | ((hw2 & 0xF0) == 0xF0 ? 0 : bit(hw2 >> 12)));
    return 0;
}

Decoded narrow(uint16_t hw) {
    Decoded d;
    d.timing.size = 2;
    d.computes = narrow_computes(hw);
    const unsigned top5 = hw >> 11;
    if ((hw >> 10) == 0x11) {  // 010001: special data processing and branch exchange
        const unsigned op = (hw >> 8) & 3;
        const unsigned rd = (hw & 7) | ((hw >> 4) & 8);
        if (op == 3 || ((op == 0 || op == 2) && rd == kPc))
            d.timing.branch = BranchKind::Always;  // BX, BLX, ADD pc, MOV pc
    } else if (top5 == 0x09) {                     // LDR literal
        single(d, false, kPc, 16, (hw >> 8) & 7);
    } else if ((hw >> 12) == 0x5) {  // register offset
        single(d, ((hw >> 9) & 7) < 3, (hw >> 3) & 7, (hw >> 6) & 7, hw & 7);
    } else if ((hw >> 13) == 0x3 || (hw >> 12) == 0x8) {  // immediate offset
        single(d, ((hw >> 11) & 1) == 0, (hw >> 3) & 7, 16, hw & 7);
    } else if ((hw >> 12) == 0x9) {  // SP-relative
        single(d, ((hw >> 11) & 1) == 0, kSp, 16, (hw >> 8) & 7);
    } else if ((hw & 0xF500) == 0xB100) {  // CBZ, CBNZ
        d.timing.branch = BranchKind::Conditional;
    } else if ((hw & 0xFE00) == 0xB400) {  // PUSH
        multiple(d, true, (hw & 0xFF) | ((hw & 0x100) ? bit(14) : 0), kSp);
    } else if ((hw & 0xFE00) == 0xBC00) {  // POP
        multiple(d, false, (hw & 0xFF) | ((hw & 0x100) ? bit(kPc) : 0), kSp);
    } else if ((hw & 0xFF00) == 0xBF00 && (hw & 0xF) != 0) {  // IT
        const unsigned mask = hw & 0xF;
        d.it_covers = (mask & 1) ? 4 : (mask & 2) ? 3 : (mask & 4) ? 2 : 1;
    } else if ((hw >> 12) == 0xC) {  // STM, LDM
        multiple(d, ((hw >> 11) & 1) == 0, hw & 0xFF, (hw >> 8) & 7);
    } else if ((hw >> 12) == 0xD && ((hw >> 8) & 0xF) < 0xE) {  // B<cond>
        d.timing.branch = BranchKind::Conditional;
    } else if (top5 == 0x1C) {  // B
        d.timing.branch = BranchKind::Always;
    }
    return d;
}

Decoded wide(uint16_t hw1, uint16_t hw2) {
    Decoded d;
    d.timing.size = 4;
    d.computes = wide_computes(hw1, hw2);
    const unsigned rn = hw1 & 0xF;
    if ((hw1 & 0xFE40) == 0xE800) {  // LDM, STM (and PUSH.W, POP.W)
        multiple(d, ((hw1 >> 4) & 1) == 0, hw2, rn);
    } else if ((hw1 & 0xFE40) == 0xE840) {  // dual, exclusive, table branch
        const bool load = ((hw1 >> 4) & 1) != 0;
        if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {  // TBB, TBH
            d.timing.cycles = 2 + 1 + 1;  // the load, the add, and a refill of 3: 1 + P
            d.timing.branch = BranchKind::Always;
            d.timing.literal = rn == kPc;
            d.addresses = bit(rn) | bit(hw2 & 0xF);
        } else if ((hw1 & 0xFFE0) == 0xE840 || (hw1 & 0xFFE0) == 0xE8C0) {  // LDREX, STREX
            // As LDR and STR; STREX writes its status register besides.
            const unsigned status = (hw1 & 0xFFE0) == 0xE840 ? (hw2 >> 8) & 0xF : hw2 & 0xF;
            single(d, !load, rn, 16, hw2 >> 12);
            if (!load)
                d.writes = bit(status);
        } else {  // LDRD, STRD: two registers
            d.timing.cycles = 3;
            d.timing.store = !load;
            d.timing.literal = rn == kPc && load;
            d.addresses = bit(rn);
        }
    } else if ((hw1 & 0xFE00) == 0xF800) {  // single load or store
        const bool store = ((hw1 >> 4) & 1) == 0;
        const bool register_offset = (hw1 & 0x80) == 0 && (hw2 & 0x800) == 0 && rn != kPc;
        single(d, store, rn, register_offset ? (hw2 & 0xF) : 16, hw2 >> 12);
        d.load_to_pc = d.load_to_pc && ((hw1 >> 5) & 3) == 2;  // narrower ones are hints
        if ((hw1 & 0x80) == 0 && (hw2 & 0x900) == 0x900 && rn != kPc)
            d.writes |= bit(rn);            // pre- or post-indexed with write-back
    } else if ((hw1 & 0xFFF0) == 0xFB00) {  // MUL, MLA, MLS
        d.timing.cycles = (hw2 >> 12) == 0xF ? 1 : 2;
    } else if ((hw1 & 0xFF80) == 0xFB80) {  // long multiplies and divides
        const unsigned op1 = (hw1 >> 4) & 7, op2 = (hw2 >> 4) & 0xF;
        if ((op1 == 1 || op1 == 3) && op2 == 0xF) {
            d.timing.operands = OperandTimed::Divide;
            d.timing.cycles = 2;
        } else if ((op1 == 0 || op1 == 2) && op2 == 0) {
            d.timing.operands = OperandTimed::LongMultiply;
            d.timing.cycles = 3;
        } else if ((op1 == 4 || op1 == 6) && op2 == 0) {
            d.timing.operands = OperandTimed::LongMultiplyAccumulate;
            d.timing.cycles = 4;
        }
    } else if ((hw1 >> 11) == 0x1E && (hw2 & 0x8000)) {  // branches and miscellaneous control
        const unsigned op = (hw2 >> 12) & 5;
        if (op == 0 && ((hw1 >> 6) & 0xE) != 0xE)
            d.timing.branch = BranchKind::Conditional;  // B<cond>.W
        else if (op == 1 || op == 5)
            d.timing.branch = BranchKind::Always;  // B.W, BL
    }
    return d;
}
}  // namespace

InstructionTiming TimingDecoder::next(const uint8_t *code, uint32_t length) {
    const uint16_t hw1 = static_cast<uint16_t>(code[0] | (code[1] << 8));
    Decoded d;
    if (!starts_wide(hw1)) {
        d = narrow(hw1);
    } else if (length >= 4) {
        d = wide(hw1, static_cast<uint16_t>(code[2] | (code[3] << 8)));
    } else {
        d.timing.size = 4;
    }
    InstructionTiming &t = d.timing;
    if (d.load_to_pc) {
        t.branch = BranchKind::Always;  // 2 for the load, 3 for the refill: 1 + P
        ++t.cycles;
    }
    if (in_it_ > 0) {
        --in_it_;
        if (t.branch == BranchKind::Always)
            t.branch = BranchKind::Conditional;
    }
    if (d.it_covers > 0) {
        t.cycles = previous_narrow_ ? 0 : 1;  // folded into the 16-bit instruction before it
        in_it_ = d.it_covers;
    }
    // Neighbouring loads and stores pipeline when the address does not wait on the one before,
    // except after a store with a register offset, and such a store only after a load.
    const bool pipelines = d.single && previous_single_ && !previous_offset_store_ &&
                           !(d.offset_store && previous_store_) &&
                           (d.addresses & previous_writes_) == 0 && !d.load_to_pc;
    if (pipelines)
        t.cycles = 1;
    else if ((d.addresses & previous_computes_) != 0)
        ++t.cycles;  // its address is the result just computed: no forwarding to it
    previous_single_ = d.single;
    previous_store_ = d.single && t.store;
    previous_offset_store_ = d.offset_store;
    previous_writes_ = d.writes;
    previous_computes_ = d.computes;
    previous_narrow_ = t.size == 2;
    return t;
}

namespace {
// Significant bits of a value, of its magnitude when signed.
unsigned significant_bits(uint32_t v, bool is_signed) {
    if (is_signed && (v & 0x80000000u))
        v = ~v;
    return v == 0 ? 0 : 32 - static_cast<unsigned>(__builtin_clz(v));
}
}  // namespace

OperandTimed operand_timed(uint16_t hw1, uint16_t hw2, bool &is_signed, unsigned &rn,
                           unsigned &rm) {
    if ((hw1 & 0xFF80) != 0xFB80)
        return OperandTimed::No;
    const Decoded d = wide(hw1, hw2);
    const unsigned op1 = (hw1 >> 4) & 7;
    is_signed = op1 == 0 || op1 == 1 || op1 == 4;  // SMULL, SDIV, SMLAL
    rn = hw1 & 0xF;
    rm = hw2 & 0xF;
    return d.timing.operands;
}

unsigned fewest_cycles(OperandTimed kind) {
    switch (kind) {
        case OperandTimed::Divide:
            return 2;
        case OperandTimed::LongMultiply:
            return 3;
        case OperandTimed::LongMultiplyAccumulate:
            return 4;
        case OperandTimed::No:
            break;
    }
    return 1;
}

bool condition_holds(unsigned cond, uint32_t nzcv) {
    const bool n = nzcv & 8, z = nzcv & 4, c = nzcv & 2, v = nzcv & 1;
    bool holds = true;
    switch (cond >> 1) {
        case 0:
            holds = z;
            break;
        case 1:
            holds = c;
            break;
        case 2:
            holds = n;
            break;
        case 3:
            holds = v;
            break;
        case 4:
            holds = c && !z;
            break;
        case 5:
            holds = n == v;
            break;
        case 6:
            holds = !z && n == v;
            break;
        default:
            return true;
    }
    return (cond & 1) ? !holds : holds;
}

unsigned operand_cycles(OperandTimed kind, bool is_signed, uint32_t rn, uint32_t rm) {
    switch (kind) {
        case OperandTimed::Divide: {
            // 2 + ceil(10 q / 32) for a quotient of q significant bits: 2 when it is 0 (or the
            // divisor is), 12 for a full 32-bit one.
            if (rm == 0)
                return 2;
            uint32_t quotient = 0;
            if (is_signed) {
                const int64_t n = static_cast<int32_t>(rn), m = static_cast<int32_t>(rm);
                const int64_t q = n / m;
                quotient = static_cast<uint32_t>(q < 0 ? -q : q);
            } else {
                quotient = rn / rm;
            }
            const unsigned q = significant_bits(quotient, false);
            return 2 + (10 * q + 31) / 32;
        }
        case OperandTimed::LongMultiply:
        case OperandTimed::LongMultiplyAccumulate: {
            // The multiplier Rm is taken 8 bits a step past its first 16 (8 for the
            // accumulating forms): 3, 4, 5 and 4, 5, 6, 7.
            const unsigned b = significant_bits(rm, is_signed);
            const unsigned steps = (b > 16) + (b > 24);
            return kind == OperandTimed::LongMultiply ? 3 + steps : 4 + (b > 8) + steps;
        }
        case OperandTimed::No:
            break;
    }
    return 0;
}

}  // namespace iss
