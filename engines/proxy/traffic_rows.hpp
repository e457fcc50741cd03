// The engine's rows of traffic counts: one per VLESS user name and per SOCKS inbound, kept for the
// engine's life from the name's first appearance, and each user name's meter beside its row. The document the engine was made with gets one
// table; each change that brings new names adds a table for them, so the cells that open
// connections count in never move.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engines/proxy/admission.hpp"
#include "engines/proxy/engine.hpp"
#include "engines/proxy/parts.hpp"

namespace tavrin::proxy {

class TrafficRows {
 public:
  explicit TrafficRows(std::size_t reactors) : reactors_(reactors) {}

  // Gives every SOCKS inbound and VLESS user of freshly assembled parts its row, and every user
  // its meter, set to the user's bounds; a name seen before keeps its row and its meter's count.
  // Never on the data path.
  void assign(Parts& parts);
  // Sets the bytes of `user`'s current period; false when no user had the name. Any thread.
  bool setPeriodBytes(std::string_view user, std::uint64_t bytes);

  // The rows of the names `inbounds` and `admission` hold, in the document's order, each name
  // once, summed over the reactors now. Any thread.
  std::vector<UserTraffic> read(const std::vector<InboundPart>& inbounds, const Admission& admission) const;

 private:
  const std::size_t reactors_;
  mutable std::mutex mu_;
  std::deque<engines::TrafficTable> tables_;    // guarded by mu_; never shrinks, so cells stay put
  std::map<std::string, TrafficRow> byName_;  // guarded by mu_
  std::deque<UserMeter> meters_;                        // guarded by mu_; never shrinks
  std::map<std::string, UserMeter*, std::less<>> meterOf_;  // guarded by mu_
};

}  // namespace tavrin::proxy
