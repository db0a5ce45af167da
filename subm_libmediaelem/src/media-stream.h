#pragma once

// Identifiers of media streams. A node that sees buffers of several streams keeps them apart by
// these, and a consumer notices by them that its source switched streams. Copies of an id share
// one descriptor; ids compare by the hash of their text.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace media {

class MediaStreamDesc {
public:
    // A new random identifier.
    MediaStreamDesc();
    // A copy of the text; an empty text is replaced by a new random identifier.
    explicit MediaStreamDesc(std::wstring_view id);
    virtual ~MediaStreamDesc() = default;

    bool IsCleared() const { return _id.empty(); }
    uint64_t GetHash() const { return _hash; }
    const std::wstring& GetStreamId() const { return _id; }

    void ClearStreamId();
    const std::wstring& SetRandomStreamId();
    // An empty text stays empty here.
    const std::wstring& SetStreamId(std::wstring_view id);
    void _UpdateHash();

private:
    std::wstring _id;
    uint64_t _hash = 0;
};

class MediaStreamID {
public:
    // No descriptor: cleared.
    MediaStreamID() = default;
    // Always a new descriptor: an empty text gives a new random identifier, not a cleared id.
    explicit MediaStreamID(std::wstring_view id);

    // Cleared: no descriptor, or its text is empty.
    bool IsCleared() const { return !_desc || _desc->IsCleared(); }
    // 0 without a descriptor.
    uint64_t GetHash() const { return _desc ? _desc->GetHash() : 0; }
    // The empty text without a descriptor.
    const std::wstring& GetStreamId() const;

    // These swap in a new descriptor (or drop it): copies of this id keep the old one. Safe
    // while other threads read copies of the id.
    void ClearStreamId() { _desc.reset(); }
    const std::wstring& SetStreamId(std::wstring_view id);
    const std::wstring& SetRandomStreamId();

    // These change the shared descriptor in place, so every copy sees the change. No other
    // thread may read an id sharing the descriptor meanwhile.
    void ClearStreamIdUnsafe();
    const std::wstring& SetStreamIdUnsafe(std::wstring_view id);
    const std::wstring& SetRandomStreamIdUnsafe();

    // An independent descriptor with the same text and hash; null without a descriptor.
    MediaStreamID Clone() const;

    // Ids without a descriptor are equal to each other and sort before all others; ids with
    // descriptors compare by hash only.
    bool operator==(const MediaStreamID& other) const;
    bool operator!=(const MediaStreamID& other) const { return !(*this == other); }
    bool operator<(const MediaStreamID& other) const;

private:
    std::shared_ptr<MediaStreamDesc> _desc;
};

}  // namespace media
