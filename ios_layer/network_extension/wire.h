// Frames between the app, the service pelkvpnd and the extension, over Unix
// stream sockets:
//
//   u32be  length of the rest, 13 .. kMaxFrameSize
//   u8     message type (MessageType)
//   u32be  request id: pairs a reply with its request; 0 for events
//   u32be  length J of the JSON body, 2 .. kMaxJsonBody
//   J      the body, one JSON object (UTF-8)
//   ...    the payload: opaque bytes (provider messages and their replies)
//
// A frame whose lengths disagree, whose type is unknown or whose body is not
// one JSON object is malformed, and the connection that sent it is closed:
// the byte stream cannot be trusted to find the next frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ios_layer/network_extension/json_body.h"
#include "ios_layer/network_extension/ne_types.h"

namespace pelk::ios::ne {

// A provider message or reply carries a whole log file (at most 1 MiB of
// text, escaped into JSON by the extension): 16 MiB leaves room and still
// bounds what one peer can make the other hold.
constexpr size_t kMaxFrameSize = 16 * 1024 * 1024;
// Bodies are requests, configurations and settings; start options and
// provider configurations are small dictionaries.
constexpr size_t kMaxJsonBody = 1024 * 1024;
// Type, request id and body length.
constexpr size_t kFrameHeaderSize = 1 + 4 + 4;
constexpr size_t kLengthFieldSize = 4;
// A provider message from the app: a password change, a log level, a step
// of the log fetch; small JSON objects all.
constexpr size_t kMaxRequestPayload = 64 * 1024;
// The largest request an app sends: a body of the largest size (a save
// carries one configuration, and the store keeps no set whose answer passes
// kMaxJsonBody) or a provider message. The service reads no longer frame
// from an app, so that a peer holding one half-sent holds little.
constexpr size_t kMaxRequestFrameSize = kFrameHeaderSize + kMaxJsonBody + kMaxRequestPayload;

enum class MessageType : uint8_t {
    // app -> service; each answered by kResult with the same request id
    kHello = 1,        // {} -> {"version", "statuses": [{"identifier", "status"}]}
    kLoadAll = 2,      // {} -> {"configurations": [...]}
    kLoad = 3,         // {"identifier"} -> {"configuration"}
    kSave = 4,         // {"configuration"} -> {"identifier", "generation"}
    kRemove = 5,       // {"identifier"} -> {}
    kStart = 6,        // {"identifier", "options"?} -> {}
    kStop = 7,         // {"identifier"} -> {}
    kSendMessage = 8,  // {"identifier", "wantsReply"} + payload -> {}
    // service -> app
    kResult = 9,           // {"error"?: {"domain", "code", "description"}, ...};
                           // id 0, first and last frame: the service refuses
                           // this user (see kRefusalDescription)
    kStatusChanged = 10,   // event {"identifier", "status", "error"?}; error: why a tunnel
                           // nobody stopped ended (only with "disconnected")
    kMessageReply = 11,    // {"hasData"} + payload; id of the kSendMessage
    kMessageDropped = 12,  // the extension will never reply; id of the kSendMessage
    // service -> extension
    kProviderStart = 32,    // {"options"?, "protocol"} with the TUN descriptor attached
    kSettingsApplied = 33,  // {"error"?}; id of the kSetSettings
    kProviderStop = 34,     // {"reason"}
    kAppMessage = 35,       // {} + payload; id names the message
    // extension -> service
    kStartCompleted = 48,     // {"error"?}
    kSetSettings = 49,        // {"settings": {...} | null}
    kStopCompleted = 50,      // {}
    kAppMessageReply = 51,    // {"hasData"} + payload; id of the kAppMessage
    kAppMessageDropped = 52,  // id of the kAppMessage
    kCancelTunnel = 53,       // {"error"?}
    kReasserting = 54,        // {"reasserting"}
};

const char *message_type_name(MessageType type);
bool is_known_message_type(uint8_t type);

struct Frame {
    MessageType type = MessageType::kResult;
    uint32_t id = 0;
    Json body = Json::object();
    std::vector<uint8_t> payload;
};

// The whole frame with its length field; nullopt when the body is no object
// or the frame would pass its limits.
std::optional<std::vector<uint8_t>> encode_frame(const Frame &frame);
// The length field and header of a frame whose body (JSON text of
// body_size bytes) and payload follow; for a body made once and sent to
// several peers. nullopt when the frame would pass its limits.
std::optional<std::vector<uint8_t>> encode_frame_head(MessageType type, uint32_t id,
                                                      size_t body_size, size_t payload_size);

// Cuts frames out of a byte stream. Bytes go in as they arrive; next() hands
// out each complete frame. Frames longer than max_frame are malformed; the
// buffer never holds more than that beyond what was appended last.
class FrameReader {
public:
    // kUnreadable only from a reader made with Bodies::kReport: a frame
    // whose length, type and body length are sound but whose body cannot
    // be read (not one JSON object, nested too deep, longer than
    // kMaxJsonBody). out then carries its type and id with an empty body,
    // *why the reason, and the stream reads on: the requester can be told.
    enum class Status { kFrame, kNeedMore, kMalformed, kUnreadable };
    enum class Bodies { kRefuse, kReport };

    explicit FrameReader(size_t max_frame = kMaxFrameSize, Bodies bodies = Bodies::kRefuse)
        : max_frame_(max_frame), bodies_(bodies) {}

    void append(const uint8_t *data, size_t size);
    void append(std::span<const uint8_t> bytes) { append(bytes.data(), bytes.size()); }

    // kFrame with the next frame in out; kNeedMore until one is complete;
    // kMalformed (with the reason in *why) when the stream cannot be read on.
    // After kMalformed every call answers kMalformed.
    Status next(Frame &out, std::string *why = nullptr);

    size_t buffered() const { return buf_.size() - start_; }

private:
    void make_room(size_t frame_bytes);

    size_t max_frame_;
    Bodies bodies_;
    std::vector<uint8_t> buf_;
    size_t start_ = 0;
    bool broken_ = false;
    std::string broken_why_;
};

// Reads one frame's content (everything after the length field).
bool decode_frame_content(std::span<const uint8_t> content, Frame &out, std::string *why);

// The one frame a service writes to a peer whose user it does not serve,
// before it ends the connection: a kResult of id 0 (no request's) whose
// error says only that, nothing of whom it serves. An app of an earlier
// version finds no request of that id and ignores it.
inline constexpr std::string_view kRefusalDescription = "this user is not served";
std::vector<uint8_t> refusal_frame();
// True for that frame.
bool is_refusal(const Frame &frame);

// The error member of a reply or completion, when present and well formed.
std::optional<NEError> error_from_json(const Json &body);
Json error_to_json(const NEError &error);

}  // namespace pelk::ios::ne
