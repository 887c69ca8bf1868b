/*
 * Decides whether an armed rule fails an event, scanning rules in arming order. The mask of points
 * must follow every change to the list, since both queries return 0 early on a clear bit. strike()
 * advances and removes rules; standing() changes nothing.
 */
#include "sim/preload/faults.hpp"

namespace kavra::sim {

bool FaultRule::matches(const FaultTarget& t) const {
  if (chip >= 0 && chip != t.chip) return false;
  if (!device.empty() && device != t.device) return false;
  if (request >= 0 && request != t.request) return false;
  if (line < 0) return true;
  // A rule that names a line never matches a target without lines.
  for (std::uint32_t l : t.lines) {
    if (static_cast<int>(l) == line) return true;
  }
  return false;
}

void Faults::arm(FaultRule rule) {
  armed_ |= bit(rule.point);
  rules_.push_back(std::move(rule));
}

void Faults::clear() {
  rules_.clear();
  armed_ = 0;
}

void Faults::recount() {
  armed_ = 0;
  for (const FaultRule& r : rules_) armed_ |= bit(r.point);
}

int Faults::strike(FaultPoint point, const FaultTarget& target) {
  if (!armed(point)) return 0;
  int error = 0;
  bool spent = false;
  for (auto it = rules_.begin(); it != rules_.end();) {
    if (it->point != point || !it->matches(target)) {
      ++it;
      continue;
    }
    const std::uint64_t k = it->seen++;
    // With nth 2 and count 3, k of 2, 3 and 4 strike, and the rule goes once seen reaches 5.
    const bool in_window =
        k >= it->nth && (it->count == FaultRule::kAlways || k - it->nth < it->count);
    // The first nonzero errno wins, yet later matching rules still count the event.
    if (in_window && error == 0) error = it->error;
    if (it->count != FaultRule::kAlways && it->seen >= it->nth + it->count) {
      it = rules_.erase(it);
      spent = true;
    } else {
      ++it;
    }
  }
  // Another rule may share the point, so the mask is rebuilt.
  if (spent) recount();
  return error;
}

int Faults::standing(FaultPoint point, const FaultTarget& target) const {
  if (!armed(point)) return 0;
  for (const FaultRule& r : rules_) {
    // A nonzero nth would need the event count, which is not consulted here.
    if (r.point == point && r.count == FaultRule::kAlways && r.nth == 0 && r.matches(target)) {
      return r.error;
    }
  }
  return 0;
}

}  // namespace kavra::sim
