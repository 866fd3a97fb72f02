#pragma once
// `--html FILE.html`: one self-contained page of the run that opens offline: the verdict
// and each expectation, failing ones and `attention:` lines first, the map of the air, a
// timeline of every node (PHY states, frames, receptions, collisions, interrupt
// handlers, console lines, SPI transactions, diagnostics) that zooms from the whole run
// down to one frame's bits, and each node's console beside it with the line under the
// cursor marked. The events go into the page as they come (memory stays flat); the
// page's script (sim/view/page/page.js, with page.css, built into linksim) draws it all
// with plain SVG.
#include <iosfwd>
#include <string>

#include "sim/view/event_reader.h"
#include "sim/view/output_file.h"

namespace sim::view {

// The page's script and style sheet, as built in (page_assets.cpp, made from
// sim/view/page/ at build time).
extern const char* const kPageScript;
extern const char* const kPageStyle;

class PageWriter final : public EventReader {
 public:
  // Creates the file ("-": std_out); throws OutputError naming it. `title` heads the page (the scenario
  // file or the command).
  PageWriter(const std::string& path, std::ostream& std_out, const std::string& title);
  void event(const Json& e) override;
  void finish() override;

 private:
  OutputFile file_;
  bool first_ = true;
  Json run_, summary_;
};

}  // namespace sim::view
