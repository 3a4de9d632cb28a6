// vpn-orvane-probe: the window client's own start-up with the page probe watching the window.
#include "app/page_probe.hpp"
#include "app/run.hpp"

int main() {
  orvane::testing::PageProbe probe;
  return orvane::app::run(&probe, orvane::testing::PageProbe::notice_watch());
}
