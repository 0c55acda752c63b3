// Reset and clock control: oscillators with their start-up times, the PLL, the system clock
// switch, the bus prescalers and the clock gates of every peripheral.
#ifndef VCHIP_RCC_H
#define VCHIP_RCC_H

#include <functional>
#include <vector>

#include "vchip/bus.h"

namespace vchip {

class Flash;

class Rcc : public Peripheral, public ClockGating {
  public:
    static constexpr uint32_t kHsiHz = 8000000;
    static constexpr uint32_t kHseHz = 8000000;  // the board's crystal
    // STM32F103 datasheet: tSU(HSE) typical 2 ms for an 8 MHz crystal (real ones take about
    // 1 ms to several); a board's scenario may set its own.
    static constexpr Time kHseStartup = 2 * kMs;
    // STM32F103 datasheet, PLL characteristics: tLOCK 200 us.
    static constexpr Time kPllLock = 200 * kUs;

    // APB2ENR; APB2RSTR has the same bits, each named ...RST.
    enum Apb2enr : uint32_t {
        kAfioen = 1u << 0,
        kIopaen = 1u << 2,
        kIopben = 1u << 3,
        kIopcen = 1u << 4,
        kIopden = 1u << 5,
        kIopeen = 1u << 6,
        kIopfen = 1u << 7,
        kIopgen = 1u << 8,
        kAdc1en = 1u << 9,
        kAdc2en = 1u << 10,
        kTim1en = 1u << 11,
        kSpi1en = 1u << 12,
        kTim8en = 1u << 13,
        kUsart1en = 1u << 14,
        kAdc3en = 1u << 15,
        kTim9en = 1u << 19,
        kTim10en = 1u << 20,
        kTim11en = 1u << 21,
    };
    // APB1ENR; APB1RSTR has the same bits, each named ...RST.
    enum Apb1enr : uint32_t {
        kTim2en = 1u << 0,
        kTim3en = 1u << 1,
        kTim4en = 1u << 2,
        kTim5en = 1u << 3,
        kTim6en = 1u << 4,
        kTim7en = 1u << 5,
        kTim12en = 1u << 6,
        kTim13en = 1u << 7,
        kTim14en = 1u << 8,
        kWwdgen = 1u << 11,
        kSpi2en = 1u << 14,
        kSpi3en = 1u << 15,
        kUsart2en = 1u << 17,
        kUsart3en = 1u << 18,
        kUart4en = 1u << 19,
        kUart5en = 1u << 20,
        kI2c1en = 1u << 21,
        kI2c2en = 1u << 22,
        kUsben = 1u << 23,
        kCanen = 1u << 25,
        kBkpen = 1u << 27,
        kPwren = 1u << 28,
        kDacen = 1u << 29,
    };
    // RCC_CSR's reset flags (RM0008 7.3.10), set by the reset that each names; RMVF clears them.
    enum ResetFlag : uint32_t {
        kPinrstf = 1u << 26,
        kPorrstf = 1u << 27,
        kSftrstf = 1u << 28,
        kIwdgrstf = 1u << 29,
        kWwdgrstf = 1u << 30,
        kLpwrrstf = 1u << 31,
    };
    Rcc(Scheduler &scheduler, Findings &findings);
    void set_flash(const Flash *flash) { flash_ = flash; }
    // A dead crystal never reports ready: the clock set-up falls back to the HSI.
    void set_crystal_ok(bool ok) { crystal_ok_ = ok; }
    // From HSEON to HSERDY; for a crystal switched on from now on.
    void set_crystal_startup(Time startup) { hse_startup_ = startup; }

    const char *name() const override { return "RCC"; }
    uint8_t register_widths(uint32_t offset) const override {
        return word_every_four(offset, 0x24);
    }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    Time next_change(uint32_t offset) const override;
    // A system reset (RM0008 7.1.2) by the source `flag` names: every register back to its reset
    // value but BDCR (the backup domain's) and CSR's reset flags (a power reset's alone to
    // clear), to which `flag` is added; the clocks back on the HSI.
    void system_reset(uint32_t flag);
    bool clocked(ClockGate gate) const override;
    bool held_in_reset(ClockGate gate) const override;
    // Told of the peripherals an APBxRSTR write has just put in reset.
    void on_peripheral_reset(std::function<void(ClockGate)> listener) {
        reset_listener_ = std::move(listener);
    }

    uint32_t sysclk_hz() const;
    uint32_t hclk_hz() const { return hclk_hz_; }  // asked on every access of a core
    uint32_t pclk1_hz() const;
    uint32_t pclk2_hz() const;
    uint32_t apb1_timer_hz() const;  // TIM2 to TIM4: twice PCLK1 unless APB1 is undivided
    uint32_t apb2_timer_hz() const;  // TIM1
    uint32_t adc_hz() const;

    // Called just before any clock changes, so that models bill elapsed time at the old rate.
    void on_clock_change(std::function<void()> listener) {
        listeners_.push_back(std::move(listener));
    }

  private:
    enum Reg : uint32_t {
        CR = 0x00,
        CFGR = 0x04,
        CIR = 0x08,
        APB2RSTR = 0x0C,
        APB1RSTR = 0x10,
        AHBENR = 0x14,
        APB2ENR = 0x18,
        APB1ENR = 0x1C,
        BDCR = 0x20,
        CSR = 0x24
    };
    enum Cr : uint32_t {
        kHsion = 1u << 0,
        kHsirdy = 1u << 1,
        kHsitrimShift = 3,
        kHsitrim = 0x1Fu << kHsitrimShift,  // HSITRIM[4:0]
        kHseon = 1u << 16,
        kHserdy = 1u << 17,
        kHsebyp = 1u << 18,
        kCsson = 1u << 19,
        kPllon = 1u << 24,
        kPllrdy = 1u << 25,
    };
    enum Cfgr : uint32_t {
        kSw = 0x3u << 0,  // SW[1:0]
        kSwsShift = 2,
        kSws = 0x3u << kSwsShift,  // SWS[1:0]
        kHpreShift = 4,
        kHpre = 0xFu << kHpreShift,  // HPRE[3:0]
        kPpre1Shift = 8,
        kPpre1 = 0x7u << kPpre1Shift,  // PPRE1[2:0]
        kPpre2Shift = 11,
        kPpre2 = 0x7u << kPpre2Shift,  // PPRE2[2:0]
        kAdcpreShift = 14,
        kAdcpre = 0x3u << kAdcpreShift,  // ADCPRE[1:0]
        kPllsrc = 1u << 16,
        kPllxtpre = 1u << 17,
        kPllmulShift = 18,
        kPllmul = 0xFu << kPllmulShift,  // PLLMUL[3:0]
        kUsbpre = 1u << 22,
        kCfgrBit23 = 1u << 23,  // reserved on this part, yet kept as written, as it always was
        kMco = 0x7u << 24,      // MCO[2:0]
    };
    enum Cir : uint32_t {
        kLsirdyie = 1u << 8,
        kLserdyie = 1u << 9,
        kHsirdyie = 1u << 10,
        kHserdyie = 1u << 11,
        kPllrdyie = 1u << 12,
    };
    enum Ahbenr : uint32_t {
        kDma1en = 1u << 0,
        kDma2en = 1u << 1,
        kSramen = 1u << 2,
        kFlitfen = 1u << 4,
        kCrcen = 1u << 6,
        kFsmcen = 1u << 8,
        kSdioen = 1u << 10,
    };
    enum Csr : uint32_t {
        kLsion = 1u << 0,
        kRmvf = 1u << 24,
        kResetFlags = 0x3Fu << 26,  // PINRSTF to LPWRRSTF
    };
    // The registers at their reset values, with the bits software can write.
    struct Registers {
        static constexpr uint32_t kHsitrimReset = 16u << kHsitrimShift;  // the middle of its range
        static constexpr uint32_t kCrWritable =
            kHsion | kHsitrim | kHseon | kHsebyp | kCsson | kPllon;
        static constexpr uint32_t kCfgrWritable = kSw | kHpre | kPpre1 | kPpre2 | kAdcpre |
                                                  kPllsrc | kPllxtpre | kPllmul | kUsbpre |
                                                  kCfgrBit23 | kMco;
        static constexpr uint32_t kPllConfig = kPllsrc | kPllxtpre | kPllmul;
        static constexpr uint32_t kCirWritable =
            kLsirdyie | kLserdyie | kHsirdyie | kHserdyie | kPllrdyie;
        static constexpr uint32_t kAhbenrWritable =
            kDma1en | kDma2en | kSramen | kFlitfen | kCrcen | kFsmcen | kSdioen;
        // The peripherals of APB2ENR and APB2RSTR, and of APB1ENR and APB1RSTR; (b << 1) - a
        // makes the bits from a to b.
        static constexpr uint32_t kApb2Bits = kAfioen | ((kIopgen << 1) - kIopaen) | kAdc1en |
                                              kAdc2en | kTim1en | kSpi1en | kTim8en | kUsart1en |
                                              kAdc3en | kTim9en | kTim10en | kTim11en;
        static constexpr uint32_t kApb1Bits = ((kTim14en << 1) - kTim2en) | kWwdgen | kSpi2en |
                                              kSpi3en | ((kUart5en << 1) - kUsart2en) | kI2c1en |
                                              kI2c2en | kUsben | kCanen | kBkpen | kPwren | kDacen;

        uint32_t cr = kHsion | kHsirdy | kHsitrimReset;
        uint32_t cfgr = 0;
        uint32_t cir = 0;
        uint32_t apb2rstr = 0, apb1rstr = 0;
        uint32_t ahbenr = kSramen | kFlitfen;
        uint32_t apb2enr = 0, apb1enr = 0;
        uint32_t bdcr = 0;
        uint32_t csr = kPinrstf | kPorrstf;
    };

    void clocks_changing();
    uint32_t sources_in_use() const;
    void update_pll();
    void update_switch();
    void check_flash_latency();
    uint32_t pll_hz() const;
    void update_hclk();

    Scheduler &scheduler_;
    Findings &findings_;
    const Flash *flash_ = nullptr;
    bool crystal_ok_ = true;
    Time hse_startup_ = kHseStartup;
    Registers regs_;
    uint32_t hclk_hz_ = kHsiHz;  // from CFGR, kept up to date by every change of it
    Event hse_ready_;
    Event pll_locked_;
    std::vector<std::function<void()>> listeners_;
    std::function<void(ClockGate)> reset_listener_;
};

}  // namespace vchip

#endif
