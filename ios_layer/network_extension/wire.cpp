/*
 * Builds and parses the length-prefixed frames of a byte stream, and carries errors inside their
 * JSON bodies. Outgoing, encode_frame() dumps the body and puts it and the payload behind the head
 * made by encode_frame_head(). Incoming, FrameReader collects bytes through append(), and next()
 * checks the length, waits for the whole frame and has decode_content() judge what is inside. That
 * verdict decides whether the reader moves past the frame or stops for good. Both directions hold
 * to the same body size limits.
 */
#include "ios_layer/network_extension/wire.h"

#include <string_view>

#include "platform/bytes/byte_io.h"

namespace pelk::ios::ne {
namespace {

// The smallest body is "{}".
constexpr size_t kMinJsonBody = 2;
// Keeps a text of the service's own making short in a reply.
constexpr size_t kMaxErrorText = 1024;

}  // namespace

// Also serves as the list of valid types: is_known_message_type() rests on it, so a type added to
// the enum without a case here is refused on receipt as unknown. There is no default, which lets
// compilers warn of a missing case.
const char *message_type_name(MessageType type) {
    switch (type) {
        case MessageType::kHello:
            return "hello";
        case MessageType::kLoadAll:
            return "load-all";
        case MessageType::kLoad:
            return "load";
        case MessageType::kSave:
            return "save";
        case MessageType::kRemove:
            return "remove";
        case MessageType::kStart:
            return "start";
        case MessageType::kStop:
            return "stop";
        case MessageType::kSendMessage:
            return "send-message";
        case MessageType::kResult:
            return "result";
        case MessageType::kStatusChanged:
            return "status-changed";
        case MessageType::kMessageReply:
            return "message-reply";
        case MessageType::kMessageDropped:
            return "message-dropped";
        case MessageType::kProviderStart:
            return "provider-start";
        case MessageType::kSettingsApplied:
            return "settings-applied";
        case MessageType::kProviderStop:
            return "provider-stop";
        case MessageType::kAppMessage:
            return "app-message";
        case MessageType::kStartCompleted:
            return "start-completed";
        case MessageType::kSetSettings:
            return "set-settings";
        case MessageType::kStopCompleted:
            return "stop-completed";
        case MessageType::kAppMessageReply:
            return "app-message-reply";
        case MessageType::kAppMessageDropped:
            return "app-message-dropped";
        case MessageType::kCancelTunnel:
            return "cancel-tunnel";
        case MessageType::kReasserting:
            return "reasserting";
    }
    return "unknown";
}

bool is_known_message_type(uint8_t type) {
    // The enum has a fixed underlying type, so casting any byte is defined; 13, between
    // kMessageDropped and kProviderStart, matches no case and is refused.
    return std::string_view(message_type_name(static_cast<MessageType>(type))) != "unknown";
}

std::optional<std::vector<uint8_t>> encode_frame_head(MessageType type, uint32_t id,
                                                      size_t body_size, size_t payload_size) {
    // The body is bounded first, so the subtraction cannot wrap. The smallest frame has a 2-byte
    // body and no payload: the length field says 9 + 2 = 11 and 15 bytes go out in all, as the
    // field does not count itself.
    if (body_size < kMinJsonBody || body_size > kMaxJsonBody ||
        payload_size > kMaxFrameSize - kFrameHeaderSize - body_size) {
        return std::nullopt;
    }
    ByteWriter w;
    w.u32be(static_cast<uint32_t>(kFrameHeaderSize + body_size + payload_size));
    w.u8(static_cast<uint8_t>(type));
    w.u32be(id);
    w.u32be(static_cast<uint32_t>(body_size));
    return w.take();
}

std::optional<std::vector<uint8_t>> encode_frame(const Frame &frame) {
    if (!frame.body.is_object()) {
        return std::nullopt;
    }
    const std::string body = dump_json(frame.body);
    std::optional<std::vector<uint8_t>> out =
        encode_frame_head(frame.type, frame.id, body.size(), frame.payload.size());
    if (!out) {
        return std::nullopt;
    }
    out->reserve(out->size() + body.size() + frame.payload.size());
    out->insert(out->end(), body.begin(), body.end());
    out->insert(out->end(), frame.payload.begin(), frame.payload.end());
    return out;
}

namespace {

enum class Decoded {
    kFrame,
    // The frame's own fields disagree: the stream cannot be read on.
    kBroken,
    // Whole and of a known type, but its body cannot be read.
    kBodyUnreadable,
};

// Separates damage to the framing from a body that alone is bad. out gets type and id before the
// body is looked at, so a kBodyUnreadable frame can still be answered by its id; body and payload
// are reset there so that nothing of an earlier frame stays.
Decoded decode_content(std::span<const uint8_t> content, Frame &out, std::string *why) {
    auto fail = [&](Decoded kind, std::string reason) {
        if (why != nullptr) {
            *why = std::move(reason);
        }
        return kind;
    };
    ByteReader r(content);
    uint8_t type = 0;
    uint32_t id = 0;
    uint32_t json_len = 0;
    if (!r.read_u8(type) || !r.read_u32be(id) || !r.read_u32be(json_len)) {
        return fail(Decoded::kBroken, "frame of " + std::to_string(content.size()) +
                                          " bytes < header of " + std::to_string(kFrameHeaderSize));
    }
    if (!is_known_message_type(type)) {
        return fail(Decoded::kBroken, "unknown message type " + std::to_string(type));
    }
    out.type = static_cast<MessageType>(type);
    out.id = id;
    out.body = Json::object();
    out.payload.clear();
    // Take 20 bytes of content, 11 of them after the header: a body length of 12 is kBroken, 1 is
    // kBodyUnreadable because the frame's end is still known, and 5 leaves 6 bytes of payload.
    if (json_len > r.remaining()) {
        return fail(Decoded::kBroken, "body length " + std::to_string(json_len) + " > " +
                                          std::to_string(r.remaining()) +
                                          " bytes left in the frame");
    }
    if (json_len < kMinJsonBody || json_len > kMaxJsonBody) {
        return fail(Decoded::kBodyUnreadable, "body length " + std::to_string(json_len) +
                                                  " outside " + std::to_string(kMinJsonBody) +
                                                  ".." + std::to_string(kMaxJsonBody));
    }
    std::span<const uint8_t> json_bytes;
    std::span<const uint8_t> payload;
    // The order matters: once the body is read, what remains is the payload.
    if (!r.read_span(json_len, json_bytes) || !r.read_span(r.remaining(), payload)) {
        return fail(Decoded::kBroken, "payload unreadable");
    }
    std::string parse_why;
    std::optional<Json> body = parse_json_object(
        std::string_view(reinterpret_cast<const char *>(json_bytes.data()), json_bytes.size()),
        &parse_why);
    if (!body) {
        return fail(Decoded::kBodyUnreadable, "body: " + parse_why);
    }
    out.body = std::move(*body);
    out.payload.assign(payload.begin(), payload.end());
    return Decoded::kFrame;
}

}  // namespace

bool decode_frame_content(std::span<const uint8_t> content, Frame &out, std::string *why) {
    return decode_content(content, out, why) == Decoded::kFrame;
}

void FrameReader::append(const uint8_t *data, size_t size) {
    // A broken stream swallows further bytes, so nothing piles up after kMalformed.
    if (broken_ || size == 0) {
        return;
    }
    // Drop what earlier frames used before the buffer grows again.
    if (start_ > 0 && start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
    } else if (start_ > 64 * 1024 && start_ * 2 > buf_.size()) {
        // Moving only when the used part exceeds both 64 KiB and half the buffer keeps the bytes
        // moved below the bytes already consumed: with 100 KiB used of 150 KiB, 50 KiB are moved;
        // with 100 of 300, none.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buf_.insert(buf_.end(), data, data + size);
}

void FrameReader::make_room(size_t frame_bytes) {
    // The frame's whole size is known: one allocation of that size, instead
    // of a buffer that doubles past it as the pieces come.
    if (buf_.capacity() - start_ >= frame_bytes) {
        return;
    }
    if (start_ > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buf_.reserve(frame_bytes);
}

FrameReader::Status FrameReader::next(Frame &out, std::string *why) {
    if (broken_) {
        if (why != nullptr) {
            *why = broken_why_;
        }
        return Status::kMalformed;
    }
    ByteReader r(buf_.data() + start_, buf_.size() - start_);
    uint32_t length = 0;
    if (!r.read_u32be(length)) {
        return Status::kNeedMore;
    }
    // Judged on the four length bytes alone, before any content is waited for, so an oversized
    // claim never reaches make_room().
    if (length < kFrameHeaderSize + kMinJsonBody || length > max_frame_) {
        broken_ = true;
        broken_why_ = "frame length " + std::to_string(length) + " outside " +
                      std::to_string(kFrameHeaderSize + kMinJsonBody) + ".." +
                      std::to_string(max_frame_);
    } else {
        std::span<const uint8_t> content;
        if (!r.read_span(length, content)) {
            // May move the buffer, which leaves r and content dangling; nothing uses them after
            // this.
            make_room(kLengthFieldSize + length);
            return Status::kNeedMore;
        }
        std::string body_why;
        switch (decode_content(content, out, &body_why)) {
            case Decoded::kFrame:
                // The bytes stay in buf_ until append() or make_room() drops them; out has its own
                // copy.
                start_ += kLengthFieldSize + length;
                return Status::kFrame;
            case Decoded::kBodyUnreadable:
                // The frame's end is known, so the reader can step over it and go on. With kRefuse
                // the same frame ends in the broken state below.
                if (bodies_ == Bodies::kReport) {
                    start_ += kLengthFieldSize + length;
                    if (why != nullptr) {
                        *why = std::move(body_why);
                    }
                    return Status::kUnreadable;
                }
                break;
            case Decoded::kBroken:
                break;
        }
        broken_ = true;
        broken_why_ = std::move(body_why);
    }
    // Nothing will be parsed again, so the buffer is given up now; the reason stays in broken_why_
    // for later calls.
    buf_.clear();
    buf_.shrink_to_fit();
    start_ = 0;
    if (why != nullptr) {
        *why = broken_why_;
    }
    return Status::kMalformed;
}

std::optional<NEError> error_from_json(const Json &body) {
    const Json *e = json_object(body, "error");
    if (e == nullptr) {
        return std::nullopt;
    }
    // An error object yields an error even when members are missing: the domain falls back to
    // NEVPNErrorDomain, and the code to kConfigurationUnknown when it is absent or outside the
    // 32-bit range, such as 3000000000.
    NEError error;
    const std::string *domain = json_string(*e, "domain");
    const std::optional<int64_t> code = json_integer(*e, "code");
    const std::string *text = json_string(*e, "description");
    error.domain =
        domain != nullptr ? domain->substr(0, kMaxErrorText) : std::string(NEVPNErrorDomain);
    error.code = code && *code >= INT32_MIN && *code <= INT32_MAX
                     ? static_cast<int>(*code)
                     : static_cast<int>(NEVPNError::kConfigurationUnknown);
    if (text != nullptr) {
        error.localized_description = text->substr(0, kMaxErrorText);
    }
    return error;
}

Json error_to_json(const NEError &error) {
    return {{"domain", error.domain},
            {"code", error.code},
            {"description", error.localized_description.substr(0, kMaxErrorText)}};
}

std::vector<uint8_t> refusal_frame() {
    Frame frame;
    frame.type = MessageType::kResult;
    frame.id = 0;
    frame.body = {{"error", error_to_json(NEError::vpn(NEVPNError::kConfigurationReadWriteFailed,
                                                       std::string(kRefusalDescription)))}};
    return encode_frame(frame).value_or(std::vector<uint8_t>());
}

bool is_refusal(const Frame &frame) {
    if (frame.type != MessageType::kResult || frame.id != 0) {
        return false;
    }
    // Matched by the exact description text alone, with domain and code ignored, so both ends
    // depend on kRefusalDescription being the same. The text is far shorter than kMaxErrorText, so
    // it is not cut on the way.
    const std::optional<NEError> error = error_from_json(frame.body);
    return error && error->localized_description == kRefusalDescription;
}

}  // namespace pelk::ios::ne
