// Every register window the bus maps, at every offset and width, read and written with values a
// stray program could store: each access must be a register access at a width its register takes
// on the silicon, or a fault; one the silicon takes at another width than the register's declared
// one is a rule finding as well. Under the sanitizers (the host-sanitize preset) the same sweep
// shows any access that reaches memory outside a model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "vchip/chip.h"

namespace {

using vchip::Bus;
using vchip::FindingKind;

constexpr uint32_t kRccApb1Enr = 0x4002101C;
constexpr uint32_t kRccApb2Enr = 0x40021018;
constexpr uint32_t kRccAhbEnr = 0x40021014;

// A window by where it is: the chip it was read from is gone by the time a test runs.
struct Place {
    uint32_t base, size;
    std::string name;
};

void PrintTo(const Place &place, std::ostream *os) {
    *os << place.name;
}

std::vector<Place> mapped_windows() {
    const vchip::Chip chip;
    std::vector<Place> places;
    for (const Bus::Window &w : chip.bus.windows())
        places.push_back({w.base, w.size, w.peripheral->name()});
    return places;
}

std::string window_name(const testing::TestParamInfo<Place> &info) {
    char name[48];
    std::snprintf(name, sizeof name, "%s_%08X", info.param.name.c_str(), info.param.base);
    std::string out = name;
    for (char &c : out) {  // "USB/CAN SRAM": a test's name takes letters, digits and '_'
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return out;
}

class BusSweep : public testing::TestWithParam<Place> {
  protected:
    BusSweep() {
        // Every bus clock on, so that each access reaches its model.
        for (uint32_t enable : {kRccApb1Enr, kRccApb2Enr, kRccAhbEnr})
            chip.bus.write(enable, 4, 0xFFFFFFFF);
        chip.findings = {};
    }

    // The access at `address`, and whether the bus held it to a finding of its own.
    struct Outcome {
        uint32_t value = 0;
        bool refused = false;  // no register there, or not at this width
        bool ruled = false;    // taken, but not at the declared width
    };
    Outcome access(uint32_t address, unsigned width, bool write, uint32_t value) {
        chip.findings = {};  // only the first findings are kept: look at this access's alone
        const size_t before = 0;
        Outcome out;
        if (write) {
            chip.bus.write(address, width, value);
        } else {
            out.value = chip.bus.read(address, width);
        }
        const auto &all = chip.findings.all();
        for (size_t i = before; i < all.size(); ++i) {
            out.refused = out.refused || all[i].kind == FindingKind::NoRegister ||
                          all[i].kind == FindingKind::WrongWidth;
            out.ruled = out.ruled || all[i].kind == FindingKind::DeclaredWidth;
        }
        return out;
    }

    vchip::Chip chip;
};

// The model's own table says which accesses are registers at their widths; the bus must hold
// every other one to a finding, and a read must answer with no more bytes than it asked for. A
// model may add findings of its own (a feature it leaves out, a clock out of range).
TEST_P(BusSweep, EveryOffsetAndWidthIsARegisterAccessOrAFinding) {
    const Place &place = GetParam();
    const vchip::Peripheral *model = nullptr;
    for (const Bus::Window &w : chip.bus.windows()) {
        if (w.base == place.base)
            model = w.peripheral;
    }
    ASSERT_NE(model, nullptr);
    struct Op {
        bool write;
        uint32_t value;
    };
    static constexpr Op kOps[] = {{false, 0},         {true, 0xFFFFFFFF}, {false, 0},
                                  {true, 0xA5A55A5A}, {true, 0},          {false, 0}};
    for (const Op op : kOps) {
        for (unsigned width : {1u, 2u, 4u}) {
            for (uint32_t offset = 0; offset < place.size; ++offset) {
                const uint8_t widths = model->register_widths(offset);
                // The 16-bit registers of the APB peripherals take words too (RM0008).
                const bool half_register = widths == vchip::kHalf && place.base < 0xE0000000u;
                const uint8_t taken = half_register ? vchip::kHalf | vchip::kWord : widths;
                const Outcome out = access(place.base + offset, width, op.write, op.value);
                const auto where = [&] {
                    char text[80];
                    std::snprintf(text, sizeof text, "%s +0x%X, %u-byte %s", model->name(), offset,
                                  width, op.write ? "write" : "read");
                    return std::string(text);
                };
                const bool declared = (widths & vchip::width_bit(width)) != 0;
                ASSERT_EQ(out.refused, (taken & vchip::width_bit(width)) == 0) << where();
                ASSERT_EQ(out.ruled, !out.refused && !declared) << where();
                // A word on a 16-bit register answers with its upper half 0.
                const unsigned answered = half_register ? std::min(width, 2u) : width;
                if (answered < 4) {
                    ASSERT_LT(out.value, 1u << (8 * answered)) << where();
                }
                if (widths == 0) {
                    ASSERT_EQ(out.value, 0u) << where();
                }
            }
        }
    }
    // Whatever the stores set going must run on without harm.
    chip.advance(2 * vchip::kMs);
}

INSTANTIATE_TEST_SUITE_P(Mapped, BusSweep, testing::ValuesIn(mapped_windows()), window_name);

class BusEdges : public testing::Test {
  protected:
    vchip::Chip chip;
};

// Where nothing is mapped, and at widths the bus has no access for: a finding, a read of 0, and
// no model sees it.
TEST_F(BusEdges, UnmappedPagesAndOddWidthsAreFindings) {
    std::vector<uint32_t> unmapped;
    for (uint32_t a = Bus::kPeripheralBase; a < Bus::kPeripheralBase + Bus::kPeripheralSize;
         a += 0x400) {
        unmapped.push_back(a);
        unmapped.push_back(a + 0x3FF);
    }
    for (uint32_t a = Bus::kCoreBase; a < Bus::kCoreBase + Bus::kCoreSize; a += 0x100) {
        unmapped.push_back(a);
        unmapped.push_back(a + 0xFF);
    }
    unmapped.push_back(Bus::kPeripheralBase - 1);
    unmapped.push_back(Bus::kPeripheralBase + Bus::kPeripheralSize);
    unmapped.push_back(Bus::kCoreBase + Bus::kCoreSize);
    unmapped.push_back(0xFFFFFFFF);
    const std::vector<Bus::Window> windows = chip.bus.windows();
    const auto mapped = [&](uint32_t a) {
        for (const Bus::Window &w : windows) {
            if (a - w.base < w.size)
                return true;
        }
        return false;
    };
    for (uint32_t a : unmapped) {
        if (mapped(a))
            continue;
        for (unsigned width : {1u, 2u, 4u}) {
            chip.findings = {};
            const size_t before = 0;
            EXPECT_EQ(chip.bus.read(a, width), 0u) << std::hex << a;
            chip.bus.write(a, width, 0xFFFFFFFF);
            ASSERT_EQ(chip.findings.all().size(), before + 2) << std::hex << a;
            EXPECT_EQ(chip.findings.all().back().kind, FindingKind::NoRegister);
        }
    }
    // GPIOA's CRL is a word register: 0, 3 and 8 bytes are no access at all.
    chip.bus.write(kRccApb2Enr, 4, 0x4);
    const uint32_t crl = chip.bus.read(0x40010800, 4);
    for (unsigned width : {0u, 3u, 8u}) {
        chip.findings = {};
        const size_t before = 0;
        chip.bus.write(0x40010800, width, 0);
        EXPECT_EQ(chip.bus.read(0x40010800, width), 0u);
        ASSERT_EQ(chip.findings.all().size(), before + 2);
        EXPECT_EQ(chip.findings.all().back().kind, FindingKind::WrongWidth);
    }
    EXPECT_EQ(chip.bus.read(0x40010800, 4), crl);
}

// The read-only identity and the handler priorities that ended past SHPR3: the stores that took
// the host down before.
TEST_F(BusEdges, ScbKeepsItsReadOnlyAndPriorityBytesInPlace) {
    const uint32_t cpuid = chip.bus.read(0xE000ED00, 4);
    chip.bus.write(0xE000ED00, 4, 0);
    EXPECT_EQ(chip.bus.read(0xE000ED00, 4), cpuid);
    chip.bus.write(0xE000ED20, 4, 0xF0E0D0C0);  // SHPR3: handlers 12 to 15
    chip.bus.write(0xE000ED23, 4, 0x10101010);  // one byte of SHPR3, three past its end
    chip.bus.write(0xE000ED22, 2, 0x2020);
    EXPECT_EQ(chip.scb.system_priority(12), 0xC0);
    EXPECT_EQ(chip.scb.system_priority(13), 0xD0);
    EXPECT_EQ(chip.scb.system_priority(14), 0x20);
    EXPECT_EQ(chip.scb.system_priority(15), 0x20);
    EXPECT_EQ(chip.bus.read(0xE000ED23, 1), 0x20u);
    EXPECT_EQ(chip.bus.read(0xE000ED23, 4), 0x20u);  // nothing past SHPR3 but zeros
    EXPECT_EQ(chip.bus.read(0xE000ED24, 4), 0u);     // SHCSR, untouched
}

}  // namespace
