#pragma once
// A campaign's coverage of the receiver's own decisions: every conditional instruction of
// IRQ_Handler and RECEIVER (with what the compiler folded into them) and, for each way it
// can go, the families whose cases took it. A way no family took is listed at the end, so
// a campaign shows at a glance which of the receiver's paths the hostile air never reached.
#include <map>
#include <string>
#include <vector>

#include "sim/fuzz/families.h"
#include "sim/profile/coverage_counts.h"

namespace sim::fuzz {

inline const std::vector<std::string> kReceiverFunctions{"IRQ_Handler", "RECEIVER"};

// Throws profile::CoverageError for an image without a line table.
std::string render_branch_coverage(const std::string& image_path,
                                   const std::map<Family, profile::ExecutionCounts>& by_family,
                                   const std::vector<std::string>& functions = kReceiverFunctions);

// All families' counts added.
profile::ExecutionCounts all_families(const std::map<Family, profile::ExecutionCounts>& by_family);

}  // namespace sim::fuzz
