// Both ELF readers (the simulator's loader and image_check's) against files shaped to cost far
// more than their size: each is refused with its reason, or read at the cost of its size.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "elf_builder.h"
#include "elf_image.h"
#include "iss/image.h"

namespace {
using elf_builder::Elf;
using elf_builder::Sym;

// The reason each reader gives, or empty when it takes the file.
std::string iss_refusal(const std::vector<uint8_t> &bytes) {
    try {
        iss::Image::parse(bytes, "hostile.elf");
        return "";
    } catch (const std::runtime_error &e) {
        return e.what();
    }
}

std::string image_check_refusal(const std::vector<uint8_t> &bytes) {
    std::string error;
    const auto image = ElfImage::parse({bytes.begin(), bytes.end()}, "hostile.elf", error);
    return image ? "" : error;
}

Elf with_symbols(std::vector<Sym> symbols) {
    return Elf{{elf_builder::vector_table_and_loop()}, std::move(symbols)};
}

// A long name, and a symbol for each of its tails: every name ends with the one NUL, and
// together they are the square of its length.
Elf tails_of_one_name(uint32_t length) {
    std::vector<Sym> symbols{{std::string(length, 'n'), elf_builder::kFlash}};
    for (uint32_t k = 1; k < length; ++k)
        symbols.push_back({"", elf_builder::kFlash, STT_OBJECT, 4, 1 + k});
    return with_symbols(symbols);
}

TEST(ElfReaders, RefuseShapesThatCostMoreThanTheirSize) {
    Elf unterminated = with_symbols({{"main", elf_builder::kFlash}});
    unterminated.strtab_nul = false;
    Elf outside = with_symbols({{"", elf_builder::kFlash, STT_OBJECT, 4, 4000}});
    Elf overlapping = with_symbols(std::vector<Sym>(20, {"a", 1}));
    overlapping.symtab_copies = 19;  // each one symbol further on
    overlapping.copy_shift = sizeof(Elf32_Sym);
    Elf segment = Elf{{elf_builder::vector_table_and_loop()}, {{"main", elf_builder::kFlash}}};
    segment.segments[0].bytes.resize(1024);
    segment.segment_copies = 8;
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *said;  // by both readers
    };
    const Case cases[] = {
        {"a name without its NUL", unterminated.bytes(), "past the end of its string table"},
        {"a name outside its table", outside.bytes(), "past the end of its string table"},
        {"names each the tail of the next", tails_of_one_name(100).bytes(),
         "names longer together than the file"},
        {"symbol tables that overlap", overlapping.bytes(), "symbol tables that overlap"},
        {"headers over one segment's bytes", segment.bytes(), "segments larger together"},
    };
    for (const Case &c : cases) {
        EXPECT_NE(iss_refusal(c.bytes).find(c.said), std::string::npos)
            << c.name << ": " << iss_refusal(c.bytes);
        EXPECT_NE(image_check_refusal(c.bytes).find(c.said), std::string::npos)
            << c.name << ": " << image_check_refusal(c.bytes);
    }
}

// What a linker may do, and the shapes above come near to: names that share a tail, one table
// under several sections, each read once.
TEST(ElfReaders, TakeSharedTablesOnceAndNamesThatShareATail) {
    Elf shared =
        with_symbols({{"main", elf_builder::kFlash + 8, STT_FUNC, 2}, {"in", 0, STT_OBJECT, 4, 3}});
    shared.symtab_copies = 40;
    const std::vector<uint8_t> bytes = shared.bytes();

    const iss::Image image = iss::Image::parse(bytes, "shared.elf");
    ASSERT_EQ(image.symbols().size(), 2u);
    EXPECT_EQ(image.symbol("main")->address, elf_builder::kFlash + 8);
    EXPECT_EQ(image.symbol("in")->address, 0u);

    std::string error;
    const auto checked = ElfImage::parse({bytes.begin(), bytes.end()}, "shared.elf", error);
    ASSERT_TRUE(checked) << error;
    ASSERT_EQ(checked->symbols().size(), 3u) << "the null symbol, main and in, once each";
    EXPECT_EQ(checked->symbols()[2].name, "in");
    EXPECT_EQ(checked->sections().size(), 44u);
    EXPECT_EQ(checked->sections()[1].name, ".symtab");
}

// image_check reads only what an image can be: a regular file of at most 64 MiB, refused unread
// otherwise (a device that never ends, a directory, a file too large).
TEST(ElfReaders, ImageCheckReadsOnlyARegularFileOfAnImagesSize) {
    const std::string dir = testing::TempDir() + "elf_hostile_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string huge = dir + "/huge.elf";
    elf_builder::write(huge, with_symbols({{"main", elf_builder::kFlash}}).bytes());
    ASSERT_EQ(truncate(huge.c_str(), (64 << 20) + 1), 0);  // sparse: no disk spent on it
    for (const std::string &path : {std::string("/dev/zero"), dir, huge}) {
        std::string error;
        EXPECT_FALSE(ElfImage::load(path, error)) << path;
        EXPECT_NE(error.find("is not a regular file of at most 64 MiB"), std::string::npos)
            << path << ": " << error;
    }
    std::remove(huge.c_str());
    rmdir(dir.c_str());
}

}  // namespace
