// The block's renderings for settings given on the command line, for the tunnel laboratory and
// the load benchmark; never run outside a network namespace of a test's own.
//
//   vpn-orvane-block-rules [--pf] [--bench N] --endpoint ADDRESS:PORT [--mark N] [--dns ADDRESS]...
//                          [--carried NETWORK]... [--address NETWORK]... [--tunnel NAME]
//
// Prints nft_rules (or pf_rules with --pf). --bench N loads the block N times through `nft -f -`
// and N times through libnftables, and prints the median time of each.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "contract/tunnel_check.hpp"
#include "helper/block.hpp"
#include "helper/nft.hpp"
#include "os/process.hpp"

namespace {

using namespace orvane;

std::optional<contract::IpNetwork> network(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  const auto family = contract::address_family(address);
  if (family == contract::Family::none) return std::nullopt;
  unsigned prefix = family == contract::Family::v6 ? 128 : 32;
  if (slash != std::string_view::npos) prefix = static_cast<unsigned>(std::stoul(std::string(text.substr(slash + 1))));
  return contract::IpNetwork{address, prefix, family};
}

// Takes the vector by value and sorts that copy. For an even count it takes the upper of the two
// middle times, so times of 1, 2, 3 and 4 ms give 3. No times give 0.
double median_ms(std::vector<double> times) {
  std::ranges::sort(times);
  return times.empty() ? 0 : times[times.size() / 2];
}

// Every malformed command line ends here, and main returns this status of 2 as its own.
int usage() {
  std::cerr << "usage: vpn-orvane-block-rules [--pf] [--bench N] --endpoint ADDRESS:PORT [--mark N] [--dns ADDRESS]... "
               "[--carried NETWORK]... [--address NETWORK]... [--tunnel NAME]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  helper::BlockSettings settings;
  bool pf = false;
  int bench = 0;
  // Every option except --pf takes the next argument as its value. The check below stops with the
  // usage line before argv is read past its end.
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--pf") {
      pf = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (option == "--endpoint") {
      // The port is split off at the last colon so that an IPv6 address keeps its own colons.
      // "[2001:db8::1]:51820" gives "[2001:db8::1]" and 51820, and the brackets are then cut off
      // both ends.
      const std::size_t colon = value.rfind(':');
      if (colon == std::string::npos) return usage();
      std::string address = value.substr(0, colon);
      if (address.starts_with('[')) address = address.substr(1, address.size() - 2);
      // The family comes from the bare address, so a host name gets Family::none and is refused
      // after all the options are read.
      settings.endpoint = {address, static_cast<std::uint16_t>(std::stoul(value.substr(colon + 1))),
                           contract::address_family(address)};
    } else if (option == "--mark") {
      // Base 0 lets the mark be written in hex, as in 0xca6c, or in decimal.
      settings.mark = static_cast<std::uint32_t>(std::stoul(value, nullptr, 0));
    } else if (option == "--dns") {
      settings.dns.push_back(value);
    } else if (option == "--carried" || option == "--address") {
      const auto parsed = network(value);
      if (!parsed) return usage();
      (option == "--carried" ? settings.carried : settings.tunnel_networks).push_back(*parsed);
    } else if (option == "--tunnel") {
      settings.tunnel_interface = value;
    } else if (option == "--bench") {
      // atoi gives 0 for text that is no number, and a count of zero or less prints the rules
      // instead of running the benchmark.
      bench = std::atoi(value.c_str());
    } else {
      return usage();
    }
  }
  if (settings.endpoint.family == contract::Family::none) return usage();
  if (bench <= 0) {
    std::cout << (pf ? helper::pf_rules(settings) : helper::nft_rules(settings));
    return 0;
  }

  // The rules are rendered once, so each timing covers only the load. The script begins by adding
  // and deleting the table, so each load replaces the one before it.
  const std::string rules = helper::nft_rules(settings);
  std::vector<double> program_times;
  std::vector<double> library_times;
  // Each round times nft fed through a pipe first and libnftables second. The two loaders take
  // turns, so neither one's times come only from runs after the other's.
  for (int round = 0; round < bench; ++round) {
    auto start = std::chrono::steady_clock::now();
    const auto ran = os::run({.program = "nft", .args = {"-f", "-"}, .path = "/usr/sbin:/usr/bin:/sbin:/bin",
                              .input = os::Input::piped},
                             rules);
    // A failed load in either loader ends the run with status 1 and prints no timings.
    if (!ran || !ran->success()) {
      std::cerr << "nft -f failed\n";
      return 1;
    }
    // A duration<double, std::milli> keeps fractions of a millisecond, which the printout shows to
    // two places.
    program_times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    start = std::chrono::steady_clock::now();
    if (const auto loaded = helper::run_nft(rules); !loaded) {
      std::cerr << loaded.error().text() << "\n";
      return 1;
    }
    library_times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("block load, median of %d: nft -f - %.2f ms, libnftables %.2f ms\n", bench, median_ms(program_times),
              median_ms(library_times));
  return 0;
}
