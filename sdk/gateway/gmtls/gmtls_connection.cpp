/*
 * Runs either end of a GM-TLS connection as a state machine over byte buffers, without touching a
 * socket. feed() appends received bytes to in_, process() takes whole records from it, and
 * handle_record() passes them by type to a handler or into app_in_, which read() empties. Outgoing
 * records gather in out_ until consume_output() removes them. Handlers return an alert code, 0 for
 * success, and may leave a reason in failure_; process() turns a code into fail(). New keys wait
 * in pending_read_ and pending_write_ until a ChangeCipherSpec switches that direction.
 */
#include "sdk/gateway/gmtls/gmtls_connection.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "platform/bytes/secret_wipe.h"
#include "sdk/gateway/gmtls/gmtls_key_schedule.h"

namespace pelk::gmtls {

namespace {

// Input already processed is dropped once it passes this size, so a long
// connection does not keep every record it ever received.
constexpr size_t kCompactThreshold = 64 * 1024;

}  // namespace

const char *state_name(State s) {
    // Without a default label a compiler can warn about a state that has no name here; a value
    // outside the enum falls through to "unknown".
    switch (s) {
        case State::kStart:
            return "start";
        case State::kWaitServerHello:
            return "wait-server-hello";
        case State::kWaitCertificate:
            return "wait-certificate";
        case State::kWaitKeyExchange:
            return "wait-key-exchange";
        case State::kWaitCertRequestOrDone:
            return "wait-cert-request-or-done";
        case State::kWaitHelloDone:
            return "wait-hello-done";
        case State::kWaitClientHello:
            return "wait-client-hello";
        case State::kWaitClientKeyExchange:
            return "wait-client-key-exchange";
        case State::kWaitChangeCipherSpec:
            return "wait-change-cipher";
        case State::kWaitFinished:
            return "wait-finished";
        case State::kConnected:
            return "connected";
        case State::kClosed:
            return "closed";
        case State::kFailed:
            return "failed";
    }
    return "unknown";
}

// The role is read through ctx_, as ctx has been moved from by then. The context must not be null.
Connection::Connection(std::shared_ptr<const Context> ctx)
    : ctx_(std::move(ctx)), client_(ctx_->role() == Role::kClient) {}

// Plaintext stays in app_in_ until it has been read to the end, so a connection dropped earlier
// still holds some.
Connection::~Connection() {
    if (!app_in_.empty()) {
        pelk::wipe_secret(app_in_.data(), app_in_.size());
    }
}

void Connection::set_state(State s) {
    // Traced before state_ changes, because the line needs the old name. failure_ must be set
    // before a move to kFailed, or the line lacks its reason.
    if (ctx_->trace()) {
        std::string line = std::string(state_name(state_)) + " -> " + state_name(s);
        if (s == State::kFailed && !failure_.empty()) {
            line += " (" + failure_ + ")";
        }
        ctx_->trace()(line);
    }
    state_ = s;
}

void Connection::feed(std::span<const uint8_t> data) {
    // Nothing processes input after the end, so keeping it would only grow the buffer.
    if (state_ == State::kFailed || state_ == State::kClosed) {
        return;
    }
    // Erasing moves the unread rest to the front, so it is done when there is no rest or when over
    // 64 KiB of processed bytes have piled up. Spans into in_ do not survive this call.
    if (in_pos_ > kCompactThreshold || in_pos_ == in_.size()) {
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_pos_));
        in_pos_ = 0;
    }
    in_.insert(in_.end(), data.begin(), data.end());
}

void Connection::consume_output(size_t n) {
    // A count beyond the buffer empties it instead of running past its end.
    n = std::min(n, out_.size());
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
}

void Connection::fail(uint8_t alert, const char *reason) {
    // The first failure wins; later ones neither replace its reason nor send a second alert.
    if (state_ == State::kFailed) {
        return;
    }
    if (reason != nullptr) {
        failure_ = reason;
    }
    // The state changes before the alert is sent, so the connection has failed even when the alert
    // cannot be built. Code 0 means that no alert is sent.
    set_state(State::kFailed);
    if (alert != 0) {
        const uint8_t body[2] = {kFatal, alert};
        if (send_record(kAlert, body)) {
            alert_sent_ = alert;
        }
    }
}

// Can be called again after each feed(): the opening step runs only in kStart, and later calls
// carry on from the current state. When client_start() fails, the process() call below reports
// kFailed.
Progress Connection::handshake() {
    if (state_ == State::kStart) {
        uint8_t alert = 0;
        if (client_) {
            alert = client_start();
        } else {
            set_state(State::kWaitClientHello);
        }
        if (alert != 0) {
            fail(alert, "cannot send client hello");
        }
    }
    if (state_ == State::kConnected) {
        return Progress::kDone;
    }
    return process(false);
}

// Plaintext that is already open is handed out before an end or a failure is reported, so data
// received ahead of a close is not lost. A call before the handshake is done drives the handshake
// first.
Progress Connection::read(std::span<uint8_t> out, size_t &n) {
    n = 0;
    if (state_ != State::kConnected && state_ != State::kClosed && state_ != State::kFailed) {
        Progress p = handshake();
        if (p != Progress::kDone) {
            return p;
        }
    }
    if (pending() == 0 && state_ == State::kConnected) {
        Progress p = process(true);
        // process() may have opened data and then met no further record; its result counts only
        // when there is nothing to deliver.
        if (pending() == 0) {
            return p;
        }
    }
    if (pending() == 0) {
        return state_ == State::kClosed ? Progress::kClosed : Progress::kFailed;
    }
    // A short buffer takes a part and app_pos_ remembers the rest: with 100 bytes pending and room
    // for 60, the next call starts at 60.
    n = std::min(out.size(), pending());
    std::memcpy(out.data(), app_in_.data() + app_pos_, n);
    app_pos_ += n;
    if (app_pos_ == app_in_.size()) {
        // Wiped before clear(), which would leave the bytes in the vector's memory.
        pelk::wipe_secret(app_in_.data(), app_in_.size());
        app_in_.clear();
        app_pos_ = 0;
        // Open the next record already received, so that pending() tells a
        // caller who drains until it is 0 about data no socket event would
        // announce again. A fault found here shows on the next call.
        if (state_ == State::kConnected && buffered_input() > 0) {
            (void)process(true);
        }
    }
    return Progress::kDone;
}

bool Connection::write(std::span<const uint8_t> data) {
    if (state_ != State::kConnected) {
        return false;
    }
    // The body runs at least once, so an empty write still sends one empty record. Longer data is
    // split into records of at most kMaxPlaintext bytes.
    do {
        size_t n = std::min(data.size(), kMaxPlaintext);
        if (!send_record(kApplicationData, data.first(n))) {
            fail(kInternalError, "cannot protect record");
            return false;
        }
        data = data.subspan(n);
    } while (!data.empty());
    return true;
}

bool Connection::send_close_notify() {
    // Only a connected server sends it; a client gets false and its state stays as it was.
    if (client_ || state_ != State::kConnected) {
        return false;
    }
    const uint8_t body[2] = {kWarning, kCloseNotify};
    if (!send_record(kAlert, body)) {
        return false;
    }
    set_state(State::kClosed);
    return true;
}

// Runs whole records from the input until the handshake is done, input runs
// out, the connection ends, or (stop_on_app_data) application data arrived.
Progress Connection::process(bool stop_on_app_data) {
    for (;;) {
        if (state_ == State::kFailed) {
            return Progress::kFailed;
        }
        if (state_ == State::kClosed) {
            return Progress::kClosed;
        }
        // The handshake caller stops as soon as the connection stands and leaves later records in
        // in_. The reading caller goes on until a record has brought data, since empty ones and
        // warnings bring none.
        if (state_ == State::kConnected && (!stop_on_app_data || pending() > 0)) {
            return Progress::kDone;
        }
        ByteReader r(in_.data() + in_pos_, in_.size() - in_pos_);
        RecordHeader hdr;
        uint8_t alert = 0;
        HeaderStatus hs = read_record_header(r, read_protected_, hdr, alert);
        if (hs == HeaderStatus::kAlert) {
            fail(alert, "bad record header");
            continue;
        }
        std::span<const uint8_t> fragment;
        // in_pos_ has not moved yet, so the same header is read again once more bytes were fed.
        if (hs == HeaderStatus::kNeedMore || !r.read_span(hdr.length, fragment)) {
            return Progress::kNeedInput;
        }
        // The record counts as used before it is handled, but its bytes stay in in_ until a later
        // feed(), which keeps fragment valid below.
        in_pos_ += kRecordHeaderLen + hdr.length;
        if (read_protected_) {
            std::vector<uint8_t> plain;
            alert = open_record(read_state_, hdr.type, fragment, plain);
            if (alert == 0) {
                alert = handle_record(hdr.type, plain);
            } else {
                fail(alert, alert == kBadRecordMac ? "bad record MAC" : "record too long");
                continue;
            }
        } else {
            alert = handle_record(hdr.type, fragment);
        }
        if (alert != 0) {
            // A null reason keeps the more exact one that the handler left in failure_.
            fail(alert, failure_.empty() ? "protocol error" : nullptr);
        }
    }
}

uint8_t Connection::handle_record(uint8_t type, std::span<const uint8_t> fragment) {
    switch (type) {
        case kAlert:
            return handle_alert(fragment);
        case kChangeCipherSpec:
            return handle_change_cipher_spec(fragment);
        case kHandshake:
            return handle_handshake_fragment(fragment);
        case kApplicationData:
            // A handshake message begun but not finished also bars application data, even on a
            // connected state.
            if (state_ != State::kConnected || !hs_buf_.empty()) {
                failure_ = "application data before the handshake ended";
                return kUnexpectedMessage;
            }
            app_in_.insert(app_in_.end(), fragment.begin(), fragment.end());
            return 0;
        default:
            failure_ = "unknown record type";
            return kUnexpectedMessage;
    }
}

uint8_t Connection::handle_alert(std::span<const uint8_t> fragment) {
    ByteReader r(fragment);
    uint8_t level = 0;
    uint8_t desc = 0;
    // An alert is exactly two bytes; a longer or split one is refused.
    if (!r.read_u8(level) || !r.read_u8(desc) || !r.empty()) {
        failure_ = "malformed alert";
        return kDecodeError;
    }
    // Tested before the level, so a close ends the connection whether it came as a warning or as
    // fatal.
    if (desc == kCloseNotify) {
        alert_received_ = desc;
        set_state(State::kClosed);
        return 0;
    }
    if (level == kWarning) {
        return 0;  // RFC 4346 section 7.2: a warning does not end the connection
    }
    alert_received_ = desc;
    failure_ = "fatal alert from peer";
    // Set directly and with 0 returned, so that a fatal alert is not answered with one of our own.
    set_state(State::kFailed);
    return 0;
}

uint8_t Connection::handle_change_cipher_spec(std::span<const uint8_t> fragment) {
    if (fragment.size() != 1 || fragment[0] != 1) {
        failure_ = "malformed ChangeCipherSpec";
        return kDecodeError;
    }
    // An unfinished handshake message must not span the key change, as its two halves would be
    // read under different protection.
    if (state_ != State::kWaitChangeCipherSpec || !hs_buf_.empty()) {
        failure_ = "unexpected ChangeCipherSpec";
        return kUnexpectedMessage;
    }
    // The records after this one are opened with the new keys, counted from sequence 0.
    read_state_ = std::move(pending_read_);
    read_state_.seq = 0;
    read_protected_ = true;
    set_state(State::kWaitFinished);
    return 0;
}

uint8_t Connection::handle_handshake_fragment(std::span<const uint8_t> fragment) {
    // RFC 4346 section 6.2.1: no empty handshake fragments.
    if (fragment.empty()) {
        failure_ = "empty handshake record";
        return kUnexpectedMessage;
    }
    // Messages need not match records: one may span several, and one record may hold several. With
    // a 70-byte message, a 4-byte one and 3 bytes of a third, pos ends at 74 and the 3 bytes wait
    // for the next record.
    hs_buf_.insert(hs_buf_.end(), fragment.begin(), fragment.end());
    size_t pos = 0;
    uint8_t alert = 0;
    while (alert == 0 && state_ != State::kFailed) {
        ByteReader r(hs_buf_.data() + pos, hs_buf_.size() - pos);
        uint8_t type = 0;
        uint32_t len = 0;
        if (!r.read_u8(type) || !r.read_u24be(len)) {
            break;
        }
        // Refused from the header alone, before a claimed length can make the buffer grow to it.
        if (len > kMaxHandshakeMessage) {
            failure_ = "handshake message too long";
            alert = kIllegalParameter;
            break;
        }
        std::span<const uint8_t> body;
        if (!r.read_span(len, body)) {
            break;
        }
        // whole includes the header, which the transcript covers too. Both spans point into
        // hs_buf_, so processed messages are erased only after the loop.
        std::span<const uint8_t> whole(hs_buf_.data() + pos, kHandshakeHeaderLen + len);
        pos += whole.size();
        alert = handle_handshake(type, body, whole);
    }
    if (state_ != State::kFailed && alert == 0) {
        hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    return alert;
}

uint8_t Connection::handle_handshake(uint8_t type, std::span<const uint8_t> body,
                                     std::span<const uint8_t> whole) {
    // RFC 4346 section 7.4.1.1: a client ignores HelloRequest; it takes no
    // part in the transcript. This stack never renegotiates.
    if (client_ && type == kHelloRequest && body.empty()) {
        return 0;
    }
    // Each state accepts only the types listed for it, so a message that is skipped, repeated or
    // out of order ends the handshake. Only kWaitCertRequestOrDone has a choice, as the
    // certificate request is optional.
    const State s = state_;
    bool expected = false;
    if (client_) {
        expected = (s == State::kWaitServerHello && type == kServerHello) ||
                   (s == State::kWaitCertificate && type == kCertificate) ||
                   (s == State::kWaitKeyExchange && type == kServerKeyExchange) ||
                   (s == State::kWaitCertRequestOrDone &&
                    (type == kCertificateRequest || type == kServerHelloDone)) ||
                   (s == State::kWaitHelloDone && type == kServerHelloDone) ||
                   (s == State::kWaitFinished && type == kFinished);
    } else {
        expected = (s == State::kWaitClientHello && type == kClientHello) ||
                   (s == State::kWaitClientKeyExchange && type == kClientKeyExchange) ||
                   (s == State::kWaitFinished && type == kFinished);
    }
    if (!expected) {
        failure_ = "unexpected handshake message";
        return kUnexpectedMessage;
    }
    // Finished covers the messages before it; every other message is hashed
    // before its step runs, since the step may answer with messages of its own.
    if (type == kFinished) {
        uint8_t alert = finished(body);
        // Added after its own check, so that the server's Finished, sent next, covers the client's
        // as well.
        if (alert == 0 && !transcript_.update(whole)) {
            alert = kInternalError;
        }
        if (alert == 0 && !client_) {
            // The server answers last: it switches its write keys, then sends its Finished under
            // them.
            if (!send_change_cipher_spec() || !send_finished()) {
                failure_ = "cannot send finished";
                return kInternalError;
            }
        }
        if (alert == 0) {
            set_state(State::kConnected);
        }
        return alert;
    }
    if (!transcript_.update(whole)) {
        return kInternalError;
    }
    switch (type) {
        case kServerHello:
            return client_server_hello(body);
        case kCertificate:
            return client_certificate(body);
        case kServerKeyExchange:
            return client_key_exchange(body);
        case kCertificateRequest:
            if (parse_certificate_request(body) != 0) {
                failure_ = "malformed certificate request";
                return kDecodeError;
            }
            cert_requested_ = true;
            set_state(State::kWaitHelloDone);
            return 0;
        case kServerHelloDone:
            return client_hello_done(body);
        case kClientHello:
            return server_client_hello(body);
        case kClientKeyExchange:
            return server_client_key_exchange(body);
        default:
            return kUnexpectedMessage;
    }
}

bool Connection::send_record(uint8_t type, std::span<const uint8_t> data) {
    // Only seal_record can fail; a plain record is appended as it is.
    if (write_protected_) {
        return seal_record(write_state_, type, data, ctx_->random(), out_);
    }
    write_plain_record(type, data, out_);
    return true;
}

bool Connection::send_handshake(std::span<const uint8_t> message) {
    // Hashed once as a whole message, before it is split, because record boundaries are not part
    // of the transcript.
    if (!transcript_.update(message)) {
        return false;
    }
    while (!message.empty()) {
        size_t n = std::min(message.size(), kMaxPlaintext);
        if (!send_record(kHandshake, message.first(n))) {
            return false;
        }
        message = message.subspan(n);
    }
    return true;
}

bool Connection::send_change_cipher_spec() {
    const uint8_t one[1] = {1};
    // This record still goes out under the old protection; the new keys apply from the next one.
    // derive_keys() must have filled pending_write_ by then.
    if (!send_record(kChangeCipherSpec, one)) {
        return false;
    }
    write_state_ = std::move(pending_write_);
    write_state_.seq = 0;
    write_protected_ = true;
    return true;
}

bool Connection::verify_data(bool from_client, std::span<uint8_t> out) {
    Sm3Digest hash{};
    // peek() gives the hash so far and lets the transcript go on, which is needed as each side's
    // Finished is computed at a different point.
    return transcript_.peek(hash) && finished_verify_data(master_.span(), from_client, hash, out);
}

bool Connection::send_finished() {
    std::array<uint8_t, kVerifyDataLen> vd{};
    // Computed before send_handshake() adds this message to the transcript, since a Finished does
    // not cover itself.
    if (!verify_data(client_, vd)) {
        return false;
    }
    return send_handshake(handshake_message(kFinished, vd));
}

uint8_t Connection::finished(std::span<const uint8_t> body) {
    if (body.size() != kVerifyDataLen) {
        failure_ = "malformed finished";
        return kDecodeError;
    }
    std::array<uint8_t, kVerifyDataLen> want{};
    // The peer's value is wanted here, so the role is the opposite of send_finished().
    if (!verify_data(!client_, want)) {
        return kInternalError;
    }
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a value matched.
    if (CRYPTO_memcmp(want.data(), body.data(), kVerifyDataLen) != 0) {
        failure_ = "finished does not match";
        return kDecryptError;
    }
    return 0;
}

// Derives the master secret and both directions' keys from the pre-master secret and the two
// randoms, which must be set before. Nothing is in use yet: the keys wait for the ChangeCipherSpec
// of their direction.
bool Connection::derive_keys(std::span<const uint8_t> pre_master) {
    KeySchedule keys;
    if (!derive_key_schedule(pre_master, client_random_, server_random_, keys)) {
        return false;
    }
    master_ = std::move(keys.master);
    // Keys belong to the sending side. A client writes with the client keys and reads with the
    // server's; a server does the reverse, so both ends agree.
    CipherState &client_state = client_ ? pending_write_ : pending_read_;
    CipherState &server_state = client_ ? pending_read_ : pending_write_;
    client_state.mac_key = std::move(keys.client_mac);
    server_state.mac_key = std::move(keys.server_mac);
    client_state.enc_key = std::move(keys.client_key);
    server_state.enc_key = std::move(keys.server_key);
    return true;
}

}  // namespace pelk::gmtls
