#pragma once

// Descriptive data of one media element: album, title, names, dates, report lines, the three
// predefined multi-valued attributes (categories, artists, authors) and free-named extra
// properties. The element delegates the "FONO_INFO"/"FONO_STRING_INFO" part of its JSON object
// here (always handing in the whole element object), and media-file readers fill an object from
// a file's tags by property name, so tags without a property of their own become extra
// properties.
//
// Reading JSON is lenient for texts; numbers of the wrong kind, a non-string extra property and
// a "ValStorage" or "MediaMetadata" that is no object throw JSON::Exception.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "media-elem-types.h"
#include "user-attribute.h"

namespace JSON {
class Value;
}

namespace media {

class IDbMediaElemLoader;

// The names Get and Set accept, in this order, and the empty text that Get answers for a name
// that is neither a property nor an extra property.
using MetadataPropNames = std::array<std::wstring, 11>;

using PredefinedAttrMap = std::map<uint32_t, std::shared_ptr<UserAttribute>>;

class IMediaMetadata {
public:
    virtual ~IMediaMetadata() = default;
    // A new object owned by the caller; predefined attribute objects are shared with this one.
    virtual IMediaMetadata* Clone() const = 0;
    virtual std::wstring Get(const std::wstring& name) const = 0;
    // Throws std::logic_error for a null name.
    std::wstring Get(const wchar_t* name) const { return Get(std::wstring(name)); }
    virtual std::wstring GetArtist() const = 0;
    virtual std::wstring GetAuthor() const = 0;
    virtual std::wstring GetCategory() const = 0;
    virtual const std::wstring& GetAlbum() const = 0;
    virtual const std::wstring& GetAlbumArtist() const = 0;
    virtual const std::wstring& GetTitle() const = 0;
    virtual const std::wstring& GetComment() const = 0;
    virtual const std::wstring& GetDbName() const = 0;
    virtual const std::wstring& GetName() const = 0;
    virtual const std::wstring& GetGenre() const = 0;
    virtual uint64_t GetModifyDT() const = 0;
    virtual uint64_t GetDateCreation() const = 0;
    virtual uint32_t GetYear() const = 0;
    // Writes into the element object when it has a "FONO_INFO" object, else writes nothing.
    virtual void GetToJson(JSON::Value& element) const = 0;
    // The same into the element model's text writer.
    virtual void GetToJson(impl::ElemJsonOut element) const = 0;
    // False when "FONO_INFO" or its "FONO_STRING_INFO" is present but no object.
    virtual bool SetFromJson(const JSON::Value& element) = 0;
    virtual void SetFromDb(const std::shared_ptr<IDbMediaElemLoader>& loader) = 0;
    // Every field but the extra properties.
    virtual void Clear() = 0;
    virtual const MetadataPropNames& GetPropNames() const = 0;
    virtual void ClearPredefinedAttrValues() = 0;
    virtual void AddPredefinedAttrValue(PredefinedAttribute attr,
                                        const std::shared_ptr<UserAttributeValue>& value) = 0;
    virtual const PredefinedAttrMap& GetPredefinedAttrs() const = 0;
    // The database row: column name to text.
    virtual std::map<std::string, std::wstring> GetValuesMap() const = 0;
    virtual void Set(const std::wstring& name, const std::wstring& value) = 0;
    // Throws std::logic_error for a null name.
    void Set(const wchar_t* name, const std::wstring& value) { Set(std::wstring(name), value); }
    virtual void SetAlbum(const std::wstring& value) = 0;
    // Artist, author and category texts are split at ";" and appended; an empty text does nothing.
    virtual void SetArtist(const std::wstring& value) = 0;
    virtual void SetAuthor(const std::wstring& value) = 0;
    virtual void SetCategory(const std::wstring& value) = 0;
    virtual void SetAlbumArtist(const std::wstring& value) = 0;
    virtual void SetTitle(const std::wstring& value) = 0;
    virtual void SetComment(const std::wstring& value) = 0;
    virtual void SetDbName(const std::wstring& value) = 0;
    virtual void SetName(const std::wstring& value) = 0;
    virtual void SetGenre(const std::wstring& value) = 0;
    virtual void SetModifyDT(uint64_t value) = 0;
    virtual void SetDateCreation(uint64_t value) = 0;
    virtual void SetYear(uint32_t value) = 0;
};

// A new empty object.
std::shared_ptr<IMediaMetadata> CreateMediaMetadataObject();
// A new empty object when json is a JSON object (its content is not read), else null.
std::shared_ptr<IMediaMetadata> CreateMediaMetadataObject(const JSON::Value& json);

}  // namespace media
