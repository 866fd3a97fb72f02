#pragma once
// Boards running the real firmware images, for tests that assert on what a person or a
// peer would see: console bytes, decoded SPI transactions, pin levels at clock edges.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/image.h"
#include "sim/firmware/this_firmware.h"

namespace fwtest {

inline const sim::Image& transmitter_image() {
  static const sim::Image image = sim::Image::load(FIRMWARE_DIR "/transmitter.elf");
  return image;
}
inline const sim::Image& receiver_image() {
  static const sim::Image image = sim::Image::load(FIRMWARE_DIR "/receiver.elf");
  return image;
}

// Test image: the receiver whose first arming takes a detection made during its start
// for a reception (built beside the shipped images, never shipped).
inline const sim::Image& receiver_unmended_image() {
  static const sim::Image image = sim::Image::load(FIRMWARE_DIR "/receiver-unmended.elf");
  return image;
}

// Test images of boards that wait in a poll loop only an event ends, then transmit at
// once (tests/firmware/waiting_sender.cpp): the sender waits for its console line to be
// out, the responder for a sync word it hears.
inline const sim::Image& waiting_sender_image() {
  static const sim::Image image = sim::Image::load(FIRMWARE_DIR "/waiting-sender.elf");
  return image;
}
inline const sim::Image& waiting_responder_image() {
  static const sim::Image image = sim::Image::load(FIRMWARE_DIR "/waiting-responder.elf");
  return image;
}

// Generous budget for a single driver call; a hang still fails fast in simulated terms.
constexpr sim::Cycles kCallBudget = 50'000'000;
// SRAM scratch for test data, well above the image's globals and below nothing else.
constexpr std::uint32_t kScratch = 0x00011C00;

inline std::string console_text(sim::Board& b) { return b.uart().text(); }

// Level of `data` at each rising edge of `clock` at or after `from`.
inline std::vector<int> levels_at_rising_edges(const sim::Net& clock, const sim::Net& data, sim::Time from = 0) {
  std::vector<int> out;
  for (const auto& e : clock.edges())
    if (e.level && e.at >= from) out.push_back(data.level_at(e.at) ? 1 : 0);
  return out;
}

// A board with the image booted to `main` (start-up done: .data copied, .bss zeroed,
// stacks set), so single driver functions can be called on a realistic machine.
class FirmwareBoard : public ::testing::Test {
 protected:
  explicit FirmwareBoard(const sim::Image& image = transmitter_image(), sim::BoardOptions options = {})
      : board_(std::make_unique<sim::Board>("tx", image, nullptr, std::move(options))) {
    board_->nets().keep_history(true);  // the tests look back at pin levels
    board_->run_to("main", 1'000'000);
  }
  sim::Board& board() { return *board_; }
  std::uint32_t call(std::string_view fn, std::initializer_list<std::uint32_t> args = {}, sim::Cycles budget = kCallBudget) {
    return board_->call(fn, args, budget);
  }
  // The board's own bring-up, as main's first two steps do it.
  void bring_up() {
    call("ADuC7026_Initiate");
    call("ADF7023_GPIO_config");
  }
  void write_string(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    board_->write_memory(address, bytes);
  }
  std::uint8_t global_u8(std::string_view name, std::uint32_t index = 0) {
    return board_->read_memory(board_->address_of(name) + index, 1)[0];
  }
  std::unique_ptr<sim::Board> board_;
};

}  // namespace fwtest
