#pragma once

// The database service's own settings: the root folder of its files and the SQL database it
// stores everything in, with the connection text for that database.

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/ErrInfo.h"

namespace JSON {
class Value;
}

namespace MelvarDbServiceCommon {

enum class DbServerType : uint32_t { Undefined = 0, SqlServer = 1, Postgresql = 2 };

// The value's name; the empty text for a value without one.
const std::wstring& DbServerTypeToStr(DbServerType value);
// Exact, case-sensitive match; any other text gives Undefined.
DbServerType StrToDbServerType(std::wstring_view name);

class ServiceDbConfig {
public:
    // Every member; always succeeds.
    ErrInfo Serialize(JSON::Value& json) const;
    // "DbType" reads as Undefined when absent, mistyped or unknown; the other members keep
    // their values when absent or mistyped. Always succeeds.
    ErrInfo Deserialize(const JSON::Value& json);

    // True unless the configuration names a reachable database: a PostgreSQL one with database
    // name, host, user and a port, or an SQL Server one with database name, host and driver.
    bool IsEmpty() const;
    // The connection text in the form of the database type (empty for Undefined), as UTF-8.
    // A value that would change the text's structure is quoted by that form's own rule. It
    // holds the password: never log it.
    std::string GenerateConnectionString() const;

    DbServerType DbType = DbServerType::Postgresql;
    std::wstring Driver;
    std::wstring DbName;
    std::wstring DbUser;
    std::wstring DbPassword;
    std::wstring DbHost;
    uint32_t DbPort = 5432;  // 0: not given
    uint32_t DbConnectionTimeout = 2;
};

class ServiceSettings {
public:
    // "root_path", then the object "service_db_config".
    ErrInfo Serialize(JSON::Value& json) const;
    // An absent "service_db_config" keeps the configuration; one that is not an object fails.
    ErrInfo Deserialize(const JSON::Value& json);

    ServiceDbConfig DbConfig;
    std::wstring RootPath;
};

}  // namespace MelvarDbServiceCommon
