/*
 * Turns a call from the page into one of four commands and its answer, and gives the window's
 * start, exit and watch hooks their work. serve finds the name in a fixed table, parses the
 * arguments as a JSON object and hands them to that command's serve function, which checks its own
 * arguments and encodes the result as JSON text or the error's message.
 */
#include "commands/bridge.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "store/state.hpp"
#include "wg/wg.hpp"

namespace orvane::commands {
namespace {

using Json = nlohmann::ordered_json;

// Bytes that are not UTF-8 become U+FFFD instead of throwing, so any text can be answered.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

template <class T>
Answer answer_from(const Result<T>& result, auto&& encode) {
  // A failed command answers with its error's message, a working one with the encoder's JSON text.
  if (!result) return {Outcome::failure, result.error().text()};
  return {Outcome::success, encode(*result)};
}

Answer serve_status(const Context& context, const Json&) { return {Outcome::success, dump(status(context))}; }

Answer serve_servers(const Context& context, const Json&) {
  return answer_from(servers(context), [](const std::vector<api::Server>& list) {
    Json array = Json::array();
    for (const auto& server : list) array.push_back(api::to_json(server));
    return dump(array);
  });
}

Answer serve_connect(const Context& context, const Json& args) {
  const auto server_id = args.find("serverId");
  // A missing key, or a value such as 7, is refused before anything runs.
  if (server_id == args.end() || !server_id->is_string()) {
    return {Outcome::rejected, "connect needs the argument \"serverId\" as a string."};
  }
  const auto connected = connect(context, server_id->get<std::string>());
  if (!connected) return {Outcome::failure, connected.error().text()};
  // Connecting has no value to return, so success is the empty object.
  return {Outcome::success, "{}"};
}

Answer serve_disconnect(const Context& context, const Json&) {
  // The text goes out as a JSON string, in quotes.
  return answer_from(disconnect(context), [](const std::string& text) { return dump(text); });
}

struct Command {
  std::string_view name;
  Answer (*serve)(const Context& context, const Json& args);
};

constexpr std::array<Command, 4> kCommands{{
    {"status", serve_status},
    {"servers", serve_servers},
    {"connect", serve_connect},
    {"disconnect", serve_disconnect},
}};

}  // namespace

Answer serve(const Context& context, std::string_view command, std::string_view args_json) {
  const Command* found = nullptr;
  for (const auto& candidate : kCommands) {
    if (candidate.name == command) found = &candidate;
  }
  if (found == nullptr) {
    // The name passes through the JSON encoder, so quotes and control characters in it arrive
    // escaped.
    return {Outcome::rejected, "There is no command named " + dump(std::string(command)) + "."};
  }
  // With exceptions off, text that is not JSON yields a discarded value, which fails the object
  // check just as an array does.
  const Json args = Json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (!args.is_object()) return {Outcome::rejected, "The arguments of a command must be a JSON object."};
  return found->serve(context, args);
}

void on_start(const Context& context) { ensure_tunnel_down(context); }

void on_exit_request(const Context& context) { ensure_tunnel_down(context); }

std::optional<Notice> connection_notice(const Context& context) {
  // The cheap looks first: this runs every second.
  if (wg::block_in_place(context.tunnel) != wg::TunnelState::present) return std::nullopt;
  // The marker says the block holds; a flushed ruleset (a restart of the firewall service) takes
  // it away without the helper knowing, and then traffic may leave outside the tunnel.
  const bool block_gone = context.tunnel.helper.block_probe && context.tunnel.helper.block_probe() == false;
  // An unset probe never counts the block as gone. Traced: block not gone and tunnel not absent
  // gives none; block not gone and tunnel absent falls through to the dropped notice.
  if (!block_gone && wg::tunnel_present(context.tunnel) != wg::TunnelState::absent) return std::nullopt;
  // A block without its tunnel holds traffic whatever the record says: a switch that failed
  // half-way records the old tunnel as gone, and leaves its block.
  if (block_gone && !store::load(context.data_dir).connected) return std::nullopt;
  // Reached with the block gone only when the record says connected.
  if (block_gone) {
    return Notice{.title = "VPN protection removed",
                  .body = "Something on this computer removed the rules that keep traffic inside the tunnel, so it "
                          "may leave unprotected. Disconnect and connect again to restore them."};
  }
  return Notice{.title = "VPN connection dropped",
                .body = "Traffic outside the tunnel is held until you reconnect or disconnect."};
}

}  // namespace orvane::commands
