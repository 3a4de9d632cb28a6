/*
 * Tests render_tunnel_config, which turns a private key and the service's api::Wg settings into
 * the eleven-line tunnel text or an error. Each accepted case is compared with the shared fixture
 * text, so the client's rendering and the fixture must agree line for line. Each refusal carries a
 * one-line reason that names the line number and key.
 */
#include "commands/tunnel_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/tunnel_fixture.hpp"

namespace orvane::commands {
namespace {

using testing::kTunnelKeyA;

// The fixture's settings as the service sends them.
api::Wg settings() {
  const text::TunnelSettings s = testing::tunnel_settings();
  // Keepalive is the integer 25 because the first test needs the rendering to equal the unchanged
  // fixture text.
  return {s.address, s.dns, api::Peer{s.public_key, s.preshared_key, s.allowed_ips, 25, s.endpoint}};
}

TEST(TunnelConfig, TheSharedElevenLinesWithValuesAsReceived) {
  EXPECT_EQ(render_tunnel_config(kTunnelKeyA, settings()), testing::tunnel_config());
  // An empty DNS list leaves the resolver alone; the line stays.
  api::Wg no_dns = settings();
  no_dns.dns = "";
  EXPECT_EQ(render_tunnel_config(kTunnelKeyA, no_dns), testing::tunnel_config(&text::TunnelSettings::dns, ""));
}

TEST(TunnelConfig, KeepaliveInDecimalUpToWhatWireGuardTakes) {
  api::Wg wg = settings();
  for (const std::uint32_t seconds : {0u, 65535u}) {
    wg.peer.persistentKeepalive = seconds;
    EXPECT_EQ(render_tunnel_config(kTunnelKeyA, wg),
              testing::tunnel_config(&text::TunnelSettings::keepalive, std::to_string(seconds)));
  }
  // One past the limit, a middle value and the largest uint32 are all refused with the same
  // line-11 reason rather than rendered.
  for (const std::uint32_t seconds : {65536u, 70000u, 4294967295u}) {
    wg.peer.persistentKeepalive = seconds;
    const auto rendered = render_tunnel_config(kTunnelKeyA, wg);
    ASSERT_FALSE(rendered) << seconds;
    EXPECT_EQ(rendered.error().text(), "The service sent invalid tunnel settings: line 11 (PersistentKeepalive) is "
                                       "not a number of seconds up to 65535.");
  }
}

// Whatever the tunnel helper would refuse ends the connect here, before the prompt: its own check.
TEST(TunnelConfig, WhatTheHelperWouldRefuseIsRefusedWithItsReason) {
  using Field = std::string* (*)(api::Wg&);
  // Every injection below goes into every service string field in turn, so each field is checked
  // on its own.
  const Field fields[] = {
      [](api::Wg& w) { return &w.address; },
      [](api::Wg& w) { return &w.dns; },
      [](api::Wg& w) { return &w.peer.serverPublicKey; },
      [](api::Wg& w) { return &w.peer.presharedKey; },
      [](api::Wg& w) { return &w.peer.endpoint; },
      [](api::Wg& w) { return &w.peer.allowedIps; },
  };
  // Each sample breaks the one-value-per-line form in its own way: a line feed adding a key, a
  // carriage return, an embedded NUL (hence the explicit length of 10), DEL, a leading tab,
  // non-ASCII bytes and shell text.
  const std::string injections[] = {"10.0.0.1\nPostUp = touch /tmp/owned", "10.0.0.1\r", std::string("10.0.0.1\0y", 10),
                                    "10.0.0.1\x7f", "\t10.0.0.1", "10.0.0.1, ünï", "$(id)"};
  for (std::size_t f = 0; f < std::size(fields); ++f) {
    for (const auto& injection : injections) {
      api::Wg bad = settings();
      *fields[f](bad) = injection;
      const auto rendered = render_tunnel_config(kTunnelKeyA, bad);
      ASSERT_FALSE(rendered) << "field " << f << ": " << injection;
      EXPECT_TRUE(rendered.error().text().starts_with("The service sent invalid tunnel settings: line "))
          << rendered.error().text();
      // The reason itself must stay on one line, whatever bytes the value held.
      EXPECT_EQ(rendered.error().text().find('\n'), std::string::npos);
    }
  }
  EXPECT_EQ(render_tunnel_config("", settings()).error().text(),
            "The service sent invalid tunnel settings: line 2 (PrivateKey) is not a WireGuard key.");
  api::Wg no_psk = settings();
  no_psk.peer.presharedKey = "";
  EXPECT_EQ(render_tunnel_config(kTunnelKeyA, no_psk).error().text(),
            "The service sent invalid tunnel settings: line 8 (PresharedKey) is not a WireGuard key.");
}

}  // namespace
}  // namespace orvane::commands
