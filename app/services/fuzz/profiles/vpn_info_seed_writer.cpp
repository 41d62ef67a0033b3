// Writes the seed corpus of the "vpnInfo" reader: the stored values the
// tests build, as keyed archives.
//   app_vpn_info_seed_writer app/services/fuzz/profiles/corpus/app_vpn_info_fuzzer
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/services/connection_configuration.h"
#include "ios_layer/foundation/keyed_archive.h"

namespace {

using pelk::app::ConnectionConfiguration;
using pelk::ios::Array;
using pelk::ios::Data;
using pelk::ios::Dictionary;
using pelk::ios::Value;

Value profile(const std::string &name, const std::string &server, uint64_t mode,
              const std::string &password) {
    ConnectionConfiguration c;
    c.setConnectionName(name);
    c.setConnectionType(std::string("SSL"));
    c.setUserName(std::string("alice"));
    c.setPassword(password);
    c.setServerAddress(server);
    c.setServerPort(std::string("443"));
    c.setTransferMode(mode);
    return Value(ConnectionConfiguration::transConfigToDictionary(c));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::string hex64(64, 'A');
    const std::vector<std::pair<std::string, Value>> seeds = {
        {"two_profiles.bplist", Value(Array{profile("office", "198.18.0.1", 0, hex64),
                                            profile("lab", "vpn.example", 2, "")})},
        {"one_profile.bplist", Value(Array{profile("office", "198.18.0.1", 1, "")})},
        {"empty_list.bplist", Value(Array{})},
        {"mixed_entries.bplist",
         Value(Array{Value("junk"), profile("a", "198.18.0.2", 0, hex64),
                     Value(Dictionary{{"connectionName", Value(int64_t{7})},
                                      {"autoReconnect", Value(true)}}),
                     Value(Data{1, 2, 3}), profile("a", "198.18.0.3", 3, "")})},
        {"not_a_list.bplist", profile("office", "198.18.0.1", 0, "")},
    };
    for (const auto &[name, value] : seeds) {
        std::string error;
        const std::optional<Data> archive = pelk::ios::keyed_archive(value, &error);
        if (!archive) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
            return 1;
        }
        std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(archive->data()),
                  static_cast<std::streamsize>(archive->size()));
        if (!out) {
            return 1;
        }
    }
    return 0;
}
