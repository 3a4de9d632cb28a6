// The block's probe (contract/probe.hpp): a datagram to a socket of our own at the probe's
// address, which the block drops, and then one to a socket of our own at 127.0.0.1, which it
// lets through. Only what arrives counts: macOS reports a datagram that pf dropped as sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "contract/probe.hpp"
#include "os/random.hpp"
#include "wg/wg.hpp"

namespace orvane::wg {
namespace {

// Loopback delivers at once; this only bounds the wait when something holds loopback UDP back.
constexpr auto kWait = std::chrono::milliseconds(200);

class UdpSocket {
 public:
  // Non-blocking and closed on exec, set apart from socket(): macOS has no SOCK_CLOEXEC.
  UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    if (fd_ < 0) return;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (::fcntl(fd_, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
      ::close(std::exchange(fd_, -1));
    }
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Bound to `address` on the first port of first..last that is free (port 0: any the system
  // picks); where it was bound, or none.
  std::optional<sockaddr_in> bind_within(const std::string& address, std::uint16_t first, std::uint16_t last) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1) return std::nullopt;
    for (unsigned port = first;; ++port) {
      at.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) break;
      if (port >= last) return std::nullopt;
    }
    socklen_t length = sizeof at;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0) return std::nullopt;
    return at;
  }

  // Whether a datagram holding exactly `token` is waiting; anything else waiting is read away.
  bool received(const std::string& token) {
    std::array<char, 64> buffer{};
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got < 0) return false;
      if (std::string(buffer.data(), static_cast<std::size_t>(got)) == token) return true;
    }
  }

 private:
  int fd_;
};

void send_to(const UdpSocket& sender, const std::string& token, const sockaddr_in& to) {
  // Whatever sendto says is no answer (see above): only arrival is.
  (void)::sendto(sender.fd(), token.data(), token.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
}

}  // namespace

std::optional<bool> probe_block_at(const contract::ProbeTarget& target) {
  UdpSocket probe, control, sender;
  if (!probe.open() || !control.open() || !sender.open()) return std::nullopt;
  // Where the block drops every port of the address, the system picks one.
  const bool whole_address = target.first_port <= 1 && target.last_port == 65535;
  const auto probe_at = whole_address ? probe.bind_within(std::string(target.address), 0, 0)
                                      : probe.bind_within(std::string(target.address), target.first_port,
                                                          target.last_port);
  const auto control_at = control.bind_within("127.0.0.1", 0, 0);
  if (!probe_at || !control_at) return std::nullopt;
  // Each datagram carries a token of this run, so that nothing else sent to these ports counts.
  const auto token = os::random_hex(8);
  if (!token) return std::nullopt;

  // The probe first: loopback keeps their order, so once the control is in, so is the probe
  // unless the block dropped it.
  send_to(sender, "probe " + *token, *probe_at);
  send_to(sender, "control " + *token, *control_at);

  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    if (probe.received("probe " + *token)) return false;
    if (control.received("control " + *token)) return !probe.received("probe " + *token);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::array<pollfd, 2> waiting{{{probe.fd(), POLLIN, 0}, {control.fd(), POLLIN, 0}}};
    (void)::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
  }
}

std::optional<bool> probe_block() { return probe_block_at(contract::kProbe); }

}  // namespace orvane::wg
