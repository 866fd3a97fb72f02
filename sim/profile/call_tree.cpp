// Following calls and returns from the core's transfers of control (see call_tree.h).
#include "sim/profile/call_tree.h"

namespace sim::profile {

CallTree::CallTree(const CodeMap& map) : map_(map) { nodes_.push_back(Node{kRootNode, CodeMap::kUnknown, {}, 0, 0, 0}); }

void CallTree::reset() {
  frames_.clear();
  current_ = kRootNode;
  expected_ = kNowhere;
}

std::uint32_t CallTree::child(std::uint32_t parent, std::uint32_t function) {
  const std::uint64_t key = std::uint64_t{parent} << 32 | function;
  auto [it, added] = children_.try_emplace(key, static_cast<std::uint32_t>(nodes_.size()));
  if (added) nodes_.push_back(Node{parent, function, {}, 0, 0, 0});
  return it->second;
}

std::size_t CallTree::context_base() const {
  for (std::size_t i = frames_.size(); i-- > 0;)
    if (frames_[i].exception) return i;
  return 0;
}

void CallTree::push(std::uint32_t function, std::uint32_t returns_to) {
  if (frames_.size() >= kMaxDepth) return;  // deeper than any firmware stack: stay in the frame
  current_ = child(current_, function);
  frames_.push_back({current_, returns_to});
}

bool CallTree::arrive(std::uint32_t address, std::uint32_t size) {
  called_ = false;
  if (address != expected_) transfer(address);
  expected_ = address + size;
  return called_;
}

void CallTree::transfer(std::uint32_t address) {
  const std::uint32_t at = canonical(address);
  const std::size_t base = context_base();
  // A return: to the address a frame of this context returns to.
  for (std::size_t i = frames_.size(); i-- > base;) {
    if (frames_[i].returns_to != at) continue;
    const Frame closed = frames_[i];
    frames_.resize(i);
    current_ = frames_.empty() ? kRootNode : frames_.back().node;
    if (closed.exception) {
      // Back in the interrupted code, which may itself have been transferring here.
      expected_ = closed.resume_expected;
      if (address != expected_) transfer(address);
    }
    return;
  }
  const std::uint32_t function = map_.function_of(at);
  if (map_.is_entry(at)) {
    push(function, expected_ == kNowhere ? kNowhere : canonical(expected_));
    called_ = true;
    return;
  }
  if (nodes_[current_].function == function) return;
  for (std::size_t i = frames_.size(); i-- > base;) {
    if (nodes_[frames_[i].node].function != function || frames_[i].exception) continue;
    frames_.resize(i + 1);
    current_ = frames_.back().node;
    return;
  }
  push(function, kNowhere);
}

void CallTree::irq_entered(std::uint32_t interrupted) {
  // The entry's own cycles go to the context's root; the vector's code is the next node.
  current_ = child(kRootNode, kIrqEntry);
  frames_.push_back({current_, canonical(interrupted), true, expected_});
  expected_ = kNowhere;
}

}  // namespace sim::profile
