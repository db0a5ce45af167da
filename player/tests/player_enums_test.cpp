// The player's name tables: every row both ways, other letter case and values outside a table.

#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

#include "records/PlayerEnums.h"
#include "text/text_conv.h"

namespace player_enums_test {

using namespace VexoPlayer;

// Checks the name tables of the player's enums in both directions, then the free conversion
// functions built on the same names. The first test pairs a table with its expected names, where a
// name's position in the list is its numeric value. Both tests hold the tables to the same two
// fallbacks: a value outside the table gives an empty name, and an unknown name reads as 0.
struct TableCase {
    const cmn::EnumConvert* table;
    std::vector<std::wstring> names;  // by value, from 0
};

TEST(PlayerEnums, EveryNameReadsBothWaysAndNothingElseDoes) {
    const TableCase cases[] = {
        {&APPLICATION_TYPE_CONV, {L"Player", L"Qm100Player", L"KarbisProcessor"}},
        {&PLAYER_TYPE_CONV, {L"AudioPlayer", L"VideoPlayer"}},
        {&AUDIO_DEVICE_TYPE_CONV, {L"Undefined", L"SoundCardChannel", L"InternetChannel", L"WebSocketChannel"}},
        {&AUDIO_DEVICE_ROLE_CONV, {L"Program", L"Pfl", L"WebPfl", L"Mpx"}},
        {&DTMF_CHANNELS_MODE_CONV, {L"StereoInv", L"Stereo", L"MonoLeft", L"MonoRight"}},
        {&REMOTE_COMMAND_SWITCH_TYPE_CONV, {L"Undefined", L"Retransmission", L"Broadcasting"}},
        {&REMOTE_CMD_TYPE_CONV, {L"Undefined", L"ToRetransmission", L"ToBroadcasting", L"Dtmf", L"Command"}},
        {&PLAY_MODE_TYPE_CONV, {L"Manual", L"Live", L"Auto"}},
    };
    for (const TableCase& c : cases) {
        // The loop below visits only the names listed here, so a row added to a table without its
        // name in this test is caught by the size alone.
        EXPECT_EQ(c.table->Names().size(), c.names.size());
        for (size_t value = 0; value < c.names.size(); ++value) {
            const std::wstring& name = c.names[value];
            SCOPED_TRACE(text::UTF16_UTF8(name));
            EXPECT_EQ(c.table->ToName(value), name);
            EXPECT_EQ(NameToEnum<uint32_t>(*c.table, name), value);
            // Names are exact: another letter case, a blank or a part is no name and reads as 0.
            std::wstring upper = name;
            // Each listed name has lower-case letters, so the upper-case form differs from it. In
            // row 0 the expected 0 is also the name's own value, so these checks tell more from
            // row 1 on.
            for (wchar_t& ch : upper)
                ch = static_cast<wchar_t>(std::towupper(ch));
            EXPECT_EQ(NameToEnum<uint32_t>(*c.table, upper), 0u);
            EXPECT_EQ(NameToEnum<uint32_t>(*c.table, name + L" "), 0u);
            EXPECT_EQ(NameToEnum<uint32_t>(*c.table, name.substr(1)), 0u);
        }
        // 7 lies past the longest table here, whose five rows end at 4.
        EXPECT_EQ(c.table->ToName(7), L"");
    }
}

TEST(PlayerEnums, FreeFunctionsFollowTheTables) {
    EXPECT_EQ(ApplicationTypeToName(ApplicationType::KarbisProcessor), L"KarbisProcessor");
    EXPECT_EQ(ApplicationTypeToName(static_cast<ApplicationType>(7)), L"");
    EXPECT_EQ(AudioDeviceTypeToName(static_cast<AudioDeviceType>(7)), L"");
    EXPECT_EQ(AudioDeviceTypeToName(AudioDeviceType::WebSocketChannel), L"WebSocketChannel");
    EXPECT_EQ(AudioDeviceTypeToEnum(L"InternetChannel"), AudioDeviceType::InternetChannel);
    EXPECT_EQ(AudioDeviceTypeToEnum(L"internetchannel"), AudioDeviceType::Undefined);
    EXPECT_EQ(FromPlayModeType(PlayMode::Auto), L"Auto");
    EXPECT_EQ(FromPlayModeType(static_cast<PlayMode>(7)), L"");
    EXPECT_EQ(ToPlayModeType(L"Live"), PlayMode::Live);
    // Manual is row 0, so an unknown name cannot be told from a real "Manual".
    EXPECT_EQ(ToPlayModeType(L"auto"), PlayMode::Manual);
    EXPECT_EQ(ToPlayModeType(L""), PlayMode::Manual);
}

}  // namespace player_enums_test
