// image_check's ELF reader and its checks on any bytes: faults printed and a status of 1, or a
// clean pass; never a crash. The checks run through the tool's own main, on a file, as the
// build runs them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "elf_image.h"

int image_check_main(int argc, char **argv);  // image_check.cpp's main, renamed for this

namespace {
std::string scratch_path() {
    return "/tmp/image_check_fuzz." + std::to_string(getpid()) + ".elf";
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The faults found are the point of most inputs: not worth printing by the million.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<char> bytes(data, data + size);
    std::string error;
    if (const auto image = ElfImage::parse(bytes, "fuzz.elf", error)) {
        for (const ElfSymbol &s : image->symbols())
            image->symbol(s.name);
        image->filled_bytes();
    }
    const std::string path = scratch_path();
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
        for (const char *check : {"vectors", "absent", "stack", "watched"}) {
            std::string tool = "image_check", what = check;
            char *argv[] = {tool.data(), what.data(), const_cast<char *>(path.c_str()), nullptr};
            image_check_main(3, argv);
        }
        // The same bytes as the raw binary and the Intel HEX file, for their readers.
        std::string tool = "image_check", what = "outputs";
        char *argv[] = {tool.data(),
                        what.data(),
                        const_cast<char *>(path.c_str()),
                        const_cast<char *>(path.c_str()),
                        const_cast<char *>(path.c_str()),
                        nullptr};
        image_check_main(5, argv);
        std::remove(path.c_str());
    }
    return 0;
}
