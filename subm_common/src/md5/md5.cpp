/*
 * Computes MD5 digests of byte buffers, strings, wide texts and files, either in one call or by
 * feeding data piece by piece. ResetHash starts a message, ProcessDataToHash takes its bytes in
 * pieces of any size, and CompleteHash pads it and stores the digest. Input is cut into 64-byte
 * blocks for _DoCalcStepMD5, with an incomplete block waiting in buffer_ until later data or the
 * padding fills it. The digest can be read only once completed_ is set. The free functions at the
 * end wrap one hash object per call and return its text form.
 */
#include "md5/md5.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include "fs/FileSystem.h"
#include "text/int_conv.h"

namespace cmn {

namespace {

constexpr uint32_t kReadBufferSize = 65536;

inline uint32_t RotL(uint32_t x, int n) {
    // n must be 1 to 31, since a shift by 32 is undefined; kShift stays within 4 to 23.
    return (x << n) | (x >> (32 - n));
}

inline uint32_t LoadLe32(const uint8_t* p) {
    // Each byte is widened before its shift, because p[3] << 24 as a signed int could reach the
    // sign bit. Assembling by bytes also makes the result independent of the host's byte order and
    // of alignment.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Sine-derived additive constants and per-step shifts of the four rounds.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Row is the round, column the step modulo 4.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

}  // namespace

MD5Hash::MD5Hash() {
    ResetHash();
}

void MD5Hash::ResetHash() {
    state_[0] = 0x67452301;
    state_[1] = 0xefcdab89;
    state_[2] = 0x98badcfe;
    state_[3] = 0x10325476;
    bitCount_[0] = bitCount_[1] = 0;
    std::memset(digest_, 0, sizeof(digest_));
    std::memset(buffer_, 0, sizeof(buffer_));
    completed_ = false;
}

void MD5Hash::_DoCalcStepMD5(const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = LoadLe32(block + 4 * i);

    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        const int round = i / 16;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                g = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                // Each round visits all 16 words once in its own order: here steps 16, 17 and 18
                // read words 1, 6 and 11.
                g = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
                break;
        }
        const uint32_t next = b + RotL(a + f + kT[i] + x[g], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The block's result is added to the state it started from, which chains each block to those
    // before it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void MD5Hash::ProcessDataToHash(const void* data, uint64_t count) {
    if (count == 0) {
        return;
    }
    const uint8_t* in = static_cast<const uint8_t*>(data);
    // The fill of buffer_ is not stored but derived from the bit count, so it must be read before
    // the count is advanced: 24 bits means 3 bytes waiting.
    const uint32_t used = (bitCount_[0] >> 3) & 0x3F;

    // The bit length is a 64-bit counter kept in two words.
    const uint64_t bits = (uint64_t(bitCount_[1]) << 32 | bitCount_[0]) + (count << 3);
    bitCount_[0] = uint32_t(bits);
    bitCount_[1] = uint32_t(bits >> 32);

    uint64_t pos = 0;
    if (used != 0) {
        // With 60 bytes waiting and 10 coming in, 4 complete the block, pos becomes 4 and the
        // other 6 go to the front of buffer_ below.
        const uint32_t room = 64 - used;
        if (count < room) {
            std::memcpy(buffer_ + used, in, size_t(count));
            return;
        }
        std::memcpy(buffer_ + used, in, room);
        _DoCalcStepMD5(buffer_);
        pos = room;
    }
    for (; pos + 64 <= count; pos += 64) {
        _DoCalcStepMD5(in + pos);
    }
    if (pos < count) {
        std::memcpy(buffer_, in + pos, size_t(count - pos));
    }
}

void MD5Hash::CompleteHash() {
    uint8_t lengthBytes[8];
    // The length is saved first, because feeding the padding advances bitCount_ too.
    StoreLe32(lengthBytes, bitCount_[0]);
    StoreLe32(lengthBytes + 4, bitCount_[1]);

    const uint32_t used = (bitCount_[0] >> 3) & 0x3F;
    // Pads to 56 bytes modulo 64, leaving 8 for the length. With 3 bytes used it adds 53; with 60
    // used it adds 60 and spills into a second block. The result is 1 to 64, so the 0x80 marker is
    // always included and kPadding is long enough.
    const uint32_t padLen = (used < 56) ? (56 - used) : (120 - used);
    static const uint8_t kPadding[64] = {0x80};
    ProcessDataToHash(kPadding, padLen);
    ProcessDataToHash(lengthBytes, 8);

    for (int i = 0; i < 4; ++i)
        StoreLe32(digest_ + 4 * i, state_[i]);
    completed_ = true;
}

bool MD5Hash::CalculateHash(const void* data, uint64_t count) {
    ResetHash();
    ProcessDataToHash(data, count);
    CompleteHash();
    return true;
}

bool MD5Hash::CalculateHash(const std::string& text) {
    return CalculateHash(text.data(), text.size());
}

bool MD5Hash::CalculateHash(const std::wstring& text) {
    static_assert(sizeof(wchar_t) == 4, "wide text is hashed as 32-bit code units");
    ResetHash();
    // The size is a multiple of 64, so full chunks are hashed in place without passing through
    // buffer_.
    uint8_t chunk[4 * 256];
    size_t inChunk = 0;
    for (wchar_t ch : text) {
        StoreLe32(chunk + inChunk, uint32_t(ch));
        inChunk += 4;
        if (inChunk == sizeof(chunk)) {
            ProcessDataToHash(chunk, inChunk);
            inChunk = 0;
        }
    }
    ProcessDataToHash(chunk, inChunk);
    CompleteHash();
    return true;
}

bool MD5Hash::CalculateFileHash(const std::wstring& path) {
    ResetHash();
    // Allocated before the file is opened, so a failed allocation leaves no open file behind.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadBufferSize]);

    fs::IFile* file = fs::fsys->OpenFile(path.c_str(), fs::kOpenRead, 0);
    if (file == nullptr) {
        return false;
    }
    auto closeFile = [&file]() { fs::Destroy(file); };

    uint64_t size = 0;
    // An empty file counts as a failure and gets no digest, unlike an empty buffer passed to
    // CalculateHash.
    if (!file->GetSize(size) || size == 0) {
        closeFile();
        return false;
    }

    uint64_t remaining = size;
    while (remaining > 0) {
        const uint32_t want = remaining < kReadBufferSize ? uint32_t(remaining) : kReadBufferSize;
        uint32_t done = 0;
        if (!file->Read(buffer.get(), want, done)) {
            closeFile();
            return false;
        }
        ProcessDataToHash(buffer.get(), done);
        remaining -= done;
        // A short read means the file shrank while it was hashed: its digest is that of the
        // content that is there now, rather than waiting for bytes that will never come.
        if (done < want) {
            break;
        }
    }
    closeFile();
    CompleteHash();
    return true;
}

// Points into this object: it lives no longer than the hash, and the next ResetHash zeroes the
// bytes.
const uint8_t* MD5Hash::GetHashDataPtr() const {
    return completed_ ? digest_ : nullptr;
}

std::string MD5Hash::GetHashAsString() const {
    if (!completed_) {
        return std::string();
    }
    char text[2 * sizeof(digest_) + 1];
    cmn::bytes2hex(digest_, sizeof(digest_), text, sizeof(text));
    return std::string(text);
}

bool MD5Hash::operator==(const MD5Hash& other) const {
    if (completed_ != other.completed_) {
        return false;
    }
    // Two unfinished hashes compare equal whatever data they have taken in.
    return !completed_ || std::memcmp(digest_, other.digest_, sizeof(digest_)) == 0;
}

bool MD5Hash::operator<(const MD5Hash& other) const {
    return !completed_ && other.completed_;
}

std::string CalculateMD5StringHash(const wchar_t* text) {
    if (text == nullptr) {
        throw std::logic_error("CalculateMD5StringHash: null text");
    }
    MD5Hash hash;
    hash.CalculateHash(std::wstring(text));
    return hash.GetHashAsString();
}

std::string CalculateMD5BufferHash(const void* data, uint64_t count) {
    MD5Hash hash;
    hash.CalculateHash(data, count);
    return hash.GetHashAsString();
}

std::string CalculateMD5FileHash(const std::wstring& path) {
    MD5Hash hash;
    // An empty result tells the caller that the file could not be hashed.
    if (!hash.CalculateFileHash(path)) {
        return std::string();
    }
    return hash.GetHashAsString();
}

}  // namespace cmn
