// Loading firmware images: what the loader refuses, with one line saying why, and what a
// good image gives (flash bytes by load address, symbols, the function at an address).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/core/image.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using sim::Image;
using sim::ImageError;
using sim::MemoryMap;

// Namespace-scope objects in one source file are initialised from top to bottom, so this has to
// stay above kCore, which is built from it.
const std::string kImages = TEST_IMAGE_DIR;
const std::string kCore = kImages + "/core.elf";

// Reads in binary mode so that no byte is translated. A path that cannot be opened gives an empty
// vector, not an exception.
std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A scratch directory for files the cases write.
class Scratch {
 public:
  // The process id in the name keeps test processes running at the same time apart. Two Scratch
  // objects alive in one process would share the directory, and the first one destroyed would
  // delete the other's files.
  Scratch() : dir_(fs::path(::testing::TempDir()) / ("image_test_" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~Scratch() { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::vector<char>& bytes) const {
    const auto path = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller gets the path to load. Writing to a name already used replaces the old contents.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // The good image with bytes of its ELF header replaced.
  std::string patched(const std::string& name, std::size_t offset, std::vector<char> with) const {
    // The copy overwrites in place and never grows the buffer, so offset plus the length of the
    // replacement must stay within the size of core.elf. Everything outside the patched field
    // remains that of a good image, which leaves the field as the only reason to refuse it.
    auto bytes = file_bytes(kCore);
    std::copy(with.begin(), with.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return write(name, bytes);
  }

 private:
  fs::path dir_;
};

// ELF32 header offsets of the fields the cases change.
constexpr std::size_t kEiData = 5, kEType = 16, kEMachine = 18;

// Each case builds its file only when make is called, inside the test, while the scratch directory
// exists. The says text is matched as a substring of the error.
struct Refusal {
  const char* label;
  std::function<std::string(const Scratch&)> make;  // returns the path to load
  const char* says;
};

// Two-byte header fields are patched in little-endian order, so {3, 0} stores 3. Address ranges in
// the messages include their last byte: 0x00013000 is refused because SRAM ends at 0x11FFF. The
// 64-bit case depends on the host's /bin/true being a 64-bit ELF.
const Refusal kRefusals[] = {
    {"missing file", [](const Scratch&) { return std::string("/nonexistent/firmware.elf"); }, "cannot open"},
    {"text file", [](const Scratch& s) { return s.write("notes.elf", {'h', 'e', 'l', 'l', 'o', '\n'}); },
     "not an ELF file"},
    {"empty file", [](const Scratch& s) { return s.write("empty.elf", {}); }, "not an ELF file"},
    {"64-bit host program", [](const Scratch&) { return std::string("/bin/true"); }, "64-bit ELF"},
    {"32-bit x86 machine", [](const Scratch& s) { return s.patched("x86.elf", kEMachine, {3, 0}); },
     "built for x86, not ARM"},
    {"big-endian", [](const Scratch& s) { return s.patched("be.elf", kEiData, {2}); }, "big-endian"},
    {"relocatable object", [](const Scratch& s) { return s.patched("obj.elf", kEType, {1, 0}); },
     "a relocatable object, not an executable"},
    {"shared object", [](const Scratch& s) { return s.patched("so.elf", kEType, {3, 0}); },
     "a shared object, not an executable"},
    {"code linked outside flash", [](const Scratch&) { return kImages + "/misplaced_text_outside_flash.elf"; },
     "at 0x00020000 (4 bytes) lies outside flash (0x80000..0x8F7FF) and SRAM (0x10000..0x11FFF)"},
    {"data loaded from SRAM, not flash", [](const Scratch&) { return kImages + "/misplaced_data_loaded_in_sram.elf"; },
     "loads at 0x00010000 (4 bytes), outside flash"},
    {"data beyond SRAM", [](const Scratch&) { return kImages + "/misplaced_data_outside_sram.elf"; },
     "at 0x00013000 (4 bytes) lies outside flash"},
};

TEST(ImageLoader, RefusesWhatIsNotAnImageForThisBoardWithOneLine) {
  Scratch scratch;
  for (const auto& c : kRefusals) {
    const std::string path = c.make(scratch);
    try {
      Image::load(path);
      // Reached only when load did not throw. The failure is recorded without leaving the test, so
      // the remaining cases still run.
      ADD_FAILURE() << c.label << ": loaded";
    } catch (const ImageError& e) {
      const std::string what = e.what();
      EXPECT_THAT(what, HasSubstr(c.says)) << c.label;
      EXPECT_THAT(what, HasSubstr(path)) << c.label << ": the message names the file";
      EXPECT_EQ(what.find('\n'), std::string::npos) << c.label << ": one line";
    }
  }
}

// The loader fits an image to the memory layout it is given, not to fixed numbers:
// core.elf (code in flash from 0x80000, data in SRAM from 0x10000 up to 0x10040) against
// boards whose memories lie elsewhere.
TEST(ImageLoader, FitsTheImageToTheGivenMemoryLayout) {
  struct Case {
    const char* label;
    sim::MemoryLayout memory;
    const char* says;  // nullptr: loads
  };
  // Applies the change to a copy of this board's layout, so the cases do not affect each other and
  // each differs from the real board in one field.
  auto with = [](auto change) {
    sim::MemoryLayout m = sim::kThisBoard.memory;
    change(m);
    return m;
  };
  // With sram_size 0x20, SRAM ends at 0x1001F while the data runs up to 0x10040, so the image is
  // refused. Moving flash to 0x100000 leaves code linked at 0x80000 outside it. A larger flash
  // keeps its base, so the same image still fits.
  const Case cases[] = {
      {"this board", sim::kThisBoard.memory, nullptr},
      {"SRAM too small for the data", with([](auto& m) { m.sram_size = 0x20; }),
       "outside flash (0x80000..0x8F7FF) and SRAM (0x10000..0x1001F)"},
      {"flash elsewhere", with([](auto& m) { m.flash_base = 0x00100000; }), "outside flash (0x100000..0x10F7FF)"},
      {"larger flash", with([](auto& m) { m.flash_size = 128 * 1024; }), nullptr},
  };
  for (const auto& c : cases) {
    try {
      const Image image = Image::load(kCore, c.memory);
      EXPECT_EQ(c.says, nullptr) << c.label << ": loaded";
      EXPECT_EQ(image.flash().size(), c.memory.flash_size) << c.label;
    } catch (const ImageError& e) {
      // Must come before the substring check, which cannot take a null pointer. A case that should
      // have loaded ends the test here with the loader's message.
      ASSERT_NE(c.says, nullptr) << c.label << ": " << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.says)) << c.label;
    }
  }
}

TEST(ImageLoader, TruncatedElfIsRefusedNotCrashed) {
  Scratch scratch;
  auto bytes = file_bytes(kCore);
  // An ELF32 header is 52 bytes long: 20 cuts inside it, 52 leaves the header with nothing after
  // it, and the longer cuts end further into the file.
  for (std::size_t keep : {std::size_t{20}, std::size_t{52}, std::size_t{200}, bytes.size() / 2}) {
    const auto path = scratch.write("cut.elf", std::vector<char>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep)));
    EXPECT_THROW(Image::load(path), ImageError) << "first " << keep << " bytes";
  }
}

class LoadedImage : public ::testing::Test {
 protected:
  static const Image& image() {
    // Loaded on the first call and then shared by the fixture's tests. It is const, so no test can
    // change what another sees.
    static const Image img = Image::load(kCore);
    return img;
  }
  // Assembles a little-endian word from flash, so bytes 00 10 A0 E1 read as 0xE1A01000. The
  // address must be a load address in flash with four bytes available; a run-time SRAM address
  // would give a meaningless offset.
  static std::uint32_t word_at(std::uint32_t address) {
    const auto& f = image().flash();
    const std::uint32_t o = address - MemoryMap::kFlashBase;
    return static_cast<std::uint32_t>(f[o] | f[o + 1] << 8 | f[o + 2] << 16 | f[o + 3] << 24);
  }
  // A missing name records a failure and yields a default Symbol. ASSERT_TRUE cannot be used here
  // because it returns no value from a function that must return one.
  static sim::Symbol sym(const char* name) {
    auto s = image().find(name);
    EXPECT_TRUE(s) << name;
    return s.value_or(sim::Symbol{});
  }
};

TEST_F(LoadedImage, FlashHoldsSegmentsByLoadAddressAndIsErasedElsewhere) {
  const auto& flash = image().flash();
  ASSERT_EQ(flash.size(), MemoryMap::kFlashSize);
  // The vector table at the start of flash: "b reset" with reset at 0x80020.
  EXPECT_EQ(word_at(0x80000), 0xEA000000u | ((sym("reset").address - 0x80000 - 8) / 4));
  EXPECT_EQ(image().entry(), sym("reset").address);
  // Initialised data runs from SRAM but arrives in flash after the code copied to SRAM.
  const std::uint32_t load = sym("__ramcode_load").address;
  // The table lies as far behind the RAM code in flash as it does in SRAM, so its run-time
  // distance from __ramcode_start, added to the load address, finds its flash copy.
  const std::uint32_t table_load = load + (sym("table").address - sym("__ramcode_start").address);
  EXPECT_EQ(word_at(table_load), 0x11111111u);
  // The table has 32 bytes, so offset 28 is its last word. Checking both ends shows that the whole
  // table arrived.
  EXPECT_EQ(word_at(table_load + 28), 0x88888888u);
  EXPECT_EQ(word_at(load), 0xE1A01000u) << "ram_arm_count_down's first instruction, mov r1, r0";
  // Nothing beyond the image: erased.
  for (std::uint32_t o = table_load + 32 - MemoryMap::kFlashBase; o < flash.size(); ++o)
    ASSERT_EQ(flash[o], 0xFF) << "flash offset 0x" << std::hex << o;
}

TEST_F(LoadedImage, SymbolsKeepKindSizeAndThumbState) {
  const auto arm = sym("arm_count_down");
  EXPECT_TRUE(arm.function);
  EXPECT_FALSE(arm.thumb);
  EXPECT_EQ(arm.size, 16u);

  const auto thumb = sym("thumb_count_down");
  EXPECT_TRUE(thumb.function);
  EXPECT_TRUE(thumb.thumb);
  EXPECT_EQ(thumb.address % 2, 0u) << "the Thumb bit is cleared from the address";
  // Holds only if the Thumb bit is cleared from both addresses; the two-byte gap is one 16-bit
  // Thumb instruction.
  EXPECT_EQ(thumb.address, sym("thumb_return").address + 2);

  const auto table = sym("table");
  EXPECT_FALSE(table.function);
  EXPECT_EQ(table.address, 0x00010020u) << "data symbols give their run-time address in SRAM";
  EXPECT_EQ(table.size, 32u);

  // One past the last SRAM byte, 0x11FFF, so a symbol need not point into a memory to be kept.
  EXPECT_EQ(sym("__stack_top").address, 0x00012000u) << "linker-script symbols are kept";
  EXPECT_TRUE(sym("ram_thumb_count_down").thumb);
  EXPECT_FALSE(image().find("no_such_symbol"));
  EXPECT_FALSE(image().find("$a")) << "mapping symbols are not symbols of the program";
}

TEST_F(LoadedImage, FunctionAtFindsTheFunctionInFlashMirrorAndSram) {
  struct Case {
    std::uint32_t address;
    const char* function;  // nullptr: none
  };
  const std::uint32_t count_down = sym("arm_count_down").address;
  const std::uint32_t ram_thumb = sym("ram_thumb_count_down").address;
  // arm_count_down is 16 bytes long, so offset 15 is its last byte and 16 belongs to its
  // neighbour. The erased-flash address lies above the code, so returning the nearest function
  // below an address would be wrong.
  const Case cases[] = {
      {count_down, "arm_count_down"},
      {count_down + 15, "arm_count_down"},
      {count_down + 16, "arm_count_down_via_mirror"},  // the next function starts there
      {count_down - MemoryMap::kFlashBase + 4, "arm_count_down"},  // the mirror at 0x0
      {sym("thumb_count_down").address + 6, "thumb_count_down"},
      {ram_thumb + 4, "ram_thumb_count_down"},
      {sym("Trap_Handler").address, "Trap_Handler"},
      {sym("Trap_Handler").address + 2, "Trap_Handler"},  // unsized: up to the next function
      {sym("reset").address + 3, "reset"},
      {0x0008F000, nullptr},                               // erased flash
      {sym("table").address + 4, nullptr},                 // data, not code
      {0xFFFF0700, nullptr},
  };
  for (const auto& c : cases) {
    const sim::Symbol* f = image().function_at(c.address);
    if (!c.function) {
      EXPECT_EQ(f, nullptr) << std::hex << c.address << " gave " << (f ? f->name : "");
    } else {
      // Stops the test before the null pointer would be dereferenced on the next line.
      ASSERT_NE(f, nullptr) << std::hex << c.address;
      EXPECT_EQ(f->name, c.function) << std::hex << c.address;
    }
  }
}

}  // namespace
