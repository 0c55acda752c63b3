// A block of the chip's memory map that the virtual chip leaves out. Its first access is a
// finding that names the block, so that a program using it is told why nothing answers, and not
// that it wrote where no register is; the run goes on, every read giving 0, every write dropped.
#ifndef VCHIP_UNMODELLED_H
#define VCHIP_UNMODELLED_H

#include "vchip/findings.h"
#include "vchip/peripheral.h"
#include "vchip/scheduler.h"

namespace vchip {

class UnmodelledBlock : public Peripheral {
  public:
    UnmodelledBlock(const char *name, uint32_t base, Scheduler &scheduler, Findings &findings)
        : name_(name), base_(base), scheduler_(scheduler), findings_(findings) {}

    const char *name() const override { return name_; }
    // Every offset at every width: what the block holds is not known here, so no width is wrong.
    uint8_t register_widths(uint32_t) const override { return kByte | kHalf | kWord; }
    uint32_t read(uint32_t offset, unsigned width) override {
        first_access(offset, width);
        return 0;
    }
    void write(uint32_t offset, unsigned width, uint32_t) override { first_access(offset, width); }
    Time next_change(uint32_t) const override { return kNever; }
    // A reset of the chip: the next access is reported again, as a run from reset would.
    void reset() override { reported_ = false; }

  private:
    void first_access(uint32_t offset, unsigned width) {
        if (reported_)
            return;
        reported_ = true;
        findings_.record(
            FindingKind::NotModelled, scheduler_.now(), base_ + offset, width,
            std::string("not modelled: ") + name_ + " (reads give 0, writes are dropped)");
    }

    const char *name_;
    uint32_t base_;
    Scheduler &scheduler_;
    Findings &findings_;
    bool reported_ = false;
};

}  // namespace vchip

#endif
