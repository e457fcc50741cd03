#include "engines/forward/loopback_services.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>

namespace tavrin::forward::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), use);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use);
    if (wec) break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

using Carried = std::vector<std::shared_ptr<tcp::socket>>;

asio::awaitable<void> socksSession(std::shared_ptr<tcp::socket> carried, std::atomic<int>& connects, Carried& all) {
  tcp::socket& client = *carried;
  std::array<std::uint8_t, 262> buf{};
  // Greeting: version, one method, "no authentication".
  if (auto [ec, n] = co_await asio::async_read(client, asio::buffer(buf.data(), 3), use); ec) co_return;
  std::array<std::uint8_t, 2> choice = {5, 0};
  if (auto [ec, n] = co_await asio::async_write(client, asio::buffer(choice), use); ec) co_return;
  if (auto [ec, n] = co_await asio::async_read(client, asio::buffer(buf.data(), 4), use); ec) co_return;
  std::string host;
  if (buf[3] == 1) {
    if (auto [ec, n] = co_await asio::async_read(client, asio::buffer(buf.data(), 4), use); ec) co_return;
    host = asio::ip::address_v4({buf[0], buf[1], buf[2], buf[3]}).to_string();
  } else if (buf[3] == 3) {
    if (auto [ec, n] = co_await asio::async_read(client, asio::buffer(buf.data(), 1), use); ec) co_return;
    std::size_t length = buf[0];
    if (auto [ec, n] = co_await asio::async_read(client, asio::buffer(buf.data(), length), use); ec) co_return;
    host.assign(buf.begin(), buf.begin() + static_cast<long>(length));
  } else {
    co_return;
  }
  if (auto [ec, n] = co_await asio::async_read(client, asio::buffer(buf.data(), 2), use); ec) co_return;
  int port = buf[0] << 8 | buf[1];

  tcp::socket target(client.get_executor());
  tcp::resolver resolver(client.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), use);
  boost::system::error_code cec = rec;
  if (!rec) std::tie(cec, std::ignore) = co_await asio::async_connect(target, endpoints, use);
  std::array<std::uint8_t, 10> reply = {5, static_cast<std::uint8_t>(cec ? 5 : 0), 0, 1, 0, 0, 0, 0, 0, 0};
  if (auto [ec, n] = co_await asio::async_write(client, asio::buffer(reply), use); ec || cec) co_return;
  ++connects;
  all.push_back(carried);
  using namespace asio::experimental::awaitable_operators;
  co_await (pipe(client, target) && pipe(target, client));
}

asio::awaitable<void> socksAccept(tcp::acceptor acceptor, std::atomic<int>& connects,
                                  const std::atomic<bool>& dropping, Carried& carried) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use);
    if (ec) co_return;
    if (dropping) continue;  // closed as it goes out of scope
    asio::co_spawn(acceptor.get_executor(),
                   socksSession(std::make_shared<tcp::socket>(std::move(socket)), connects, carried), asio::detached);
  }
}

asio::awaitable<void> echoSession(tcp::socket socket) {
  co_await pipe(socket, socket);
}

asio::awaitable<void> echoAccept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echoSession(std::move(socket)), asio::detached);
  }
}

tcp::acceptor listenOn(asio::io_context& io, int port) {
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor;
}

// Runs `work` on the io thread and waits for it.
template <class F>
void onThread(asio::io_context& io, F work) {
  std::promise<void> done;
  asio::post(io, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace

void setTimeouts(tcp::socket& socket) {
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

SocksTestProxy::SocksTestProxy() {
  auto acceptor = listenOn(io_, 0);
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(io_, socksAccept(std::move(acceptor), connects_, dropping_, carried_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

void SocksTestProxy::cut(std::size_t index) {
  onThread(io_, [this, index] {
    boost::system::error_code ignored;
    if (index < carried_.size()) carried_[index]->close(ignored);
  });
}

SocksTestProxy::~SocksTestProxy() {
  io_.stop();
  thread_.join();
}

EchoService::EchoService() {
  acceptor_ = std::make_unique<tcp::acceptor>(listenOn(io_, 0));
  port_ = acceptor_->local_endpoint().port();
  asio::co_spawn(io_, echoAccept(*acceptor_), asio::detached);
  auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
  thread_ = std::thread([this, guard] { io_.run(); });
}

EchoService::~EchoService() {
  io_.stop();
  thread_.join();
}

void EchoService::stop() {
  onThread(io_, [this] { acceptor_->close(); });
}

void EchoService::start() {
  onThread(io_, [this] {
    acceptor_ = std::make_unique<tcp::acceptor>(listenOn(io_, port_));
    asio::co_spawn(io_, echoAccept(*acceptor_), asio::detached);
  });
}

// Whether `fd` became readable within 100 ms.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 100) > 0;
}

ScriptedService::ScriptedService(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 64);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      if (!readable(listener_)) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> hold(mu_);
      sessions_.emplace_back([this, fd] {
        script_(fd, stopping_);
        ::close(fd);
      });
    }
  });
}

ScriptedService::~ScriptedService() {
  stopping_ = true;
  acceptor_.join();
  for (std::thread& session : sessions_) session.join();
  ::close(listener_);
}

void resetConnection(int fd) {
  linger abrupt{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
  ::close(fd);
}

ScriptedService::Script readThenReset(std::size_t count) {
  return [count](int fd, const std::atomic<bool>& stopping) {
    std::array<char, 16384> buffer;
    std::size_t got = 0;
    while (got < count && !stopping) {
      if (!readable(fd)) continue;
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    linger abrupt{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
  };
}

ScriptedService::Script sendForever() {
  return [](int fd, const std::atomic<bool>& stopping) {
    const std::string chunk(65536, 'd');
    while (!stopping) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
    }
  };
}

ScriptedService::Script holdSilently() {
  return [](int fd, const std::atomic<bool>& stopping) {
    std::array<char, 16384> buffer;
    bool ended = false;
    while (!stopping) {
      if (ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (!readable(fd)) continue;
      if (::recv(fd, buffer.data(), buffer.size(), 0) <= 0) ended = true;
    }
  };
}

std::vector<Endings::How> Endings::seen() const {
  std::lock_guard<std::mutex> hold(mu_);
  return seen_;
}

void Endings::note(How how) {
  std::lock_guard<std::mutex> hold(mu_);
  seen_.push_back(how);
}

ScriptedService::Script readUntilTheEnd(Endings& endings) {
  return [&endings](int fd, const std::atomic<bool>& stopping) {
    std::array<char, 16384> buffer;
    while (!stopping) {
      if (!readable(fd)) continue;
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        endings.bytes += static_cast<std::size_t>(n);
        continue;
      }
      endings.note(n == 0 ? Endings::How::end : errno == ECONNRESET ? Endings::How::reset : Endings::How::other);
      return;
    }
  };
}

Endings::How endingOf(tcp::socket& socket) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::array<char, 16384> buffer;
  while (std::chrono::steady_clock::now() < until) {
    if (!readable(socket.native_handle())) continue;
    const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
    if (n > 0) continue;
    return n == 0 ? Endings::How::end : errno == ECONNRESET ? Endings::How::reset : Endings::How::other;
  }
  return Endings::How::other;
}

bool accepts(int port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

std::string roundTrip(int port, const std::string& payload) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return {};
  setTimeouts(socket);
  // Written from a second thread, so a payload larger than the socket buffers cannot deadlock
  // against the echo coming back.
  std::thread writer([&] {
    boost::system::error_code wec;
    asio::write(socket, asio::buffer(payload), wec);
    socket.shutdown(tcp::socket::shutdown_send, wec);
  });
  std::string got;
  std::array<char, 65536> buffer;
  for (;;) {
    std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    got.append(buffer.data(), n);
  }
  writer.join();
  return got;
}

}  // namespace tavrin::forward::test
