// The formatter's fuzz entry in the normal suite: the seed formats are the
// ones the formatter tests use, and every corpus file runs whole, cut and
// with bits flipped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fuzz/kit/fuzz_kit.h"
#include "platform/fuzz/safec/format_fuzz.h"

namespace {

constexpr const char *kTarget = "safec_format_fuzzer";

TEST(SafecFormatFuzz, SeedsAreTheFormatsOfTheTests) {
    const std::vector<std::pair<std::string, std::string>> formats = {
        {"int-flags", "%d|%5d|%-5d|%05d|%05.3d|%+d|% d|%.0d"},
        {"int-alt", "%#x %#X %#o %#.3o %#08x"},
        {"int-sizes", "%u %lu %hd %hu %hhd %hhx %lld"},
        {"int-i64", "%I64d %I64X %I32d %Id %Ia"},
        {"star", "[%d|%*d|%-*d|%.*d|%.*s]"},
        {"strings", "%s|%.3s|%-10s|%10s|%c|%-3c"},
        {"wide", "%ls %lc %S %C"},
        {"counted", "%Z"},
        {"pointer", "%p"},
        {"floats", "%e %f %g %E %G %.3f %10.4e %-12.2g %+.0f % .1e"},
        {"long-double", "%Lf %.30Le %LG"},
        {"sizes-64", "%jd %zu %td %qd"},
        {"percent", "100%% of %d"},
    };
    std::vector<pelk::fuzz::Seed> seeds;
    for (const auto &[name, format] : formats) {
        seeds.push_back({name, pelk::fuzz::text_bytes(format)});
    }
    pelk::fuzz::check_seeds(PELK_FUZZ_CORPUS, kTarget, seeds);
}

TEST(SafecFormatFuzz, CorpusMutationsEndCleanly) {
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, kTarget, &pelk::safec_fuzz::format_input);
}

}  // namespace
