// vpn-orvane: the window client.
#include "app/run.hpp"

int main() { return orvane::app::run(); }
