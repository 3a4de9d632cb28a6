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
#include "store/data_dir.hpp"
#include "support/data_dir.hpp"
#include "support/fake_service.hpp"
#include "support/temp_home.hpp"

namespace orvane::testing {

// A private data folder and a fake service that the client's settings point at.
class ServiceTest : public ::testing::Test {
 protected:
  TempHome home_;
  FakeService service_;
  api::Service api_{.base = service_.url()};

  // The data folder, held as a changing command holds it.
  store::DataDir held_dir() const { return held_data_dir(home_.data_dir()); }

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

// The same service with short time limits, for the tests of slow answers.
inline api::Service with_short_limits(api::Service service) {
  service.limits = {std::chrono::milliseconds(400), std::chrono::milliseconds(400)};
  return service;
}

}  // namespace orvane::testing
