/*
 * Interprets a byte string as a program of packet-buffer calls and applies each call to an MBUF
 * and to a flat vector, predicting from the vector alone whether most calls must succeed. Run
 * measures the free engine memory, lets a Runner execute the program, and measures again once the
 * Runner is destroyed. For each operation Go takes a snapshot of the shared blocks, calls Step,
 * and then compares chain, bytes and shared blocks through Check and CheckShared. The first
 * failure is kept in error_ and ends the run. Prepare has to come first, because it starts the
 * engine memory the calls allocate from.
 */
#include "sdk/ipsc_base/fuzz/mbuf/mbuf_model.h"

#include <cstring>
#include <random>
#include <sstream>

#include "platform/bytes/byte_io.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"

namespace pelk::mbuf_model {
namespace {

constexpr uint32_t kMid = 0x2010000;
// Packets stay well inside the engine partition however the input grows them.
constexpr uint64_t kMaxTotal = 64 * 1024;
// Has to match the switch in Step: cases 0 to 12 are written out and 13 falls to the default.
// Adding a case means raising this number, which also changes what existing programs do.
constexpr int kOperations = 14;

int32_t Quiet(uint32_t, uint32_t, const char *) {
    return 0;
}

// A block another packet also holds: this run keeps one reference.
struct SharedBlock {
    // Owned as one extra reference, given back by the Runner's destructor, so the block stays
    // readable after the packet has dropped it.
    uint8_t *block;
    uint64_t size;
    std::vector<uint8_t> before;  // the whole block before the operation
    uint64_t data_from = 0;       // the data range before the operation
    uint64_t data_to = 0;
};

class Runner {
public:
    explicit Runner(std::span<const uint8_t> program) : in_(program) {}
    // Gives back the packet and then the extra references, on success and failure alike; Run
    // relies on this for its memory comparison.
    ~Runner();
    std::string Go(size_t *operations);

private:
    bool Step(uint8_t op);
    bool Check(const char *what);
    // Keeps the first reason only. The constant false result lets a check end with "return
    // Fail(...)" or "condition || Fail(...)".
    bool Fail(const std::string &why) {
        if (error_.empty()) {
            error_ = why;
        }
        return false;
    }
    uint16_t U16() {
        uint16_t v = 0;
        // An exhausted input reads as 0, so a program cut off in the middle of an operation still
        // runs to a defined end.
        return in_.read_u16be(v) ? v : 0;
    }
    // n bytes of a running pattern; data() is never null, even for n = 0.
    std::vector<uint8_t> Pattern(uint64_t n) {
        std::vector<uint8_t> out(n);
        out.reserve(n + 1);
        for (auto &b : out) {
            // The counter runs on across calls, and since 131 is odd, 256 bytes in a row are all
            // different. The first bytes are 131 + 7 = 138 and then 262 + 7 = 269, cut to 13, so
            // misplaced or swapped data shows up in the comparison.
            b = static_cast<uint8_t>(++counter_ * 131 + 7);
        }
        return out;
    }
    void SnapshotShared();
    bool CheckShared(bool wrote);

    ByteReader in_;
    MBUF *m_ = nullptr;
    std::vector<uint8_t> model_;
    std::vector<SharedBlock> shared_;
    uint32_t counter_ = 0;
    std::string error_;
};

Runner::~Runner() {
    if (m_ != nullptr) {
        (void)MBUF_Destroy(m_);
    }
    for (SharedBlock &s : shared_) {
        (void)VOS_Free(s.block);
    }
}

// Walks the chain before any bytes are copied: each block's data range must lie within its block,
// and the head's total and block count must equal what the chain adds up to. Only then are the
// contents compared with the model.
bool Runner::Check(const char *what) {
    uint64_t sum = 0;
    uint64_t blocks = 0;
    for (const MBUF_DataBlockDescriptor *d = &m_->stDataBlockDescriptor; d != nullptr;
         d = d->pstNextDataBlockDescriptor) {
        ++blocks;
        sum += d->ulDataLength;
        // A data range may be empty and may start right at the block's end, which is how a block
        // looks when its headroom fills it.
        if (d->pucData < d->pucDataBlock ||
            d->pucData + d->ulDataLength > d->pucDataBlock + d->ulDataBlockLength) {
            return Fail(std::string(what) + ": data outside their block");
        }
        // Bounds the walk if a link points back into the chain.
        if (blocks > 100000) {
            return Fail(std::string(what) + ": chain does not end");
        }
    }
    if (sum != m_->ulTotalDataLength || blocks != m_->ulDataBlockNumber) {
        std::ostringstream why;
        why << what << ": total " << m_->ulTotalDataLength << " vs sum " << sum << ", count "
            << m_->ulDataBlockNumber << " vs chain " << blocks;
        return Fail(why.str());
    }
    if (sum != model_.size()) {
        return Fail(std::string(what) + ": length differs from the model");
    }
    std::vector<uint8_t> flat(model_.size() + 1);  // never a null buffer
    if (MBUF_CopyDataFromMBufToBuffer(m_, 0, model_.size(), flat.data()) != 0 ||
        !std::equal(model_.begin(), model_.end(), flat.begin())) {
        return Fail(std::string(what) + ": bytes differ from the model");
    }
    return true;
}

void Runner::SnapshotShared() {
    for (SharedBlock &s : shared_) {
        s.before.assign(s.block, s.block + s.size);
        // The empty range is the default for a shared block the packet no longer holds; none of
        // its bytes may then change, even in a write step.
        s.data_from = s.data_to = 0;
        for (const MBUF_DataBlockDescriptor *d = &m_->stDataBlockDescriptor; d != nullptr;
             d = d->pstNextDataBlockDescriptor) {
            if (d->pucDataBlock == s.block) {
                s.data_from = static_cast<uint64_t>(d->pucData - s.block);
                s.data_to = s.data_from + d->ulDataLength;
            }
        }
    }
}

// Only an explicit write may change a shared block, and only inside its data.
bool Runner::CheckShared(bool wrote) {
    for (const SharedBlock &s : shared_) {
        for (uint64_t i = 0; i < s.size; ++i) {
            // With the data at bytes 100 to 149 of a block, data_from is 100 and data_to is 150: a
            // write step may change those 50 bytes, but neither the headroom before them nor the
            // room behind them.
            const bool may_change = wrote && i >= s.data_from && i < s.data_to;
            if (!may_change && s.block[i] != s.before[i]) {
                return Fail("a shared block was written at byte " + std::to_string(i));
            }
        }
    }
    return true;
}

// The program starts with two 16-bit numbers, headroom and length, followed by five bytes for each
// operation: the opcode and two 16-bit operands. The operation count is stored only when the input
// has been run to its end.
std::string Runner::Go(size_t *operations) {
    // The range reaches 2099, so values from 2049 on exercise the refusal of a headroom larger
    // than a block.
    const uint64_t headroom = U16() % 2100;
    const uint64_t length = U16() % 6000;
    const std::vector<uint8_t> first = Pattern(length);
    m_ = MBUF_CreateByCopyBuffer(headroom, length, first.data(), MBUF_TYPE_DATA, kMid);
    // A refused creation is the expected outcome here and ends the run with no error, as there is
    // no packet to work on.
    if (headroom > MBUF_DATA_BLOCK_SIZE) {
        return m_ == nullptr ? "" : "a headroom above 2048 was taken";
    }
    if (m_ == nullptr) {
        return "create failed";
    }
    model_ = first;
    if (!Check("create")) {
        return error_;
    }
    size_t count = 0;
    uint8_t op = 0;
    while (in_.read_u8(op)) {
        // Has to run before Step, because CheckShared compares against the bytes and data ranges
        // as they were before the operation.
        SnapshotShared();
        // Opcode 1 is the explicit write. The other operations may move pointers or replace
        // blocks, but must leave the bytes of a shared block alone.
        const bool wrote = op % kOperations == 1;
        if (!Step(op) || !Check("step") || !CheckShared(wrote)) {
            return "operation " + std::to_string(count) + " (" + std::to_string(op % kOperations) +
                   "): " + error_;
        }
        ++count;
    }
    if (operations != nullptr) {
        *operations = count;
    }
    return "";
}

bool Runner::Step(uint8_t op) {
    const uint64_t total = model_.size();
    // Both operands are read for every opcode, even one that ignores them, so each operation takes
    // five bytes and changing an opcode does not shift the rest of the program.
    const uint64_t a = U16();
    const uint64_t b = U16();
    switch (op % kOperations) {
        case 0: {  // read a range out
            // Adding 8 lets offsets run up to 7 past the end, to exercise refusals, and keeps the
            // modulus above zero for an empty packet.
            const uint64_t off = a % (total + 8);
            const uint64_t len = b % (total + 8);
            std::vector<uint8_t> out(len + 1);
            // The offset is compared first, so total - off cannot wrap below zero.
            const bool ok = off <= total && len <= total - off;
            if ((MBUF_CopyDataFromMBufToBuffer(m_, off, len, out.data()) == 0) != ok) {
                return Fail("read outcome");
            }
            if (ok && !std::equal(out.begin(), out.begin() + static_cast<long>(len),
                                  model_.begin() + static_cast<long>(off))) {
                return Fail("read bytes");
            }
            return true;
        }
        case 1: {  // write at an offset, possibly past the end
            const uint64_t off = a % (total + 8);
            uint64_t len = b % 5000;
            // Past the limit the write shrinks to nothing instead of being skipped: at a total of
            // 62000, a length of 4000 would reach 66000, above 65536, so 0 bytes are written.
            if (total + len > kMaxTotal) {
                len = 0;
            }
            const std::vector<uint8_t> data = Pattern(len);
            // An offset equal to the total is valid and appends; only one beyond it would leave a
            // gap and must be refused.
            const bool ok = off <= total;
            if ((MBUF_CopyDataFromBufferToMBuf(m_, off, len, data.data(), kMid) == 0) != ok) {
                return Fail("write outcome");
            }
            if (ok) {
                // The model grows only by the part that goes past its end: 50 bytes at offset 80
                // of a packet of 100 give 130.
                if (off + len > model_.size()) {
                    model_.resize(off + len);
                }
                std::copy(data.begin(), data.end(), model_.begin() + static_cast<long>(off));
            }
            return true;
        }
        case 2: {  // copy a range into a new packet
            const uint64_t off = a % (total + 8);
            const uint64_t len = b % (total + 8);
            const uint64_t headroom = (a ^ b) % 2100;
            // Changes one byte of the packet info so that the comparison with the copy below has
            // varying contents to find.
            m_->aucPacketInfo[a % MBUF_PACKET_INFO_SIZE] = static_cast<uint8_t>(b);
            MBUF *copy = MBUF_RawCopy(m_, off, len, headroom, kMid);
            const bool ok = off <= total && len <= total - off && headroom <= MBUF_DATA_BLOCK_SIZE;
            if ((copy != nullptr) != ok) {
                return Fail("raw copy outcome");
            }
            if (copy == nullptr) {
                return true;
            }
            // One spare byte keeps the buffer from being null at length 0, and the comparison
            // leaves it out through end() - 1. The verdict is held in a variable so that the copy
            // is destroyed on both outcomes.
            std::vector<uint8_t> out(len + 1);
            const bool same =
                copy->ulTotalDataLength == len &&
                MBUF_CopyDataFromMBufToBuffer(copy, 0, len, out.data()) == 0 &&
                std::equal(out.begin(), out.end() - 1, model_.begin() + static_cast<long>(off)) &&
                std::memcmp(copy->aucPacketInfo, m_->aucPacketInfo, MBUF_PACKET_INFO_SIZE) == 0;
            (void)MBUF_Destroy(copy);
            return same || Fail("raw copy bytes");
        }
        case 3: {  // cut the head and free emptied blocks
            const uint64_t len = a % (total + 8);
            const bool ok = len <= total;
            if ((MBUF_CutAndFreeHead(m_, len) == 0) != ok) {
                return Fail("cut head outcome");
            }
            if (ok) {
                model_.erase(model_.begin(), model_.begin() + static_cast<long>(len));
            }
            return true;
        }
        case 4: {  // cut a part
            const uint64_t off = a % (total + 8);
            const uint64_t len = b % (total + 8);
            const bool ok = off <= total && len <= total - off;
            if ((MBUF_CutPart(m_, off, len) == 0) != ok) {
                return Fail("cut part outcome");
            }
            if (ok) {
                model_.erase(model_.begin() + static_cast<long>(off),
                             model_.begin() + static_cast<long>(off + len));
            }
            return true;
        }
        case 5: {  // cut the tail
            const uint64_t len = a % (total + 8);
            const bool ok = len <= total;
            if ((MBUF_CutTail(m_, len) == 0) != ok) {
                return Fail("cut tail outcome");
            }
            if (ok) {
                model_.resize(total - len);
            }
            return true;
        }
        case 6: {  // append space and fill it
            // 2100 stands above the largest request of 2099, so the test holds whatever length
            // would be drawn. Lengths from 2049 to 2099 must be refused.
            const uint64_t len = total + 2100 > kMaxTotal ? 0 : a % 2100;
            uint8_t *space = MBUF_AppendMemorySpace(m_, len, kMid);
            const bool ok = len <= MBUF_DATA_BLOCK_SIZE;
            // A length of 0 must still return a pointer, since null is the sign of refusal.
            if ((space != nullptr) != ok) {
                return Fail("append outcome");
            }
            if (ok) {
                const std::vector<uint8_t> data = Pattern(len);
                // The bytes go in through the returned pointer. If that pointed into a shared
                // block, CheckShared would report it, as this opcode may change none of its bytes.
                std::copy(data.begin(), data.end(), space);
                model_.insert(model_.end(), data.begin(), data.end());
            }
            return true;
        }
        case 7: {  // pull up
            const uint64_t len = a % 2100;
            const bool ok = len <= total && len <= MBUF_DATA_BLOCK_SIZE;
            if ((MBUF_PullUp(m_, len, kMid) == 0) != ok) {
                return Fail("pull-up outcome");
            }
            // After success the first len bytes must lie in the first block, so that a header can
            // be read through one pointer.
            if (ok && m_->stDataBlockDescriptor.ulDataLength < len) {
                return Fail("pull-up left the bytes apart");
            }
            return true;
        }
        case 8: {  // prepend a block for a header
            const uint64_t len = total + 2100 > kMaxTotal ? 0 : a % 2100;
            const bool ok = len <= MBUF_DATA_BLOCK_SIZE;
            if ((MBUF_PrependDataBlock(m_, len, kMid) == 0) != ok) {
                return Fail("prepend outcome");
            }
            if (ok) {
                // The prepended bytes count as packet data at once and must read as zeros.
                model_.insert(model_.begin(), len, 0);
            }
            return true;
        }
        case 9: {  // compress
            // With three blocks the count runs from 0 to 4: 1 to 3 must work and leave exactly
            // that many blocks, while 0 and 4 must be refused.
            const uint64_t count = a % (m_->ulDataBlockNumber + 2);
            const bool ok = count >= 1 && count <= m_->ulDataBlockNumber;
            if ((MBUF_Compress(m_, count, kMid) == 0) != ok) {
                return Fail("compress outcome");
            }
            if (ok && m_->ulDataBlockNumber != count) {
                return Fail("compress left another block count");
            }
            return true;
        }
        case 10: {  // another packet starts to hold a block
            // Up to four blocks are shared in a run, and the references are held until the Runner
            // is destroyed.
            if (shared_.size() >= 4) {
                return true;
            }
            MBUF_DataBlockDescriptor *d = &m_->stDataBlockDescriptor;
            // The block count is at least 1 here, because Check matched it against a chain that
            // begins with the descriptor in the head.
            for (uint64_t i = a % m_->ulDataBlockNumber; i > 0; --i) {
                d = d->pstNextDataBlockDescriptor;
            }
            for (const SharedBlock &s : shared_) {
                // One reference for each block is the rule: the destructor frees each entry once,
                // so a second entry would have to carry a second reference.
                if (s.block == d->pucDataBlock) {
                    return true;
                }
            }
            if (pelk::ipsc::ShareBlockForTest(d->pucDataBlock) != 0) {
                return Fail("could not share a block");
            }
            shared_.push_back({d->pucDataBlock, d->ulDataBlockLength, {}, 0, 0});
            // The snapshot for this step was taken before the block was in the list, and
            // CheckShared runs right after it, so the copy has to be filled here or the comparison
            // would read an empty vector.
            shared_.back().before.assign(d->pucDataBlock, d->pucDataBlock + d->ulDataBlockLength);
            return true;
        }
        case 11: {  // cut the head, keeping emptied blocks
            const uint64_t len = a % (total + 8);
            MBUF_CutHeadInMultiDataBlock(m_, len);
            // This call reports no outcome; a length beyond the total is expected to empty the
            // packet, hence the clamp.
            model_.erase(model_.begin(),
                         model_.begin() + static_cast<long>(len < total ? len : total));
            return true;
        }
        case 12: {  // checksum over the first bytes
            // The modulus total + 1 allows lengths from 0 to the total, so no refusal is drawn.
            // The flat sum is the reference for words that are split across blocks of odd length.
            const uint64_t len = a % (total + 1);
            return IN_Cksum(m_, len) == IN_CksumBuffer(model_.data(), len) || Fail("checksum");
        }
        // The offset, the range, the pull-up length and the block count 0 are each out of bounds.
        // The model is left untouched, so a change made by one of these calls fails the checks
        // after the step.
        default: {  // a refused call must leave everything as it was
            (void)MBUF_CopyDataFromBufferToMBuf(m_, total + 1 + a, 1, model_.data(), kMid);
            (void)MBUF_CutPart(m_, total, 1);
            (void)MBUF_PullUp(m_, total + 1, kMid);
            (void)MBUF_Compress(m_, 0, kMid);
            return true;
        }
    }
}

}  // namespace

void Prepare() {
    pelk::ipsc::StartMemoryForTest();
    ddm_log_SetCallBack(&Quiet);
}

std::string Run(std::span<const uint8_t> program, size_t *operations) {
    const uint64_t before = pelk::ipsc::EngineMemoryFree();
    std::string error;
    {
        // The inner scope ends the Runner's life before the memory is measured again; without it
        // the packet and the shared references would count as a leak.
        Runner runner(program);
        error = runner.Go(operations);
    }
    // An earlier failure takes precedence, so a leak is reported only for a run that was otherwise
    // correct.
    if (error.empty() && pelk::ipsc::EngineMemoryFree() != before) {
        error = "engine memory not returned";
    }
    return error;
}

std::vector<uint8_t> RandomProgram(uint64_t seed, size_t steps) {
    std::mt19937_64 engine(seed);
    // Four bytes for headroom and length and five for each operation: 40 steps give 204 bytes.
    std::vector<uint8_t> program(4 + steps * 5);
    for (auto &b : program) {
        // One draw for each byte, keeping its low 8 bits. The standard fixes the output of this
        // generator, so a seed gives the same program everywhere.
        b = static_cast<uint8_t>(engine());
    }
    return program;
}

}  // namespace pelk::mbuf_model
