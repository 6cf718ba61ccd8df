/*
 * Turns the configuration entry into validated settings and derives the HTTP options from them.
 * Parsing fills in only the endpoints, the public key and the running version; the other fields
 * keep their defaults until the program sets them, and the HTTP options reflect the fields as they
 * are at the time of the call.
 */
#include "updater/update_settings.h"

namespace korvanta::updater {

HttpOptions UpdateSettings::http_options() const {
  HttpOptions options;
  options.user_agent = HttpClient::user_agent();
  options.extra_ca_file = extra_ca_file;
  options.connect_timeout = connect_timeout;
  options.stall_timeout = stall_timeout;
  options.proxies = proxies;
  return options;
}

// All or nothing: the first missing field, wrong type or bad endpoint fails the whole entry. An
// empty endpoint array passes here and is refused only when a check runs.
Result<UpdateSettings> UpdateSettings::from_config(const nlohmann::json& entry, const SemVer& current) {
  if (!entry.is_object()) {
    return make_error(std::string("invalid type: ") + entry.type_name() + ", expected the updater settings object");
  }
  auto endpoints = entry.find("endpoints");
  if (endpoints == entry.end()) return make_error("missing field `endpoints`");
  if (!endpoints->is_array()) {
    return make_error(std::string("invalid type: ") + endpoints->type_name() +
                      ", expected an array of URLs for `endpoints`");
  }
  auto pubkey = entry.find("pubkey");
  if (pubkey == entry.end()) return make_error("missing field `pubkey`");
  if (!pubkey->is_string()) {
    return make_error(std::string("invalid type: ") + pubkey->type_name() + ", expected a string for `pubkey`");
  }

  UpdateSettings settings;
  settings.pubkey = pubkey->get<std::string>();
  settings.current_version = current;
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) {
      return make_error(std::string("invalid type: ") + endpoint.type_name() + ", expected a URL string in `endpoints`");
    }
    auto url = Url::parse(endpoint.get<std::string>());
    if (!url) return url.error();
    // Tests the parsed scheme, not the configured text's prefix.
    if (url->scheme() != "https") {
      return make_error("The configured updater endpoint must use a secure protocol like `https`.");
    }
    settings.endpoints.push_back(std::move(*url));
  }
  return settings;
}

}  // namespace korvanta::updater
