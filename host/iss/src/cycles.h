// What each Thumb instruction costs on the Cortex-M3, from the figures of its technical reference
// manual (r1p1, "Instruction timings"), decoded once per block. The pipeline refill P of a taken
// branch and the flash wait states are left to the core, which knows the target and the flash
// settings; so are the cycles that depend on the operands (divides, long multiplies), of which
// the fewest are counted here.
#ifndef ISS_CYCLES_H
#define ISS_CYCLES_H

#include <cstdint>

namespace iss {

enum class BranchKind : uint8_t {
    None,
    Always,       // writes the PC whatever the flags: B, BL, BX, POP {pc}, LDR pc, TBB
    Conditional,  // B<cond>, CBZ, CBNZ, or a branch made conditional by an IT
};

// The instructions whose cycles depend on their operands.
enum class OperandTimed : uint8_t { No, Divide, LongMultiply, LongMultiplyAccumulate };

struct InstructionTiming {
    uint8_t size = 2;    // bytes
    uint8_t cycles = 1;  // without P and wait states; the fewest for an operand-timed one
    BranchKind branch = BranchKind::None;
    OperandTimed operands = OperandTimed::No;
    bool literal = false;  // a PC-relative load: a data read from the code's memory
    bool store = false;    // writes memory
};

// Decodes the instructions of a block one after the other: a load or store's cost depends on the
// one before it (pipelining), an IT's on whether it can fold, and an IT makes the branch it
// covers conditional.
class TimingDecoder {
  public:
    // `length`: bytes left from `code` in the block.
    InstructionTiming next(const uint8_t *code, uint32_t length);

  private:
    bool previous_single_ = false;        // the previous one was a single load or store
    bool previous_store_ = false;         // a single store
    bool previous_offset_store_ = false;  // a store with a register offset
    bool previous_narrow_ = false;
    uint16_t previous_writes_ = 0;    // registers it loaded or wrote back
    uint16_t previous_computes_ = 0;  // registers it wrote as a data-processing instruction
    unsigned in_it_ = 0;              // instructions still covered by an IT
};

// The operand-timed instruction that the two half-words are, if any; its operands are in the
// registers `rn` and `rm`.
OperandTimed operand_timed(uint16_t hw1, uint16_t hw2, bool &is_signed, unsigned &rn, unsigned &rm);
// The fewest cycles of one, as the block's static count has them.
unsigned fewest_cycles(OperandTimed kind);

// Whether a condition code holds for the flags (xPSR bits 31:28).
bool condition_holds(unsigned cond, uint32_t nzcv);

// Cycles of an operand-timed instruction from its operands (Cortex-M3 TRM: UDIV/SDIV 2-12,
// UMULL/SMULL 3-5, UMLAL/SMLAL 4-7, fewer for smaller operands; the steps are this model's).
unsigned operand_cycles(OperandTimed kind, bool is_signed, uint32_t rn, uint32_t rm);

}  // namespace iss

#endif
