// The service's request dispatch end to end: the input is what an app
// writes on its connection to a running pelkvpnd (in this process, on a
// thread of its own, with a platform that starts no tunnel). See
// ne_fuzz_entry.h.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ios_layer/network_extension/configuration_record.h"
#include "ios_layer/network_extension/fuzz/ne_fuzz_entry.h"
#include "ios_layer/network_extension/service/config_store.h"
#include "ios_layer/network_extension/service/vpnd_service.h"
#include "ios_layer/network_extension/wire.h"
#include "platform/base/temp_folder.h"

namespace pelk::ios::ne::fuzz {
namespace {

// A service that makes no move for this long is hung.
constexpr std::chrono::seconds kPollBound{30};
// A grown input's frame: header, then its body padded to the size asked.
constexpr size_t kGrownHeader = 1 + 3 + 1 + 2;
// The shortest body a frame carries, "{}".
constexpr size_t kLeastBody = 2;
// The size of one read, as the service reads.
constexpr size_t kPiece = 64 * 1024;

class NoTun : public TunFactory {
public:
    std::optional<TunDevice> create(std::string *why) override {
        *why = "no tunnel device in the fuzzer";
        return std::nullopt;
    }
};

class NoLauncher : public ProviderLauncher {
public:
    std::unique_ptr<ProviderProcess> launch(UniqueFd, std::string *why) override {
        *why = "no extension in the fuzzer";
        return nullptr;
    }
};

// One service for the process, on a thread of its own, in a folder under
// /dev/shm (else /tmp) removed at exit.
struct RunningService {
    std::string root;
    std::unique_ptr<Service> service;
    std::thread thread;
};

RunningService *running = nullptr;

void stop_service() {
    if (running == nullptr) {
        return;
    }
    running->service->request_shutdown();
    running->thread.join();
    running->service.reset();
    std::error_code ec;
    std::filesystem::remove_all(running->root, ec);
}

RunningService *service() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char *base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        auto r = std::make_unique<RunningService>();
        r->root = pelk::make_temp_folder("pelk-ne-service-fuzz", base);
        if (r->root.empty()) {
            return;
        }
        ServiceOptions o;
        o.state_dir = r->root;
        o.user = ::geteuid();
        o.group = ::getegid();
        r->service = std::make_unique<Service>(o);
        std::string why;
        const bool opened = r->service->open(
            [](const PrivateDir &) {
                ServicePlatform p;
                p.tun = std::make_unique<NoTun>();
                p.launcher = std::make_unique<NoLauncher>();
                p.make_applier = [] { return std::unique_ptr<NetworkApplier>(); };
                return p;
            },
            &why);
        if (!opened) {
            std::fprintf(stderr, "service fuzzer: pelkvpnd did not open: %s\n", why.c_str());
            std::abort();
        }
        Service *s = r->service.get();
        r->thread = std::thread([s] { s->run(); });
        running = r.release();
        std::atexit(stop_service);
    });
    return running;
}

// Writes input on a new connection while taking what comes back, then ends
// its side and reads to the end: every frame the service sent, and whether
// they all read whole.
struct Exchange {
    std::vector<Frame> frames;
    bool readable = true;
};

bool interrupted_or_busy(int error) {
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

// Polls until p is ready, or false when the service made no move for
// kPollBound. A signal is no answer:
// the fuzzing engine's own timer (SIGALRM every half of its unit time-out)
// interrupts whichever thread it lands on, a poll of this one included.
bool wait_ready(pollfd &p) {
    const auto deadline = std::chrono::steady_clock::now() + kPollBound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n == 1) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

Exchange converse(const std::string &socket, std::span<const uint8_t> input) {
    Exchange out;
    UniqueFd fd = connect_unix(socket);
    if (!fd || !set_nonblocking(fd.get())) {
        out.readable = false;
        return out;
    }
    FrameReader reader;
    // Reused by every exchange: reads are copied into the reader at once.
    static std::vector<uint8_t> buf(kPiece);
    size_t written = 0;
    bool write_open = true;
    for (;;) {
        if (write_open && written == input.size()) {
            ::shutdown(fd.get(), SHUT_WR);
            write_open = false;
        }
        pollfd p{fd.get(), static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
        if (!wait_ready(p)) {
            // The service stopped answering: a hang.
            out.readable = false;
            return out;
        }
        if (write_open && (p.revents & POLLOUT) != 0) {
            const ssize_t n =
                ::send(fd.get(), input.data() + written, input.size() - written, MSG_NOSIGNAL);
            if (n > 0) {
                written += static_cast<size_t>(n);
            } else if (n < 0 && !interrupted_or_busy(errno)) {
                // Cut by the service; what it sent before is still read.
                write_open = false;
            }
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
            if (n == 0 || (n < 0 && !interrupted_or_busy(errno))) {
                break;
            }
            if (n > 0) {
                reader.append(buf.data(), static_cast<size_t>(n));
                Frame f;
                FrameReader::Status st;
                while ((st = reader.next(f)) == FrameReader::Status::kFrame) {
                    out.frames.push_back(std::move(f));
                }
                out.readable = out.readable && st != FrameReader::Status::kMalformed;
            }
        }
    }
    Frame f;
    out.readable =
        out.readable && reader.next(f) == FrameReader::Status::kNeedMore && reader.buffered() == 0;
    return out;
}

bool is_request(MessageType type) {
    return static_cast<uint8_t>(type) >= static_cast<uint8_t>(MessageType::kHello) &&
           static_cast<uint8_t>(type) <= static_cast<uint8_t>(MessageType::kSendMessage);
}

// The ids the service owes answers to, in order, read from the frames'
// heads as the wire's rules have it; whether it reads to its end (else the
// service cuts it, and owes only a first part). A request whose body cannot
// be read is owed an answer all the same; a frame whose head breaks the
// stream (a length out of bounds, a body longer than the frame) or that is
// no request ends it. Bodies are never looked at, so a grown frame costs no
// copy here.
std::vector<uint32_t> owed_answers(std::span<const uint8_t> input, bool *whole) {
    auto u32 = [](std::span<const uint8_t> b, size_t at) {
        return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
               uint32_t{b[at + 3]};
    };
    std::vector<uint32_t> ids;
    size_t at = 0;
    *whole = false;
    for (;;) {
        const size_t left = input.size() - at;
        if (left < kLengthFieldSize) {
            // The rest of a head the stream never finished.
            *whole = true;
            return ids;
        }
        const size_t length = u32(input, at);
        if (length < kFrameHeaderSize + kLeastBody || length > kMaxRequestFrameSize) {
            return ids;
        }
        if (left - kLengthFieldSize < length) {
            *whole = true;
            return ids;
        }
        const std::span<const uint8_t> content = input.subspan(at + kLengthFieldSize, length);
        const auto type = static_cast<MessageType>(content[0]);
        const size_t json_length = u32(content, 5);
        if (!is_request(type) || json_length > length - kFrameHeaderSize) {
            return ids;
        }
        ids.push_back(u32(content, 1));
        at += kLengthFieldSize + length;
    }
}

// The input as it reaches the service: raw, or a grown frame ahead of the
// rest (first byte odd): u24be body size, u8 type, u16be length L of the
// body text given, L bytes of it; the body is padded with spaces to the
// size asked, which may pass every bound.
std::span<const uint8_t> stream_of(const uint8_t *data, size_t size) {
    if (size == 0 || (data[0] & 1) == 0 || size < kGrownHeader) {
        return std::span<const uint8_t>(data, size).subspan(std::min<size_t>(size, 1));
    }
    const size_t wanted = std::min<size_t>(
        (size_t{data[1]} << 16) | (size_t{data[2]} << 8) | data[3], kMaxRequestFrameSize + 16);
    const uint8_t type = data[4];
    const size_t given = std::min<size_t>((size_t{data[5]} << 8) | data[6], size - kGrownHeader);
    const size_t body = std::max(given, wanted);
    // One buffer kept for every input: a megabyte made afresh for each
    // input, and faulted in page by page, cost more than its exchange.
    static std::vector<uint8_t> out;
    out.clear();
    auto u32 = [](size_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<uint8_t>(v >> shift));
        }
    };
    u32(kFrameHeaderSize + body);
    out.push_back(type);
    u32(1);
    u32(body);
    out.insert(out.end(), data + kGrownHeader, data + kGrownHeader + given);
    out.resize(out.size() + (body - given), ' ');
    out.insert(out.end(), data + kGrownHeader + given, data + size);
    return out;
}

// Removes every stored configuration, so that each input starts from an
// empty store.
void empty_store(const std::string &socket, const std::vector<ConfigurationRecord> &records) {
    if (records.empty()) {
        return;
    }
    std::vector<uint8_t> removes;
    for (const ConfigurationRecord &r : records) {
        Frame f;
        f.type = MessageType::kRemove;
        f.id = 1;
        f.body = {{"identifier", r.identifier}};
        const std::vector<uint8_t> bytes = encode_frame(f).value();
        removes.insert(removes.end(), bytes.begin(), bytes.end());
    }
    (void)converse(socket, removes);
}

}  // namespace

ServiceOutcome service_input(const uint8_t *data, size_t size) {
    ServiceOutcome out;
    RunningService *s = service();
    if (s == nullptr) {
        return out;
    }
    const std::string &socket = s->service->socket_path();
    const std::span<const uint8_t> stream = stream_of(data, size);
    bool whole = false;
    const std::vector<uint32_t> owed = owed_answers(stream, &whole);
    const Exchange ex = converse(socket, stream);
    std::vector<uint32_t> answered;
    for (const Frame &f : ex.frames) {
        if (f.type == MessageType::kResult) {
            answered.push_back(f.id);
        } else if (f.type != MessageType::kStatusChanged) {
            out.consistent = false;
        }
    }
    out.answers = answered.size();
    // Each request answered once, in order; a connection the service cut
    // may have lost the answers it had not sent yet.
    const bool prefix = answered.size() <= owed.size() &&
                        std::equal(answered.begin(), answered.end(), owed.begin());
    out.consistent = out.consistent && ex.readable && prefix && (!whole || answered == owed);

    // What the service keeps reaches the app whole and is what its file
    // holds for the next start.
    Frame load_all;
    load_all.type = MessageType::kLoadAll;
    load_all.id = 2;
    const Exchange listed = converse(socket, encode_frame(load_all).value());
    std::vector<ConfigurationRecord> records;
    const Frame *answer = nullptr;
    for (const Frame &f : listed.frames) {
        if (f.type == MessageType::kResult && f.id == 2) {
            answer = &f;
        }
    }
    const Json *list = answer != nullptr ? json_array(answer->body, "configurations") : nullptr;
    if (list == nullptr) {
        out.consistent = false;
        return out;
    }
    for (const Json &j : *list) {
        std::optional<ConfigurationRecord> r = record_from_json(j, nullptr);
        if (!r) {
            out.consistent = false;
            continue;
        }
        records.push_back(std::move(*r));
    }
    std::string why;
    std::optional<PrivateDir> dir = PrivateDir::open(s->root + "/" + kServiceFolderName,
                                                     ::geteuid(), ::getegid(), ::geteuid(), &why);
    if (dir) {
        ConfigStore file(*dir);
        file.load();
        out.consistent = out.consistent && file.all() == records;
    }
    out.stored = records.size();
    empty_store(socket, records);
    return out;
}

}  // namespace pelk::ios::ne::fuzz
