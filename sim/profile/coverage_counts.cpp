// Adding and storing execution counts (see coverage_counts.h).
#include "sim/profile/coverage_counts.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace sim::profile {

// Sums execution counts slot by slot and carries them through JSON. add() lets an object without
// an image_id adopt the other's, and checks the identity before it touches a count, so a refused
// add changes nothing. to_json() drops the slots that did not run, and from_json() leaves them at
// zero.
void ExecutionCounts::add(const ExecutionCounts& other) {
  if (image_id.empty()) image_id = other.image_id;
  if (other.image_id != image_id)
    throw CoverageError(fmt::format("coverage of image {} cannot be added to coverage of image {}", other.image_id, image_id));
  for (std::uint32_t s = 0; s < kCodeSlots; ++s) {
    executed[s] += other.executed[s];
    passed[s] += other.passed[s];
    failed[s] += other.failed[s];
  }
}

nlohmann::json ExecutionCounts::to_json() const {
  nlohmann::json slots = nlohmann::json::array();
  for (std::uint32_t s = 0; s < kCodeSlots; ++s)
    if (executed[s]) slots.push_back({s, executed[s], passed[s], failed[s]});
  return {{"image_id", image_id}, {"slots", std::move(slots)}};
}

ExecutionCounts ExecutionCounts::from_json(const nlohmann::json& j) {
  ExecutionCounts c;
  try {
    c.image_id = j.at("image_id").get<std::string>();
    for (const auto& row : j.at("slots")) {
      const auto s = row.at(0).get<std::uint32_t>();
      // Checked before s indexes the vectors; this CoverageError passes the catch below, which
      // takes JSON exceptions.
      if (s >= kCodeSlots) throw CoverageError(fmt::format("coverage slot {} lies outside the code memories", s));
      c.executed[s] = row.at(1).get<std::uint64_t>();
      c.passed[s] = row.at(2).get<std::uint64_t>();
      c.failed[s] = row.at(3).get<std::uint64_t>();
    }
  } catch (const nlohmann::json::exception& e) {
    // A missing key, a short row or a value of the wrong type ends up here.
    throw CoverageError(fmt::format("malformed coverage record: {}", e.what()));
  }
  return c;
}

}  // namespace sim::profile
