// The flash memory interface (FPEC, PM0075): the wait states and prefetch of ACR, and the
// programming and erasing of the flash array, with their unlock sequence, busy times and error
// flags. The array itself is the core's memory, which the FPEC reaches through FlashArray.
#ifndef VCHIP_FLASH_H
#define VCHIP_FLASH_H

#include "vchip/findings.h"
#include "vchip/peripheral.h"
#include "vchip/scheduler.h"

namespace vchip {

// The flash array as the core holds it, offsets from its base.
class FlashArray {
  public:
    virtual ~FlashArray() = default;
    virtual uint16_t halfword(uint32_t offset) const = 0;
    virtual void program(uint32_t offset, uint16_t value) = 0;
    virtual void erase(uint32_t offset, uint32_t size) = 0;  // to 0xFF
};

class Flash : public Peripheral {
  public:
    static constexpr uint32_t kBase = 0x40022000;
    static constexpr uint32_t kArrayBase = 0x08000000;
    static constexpr uint32_t kArraySize = 128 * 1024;
    static constexpr uint32_t kPageSize =
        1024;  // medium density (PM0075, Flash module organisation)
    enum Reg : uint32_t {
        ACR = 0x00,
        KEYR = 0x04,
        OPTKEYR = 0x08,
        SR = 0x0C,
        CR = 0x10,
        AR = 0x14,
        OBR = 0x1C,
        WRPR = 0x20
    };
    // FLASH_KEYR's keys (PM0075, "Unlocking the Flash memory").
    static constexpr uint32_t kKey1 = 0x45670123, kKey2 = 0xCDEF89AB;
    enum Sr : uint32_t { kBsy = 1u << 0, kPgerr = 1u << 2, kWrprterr = 1u << 4, kEop = 1u << 5 };
    enum Cr : uint32_t {
        kPg = 1u << 0,
        kPer = 1u << 1,
        kMer = 1u << 2,
        kOptpg = 1u << 4,
        kOpter = 1u << 5,
        kStrt = 1u << 6,
        kLock = 1u << 7,
        kOptwre = 1u << 9,
        kErrie = 1u << 10,
        kEopie = 1u << 12,
    };
    // STM32F103x8/B datasheet, flash memory characteristics: tprog (16-bit) 40 to 70 us, 52.5
    // typical; tERASE (page) and tME (mass) 20 to 40 ms with no typical, so the longest.
    static constexpr Time kProgramTime = 52500 * kNs;
    static constexpr Time kPageEraseTime = 40 * kMs;
    static constexpr Time kMassEraseTime = 40 * kMs;

    Flash(Scheduler &scheduler, Findings &findings);
    Flash(const Flash &) = delete;
    Flash &operator=(const Flash &) = delete;

    const char *name() const override { return "FLASH"; }
    uint8_t register_widths(uint32_t offset) const override;
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    Time next_change(uint32_t offset) const override;
    // A system reset: the interface's registers back to their reset values (FPEC locked, a
    // wrong key forgotten), an operation under way dropped; the array keeps what it holds.
    void reset() override;

    unsigned latency() const { return regs_.acr & kLatency; }
    bool prefetch() const { return (regs_.acr & kPrftbe) != 0; }

    // The array the FPEC programs; none (the host build) takes no store.
    void attach(FlashArray *array) { array_ = array; }
    const FlashArray *attached() const { return array_; }
    // A store of the core into the array at `address`: what the FPEC makes of it.
    void store(uint32_t address, unsigned width, uint32_t value);
    // The write protection the option bytes hold (FLASH_WRPR; PM0075, "Write protection"): bit n
    // clear protects pages 4n to 4n + 3. All ones, none protected, unless a test sets it.
    void set_write_protection(uint32_t wrpr) { wrpr_ = wrpr; }

  private:
    enum Acr : uint32_t {
        kLatency = 0x7u << 0,  // LATENCY[2:0]
        kHlfcya = 1u << 3,
        kPrftbe = 1u << 4,
        kPrftbs = 1u << 5,  // read-only: the prefetch buffer's status, which follows PRFTBE
    };
    // The registers at their reset values, with the bits software can write.
    struct Registers {
        static constexpr uint32_t kAcrWritable = kLatency | kHlfcya | kPrftbe;
        static constexpr uint32_t kCrWritable =
            kPg | kPer | kMer | kOptpg | kOpter | kStrt | kLock | kErrie | kEopie;
        uint32_t acr = kPrftbe | kPrftbs;  // prefetch on and reported at reset
        uint32_t sr = 0, cr = kLock, ar = 0;
    };
    bool protected_page(uint32_t offset) const {
        return ((wrpr_ >> (offset / kPageSize / 4)) & 1) == 0;
    }
    void write_cr(unsigned width, uint32_t value);
    void write_key(uint32_t value);
    void erase();
    void busy_for(Time t);
    void record(uint32_t address, unsigned width, const std::string &what);

    Scheduler &scheduler_;
    Findings &findings_;
    FlashArray *array_ = nullptr;
    Registers regs_;
    uint32_t wrpr_ = 0xFFFFFFFF;
    bool key1_seen_ = false;
    bool locked_until_reset_ = false;  // a wrong key sequence
    Event done_;
};

}  // namespace vchip

#endif
