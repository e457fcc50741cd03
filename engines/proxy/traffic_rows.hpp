// The engine's rows of traffic counts: one per VLESS user name and per SOCKS inbound, kept for the
// engine's life from the name's first appearance. The document the engine was made with gets one
// table; each change that brings new names adds a table for them, so the cells that open
// connections count in never move.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engines/proxy/admission.hpp"
#include "engines/proxy/engine.hpp"
#include "engines/proxy/parts.hpp"

namespace tavrin::proxy {

class TrafficRows {
 public:
  explicit TrafficRows(std::size_t reactors) : reactors_(reactors) {}

  // Gives every SOCKS inbound and VLESS user of freshly assembled parts its row; a name seen
  // before keeps its row. Never on the data path.
  void assign(Parts& parts);

  // The rows of the names `inbounds` and `admission` hold, in the document's order, each name
  // once, summed over the reactors now. Any thread.
  std::vector<UserTraffic> read(const std::vector<InboundPart>& inbounds, const Admission& admission) const;

 private:
  const std::size_t reactors_;
  mutable std::mutex mu_;
  std::deque<engines::TrafficTable> tables_;    // guarded by mu_; never shrinks, so cells stay put
  std::map<std::string, TrafficRow> byName_;  // guarded by mu_
};

}  // namespace tavrin::proxy
