// A system VPN configuration as the service stores it and as it travels
// between the app and the service: identifier, generation, description,
// enabled flag and protocol. Records that arrive are checked field by field
// with bounded sizes before the service keeps them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/network_extension/json_body.h"
#include "ios_layer/network_extension/tunnel_provider_protocol.h"

namespace pelk::ios::ne {

// Texts a person types or a profile carries; far above any real one.
constexpr size_t kMaxConfigurationText = 1024;
// The provider configuration as JSON text.
constexpr size_t kMaxProviderConfiguration = 64 * 1024;
// Levels of JSON nesting of the provider configuration, its own object
// counted: the load-all answer and the file carry it four levels below
// their own object (the list, the record, the protocol), and no body nests
// deeper than kMaxJsonNesting.
constexpr size_t kMaxProviderConfigurationNesting = kMaxJsonNesting - 4;

struct ConfigurationRecord {
    // Empty for a configuration never saved. Otherwise 36 characters:
    // upper-case hexadecimal in groups of 8-4-4-4-12.
    std::string identifier;
    // Counts the saves of this configuration; a save of an older generation
    // is refused as stale.
    int64_t generation = 0;
    std::string localized_description;
    bool enabled = false;
    std::optional<NETunnelProviderProtocol> protocol;

    friend bool operator==(const ConfigurationRecord &, const ConfigurationRecord &) = default;
};

Json record_to_json(const ConfigurationRecord &record);

// The load-all answer's body: {"configurations": [record, ...]}. The file of
// the configurations holds the records at the same depth.
Json configurations_body(const std::vector<ConfigurationRecord> &records);

// True when records, as the load-all answer carries them, pass the frame
// reader the app reads answers with and read back as the same records:
// what the service stores and answers is then readable again, at its next
// start as in the app. Otherwise false with the reason in *why.
bool configurations_travel(const std::vector<ConfigurationRecord> &records, std::string *why);
// nullopt, with the first fault in *why, for a record out of bounds.
std::optional<ConfigurationRecord> record_from_json(const Json &j, std::string *why);

// Why record cannot be stored as it is, naming the bound it passes: a text
// longer than kMaxConfigurationText, a provider configuration nested deeper
// than kMaxProviderConfigurationNesting or larger than
// kMaxProviderConfiguration as JSON text. nullopt when it fits. The service
// refuses the same records, read from the save request.
std::optional<std::string> configuration_out_of_bounds(const ConfigurationRecord &record);

// The protocol as JSON; its provider configuration must be within bounds
// (see configuration_out_of_bounds), as every stored one is.
Json protocol_to_json(const NETunnelProviderProtocol &protocol);
std::optional<NETunnelProviderProtocol> protocol_from_json(const Json &j, std::string *why);

bool is_configuration_identifier(std::string_view text);
// A new random identifier.
std::string make_configuration_identifier();

}  // namespace pelk::ios::ne
