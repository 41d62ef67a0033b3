/*
 * Drives the frame reader and the settings validator with raw bytes and reports whether their
 * results agree with themselves. Frame input is cut once whole and once in small pieces; the two
 * lists must match before each frame is encoded and cut again on its own. Settings input is
 * validated, written out as JSON and validated again. The first disagreement ends a frame check.
 */
#include "ios_layer/network_extension/fuzz/ne_fuzz_entry.h"

#include "ios_layer/network_extension/settings_validator.h"
#include "ios_layer/network_extension/wire.h"

namespace pelk::ios::ne::fuzz {
namespace {

struct Cut {
    std::vector<Frame> frames;
    bool malformed = false;
};

// piece must be above zero or at never advances, which is why an empty input is cut with a piece
// of 1.
Cut cut(const uint8_t *data, size_t size, size_t piece) {
    Cut out;
    FrameReader reader;
    for (size_t at = 0; at < size && !out.malformed; at += piece) {
        reader.append(data + at, std::min(piece, size - at));
        // One append may complete several frames, so the reader is drained before more bytes go
        // in.
        for (;;) {
            Frame f;
            const FrameReader::Status st = reader.next(f);
            if (st == FrameReader::Status::kFrame) {
                out.frames.push_back(std::move(f));
                continue;
            }
            out.malformed = st == FrameReader::Status::kMalformed;
            break;
        }
    }
    return out;
}

bool same(const Frame &a, const Frame &b) {
    return a.type == b.type && a.id == b.id && a.body == b.body && a.payload == b.payload;
}

}  // namespace

FrameOutcome frame_input(const uint8_t *data, size_t size) {
    FrameOutcome outcome;
    const Cut whole = cut(data, size, size == 0 ? 1 : size);
    outcome.frames = whole.frames.size();
    outcome.malformed = whole.malformed;
    // Pieces of a size unrelated to any field's.
    const Cut pieces = cut(data, size, 7);
    // Equal counts are settled first, since the loop below indexes both lists with the same i.
    if (pieces.malformed != whole.malformed || pieces.frames.size() != whole.frames.size()) {
        outcome.consistent = false;
        return outcome;
    }
    for (size_t i = 0; i < whole.frames.size(); ++i) {
        if (!same(whole.frames[i], pieces.frames[i])) {
            outcome.consistent = false;
            return outcome;
        }
        const std::optional<std::vector<uint8_t>> again = encode_frame(whole.frames[i]);
        if (!again) {
            outcome.consistent = false;
            return outcome;
        }
        const Cut back = cut(again->data(), again->size(), again->size());
        if (back.malformed || back.frames.size() != 1 || !same(back.frames[0], whole.frames[i])) {
            outcome.consistent = false;
            return outcome;
        }
    }
    return outcome;
}

SettingsOutcome settings_input(const uint8_t *data, size_t size) {
    SettingsOutcome outcome;
    std::string why;
    const std::optional<ValidatedSettings> s = validate_tunnel_settings_text(
        std::string_view(reinterpret_cast<const char *>(data), size), &why);
    // Refused text keeps round_trip true: only accepted settings can fail it.
    if (!s) {
        return outcome;
    }
    outcome.accepted = true;
    const std::optional<ValidatedSettings> again =
        validate_tunnel_settings(validated_settings_to_json(*s), &why);
    outcome.round_trip = again && *again == *s;
    return outcome;
}

}  // namespace pelk::ios::ne::fuzz
