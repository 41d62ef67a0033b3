// libFuzzer target over the reader of an HTTP answer (url_data.h), read as
// the connection goes on and at its end; seeds in corpus/app_http_answer_fuzzer/.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/services/url_data.h"

namespace {
constexpr size_t kFuzzMaxBody = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (const bool at_end : {false, true}) {
        const pelk::app::HttpAnswer a =
            pelk::app::parseHttpAnswer(std::span<const uint8_t>(data, size), at_end, kFuzzMaxBody);
        if (a.state == pelk::app::HttpAnswer::State::kDone &&
            (a.body.size() > kFuzzMaxBody || a.body.size() > size)) {
            std::abort();
        }
    }
    return 0;
}
