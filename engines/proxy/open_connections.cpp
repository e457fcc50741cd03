/*
 * Adds a session and its grant to its reactor's list, and walks that list to reset what an
 * admission refuses. The returned Place holds an iterator, which std::list keeps valid while other
 * entries come and go. Entries hold sessions weakly, so being listed keeps none alive.
 */
#include "engines/proxy/open_connections.hpp"

namespace tavrin::proxy {

OpenConnections::Place OpenConnections::enter(const std::shared_ptr<Session>& session, Grant grant) {
  if (session->reactor >= lists_.size()) return {};
  std::list<Entry>& list = lists_[session->reactor];
  list.push_back({session, std::move(grant)});
  return Place(&list, std::prev(list.end()));
}

std::optional<OpenConnections::Place> OpenConnections::enterChecked(const std::shared_ptr<Session>& session, Grant grant,
                                                                  const AdmissionSlot& current) {
  const std::uint64_t generation = grant.generation;
  std::optional<Place> place(enter(session, grant));
  const std::shared_ptr<const Admission> now = current.load();
  // The same generation needs no second look at the rules. On a refusal, returning destroys
  // `place`, which takes the entry off the list again.
  if (now->generation != generation && !now->allows(grant)) {
    cutAbortively(*session);
    return std::nullopt;
  }
  return place;
}

std::uint64_t OpenConnections::cutDisallowed(std::size_t reactor, const Admission& admission) {
  std::uint64_t cut = 0;
  for (Entry& entry : lists_[reactor]) {
    auto session = entry.session.lock();
    // A stopped session can still be listed until its Place goes; skipping it keeps it out of the
    // count.
    if (!session || session->stopped() || admission.allows(entry.grant)) continue;
    cutAbortively(*session);
    ++cut;
  }
  return cut;
}

void cutAbortively(Session& session) {
  error_code ignored;
  // Has to come before stop(): a zero linger makes the close send a reset and discard unsent data.
  session.client.socket().set_option(tcp::socket::linger(true, 0), ignored);
  if (session.upstream) session.upstream->socket().set_option(tcp::socket::linger(true, 0), ignored);
  session.stop();
}

}  // namespace tavrin::proxy
