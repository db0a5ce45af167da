/*
 * Checks how a block of media elements is read from JSON and written back, how it numbers its
 * elements and how it is cloned. Most tests parse a literal, pass it to SetFromJson and compare
 * getters or written members. BlockText and BlockJson do the writing, and with each call they also
 * hold the direct text writer to the object's text. Reading can fail by a false return or by an
 * exception, and several tests fix what the block still holds after a false one. The largest test
 * takes twenty filled elements through writing, reading and writing again.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "element_test_kit.h"
#include "json/json_value.h"
#include "media-elem-marking.h"
#include "media-elem.h"
#include "media-elems-block.h"
#include "media-metadata.h"
#include "phono-rotator-info.h"
#include "rmt-elem.h"
#include "rubber-gain-list.h"
#include "user-attribute.h"

namespace elems_block_test {

using element_test_kit::ParseJson;
using media::MediaElemsBlock;

// The text of the object GetToJson writes; the direct text writer must give the same bytes.
std::wstring BlockText(const MediaElemsBlock& block) {
    JSON::Value json;
    block.GetToJson(json);
    std::wstring text = json.GetString();
    std::wstring direct;
    EXPECT_EQ(block.GetToJsonText(direct), text);
    return text;
}

// Makes the same comparison of the two writers as BlockText but returns the tree, for tests that
// look up single members.
JSON::Value BlockJson(const MediaElemsBlock& block) {
    JSON::Value json;
    block.GetToJson(json);
    std::wstring direct;
    EXPECT_EQ(block.GetToJsonText(direct), json.GetString());
    return json;
}

// The smallest element that reads successfully, with an ID of the caller's choice.
std::wstring BlockElemObject(int id) {
    return L"{\"PhonoType\":4,\"ID\":" + std::to_wstring(id) + L",\"FONO_INFO\":{}}";
}

// Sets a type but no in-block id, so an id seen later on such an element was given by the block.
std::shared_ptr<media::MediaElem> BlockPhono() {
    auto element = media::CreateMediaElemObject();
    element->SetElemType(media::MediaElemType::Phono);
    return element;
}

}  // namespace elems_block_test

using namespace elems_block_test;

TEST(MediaElemsBlock, NewBlockWritesItsDefaults) {
    MediaElemsBlock block;
    EXPECT_EQ(block.GetBlockBehaviour(), media::MediaElemBlockBehaviour::Unknown);
    EXPECT_FALSE(block.GetCloneInfo());
    EXPECT_FALSE(block.GetValStorage());
    // Behaviour is Unknown, written as the unsigned form of -1. CurId starts at 1, the id that the
    // first added element gets. ELEM, ValStorage and the clone members are not written for a new
    // block.
    EXPECT_EQ(BlockText(block),
              L"{\"Behaviour\":4294967295,\"BlockID\":0,\"BlockTimestamp\":0,\"BlockVersion\":0,\"CurId\":1,"
              L"\"DateTime\":0,\"DeltaTimeMax\":0,\"DeltaTimeMin\":0,\"FileName\":\"\",\"Flags\":0,"
              L"\"LastOperId\":\"\",\"Name\":\"\",\"PListType\":1,\"RealBlockSize\":0,\"RetrChanNum\":0,"
              L"\"RetrFlags\":0,\"ScheduleID\":0,\"Size\":0,\"Time\":0,\"Type\":0}");
}

TEST(MediaElemsBlock, ReadingResultsAndWhatStays) {
    MediaElemsBlock block;
    // Without a Type the read fails, yet it has already changed the block: the behaviour is now
    // BroadCast and a clone info exists. A false return does not mean that the block was left as
    // it was.
    EXPECT_FALSE(block.SetFromJson(ParseJson(L"{}")));
    EXPECT_EQ(block.GetBlockBehaviour(), media::MediaElemBlockBehaviour::BroadCast);
    ASSERT_TRUE(block.GetCloneInfo());
    // Having a clone info does not make the block a clone; it does, however, cause the four clone
    // members below to be written.
    EXPECT_FALSE(block.IsCloneBlock());
    const JSON::Value written = BlockJson(block);
    for (const wchar_t* key : {L"CloneActive", L"SourceBlockDbId", L"CloneSourceFileTime", L"CloneRepeaterCrc"})
        EXPECT_TRUE(written.Find(key)) << key;
    EXPECT_EQ(written[L"Behaviour"].GetString(), L"0");

    // A top-level array is refused as well, but here the block falls back to the state of a new
    // one.
    EXPECT_FALSE(block.SetFromJson(ParseJson(L"[]")));
    EXPECT_EQ(block.GetBlockBehaviour(), media::MediaElemBlockBehaviour::Unknown);
    EXPECT_FALSE(block.GetCloneInfo());

    ASSERT_TRUE(block.SetFromJson(ParseJson(L"{\"Type\":1}")));
    EXPECT_EQ(block.GetMediaElemsSize(), 0u);
    EXPECT_FALSE(block.SetFromJson(ParseJson(L"{\"Type\":1,\"ELEM\":5}")));
    // The entry that cannot be read makes the result false but keeps its place as a null slot, so
    // the size is 2. Code that walks the elements has to allow for null, which an index past the
    // end gives too.
    EXPECT_FALSE(block.SetFromJson(ParseJson(L"{\"Type\":1,\"ELEM\":[" + BlockElemObject(1) + L",{}]}")));
    EXPECT_EQ(block.GetMediaElemsSize(), 2u);
    EXPECT_FALSE(block.GetMediaElem(1));
    EXPECT_EQ(block.GetMediaElem(7), nullptr);

    // A lone object under ELEM is read as a list of one and replaces the two slots held before.
    // CurId 9 is the id that the next added element receives.
    ASSERT_TRUE(block.SetFromJson(ParseJson(L"{\"Type\":1,\"CurId\":9,\"ELEM\":" + BlockElemObject(4) + L"}")));
    ASSERT_EQ(block.GetMediaElemsSize(), 1u);
    EXPECT_EQ(block.GetMediaElem(0)->GetInBlockId(), 4u);
    // A single element is written as an object; after the second one is added, ELEM becomes an
    // array.
    EXPECT_EQ(BlockJson(block)[L"ELEM"].Type(), JSON::ObjectType_Object);
    block.AddMediaElem(BlockPhono());
    EXPECT_EQ(block.GetMediaElem(1)->GetInBlockId(), 9u);
    EXPECT_EQ(BlockJson(block)[L"ELEM"].ArraySize(), 2u);
}

TEST(MediaElemsBlock, TimesTravelAsWholeMilliseconds) {
    // Input in milliseconds, the value in seconds and the text written back. A fraction such as
    // 1500.5 and the string "7" both read as 0 without failing the block, while negative times are
    // kept.
    struct Case {
        const wchar_t* time;
        double seconds;
        const wchar_t* written;
    } cases[] = {
        {L"90500", 90.5, L"90500"}, {L"4007", 4.007, L"4007"},   {L"1500.5", 0.0, L"0"},
        {L"-2500", -2.5, L"-2500"}, {L"\"7\"", 0.0, L"0"},        {L"86399999", 86399.999, L"86399999"},
    };
    for (const auto& c : cases) {
        MediaElemsBlock block;
        ASSERT_TRUE(block.SetFromJson(ParseJson(std::wstring(L"{\"Type\":2,\"Time\":") + c.time + L"}"))) << c.time;
        EXPECT_DOUBLE_EQ(block.GetPlannedBlockBeginSec(), c.seconds) << c.time;
        EXPECT_EQ(BlockJson(block)[L"Time"].GetString(), c.written) << c.time;
    }
    // Every whole millisecond of a day survives a store and reload.
    for (long ms = 0; ms < 86400000; ms += 9973) {
        MediaElemsBlock block;
        // The product can land just below the whole millisecond, so a writer that simply cut off
        // the fraction could lose one.
        block.SetPlannedBlockBeginSec(static_cast<double>(ms) * 0.001);
        ASSERT_EQ(static_cast<long>(BlockJson(block)[L"Time"]), ms);
    }
    MediaElemsBlock block;
    // 0.0019 s is 1.9 ms and is written as 1, so a real fraction is dropped and not rounded up.
    block.SetPlannedBlockDurationSec(0.0019);
    EXPECT_EQ(BlockJson(block)[L"Size"].GetString(), L"1");
}

TEST(MediaElemsBlock, ReadsAndWritesTheRenamedMembers) {
    MediaElemsBlock block;
    // ZyrFileID, ZyrID, ZyrOwner and TemplateName are read under these names and written under
    // others. The text also has ZYR_FileID with 99, but the 7 of ZyrFileID wins.
    // RepeatIntervalBegin wraps -1 to 4294967295.
    ASSERT_TRUE(block.SetFromJson(ParseJson(
        L"{\"Type\":16,\"ZyrFileID\":7,\"ZyrID\":8,\"ZyrOwner\":\"o\",\"TemplateName\":\"t\",\"RepeatIntervalBegin\":-1,"
        L"\"ZYR_FileID\":99}")));
    const JSON::Value json = BlockJson(block);
    EXPECT_EQ(json[L"ZYR_FileID"].GetString(), L"7");
    EXPECT_EQ(json[L"ZYR_ID"].GetString(), L"8");
    EXPECT_EQ(json[L"ZYR_Owner"].GetString(), L"\"o\"");
    EXPECT_EQ(json[L"Template"].GetString(), L"\"t\"");
    EXPECT_EQ(json[L"RepeatIntervalBegin"].GetString(), L"4294967295");
    EXPECT_FALSE(json.Find(L"TemplateName"));
    EXPECT_FALSE(json.Find(L"ZyrFileID"));
}

TEST(MediaElemsBlock, BlockCommandLists) {
    // An entry of the undefined kind can only be made in memory.
    JSON::Value json = ParseJson(L"{\"Type\":1,\"RMT\":{\"ELEM\":{\"Name\":\"r\"}}}");
    JSON::Value& list = json[L"CmdArr"][L"BlkCmd"];
    // Sizing the list to 3 and filling entries 0 and 2 leaves entry 1 undefined.
    list.SetArraySize(3);
    list[0] = ParseJson(L"{\"Chan\":1,\"Type\":2,\"Cmd\":\"GO\"}");
    list[2] = ParseJson(L"{\"Chan\":3}");
    MediaElemsBlock block;
    ASSERT_TRUE(block.SetFromJson(json));
    ASSERT_EQ(block.GetBlockCmds().size(), 3u);
    // The undefined entry does not fail the read. It stays as a null slot in memory and is skipped
    // when written, so three slots give two entries.
    EXPECT_FALSE(block.GetBlockCmds()[1]);
    EXPECT_EQ(block.GetBlockCmds()[0]->GetCmd(), L"GO");
    EXPECT_EQ(BlockJson(block)[L"CmdArr"][L"BlkCmd"].GetString(),
              L"[{\"Chan\":1,\"Cmd\":\"GO\",\"Type\":2},{\"Chan\":3,\"Cmd\":\"\",\"Type\":0}]");

    // Unlike an undefined entry, a number or a null fails the whole read. The remote commands are
    // empty afterwards, although the ones in this text were readable and the block held one from
    // the earlier read.
    for (const wchar_t* second : {L"5", L"null"}) {
        ASSERT_FALSE(block.SetFromJson(ParseJson(std::wstring(L"{\"Type\":1,\"RMT\":{\"ELEM\":{}},\"CmdArr\":{\"BlkCmd\":"
                                                              L"[{},") + second + L"]}}")))
            << second;
        EXPECT_TRUE(block.GetRmtElems().empty());
        EXPECT_FALSE(block.GetCloneInfo());
    }
    // A lone command is accepted as a list of one and written back as an object, with Chan and
    // Type filled in as 0.
    ASSERT_TRUE(block.SetFromJson(ParseJson(L"{\"Type\":1,\"CmdArr\":{\"BlkCmd\":{\"Cmd\":\"x\"}}}")));
    EXPECT_EQ(BlockJson(block)[L"CmdArr"][L"BlkCmd"].GetString(), L"{\"Chan\":0,\"Cmd\":\"x\",\"Type\":0}");
    // A CmdArr that is no object throws and does not return false, so callers have to handle both.
    EXPECT_THROW(block.SetFromJson(ParseJson(L"{\"Type\":1,\"CmdArr\":5}")), JSON::Exception);
}

TEST(MediaElemsBlock, InBlockIdsAreNeverReused) {
    MediaElemsBlock block;
    block.AddMediaElem(BlockPhono());               // id 1
    block.AddMediaElem(BlockPhono());               // id 2
    block.InsertMediaElem(0, BlockPhono());         // id 3 at the front
    // An index past the end appends when inserting and does nothing when removing, which is why
    // four elements remain.
    block.InsertMediaElem(100, BlockPhono());       // id 4 appended
    block.RemoveMediaElem(100);
    ASSERT_EQ(block.GetMediaElemsSize(), 4u);
    const uint32_t order[] = {3, 1, 2, 4};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(block.GetMediaElem(i)->GetInBlockId(), order[i]);
    // Takes out id 1 and leaves 3, 2, 4, so id 2 is now at position 1.
    block.RemoveMediaElem(1);
    const media::BlockElemRef found = block.FindMediaElemByInBlockId(2);
    EXPECT_EQ(found.position, 1u);
    ASSERT_TRUE(found.element);
    // A failed search still names the block and gives the size, 3, as its position. Test the
    // element, not the position, to learn whether anything was found.
    const media::BlockElemRef missing = block.FindMediaElemByInBlockId(1);
    EXPECT_EQ(missing.block, &block);
    EXPECT_FALSE(missing.element);
    EXPECT_EQ(missing.position, 3u);
    // Removes ids 3 and 4 and keeps 2.
    block.RemoveAll([](const std::shared_ptr<media::MediaElem>& e) { return e->GetInBlockId() > 2; });
    EXPECT_EQ(block.GetMediaElemsSize(), 1u);
    block.ClearMediaElems();
    block.AddMediaElem(BlockPhono());
    // Ids 1 to 4 were given out before, and emptying the block does not restart the count.
    EXPECT_EQ(block.GetMediaElem(0)->GetInBlockId(), 5u);
}

TEST(MediaElemsBlock, FillerIdsLiveInTheValueStorage) {
    MediaElemsBlock block;
    // Setting an empty id on a block without a storage must not create one.
    block.SetFillerOwnerId(L"");
    EXPECT_FALSE(block.GetValStorage());
    EXPECT_EQ(block.GetFillerOwnerId(), L"");
    block.SetFillerOwnerId(L"owner");
    ASSERT_TRUE(block.GetValStorage());
    EXPECT_EQ(block.GetValStorage()->GetString(), L"{\"FillerOwnerId\":\"owner\"}");
    block.SetFillerBlockId(L"b-1");
    EXPECT_EQ(block.GetFillerBlockId(), L"b-1");
    // An empty id removes its key from the storage and leaves the other key alone.
    block.SetFillerOwnerId(L"");
    EXPECT_EQ(block.GetValStorage()->GetString(), L"{\"FillerBlockId\":\"b-1\"}");
}

TEST(MediaElemsBlock, NamesFlagsAndCloneInfo) {
    EXPECT_EQ(media::MediaElemBlockTypeToName(media::MediaElemBlockType::Music), L"Music");
    EXPECT_EQ(media::MediaElemBlockTypeToName(static_cast<media::MediaElemBlockType>(3)), L"");
    // Names are matched with their case. An unmatched type name gives Invalid, whereas an
    // unmatched behaviour name gives BroadCast.
    EXPECT_EQ(media::MediaElemBlockTypeNameToEnum(L"music"), media::MediaElemBlockType::Invalid);
    EXPECT_EQ(media::MediaElemBlockTypeNameToEnum(L"Regular"), media::MediaElemBlockType::Regular);
    EXPECT_EQ(media::MediaElemBlockBehaviourToName(media::MediaElemBlockBehaviour::Unknown), L"Unknown");
    EXPECT_EQ(media::MediaElemBlockBehaviourNameToEnum(L"Repeat"), media::MediaElemBlockBehaviour::Repeat);
    EXPECT_EQ(media::MediaElemBlockBehaviourNameToEnum(L"x"), media::MediaElemBlockBehaviour::BroadCast);

    MediaElemsBlock block;
    // A mask of 0 asks about no bit, so it counts as both set and clear.
    EXPECT_TRUE(block.BlockFlagIsSet(0));
    EXPECT_TRUE(block.BlockFlagIsClr(0));
    block.SetBlockFlags(0x41);
    EXPECT_TRUE(block.BlockFlagIsSet(0x40));
    // 0x41 contains 0x40 but not 0x20. The mask 0x60 is therefore neither wholly set nor wholly
    // clear, and one test must not be used as the negation of the other.
    EXPECT_FALSE(block.BlockFlagIsSet(0x60));
    EXPECT_FALSE(block.BlockFlagIsClr(0x60));
    ASSERT_TRUE(block.SetFromJson(ParseJson(L"{\"Type\":1,\"SourceBlockDbId\":12,\"CloneActive\":true,"
                                            L"\"CloneSourceFileTime\":-5}")));
    EXPECT_TRUE(block.IsCloneBlock());
    const JSON::Value json = BlockJson(block);
    EXPECT_EQ(json[L"CloneActive"].GetString(), L"true");
    EXPECT_EQ(json[L"CloneSourceFileTime"].GetString(), L"-5");
}

namespace elems_block_test {

// An element with every sub-record filled: marking with an envelope, metadata, rotator, zones,
// remote commands, user attributes, the free-form parts and the source info.
JSON::Value BlockFullElement(int index) {
    auto element = media::CreateMediaElemObject();
    element->SetElemType(media::MediaElemType::Phono);
    element->SetPhonoType(media::PhonoElemType::Music);
    element->SetFilePath(L"/music/" + std::to_wstring(index) + L".wav");
    element->SetDbId(1000 + index);
    element->SetSize(180000);
    element->SetCmd(0x11);
    element->SetCmd2(0x100);
    // Wider than 32 bits, so a writer or reader that narrowed the value would change it.
    element->SetMaxTmStamp(0xFFFFFFFFFFull + index);
    element->SetDbModifyDt(1700000000);
    auto marking = media::CreateMediaElemMarkingObject();
    marking->SetFreq(44100);
    marking->SetSourceDuration(180.0);
    marking->SetRollIn(0.5);
    marking->SetFadeIn(1.0);
    marking->SetFadeOut(178.0);
    marking->SetRollOut(179.5);
    marking->SetCommonGainDB(-3.1);
    marking->SetFadeInType(media::FadeType::Linear);
    auto gains = std::make_shared<media::RubberGainList>();
    // Points at 0.25, 10.25 and so on up to 40.25, with gains from 0.1 to 0.78. Such gains have no
    // exact binary form, which puts the number text to the test.
    for (int p = 0; p < 5; ++p)
        gains->AddPoint(10.0 * p + 0.25, 0.1 + 0.17 * p, media::FadeType::DBLinear);
    marking->SetRubberGainList(gains);
    element->SetMarking(marking);
    auto metadata = media::CreateMediaMetadataObject();
    // The quotes need escaping in JSON, and the album has a letter outside ASCII.
    metadata->SetTitle(L"Title \"" + std::to_wstring(index) + L"\"");
    metadata->SetArtist(L"A;B");
    metadata->SetAlbum(L"\u00c4lbum");
    metadata->SetYear(1999);
    element->SetMetadata(metadata);
    auto rotator = std::make_shared<media::PhonoRotatorInfo>();
    rotator->mood = 5;
    rotator->UpdateDayRestrictions(L"0x0102");
    element->SetPhonoRotator(rotator);
    auto attribute = media::CreateUserAttribute(3, L"Mood");
    attribute->AddValue(L"calm");
    element->AddUserAttribute(attribute);
    element->AddUserAttribute(media::CreateUserAttribute(4, L"Era"));
    element->SetValStorage(std::make_shared<JSON::Value>(ParseJson(L"{\"k\":[1,2.5,\"x\"]}")));
    media::ElemSourceInfo source;
    source.SetMediaPlanDbUid(L"uid");
    source.SetMediaPlanId(5);
    element->SetElemSourceInfo(source);

    // The remaining parts are put straight into the written tree, not set on the element.
    JSON::Value json;
    element->GetToJson(json);
    media::MediaZoneInfo zones;
    zones.zones.push_back({1, 0.5, 2.25});
    zones.GetToJson(json[L"FONO_INFO"][L"CN_ZoneInfo2"]);
    auto command = std::make_shared<media::RmtElem>();
    command->SetName(L"start");
    command->SetCmd({0x01, 0xff});
    media::RmtListToJson(json, {command});
    json[L"AudioFormat"] = ParseJson(L"{\"SampleFreq\":44100}");
    json[L"VideoFormat"] = ParseJson(L"{}");
    json[L"AudioQualityResults"] = ParseJson(L"{\"Peak\":-0.5}");
    json[L"ExtendedFields"] = ParseJson(L"{\"e\":true}");
    // An element made in memory has no id yet. This gives ids 1 to 20 across the block, which fits
    // the CurId of 21 in the block that takes them.
    json[L"ID"] = static_cast<unsigned>(index + 1);
    return json;
}

}  // namespace elems_block_test

TEST(MediaElemsBlock, AFullBlockSurvivesWriteReadWrite) {
    JSON::Value source = ParseJson(L"{\"Type\":1073741824,\"Behaviour\":1,\"Name\":\"Morning\",\"Time\":21600000,"
                                   L"\"Size\":3600000,\"DeltaTimeMin\":-60000,\"DeltaTimeMax\":120000,\"CurId\":21,"
                                   L"\"LastSendTime\":9,\"Comment\":\"c\",\"ValStorage\":{\"FillerOwnerId\":\"o\"},"
                                   L"\"CmdArr\":{\"BlkCmd\":[{\"Chan\":1,\"Type\":2,\"Cmd\":\"A\"},{\"Cmd\":\"B\"}]},"
                                   L"\"RMT\":{\"ELEM\":{\"Name\":\"n\",\"Cmd\":\"0x0a\"}},\"SourceBlockDbId\":3}");
    JSON::Value& list = source[L"ELEM"];
    list.SetTypeArray();
    for (int i = 0; i < 20; ++i)
        list[i] = BlockFullElement(i);

    MediaElemsBlock first;
    ASSERT_TRUE(first.SetFromJson(source));
    ASSERT_EQ(first.GetMediaElemsSize(), 20u);
    const std::wstring written = BlockText(first);

    MediaElemsBlock second;
    ASSERT_TRUE(second.SetFromJson(ParseJson(written)));
    // The second text is compared with the first writing, not with the source, because reading and
    // writing add members that the source does not have, such as the remaining clone ones.
    EXPECT_EQ(BlockText(second), written);
    // Two writings would also agree if both dropped a part, so zones and gains are looked for by
    // name.
    EXPECT_NE(written.find(L"CN_ZoneInfo2"), std::wstring::npos);
    EXPECT_NE(written.find(L"GAIN_LIST"), std::wstring::npos);
    EXPECT_EQ(element_test_kit::JsonToolRefusal(ParseJson(written)), "");

    // The deep copy shares nothing: changes to it never show in the source.
    std::unique_ptr<MediaElemsBlock> clone(second.Clone());
    EXPECT_EQ(BlockText(*clone), written);
    clone->GetMediaElem(0)->SetFilePath(L"/other.wav");
    clone->GetMediaElem(0)->GetMarking()->SetRollIn(3.0);
    clone->SetFillerBlockId(L"changed");
    clone->RemoveMediaElem(5);
    EXPECT_NE(clone->GetValStorage(), second.GetValStorage());
    // Commands, clone info and remote commands are not changed above, so different pointers are
    // what shows that the clone has its own.
    EXPECT_NE(clone->GetBlockCmds()[0], second.GetBlockCmds()[0]);
    EXPECT_NE(clone->GetCloneInfo(), second.GetCloneInfo());
    EXPECT_NE(clone->GetRmtElems()[0], second.GetRmtElems()[0]);
    EXPECT_EQ(BlockText(second), written);
}

TEST(MediaElemsBlock, TheTextWriterGivesTheBytesOfTheObject) {
    // Blocks whose "ELEM" holds entries that could not be read (null): the text skips them as
    // the object does, and a single null entry is an empty object.
    const std::wstring readable = BlockElemObject(1);
    // Besides empty and unreadable entries, the rows cover escaped characters, a negative time, a
    // storage that is no object, and number forms such as -0.0 and 1e300.
    const std::wstring cases[] = {
        L"{}",
        L"{\"Type\":1,\"ELEM\":{}}",
        L"{\"Type\":1,\"ELEM\":[" + readable + L",{}]}",
        L"{\"Type\":1,\"ELEM\":[{},{}]}",
        L"{\"Type\":1,\"ELEM\":[{}," + readable + L",{}," + readable + L"]}",
        L"{\"Type\":1,\"ValStorage\":5,\"Name\":\"\\u0001\\\"\\u00c4\",\"Time\":-1}",
        L"{\"Type\":1,\"ELEM\":{\"PhonoType\":4,\"FONO_INFO\":{},\"ValStorage\":{\"a\":[null,-0.0,1e300]}}}",
    };
    for (const std::wstring& text : cases) {
        MediaElemsBlock block;
        // The result is not checked because some of these texts are refused. Whatever state the
        // block is left in, both writers have to agree on it.
        block.SetFromJson(ParseJson(text));
        JSON::Value json;
        block.GetToJson(json);
        // The text already present shows that the direct writer appends and does not overwrite.
        std::wstring direct = L"kept ";
        EXPECT_EQ(block.GetToJsonText(direct), L"kept " + json.GetString()) << text;
    }

    // A single element's text stands alone as well.
    MediaElemsBlock block;
    ASSERT_TRUE(block.SetFromJson(ParseJson(L"{\"Type\":1,\"ELEM\":[" + readable + L"," + readable + L"]}")));
    JSON::Value json;
    // Taking the second element shows that its text carries no separator from its place in the
    // list.
    block.GetMediaElem(1)->GetToJson(json);
    std::wstring direct;
    EXPECT_EQ(block.GetMediaElem(1)->GetToJsonText(direct), json.GetString());
}
