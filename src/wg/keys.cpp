/*
 * Makes a WireGuard key pair with the wg tool. genkey prints a private key, which is then written
 * to pubkey's standard input to derive the public key. Each output is trimmed and must have the
 * printed key form before it is used. Any failure returns an AppError and no keys.
 */
#include "text/utf8.hpp"
#include "text/wireguard_key.hpp"
#include "wg/internal.hpp"
#include "wg/wg.hpp"

namespace orvane::wg {
namespace {

// An argument list as the error texts show it: ["genkey"].
std::string quoted_list(const std::vector<std::string>& args) {
  std::string list = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) list += ", ";
    list += '"' + args[i] + '"';
  }
  return list + "]";
}

}  // namespace

Result<KeyPair> gen_keys(const TunnelControl& control) {
  ensure_bundled_exec(control);

  os::Command genkey = command(control);
  genkey.args = {"genkey"};
  auto generated = os::run(genkey);
  if (!generated) return std::unexpected(generated.error());
  // A run that started but exited unsuccessfully reports wg's own standard error, trimmed.
  if (!generated->success()) {
    return std::unexpected(AppError("wg " + quoted_list(genkey.args) +
                                    " failed: " + text::lossy_trimmed(generated->err)));
  }
  std::string private_key = text::lossy_trimmed(generated->out);
  // A second line here would become a line of root's tunnel configuration.
  if (!text::is_wireguard_key(private_key)) {
    return std::unexpected(AppError("wg genkey did not print a WireGuard key."));
  }

  os::Command pubkey = command(control);
  pubkey.args = {"pubkey"};
  // The private key travels on standard input, never as an argument. pubkey's errors go to this
  // process's standard error, so its failure message below carries no wg text.
  pubkey.input = os::Input::piped;
  pubkey.error = os::Stream::inherited;
  auto child = os::Child::spawn(pubkey);
  if (!child) return std::unexpected(child.error());
  if (!child->has_stdin()) return std::unexpected(AppError("wg pubkey: no stdin"));
  if (auto written = child->write_stdin(private_key); !written) return std::unexpected(written.error());
  auto derived = child->wait_with_output();
  if (!derived) return std::unexpected(derived.error());
  if (!derived->success()) return std::unexpected(AppError("wg pubkey failed"));

  std::string public_key = text::lossy_trimmed(derived->out);
  if (!text::is_wireguard_key(public_key)) return std::unexpected(AppError("wg pubkey did not print a WireGuard key."));
  return KeyPair{std::move(private_key), std::move(public_key)};
}

}  // namespace orvane::wg
