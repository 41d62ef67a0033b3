// The good frames and settings the tests build, as seeds.
#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "ios_layer/network_extension/configuration_record.h"
#include "ios_layer/network_extension/fuzz/ne_fuzz_entry.h"
#include "ios_layer/network_extension/tunnel_settings.h"
#include "ios_layer/network_extension/wire.h"

namespace pelk::ios::ne::fuzz {
namespace {

// Encodes one message to its wire bytes. When encode_frame refuses it, the result is an empty
// vector, and the caller gets no other sign.
std::vector<uint8_t> frame(MessageType type, uint32_t id, Json body,
                           std::vector<uint8_t> payload = {}) {
    Frame f;
    f.type = type;
    f.id = id;
    f.body = std::move(body);
    f.payload = std::move(payload);
    return encode_frame(f).value_or(std::vector<uint8_t>());
}

// Settings that route only some networks, shared by the set_settings.bin frame and split.json, so
// a change here alters both seeds.
NEPacketTunnelNetworkSettings sample_settings() {
    NEPacketTunnelNetworkSettings s("198.18.200.1");
    NEIPv4Settings v4({"198.18.100.2"}, {"255.255.255.0"});
    v4.included_routes = {NEIPv4Route("198.19.0.0", "255.255.0.0"),
                          NEIPv4Route("198.18.64.0", "255.255.192.0")};
    s.ipv4_settings = v4;
    NEDNSSettings dns({"198.18.0.53", "198.18.0.54"});
    dns.match_domains = std::vector<std::string>{""};
    dns.search_domains = {"corp.example"};
    s.dns_settings = dns;
    s.mtu = 1400;
    return s;
}

std::vector<uint8_t> bytes(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

std::vector<std::pair<std::string, std::vector<uint8_t>>> frame_seeds() {
    ConfigurationRecord r;
    r.localized_description = "office";
    r.enabled = true;
    r.protocol = NETunnelProviderProtocol{"gw.example", "office", "", {{"k", Value("v")}}, false};
    const std::string id = "0123ABCD-0000-4000-8000-00000000CAFE";
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out = {
        {"hello.bin", frame(MessageType::kHello, 1, Json::object())},
        {"save.bin", frame(MessageType::kSave, 2, {{"configuration", record_to_json(r)}})},
        {"start.bin", frame(MessageType::kStart, 3,
                            {{"identifier", id},
                             {"options", {{"connectionName", "office"}, {"serverPort", "443"}}}})},
        {"send_message.bin",
         frame(MessageType::kSendMessage, 4, {{"identifier", id}, {"wantsReply", true}},
               bytes("{\"action\":\"clickButton\"}"))},
        {"status.bin", frame(MessageType::kStatusChanged, 0, {{"identifier", id}, {"status", 3}})},
        {"error.bin",
         frame(MessageType::kResult, 5,
               {{"error", {{"domain", "NEVPNErrorDomain"}, {"code", 2}, {"description", "x"}}}})},
        {"set_settings.bin",
         frame(MessageType::kSetSettings, 1, {{"settings", settings_to_json(sample_settings())}})},
        {"reply.bin", frame(MessageType::kAppMessageReply, 7, {{"hasData", true}},
                            bytes("{\"log.txt\":\"line\"}"))},
    };
    // Picked by position: out[0] is hello.bin and out[4] is status.bin, so reordering the list
    // above changes this seed. Back to back they make the reader find a second frame behind the
    // first.
    std::vector<uint8_t> two = out[0].second;
    two.insert(two.end(), out[4].second.begin(), out[4].second.end());
    out.emplace_back("two_frames.bin", std::move(two));
    return out;
}

// Three shapes for the validator: some networks routed, everything routed but one network, and an
// object with nothing set after construction.
std::vector<std::pair<std::string, std::vector<uint8_t>>> settings_seeds() {
    NEPacketTunnelNetworkSettings full_tunnel("198.18.200.1");
    NEIPv4Settings v4({"198.18.100.2"}, {"255.255.255.255"});
    v4.included_routes = {NEIPv4Route::default_route()};
    v4.excluded_routes = {NEIPv4Route("198.18.7.0", "255.255.255.0")};
    full_tunnel.ipv4_settings = v4;
    NEDNSSettings dns({"198.18.0.53"});
    dns.domain_name = "corp.example";
    full_tunnel.dns_settings = dns;
    NEPacketTunnelNetworkSettings bare("198.18.200.1");
    return {
        {"split.json", bytes(dump_json(settings_to_json(sample_settings())))},
        {"full_tunnel.json", bytes(dump_json(settings_to_json(full_tunnel)))},
        {"bare.json", bytes(dump_json(settings_to_json(bare)))},
    };
}

namespace {

// A provider configuration nested depth levels.
Json nested(size_t depth) {
    // Starting from a plain number makes depth the count of objects: nested(2) is {"k":{"k":1}}
    // and nested(0) is just 1.
    Json j = 1;
    for (size_t i = 0; i < depth; ++i) {
        j = Json{{"k", std::move(j)}};
    }
    return j;
}

// rest is a copy, so the caller's frames stay as they were. The byte goes in once, ahead of
// everything, however many frames follow.
std::vector<uint8_t> with_reader(uint8_t reader, std::vector<uint8_t> rest) {
    rest.insert(rest.begin(), reader);
    return rest;
}

// An empty id leaves out identifier and generation, the form the save seeds use; the file and
// answer seeds pass an id and get generation 1.
Json record_entry(const std::string &id, Json provider_configuration) {
    Json r = {{"localizedDescription", "office"},
              {"enabled", true},
              {"protocol",
               {{"serverAddress", "198.18.200.1"},
                {"username", "alice"},
                {"providerConfiguration", std::move(provider_configuration)}}}};
    if (!id.empty()) {
        r["identifier"] = id;
        r["generation"] = 1;
    }
    return r;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<uint8_t>>> store_seeds() {
    constexpr uint8_t kSave = 0;
    constexpr uint8_t kFile = 1;
    constexpr uint8_t kAnswer = 2;
    const std::string a = "0123ABCD-0000-4000-8000-00000000000A";
    const std::string b = "0123ABCD-0000-4000-8000-00000000000B";
    std::vector<uint8_t> two_saves =
        frame(MessageType::kSave, 1, {{"configuration", record_entry("", {{"mode", 3}})}});
    const std::vector<uint8_t> second =
        frame(MessageType::kSave, 2, {{"configuration", record_entry("", nested(3))}});
    two_saves.insert(two_saves.end(), second.begin(), second.end());
    // The middle record's 29 objects sit below the file object, the array, the record and its
    // protocol, 33 containers in all. The same record in a save request has no array around it and
    // comes to 32.
    const Json file = {{"version", 1},
                       {"configurations",
                        {record_entry(a, {{"mode", 3}}), record_entry(b, nested(29)),
                         record_entry("0123ABCD-0000-4000-8000-00000000000C", Json::object())}}};
    return {
        {"save_two.bin", with_reader(kSave, two_saves)},
        // Passes the request's depth, one level too deep for the file.
        {"save_nested.bin",
         with_reader(kSave, frame(MessageType::kSave, 1,
                                  {{"configuration", record_entry("", nested(29))}}))},
        {"file_with_nested.bin", with_reader(kFile, bytes(dump_json(file)))},
        {"answer_load_all.bin",
         with_reader(kAnswer, frame(MessageType::kResult, 1,
                                    {{"configurations", {record_entry(a, {{"mode", 3}})}}}))},
    };
}

namespace {

// A frame grown by the service entry: its body is body_text padded with
// spaces to size bytes.
std::vector<uint8_t> grown(MessageType type, size_t size, const std::string &body_text,
                           const std::vector<uint8_t> &rest = {}) {
    // The layout stream_of reads: an odd first byte, the body size in three bytes, the type, then
    // the text length in two, high bytes first. A size of 70000 is written as 1, 17, 112. The text
    // must stay under 65536 bytes to fit its field.
    const uint8_t head[] = {1,
                            static_cast<uint8_t>(size >> 16),
                            static_cast<uint8_t>(size >> 8),
                            static_cast<uint8_t>(size),
                            static_cast<uint8_t>(type),
                            static_cast<uint8_t>(body_text.size() >> 8),
                            static_cast<uint8_t>(body_text.size())};
    // Sized once and filled in place: GCC 12 at -O2 misreads an insert
    // behind a seven-byte vector as a copy out of its bounds.
    std::vector<uint8_t> out(sizeof head + body_text.size() + rest.size());
    // Each copy returns the position after its last byte, where the next one starts. The three
    // lengths add up to the size of out, so nothing is written past its end.
    auto at = std::copy(std::begin(head), std::end(head), out.begin());
    at = std::copy(body_text.begin(), body_text.end(), at);
    std::copy(rest.begin(), rest.end(), at);
    return out;
}

std::vector<uint8_t> stream(std::initializer_list<std::vector<uint8_t>> frames) {
    // A leading zero is even, so stream_of drops it and passes the frames on unchanged.
    std::vector<uint8_t> out = {0};
    for (const std::vector<uint8_t> &f : frames) {
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// The innermost object counts as a level, hence the loop from 1: nested_json(3) is
// {"k":{"k":{"leaf":1}}}.
Json nested_json(size_t levels) {
    Json j = {{"leaf", 1}};
    for (size_t i = 1; i < levels; ++i) {
        j = Json{{"k", std::move(j)}};
    }
    return j;
}

// Puts the provider configuration under three objects (body, configuration, protocol), so a value
// 28 levels deep makes a body 31 deep. No identifier is set.
Json save_body(Json provider_configuration, bool enabled) {
    return {{"configuration",
             {{"localizedDescription", "office"},
              {"enabled", enabled},
              {"protocol",
               {{"serverAddress", "198.18.200.1"},
                {"providerConfiguration", std::move(provider_configuration)}}}}}};
}

}  // namespace

std::vector<std::pair<std::string, std::vector<uint8_t>>> service_seeds() {
    const std::string id = "0123ABCD-0000-4000-8000-00000000CAFE";
    const std::vector<uint8_t> hello = frame(MessageType::kHello, 1, Json::object());
    // Ids need not rise within a stream: save_load_remove.bin sends 3, 2, 4, 5, and owed_answers
    // keeps the order sent.
    const std::vector<uint8_t> load_all = frame(MessageType::kLoadAll, 2, Json::object());
    // Trailing spaces are allowed in JSON, so the padded body keeps its meaning. Two seeds ask for
    // kMaxJsonBody and one byte more, each followed by hello; the last asks for a body of
    // kMaxRequestFrameSize, so the frame header carries the length past that limit.
    const std::string small_save = dump_json(save_body({{"k", "v"}}, true));
    return {
        {"hello_load_all.bin", stream({hello, load_all})},
        {"save_load_remove.bin",
         stream({frame(MessageType::kSave, 3, save_body({{"k", "v"}}, true)), load_all,
                 frame(MessageType::kLoad, 4, {{"identifier", id}}),
                 frame(MessageType::kRemove, 5, {{"identifier", id}})})},
        {"save_deep.bin",
         stream({frame(MessageType::kSave, 6, save_body(nested_json(28), false)),
                 frame(MessageType::kSave, 7, save_body(nested_json(29), false)), load_all})},
        {"start_stop_message.bin",
         stream({frame(MessageType::kStart, 8,
                       {{"identifier", id}, {"options", {{"connectionName", "office"}}}}),
                 frame(MessageType::kStop, 9, {{"identifier", id}}),
                 frame(MessageType::kSendMessage, 10, {{"identifier", id}, {"wantsReply", true}},
                       bytes("{\"action\":\"clickButton\"}"))})},
        {"body_too_deep.bin",
         stream({frame(MessageType::kSave, 11, {{"configuration", nested_json(31)}}), hello})},
        {"not_a_request.bin",
         stream({hello, frame(MessageType::kSetSettings, 12, Json::object())})},
        // Inputs at the size bounds, grown from a few bytes.
        {"save_body_at_bound.bin", grown(MessageType::kSave, kMaxJsonBody, small_save, hello)},
        {"save_body_past_bound.bin",
         grown(MessageType::kSave, kMaxJsonBody + 1, small_save, hello)},
        {"frame_past_bound.bin", grown(MessageType::kSendMessage, kMaxRequestFrameSize, "{}")},
    };
}

}  // namespace pelk::ios::ne::fuzz
