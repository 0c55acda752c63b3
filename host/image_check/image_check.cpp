// Checks of the firmware image as the chip would get it.
//
//   image_check vectors orvanel.elf         the vector table the core reads at 0x08000000
//   image_check absent orvanel.elf          no LED/button routine and no allocator in the image
//   image_check stack orvanel.elf           a 1 KB stack that nothing else occupies
//   image_check watched orvanel.elf         the globals a debugger watches, as data in SRAM
//   image_check outputs orvanel.elf bin hex the raw binary and the Intel HEX hold the flash bytes
//
// Prints each fault found and exits with 1 if there is any.
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "elf_image.h"
#include "thumb_loop.h"

namespace {
constexpr uint32_t kSramBase = 0x20000000;
constexpr uint32_t kSramSize = 20 * 1024;
constexpr uint32_t kStackSize = 0x400;
constexpr int kSystemEntries = 16;
constexpr int kLines = 43;
// The system exceptions with a handler of their own: NMI to UsageFault, SVCall, DebugMonitor,
// PendSV and SysTick (the others are reserved).
constexpr int kOwnHandlers[] = {2, 3, 4, 5, 6, 11, 12, 14, 15};

// Raised by fault() alone; main turns a nonzero count into exit status 1, so a check can report
// several faults before the program ends.
int faults = 0;

// The format attribute makes the compiler check the arguments against the format string as it does
// for printf. The newline is added here, so callers leave it out.
__attribute__((format(printf, 1, 2))) void fault(const char *format, ...) {
    std::printf("FAULT: ");
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    ++faults;
}

struct ServedLine {
    int line;
    const char *handler;
};
constexpr ServedLine kServedLines[] = {
    {28, "TIM2_IRQHandler"},
    {29, "TIM3_IRQHandler"},
    {30, "TIM4_IRQHandler"},
    {37, "USART1_IRQHandler"},
};

void check_vectors(const ElfImage &image) {
    std::vector<uint32_t> table(kSystemEntries + kLines);
    if (!image.read(ElfImage::kFlashBase, table.data(), table.size() * sizeof(uint32_t))) {
        fault("the image does not fill the %zu words of the vector table at 0x%08X", table.size(),
              ElfImage::kFlashBase);
        return;
    }
    const ElfSymbol *stack_top = image.symbol("_estack");
    if (stack_top == nullptr || table[0] != stack_top->value) {
        fault("entry 0 (initial stack pointer) is 0x%08X, not _estack", table[0]);
    }
    const ElfSymbol *reset = image.symbol("Reset_Handler");
    if (reset == nullptr || table[1] != reset->value || (table[1] & 1) == 0) {
        fault("entry 1 (reset) is 0x%08X, not Reset_Handler in Thumb state", table[1]);
    }

    std::vector<bool> served(table.size(), false);
    const ElfSymbol *fallback = image.symbol("Default_Handler");
    for (const ServedLine &line : kServedLines) {
        const int entry = kSystemEntries + line.line;
        served[entry] = true;
        const ElfSymbol *handler = image.symbol(line.handler);
        // The firmware's own definition must have replaced the start-up's weak alias.
        if (handler == nullptr || handler->binding == STB_WEAK || handler->type != STT_FUNC ||
            (fallback != nullptr && handler->value == fallback->value)) {
            fault("line %d: %s is not defined by the firmware", line.line, line.handler);
        } else if (table[entry] != handler->value) {
            fault("line %d is 0x%08X, not %s (0x%08X)", line.line, table[entry], line.handler,
                  handler->value);
        }
    }

    // Whatever the firmware does not serve must end in a loop, never return into the program: its
    // code, followed from the entry, must reach one, whatever the optimisation made of it.
    const ReadHalf read = [&image](uint32_t address, uint16_t &half) {
        return image.read(address, &half, sizeof half);
    };
    for (size_t entry = 2; entry < table.size(); ++entry) {
        if (served[entry]) {
            continue;
        }
        const uint32_t target = table[entry];
        const std::string why = (target & 1) == 0 ? std::string("not in Thumb state")
                                                  : endless_loop_fault(target & ~1u, read);
        if (!why.empty()) {
            fault("entry %zu (0x%08X) is not a handler that ends in a loop: %s", entry, target,
                  why.c_str());
        }
    }

    // Each system exception loops on its own, so that a debugger stopped there can tell which.
    for (const int entry : kOwnHandlers) {
        for (const int other : kOwnHandlers) {
            if (other < entry && table[other] == table[entry]) {
                fault("entries %d and %d share the handler at 0x%08X", other, entry, table[entry]);
            }
        }
        if (fallback != nullptr && table[entry] == fallback->value) {
            fault("entry %d is the default handler, not a loop of its own", entry);
        }
    }
}

// The LED and button routines are built with the firmware but must not be part of it; nor may an
// allocator, since the firmware has no heap.
void check_absent(const ElfImage &image) {
    static const char *const kLedModule[] = {
        "initGPIO_Interne",     "boutonAppuye_Interne", "allumerDEL_Interne",
        "eteindreDEL_Interne",  "commuterDEL_Interne",  "initGPIO_Externe",
        "boutonAppuye_Externe", "allumerDEL_Externe",   "eteindreDEL_Externe",
        "commuterDEL_Externe",
    };
    static const char *const kAllocator[] = {"malloc", "calloc", "realloc", "free",
                                             "sbrk",   "_sbrk",  "_sbrk_r"};
    for (const ElfSymbol &symbol : image.symbols()) {
        for (const char *routine : kLedModule) {
            // A substring match finds the plain name inside a mangled one, such as
            // allumerDEL_Interne in _Z18allumerDEL_Internev.
            if (symbol.name.find(routine) != std::string::npos) {  // C++ names are mangled
                fault("the LED/button routine %s is in the image as %s", routine,
                      symbol.name.c_str());
            }
        }
        for (const char *name : kAllocator) {
            // Compared whole, so a longer name that merely contains "free" is not reported.
            if (symbol.name == name) {
                fault("the image holds the allocator function %s", name);
            }
        }
    }
}

// Takes the stack as the half-open range from _sstack to _estack and tests its size, place and
// alignment, then looks for sections that reach into it.
void check_stack(const ElfImage &image) {
    const ElfSymbol *bottom = image.symbol("_sstack");
    const ElfSymbol *top = image.symbol("_estack");
    if (bottom == nullptr || top == nullptr) {
        fault("_sstack or _estack is missing");
        return;
    }
    // The values are unsigned, so a top below the bottom would wrap in the subtraction; the order
    // is tested first, and the cast prints such a size as negative.
    if (top->value < bottom->value || top->value - bottom->value != kStackSize) {
        fault("the stack is %d bytes, not %u", static_cast<int>(top->value - bottom->value),
              kStackSize);
    }
    // The top may equal 0x20005000, one past SRAM, because a push lowers the stack pointer before
    // it stores.
    if (bottom->value < kSramBase || top->value > kSramBase + kSramSize) {
        fault("the stack 0x%08X-0x%08X is not in SRAM", bottom->value, top->value);
    }
    // The Arm procedure call standard requires 8-byte stack alignment at public interfaces.
    if (top->value % 8 != 0) {
        fault("the initial stack pointer 0x%08X is not 8-byte aligned", top->value);
    }
    for (const ElfSection &section : image.sections()) {
        // Touching is not overlapping: with the stack at 0x20004C00, a section of 0x100 bytes at
        // 0x20004B00 ends just below it, while one of 0x104 bytes reaches in.
        const bool overlaps =
            section.address < top->value && bottom->value < section.address + section.size;
        // Sections without SHF_ALLOC, such as debug data, take no memory at run time, and .stack
        // is the reservation itself.
        if ((section.flags & SHF_ALLOC) != 0 && section.size != 0 && section.name != ".stack" &&
            overlaps) {
            fault("section %s (0x%08X, %u bytes) lies in the stack", section.name.c_str(),
                  section.address, section.size);
        }
    }
}

// What the loop publishes for a debugger: each a 4-byte object in the static data, so that an
// optimisation that drops or narrows one (link-time optimisation may, for a variable no code
// reads) fails here.
void check_watched(const ElfImage &image) {
    static const char *const kWatched[] = {"angleVentVar", "angleVoileVar", "moy"};
    for (const char *name : kWatched) {
        const ElfSymbol *symbol = image.symbol(name);
        if (symbol == nullptr) {
            fault("%s is not in the image", name);
            continue;
        }
        if (symbol->type != STT_OBJECT || symbol->size != 4) {
            fault("%s is not a 4-byte data object (type %u, %u bytes)", name, symbol->type,
                  symbol->size);
        }
        bool in_static_data = false;
        for (const ElfSection &section : image.sections()) {
            if ((section.name == ".bss" || section.name == ".data") &&
                symbol->value >= section.address &&
                symbol->value - section.address + 4 <= section.size) {
                in_static_data = true;
            }
        }
        if (!in_static_data || symbol->value < kSramBase ||
            symbol->value + 4 > kSramBase + kSramSize) {
            fault("%s at 0x%08X is not in .bss or .data in SRAM", name, symbol->value);
        }
    }
}

// Returns false when the file cannot be opened; an empty file gives true and no bytes. Binary mode
// keeps line-ending translation from altering the contents.
bool read_file(const std::string &path, std::vector<uint8_t> &bytes) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(stream), {});
    return true;
}

// The comparison covers length as well as contents, so padding after the last filled byte or a gap
// filled with 0xFF counts as a difference.
void check_bin(const ElfImage &image, const std::string &path) {
    std::vector<uint8_t> bin;
    if (!read_file(path, bin)) {
        fault("cannot read %s", path.c_str());
    } else if (bin != image.flash()) {
        fault("%s (%zu bytes) differs from the flash contents of the image (%zu bytes)",
              path.c_str(), bin.size(), image.flash().size());
    }
}

// Takes either case and gives -1 for anything that is not a hex digit.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The bytes of one ":LLAAAATT...CC" record; empty if it is not one.
std::vector<uint8_t> record_bytes(const std::string &record) {
    std::vector<uint8_t> bytes;
    // A colon and whole digit pairs make an odd length; this also keeps record[i + 1] in range in
    // the loop below.
    if (record.size() < 3 || record[0] != ':' || record.size() % 2 == 0) {
        return bytes;
    }
    for (size_t i = 1; i < record.size(); i += 2) {
        const int high = hex_digit(record[i]);
        const int low = hex_digit(record[i + 1]);
        if (high < 0 || low < 0) {
            return {};
        }
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

// Data records with extended linear addresses, as objcopy writes them; every byte must be the
// image's byte at that address, and every byte of the image must be there once.
void check_hex(const ElfImage &image, const std::string &path) {
    std::ifstream stream(path);
    if (!stream) {
        fault("cannot read %s", path.c_str());
        return;
    }
    // Stays in force for the data records that follow until another type 0x04 record replaces it.
    uint32_t upper = 0;
    size_t data_bytes = 0;
    bool ended = false;
    std::string record;
    for (int number = 1; std::getline(stream, record); ++number) {
        // A file with CRLF line ends would otherwise give records of even length, which
        // record_bytes rejects.
        if (!record.empty() && record.back() == '\r') {
            record.pop_back();
        }
        const std::vector<uint8_t> bytes = record_bytes(record);
        uint8_t sum = 0;
        for (uint8_t byte : bytes) {
            sum = static_cast<uint8_t>(sum + byte);
        }
        // Five bytes are the count, two of address, the type and the checksum. The checksum makes
        // the sum 0 modulo 256: ":00000001FF" gives 0x01 + 0xFF = 0x100, which is 0 in eight bits.
        // A blank line has no bytes and fails here too.
        if (ended || bytes.size() < 5 || bytes.size() != bytes[0] + 5u || sum != 0) {
            fault("%s record %d is malformed or follows the end record", path.c_str(), number);
            return;
        }
        const uint32_t offset = (uint32_t{bytes[1]} << 8) | bytes[2];
        const uint8_t type = bytes[3];
        if (type == 0x00) {
            for (size_t i = 0; i < bytes[0]; ++i) {
                uint8_t expected = 0;
                const uint32_t address = upper + offset + static_cast<uint32_t>(i);
                if (!image.read(address, &expected, 1) || expected != bytes[4 + i]) {
                    fault("%s record %d: byte at 0x%08X is not the image's", path.c_str(), number,
                          address);
                    // Stops at the first wrong byte, since a shifted or stale file would otherwise
                    // print a fault for nearly every one.
                    return;
                }
            }
            data_bytes += bytes[0];
        } else if (type == 0x04 && bytes[0] == 2) {
            // Data bytes 08 00 give 0x0800 << 16 = 0x08000000, the flash base.
            upper = ((uint32_t{bytes[4]} << 8) | bytes[5]) << 16;
        } else if (type == 0x01) {
            ended = true;
        }
    }
    if (!ended) {
        fault("%s has no end record", path.c_str());
    }
    // The loop only compares bytes that are present; the total shows those left out, as when a
    // missing 16-byte record leaves it 16 short.
    if (data_bytes != image.filled_bytes()) {
        fault("%s holds %zu data bytes, the image %zu", path.c_str(), data_bytes,
              image.filled_bytes());
    }
}
}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) {
        std::fprintf(
            stderr,
            "usage: image_check vectors|absent|stack|watched|outputs image.elf [bin hex]\n");
        return 2;
    }
    std::string error;
    const auto image = ElfImage::load(args[1], error);
    if (!image) {
        fault("%s", error.c_str());
        return 1;
    }
    if (args[0] == "vectors") {
        check_vectors(*image);
    } else if (args[0] == "absent") {
        check_absent(*image);
    } else if (args[0] == "stack") {
        check_stack(*image);
    } else if (args[0] == "watched") {
        check_watched(*image);
    } else if (args[0] == "outputs" && args.size() == 4) {
        check_bin(*image, args[2]);
        check_hex(*image, args[3]);
    } else {
        std::fprintf(stderr, "unknown check %s\n", args[0].c_str());
        return 2;
    }
    return faults == 0 ? 0 : 1;
}
