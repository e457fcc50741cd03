// The engine's relaying connections, each with what let it in, so that a change of users or rules
// can cut those it no longer allows. One list per reactor, used on that reactor's thread alone:
// the data path takes no lock.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "engines/proxy/admission.hpp"
#include "engines/proxy/net/session.hpp"

namespace tavrin::proxy {

class OpenConnections {
  struct Entry {
    std::weak_ptr<Session> session;
    Grant grant;
  };

 public:
  explicit OpenConnections(std::size_t reactors) : lists_(reactors) {}

  // A connection's place in its reactor's list; it leaves on destruction, on the same thread.
  class Place {
   public:
    Place() = default;
    Place(std::list<Entry>* list, std::list<Entry>::iterator entry) : list_(list), entry_(entry) {}
    Place(Place&& other) noexcept : list_(std::exchange(other.list_, nullptr)), entry_(other.entry_) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (list_ != nullptr) list_->erase(entry_);
    }

   private:
    std::list<Entry>* list_ = nullptr;
    std::list<Entry>::iterator entry_;
  };

  // On the session's reactor. A connection on no reactor of the engine is not followed.
  Place enter(const std::shared_ptr<Session>& session, Grant grant);
  // Lists the connection, then holds it to the admission now in force, which a change may have
  // swapped in before it was listed (the change's look over the lists missed it): nothing, and
  // the connection cut, when that one no longer allows it.
  std::optional<Place> enterChecked(const std::shared_ptr<Session>& session, Grant grant, const AdmissionSlot& current);

  // On reactor `reactor`'s thread: cuts, abortively, every connection `admission` no longer
  // allows, and says how many.
  std::uint64_t cutDisallowed(std::size_t reactor, const Admission& admission);

 private:
  std::vector<std::list<Entry>> lists_;
};

// Resets both sides rather than ending them in order: the connection was refused, not finished.
void cutAbortively(Session& session);

}  // namespace tavrin::proxy
