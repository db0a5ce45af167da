// The UI metadata manager against real folders of metadata files: what loads, which error a bad
// file gives and what stays loaded after it, and what applying the metadata makes of parameter
// objects, each compared as parsed JSON with the expected object.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MetaManager.h"
#include "fs_test_util.h"
#include "json/json_value.h"
#include "json_tree_equal.h"

namespace meta_manager_test {

using Core::Language;
using Core::MetaApplicationType;
using Core::MetaManager;
using fs_test::TempDir;
using fs_test::W;

// A text that does not parse is reported with the text itself, but the helper still returns. It
// gives back a value, and gtest's ASSERT macros work only in functions returning void, so the
// caller's comparison goes on with what Parse left behind.
JSON::Value ParseJson(const std::string& text) {
    JSON::Value v;
    EXPECT_TRUE(JSON::Value::Parse(std::string_view(text), v)) << text;
    return v;
}

// This gives the value's JSON text, not its bare characters. A string therefore keeps its quotes:
// the unit UNIT_DB is compared as "UNIT_DB" with the quotes included, and an object as
// {"unit":"dB"}.
std::string Text(const JSON::Value& v) {
    return v.GetStringUtf8();
}

// A folder of the four files (five with both extra files); nullopt leaves a file out.
using FileSet = std::map<std::string, std::optional<std::string>>;

// An entry holding nullopt creates no file at all, which a case needs in order to test a missing
// file as opposed to an empty one. The function only adds files, so every case needs a folder of
// its own.
void WriteFolder(const TempDir& dir, const FileSet& files) {
    for (const auto& [name, content] : files)
        if (content)
            fs_test::WriteRaw(dir / name, *content);
}

// A good folder: the document describes "Gain" at the root with a unit from the extra file, and
// the second entries of the English table and of the extra files replace the first.
FileSet GoodFiles() {
    // The entries without a key and with the number 5 as key must be passed over without failing
    // the load. The unit's value is an object in the player file and a plain string in the QM100
    // file, so the unit seen later tells which of the two was read.
    return {
        {"advanced_meta.json", R"({"Advanced": {"Gain": {"title": "Gain", "unit": "UNIT_DB"}}})"},
        {"advanced_meta_en.json",
         R"([{"key": "Gain", "value": "Gain old"}, {"key": "Gain", "value": "Gain level"}, {"value": "no key"}])"},
        {"advanced_meta_ru.json", R"([{"key": "Gain", "value": "Усиление"}, {"key": 5, "value": "bad key"}])"},
        {"advanced_meta_ex_player.json",
         R"([{"key": "UNIT_DB", "value": {"unit": "dB?"}}, {"key": "UNIT_DB", "value": {"unit": "dB"}}])"},
        {"advanced_meta_ex_qm100.json", R"([{"key": "UNIT_DB", "value": "decibel"}])"},
    };
}

// The set is taken by value, so a case changes its own copy only. With nullopt the name stays in
// the map and WriteFolder skips it.
FileSet With(FileSet files, const std::string& name, std::optional<std::string> content) {
    files[name] = std::move(content);
    return files;
}

// What the manager holds, seen through its public interface.
struct Loaded {
    // Both language flags are true only for the exact winning text. If the first of the duplicate
    // English entries won, the lookup would give "Gain old" and this flag would be false.
    bool english;
    bool russian;
    bool document;
    std::string unit;  // the "unit" of Gain's description: the extra file's value, or the key text
};

// Tables are probed by looking up a key, and the document and the extra file by applying the
// metadata to a small target. Nothing here asserts, so it also works on a manager whose load
// stopped half way.
Loaded Probe(const MetaManager& manager) {
    Loaded seen{};
    // On a miss the manager hands back a reference to the key it was given. Here the key is a
    // temporary that lives until the end of the statement, so the comparison has to stay in that
    // same statement.
    seen.english = manager.GetLocalizationByKey(Language::English, L"Gain") == L"Gain level";
    seen.russian = manager.GetLocalizationByKey(Language::Russian, L"Gain") == L"Усиление";
    // The target must hold Gain itself, because only parameters present in the target receive a
    // description.
    JSON::Value target = ParseJson(R"({"Advanced": {"Gain": 1}})");
    manager.ApplyMeta(Language::English, target);
    // The pointer leads into target, so it is used only while target is alive. Null means no
    // description was made, which Probe takes as no document loaded.
    const JSON::Value* gain = target.FindMultiKey(L"AdvancedMeta/props/Gain", L'/');
    seen.document = gain != nullptr;
    if (gain != nullptr)
        seen.unit = Text((*gain)[L"unit"]);
    return seen;
}

// Each case loads one folder into a manager that already holds good metadata, then checks the
// exact error text and what the manager holds afterwards. A failed load has a defined result too:
// the parts read before the failure stay, and the rest is empty.
TEST(MetaManagerLoad, ErrorsAndWhatStaysLoaded) {
    struct Case {
        const char* name;
        FileSet files;
        MetaApplicationType type;
        const char* error;      // empty: success
        const char* errorPath;  // the file the error names, if any
        Loaded loaded;
    };
    // This is kMaxFileBytes spaces between two brackets, so the file is two bytes over the limit.
    // It would parse as an empty array; the expected message is nevertheless the one for a file
    // that cannot be parsed.
    const std::string tooLarge = "[" + std::string(MetaManager::kMaxFileBytes, ' ') + "]";
    // The expected flags spell out the load order: document, English table, Russian table, extra
    // file, stopping at the first failure. With a broken English file, for example, the Russian
    // flag is false although the Russian file is good, and the unit stays the key text because the
    // extra file was not reached.
    const Case cases[] = {
        {"all good, player", GoodFiles(), MetaApplicationType::Player, "", "", {true, true, true, R"({"unit":"dB"})"}},
        {"all good, QM100", GoodFiles(), MetaApplicationType::Qm100, "", "", {true, true, true, R"("decibel")"}},
        {"document missing", With(GoodFiles(), "advanced_meta.json", std::nullopt), MetaApplicationType::Player,
         "Can`t parse file: ", "advanced_meta.json", {false, false, false, ""}},
        {"document broken", With(GoodFiles(), "advanced_meta.json", R"({"Advanced": )"), MetaApplicationType::Player,
         "Can`t parse file: ", "advanced_meta.json", {false, false, false, ""}},
        {"document too large", With(GoodFiles(), "advanced_meta.json", tooLarge), MetaApplicationType::Player,
         "Can`t parse file: ", "advanced_meta.json", {false, false, false, ""}},
        {"English broken", With(GoodFiles(), "advanced_meta_en.json", "[{"), MetaApplicationType::Player,
         "Can`t load English locale", "", {false, false, true, R"("UNIT_DB")"}},
        {"English root not an array", With(GoodFiles(), "advanced_meta_en.json", R"({"key": "Gain"})"),
         MetaApplicationType::Player, "Can`t load English locale", "", {false, false, true, R"("UNIT_DB")"}},
        {"Russian broken", With(GoodFiles(), "advanced_meta_ru.json", "[{\"key\": "), MetaApplicationType::Player,
         "Can`t load Russian locale", "", {true, false, true, R"("UNIT_DB")"}},
        {"Russian missing", With(GoodFiles(), "advanced_meta_ru.json", std::nullopt), MetaApplicationType::Player,
         "Can`t load Russian locale", "", {true, false, true, R"("UNIT_DB")"}},
        {"QM100 extra file missing", With(GoodFiles(), "advanced_meta_ex_qm100.json", std::nullopt),
         MetaApplicationType::Qm100, "Can`t find advanced_meta_ex file: ", "advanced_meta_ex_qm100.json",
         {true, true, true, R"("UNIT_DB")"}},
        {"player extra file broken", With(GoodFiles(), "advanced_meta_ex_player.json", "[1,"),
         MetaApplicationType::Player, "Can`t parse file: ", "advanced_meta_ex_player.json",
         {true, true, true, R"("UNIT_DB")"}},
    };
    // One good folder serves every case, since loading only reads from it.
    TempDir good;
    WriteFolder(good, GoodFiles());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case keeps a file of the previous case from standing in for one that
        // this case leaves out.
        TempDir dir;
        WriteFolder(dir, c.files);
        // The first load takes the QM100 extra file. If anything of it survived the second load, a
        // Player case would show the unit "decibel", and a case with a missing file would show
        // flags that should be false as true.
        MetaManager manager;
        // Loaded before from a good folder: a new load starts from nothing.
        ASSERT_TRUE(manager.LoadMeta(W(good.path()), MetaApplicationType::Qm100).IsOk());

        ErrInfo err = manager.LoadMeta(W(dir.path()), c.type);
        if (*c.error == '\0') {
            EXPECT_TRUE(err.IsOk()) << text::UTF16_UTF8(err.GetErrorText());
        } else {
            ASSERT_FALSE(err.IsOk());
            // Errors about a file end with its full path, so the path is appended here. The two
            // locale errors name no file and leave errorPath empty.
            std::wstring expected = W(c.error);
            if (*c.errorPath != '\0')
                expected += W(dir / c.errorPath);
            EXPECT_EQ(text::UTF16_UTF8(err.GetErrorStr()), text::UTF16_UTF8(expected));
            err.Silent();
        }
        // The state is probed after failures as well as after successes, because what stays loaded
        // is part of what each case fixes.
        Loaded seen = Probe(manager);
        EXPECT_EQ(seen.english, c.loaded.english);
        EXPECT_EQ(seen.russian, c.loaded.russian);
        EXPECT_EQ(seen.document, c.loaded.document);
        EXPECT_EQ(seen.unit, c.loaded.unit);
    }
}

// A manager loaded from a folder with the given document and extra file, and fixed tables.
class MetaManagerApply : public ::testing::Test {
protected:
    // The extra file defaults to an empty array because leaving it out would make the load fail.
    // The tables differ on purpose: Level has a Russian entry only, so in English its title stays
    // "Level".
    void Load(const std::string& document, const std::string& extra = "[]") {
        WriteFolder(_dir, {
                              {"advanced_meta.json", document},
                              {"advanced_meta_en.json", R"([{"key": "Gain", "value": "Gain level"}])"},
                              {"advanced_meta_ru.json",
                               R"([{"key": "Gain", "value": "Усиление"}, {"key": "Level", "value": "Уровень"}])"},
                              {"advanced_meta_ex_player.json", extra},
                          });
        // Loading as Player means only the player extra file is needed, so no QM100 file is
        // written. A failed assertion here leaves Load but not the test that called it.
        ErrInfo err = _manager.LoadMeta(W(_dir.path()), MetaApplicationType::Player);
        ASSERT_TRUE(err.IsOk()) << text::UTF16_UTF8(err.GetErrorText());
    }

    // Both sides go through the parser before they are compared, so the spaces and line breaks in
    // the expected texts do not matter. ApplyMeta changes the value in place.
    void ExpectApplied(Language language, const std::string& target, const std::string& expected) {
        JSON::Value value = ParseJson(target);
        _manager.ApplyMeta(language, value);
        EXPECT_TRUE(json_test::Equal(value, ParseJson(expected)))
            << "got      " << Text(value) << "\nexpected " << Text(ParseJson(expected));
    }

    // Members are destroyed in reverse order, so the folder outlives the manager declared after
    // it.
    TempDir _dir;
    MetaManager _manager;
};

TEST_F(MetaManagerApply, TargetsGetLocalisedDescriptionsOfTheirOwnParameters) {
    // Gain is described twice, with "min" at the root and without it under Players. The presence
    // of "min": 0 in a result therefore tells which metadata object supplied the description. Odd
    // has a number as its title, which must pass through localisation unchanged.
    Load(R"({"Advanced": {"Gain": {"title": "Gain", "min": 0}, "Level": {"title": "Level"},
                          "Delay": {"title": "Delay"}, "Odd": {"title": 7},
                          "Group": {"title": "Group", "Advanced": {"Gain": {"title": "Gain"}}}},
             "Players": {"Advanced": {"Gain": {"title": "Gain"}}}})");
    struct Case {
        const char* name;
        Language language;
        const char* target;
        const char* expected;
    };
    // Mute has no metadata, so it stays in the target but gets no entry in props. In the array
    // case both elements take their description from the single Players object, hence no "min". In
    // the Outputs case neither Outputs nor Main is known to the metadata, so the root's Level is
    // used two levels down.
    const Case cases[] = {
        {"one of two parameters described, Russian", Language::Russian,
         R"({"Advanced": {"Gain": 3, "Mute": true}, "Name": "x"})",
         R"({"Advanced": {"Gain": 3, "Mute": true}, "Name": "x",
             "AdvancedMeta": {"type": "object", "title": "root",
                              "props": {"Gain": {"title": "Усиление", "min": 0}}}})"},
        {"one of two parameters described, English", Language::English,
         R"({"Advanced": {"Gain": 3, "Mute": true}})",
         R"({"Advanced": {"Gain": 3, "Mute": true},
             "AdvancedMeta": {"type": "object", "title": "root",
                              "props": {"Gain": {"title": "Gain level", "min": 0}}}})"},
        {"title missing from the table, non-string title", Language::Russian,
         R"({"Advanced": {"Delay": 1, "Odd": 2, "Level": 3}})",
         R"({"Advanced": {"Delay": 1, "Odd": 2, "Level": 3},
             "AdvancedMeta": {"type": "object", "title": "root",
                              "props": {"Delay": {"title": "Delay"}, "Odd": {"title": 7},
                                        "Level": {"title": "Уровень"}}}})"},
        {"an array under one metadata object", Language::English,
         R"({"Players": [{"Advanced": {"Gain": 1}}, {"Advanced": {"Gain": 2, "Mute": false}}]})",
         R"({"Players": [
              {"Advanced": {"Gain": 1},
               "AdvancedMeta": {"type": "object", "title": "root", "props": {"Gain": {"title": "Gain level"}}}},
              {"Advanced": {"Gain": 2, "Mute": false},
               "AdvancedMeta": {"type": "object", "title": "root", "props": {"Gain": {"title": "Gain level"}}}}]})"},
        // The new "AdvancedMeta" is walked like any other member: a copied description that has an
        // "Advanced" object gets one of its own from the metadata at that place (here the root's).
        {"members under Advanced are not walked into", Language::English,
         R"({"Advanced": {"Group": {"Advanced": {"Gain": 1}}}})",
         R"({"Advanced": {"Group": {"Advanced": {"Gain": 1}}},
             "AdvancedMeta": {"type": "object", "title": "root", "props":
                              {"Group": {"title": "Group", "Advanced": {"Gain": {"title": "Gain level"}},
                                         "AdvancedMeta": {"type": "object", "title": "root", "props":
                                                          {"Gain": {"title": "Gain level", "min": 0}}}}}}})"},
        {"a member without metadata of its own uses its parent's", Language::English,
         R"({"Outputs": {"Main": {"Advanced": {"Level": 1}}}})",
         R"({"Outputs": {"Main": {"Advanced": {"Level": 1},
             "AdvancedMeta": {"type": "object", "title": "root", "props": {"Level": {"title": "Level"}}}}}})"},
        {"no Advanced: unchanged", Language::Russian, R"({"Gain": 3, "List": [1, {"a": "Gain"}]})",
         R"({"Gain": 3, "List": [1, {"a": "Gain"}]})"},
        {"not an object: unchanged", Language::Russian, R"([1, "Gain", null])", R"([1, "Gain", null])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectApplied(c.language, c.target, c.expected);
    }
}

TEST_F(MetaManagerApply, ExtraKeysAreReplacedByTheirValuesOnce) {
    // RANGE becomes {"min": 0, "max": "STEP"}, and the STEP inside that value is not looked up
    // again. Titles are localised after the replacement: TITLE becomes {"title": "Gain"} and ends
    // as "Gain level". Array elements are replaced one by one, NOTHING has no entry and stays, and
    // the entry EMPTY without a value does not fail the load.
    Load(R"({"Advanced": {"Gain": {"title": "Gain", "range": "RANGE", "step": "STEP", "note": "NOTHING",
                                   "steps": ["STEP", "STEP"], "titleKey": "TITLE"}}})",
         R"([{"key": "RANGE", "value": {"min": 0, "max": "STEP"}}, {"key": "STEP", "value": 0.5},
             {"key": "TITLE", "value": {"title": "Gain"}}, {"key": "EMPTY"}])");
    ExpectApplied(Language::English, R"({"Advanced": {"Gain": 1}})",
                  R"({"Advanced": {"Gain": 1}, "AdvancedMeta": {"type": "object", "title": "root", "props":
                      {"Gain": {"title": "Gain level", "range": {"min": 0, "max": "STEP"}, "step": 0.5,
                                "note": "NOTHING", "steps": [0.5, 0.5], "titleKey": {"title": "Gain level"}}}}})");
}

TEST_F(MetaManagerApply, LocalizationByKey) {
    Load(R"({})");
    // The keys are named variables because the checks below compare addresses. A miss must return
    // the caller's own string by reference, so such a result is valid only as long as the key
    // passed in.
    const std::wstring gain = L"Gain", missing = L"Missing";
    EXPECT_EQ(_manager.GetLocalizationByKey(Language::Russian, gain), L"Усиление");
    EXPECT_EQ(&_manager.GetLocalizationByKey(Language::Russian, missing), &missing);
    // A language outside the enum counts as a miss and gives the key back.
    EXPECT_EQ(&_manager.GetLocalizationByKey(static_cast<Language>(5), gain), &gain);
    // A manager that never loaded anything also returns the key, and its ApplyMeta adds no
    // AdvancedMeta to the target.
    MetaManager fresh;
    EXPECT_EQ(&fresh.GetLocalizationByKey(Language::English, gain), &gain);
    JSON::Value target = ParseJson(R"({"Advanced": {"Gain": 1}})");
    fresh.ApplyMeta(Language::English, target);
    EXPECT_EQ(Text(target), R"({"Advanced":{"Gain":1}})");
}

TEST_F(MetaManagerApply, DeepTargetIsWalkedWithoutExhaustingTheStack) {
    Load(R"({"Advanced": {"Gain": {"title": "Gain"}}})");
    // With a call per level, a walk this deep would need 100000 nested frames. The target's
    // destructor meets the same depth when the test ends.
    constexpr int kDepth = 100000;
    JSON::Value target;
    JSON::Value* node = &target;
    // Indexing with a missing name creates the member, so the loop builds the chain downwards and
    // leaves node at the innermost object.
    for (int i = 0; i < kDepth; ++i)
        node = &(*node)[L"Inner"];
    (*node)[L"Advanced"][L"Gain"] = 1;
    // The metadata knows no Inner, so each level falls back on its parent's metadata and the
    // root's description of Gain must be carried down through all 100000 levels.
    _manager.ApplyMeta(Language::Russian, target);
    // The way back down is a loop too, and it stops at the first missing level instead of
    // following a null pointer.
    const JSON::Value* deepest = &target;
    for (int i = 0; i < kDepth && deepest != nullptr; ++i)
        deepest = deepest->Find(L"Inner");
    ASSERT_NE(deepest, nullptr);
    const JSON::Value* title = deepest->FindMultiKey(L"AdvancedMeta/props/Gain/title", L'/');
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(static_cast<const std::wstring&>(*title), L"Усиление");
}

// The two directions are not symmetrical. An unknown name, including "EN" because case counts,
// falls back to Russian, while an unknown enum value gives an empty name.
TEST(MetaManagerLanguage, NameTable) {
    EXPECT_EQ(Core::LanguageNameToEnum(L"en"), Language::English);
    EXPECT_EQ(Core::LanguageNameToEnum(L"ru"), Language::Russian);
    EXPECT_EQ(Core::LanguageNameToEnum(L"xx"), Language::Russian);
    EXPECT_EQ(Core::LanguageNameToEnum(L"EN"), Language::Russian);
    EXPECT_EQ(Core::LanguageEnumToName(Language::English), L"en");
    EXPECT_EQ(Core::LanguageEnumToName(Language::Russian), L"ru");
    EXPECT_EQ(Core::LanguageEnumToName(static_cast<Language>(7)), L"");
}

}  // namespace meta_manager_test
