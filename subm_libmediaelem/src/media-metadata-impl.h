/*
 * Holds the descriptive data of one media element and converts it between JSON, database rows and
 * a flat map of texts. Plain properties sit in their own members, artists, authors and categories
 * are lists of attribute values in _predefined, and names outside the fixed set go to _extra. The
 * named accessors and the generic Get and Set reach the same storage. SetFromJson and SetFromDb
 * call Clear before they load, and both forms of GetToJson share one template writer.
 */
#pragma once

// Internal: the metadata class behind IMediaMetadata, for the element model and tests.

#include "_libmediaelem-init.h"
#include "media-metadata.h"

namespace media {

class MediaMetadata : private impl::LibraryInitTerm, public IMediaMetadata {
public:
    MediaMetadata() = default;
    // The argument is not read.
    explicit MediaMetadata(const JSON::Value&) {}

    // A new empty object when json is null or a JSON object, else null.
    static MediaMetadata* Create(const JSON::Value* json);

    // Returns a new object that the caller owns.
    IMediaMetadata* Clone() const override;
    using IMediaMetadata::Get;
    // A fixed property name is answered from its own member or attribute list, another name from
    // _extra.
    std::wstring Get(const std::wstring& name) const override;
    // Returned by value because the text is joined from the attribute values at each call; the
    // plain getters below return references into this object, which later setters change.
    std::wstring GetArtist() const override { return GetPredefinedAttrValue(PredefinedAttribute::Artists); }
    std::wstring GetAuthor() const override { return GetPredefinedAttrValue(PredefinedAttribute::Authors); }
    std::wstring GetCategory() const override {
        return GetPredefinedAttrValue(PredefinedAttribute::Categories);
    }
    const std::wstring& GetAlbum() const override { return _album; }
    const std::wstring& GetAlbumArtist() const override { return _albumArtist; }
    const std::wstring& GetTitle() const override { return _title; }
    const std::wstring& GetComment() const override { return _comment; }
    const std::wstring& GetDbName() const override { return _dbName; }
    const std::wstring& GetName() const override { return _name; }
    const std::wstring& GetGenre() const override { return _genre; }
    uint64_t GetModifyDT() const override { return _modifyDT; }
    uint64_t GetDateCreation() const override { return _createDT; }
    uint32_t GetYear() const override { return _year; }
    void GetToJson(JSON::Value& element) const override;
    void GetToJson(impl::ElemJsonOut element) const override;
    bool SetFromJson(const JSON::Value& element) override;
    void SetFromDb(const std::shared_ptr<IDbMediaElemLoader>& loader) override;
    void Clear() override;
    const MetadataPropNames& GetPropNames() const override;
    // Drops the lists of all attributes at once; there is no call here that empties a single one.
    void ClearPredefinedAttrValues() override { _predefined.clear(); }
    void AddPredefinedAttrValue(PredefinedAttribute attr,
                                const std::shared_ptr<UserAttributeValue>& value) override;
    const PredefinedAttrMap& GetPredefinedAttrs() const override { return _predefined; }
    std::map<std::string, std::wstring> GetValuesMap() const override;
    using IMediaMetadata::Set;
    void Set(const std::wstring& name, const std::wstring& value) override;
    void SetAlbum(const std::wstring& value) override { _album = value; }
    // Adds to the artists already present, so call ClearPredefinedAttrValues first when the text
    // is meant to replace them. Setting "A;B" adds two values, and an empty text changes nothing.
    // The same holds for SetAuthor and SetCategory.
    void SetArtist(const std::wstring& value) override {
        SetPredefinedAttrValue(PredefinedAttribute::Artists, PhonoElemType::Undefined, value);
    }
    void SetAuthor(const std::wstring& value) override {
        SetPredefinedAttrValue(PredefinedAttribute::Authors, PhonoElemType::Undefined, value);
    }
    void SetCategory(const std::wstring& value) override {
        SetPredefinedAttrValue(PredefinedAttribute::Categories, PhonoElemType::Undefined, value);
    }
    void SetAlbumArtist(const std::wstring& value) override { _albumArtist = value; }
    void SetTitle(const std::wstring& value) override { _title = value; }
    void SetComment(const std::wstring& value) override { _comment = value; }
    void SetDbName(const std::wstring& value) override { _dbName = value; }
    void SetName(const std::wstring& value) override { _name = value; }
    void SetGenre(const std::wstring& value) override { _genre = value; }
    void SetModifyDT(uint64_t value) override { _modifyDT = value; }
    void SetDateCreation(uint64_t value) override { _createDT = value; }
    void SetYear(uint32_t value) override { _year = value; }

    // The value names of the attribute joined with ";".
    std::wstring GetPredefinedAttrValue(PredefinedAttribute attr) const;
    // Splits a non-empty text at ";" and appends one value of the type per piece.
    void SetPredefinedAttrValue(PredefinedAttribute attr, PhonoElemType type, const std::wstring& text);
    // Writes nothing for an attribute without values, one object for one, an array for several.
    void PredefinedAttrValueToJson(PredefinedAttribute attr, JSON::Value& stringInfo) const;
    // Appends the values found in member and gives each the passed type, whatever type the JSON
    // item brought along.
    void PredefinedAttrValueFromJson(PredefinedAttribute attr, PhonoElemType type, const JSON::Value& member);

private:
    // Finds the attribute's entry or creates it, so it suits writers only; const readers look the
    // attribute up without inserting.
    std::shared_ptr<UserAttribute>& PredefinedEntry(PredefinedAttribute attr);
    // The writers behind both forms of GetToJson and PredefinedAttrValueToJson.
    template <class Json>
    void _WriteJson(Json& element) const;
    template <class Json>
    void _WritePredefinedAttrValue(PredefinedAttribute attr, Json& stringInfo) const;

    std::wstring _album;
    std::wstring _albumArtist;
    std::wstring _title;
    std::wstring _comment;
    std::wstring _dbName;
    std::wstring _name;
    std::wstring _genre;
    uint64_t _modifyDT = 0;
    uint64_t _createDT = 0;
    uint32_t _year = 0;
    // Has no accessor of its own, like the report lines, the end code and the next play time
    // below: these are loaded by SetFromJson or SetFromDb and leave through GetToJson or
    // GetValuesMap.
    bool _archive = false;
    std::wstring _endCode;
    std::wstring _firstReportLine;
    std::wstring _lastReportLine;
    // Loaded by SetFromDb and reported by GetValuesMap; the JSON forms neither read nor write it.
    std::wstring _headline;
    uint64_t _nextPlayTime = 0;
    // Keyed by the numeric value of PredefinedAttribute. After Clone both objects point to the
    // same attributes, so a value added to an entry that existed then shows up in both, while
    // clearing one map leaves the other's entries in place.
    PredefinedAttrMap _predefined;
    // Properties outside the fixed names, kept in JSON under "ValStorage" / "MediaMetadata".
    std::map<std::wstring, std::wstring> _extra;
};

}  // namespace media
