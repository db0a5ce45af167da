/*
 * Checks the service's settings: the root path and the database configuration nested inside it.
 * The configuration is tested for completeness, for the connection string it builds for PostgreSQL
 * or ODBC, and for its JSON form. Two helper configurations, each complete for its server type,
 * serve as starting points, and most table rows alter a copy to isolate one rule. Completeness and
 * string building are separate: an incomplete configuration can still produce a string.
 */
#include <gtest/gtest.h>

#include "JsonMsg/ServiceSettings.h"
#include "db_test_util.h"

using namespace MelvarDbServiceCommon;

TEST(ServiceDbConfig, TypeNamesBothWays) {
    EXPECT_EQ(DbServerTypeToStr(DbServerType::Undefined), L"Undefined");
    EXPECT_EQ(DbServerTypeToStr(DbServerType::SqlServer), L"SqlServer");
    EXPECT_EQ(DbServerTypeToStr(DbServerType::Postgresql), L"Postgresql");
    // A value outside the enumeration gives an empty name, which reads back as Undefined.
    EXPECT_EQ(DbServerTypeToStr(static_cast<DbServerType>(3)), L"");
    EXPECT_EQ(StrToDbServerType(L"Postgresql"), DbServerType::Postgresql);
    EXPECT_EQ(StrToDbServerType(L"postgresql"), DbServerType::Undefined);
    EXPECT_EQ(StrToDbServerType(L""), DbServerType::Undefined);
}

namespace {

// The type and port are not set here: the defaults are Postgresql and 5432, which the expected
// strings rely on.
ServiceDbConfig PgConfig() {
    ServiceDbConfig config;
    config.DbName = L"melvar";
    config.DbUser = L"player";
    config.DbHost = L"db.local";
    return config;
}

// No user is set and the port is 0, yet this counts as complete: ODBC can use a trusted connection
// and leave the port out.
ServiceDbConfig OdbcConfig() {
    ServiceDbConfig config;
    config.DbType = DbServerType::SqlServer;
    config.Driver = L"ODBC Driver 18";
    config.DbName = L"melvar";
    config.DbHost = L"sql.local";
    config.DbPort = 0;
    return config;
}

// A copy of the configuration with one change made.
template <class Change>
ServiceDbConfig ConfigWith(ServiceDbConfig config, Change change) {
    // The configuration was taken by value, so the change touches only this copy and the rows stay
    // independent.
    change(config);
    return config;
}

}  // namespace

TEST(ServiceDbConfig, IsEmptyUnlessComplete) {
    struct Row {
        const char* name;
        ServiceDbConfig config;
        bool empty;
    };
    // What is required depends on the type. PostgreSQL needs a name, host, user and nonzero port
    // but no driver; ODBC needs a driver and host but neither user nor port. An undefined or
    // unnamed type is empty whatever else is filled.
    const Row rows[] = {
        {"new", ServiceDbConfig(), true},
        {"pg complete", PgConfig(), false},
        {"pg no name", ConfigWith(PgConfig(), [](ServiceDbConfig& c) { c.DbName.clear(); }), true},
        {"pg no host", ConfigWith(PgConfig(), [](ServiceDbConfig& c) { c.DbHost.clear(); }), true},
        {"pg no user", ConfigWith(PgConfig(), [](ServiceDbConfig& c) { c.DbUser.clear(); }), true},
        {"pg port 0", ConfigWith(PgConfig(), [](ServiceDbConfig& c) { c.DbPort = 0; }), true},
        {"pg no driver needed", ConfigWith(PgConfig(), [](ServiceDbConfig& c) { c.Driver.clear(); }), false},
        {"odbc complete, no user or port", OdbcConfig(), false},
        {"odbc no driver", ConfigWith(OdbcConfig(), [](ServiceDbConfig& c) { c.Driver.clear(); }), true},
        {"odbc no host", ConfigWith(OdbcConfig(), [](ServiceDbConfig& c) { c.DbHost.clear(); }), true},
        {"undefined", ConfigWith(PgConfig(), [](ServiceDbConfig& c) { c.DbType = DbServerType::Undefined; }),
         true},
        {"unnamed type",
         ConfigWith(PgConfig(), [](ServiceDbConfig& c) { c.DbType = static_cast<DbServerType>(9); }), true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.config.IsEmpty(), row.empty) << row.name;
}

TEST(ServiceDbConfig, ConnectionStringRows) {
    struct Row {
        const char* name;
        ServiceDbConfig config;
        const char* text;
    };
    // PostgreSQL values are quoted only when needed: a blank, a quote, a backslash or an empty
    // value brings single quotes, with inner quotes and backslashes escaped by a backslash. An
    // empty password drops its whole entry, while an empty user is written as ''.
    const Row rows[] = {
        {"pg without password", PgConfig(), "dbname=melvar user=player host=db.local port=5432"},
        {"pg with password", ConfigWith(PgConfig(), [](ServiceDbConfig& c) { c.DbPassword = L"s3cret"; }),
         "dbname=melvar user=player password=s3cret host=db.local port=5432"},
        {"pg password with blank and quote",
         ConfigWith(PgConfig(), [](ServiceDbConfig& c) { c.DbPassword = L"it's a pass"; }),
         R"(dbname=melvar user=player password='it\'s a pass' host=db.local port=5432)"},
        {"pg backslash and non-ASCII name",
         ConfigWith(PgConfig(),
                    [](ServiceDbConfig& c) {
                        // The Cyrillic letter becomes its two UTF-8 bytes, D0 B4, and needs no
                        // quotes. Port 0 is still written here, unlike in the ODBC form, which
                        // leaves out PORT.
                        c.DbName = L"ra\u0434io";
                        c.DbPassword = L"a\\b";
                        c.DbPort = 0;
                    }),
         "dbname=ra\xd0\xb4io user=player password='a\\\\b' host=db.local port=0"},
        {"pg empty values", ConfigWith(PgConfig(), [](ServiceDbConfig& c) { c.DbUser.clear(); }),
         "dbname=melvar user='' host=db.local port=5432"},
        {"odbc trusted, password not used",
         ConfigWith(OdbcConfig(), [](ServiceDbConfig& c) { c.DbPassword = L"unused"; }),
         "DRIVER=ODBC Driver 18;SERVER=sql.local;DATABASE=melvar;UID=;PWD=;Trusted_Connection=yes; "},
        {"odbc user and port",
         ConfigWith(OdbcConfig(),
                    [](ServiceDbConfig& c) {
                        // A nonempty user switches Trusted_Connection to "no" and lets the
                        // password through; without a user, UID and PWD stay empty. Blanks and
                        // single quotes have no special meaning in this form, so the password
                        // stays bare.
                        c.DbUser = L"sa";
                        c.DbPassword = L"it's a pass";
                        c.DbPort = 1433;
                    }),
         "DRIVER=ODBC Driver 18;SERVER=sql.local;PORT=1433;DATABASE=melvar;UID=sa;PWD=it's a pass;"
         "Trusted_Connection=no;"},
        {"odbc password with separator and brace",
         ConfigWith(OdbcConfig(),
                    [](ServiceDbConfig& c) {
                        // A semicolon would end the value early, so it is wrapped in braces and
                        // each closing brace inside is doubled: a;b}c becomes {a;b}}c}. The
                        // driver's own braces are treated as plain text, so {ODBC} becomes
                        // {{ODBC}}}.
                        c.DbUser = L"sa";
                        c.DbPassword = L"a;b}c";
                        c.Driver = L"{ODBC}";
                    }),
         "DRIVER={{ODBC}}};SERVER=sql.local;DATABASE=melvar;UID=sa;PWD={a;b}}c};Trusted_Connection=no;"},
        {"undefined", ConfigWith(PgConfig(), [](ServiceDbConfig& c) { c.DbType = DbServerType::Undefined; }),
         ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.config.GenerateConnectionString(), row.text) << row.name;
}

TEST(ServiceSettings, ReadsAndWritesWithDefaultsAndKeptValues) {
    ServiceSettings settings;
    settings.RootPath = L"/srv/melvar";
    settings.DbConfig = PgConfig();
    settings.DbConfig.DbPassword = L"pw";
    JSON::Value json;
    ASSERT_TRUE(settings.Serialize(json).IsOk());
    // The type is written by name, not by number, and "/" comes out as "\/". The timeout of 2 and
    // the empty driver were never set, which shows that defaults are written too.
    EXPECT_EQ(
        dbtest::Text(json),
        R"({"root_path":"\/srv\/melvar","service_db_config":{"DbConnectionTimeout":2,"DbHost":"db.local",)"
        R"("DbName":"melvar","DbPassword":"pw","DbPort":5432,"DbType":"Postgresql","DbUser":"player",)"
        R"("Driver":""}})");
    ServiceSettings back;
    ASSERT_TRUE(back.Deserialize(json).IsOk());
    // Equal strings cover the type, name, user, password, host and port in one comparison; the
    // PostgreSQL form carries neither the timeout nor the driver.
    EXPECT_EQ(back.DbConfig.GenerateConnectionString(), settings.DbConfig.GenerateConnectionString());
    EXPECT_EQ(back.RootPath, L"/srv/melvar");

    // Without "service_db_config" the configuration keeps its defaults.
    ServiceSettings rootOnly;
    ASSERT_TRUE(rootOnly.Deserialize(dbtest::Doc(R"({"root_path":"/data"})")).IsOk());
    EXPECT_EQ(rootOnly.RootPath, L"/data");
    EXPECT_EQ(rootOnly.DbConfig.DbType, DbServerType::Postgresql);
    EXPECT_EQ(rootOnly.DbConfig.DbPort, 5432u);

    // Mistyped members keep their values; the type name reads strictly.
    ServiceDbConfig config = PgConfig();
    ASSERT_TRUE(
        config.Deserialize(dbtest::Doc(R"({"DbType":"postgresql","DbName":7,"DbPort":"1","DbHost":"h"})"))
            .IsOk());
    // Unlike the mistyped name and port, a type name that is text but unknown does not keep the
    // old value: the wrong letter case turns Postgresql into Undefined.
    EXPECT_EQ(config.DbType, DbServerType::Undefined);
    EXPECT_EQ(config.DbName, L"melvar");
    EXPECT_EQ(config.DbPort, 5432u);
    EXPECT_EQ(config.DbHost, L"h");

    ServiceSettings bad;
    // An array where the nested object belongs makes the whole read fail, and the error must name
    // the member so that the faulty setting can be found.
    ErrInfo ei = bad.Deserialize(dbtest::Doc(R"({"root_path":"/x","service_db_config":[]})"));
    EXPECT_FALSE(ei.IsOk());
    EXPECT_NE(ei.GetErrorStr().find(L"service_db_config"), std::wstring::npos);
    ei.Silent();
}
