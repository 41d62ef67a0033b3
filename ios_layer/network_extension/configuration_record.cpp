/*
 * Turns configuration records into JSON and back and checks their bounds. Reading goes from
 * record_from_json to protocol_from_json, with text_member taking the texts; record_to_json and
 * protocol_to_json write the same member names. configuration_out_of_bounds applies the reader's
 * size limits to a record before it is written, and configurations_travel sends records through
 * the frame encoder, the frame decoder and the reader to see that they come back equal. A new
 * field must be added on both sides, or that comparison fails once it holds anything but its
 * default.
 */
#include "ios_layer/network_extension/configuration_record.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

#include "ios_layer/foundation/value_json.h"
#include "ios_layer/network_extension/wire.h"

namespace pelk::ios::ne {
namespace {

// 32 hexadecimal digits and four dashes.
constexpr size_t kIdentifierLength = 36;

std::string text_too_long(std::string_view key);

// A missing member succeeds with an empty text, while null or another kind fails. The limit counts
// bytes, not characters: 1024 pass, 1025 do not.
bool text_member(const Json &j, std::string_view key, std::string &out, std::string *why) {
    auto it = j.find(key);
    if (it == j.end()) {
        out.clear();
        return true;
    }
    if (!it->is_string() || it->get_ref<const std::string &>().size() > kMaxConfigurationText) {
        if (why != nullptr) {
            *why = text_too_long(key);
        }
        return false;
    }
    out = it->get<std::string>();
    return true;
}

std::string text_too_long(std::string_view key) {
    return std::string(key) + " is not a text of at most " + std::to_string(kMaxConfigurationText) +
           " bytes";
}

std::string nested_too_deep() {
    return "providerConfiguration is nested deeper than " +
           std::to_string(kMaxProviderConfigurationNesting) + " levels";
}

std::string larger_than_bound() {
    return "providerConfiguration is larger than " + std::to_string(kMaxProviderConfiguration) +
           " bytes";
}

// The bounds of a provider configuration as JSON text: its size and its
// nesting.
std::optional<std::string> provider_text_out_of_bounds(const std::string &text) {
    if (text.size() > kMaxProviderConfiguration) {
        return larger_than_bound();
    }
    // The callers pass text that dump_json wrote, so a parse that fails is put down to nesting.
    // The size test comes first and keeps longer texts from being parsed.
    if (!parse_json_object(text, nullptr, kMaxProviderConfigurationNesting)) {
        return nested_too_deep();
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> configuration_out_of_bounds(const ConfigurationRecord &r) {
    if (r.localized_description.size() > kMaxConfigurationText) {
        return text_too_long("localizedDescription");
    }
    // Without a protocol the description is the only text to bound.
    if (!r.protocol) {
        return std::nullopt;
    }
    const NETunnelProviderProtocol &p = *r.protocol;
    if (p.server_address.size() > kMaxConfigurationText) {
        return text_too_long("serverAddress");
    }
    if (p.username.size() > kMaxConfigurationText) {
        return text_too_long("username");
    }
    if (p.provider_bundle_identifier.size() > kMaxConfigurationText) {
        return text_too_long("providerBundleIdentifier");
    }
    // Written as the request carries it; a dictionary too deep to be
    // written at all is deeper than the bound.
    const std::optional<std::string> text = value_to_json(Value(p.provider_configuration));
    if (!text) {
        return nested_too_deep();
    }
    // The limit is one above what value_to_json writes, so the real nesting test is left to
    // provider_text_out_of_bounds. The text is parsed only to be written again by dump_json, so
    // that the size is measured on the same form as in protocol_from_json.
    std::optional<Json> j = parse_json_object(*text, nullptr, kMaxJsonDepth + 1);
    if (!j) {
        return nested_too_deep();
    }
    return provider_text_out_of_bounds(dump_json(*j));
}

std::optional<NETunnelProviderProtocol> protocol_from_json(const Json &p, std::string *why) {
    NETunnelProviderProtocol out;
    // text_member writes its own reason, and the one below is used only when *why is still empty.
    // A caller must therefore pass *why empty to be told that the protocol is not an object.
    if (!p.is_object() || !text_member(p, "serverAddress", out.server_address, why) ||
        !text_member(p, "username", out.username, why) ||
        !text_member(p, "providerBundleIdentifier", out.provider_bundle_identifier, why)) {
        if (why != nullptr && why->empty()) {
            *why = "protocol is not an object";
        }
        return std::nullopt;
    }
    out.disconnect_on_sleep = json_bool(p, "disconnectOnSleep").value_or(false);
    // When json_object finds no object, the provider configuration stays empty and the protocol is
    // still accepted.
    if (const Json *config = json_object(p, "providerConfiguration")) {
        // The bounds are checked on the text before a dictionary is built from it.
        if (std::optional<std::string> bound = provider_text_out_of_bounds(dump_json(*config))) {
            if (why != nullptr) {
                *why = std::move(*bound);
            }
            return std::nullopt;
        }
        std::string dict_why;
        std::optional<Dictionary> dict = dictionary_from_json(*config, &dict_why);
        if (!dict) {
            if (why != nullptr) {
                *why = "providerConfiguration: " + dict_why;
            }
            return std::nullopt;
        }
        out.provider_configuration = std::move(*dict);
    }
    return out;
}

Json protocol_to_json(const NETunnelProviderProtocol &p) {
    Json pj = {{"serverAddress", p.server_address},
               {"username", p.username},
               {"providerBundleIdentifier", p.provider_bundle_identifier},
               {"disconnectOnSleep", p.disconnect_on_sleep}};
    // If the dictionary cannot be converted, an empty object takes its place and the caller is not
    // told, which is why the bounds must hold before this call.
    std::optional<Json> config = dictionary_to_json(p.provider_configuration);
    pj["providerConfiguration"] = config ? std::move(*config) : Json::object();
    return pj;
}

Json record_to_json(const ConfigurationRecord &record) {
    Json j = {{"generation", record.generation},
              {"localizedDescription", record.localized_description},
              {"enabled", record.enabled}};
    // An empty identifier is left out, and text_member reads the missing member as empty again. A
    // record without a protocol comes back the same way.
    if (!record.identifier.empty()) {
        j["identifier"] = record.identifier;
    }
    if (record.protocol) {
        j["protocol"] = protocol_to_json(*record.protocol);
    }
    return j;
}

Json configurations_body(const std::vector<ConfigurationRecord> &records) {
    Json list = Json::array();
    for (const ConfigurationRecord &r : records) {
        list.push_back(record_to_json(r));
    }
    // The inner braces hold a pair that starts with a string, which the JSON library takes as an
    // object member, so this is an object and not an array.
    return {{"configurations", std::move(list)}};
}

bool configurations_travel(const std::vector<ConfigurationRecord> &records, std::string *why) {
    auto fail = [&](std::string reason) {
        if (why != nullptr) {
            *why = std::move(reason);
        }
        return false;
    };
    Frame answer;
    answer.type = MessageType::kResult;
    answer.body = configurations_body(records);
    const std::optional<std::vector<uint8_t>> bytes = encode_frame(answer);
    if (!bytes) {
        return fail("the configurations would not fit in one answer of " +
                    std::to_string(kMaxJsonBody) + " bytes");
    }
    Frame back;
    std::string frame_why;
    // The decoder is given what follows the length field, so those leading bytes are skipped.
    if (!decode_frame_content(std::span<const uint8_t>(*bytes).subspan(kLengthFieldSize), back,
                              &frame_why)) {
        return fail("the answer carrying the configuration would be refused: " + frame_why);
    }
    // The counts are compared before the loop, which indexes the list by the positions of records.
    const Json *list = json_array(back.body, "configurations");
    if (list == nullptr || list->size() != records.size()) {
        return fail("the answer carrying the configuration is incomplete");
    }
    for (size_t i = 0; i < records.size(); ++i) {
        std::string record_why;
        const std::optional<ConfigurationRecord> r = record_from_json((*list)[i], &record_why);
        // The defaulted comparison covers all fields. A record the reader refuses, such as one
        // with a negative generation, fails here too.
        if (!r || *r != records[i]) {
            // record_why is empty when the record was read but differs, and then no detail is
            // added.
            return fail("the configuration does not read back the same" +
                        (record_why.empty() ? std::string() : ": " + record_why));
        }
    }
    return true;
}

std::optional<ConfigurationRecord> record_from_json(const Json &j, std::string *why) {
    auto fail = [&](std::string reason) -> std::optional<ConfigurationRecord> {
        if (why != nullptr) {
            *why = std::move(reason);
        }
        return std::nullopt;
    };
    if (!j.is_object()) {
        return fail("configuration is not an object");
    }
    ConfigurationRecord out;
    // text_member has already written the reason, so this returns directly instead of through
    // fail, which would overwrite it.
    if (!text_member(j, "identifier", out.identifier, why)) {
        return std::nullopt;
    }
    // An empty identifier is allowed, since it marks a configuration never saved.
    if (!out.identifier.empty() && !is_configuration_identifier(out.identifier)) {
        return fail("identifier is malformed");
    }
    out.generation = json_integer(j, "generation").value_or(0);
    if (out.generation < 0) {
        return fail("generation is negative");
    }
    if (!text_member(j, "localizedDescription", out.localized_description, why)) {
        return std::nullopt;
    }
    out.enabled = json_bool(j, "enabled").value_or(false);
    // A null protocol counts as absent. Any other value must read as a valid protocol, or the
    // whole record is refused.
    if (auto p = j.find("protocol"); p != j.end() && !p->is_null()) {
        out.protocol = protocol_from_json(*p, why);
        if (!out.protocol) {
            return std::nullopt;
        }
    }
    return out;
}

bool is_configuration_identifier(std::string_view text) {
    if (text.size() != kIdentifierLength) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The dashes of 8-4-4-4-12: the first follows 8 digits, the next stands at 8 + 1 + 4 = 13,
        // then 18 and 23. Lower-case digits are refused in the other places.
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string make_configuration_identifier() {
    uint8_t b[16] = {};
    size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from the bytes it already has.
    while (got < sizeof b) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        got += static_cast<size_t>(n);
    }
    // A random (version 4) identifier.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    // The top two bits become 10, the variant: 0xFF turns into 0xBF, and the fourth group starts
    // with 8, 9, A or B.
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    char out[kIdentifierLength + 1];
    // Sixteen bytes give 32 digits, which with four dashes and the NUL fill the 37 characters of
    // out. The digits must be upper case, or is_configuration_identifier would refuse the result.
    std::snprintf(out, sizeof out,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

}  // namespace pelk::ios::ne
