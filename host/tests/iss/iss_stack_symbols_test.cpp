// Stack symbols an image may or may not have: a pair that bounds a stack in SRAM is painted and
// watched up to its very ends; one alone, or none, leaves the stack unwatched; the image runs.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "elf_builder.h"
#include "iss/cortex_m3.h"
#include "vchip/chip.h"

namespace {

struct StackSymbols {
    const char *name;
    std::map<std::string, iss::Symbol> symbols;
    uint32_t painted;  // bytes reset paints
};

void PrintTo(const StackSymbols &c, std::ostream *os) {
    *os << c.name;
}

class IssStackSymbols : public testing::TestWithParam<StackSymbols> {};

TEST_P(IssStackSymbols, AreTakenWhereTheyBoundAStackInSram) {
    const StackSymbols &c = GetParam();
    const elf_builder::Segment code = elf_builder::vector_table_and_loop();
    vchip::Chip chip;
    iss::CortexM3 core{chip, iss::Image::from_bytes(code.address, code.bytes, c.symbols)};
    uint32_t paint = 0;
    for (const auto &[name, sym] : c.symbols) {
        if (name == "_sstack" && c.painted > 0) {
            ASSERT_TRUE(core.read_memory(sym.address, &paint, 4));
            EXPECT_EQ(paint, 0xA5A5A5A5u);
            ASSERT_TRUE(core.read_memory(sym.address + c.painted - 4, &paint, 4));
            EXPECT_EQ(paint, 0xA5A5A5A5u) << "the last word below _estack";
        }
    }
    const iss::RunResult r = core.run_until(vchip::kMs);
    ASSERT_TRUE(r.ok()) << r.report;
    EXPECT_EQ(core.stack_high_water(), 0u) << "the loop uses no stack";
}

INSTANTIATE_TEST_SUITE_P(
    Sets, IssStackSymbols,
    testing::Values(
        StackSymbols{"None", {}, 0}, StackSymbols{"TopOnly", {{"_estack", {0x20005000}}}, 0},
        StackSymbols{"BottomOnly", {{"_sstack", {0x20000000}}}, 0},
        StackSymbols{"AllOfSram", {{"_sstack", {0x20000000}}, {"_estack", {0x20005000}}}, 0x5000},
        StackSymbols{"Empty", {{"_sstack", {0x20000400}}, {"_estack", {0x20000400}}}, 0}),
    [](const testing::TestParamInfo<StackSymbols> &info) { return info.param.name; });

}  // namespace
