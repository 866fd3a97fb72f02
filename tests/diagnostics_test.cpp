// The board's diagnostics channel: every fault of the firmware and every misuse of the
// transceiver arrives there once, stamped with the board, the time, the PC and its
// function; a Fault that a model reports stops the run; and a bench bug inside a run is
// an InternalError, never a fault of the firmware.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/cost_model.h"  // kReturnPage
#include "sim/core/diagnostics.h"
#include "sim/core/fault.h"
#include "tests/firmware_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using sim::Diagnostic;
using sim::Severity;
using sim::Time;

// The image is loaded on the first call and kept in a function-local static, so later callers
// share one copy by reference.
const sim::Image& core_image() {
  static const sim::Image image = sim::Image::load(TEST_IMAGE_DIR "/core.elf");
  return image;
}

// Serves as the failure text of the count checks, so a wrong number of reports prints the reports
// themselves.
std::string all(const sim::Diagnostics& channel) {
  std::string out;
  for (const auto& d : channel.kept()) out += sim::describe(d) + "\n";
  return out;
}

// ---- the core's faults ----

struct CoreFaultCase {
  const char* function;
  std::vector<std::uint32_t> args;
  const char* model;
  const char* kind;
  // Compared as a prefix of the reported function name. It can differ from the function called:
  // trap_from_und_mode is expected to stop in Trap_Handler.
  const char* stopped_in;  // the function the report's PC lies in
};

// One board runs every case, so each call also depends on the board still being usable after the
// fault before it.
TEST(DiagnosticsChannel, EachCoreFaultIsOneFaultReportWhereTheFirmwareStood) {
  const CoreFaultCase cases[] = {
      {"read_register", {0xFFFF0800}, "bus", "unmodelled-access", "read_register"},
      {"write_register", {0xFFFF0000, 1}, "bus", "unmodelled-access", "write_register"},
      {"arm_load_word", {0x00020000}, "bus", "unmapped-access", "arm_load_word"},
      {"arm_load_word", {sim::kReturnPage}, "bus", "unmapped-access", "arm_load_word"},
      {"arm_store_word", {0x00080010, 1}, "bus", "flash-write", "arm_store_word"},
      {"undefined_instruction", {}, "core", "undefined-instruction", "undefined_instruction"},
      {"software_interrupt", {}, "core", "swi", "software_interrupt"},
      {"trap_from_und_mode", {}, "core", "trap", "Trap_Handler"},
      {"jump_to_unmapped", {}, "bus", "unmapped-access", "jump_to_unmapped"},
  };
  sim::Board board("core", core_image());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    // Without this, reports of earlier cases would stay in the channel and the count of one below
    // would fail from the second case on.
    board.diagnostics().clear();
    // Stays empty if the call returns normally; the final substring check then fails for any
    // report that has text.
    std::string thrown;
    try {
      board.call(c.function, c.args, 10'000);
    } catch (const sim::Fault& f) {
      thrown = f.what();
    }
    const auto& kept = board.diagnostics().kept();
    // Has to be an ASSERT, since the next line indexes the first element.
    ASSERT_EQ(kept.size(), 1u) << all(board.diagnostics());
    const Diagnostic& d = kept[0];
    EXPECT_EQ(d.severity, Severity::Fault);
    EXPECT_EQ(d.board, "core");
    EXPECT_EQ(d.model, c.model);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_THAT(d.function, StartsWith(c.stopped_in));
    EXPECT_EQ(d.function, board.function_at(d.pc));
    EXPECT_EQ(d.at, board.now()) << "the core stops at the boundary after the faulting access";
    // The channel and the exception tell one story.
    EXPECT_THAT(thrown, HasSubstr(d.text));
  }
}

// ---- the transceiver's reports ----

class TransceiverInTheChannel : public fwtest::FirmwareBoard {};

// The transceiver's own list is the reference: the channel must hold the same findings in the same
// order, with nothing added by another model.
TEST_F(TransceiverInTheChannel, MisuseIsStampedWithTheBoardTimeAndFirmwareFunction) {
  bring_up();
  call("my_sent_cmd", {0x07});  // no such command
  const auto& radio = board().transceiver().diagnostics();
  const auto& kept = board().diagnostics().kept();
  ASSERT_EQ(kept.size(), radio.size()) << all(board().diagnostics());
  // With both lists empty the sizes would match, the loop would check nothing and back() would
  // have no element to return.
  ASSERT_FALSE(kept.empty());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].board, "tx");
    EXPECT_EQ(kept[i].model, "transceiver");
    EXPECT_EQ(kept[i].severity, Severity::Warning);
    EXPECT_EQ(kept[i].kind, radio[i].kind);
    EXPECT_EQ(kept[i].text, radio[i].text);
    EXPECT_EQ(kept[i].at, radio[i].at);
    EXPECT_EQ(kept[i].pc, radio[i].pc);
    EXPECT_EQ(kept[i].function, board().function_at(kept[i].pc));
  }
  const Diagnostic& last = kept.back();
  EXPECT_EQ(last.kind, "spi-transaction");
  EXPECT_EQ(last.text, "unknown command 0x07");
  EXPECT_NE(last.function, "?") << "the byte was clocked in by firmware code";
  EXPECT_LE(last.at, board().now());
}

TEST(DiagnosticsChannel, LateBitsAreTheTransceiversOwnInTheChannel) {
  sim::BoardOptions options;
  // At 1.2 Mbit/s a bit lasts about 833 ns.
  options.radio.data_rate_override = 1.2e6;  // faster than the transmitter's bit loop
  sim::Board board("tx", fwtest::transmitter_image(), nullptr, options);
  board.run_until(sim::from_seconds(0.3));
  const auto& radio = board.transceiver();
  const auto& channel = board.diagnostics();
  ASSERT_GT(radio.late_bit_count(), 0u);
  // The totals are compared here and the stored entries one by one below, so a count that is right
  // cannot hide a wrong entry.
  EXPECT_EQ(channel.count_kind("late-bit"), radio.late_bit_count());
  std::size_t late = 0;
  for (const auto& d : channel.kept()) {
    if (d.kind != "late-bit") continue;
    // Checked before the index is used and advanced, so a surplus report in the channel ends the
    // test instead of reading past the list.
    ASSERT_LT(late, radio.late_bits().size());
    const auto& b = radio.late_bits()[late++];
    EXPECT_EQ(std::tie(d.at, d.pc, d.text), std::tie(b.at, b.pc, b.what));
    EXPECT_EQ(d.severity, Severity::Warning);
    EXPECT_EQ(d.function, board.function_at(b.pc));
  }
  // Catches the opposite case, late bits the transceiver lists but the channel lacks.
  EXPECT_EQ(late, radio.late_bits().size());
}

// ---- what a model reports or throws while the core runs ----

// A booted transmitter with an event planted 1 ms ahead, inside the next run.
struct Planted {
  Planted() : board("tx", fwtest::transmitter_image()) {
    board.run_until(sim::from_seconds(0.01));
    // Measured from now() and not from 10 ms, because run_until can stop slightly past the time
    // asked for. The event falls near 11 ms and run() aims for about 12 ms.
    at = board.now() + sim::kPicosPerMicro * 1000;
  }
  // The action runs later, inside run(), so whatever it captures by reference must live until
  // then.
  void plant(std::function<void(Time)> action) { board.scheduler().at(at, std::move(action)); }
  // The extra millisecond after the event leaves a run that wrongly carries on room to show it.
  void run() { board.run_until(at + sim::kPicosPerMicro * 1000); }
  sim::Board board;
  Time at;
};

TEST(DiagnosticsChannel, AModelsFaultReportStopsTheRunAndAWarningDoesNot) {
  for (const Severity severity : {Severity::Fault, Severity::Warning}) {
    SCOPED_TRACE(sim::severity_name(severity));
    Planted p;
    p.plant([&](Time at) {
      // Board, PC and function are left out on purpose: the checks at the end of the loop show
      // that the channel fills them in.
      p.board.diagnostics().report(
          {.model = "UART", .reg = "COMTX", .kind = "planted", .text = "a planted report", .severity = severity, .at = at});
    });
    if (severity == Severity::Fault) {
      try {
        p.run();
        ADD_FAILURE() << "the run went on";
      } catch (const sim::Fault& f) {
        EXPECT_THAT(f.what(), HasSubstr("UART COMTX: a planted report at PC 0x"));
      }
      // A run that ignored the fault would end about 1000 us after the event, far outside this 1
      // us limit.
      EXPECT_LT(p.board.now() - p.at, sim::kPicosPerMicro) << "stopped at the next instruction boundary";
    } else {
      EXPECT_NO_THROW(p.run());
    }
    // Holds for both severities, so stopping the run must not file the fault a second time.
    ASSERT_EQ(p.board.diagnostics().count(), 1u);
    const Diagnostic& d = p.board.diagnostics().kept()[0];
    // The report keeps the time the model gave, even though the core stops at a later instruction
    // boundary.
    EXPECT_EQ(d.at, p.at);
    EXPECT_EQ(d.board, "tx");
    EXPECT_EQ(d.function, p.board.function_at(d.pc));
    EXPECT_NE(d.function, "?");
  }
}

struct ThrowCase {
  const char* label;
  std::function<void()> model_throws;
  bool internal;       // else the firmware's fault, as the model said
  // For out_of_range the expected text includes the note added around the model's message; the
  // other two need only their own words.
  const char* thrown;  // in the message
};

// The type thrown decides the outcome: InternalError and Fault come out as they are, while a
// standard exception is turned into an InternalError that also gives the PC.
TEST(DiagnosticsChannel, AnExceptionFromAModelKeepsItsMeaningAndAnyOtherIsABenchBug) {
  const ThrowCase cases[] = {
      {"internal error", [] { throw sim::InternalError("receive FIFO count below zero"); }, true,
       "receive FIFO count below zero"},
      {"out_of_range", [] { throw std::out_of_range("no net named X"); }, true,
       "no net named X (a model threw this while the core ran, at PC 0x"},
      {"firmware fault", [] { throw sim::Fault("the model's own fault"); }, false, "the model's own fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Planted p;
    p.plant([&](Time) { c.model_throws(); });
    try {
      p.run();
      ADD_FAILURE() << "nothing thrown";
    } catch (const sim::InternalError& e) {
      EXPECT_TRUE(c.internal);
      EXPECT_THAT(e.what(), HasSubstr(c.thrown));
    } catch (const sim::Fault& e) {
      EXPECT_FALSE(c.internal);
      EXPECT_THAT(e.what(), HasSubstr(c.thrown));
    }
  }
}

}  // namespace
