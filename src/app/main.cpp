// vpn-orvane: the window client.
#include "lib/run.hpp"

int main() { return orvane::lib::run(); }
