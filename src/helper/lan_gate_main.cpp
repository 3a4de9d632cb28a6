// vpn-orvane-lan-gate: started by the tunnel helper while a tunnel is up on a system that runs
// systemd-resolved, and stopped with it. The block hands it every query of resolved's that would
// go to an address on the local network; it lets through those that ask for a local name
// (lan_names.hpp) and drops the rest, so that a public name never reaches the network's own
// resolver, whatever search domains its DHCP server hands out. Root only; reads nothing else.
#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <span>

#include "helper/block.hpp"
#include "helper/lan_names.hpp"

namespace {

using orvane::helper::LanGateVerdict;
using orvane::helper::PublicSuffixes;

int on_packet(nfq_q_handle* queue, nfgenmsg*, nfq_data* data, void* context) {
  const auto& suffixes = *static_cast<const PublicSuffixes*>(context);
  const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
  if (header == nullptr) return 0;
  const std::uint32_t id = ntohl(header->packet_id);
  unsigned char* payload = nullptr;
  const int length = nfq_get_payload(data, &payload);
  const auto verdict =
      length > 0 ? orvane::helper::judge_lan_query(std::span<const std::uint8_t>(payload, static_cast<std::size_t>(length)),
                                                   suffixes)
                 : LanGateVerdict::drop;
  return nfq_set_verdict(queue, id, verdict == LanGateVerdict::accept ? NF_ACCEPT : NF_DROP, 0, nullptr);
}

}  // namespace

int main() {
  if (::chdir("/") != 0) return 1;
  const auto suffixes = PublicSuffixes::load();
  nfq_handle* handle = nfq_open();
  if (handle == nullptr) {
    std::fputs("vpn-orvane-lan-gate: cannot open the netfilter queue\n", stderr);
    return 1;
  }
  nfq_q_handle* queue = nfq_create_queue(handle, orvane::helper::kLanGateQueue, on_packet,
                                         const_cast<PublicSuffixes*>(suffixes.get()));
  if (queue == nullptr) {
    std::fputs("vpn-orvane-lan-gate: the queue is taken or cannot be bound\n", stderr);
    nfq_close(handle);
    return 1;
  }
  // A query's IP and UDP headers and its question fit in the first 512 bytes.
  if (nfq_set_mode(queue, NFQNL_COPY_PACKET, 512) < 0) {
    std::fputs("vpn-orvane-lan-gate: cannot ask for the packets' bytes\n", stderr);
    return 1;
  }
  const int fd = nfq_fd(handle);
  alignas(8) char buffer[4096];
  while (true) {
    const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
    if (received > 0) {
      nfq_handle_packet(handle, buffer, static_cast<int>(received));
      continue;
    }
    // ENOBUFS: the kernel dropped what did not fit in the socket's buffer; resolved asks again.
    if (received < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
    break;
  }
  nfq_destroy_queue(queue);
  nfq_close(handle);
  return 1;
}
