// vpn-orvane-lan-gate: started by the tunnel helper while a tunnel is up on a system that runs
// systemd-resolved, and stopped with it. The block hands it every query of resolved's that would
// go to an address on the local network; it lets through those that ask for a local name
// (lan_names.hpp) and drops the rest, answering each with REFUSED in the server's name, so that
// a public name never reaches the network's own resolver, whatever search domains its DHCP server
// hands out, and resolved does not wait for it. Started by root only; reads nothing else.
#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "helper/block.hpp"
#include "helper/lan_names.hpp"

namespace {

using orvane::helper::LanGateVerdict;
using orvane::helper::PublicSuffixes;

struct Gate {
  std::shared_ptr<const PublicSuffixes> suffixes;
  int raw4 = -1;  // raw sockets that write whole IP packets: the refusals
  int raw6 = -1;
};

// The answer REFUSED to a dropped query, handed to the stack as from the server, so that resolved
// hears at once that this server has nothing for the name.
void refuse(const Gate& gate, std::span<const std::uint8_t> query) {
  const auto answer = orvane::helper::refusal_for(query);
  if (!answer) return;
  if ((query[0] >> 4) == 4 && gate.raw4 >= 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, answer->data() + 16, 4);
    (void)::sendto(gate.raw4, answer->data(), answer->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } else if ((query[0] >> 4) == 6 && gate.raw6 >= 0) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    std::memcpy(&to.sin6_addr, answer->data() + 24, 16);
    (void)::sendto(gate.raw6, answer->data(), answer->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

int on_packet(nfq_q_handle* queue, nfgenmsg*, nfq_data* data, void* context) {
  const auto& gate = *static_cast<const Gate*>(context);
  const auto& suffixes = *gate.suffixes;
  const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
  if (header == nullptr) return 0;
  const std::uint32_t id = ntohl(header->packet_id);
  unsigned char* payload = nullptr;
  const int length = nfq_get_payload(data, &payload);
  const std::span<const std::uint8_t> packet(payload, length > 0 ? static_cast<std::size_t>(length) : 0);
  const auto verdict = length > 0 ? orvane::helper::judge_lan_query(packet, suffixes) : LanGateVerdict::drop;
  const int given = nfq_set_verdict(queue, id, verdict == LanGateVerdict::accept ? NF_ACCEPT : NF_DROP, 0, nullptr);
  if (verdict == LanGateVerdict::drop && length > 0) refuse(gate, packet);
  return given;
}

// What it reads comes from every program's lookups: once the queue and the raw sockets are open,
// it keeps only the capability that giving verdicts needs (the kernel checks CAP_NET_ADMIN on
// every message) and runs as nobody.
bool drop_privileges() {
  passwd entry{};
  passwd* nobody = nullptr;
  char buffer[4096];
  if (::getpwnam_r("nobody", &entry, buffer, sizeof buffer, &nobody) != 0 || nobody == nullptr) return false;
  if (cap_setgroups(nobody->pw_gid, 0, nullptr) != 0 || cap_setuid(nobody->pw_uid) != 0) return false;
  cap_t kept = cap_from_text("cap_net_admin=ep");
  if (kept == nullptr) return false;
  const bool set = cap_set_proc(kept) == 0;
  cap_free(kept);
  return set && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::getuid() == nobody->pw_uid;
}

}  // namespace

int main() {
  if (::chdir("/") != 0) return 1;
  Gate gate{.suffixes = PublicSuffixes::load(),
            .raw4 = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW),
            .raw6 = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)};
  nfq_handle* handle = nfq_open();
  if (handle == nullptr) {
    std::fputs("vpn-orvane-lan-gate: cannot open the netfilter queue\n", stderr);
    return 1;
  }
  nfq_q_handle* queue = nfq_create_queue(handle, orvane::helper::kLanGateQueue, on_packet, &gate);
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
  if (!drop_privileges()) {
    std::fputs("vpn-orvane-lan-gate: cannot give up root\n", stderr);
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
