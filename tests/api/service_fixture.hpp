#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "support/fake_service.hpp"
#include "support/temp_home.hpp"

namespace orvane::testing {

// A private HOME and a fake service that VPN_API_URL points at.
class ServiceTest : public ::testing::Test {
 protected:
  NoProxyEnv no_proxy_;
  TempHome home_;
  FakeService service_;
  ScopedEnv api_url_{"VPN_API_URL", service_.url()};

  // "METHOD target" of every request the service received.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& request : service_.requests()) out.push_back(request.method + " " + request.target);
    return out;
  }
};

// A port on 127.0.0.1 where nothing listens: bound, then released.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Short time limits for the tests of slow answers.
inline api::http::Options short_limits() {
  api::http::Options options;
  options.limits = {std::chrono::milliseconds(400), std::chrono::milliseconds(400)};
  return options;
}

}  // namespace orvane::testing
