// The stored record types of the common library in a program that never names them (this one):
// a static library links an object file only for a name the program uses, so types that
// registered themselves only from their own file could not be read back here.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storage/ValueBase.h"

namespace stored_value_types_test {

TEST(StoredValueTypes, CommonRecordTypesReadBackInAProgramThatNeverNamesThem) {
    struct Case {
        const char* form;
        const char* kept;  // what the value writes again
    };
    const Case cases[] = {
        {R"({"type":"BaseBrainConfig","key":"BaseBrainConfig","value":{"WatchDogTimeoutSec":7}})",
         R"("WatchDogTimeoutSec":7)"},
        {R"({"type":"NetworkState","key":"NetworkState","value":[]})", R"("value":[])"},
        {R"({"type":"ServerRedundancyConfig","key":"ServerRedundancyConfig","value":{"RedundancyServerPort":9}})",
         R"("RedundancyServerPort":9)"},
        {R"({"type":"ServerOperationState","key":"ServerOperationState","value":{"Generation":3}})",
         R"("Generation":3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        std::wstring key;
        std::unique_ptr<Storage::ValueBase> value = Storage::ValueBase::CreateNewValueFromString(c.form, &key);
        ASSERT_TRUE(value);
        EXPECT_EQ(key, value->GetTypeId());
        const std::string written = value->Serialize(&key);
        EXPECT_NE(written.find(c.kept), std::string::npos) << written;
    }
}

}  // namespace stored_value_types_test
