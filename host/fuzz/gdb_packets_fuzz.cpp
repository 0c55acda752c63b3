// The GDB server's packet layer on any bytes from a client, framing and answers both, against
// the real core running a three-instruction loop. The core is made once; after each input its
// registers and the bytes the input changed are put back (a fault asks for a whole reset, which
// costs some twenty inputs), so every input starts from the same state. A run lasts 2 ms of
// simulated time at most.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "iss/cortex_m3.h"
#include "iss/gdb_server.h"
#include "iss/image.h"
#include "iss_loop_image.h"
#include "vchip/chip.h"

namespace {

// What the stub sends is counted, not kept: a reply may be resent without end.
class CountingLink : public iss::GdbStub::Link {
  public:
    void send(const std::string &bytes) override { sent += bytes.size(); }
    iss::GdbStub::Poll poll(std::string &) override { return iss::GdbStub::Poll::Nothing; }
    size_t sent = 0;
};

// The registers and memories, as an input may leave them.
struct CoreState {
    std::vector<uint32_t> regs;
    std::vector<uint8_t> flash, sram;

    explicit CoreState(const iss::CortexM3 &core)
        : regs(static_cast<size_t>(iss::Reg::Control) + 1),
          flash(iss::CortexM3::kFlashSize),
          sram(iss::CortexM3::kSramSize) {
        for (size_t n = 0; n < regs.size(); ++n)
            regs[n] = core.reg(static_cast<iss::Reg>(n));
        core.read_memory(iss::CortexM3::kFlashBase, flash.data(), flash.size());
        core.read_memory(iss::CortexM3::kSramBase, sram.data(), sram.size());
    }

    // Puts `core` back as this was taken.
    void restore(iss::CortexM3 &core) const {
        for (size_t n = 0; n < regs.size(); ++n)
            core.set_reg(static_cast<iss::Reg>(n), regs[n]);
        put_back(core, iss::CortexM3::kFlashBase, flash);
        put_back(core, iss::CortexM3::kSramBase, sram);
    }

  private:
    // The span of 64-byte pieces that differ, written back whole; memcmp, not a loop of byte
    // compares, which the coverage hooks would make the cost of the whole input.
    static void put_back(iss::CortexM3 &core, uint32_t base, const std::vector<uint8_t> &was) {
        constexpr size_t kPiece = 64;
        std::vector<uint8_t> now(was.size());
        core.read_memory(base, now.data(), now.size());
        if (std::memcmp(now.data(), was.data(), was.size()) == 0)
            return;
        size_t first = 0, last = was.size();
        while (std::memcmp(&now[first], &was[first], kPiece) == 0)
            first += kPiece;
        while (std::memcmp(&now[last - kPiece], &was[last - kPiece], kPiece) == 0)
            last -= kPiece;
        core.write_memory(base + static_cast<uint32_t>(first), &was[first], last - first);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static vchip::Chip chip;
    static iss::CortexM3 core(chip, loop_image());
    static const CoreState at_reset(core);
    CountingLink link;
    iss::GdbStub stub(core, core.now() + 2 * vchip::kMs, link);
    // In two pieces, as a socket may cut them.
    const size_t half = size / 2;
    stub.receive(reinterpret_cast<const char *>(data), half);
    stub.receive(reinterpret_cast<const char *>(data) + half, size - half);
    for (uint32_t address : stub.breakpoints())
        core.clear_breakpoint(address);
    if (core.fault())
        core.reset();
    else
        at_reset.restore(core);
    return 0;
}
