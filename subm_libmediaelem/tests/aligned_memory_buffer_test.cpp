/*
 * Exercises AlignedMemoryBuffer through its public methods: allocation and resizing, attached
 * memory, edits at both ends and at offsets, copying and moving, and refused allocations. The
 * tests keep memory size (the capacity) apart from data size (the bytes in use). Several also read
 * the process-wide log and so clear it before the step whose message or count they check.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "aligned-memory-buffer.h"

using media::AlignedMemoryBuffer;

namespace aligned_memory_test {

std::vector<uint8_t> Data(const AlignedMemoryBuffer& b) {
    return std::vector<uint8_t>(b.GetMemoryPtr(), b.GetMemoryPtr() + b.GetDataSize());
}

std::vector<uint8_t> Bytes(const char* text) {
    return std::vector<uint8_t>(text, text + std::strlen(text));
}

// Matches a substring of any recorded text, so a message left from an earlier step would also
// count.
bool Logged(const std::wstring& text) {
    for (const std::wstring& t : karbis_test::ProcessLog()->Texts())
        if (t.find(text) != std::wstring::npos)
            return true;
    return false;
}

}  // namespace aligned_memory_test

using aligned_memory_test::Bytes;
using aligned_memory_test::Data;
using aligned_memory_test::Logged;

TEST(AlignedMemoryBuffer, AllocationIsAlignedAndGuarded) {
    AlignedMemoryBuffer b;
    ASSERT_TRUE(b.SetDataSize(1));
    EXPECT_EQ(b.GetMemorySize(), 32u);
    EXPECT_EQ(b.GetDataSize(), 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.GetMemoryPtr()) % 32, 0u);
    // The one-byte request was rounded up to 32, so the zeroed guards are bytes -32 to -1 and 32
    // to 63.
    for (int i = 1; i <= 32; ++i) {
        EXPECT_EQ(b.GetMemoryPtr()[-i], 0) << -i;
        EXPECT_EQ(b.GetMemoryPtr()[31 + i], 0) << 31 + i;
    }
    EXPECT_FALSE(b.IsMemoryAttached());
}

TEST(AlignedMemoryBuffer, SizingKeepsDataAndShrinksOnlyWhenExact) {
    AlignedMemoryBuffer b;
    std::vector<uint8_t> pattern(100);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = uint8_t(i + 1);
    ASSERT_TRUE(b.SetMemorySize(128, false));
    ASSERT_TRUE(b.PushBack(pattern.data(), pattern.size()));
    uint8_t* before = b.GetMemoryPtr();
    // Without the exact flag a smaller request keeps the 128-byte block, so the pointer must not
    // change.
    EXPECT_TRUE(b.SetMemorySize(100, false));
    EXPECT_EQ(b.GetMemoryPtr(), before);
    EXPECT_TRUE(b.SetMemorySize(100, true));  // reallocated to 128 all the same
    EXPECT_EQ(b.GetMemorySize(), 128u);
    EXPECT_EQ(Data(b), pattern);
    // An exact shrink below the data size cuts the data too: of 100 bytes the first 64 remain.
    EXPECT_TRUE(b.SetMemorySize(64, true));
    EXPECT_EQ(b.GetMemorySize(), 64u);
    EXPECT_EQ(Data(b), std::vector<uint8_t>(pattern.begin(), pattern.begin() + 64));
    // An exact size of zero releases the block and drops the data.
    EXPECT_TRUE(b.SetMemorySize(0, true));
    EXPECT_EQ(b.GetMemoryPtr(), nullptr);
    EXPECT_EQ(b.GetDataSize(), 0u);
}

TEST(AlignedMemoryBuffer, AttachedMemoryIsNeverGrownOrFreed) {
    // Declared outside the inner block so that it outlives both buffers, whose destructors run
    // first.
    alignas(32) uint8_t external[64] = {};
    {
        AlignedMemoryBuffer b;
        b.AttachMemoryToBuffer(external, sizeof external, 10);
        EXPECT_TRUE(b.IsMemoryAttached());
        // The data may grow from 10 bytes to the attached capacity of 64, but not by one byte
        // more, since that would need a reallocation.
        EXPECT_TRUE(b.SetDataSize(64));
        EXPECT_FALSE(b.SetDataSize(65));
        EXPECT_FALSE(b.PushBack(external, 1));
        EXPECT_TRUE(b.SetMemorySize(32, true));  // fits; nothing changes
        EXPECT_FALSE(b.SetMemorySize(65, false));
        EXPECT_EQ(b.GetMemoryPtr(), external);

        AlignedMemoryBuffer owner;
        ASSERT_TRUE(owner.MoveDataFromAnotherBuffer(b));  // attached data is copied, not taken
        EXPECT_NE(owner.GetMemoryPtr(), external);
        EXPECT_FALSE(owner.IsMemoryAttached());
        EXPECT_EQ(owner.GetDataSize(), 64u);
        // The source is left detached and empty even though its bytes were copied.
        EXPECT_EQ(b.GetMemoryPtr(), nullptr);
    }  // ASan would report a free of the stack block
    SUCCEED();
}

TEST(AlignedMemoryBuffer, EndsOfTheData) {
    AlignedMemoryBuffer b;
    // The temporary vector lives until the end of the full expression, so its pointer stays valid
    // during the call.
    ASSERT_TRUE(b.PushBack(Bytes("xyz").data(), 3));
    ASSERT_TRUE(b.PushFront(Bytes("abc").data(), 3));
    EXPECT_EQ(Data(b), Bytes("abcxyz"));
    EXPECT_TRUE(b.PopFront(2));
    EXPECT_EQ(Data(b), Bytes("cxyz"));

    karbis_test::ProcessLog()->Clear();
    // Only four bytes are left. Popping five fails, yet still empties the buffer and logs the
    // message.
    EXPECT_FALSE(b.PopBack(5));
    EXPECT_EQ(b.GetDataSize(), 0u);
    EXPECT_TRUE(Logged(L"AlignedMemoryBuffer::PopBack byte_size > _DataSize"));

    ASSERT_TRUE(b.PushBack(Bytes("abcd").data(), 4));
    karbis_test::ProcessLog()->Clear();
    // PopFront also empties the buffer on failure, but logs nothing, unlike PopBack.
    EXPECT_FALSE(b.PopFront(5));
    EXPECT_EQ(b.GetDataSize(), 0u);
    EXPECT_EQ(karbis_test::ProcessLog()->Count(), 0u);
    ASSERT_TRUE(b.PushBack(Bytes("abcd").data(), 4));
    // Popping exactly what is there counts as success.
    EXPECT_TRUE(b.PopFront(4));
    EXPECT_EQ(b.GetDataSize(), 0u);

    EXPECT_FALSE(b.PushBack(nullptr, 1));
    EXPECT_TRUE(Logged(L"AlignedMemoryBuffer::PushBack() - !buf"));
    // A null pointer is refused only when there are bytes to copy.
    EXPECT_TRUE(b.PushBack(nullptr, 0));
}

TEST(AlignedMemoryBuffer, PutAndGetAtOffsets) {
    AlignedMemoryBuffer b;
    std::vector<uint8_t> twenty(20, 7);
    ASSERT_TRUE(b.PutDataToBuffer(0, twenty.data(), 20));
    EXPECT_TRUE(b.PutDataToBuffer(10, nullptr, 0));  // cuts the data at the offset
    EXPECT_EQ(b.GetDataSize(), 10u);
    ASSERT_TRUE(b.PutDataToBuffer(40, Bytes("ab").data(), 2));  // grows over unwritten bytes
    EXPECT_EQ(b.GetDataSize(), 42u);
    uint8_t out[4] = {};
    // The data ends at 42, so a read of four bytes from offset 40 is shortened to two; a read
    // starting at 42 gives none.
    EXPECT_EQ(b.GetDataFromBuffer(40, out, 4), 2u);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(b.GetDataFromBuffer(42, out, 4), 0u);
    EXPECT_FALSE(b.PutDataToBuffer(0, nullptr, 3));
}

TEST(AlignedMemoryBuffer, CopyMoveAndAssign) {
    AlignedMemoryBuffer a;
    ASSERT_TRUE(a.SetMemorySize(256, false));
    ASSERT_TRUE(a.PushBack(Bytes("hello").data(), 5));
    AlignedMemoryBuffer copy(a);
    EXPECT_EQ(copy.GetMemorySize(), 32u);  // follows the data, not the memory
    EXPECT_EQ(Data(copy), Bytes("hello"));

    AlignedMemoryBuffer moved;
    uint8_t* memory = a.GetMemoryPtr();
    ASSERT_TRUE(moved.MoveDataFromAnotherBuffer(a));
    // Owned memory changes hands without a copy: the pointer is the same and the source ends up
    // empty.
    EXPECT_EQ(moved.GetMemoryPtr(), memory);
    EXPECT_EQ(Data(moved), Bytes("hello"));
    EXPECT_EQ(a.GetMemoryPtr(), nullptr);
    EXPECT_EQ(a.GetDataSize(), 0u);

    AlignedMemoryBuffer assigned;
    assigned = moved;
    EXPECT_EQ(Data(assigned), Bytes("hello"));
    // Self-assignment must not lose the bytes it is about to copy.
    assigned = assigned;
    EXPECT_EQ(Data(assigned), Bytes("hello"));

    // Data without memory: a caller's attachment that claims bytes it does not have.
    AlignedMemoryBuffer broken;
    broken.AttachMemoryToBuffer(nullptr, 0, 8);
    karbis_test::ProcessLog()->Clear();
    // Assignment reports a failed copy by throwing, where the other methods return false.
    EXPECT_THROW(assigned = broken, std::bad_alloc);
    EXPECT_TRUE(Logged(L"AlignedMemoryBuffer::PutDataToBuffer(): !pt_data"));
}

TEST(AlignedMemoryBuffer, FailedAllocationsAreLoggedOncePerRun) {
    // A size the allocator must refuse (beyond any address space) without aborting.
    const uint64_t impossible = uint64_t(1) << 62;
    AlignedMemoryBuffer b;
    karbis_test::ProcessLog()->Clear();
    EXPECT_FALSE(b.SetMemorySize(impossible, false));
    EXPECT_FALSE(b.SetMemorySize(impossible, false));
    // The flag counts consecutive failures across calls, and only the first of them is logged.
    EXPECT_EQ(media::mem_assert_flag.load(), 2u);
    EXPECT_EQ(karbis_test::ProcessLog()->Count(), 1u);
    EXPECT_TRUE(Logged(L"aligned_malloc() has failed to allocate 4611686018427387904 (0x4000000000000000) bytes"));
    // A successful allocation ends the run and resets the counter, so the next failure is logged
    // again and brings the log to two records.
    EXPECT_TRUE(b.SetMemorySize(64, false));
    EXPECT_EQ(media::mem_assert_flag.load(), 0u);
    EXPECT_FALSE(b.SetMemorySize(impossible, false));
    EXPECT_EQ(karbis_test::ProcessLog()->Count(), 2u);
    EXPECT_EQ(b.GetMemorySize(), 64u);  // unchanged by the failures
}
