/*
 * Checks how the QM100 device, board and frequency records are filled from JSON and written back.
 * Reading works on the object at hand, so the tests first put old values into it and then see
 * which survive a missing, unknown or unfitting member. The boolean result tells whether the read
 * succeeded, and a false one does not mean that the record is unchanged.
 */
#include <gtest/gtest.h>

#include "QM100/QM100Records.h"
#include "db_test_util.h"

using namespace MelvarDbServiceCommon::QM100;

namespace {
inline std::string QmText(const JSON::Value& v) {
    return text::UTF16_UTF8(static_cast<const std::wstring&>(v));
}
}  // namespace

TEST(DbQm100, BoardTypesAndBoardsResizedInPlace) {
    const struct {
        const char* json;
        EBoardType type;
    } rows[] = {
        {R"({"Type":"DanteExt"})", EBoardType::DanteExt},
        {R"({"Type":"NoSuchBoard"})", EBoardType::Analog},
        {R"({})", EBoardType::Undefined},
        {R"({"Type":4})", EBoardType::Undefined},
    };
    for (const auto& row : rows) {
        BoardInfo board;
        // Starting from FM, a value that none of the rows expects, proves that even an absent Type
        // overwrites the old one. An unknown name gives Analog, while an absent or non-text Type
        // gives Undefined.
        board.Type = EBoardType::FM;
        EXPECT_TRUE(board.SetFromJson(dbtest::Doc(row.json)));
        EXPECT_EQ(board.Type, row.type) << row.json;
    }

    DeviceInfo device;
    device.Boards.resize(3);
    for (auto& board : device.Boards) {
        board.Present = true;
        board.SerialNumber = L"old";
    }
    // Three boards shrink to two. The first entry has no serial number and keeps the old one; the
    // second has no type and drops to Undefined.
    ASSERT_TRUE(device.SetFromJson(
        dbtest::Doc(R"({"Type":"QM100","SerialNumber":"S1","Boards":[{"Type":"AES"},{"SerialNumber":"B2"}]})")));
    EXPECT_EQ(device.Type, EDeviceType::QM100);
    ASSERT_EQ(device.Boards.size(), 2u);
    EXPECT_TRUE(device.Boards[0].Present);  // updated in place
    EXPECT_EQ(device.Boards[0].SerialNumber, L"old");
    EXPECT_EQ(device.Boards[0].Type, EBoardType::AES);
    EXPECT_EQ(device.Boards[1].SerialNumber, L"B2");
    EXPECT_EQ(device.Boards[1].Type, EBoardType::Undefined);

    JSON::Value json;
    json.SetTypeObject();
    device.GetToJson(json);
    EXPECT_EQ(QmText(json[L"Boards"][1][L"Type"]), "Undefined");

    // The read reports failure but has already stored the serial number S2 and reset the type.
    EXPECT_FALSE(device.SetFromJson(dbtest::Doc(R"({"Type":"Other","SerialNumber":"S2","Boards":{}})")));
    EXPECT_EQ(device.SerialNumber, L"S2");
    EXPECT_EQ(device.Type, EDeviceType::Undefined);
    ASSERT_TRUE(device.SetFromJson(dbtest::Doc(R"({"Boards":[]})")));
    EXPECT_TRUE(device.Boards.empty());
    JSON::Value emptyJson;
    emptyJson.SetTypeObject();
    device.GetToJson(emptyJson);
    EXPECT_EQ(emptyJson.Find(L"Boards"), nullptr);
}

TEST(DbQm100, FrequenciesAsFloatsAndQualities) {
    HardwareFrequency frequency;
    frequency.FrequencyFM2 = 88.5f;
    frequency.QualityFM1 = FmQuality{1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(frequency.SetFromJson(dbtest::Doc(R"({"FrequencyFM1":101.7,"QualityFM2":{}})")));
    EXPECT_EQ(frequency.FrequencyFM1, 101.7f);
    EXPECT_EQ(frequency.FrequencyFM2, 88.5f);
    ASSERT_TRUE(frequency.QualityFM1.has_value());
    EXPECT_EQ(frequency.QualityFM1->Pilot, 5u);
    ASSERT_TRUE(frequency.QualityFM2.has_value());
    EXPECT_EQ(frequency.QualityFM2->Rssi, 0u);
    JSON::Value json;
    json.SetTypeObject();
    frequency.GetToJson(json);
    // 101.7f widened to double is not the double 101.7, so the expected value is widened from the
    // float as well.
    EXPECT_EQ(static_cast<double>(json[L"FrequencyFM1"]), static_cast<double>(101.7f));
    EXPECT_EQ(static_cast<unsigned int>(json[L"QualityFM1"][L"Stereo"]), 6u);

    HardwareParameters parameters;
    ASSERT_TRUE(parameters.SetFromJson(dbtest::Doc(R"({"DeviceName":"Studio 1"})")));
    EXPECT_EQ(parameters.DeviceName, L"Studio 1");
}
