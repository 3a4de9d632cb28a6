/*
 * Talks to systemd-resolved's Manager over the system bus with sd-bus, on Linux only. One bus
 * connection is opened at first use and kept for the object's life. Each setter builds a method
 * call, takes the link's index as its first argument and sends it through finish_call, which turns
 * any negative sd-bus code into an AppError. On macOS the factory returns null instead.
 */
#include "helper/resolved_bus.hpp"

#ifdef __APPLE__

namespace orvane::helper {

// No bus object on macOS; the limit is unused.
std::shared_ptr<ResolvedBus> system_resolved_bus(std::chrono::milliseconds) { return nullptr; }

}  // namespace orvane::helper

#else

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace orvane::helper {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kObject = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// The system bus's fixed socket: sd_bus_open_system would take DBUS_SYSTEM_BUS_ADDRESS from the
// environment, which the helper never reads.
constexpr const char* kSystemBus = "unix:path=/run/dbus/system_bus_socket";

std::unexpected<AppError> bus_failure(std::string_view what, const sd_bus_error& error, int code) {
  // Prefers the bus's own error message; otherwise it uses strerror of the code's magnitude, since
  // sd-bus returns negated errno values.
  const std::string reason = error.message ? error.message : std::strerror(code < 0 ? -code : code);
  return std::unexpected(AppError("Couldn't " + std::string(what) + " through systemd-resolved: " + reason));
}

// Owns one sd_bus_error and frees it on scope exit. Copying is deleted, so it is freed exactly
// once.
class Error {
 public:
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { sd_bus_error_free(&error_); }
  sd_bus_error* get() { return &error_; }
  const sd_bus_error& operator*() const { return error_; }

 private:
  sd_bus_error error_{};  // SD_BUS_ERROR_NULL, without its C compound literal
};

// Owns one message reference, filled through out() and dropped on scope exit.
class Message {
 public:
  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() { sd_bus_message_unref(message_); }
  sd_bus_message** out() { return &message_; }
  sd_bus_message* get() const { return message_; }

 private:
  sd_bus_message* message_ = nullptr;
};

class SystemResolvedBus final : public ResolvedBus {
 public:
  explicit SystemResolvedBus(std::chrono::milliseconds limit) : limit_(limit) {}
  SystemResolvedBus(const SystemResolvedBus&) = delete;
  SystemResolvedBus& operator=(const SystemResolvedBus&) = delete;
  // Flushes queued output before closing; bus_ may still be null if connect never succeeded.
  ~SystemResolvedBus() override { sd_bus_flush_close_unref(bus_); }

  // Asks the bus daemon whether anything owns resolved's name. A failed connection, call or read
  // all count as absent.
  bool present() override {
    if (!connect()) return false;
    Error error;
    Message reply;
    int has = 0;
    return sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", error.get(), reply.out(), "s", kService) >= 0 &&
           sd_bus_message_read(reply.get(), "b", &has) >= 0 && has != 0;
  }

  Result<int> link_index(const std::string& name) override {
    // No bus is involved: if_nametoindex returns 0 for a name that has no interface.
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) return std::unexpected(AppError("Couldn't find the network interface " + name + "."));
    return static_cast<int>(index);
  }

  Result<std::vector<LinkDomain>> domains() override {
    const char* what = "read the other links' domains";
    if (auto connected = connect(); !connected) return std::unexpected(connected.error());
    Error error;
    Message reply;
    int r = sd_bus_get_property(bus_, kService, kObject, kManager, "Domains", error.get(), reply.out(), "a(isb)");
    if (r < 0) return bus_failure(what, *error, r);
    std::vector<LinkDomain> listed;
    if ((r = sd_bus_message_enter_container(reply.get(), 'a', "(isb)")) < 0) return bus_failure(what, *error, r);
    int ifindex = 0;
    const char* domain = nullptr;
    int routing_only = 0;
    // A read returns a positive value for each element, 0 at the array's end and a negative value
    // on error. A null domain string is kept as an empty one.
    while ((r = sd_bus_message_read(reply.get(), "(isb)", &ifindex, &domain, &routing_only)) > 0) {
      listed.push_back({ifindex, domain ? domain : "", routing_only != 0});
    }
    if (r < 0) return bus_failure(what, *error, r);
    return listed;
  }

  Result<void> set_link_dns(int ifindex, const std::vector<std::string>& servers) override {
    const char* what = "set the tunnel's DNS servers";
    if (auto connected = connect(); !connected) return connected;
    Message call;
    // Once r goes negative, every later step is skipped and finish_call reports that code.
    int r = start_call("SetLinkDNS", ifindex, call);
    if (r >= 0) r = sd_bus_message_open_container(call.get(), 'a', "(iay)");
    for (const auto& server : servers) {
      std::array<unsigned char, 16> bytes{};
      const int family = server.find(':') == std::string::npos ? AF_INET : AF_INET6;
      if (::inet_pton(family, server.c_str(), bytes.data()) != 1) {
        return std::unexpected(AppError("Couldn't set the tunnel's DNS: " + server + " is not an IP address."));
      }
      if (r >= 0) r = sd_bus_message_open_container(call.get(), 'r', "iay");
      if (r >= 0) r = sd_bus_message_append(call.get(), "i", family);
      if (r >= 0) r = sd_bus_message_append_array(call.get(), 'y', bytes.data(), family == AF_INET ? 4 : 16);
      if (r >= 0) r = sd_bus_message_close_container(call.get());
    }
    if (r >= 0) r = sd_bus_message_close_container(call.get());
    return finish_call(what, call, r);
  }

  Result<void> set_link_domains(int ifindex, const std::vector<LinkDomain>& domains) override {
    if (auto connected = connect(); !connected) return connected;
    Message call;
    int r = start_call("SetLinkDomains", ifindex, call);
    if (r >= 0) r = sd_bus_message_open_container(call.get(), 'a', "(sb)");
    for (const auto& domain : domains) {
      // Only the method's ifindex is sent; each domain's own ifindex is not.
      if (r >= 0) r = sd_bus_message_append(call.get(), "(sb)", domain.domain.c_str(), domain.routing_only ? 1 : 0);
    }
    if (r >= 0) r = sd_bus_message_close_container(call.get());
    return finish_call("set the tunnel's DNS domains", call, r);
  }

  Result<void> set_link_default_route(int ifindex, bool enabled) override {
    if (auto connected = connect(); !connected) return connected;
    Message call;
    int r = start_call("SetLinkDefaultRoute", ifindex, call);
    if (r >= 0) r = sd_bus_message_append(call.get(), "b", enabled ? 1 : 0);
    return finish_call("make the tunnel resolved's default route", call, r);
  }

  Result<void> revert_link(int ifindex) override {
    if (auto connected = connect(); !connected) return connected;
    Message call;
    const int r = start_call("RevertLink", ifindex, call);
    return finish_call("revert the tunnel's DNS settings", call, r);
  }

 private:
  // Connects lazily, to the fixed socket, as a bus client. On any failure the half-built bus is
  // released and bus_ stays null, so the next call tries again.
  Result<void> connect() {
    if (bus_) return {};
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, kSystemBus);
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    // sd-bus takes microseconds: a 30000 ms limit becomes 30,000,000.
    if (r >= 0) r = sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(limit_.count()) * 1000);
    if (r < 0) {
      sd_bus_flush_close_unref(bus);
      return std::unexpected(
          AppError(std::string("Couldn't reach systemd-resolved on the system bus: ") + std::strerror(-r)));
    }
    bus_ = bus;
    return {};
  }

  // Connected before: every call but present() goes through here.
  int start_call(const char* member, int ifindex, Message& call) {
    // The link's index goes first, as each of these Manager methods expects.
    const int r = sd_bus_message_new_method_call(bus_, call.out(), kService, kObject, kManager, member);
    return r < 0 ? r : sd_bus_message_append(call.get(), "i", ifindex);
  }

  Result<void> finish_call(const char* what, Message& call, int r) {
    Error error;
    if (r >= 0) {
      Message reply;
      // A timeout of 0 uses the bus's default, which connect set to limit_.
      r = sd_bus_call(bus_, call.get(), 0, error.get(), reply.out());
    }
    // When the build step failed, the bus error is empty, so the reason comes from strerror.
    if (r < 0) return bus_failure(what, *error, r);
    return {};
  }

  std::chrono::milliseconds limit_;
  sd_bus* bus_ = nullptr;
};

}  // namespace

std::shared_ptr<ResolvedBus> system_resolved_bus(std::chrono::milliseconds limit) {
  // The bus is not touched here; the first method call connects it.
  return std::make_shared<SystemResolvedBus>(limit);
}

}  // namespace orvane::helper

#endif
