// Power-on as on a board: the image finds SRAM and the registers the architecture leaves unknown
// arbitrary (from the run's seed), so a start-up that forgets to clear .bss shows; the vane's
// index is open-collector, so the firmware homes only through its pull-up.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "board/scenario.h"
#include "board/wind_vane.h"
#include "board_fixture.h"
#include "image_firmware.h"
#include "iss/cortex_m3.h"
#include "iss_tiny_program.h"
#include "stm32f10x.h"
#include "system_fixture.h"

namespace {

// ---- Scenario keys -----------------------------------------------------------------------------

struct KeyCase {
    const char *name;
    const char *text;
    bool sram_random, index_open_collector;
};

void PrintTo(const KeyCase &c, std::ostream *os) {
    *os << c.text;
}

class ScenarioPowerOnKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ScenarioPowerOnKeys, TakeTheirTwoValuesAndDefaultToTheBoardsOwn) {
    const board::Scenario s = board::parse_scenario(GetParam().text, "s.json");
    EXPECT_EQ(s.sram_random_at_reset, GetParam().sram_random);
    EXPECT_EQ(s.index_open_collector, GetParam().index_open_collector);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ScenarioPowerOnKeys,
    ::testing::Values(KeyCase{"Defaults", "{}", true, true},
                      KeyCase{"RandomSram", R"({"sram_at_reset": "random"})", true, true},
                      KeyCase{"ZeroSram", R"({"sram_at_reset": "zero"})", false, true},
                      KeyCase{"OpenCollector", R"({"index_output": "open_collector"})", true, true},
                      KeyCase{"PushPullZeroSram",
                              R"({"index_output": "push_pull", "sram_at_reset": "zero"})", false,
                              false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ScenarioPowerOnKeysRefused, NameTheFileThePlaceAndTheChoices) {
    const std::pair<const char *, const char *> keys[] = {
        {"sram_at_reset", R"(expected "random" or "zero")"},
        {"index_output", R"(expected "open_collector" or "push_pull")"}};
    for (const auto &[key, expected] : keys) {
        for (const char *bad : {R"("Random")", R"("")", "0", "null", "true", R"(["zero"])"}) {
            const std::string text = std::string("{\"") + key + "\": " + bad + "}";
            try {
                board::parse_scenario(text, "s.json");
                ADD_FAILURE() << text << " was taken";
            } catch (const board::ScenarioError &e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string("s.json: at /") + key + ": " + expected)
                    << text;
            }
        }
    }
}

// ---- The core at power-on ----------------------------------------------------------------------

constexpr uint32_t kSramBase = iss::CortexM3::kSramBase;
constexpr uint32_t kStackBottom = 0x20000400, kStackTop = 0x20000800;  // the tiny image's

std::vector<uint8_t> sram_of(const iss::CortexM3 &core) {
    std::vector<uint8_t> bytes(iss::CortexM3::kSramSize);
    EXPECT_TRUE(core.read_memory(kSramBase, bytes.data(), bytes.size()));
    return bytes;
}

using LowRegisters = std::array<uint32_t, 13>;  // R0-R12

LowRegisters low_registers(const iss::CortexM3 &core) {
    LowRegisters r{};
    for (int k = 0; k < 13; ++k)
        r[k] = core.reg(static_cast<iss::Reg>(k));
    return r;
}

// The stack is painted for its high-water mark whatever the choice; the rest is SRAM as it came.
bool all_zero_outside_the_stack(const std::vector<uint8_t> &sram) {
    for (uint32_t a = 0; a < sram.size(); ++a) {
        const uint32_t address = kSramBase + a;
        if ((address < kStackBottom || address >= kStackTop) && sram[a] != 0)
            return false;
    }
    return true;
}

TEST(IssPowerOn, SramAndUnknownRegistersAreArbitraryButFollowTheSeed) {
    vchip::Chip chip_a, chip_b, chip_c;
    const iss::Image image = tiny::image(tiny::kChecker);
    iss::CortexM3 a{chip_a, image, {true, 5}};
    iss::CortexM3 b{chip_b, image, {true, 5}};
    iss::CortexM3 c{chip_c, image, {true, 6}};

    const std::vector<uint8_t> sram = sram_of(a);
    EXPECT_FALSE(all_zero_outside_the_stack(sram));
    EXPECT_EQ(sram, sram_of(b)) << "the same seed, the same pattern";
    EXPECT_NE(sram, sram_of(c));
    EXPECT_EQ(low_registers(a), low_registers(b));
    EXPECT_NE(low_registers(a), low_registers(c));
    EXPECT_NE(low_registers(a), LowRegisters{});

    // What the reset itself defines does not vary.
    for (const iss::CortexM3 *core : {&a, &c}) {
        EXPECT_EQ(core->reg(iss::Reg::Sp), kStackTop);
        EXPECT_EQ(core->reg(iss::Reg::Pc) & ~1u, tiny::kChecker);
        EXPECT_EQ(core->reg(iss::Reg::Lr), 0xFFFFFFFFu);
        EXPECT_EQ(core->reg(iss::Reg::Primask), 0u);
        EXPECT_EQ(core->reg(iss::Reg::Xpsr) & 0x07FFFFFF, 1u << 24) << "Thumb, thread mode";
    }

    // A second reset powers up alike: one run, one pattern.
    const uint32_t scribble = 0x12345678;
    ASSERT_TRUE(a.write_memory(kSramBase, &scribble, 4));
    a.set_reg(iss::Reg::R3, scribble);
    a.reset();
    EXPECT_EQ(sram_of(a), sram);
    EXPECT_EQ(low_registers(a), low_registers(b));
}

TEST(IssPowerOn, ZeroChoiceClearsSramButNotTheRegisters) {
    vchip::Chip chip;
    iss::CortexM3 core{chip, tiny::image(tiny::kChecker), {false, 5}};
    EXPECT_TRUE(all_zero_outside_the_stack(sram_of(core)));
    EXPECT_NE(low_registers(core), LowRegisters{});
}

// ---- A start-up that leaves .bss -------------------------------------------------------------

#ifdef ORVANEL_BSS_UNZEROED_ELF
struct Voyage {
    bool faulted = false;
    std::string report, link, findings;
};

// A steering byte during the greeting: the receive interrupt is on, the callback not installed
// yet, so the handler reads the callback's pointer from .bss.
Voyage sail(const char *elf, bool random_sram, uint64_t seed) {
    board::Scenario s;
    s.duration_s = 0.06;
    s.vane_deg = kHomeThenBeamReach;
    s.serial_in = {{0.008, {50}}};
    s.sram_random_at_reset = random_sram;
    board::Board b(s, seed);
    boatsim::ImageFirmware firmware(b, elf);
    const PeerRecorder peer(b.peer());
    Voyage v;
    try {
        firmware.run(static_cast<vchip::Time>(s.duration_s * 1e12));
    } catch (const boatsim::FirmwareFault &e) {
        v.faulted = true;
        v.report = e.what();
    }
    for (const auto &byte : peer.received)
        v.link += static_cast<char>(byte.byte);
    v.findings = b.chip().findings.report();
    return v;
}

TEST(ImagePowerOn, StartUpThatLeavesBssFaultsOnASteeringByteDuringTheGreeting) {
    const std::string greeting = "bonjour bateau\r\n";
    for (const uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const Voyage unzeroed = sail(ORVANEL_BSS_UNZEROED_ELF, true, seed);
        EXPECT_TRUE(unzeroed.faulted);
        EXPECT_NE(unzeroed.report.find("handler of line 37"), std::string::npos)
            << unzeroed.report;  // USART1's, calling what .bss held
        EXPECT_LT(unzeroed.link.size(), greeting.size()) << "the greeting is cut short";

        const Voyage real = sail(ORVANEL_IMAGE_ELF, true, seed);
        EXPECT_FALSE(real.faulted) << real.report;
        EXPECT_EQ(real.link.rfind(greeting + "Tension de la pile : 12V\r\n", 0), 0u) << real.link;
        EXPECT_EQ(real.findings, "");
    }
    // Zeroed SRAM hides the missing loop: the fault is the power-on contents'.
    const Voyage hidden = sail(ORVANEL_BSS_UNZEROED_ELF, false, 1);
    EXPECT_FALSE(hidden.faulted) << hidden.report;
    EXPECT_EQ(hidden.link.rfind(greeting, 0), 0u) << hidden.link;
}
#endif

// ---- The vane's index as it is wired ---------------------------------------------------------

struct IndexCase {
    const char *name;
    bool open_collector;
    uint32_t field;  // PA8's CNF:MODE
    bool odr;        // with the pull field, up (1) or down (0)
    bool high_at_index;
};

void PrintTo(const IndexCase &c, std::ostream *os) {
    *os << c.name;
}

class VaneIndexOutput : public BoardTest, public ::testing::WithParamInterface<IndexCase> {};

// At the index an open-collector output lets go: the pin reads its pull, and a floating input
// reads low. Away from it both kinds hold the line low.
TEST_P(VaneIndexOutput, ReadsWhatTheDriveAndThePinsPullGive) {
    const IndexCase &c = GetParam();
    board::Scenario s;
    s.index_open_collector = c.open_collector;
    s.vane_deg = board::Curve({{0, 0}, {1, 0}, {1, 10}});
    build(s);
    RCC->APB2ENR |= 0x4;
    GPIOA->CRH = (GPIOA->CRH & ~0xFu) | c.field;
    GPIOA->ODR = c.odr ? 1u << 8 : 0u;
    idle_until(vchip::kS / 2);
    EXPECT_EQ(board().vane().position(), 0);
    EXPECT_EQ(chip().gpioa.level(board::WindVane::kPinIndex), c.high_at_index) << "at the index";
    EXPECT_EQ(GPIOA->IDR & 0x100, c.high_at_index ? 0x100u : 0u);
    idle_until(3 * vchip::kS / 2);
    EXPECT_EQ(board().vane().position(), 40);
    EXPECT_FALSE(chip().gpioa.level(board::WindVane::kPinIndex)) << "away from it";
}

INSTANTIATE_TEST_SUITE_P(
    Wiring, VaneIndexOutput,
    ::testing::Values(IndexCase{"OpenCollectorPulledUp", true, 0x8, true, true},
                      IndexCase{"OpenCollectorPulledDown", true, 0x8, false, false},
                      IndexCase{"OpenCollectorFloating", true, 0x4, false, false},
                      IndexCase{"PushPullPulledDown", false, 0x8, false, true},
                      IndexCase{"PushPullFloating", false, 0x4, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// The firmware homes on either kind of index: on the open-collector one only through its
// pull-up.
class IndexHomingTest : public SystemRun,
                        public ::testing::WithParamInterface<std::tuple<Build, bool>> {
  protected:
    Build build() const override { return std::get<0>(GetParam()); }
};

TEST_P(IndexHomingTest, HomesThenGreetsAndTrimsTheSail) {
    board::Scenario s;
    s.duration_s = 0.08;
    s.vane_deg = kHomeThenBeamReach;
    s.index_open_collector = std::get<1>(GetParam());
    run(s, {0.075});
    EXPECT_EQ(received_text().rfind("bonjour bateau\r\n", 0), 0u) << received_text();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].wind_deg, 135);
    EXPECT_EQ(samples[0].sail_deg, 60);
}

INSTANTIATE_TEST_SUITE_P(
    Builds, IndexHomingTest,
    ::testing::Combine(::testing::ValuesIn(all_builds()), ::testing::Bool()), [](const auto &info) {
        return (std::get<0>(info.param) == Build::Host ? "HostBuild" : "Image") +
               std::string(std::get<1>(info.param) ? "OpenCollector" : "PushPull");
    });

}  // namespace
