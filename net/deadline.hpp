// A time limit on whatever an I/O object (a socket, a resolver) is waiting for: when it runs out
// before disarm, the object's pending operations are cancelled. Cheaper per connection than
// racing the operation against a timer in a parallel group. The object and the deadline must be
// used from one strand, and the object must outlive the deadline.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace tavrin::net {

template <class IoObject>
class Deadline {
 public:
  Deadline(IoObject& object, std::chrono::steady_clock::time_point at)
      : timer_(object.get_executor(), at), state_(std::make_shared<State>()) {
    // The handler may run after disarm (when the timer had already fired); the shared state
    // tells it to leave the object alone then.
    timer_.async_wait([&object, state = state_](const boost::system::error_code& ec) {
      if (ec || state->disarmed) return;
      state->expired = true;
      boost::system::error_code ignored;
      if constexpr (requires { object.cancel(ignored); }) {
        object.cancel(ignored);  // a socket
      } else {
        object.cancel();  // a resolver, whose cancel does not fail
      }
    });
  }
  ~Deadline() { disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Stops the clock; true when the time had run out (and the object's operations were cancelled).
  bool disarm() {
    state_->disarmed = true;
    timer_.cancel();
    return state_->expired;
  }

 private:
  struct State {
    bool disarmed = false;
    bool expired = false;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::net
