#pragma once

// A block of samples placed half a page (2 KB) away, in the low twelve address bits, from
// another block: a loop that reads one and writes the other then never has a load whose low
// address bits match a store of the last few hundred bytes (4 KB aliasing, which makes the load
// wait on the store as if they overlapped). Without it the figure of such a loop depends on where
// the heap put its blocks, and changes from run to run by up to a half.
//
//     bench_support::PlacedBlock<float> in(frames * 2, arranger.GetMemory32());  // the element writes there
//     bench_support::PlacedBlock<float> out(frames * 2, in.data());
//
// A block may instead sit where the arranger would put it: the arranger's work areas follow each
// other without a gap, so the work area an element reads lies its own size ahead of the one it
// writes (for 1024 stereo frames a whole number of pages, the same place in the page):
//
//     bench_support::PlacedBlock<float> in(frames * 2, out, -ptrdiff_t(frames * 2 * sizeof(float)));

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench_support {

template <class T>
class PlacedBlock {
public:
    static constexpr uintptr_t kPage = 4096;

    // `count` samples, zeroed, `distance` bytes (half a page unless given) from `anchor` in the
    // low twelve address bits (any address; nullptr for a block on its own, then from a page
    // start).
    PlacedBlock(size_t count, const void* anchor, ptrdiff_t distance = ptrdiff_t(kPage / 2))
        : _storage(count * sizeof(T) + 2 * kPage), _count(count) {
        const auto base = uintptr_t(_storage.data());
        const uintptr_t low = (uintptr_t(anchor) + uintptr_t(distance)) % kPage;
        uintptr_t p = base - base % kPage + low;
        if (p < base)
            p += kPage;
        _data = reinterpret_cast<T*>(p);
    }
    PlacedBlock(const PlacedBlock&) = delete;
    PlacedBlock& operator=(const PlacedBlock&) = delete;

    T* data() { return _data; }
    const T* data() const { return _data; }
    size_t size() const { return _count; }
    void Assign(const std::vector<T>& samples) {
        for (size_t i = 0; i < _count && i < samples.size(); ++i)
            _data[i] = samples[i];
    }

private:
    std::vector<unsigned char> _storage;
    size_t _count;
    T* _data = nullptr;
};

}  // namespace bench_support
