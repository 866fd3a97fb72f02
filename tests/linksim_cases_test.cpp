// Every subcommand through the one command-line layer, as a new user tries it: each row
// is one case that once went wrong (an output overwriting an input, an option
// swallowing the next word, a number read in another base, a signal ignored, an exit
// code the events file did not know). Each row runs the real program from a shell, in
// a folder of its own that the test removes, and checks the exit code and the one line
// on stderr the case gives.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "sim/cli/exit_codes.h"
#include "tests/linksim_support.h"

namespace {

using sim::app::ExitCode;
using sim::app::exit_status;

struct Case {
  const char* label;
  const char* script;  // bash; $LINKSIM, $TX, $RX, $DIR (this row's folder)
  ExitCode code;
  const char* err;     // stderr holds this (nullptr: stderr is empty)
  const char* out = "";  // stdout holds this
  bool one_line = true;  // stderr is that one line
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// Files the rows read, written into the row's folder before it runs.
void write_inputs(const std::filesystem::path& dir) {
  auto file = [&dir](const char* name, const std::string& text) { std::ofstream(dir / name) << text; };
  const std::string nodes = fmt::format(
      "[[nodes]]\nname = \"tx\"\nimage = \"{}\"\n\n[[nodes]]\nname = \"rx\"\nimage = \"{}\"\nposition = [10.0, 0.0]\n",
      linksim_support::kTx, linksim_support::kRx);
  file("s.toml", "seconds = 1.0\n\n" + nodes);
  file("ber.toml", "[air]\nber = 9007199254740993\n\n" + nodes);
  file("power.toml", fmt::format("[[nodes]]\nname = \"rx\"\nimage = \"{}\"\npower_on_ms = 1e308\n", linksim_support::kRx));
  file("far.toml", fmt::format("[[nodes]]\nname = \"rx\"\nimage = \"{}\"\nposition = [1.7e308, 0.0]\n", linksim_support::kRx));
  file("dir.toml", fmt::format("[[nodes]]\nname = \"rx\"\nimage = \"{}\"\n", dir.string()));
  file("ls.toml", "seconds = 1.0\n[[nodes]]\nname = \"rx\"\nimage = \"/bin/ls\"\n");
  file("syntax.toml", "seconds = = 1\n");
  file("negative.json",
       "{\"format\": \"linkbench-fuzz-case/1\", \"seed\": 1, \"case\": 0, \"family\": \"bit_errors\", \"detail\": \"x\","
       " \"clean\": true, \"air_seed\": 1, \"bits\": [[0, 1000, -1, 1, 400]]}\n");
  const std::string header =
      "{\"campaign\":{\"cases\":1,\"image\":\"rx.elf\",\"image_id\":\"0\",\"seed\":1,\"shard\":\"1/1\","
      "\"watch_writes\":[]}}\n";
  file("failed-without-findings.jsonl",
       header +
           "{\"case\":0,\"clean\":true,\"detail\":\"x\",\"family\":\"bit_errors\",\"findings\":[],\"passed\":false,"
           "\"reports\":1,\"sim_seconds\":1.0}\n{\"end\":{\"complete\":true,\"ended_by\":null}}\n");
  file("unfinished.jsonl", header +
                               "{\"case\":0,\"clean\":true,\"detail\":\"x\",\"family\":\"bit_errors\",\"findings\":[],"
                               "\"passed\":true,\"reports\":1,\"sim_seconds\":1.0}\n");
  linksim_support::write_faulting_at_reset(dir / "faults-at-reset.elf");
}

const Case kCases[] = {
    // ---- an output is never an input, nor another output ----
    {"scenario_vcd_is_the_image", "$LINKSIM scenario $DIR/s.toml --vcd $RX", ExitCode::Usage,
     "linksim scenario: error: --vcd", "", true},
    {"scenario_events_is_the_scenario", "$LINKSIM scenario $DIR/s.toml --events $DIR/s.toml", ExitCode::Usage,
     "is the scenario file"},
    {"fuzz_out_is_the_image", "$LINKSIM fuzz --rx $RX --cases 4 --out $RX", ExitCode::Usage,
     "linksim fuzz: error: --out"},
    {"fuzz_out_is_a_merge_input", "$LINKSIM fuzz --merge $DIR/unfinished.jsonl --out $DIR/../$(basename $DIR)/unfinished.jsonl",
     ExitCode::Usage, "is the results file"},
    {"two_outputs_on_stdout", "$LINKSIM run --tx $TX --vcd - --events -", ExitCode::Usage,
     "--vcd - and --events - both ask for standard output"},
    // ---- an output is created before the work: one that takes no bytes is refused ----
    {"events_proc_version", "$LINKSIM run --tx $TX --events /proc/version", ExitCode::Usage,
     "linksim run: error: cannot write the events file /proc/version"},
    {"events_dev_full", "$LINKSIM run --tx $TX --events /dev/full", ExitCode::Usage,
     "cannot write the events file /dev/full: No space left on device"},
    // "-" is standard output for every output; the text a person reads goes to stderr.
    {"events_on_stdout", "$LINKSIM run --tx $TX --seconds 0.05 --events - > $DIR/e; rc=$?; head -c 13 $DIR/e; exit $rc",
     ExitCode::Success,
     "verdict: success (exit 0)", "{\"type\":\"run\"", false},
    // ---- numbers: decimal, finite, in range ----
    {"hang_after_nan", "$LINKSIM run --tx $TX --hang-after nan", ExitCode::Usage,
     "linksim run: error: --hang-after: nan is not a finite number"},
    {"seconds_hex", "$LINKSIM run --tx $TX --seconds 0x10", ExitCode::Usage, "--seconds: '0x10' is not a decimal number"},
    {"seed_hex", "$LINKSIM run --tx $TX --seed 0x10", ExitCode::Usage, "--seed: '0x10' is not a whole number"},
    {"seconds_overflow", "$LINKSIM run --tx $TX --seconds 1e400", ExitCode::Usage, "--seconds: 1e400 is not a finite"},
    {"fuzz_negative_cases", "$LINKSIM fuzz --rx $RX --cases -5", ExitCode::Usage,
     "linksim fuzz: error: --cases: '-5' is not a whole number"},
    {"fuzz_zero_cases", "$LINKSIM fuzz --rx $RX --cases 0", ExitCode::Usage, "--cases: 0 is not in 1 to"},
    {"fixture_negative_end", "$LINKSIM fuzz --rx $RX --fixture $DIR/negative.json", ExitCode::Usage,
     "negative.json: bit [0,1000,-1,1,400] is not [sender 0|1, start ps, end ps > start"},
    // ---- an option takes one value; a path is never empty ----
    {"option_swallows_no_word", "$LINKSIM run --tx $TX $RX", ExitCode::Usage,
     "linksim run: error: '" FIRMWARE_DIR "/receiver.elf' is no option and no option's value"},
    {"vcd_empty_path", "$LINKSIM run --tx $TX --vcd ''", ExitCode::Usage, "linksim run: error: --vcd: an empty path"},
    {"unknown_option", "$LINKSIM scenario $DIR/s.toml --frobnicate", ExitCode::Usage,
     "linksim scenario: error: unknown option --frobnicate"},
    // ---- the program and its subcommands name themselves ----
    {"version", "$LINKSIM --version", ExitCode::Success, nullptr, "linksim "},
    {"help_subcommand", "$LINKSIM help scenario", ExitCode::Success, nullptr, "Usage: linksim scenario [OPTIONS] FILE\n"},
    {"unknown_subcommand", "$LINKSIM runn", ExitCode::Usage,
     "linksim: error: no subcommand 'runn' (the subcommands are run, scenario, fuzz"},
    {"no_subcommand", "$LINKSIM", ExitCode::Usage, "linksim: error: a subcommand is needed"},
    // Help names values by what they are; no parser's type strings, no {false}.
    {"help_without_type_strings",
     "for c in run scenario fuzz; do $LINKSIM $c --help; done | grep -E '\\b(FLOAT|UINT|INT)\\b|FINITE|TEXT:|\\{|in \\[' ; "
     "test $? = 1",
     ExitCode::Success, nullptr},
    // ---- a scenario takes the run's options, as overrides of its file ----
    {"scenario_takes_the_run_options",
     "$LINKSIM scenario $DIR/s.toml --seconds 0.3 --seed 5 --no-loop-skip --no-clock-on-read --hang-after 0.5 "
     "--watch-writes --expect 'tx:Come' --fail-on 'tx:never printed' --quiet",
     ExitCode::Success, nullptr, "Summary after 0.300000 s simulated"},
    // ---- values read from a scenario are checked as strictly, with file, line and key ----
    {"scenario_integer_beyond_2_53", "$LINKSIM scenario $DIR/ber.toml", ExitCode::Usage,
     "ber.toml:2: air.ber: 9007199254740992 is outside 0..1"},
    {"scenario_power_on_overflow", "$LINKSIM scenario $DIR/power.toml", ExitCode::Usage,
     "power.toml:4: nodes[0].power_on_ms: 1e+308 ms is not before the run's end"},
    {"scenario_position_far_away", "$LINKSIM scenario $DIR/far.toml", ExitCode::Usage,
     "far.toml:4: nodes[0].position: coordinate 1.7e+308 m is outside"},
    {"scenario_image_is_a_directory", "$LINKSIM scenario $DIR/dir.toml", ExitCode::Usage,
     "is a directory, not a firmware image"},
    {"scenario_image_not_arm", "$LINKSIM scenario $DIR/ls.toml", ExitCode::Usage,
     "ls.toml:4: nodes[0].image: firmware image /bin/ls: "},
    {"scenario_toml_syntax", "$LINKSIM scenario $DIR/syntax.toml", ExitCode::Usage,
     "syntax.toml:1: not valid TOML: "},
    // ---- one ELF check for every subcommand ----
    {"run_truncated_image",
     "head -c $(( $(stat -c %s $RX) - 64 )) $RX > $DIR/cut.elf && $LINKSIM run --rx $DIR/cut.elf", ExitCode::Usage,
     "section header table runs past the end of the file"},
    {"fuzz_truncated_image",
     "head -c $(( $(stat -c %s $RX) - 64 )) $RX > $DIR/cut.elf && $LINKSIM fuzz --rx $DIR/cut.elf --cases 1",
     ExitCode::Usage, "section header table runs past the end of the file"},
    // A fault in the boot is the firmware's under every subcommand.
    {"run_fault_at_reset", "$LINKSIM run --rx $DIR/faults-at-reset.elf --seconds 0.01 --quiet", ExitCode::FirmwareFault,
     "linksim run: fault at 0.000000 s on rx: undefined instruction 0xE7F000F0"},
    {"fuzz_fault_at_reset", "$LINKSIM fuzz --rx $DIR/faults-at-reset.elf --cases 1", ExitCode::FirmwareFault,
     "linksim fuzz: fault while the image boots: "},
    // ---- a merge takes whole shards only, read as strictly as they were written ----
    {"merge_failed_without_findings", "$LINKSIM fuzz --merge $DIR/failed-without-findings.jsonl", ExitCode::Usage,
     "failed-without-findings.jsonl:2: case 0 says passed false with 0 findings"},
    {"merge_unfinished_shard", "$LINKSIM fuzz --merge $DIR/unfinished.jsonl", ExitCode::Usage,
     "shard 1/1 is incomplete (no end line: the shard did not finish)"},
    // ---- a report reads only what a run wrote ----
    {"report_of_a_scenario_file", "$LINKSIM report $DIR/s.toml", ExitCode::Usage,
     "s.toml:1: not an event of an events file"},
    {"report_of_a_cut_file",
     "$LINKSIM run --tx $TX --seconds 0.05 --events $DIR/e.jsonl > /dev/null && head -n 3 $DIR/e.jsonl > $DIR/cut.jsonl && "
     "$LINKSIM report $DIR/cut.jsonl",
     ExitCode::Usage, "cut.jsonl:3: the file ends before the run's \"summary\" event", "", true},
    // ---- the exit code is the one the events say, whatever stdout's reader did ----
    {"events_exit_when_the_reader_goes",
     "$LINKSIM run --tx $TX --rx $RX --seconds 3 --events $DIR/e.jsonl | head -3 > /dev/null; rc=${PIPESTATUS[0]}; "
     "tail -1 $DIR/e.jsonl | grep -o '\"exit\":141,\"verdict\":\"reader gone\"'; exit $rc",
     ExitCode::PipeClosed, nullptr, "\"exit\":141,\"verdict\":\"reader gone\""},
    // An events file that fills during the run (a file size limit here): the verdict line
    // still comes, with the code the process returns.
    {"events_fill_during_the_run",
     "trap '' XFSZ; ulimit -f 4; exec $LINKSIM run --tx $TX --rx $RX --seconds 1 --quiet --events $DIR/e.jsonl",
     ExitCode::OutputFailed, "linksim run: error: could not write the events file", "verdict: output failed (exit 74)"},
    // ---- --strict: met expectations do not end the run before its findings could hold ----
    {"strict_runs_to_its_end", "$LINKSIM run --tx $TX --rx $RX --seconds 1 --strict --expect tx:Finished --quiet",
     ExitCode::Success, nullptr, "Summary after 1.000000 s simulated"},
    // ---- one way to end: a campaign stops after the case under way ----
    {"fuzz_sigint",
     "$LINKSIM fuzz --rx $RX --cases 2000 --out $DIR/r.jsonl & p=$!; "
     "until [ \"$(cat $DIR/r.jsonl 2>/dev/null | wc -l)\" -ge 3 ]; do sleep 0.05; done; kill -INT $p; wait $p; "
     "rc=$?; tail -1 $DIR/r.jsonl; exit $rc",
     ExitCode::Interrupted, "linksim fuzz: SIGINT ended the campaign after ",
     "{\"end\":{\"complete\":false,\"ended_by\":\"SIGINT\"}}", false},
    {"fuzz_sigterm_then_merge",
     "$LINKSIM fuzz --rx $RX --cases 2000 --out $DIR/r.jsonl > /dev/null 2>&1 & p=$!; "
     "until [ \"$(cat $DIR/r.jsonl 2>/dev/null | wc -l)\" -ge 3 ]; do sleep 0.05; done; kill -TERM $p; wait $p; "
     "rc=$?; $LINKSIM fuzz --merge $DIR/r.jsonl; [ $? = 2 ] && exit $rc",
     ExitCode::Terminated, "shard 1/1 is incomplete (ended by SIGTERM): run it again"},
    // A second signal while the first is handled: its own code, at once.
    {"second_signal",
     "$LINKSIM run --tx $TX --rx $RX --seconds 3600 --quiet & p=$!; sleep 0.5; kill -INT $p; kill -TERM $p; wait $p",
     ExitCode::Abandoned, nullptr, "", false},
};

class LinksimCase : public ::testing::TestWithParam<Case> {};

TEST_P(LinksimCase, OneClearLineAndTheDocumentedCode) {
  const Case& c = GetParam();
  const auto dir = std::filesystem::path(SCRATCH_DIR) / fmt::format("cases-{}-{}", c.label, ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  write_inputs(dir);
  const auto out_file = dir / "stdout.txt", err_file = dir / "stderr.txt", script = dir / "case.sh";
  std::ofstream(script) << c.script << '\n';
  const std::string command =
      fmt::format("cd '{}' && LINKSIM='{}' TX='{}' RX='{}' DIR='{}' bash '{}' > '{}' 2> '{}' < /dev/null",
                  dir.string(), LINKSIM_PATH, linksim_support::kTx, linksim_support::kRx, dir.string(),
                  script.string(), out_file.string(), err_file.string());
  const int status = std::system(command.c_str());
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string out = read(out_file), err = read(err_file);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), exit_status(c.code)) << "stderr: " << err << "\nstdout: " << out.substr(0, 2000);
  if (c.err == nullptr) {
    EXPECT_EQ(err, "");
  } else {
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    if (c.one_line) {
      EXPECT_EQ(linksim_support::lines(err), 1) << err;
    }
  }
  EXPECT_NE(out.find(c.out), std::string::npos) << out.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinksimCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
