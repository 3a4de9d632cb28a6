// Locations, devices and provisioning.
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "api/http.hpp"
#include "api/records.hpp"

namespace orvane::api {
namespace {

// The token goes into the bearer header. The body is read unless the caller changes request.body.
http::Request bearer_request(std::string method, std::string path, std::string_view token) {
  http::Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.bearer = std::string(token);
  return request;
}

}  // namespace

Result<std::vector<Server>> list_servers(const Service& service, std::string_view token) {
  // A new client per call, so no handle state is shared between requests.
  auto answer = http::client(service).send(bearer_request("GET", "/servers", token));
  if (!answer) return std::unexpected(answer.error());
  // A refusal becomes the service's own message through err_from. Only a missing answer takes the
  // previous line.
  if (!answer->success()) return std::unexpected(http::err_from(std::move(*answer)));
  // A body that was cut off, too large or late is reported like an unreadable one: as the decode
  // error.
  auto servers = answer->body_complete ? records::decode_servers(answer->body) : std::nullopt;
  if (!servers) return std::unexpected(AppError(std::string(http::kDecodeError)));
  return std::move(*servers);
}

Result<std::vector<DeviceItem>> list_devices(const Service& service, std::string_view token) {
  auto listing = bearer_request("GET", "/devices", token);
  // A refused listing's body is never read, because the refusal below yields an empty list anyway.
  listing.body = http::BodyUse::on_success;
  auto answer = http::client(service).send(listing);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->success()) return std::vector<DeviceItem>{};
  auto devices = answer->body_complete ? records::decode_devices(answer->body) : std::nullopt;
  return std::move(devices).value_or(std::vector<DeviceItem>{});
}

void remove_devices(const Service& service, std::string_view token, const std::vector<DeviceItem>& devices) {
  for (const auto& device : devices) {
    // Percent-encoded as one segment, so that an identifier cannot name another endpoint;
    // "", "." and ".." would still do so after URL normalisation and are skipped.
    if (records::is_dot_segment(device.id)) continue;
    // path_segment turns "/" into "%2F", so "a/b" becomes "/devices/a%2Fb", one segment.
    auto removal = bearer_request("DELETE", "/devices/" + records::path_segment(device.id), token);
    // The result is discarded, so skipping the body ends each removal as soon as its final headers
    // arrive.
    removal.body = http::BodyUse::skip;
    (void)http::client(service).send(removal);
  }
}

Result<void> clear_devices(const Service& service, std::string_view token) {
  // Only a missing answer stops here. A refused or unreadable listing comes back empty, and
  // nothing is removed.
  const auto devices = list_devices(service, token);
  if (!devices) return std::unexpected(devices.error());
  remove_devices(service, token, *devices);
  return {};
}

Result<ProvisionResp> provision(const Service& service, std::string_view token, std::string_view public_key,
                                std::string_view server_id) {
  // ordered_json sends the members in exactly this order.
  const nlohmann::ordered_json body = {{"name", "Desktop"}, {"publicKey", public_key}, {"serverId", server_id}};
  auto request = bearer_request("POST", "/devices", token);
  // replace turns invalid UTF-8 in the key or server id into U+FFFD instead of making dump throw.
  request.json = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto answer = http::client(service).send(request);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->success()) return std::unexpected(http::err_from(std::move(*answer)));
  auto provisioned = answer->body_complete ? records::decode_provision(answer->body) : std::nullopt;
  if (!provisioned) return std::unexpected(AppError(std::string(http::kDecodeError)));
  return std::move(*provisioned);
}

// Insertion order is kept, so the page always receives these six keys in this order.
nlohmann::ordered_json to_json(const Server& server) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = server.id;
  out["name"] = server.name;
  out["city"] = server.city;
  out["countryCode"] = server.countryCode;
  out["tier"] = server.tier;
  out["available"] = server.available;
  return out;
}

}  // namespace orvane::api
