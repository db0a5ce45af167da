/*
 * Checks the 64-bit generators against outputs stored in a data file, and the 16-byte identifiers
 * for their bit layout, text form, parsing, order and hashes. The generator tests load the file
 * through LoadExpected and compare one output at a time, so a failure names the first index that
 * differs. The identifier tests use Bytes and Sequence where the result can be worked out by hand,
 * and Generate where uniqueness or the time and counter fields matter. The identifier counter is
 * global to the process, so no test relies on its starting value.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "random/Random.h"

namespace random_test {

namespace {

// Expected outputs computed by tests/data/random_oracle.py from the generators' formulas.
struct Expected {
    std::vector<uint64_t> basic;
    std::vector<uint64_t> shuffled;
    std::vector<uint64_t> tank;
};

// Reads pairs of a kind and a hexadecimal number until extraction fails. A kind other than "basic"
// and "tank" lands in shuffled. A file that can't be opened gives empty lists, which the size
// assertions in the tests catch before anything is indexed.
Expected LoadExpected() {
    Expected e;
    std::ifstream in(std::string(KARBIS_TEST_DATA_DIR) + "/random_definite_expected.txt");
    std::string kind, hex;
    while (in >> kind >> hex) {
        const uint64_t v = std::stoull(hex, nullptr, 16);
        (kind == "basic" ? e.basic : kind == "tank" ? e.tank : e.shuffled).push_back(v);
    }
    return e;
}

// Fills the leading bytes in order and leaves the others as the default constructor made them. The
// index isn't checked, so at most 16 values may be given.
Random::UUIDdata Bytes(std::initializer_list<int> values) {
    Random::UUIDdata id;
    int i = 0;
    for (int v : values)
        id.b[i++] = uint8_t(v);
    return id;
}

Random::UUIDdata Sequence() {
    Random::UUIDdata id;
    for (int i = 0; i < 16; ++i)
        id.b[i] = uint8_t(i);
    return id;
}

std::wstring Format(const Random::UUIDdata& id) {
    // 32 digits, 3 hyphens and the terminating null, which the conversion to wstring needs.
    wchar_t text[36];
    id.FormatGUID(text);
    return text;
}

}  // namespace

TEST(RandomGenerator, DefiniteSeedMatchesIndependentModel) {
    const Expected e = LoadExpected();
    ASSERT_EQ(e.basic.size(), 200u);
    ASSERT_EQ(e.shuffled.size(), 500u);

    Random::BasicGenerator64 basic(false);
    for (size_t i = 0; i < e.basic.size(); ++i) {
        ASSERT_EQ(basic.Generate(), e.basic[i]) << "basic output " << i;
    }
    // Re-seeding starts the same sequence again.
    basic.InitDefinite();
    EXPECT_EQ(basic.Generate(), e.basic[0]);

    // 500 outputs pass the 119-entry table several times over.
    Random::Generator64 gen(false);
    for (size_t i = 0; i < e.shuffled.size(); ++i) {
        ASSERT_EQ(gen.Generate(), e.shuffled[i]) << "shuffled output " << i;
    }
    gen.InitDefinite();
    EXPECT_EQ(gen.Generate(), e.shuffled[0]);
    // The second output is compared as well, so that table entries left from the 500 outputs above
    // have another chance to show.
    EXPECT_EQ(gen.Generate(), e.shuffled[1]);
}

TEST(RandomGenerator, RandomTankRefillsFromCurrentState) {
    const Expected e = LoadExpected();
    ASSERT_EQ(e.tank.size(), 50u);
    Random::Generator64 gen(false);
    // Called on a generator with the definite seed, which keeps the new sequence repeatable and
    // comparable with the file.
    gen.InitRandomTank();
    for (size_t i = 0; i < e.tank.size(); ++i) {
        ASSERT_EQ(gen.Generate(), e.tank[i]) << "output " << i;
    }
}

TEST(RandomGenerator, RandomisedSeedsDifferAndStayInRange) {
    Random::Generator64 a(true);
    // Puts the two constructions at different times, in case the seed depends on the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Random::Generator64 b(true);
    bool differ = false;
    for (int i = 0; i < 16; ++i)
        differ |= a.Generate() != b.Generate();
    EXPECT_TRUE(differ);

    // Every byte lane of the output is used.
    uint64_t seenOr = 0;
    for (int i = 0; i < 1000; ++i)
        seenOr |= a.Generate();
    // With 1000 random outputs a working bit is practically certain to be 1 at least once, so a
    // zero here means a bit that is stuck.
    EXPECT_EQ(seenOr, ~uint64_t(0));
}

TEST(Uuid, GeneratedCarriesVersionAndVariantAndIsUnique) {
    std::set<std::vector<uint8_t>> seen;
    for (int i = 0; i < 2000; ++i) {
        Random::UUIDdata id;
        id.Generate();
        ASSERT_EQ(id.b[6] & 0xF0, 0x40);
        ASSERT_EQ(id.b[8] & 0xC0, 0x80);
        const std::wstring text = Format(id);
        // The version digit is the high digit of b6, which the text writes after b7.
        ASSERT_EQ(text[16], L'4');
        // The fixed top bits 10 leave 0x80 to 0xBF for b8, so its high digit is 8, 9, A or B. It
        // stands at index 19, right after the third hyphen.
        ASSERT_NE(std::wstring(L"89AB").find(text[19]), std::wstring::npos);
        ASSERT_TRUE(seen.insert(std::vector<uint8_t>(id.b, id.b + 16)).second) << "duplicate at " << i;
    }
}

TEST(Uuid, ConcurrentGenerationGivesDistinctIdentifiers) {
    constexpr int kThreads = 4, kPerThread = 2000;
    // Sized before the threads start, so the outer vector never moves and each thread appends only
    // to its own element without a lock.
    std::vector<std::vector<Random::UUIDdata>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&results, t] {
            for (int i = 0; i < kPerThread; ++i) {
                Random::UUIDdata id;
                id.Generate();
                results[t].push_back(id);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // The set drops duplicates, so its size reaches 8000 only if no two identifiers from any
    // thread are equal.
    std::set<Random::UUIDdata> all;
    for (auto& r : results)
        all.insert(r.begin(), r.end());
    EXPECT_EQ(all.size(), size_t(kThreads * kPerThread));
}

TEST(Uuid, TimeAndCounterLayout) {
    const uint64_t before = Random::uuidgen_counter.load();
    Random::UUIDdata a, b;
    a.Generate();
    b.Generate();
    // Consecutive identifiers carry consecutive counter values in b8 (low 6 bits) and b9.
    const unsigned ca = ((a.b[8] & 0x3F) << 8) | a.b[9];
    const unsigned cb = ((b.b[8] & 0x3F) << 8) | b.b[9];
    // A lower bound, as other users of the global counter may advance it too.
    EXPECT_GE(Random::uuidgen_counter.load(), before + 2);
    // Compared for difference, not for a step of one: the 14 bits wrap, so 16383 is followed by 0.
    EXPECT_NE(ca, cb);

    // b4, b5, b7 and the low nibble of b6 hold bits 32..59 of the time stamp (100 ns since
    // 1970); those change only every 7 minutes, so they match the system clock's.
    const uint64_t t100ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count()) /
                            100;
    const uint64_t high = (uint64_t(a.b[6] & 0x0F) << 56) | (uint64_t(a.b[7]) << 48) |
                          (uint64_t(a.b[4]) << 40) | (uint64_t(a.b[5]) << 32);
    // The clock is read after the identifier was made and may have moved on to the next value of
    // these bits, so a difference of one step, 2^32, is accepted.
    EXPECT_LE(int64_t((t100ns & 0x0FFFFFFF00000000ull) - high), int64_t(1) << 32);
}

TEST(Uuid, TextFormAndReadBack) {
    const Random::UUIDdata seq = Sequence();
    // The first group shows b3 down to b0, the next two b5 b4 and b7 b6, and the last b8 to b15 in
    // order. As each byte holds its own index, the text shows where every byte goes.
    EXPECT_EQ(Format(seq), L"03020100-0504-0706-08090A0B0C0D0E0F");
    EXPECT_EQ(Random::UUIDdata::GetFormattedGuidSize(), 35u);

    const wchar_t* text = L"03020100-0504-0706-08090A0B0C0D0E0F";
    Random::UUIDdata read;
    const wchar_t* end = nullptr;
    ASSERT_TRUE(read.ReadGUID(text, &end));
    EXPECT_EQ(read, seq);
    // The end pointer is one past the last digit read, here the terminating null.
    EXPECT_EQ(end, text + 35);
    EXPECT_EQ(*end, L'\0');

    // Either case of letters; reading stops after 16 bytes without looking further.
    const wchar_t* longer = L"03020100-0504-0706-08090a0b0c0d0e0f}trailing";
    ASSERT_TRUE(read.ReadGUID(longer, &end));
    EXPECT_EQ(read, seq);
    EXPECT_EQ(end, longer + 35);

    // Generated identifiers survive the round trip.
    for (int i = 0; i < 50; ++i) {
        Random::UUIDdata g, back;
        g.Generate();
        const std::wstring t = Format(g);
        ASSERT_TRUE(back.ReadGUID(t.c_str()));
        ASSERT_EQ(back, g);
    }

    // Without hyphens, one group supplies all 16 bytes in text order.
    ASSERT_TRUE(read.ReadGUID(L"000102030405060708090A0B0C0D0E0F"));
    EXPECT_EQ(read, seq);
}

TEST(Uuid, ReadFailures) {
    struct Case {
        const wchar_t* text;
        size_t endAt;             // expected end position
        std::vector<int> prefix;  // expected leading bytes; the rest must be 0
    };
    // The end position is that of the first character not accepted: index 4 for the X, index 9 for
    // the second hyphen. A group cut short still stores its bytes reversed, so "0302" gives b0 =
    // 02 and b1 = 03. In "030" the lone last digit is passed over, giving end 3, but stores no
    // byte.
    const Case cases[] = {
        {L"", 0, {}},
        {L"-03020100", 0, {}},
        {L"{03020100-0504-0706-08090A0B0C0D0E0F}", 0, {}},
        {L"0302", 4, {0x02, 0x03}},                                 // ends before 16 bytes
        {L"03020100-0504", 13, {0, 1, 2, 3, 4, 5}},                 // end right after a group
        {L"03020100-", 9, {0, 1, 2, 3}},                            // end right after a hyphen
        {L"03020100--0504", 9, {0, 1, 2, 3}},                       // two hyphens
        {L"0302X100-0504-0706-08090A0B0C0D0E0F", 4, {0x02, 0x03}},  // not a digit
        {L"030", 3, {0x03}},                                        // a digit cut off by the end
        {L"03020100-0504-0706-08090A0B0C0D0E", 33, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
    };
    for (const Case& c : cases) {
        // Filled with 0xEE so that bytes ReadGUID sets to zero on failure can be told from bytes
        // it left alone.
        Random::UUIDdata id = Bytes(
            {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
        const wchar_t* end = nullptr;
        EXPECT_FALSE(id.ReadGUID(c.text, &end)) << "text: " << std::wstring(c.text).size();
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(size_t(end - c.text), c.endAt)
            << "end position for case of length " << std::wstring(c.text).size();
        for (size_t i = 0; i < 16; ++i) {
            const int want = i < c.prefix.size() ? c.prefix[i] : 0;
            EXPECT_EQ(id.b[i], want) << "byte " << i << " for case of length " << std::wstring(c.text).size();
        }
    }
    Random::UUIDdata id;
    EXPECT_FALSE(id.ReadGUID(nullptr));
}

TEST(Uuid, HashesAndComparison) {
    Random::UUIDdata ff;
    for (auto& v : ff.b)
        v = 0xFF;
    // The expected hashes are sums of the bytes taken as big-endian words, cut to the word size:
    // 16 * 0xFF = 0xFF0 gives 0xF0, and 8 * 0xFFFF = 0x7FFF8 gives 0xFFF8.
    EXPECT_EQ(ff.GetHash8(), 0xF0);
    EXPECT_EQ(ff.GetHash16(), 0xFFF8);
    EXPECT_EQ(ff.GetHash32(), 0xFFFFFFFCu);
    // Two separate 32-bit sums with no carry between them: a single 64-bit sum would end in
    // ...FFFFFFFFFE with the upper half all ones.
    EXPECT_EQ(ff.GetHash64(), 0xFFFFFFFEFFFFFFFEull);

    const Random::UUIDdata seq = Sequence();
    EXPECT_EQ(seq.GetHash8(), 120);
    EXPECT_EQ(seq.GetHash16(), 56 * 256 + 64);
    EXPECT_EQ(seq.GetHash32(), 0x181C2024u);
    // The upper half is 0x00010203 + 0x08090A0B, the lower 0x04050607 + 0x0C0D0E0F.
    EXPECT_EQ(seq.GetHash64(), 0x080A0C0E10121416ull);

    // Each half is compared as a little-endian number: byte 7 outweighs byte 0.
    const Random::UUIDdata highByte7 = Bytes({0, 0, 0, 0, 0, 0, 0, 1});
    const Random::UUIDdata highByte0 = Bytes({0xFF});
    EXPECT_TRUE(highByte0 < highByte7);
    EXPECT_FALSE(highByte7 < highByte0);
    const Random::UUIDdata secondHalf = Bytes({0xFF, 0, 0, 0, 0, 0, 0, 0, 1});
    // The first halves are equal here, so the second decides.
    EXPECT_TRUE(highByte0 < secondHalf);
    // An identifier must not be less than itself, which std::set needs to recognise duplicates.
    EXPECT_FALSE(secondHalf < secondHalf);
    EXPECT_NE(highByte0, secondHalf);
    EXPECT_EQ(secondHalf, Bytes({0xFF, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(Uuid, MakersReturnTextAndHashes) {
    Random::UUIDdata id;
    const std::wstring text = Random::UUIDdata::MakeNewUuid(&id);
    EXPECT_EQ(text, Format(id));
    // The out pointer may be null; the text is returned all the same.
    EXPECT_EQ(Random::UUIDdata::MakeNewUuid(nullptr).size(), 35u);

    uint64_t h64 = 0;
    const std::wstring t64 = Random::UUIDdata::MakeNewHash64(&id, &h64);
    EXPECT_EQ(h64, id.GetHash64());
    std::wstring want64;
    for (int i = 0; i < 8; ++i) {
        wchar_t pair[3];
        // Lowest byte first: 0x0123456789ABCDEF would be written as EFCDAB8967452301.
        std::swprintf(pair, 3, L"%02X", unsigned(h64 >> (8 * i)) & 0xFF);
        want64 += pair;
    }
    EXPECT_EQ(t64, want64);
    EXPECT_EQ(Random::UUIDdata::MakeNewHash64(nullptr, nullptr).size(), 16u);

    uint32_t h32 = 0;
    const std::wstring t32 = Random::UUIDdata::MakeNewHash32(&id, &h32);
    EXPECT_EQ(h32, id.GetHash32());
    wchar_t want32[9];
    // Unlike the 64-bit text, this one starts with the highest digit, padded with zeros to eight.
    std::swprintf(want32, 9, L"%08X", h32);
    EXPECT_EQ(t32, want32);
    EXPECT_EQ(Random::UUIDdata::MakeNewHash32(nullptr, nullptr).size(), 8u);
}

}  // namespace random_test
