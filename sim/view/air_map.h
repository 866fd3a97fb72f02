#pragma once
// `--map FILE.svg`: the nodes of a run at their places on the air, with their names,
// roles and channels, and each transmitter-to-receiver link as an arrow coloured by the
// link's margin over the receiver's sensitivity, labelled with its distance in metres and
// its margin; a link whose carrier is lost in the noise is crossed out, one between
// different channels dashed. Read from the run's first event (names, places) and its
// summary (roles, channels, the figures of each link), so it is drawn once the run is over.
#include <iosfwd>
#include <optional>
#include <string>

#include "sim/view/event_reader.h"
#include "sim/view/output_file.h"

namespace sim::view {

// The map as an SVG document (also placed inside the page).
std::string air_map_svg(const Json& run, const Json& summary);

// The colour of a link with this margin (dB) over the sensitivity; lost: below the noise.
std::string margin_colour(double margin_db, bool lost);

class MapWriter final : public EventReader {
 public:
  // Creates the file ("-": std_out); throws OutputError naming it.
  MapWriter(const std::string& path, std::ostream& std_out);
  void event(const Json& e) override;
  void finish() override;

 private:
  OutputFile file_;
  Json run_, summary_;
};

}  // namespace sim::view
