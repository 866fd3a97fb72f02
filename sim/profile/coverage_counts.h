#pragma once
// What ran of one image: how often each instruction executed, and for each conditional
// one how often its condition passed and failed, by the code slot of its address (flash at
// its own address, code_map.h). Counts of boards, cases or shards that ran the same image
// add up; of another image they are refused. Written to and read from JSON for a fault
// campaign's shards (the merge adds them).
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sim/profile/code_map.h"

namespace sim::profile {

class CoverageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ExecutionCounts {
  std::string image_id;  // Image::identity()
  std::vector<std::uint64_t> executed = std::vector<std::uint64_t>(kCodeSlots);
  std::vector<std::uint64_t> passed = std::vector<std::uint64_t>(kCodeSlots);
  std::vector<std::uint64_t> failed = std::vector<std::uint64_t>(kCodeSlots);

  // Throws CoverageError for counts of another image.
  void add(const ExecutionCounts& other);
  bool operator==(const ExecutionCounts&) const = default;

  // {"image_id": ..., "slots": [[slot, executed, passed, failed], ...]} for the slots that ran.
  nlohmann::json to_json() const;
  static ExecutionCounts from_json(const nlohmann::json& j);  // throws CoverageError
};

}  // namespace sim::profile
