#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "wg/wg.hpp"

namespace orvane::wg {

std::optional<bool> probe_block() {
  // The helper's block drops exactly this destination (src/helper/block.hpp); it is on loopback,
  // where no one listens on the discard port, so a datagram that gets through goes nowhere.
  // FD_CLOEXEC apart from socket(): macOS has no SOCK_CLOEXEC.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "127.86.80.78", &to.sin_addr);
  const char byte = 0;
  const ssize_t sent = ::sendto(fd, &byte, 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  const int error_number = errno;
  ::close(fd);
  if (sent == 1) return false;
  if (error_number == EPERM) return true;
  return std::nullopt;
}

}  // namespace orvane::wg
