#include "vchip/flash.h"

#include <cstdio>

namespace vchip {

namespace {
constexpr uint32_t kFlashReserved = 0x18;
// Option-byte programming and the interface's interrupt are left out.
constexpr UnmodelledBit kUnmodelled[] = {
    {Flash::CR, Flash::kOptpg, "OPTPG"},
    {Flash::CR, Flash::kOpter, "OPTER"},
    {Flash::CR, Flash::kErrie, "ERRIE"},
    {Flash::CR, Flash::kEopie, "EOPIE"},
};
}  // namespace

Flash::Flash(Scheduler &scheduler, Findings &findings)
    : scheduler_(scheduler), findings_(findings), done_(scheduler, [this] {
          regs_.sr = (regs_.sr & ~kBsy) | kEop;
          regs_.cr &= ~kStrt;  // "reset when the BSY bit is reset"
      }) {}

uint8_t Flash::register_widths(uint32_t offset) const {
    return offset == kFlashReserved ? 0 : word_every_four(offset, WRPR);
}

uint32_t Flash::read(uint32_t offset, unsigned) {
    switch (offset) {
        case ACR:
            return (regs_.acr & Registers::kAcrWritable) |
                   ((regs_.acr & kPrftbe) ? uint32_t{kPrftbs} : 0);
        case SR:
            return regs_.sr;
        case CR:
            return regs_.cr;
        case AR:
            return regs_.ar;
        case OBR:
            return 0x03FFFFFC;  // option bytes: read protection off
        case WRPR:
            return wrpr_;
        default:
            return 0;  // KEYR and OPTKEYR are write-only
    }
}

void Flash::write(uint32_t offset, unsigned width, uint32_t value) {
    switch (offset) {
        case ACR:
            regs_.acr = value & Registers::kAcrWritable;
            break;
        case KEYR:
            write_key(value);
            break;
        case OPTKEYR:
            findings_.record(FindingKind::NotModelled, scheduler_.now(), kBase + offset, width,
                             "FLASH OPTKEYR written: option-byte programming is not modelled");
            break;
        case SR:  // PGERR, WRPRTERR and EOP clear by a 1 written
            regs_.sr &= ~(value & (kPgerr | kWrprterr | kEop));
            break;
        case CR:
            write_cr(width, value);
            break;
        case AR:  // "Write access to this register is blocked when the BSY bit ... is set"
            if (!(regs_.sr & kBsy))
                regs_.ar = value;
            break;
        default:
            break;
    }
}

// PM0075, "Unlocking the Flash memory": KEY1 then KEY2 clear LOCK; "any wrong sequence locks up
// the FPEC and the FLASH_CR register until the next reset", with a bus error on the chip, which
// the model reports in its place.
void Flash::write_key(uint32_t value) {
    if (locked_until_reset_ || !(regs_.cr & kLock))
        return;
    if (!key1_seen_ && value == kKey1) {
        key1_seen_ = true;
        return;
    }
    if (key1_seen_ && value == kKey2) {
        key1_seen_ = false;
        regs_.cr &= ~kLock;
        return;
    }
    locked_until_reset_ = true;
    char detail[160];
    std::snprintf(detail, sizeof detail,
                  "FLASH KEYR 0x%08X out of the key sequence: the FPEC stays locked until the next "
                  "reset (a bus error on the chip)",
                  value);
    findings_.record(FindingKind::FlashWrite, scheduler_.now(), kBase + KEYR, 4, detail);
}

void Flash::write_cr(unsigned width, uint32_t value) {
    if (regs_.cr & kLock)  // locked, FLASH_CR takes no write; LOCK set again is no change
        return;
    const uint32_t was = regs_.cr;
    regs_.cr = value & Registers::kCrWritable;
    findings_.record_not_modelled(kUnmodelled, scheduler_.now(), "FLASH", kBase, width, CR,
                                  regs_.cr & ~was);
    if (regs_.sr & kBsy) {
        regs_.cr |= was & kStrt;  // the operation under way goes on
    } else if ((regs_.cr & kStrt) && !(was & kStrt)) {
        erase();
    } else {
        regs_.cr &= ~kStrt;
    }
}

// PM0075, "Flash memory erase": PER erases the page AR falls in, MER the whole array; a page
// under write protection is not erased and sets WRPRTERR ("Write protection"). A mass erase with
// any page protected is refused whole: the model's choice, the manual does not say.
void Flash::erase() {
    const bool mass = (regs_.cr & kMer) != 0;
    if (!mass && !(regs_.cr & kPer)) {
        regs_.cr &= ~kStrt;  // STRT starts only an erase
        return;
    }
    const uint32_t offset = regs_.ar - kArrayBase;
    const bool refused = mass ? wrpr_ != 0xFFFFFFFF : offset < kArraySize && protected_page(offset);
    if (refused) {
        regs_.sr |= kWrprterr;
        regs_.cr &= ~kStrt;
        return;
    }
    if (array_ != nullptr) {
        if (mass)
            array_->erase(0, kArraySize);
        else if (offset < kArraySize)
            array_->erase(offset / kPageSize * kPageSize, kPageSize);
    }
    busy_for(mass ? kMassEraseTime : kPageEraseTime);
}

void Flash::busy_for(Time t) {
    regs_.sr |= kBsy;
    done_.schedule_in(t);
}

void Flash::record(uint32_t address, unsigned width, const std::string &what) {
    findings_.record(FindingKind::FlashWrite, scheduler_.now(), address, width, what);
}

// PM0075, "Main Flash memory programming": "The program operation is started when the CPU writes a
// half-word into a main Flash memory address with the PG bit of the FLASH_CR register set". A
// store without PG starts nothing, and the manual gives it no other effect: the array keeps what
// it held. With PG set, "any attempt to write data that are not half-word long will result in a
// bus error"; the model reports it and programs nothing. Before programming, the FPEC checks the
// half-word is erased: if not, PGERR is set and nothing is programmed, save for 0x0000, which
// always programs; on a protected page WRPRTERR is set instead.
void Flash::store(uint32_t address, unsigned width, uint32_t value) {
    char detail[200];
    const uint32_t offset = address - kArrayBase;
    if (!(regs_.cr & kPg)) {
        std::snprintf(detail, sizeof detail,
                      "%u-bit store of 0x%X with FLASH_CR.PG clear: flash changes only through the "
                      "FPEC's programming sequence, the store is ignored",
                      width * 8, value);
        record(address, width, detail);
        return;
    }
    if (width != 2 || address % 2 != 0) {
        std::snprintf(detail, sizeof detail,
                      "%u-bit store of 0x%X with FLASH_CR.PG set: the FPEC programs aligned "
                      "half-words only (a bus error on the chip), nothing programmed",
                      width * 8, value);
        record(address, width, detail);
        return;
    }
    if (offset >= kArraySize || array_ == nullptr)
        return;
    if (protected_page(offset)) {
        regs_.sr |= kWrprterr;
        return;
    }
    const uint16_t half = static_cast<uint16_t>(value);
    if (array_->halfword(offset) != 0xFFFF && half != 0) {
        regs_.sr |= kPgerr;
        return;
    }
    array_->program(offset, half);
    busy_for(kProgramTime);
}

Time Flash::next_change(uint32_t offset) const {
    if ((offset == SR || offset == CR) && done_.armed())
        return done_.when();
    return kNever;
}

void Flash::reset() {
    done_.cancel();
    regs_ = Registers{};
    key1_seen_ = false;
    locked_until_reset_ = false;
}

}  // namespace vchip
