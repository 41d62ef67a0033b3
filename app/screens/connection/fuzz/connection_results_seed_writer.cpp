// Writes the seed corpus of the connection forms' result reader: the
// records the extension writes and the suites script, as keyed archives.
//   app_connection_results_seed_writer
//   app/screens/connection/fuzz/corpus/app_connection_results_fuzzer
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ios_layer/foundation/keyed_archive.h"

namespace {

using pelk::ios::Data;
using pelk::ios::Dictionary;
using pelk::ios::Value;

Value record(const std::string &type, const std::string &result, std::optional<Value> content) {
    Dictionary d{{"source", Value("appex")}, {"type", Value(type)}, {"result", Value(result)}};
    if (content) {
        d["content"] = *content;
    }
    return Value(d);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::vector<std::pair<std::string, Value>> seeds = {
        {"auth_success_alarm.bplist",
         record("auth", "131072",
                Value(Dictionary{{"PwAlarmNotice", Value("1")}, {"PwAlarmTime", Value("7")}}))},
        {"auth_first_login.bplist", record("auth", "196614", Value(Dictionary{}))},
        {"cnem_tunnel_up.bplist", record("cnem", "458752", Value("3"))},
        {"cnem_failure.bplist", record("cnem", "458753", std::nullopt)},
        {"modify_password.bplist", record("modifyPassword", "262152", std::nullopt)},
        {"first_connect_cert.bplist",
         record("firstConnect", "65537",
                Value(Dictionary{{"CertRefused", Value("certificate has expired")}}))},
        {"link_sel_failure.bplist", record("linkSel", "65541", std::nullopt)},
        {"no_result.bplist",
         Value(Dictionary{{"source", Value("appex")}, {"type", Value("auth")}})},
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
