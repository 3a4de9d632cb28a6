/*
 * Tests render_tunnel_config, which takes a private key and the api::Wg settings from the service
 * and writes the configuration text. Each value goes unchanged into a fixed "Key = value" line
 * under [Interface] or [Peer]. A control character in any service field makes the call fail with
 * one fixed message instead.
 */
#include "lib/tunnel_config.hpp"

#include <gtest/gtest.h>

namespace orvane::lib {
namespace {

// Base settings that each test copies before changing one field, so each check differs from the
// full render by that field alone.
api::Wg settings() {
  return {"10.64.0.2/32", "10.64.0.1",
          api::Peer{"server-public=", "preshared=", "0.0.0.0/0, ::/0", 25, "vpn.example:51820"}};
}

TEST(TunnelConfig, ElevenLinesWithValuesAsReceived) {
  EXPECT_EQ(render_tunnel_config("private=", settings()),
            "[Interface]\n"
            "PrivateKey = private=\n"
            "Address = 10.64.0.2/32\n"
            "DNS = 10.64.0.1\n"
            "\n"
            "[Peer]\n"
            "PublicKey = server-public=\n"
            "PresharedKey = preshared=\n"
            "Endpoint = vpn.example:51820\n"
            "AllowedIPs = 0.0.0.0/0, ::/0\n"
            "PersistentKeepalive = 25\n");
}

TEST(TunnelConfig, EmptyValuesAndExtremeKeepalive) {
  api::Wg empty = settings();
  empty.peer.presharedKey = "";
  empty.peer.persistentKeepalive = 0;
  // An empty private key and an empty preshared key still get their lines, with nothing after "=
  // ".
  const auto zero = render_tunnel_config("", empty);
  ASSERT_TRUE(zero);
  EXPECT_NE(zero->find("PrivateKey = \n"), std::string::npos);
  EXPECT_NE(zero->find("\nPresharedKey = \n"), std::string::npos);
  EXPECT_TRUE(zero->ends_with("\nPersistentKeepalive = 0\n"));

  // 4294967295 is the largest 32-bit unsigned value; it must print in full, not wrap or turn
  // negative.
  empty.peer.persistentKeepalive = 4294967295u;
  EXPECT_TRUE(render_tunnel_config("k", empty)->ends_with("\nPersistentKeepalive = 4294967295\n"));

  // Spaces, tabs-free punctuation and non-ASCII text pass unchanged.
  api::Wg odd = settings();
  odd.dns = " 1.1.1.1 , ünï ";
  EXPECT_NE(render_tunnel_config("k", odd)->find("\nDNS =  1.1.1.1 , ünï \n"), std::string::npos);
}

TEST(TunnelConfig, ControlCharactersInServiceValuesAreRefused) {
  using Field = std::string* (*)(api::Wg&);
  // Each entry returns a pointer into the copy it is given, so the loop below can overwrite one
  // field at a time.
  const Field fields[] = {
      [](api::Wg& w) { return &w.address; },
      [](api::Wg& w) { return &w.dns; },
      [](api::Wg& w) { return &w.peer.serverPublicKey; },
      [](api::Wg& w) { return &w.peer.presharedKey; },
      [](api::Wg& w) { return &w.peer.endpoint; },
      [](api::Wg& w) { return &w.peer.allowedIps; },
  };
  // A line break, a carriage return, an embedded NUL (the length 3 keeps it in the string), DEL
  // and a leading tab; each must be refused on its own.
  const std::string injections[] = {"x\nPostUp = touch /tmp/owned", "x\r", std::string("x\0y", 3), "x\x7f", "\tx"};
  for (std::size_t f = 0; f < std::size(fields); ++f) {
    for (const auto& injection : injections) {
      api::Wg bad = settings();
      *fields[f](bad) = injection;
      const auto rendered = render_tunnel_config("k", bad);
      // The field index in the message tells which accessor let a value through.
      ASSERT_FALSE(rendered) << "field " << f;
      EXPECT_EQ(rendered.error().text(), "The service sent invalid tunnel settings.");
    }
  }
}

}  // namespace
}  // namespace orvane::lib
