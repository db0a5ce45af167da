/*
 * Moves the link settings of two servers and their common login between structs and JSON. The pair
 * record handles the credentials itself and hands each nested object to the single-server record,
 * so the keys of an address, port or flag are spelled in one place. Reading tolerates odd members
 * inside a server object but insists that both objects are there.
 */
#include "DbClient/RedundancyClientParams.h"

#include "JsonMsg/DbJsonRead.h"
#include "json/json_value.h"

namespace MelvarDbServiceCommon {

using dbjson::ReadOr;

namespace {

constexpr const char kRedundancyClientParamsFile[] = "RedundancyClientParams.cpp";

}  // namespace

ErrInfo RedundancyClientParams::Serialize(JSON::Value& json) const {
    json[L"orig_ip_addr"] = LocalAddress;
    json[L"peer_ip_addr"] = ServerAddress;
    json[L"peer_tcp_port"] = ServerPort;
    json[L"secure_tcp"] = Secure;
    return ErrInfo(__func__, kRedundancyClientParamsFile, __LINE__);
}

ErrInfo RedundancyClientParams::Deserialize(const JSON::Value& json) {
    LocalAddress = ReadOr<std::wstring>(json, L"orig_ip_addr", std::wstring());
    ServerAddress = ReadOr<std::wstring>(json, L"peer_ip_addr", std::wstring());
    // The type is tested before the read, so a port given as text is ignored: with ServerPort 9345
    // and "peer_tcp_port": "9400", the port stays 9345.
    if (const JSON::Value* port = json.Type() == JSON::ObjectType_Object ? json.Find(L"peer_tcp_port") : nullptr;
        port != nullptr && port->Type() == JSON::ObjectType_Integer)
        ServerPort = ReadOr<int32_t>(json, L"peer_tcp_port", ServerPort);
    // Only a literal true or false counts: a number or null keeps the flag.
    if (const JSON::Value* secure = json.Type() == JSON::ObjectType_Object ? json.Find(L"secure_tcp") : nullptr;
        secure != nullptr && secure->Type() == JSON::ObjectType_Literal) {
        const std::wstring text = secure->GetString();
        if (text == L"true" || text == L"false")
            Secure = text == L"true";
    }
    return ErrInfo(__func__, kRedundancyClientParamsFile, __LINE__);
}

ErrInfo RedundancyDoubleClientParams::Serialize(JSON::Value& json) const {
    json[L"login"] = Login;
    json[L"password"] = Password;
    ErrInfo ei = ServerA.Serialize(json[L"client_a"]);
    if (!ei.IsOk())
        return ei;
    return ServerB.Serialize(json[L"client_b"]);
}

ErrInfo RedundancyDoubleClientParams::Deserialize(const JSON::Value& json) {
    ErrInfo ei(__func__, kRedundancyClientParamsFile, __LINE__);
    Login = ReadOr<std::wstring>(json, L"login", std::wstring());
    Password = ReadOr<std::wstring>(json, L"password", std::wstring());
    // A value that is not an object takes the same path as a missing "client_a".
    const JSON::Value* a = json.Type() == JSON::ObjectType_Object ? json.Find(L"client_a") : nullptr;
    if (a == nullptr)
        return ei.StrError(L"Can`t find ClientA settings");
    // No type check is needed here, because a non-null `a` proves that `json` is an object.
    const JSON::Value* b = json.Find(L"client_b");
    if (b == nullptr)
        return ei.StrError(L"Can`t find ClientB settings");
    // Both objects were found before either is read, so a missing "client_b" leaves ServerA
    // untouched. Login and Password have been replaced by then.
    ErrInfo readA = ServerA.Deserialize(*a);
    if (!readA.IsOk())
        return readA;
    return ServerB.Deserialize(*b);
}

}  // namespace MelvarDbServiceCommon
