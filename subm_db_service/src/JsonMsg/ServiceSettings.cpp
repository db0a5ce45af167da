/*
 * Moves the service settings between JSON and memory and builds the text that opens the configured
 * database. ServiceSettings handles the root path and hands the nested object to ServiceDbConfig,
 * whose DbType then decides both what IsEmpty demands and which syntax GenerateConnectionString
 * writes. The text is built without a check for missing members, so IsEmpty has to be asked first.
 */
#include "JsonMsg/ServiceSettings.h"

#include "JsonMsg/DbJsonRead.h"
#include "json/json_value.h"
#include "text/EnumConvert.h"
#include "text/text_conv.h"

namespace MelvarDbServiceCommon {

namespace {

// These names are what "DbType" holds in saved settings, so renaming one makes existing settings
// read as Undefined.
const cmn::EnumConvert kDbServerTypeNames({
    {static_cast<int64_t>(DbServerType::Undefined), L"Undefined"},
    {static_cast<int64_t>(DbServerType::SqlServer), L"SqlServer"},
    {static_cast<int64_t>(DbServerType::Postgresql), L"Postgresql"},
});

// A PostgreSQL keyword value ends at white space and may itself be quoted: an empty value or
// one holding white space, a quote or a backslash is written as '...' with \' and \\.
std::string PostgresConnValue(const std::wstring& value) {
    // Empty counts as not plain: a bare "user=" would let the parser take the following text as
    // its value.
    bool plain = !value.empty();
    for (wchar_t c : value)
        if (c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\v' || c == L'\f' || c == L'\'' ||
            c == L'\\')
            plain = false;
    if (plain)
        return text::UTF16_UTF8(value);
    // For example, o'neil x becomes 'o\'neil x', and an empty value becomes ''.
    std::wstring quoted = L"'";
    for (wchar_t c : value) {
        if (c == L'\'' || c == L'\\')
            quoted += L'\\';
        quoted += c;
    }
    quoted += L'\'';
    return text::UTF16_UTF8(quoted);
}

// An ODBC attribute value ends at ";" and may be braced: a value holding ";", "{" or "}" is
// written as {...} with every "}" doubled.
std::string OdbcConnValue(const std::wstring& value) {
    if (value.find_first_of(L";{}") == std::wstring::npos)
        return text::UTF16_UTF8(value);
    // For example, a;b}c becomes {a;b}}c}; with a single inner brace the value would end after b.
    std::wstring braced = L"{";
    for (wchar_t c : value) {
        braced += c;
        if (c == L'}')
            braced += L'}';
    }
    braced += L'}';
    return text::UTF16_UTF8(braced);
}

}  // namespace

const std::wstring& DbServerTypeToStr(DbServerType value) {
    return kDbServerTypeNames.ToName(value);
}

DbServerType StrToDbServerType(std::wstring_view name) {
    return kDbServerTypeNames.ToValue(name, DbServerType::Undefined);
}

ErrInfo ServiceDbConfig::Serialize(JSON::Value& json) const {
    ErrInfo ei(ERR_LOCATION);
    json[L"DbType"] = DbServerTypeToStr(DbType);
    json[L"Driver"] = Driver;
    json[L"DbName"] = DbName;
    json[L"DbUser"] = DbUser;
    json[L"DbPassword"] = DbPassword;
    json[L"DbHost"] = DbHost;
    json[L"DbPort"] = DbPort;
    json[L"DbConnectionTimeout"] = DbConnectionTimeout;
    return ei;
}

ErrInfo ServiceDbConfig::Deserialize(const JSON::Value& json) {
    ErrInfo ei(ERR_LOCATION);
    // The type does not keep its old value as the members below do. Settings without "DbType"
    // therefore make IsEmpty true, although a new object starts as PostgreSQL.
    DbType = StrToDbServerType(dbjson::ReadOr<std::wstring>(json, L"DbType", std::wstring()));
    // From here on the current member is the fallback, so partial settings act as an update:
    // without "DbPort" a new object stays at 5432.
    Driver = dbjson::ReadOr(json, L"Driver", Driver);
    DbName = dbjson::ReadOr(json, L"DbName", DbName);
    DbUser = dbjson::ReadOr(json, L"DbUser", DbUser);
    DbPassword = dbjson::ReadOr(json, L"DbPassword", DbPassword);
    DbHost = dbjson::ReadOr(json, L"DbHost", DbHost);
    DbPort = dbjson::ReadOr(json, L"DbPort", DbPort);
    DbConnectionTimeout = dbjson::ReadOr(json, L"DbConnectionTimeout", DbConnectionTimeout);
    return ei;
}

// SQL Server needs neither user nor port here, because the connection text can do without both.
// The password is not tested for either type.
bool ServiceDbConfig::IsEmpty() const {
    switch (DbType) {
        case DbServerType::Postgresql:
            return DbName.empty() || DbHost.empty() || DbUser.empty() || DbPort == 0;
        case DbServerType::SqlServer:
            return DbName.empty() || DbHost.empty() || Driver.empty();
        default:
            return true;
    }
}

// Pairs are separated by spaces for PostgreSQL and by semicolons for SQL Server. Database d, user
// u, host h and no password give "dbname=d user=u host=h port=5432". DbConnectionTimeout is not
// part of the text.
std::string ServiceDbConfig::GenerateConnectionString() const {
    std::string text;
    switch (DbType) {
        case DbServerType::Postgresql:
            text += "dbname=" + PostgresConnValue(DbName);
            text += " user=" + PostgresConnValue(DbUser);
            if (!DbPassword.empty())
                text += " password=" + PostgresConnValue(DbPassword);
            text += " host=" + PostgresConnValue(DbHost);
            text += " port=" + std::to_string(DbPort);
            break;
        case DbServerType::SqlServer:
            text += "DRIVER=" + OdbcConnValue(Driver);
            text += ";SERVER=" + OdbcConnValue(DbHost);
            if (DbPort != 0)
                text += ";PORT=" + std::to_string(DbPort);
            text += ";DATABASE=" + OdbcConnValue(DbName);
            text += ";UID=" + OdbcConnValue(DbUser);
            // Without a user the login is the Windows account (Trusted_Connection=yes), so PWD
            // stays empty even if DbPassword is set.
            text += ";PWD=";
            if (!DbUser.empty())
                text += OdbcConnValue(DbPassword);
            text += DbUser.empty() ? ";Trusted_Connection=yes; " : ";Trusted_Connection=no;";
            break;
        default:
            break;
    }
    return text;
}

ErrInfo ServiceSettings::Serialize(JSON::Value& json) const {
    json[L"root_path"] = RootPath;
    return DbConfig.Serialize(json[L"service_db_config"]);
}

ErrInfo ServiceSettings::Deserialize(const JSON::Value& json) {
    ErrInfo ei(ERR_LOCATION);
    // Checked first because the lenient read below would turn a non-object into an empty RootPath
    // without any error.
    if (json.Type() != JSON::ObjectType_Object)
        return ei.StrError(L"ServiceSettings: the settings are not a JSON object");
    // An absent path empties RootPath, unlike the database members. It is also already replaced
    // when a wrong "service_db_config" fails further down.
    RootPath = dbjson::ReadOr<std::wstring>(json, L"root_path", std::wstring());
    const JSON::Value* dbConfig = json.Find(L"service_db_config");
    if (dbConfig == nullptr)
        return ei;
    if (dbConfig->Type() != JSON::ObjectType_Object)
        return ei.StrError(L"ServiceSettings: \"service_db_config\" is not a JSON object");
    return DbConfig.Deserialize(*dbConfig);
}

}  // namespace MelvarDbServiceCommon
