/*
 * Checks the signed tokens, password hashes, signing key file, auth records and auth messages by
 * running the real classes on fixed input. The token tests share a base64 pair, one key and a
 * clock that stands still, so expected texts and expiry limits can be written out exactly. Their
 * signature is compared with the one openssl computes for the same bytes. The other tests each
 * build their own data; the key file test works in a directory of its own and removes it at the
 * end. Refusal cases check the error and also what the failed call left in its output.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <cwctype>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Auth/AuthRecords.h"
#include "Auth/JsonMsgAuth.h"
#include "Auth/JwtToken.h"
#include "Auth/PasswordHash.h"
#include "Auth/SigningKeyFile.h"
#include "fs/path_helpers.h"
#include "json/json_exception.h"
#include "db_test_util.h"

using namespace MelvarDbServiceCommon;

namespace {

// The position of a character is its six-bit value, so the encoder indexes this table and the
// decoder takes the pointer distance. '=' is absent, which makes the decoder skip padding.
const char kTokB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Works on the UTF-8 bytes, not on the wide characters, three bytes to four output characters. A
// short last group is filled with zero bits and '='. For example é is the bytes C3 A9, giving the
// six-bit values 48, 58, 36 and so "w6k=".
std::wstring TokB64Encode(const std::wstring& text) {
    const std::string in = text::UTF16_UTF8(text);
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<uint8_t>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            v |= static_cast<uint8_t>(in[i + 2]);
        out += kTokB64[(v >> 18) & 63];
        out += kTokB64[(v >> 12) & 63];
        out += i + 1 < in.size() ? kTokB64[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kTokB64[v & 63] : '=';
    }
    return text::UTF8_UTF16(out);
}

// Collects six bits per known character and emits a byte as soon as eight are there. Characters
// outside the table are skipped, and bits left at the end are dropped. "w6k=" brings 18 bits: C3
// comes out after 12, A9 after 18, and the last two bits vanish. Older bits shifted out of v no
// longer matter, as they have been emitted.
std::wstring TokB64Decode(const std::wstring& text) {
    std::string out;
    uint32_t v = 0;
    int bits = 0;
    for (wchar_t c : text) {
        // strchr also finds the terminating zero of the table, so c == 0 has to be excluded or it
        // would decode as the value 64.
        const char* p = c < 128 && c != 0 ? std::strchr(kTokB64, static_cast<char>(c)) : nullptr;
        if (p == nullptr)
            continue;
        v = (v << 6) | static_cast<uint32_t>(p - kTokB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xff);
        }
    }
    return text::UTF8_UTF16(out);
}

const JwtCoder kTokEnc = &TokB64Encode;
const JwtCoder kTokDec = &TokB64Decode;
// The clock handed to the tokens returns this constant, so expiry is tested to the exact unit and
// does not depend on when the test runs.
constexpr int64_t kTokNow = 1'800'000'000'000;
// Printable, so that openssl's -hmac takes the same bytes.
const std::string kTokKeyText = "test-signing-key-0123456789-abcdefghij";

// Each call makes a new key object, but equal texts give equal bytes. That is why a token signed
// with one TokKey() is accepted by a receiver built with another.
JwtSigningKey TokKey(const std::string& text = kTokKeyText) {
    return std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
}

// Gives a token that expires 60'000 after the fixed clock and holds four rights, of which just the
// first two may show up in the claims. The other two each break one condition for being listed.
JwtAccessToken TokAccess(JwtSigningKey key = TokKey()) {
    JwtAccessToken token(std::move(key), [] { return kTokNow; });
    token.UserId = 12;
    token.Name = L"operator é";
    token.Expiry = kTokNow + 60'000;
    AuthUserRight user;
    user.RightId = RightsType::user_mode;
    user.Permission = true;
    AuthUserRight admin = user;
    admin.RightId = RightsType::admin_mode;
    // A known right without permission. It copies admin, so a token that ignored Permission would
    // list admin_mode twice.
    AuthUserRight refused = admin;
    refused.Permission = false;
    // The opposite case: permission is given, but the right has no name that could be written to
    // the claims.
    AuthUserRight undefined = user;
    undefined.RightId = RightsType::undefined;
    token.Rights = {user, admin, refused, undefined};
    return token;
}

// Returns what the command writes to standard output. A pipe that cannot be opened gives an empty
// string and the exit status is not reported, so the caller has to check the text itself.
std::string TokRun(const std::string& cmd) {
    std::string out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr)
        return out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), pipe) != nullptr)
        out += buf.data();
    ::pclose(pipe);
    return out;
}

}  // namespace

// Takes one token apart piece by piece, then reads the same text back with a second token that has
// an equal key and clock.
TEST(DbJwtToken, RoundTripRestoresClaimsAndSignatureIsHmacSha256) {
    const JwtAccessToken sent = TokAccess();
    const std::wstring text = sent.ToString(kTokEnc);
    // The path splitter serves here with a dot as separator. The count is asserted first because
    // the following lines index all three pieces.
    const std::vector<std::wstring> pieces = fs::SplitPath(text, L'.');
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(TokB64Decode(pieces[0]), L"{\"alg\":\"HS256\",\"typ\":\"JWT\"}");
    // The whole text is compared, so the order of the members counts as well: exp, name, rights,
    // user_id. The refused and the undefined right are missing from the list.
    EXPECT_EQ(TokB64Decode(pieces[1]),
              L"{\"exp\":1800000060000,\"name\":\"operator é\",\"rights\":[\"user_mode\",\"admin_mode\"],\"user_id\":12}");
    // A SHA-256 digest has 32 bytes, which makes 64 hex digits. The signature piece is hex and not
    // base64, which is why it is compared directly with openssl's output.
    ASSERT_EQ(pieces[2].size(), 64u);

    // The same signature from openssl over the same input.
    const std::string input = text::UTF16_UTF8(pieces[0] + L"." + pieces[1]);
    // The single quotes of the shell command hold because the input consists of base64 characters
    // and one dot, and the key text has no quote in it. A different key text must keep to that.
    const std::string out =
        TokRun("printf '%s' '" + input + "' | openssl dgst -sha256 -hmac '" + kTokKeyText + "'");
    ASSERT_FALSE(out.empty());
    // openssl puts a label before the digest, so the text after the last space is taken. The limit
    // of 64 characters cuts off the line break.
    EXPECT_EQ(out.substr(out.rfind(' ') + 1, 64), text::UTF16_UTF8(pieces[2]));

    JwtAccessToken received(TokKey(), [] { return kTokNow; });
    ASSERT_TRUE(received.FromString(text, kTokDec));
    EXPECT_EQ(received.UserId, 12u);
    EXPECT_EQ(received.Name, L"operator é");
    EXPECT_EQ(received.Expiry, kTokNow + 60'000);
    ASSERT_EQ(received.Rights.size(), 2u);
    EXPECT_EQ(received.Rights[0].RightId, RightsType::user_mode);
    EXPECT_EQ(received.Rights[1].RightId, RightsType::admin_mode);
    // The claims carry only the names of the rights. Permission and the user id of each right are
    // therefore filled in by FromString, the id from the token's user_id.
    for (const AuthUserRight& right : received.Rights) {
        EXPECT_TRUE(right.Permission);
        EXPECT_EQ(right.UserId, 12u);
    }
    // A fourth piece is ignored.
    EXPECT_TRUE(JwtAccessToken(TokKey(), [] { return kTokNow; }).FromString(text + L".more", kTokDec));

    JwtRefreshToken refresh(TokKey(), [] { return kTokNow; });
    refresh.Guid = L"6f1c2d3e-0000-4000-8000-123456789abc";
    // One unit after the clock is the earliest expiry that still passes; an expiry equal to the
    // clock is refused in the next test.
    refresh.Expiry = kTokNow + 1;
    JwtRefreshToken refreshBack(TokKey(), [] { return kTokNow; });
    ASSERT_TRUE(refreshBack.FromString(refresh.ToString(kTokEnc), kTokDec));
    EXPECT_EQ(refreshBack.Guid, refresh.Guid);
    EXPECT_EQ(refreshBack.Expiry, kTokNow + 1);

    // A missing coder and a missing key both give an empty text instead of an unsigned token.
    EXPECT_EQ(sent.ToString(JwtCoder()), L"");
    EXPECT_EQ(JwtAccessToken(nullptr).ToString(kTokEnc), L"");
}

// Each row spoils one thing in an otherwise acceptable token. Besides the refusal, the test checks
// that the receiving token keeps its former contents.
TEST(DbJwtToken, RefusesForgedExpiredAndForeignTokens) {
    const std::wstring good = TokAccess().ToString(kTokEnc);
    const std::vector<std::wstring> p = fs::SplitPath(good, L'.');
    // Signs any header and claims with the right key. The signature of such a row is valid, so a
    // refusal must come from the header or the claims and not from the signature check.
    auto sign = [](const std::wstring& header, const std::wstring& claims) {
        const std::wstring input = TokB64Encode(header) + L"." + TokB64Encode(claims);
        return input + L"." + JwtAccessToken(TokKey()).GenerateSignature(input);
    };
    const std::wstring claims = TokB64Decode(p[1]);
    std::wstring changedClaims = p[1];
    // The replacement depends on the present character, so the text differs from the signed one in
    // every case while staying within the base64 alphabet.
    changedClaims[5] = changedClaims[5] == L'A' ? L'B' : L'A';
    std::wstring upper = p[2];
    for (wchar_t& c : upper)
        c = static_cast<wchar_t>(std::towupper(c));
    std::wstring expired = claims;
    // Sets exp to exactly the clock's value: 1800000000000 instead of 1800000060000. The row shows
    // that a token is already expired at that moment.
    expired.replace(expired.find(L"1800000060000"), 13, L"1800000000000");

    const struct {
        const char* what;
        std::wstring text;
    } rows[] = {
        {"claims byte changed", p[0] + L"." + changedClaims + L"." + p[2]},
        {"alg CYPHER", sign(L"{\"alg\":\"CYPHER\",\"typ\":\"JWT\"}", claims)},
        {"alg none", sign(L"{\"alg\":\"none\",\"typ\":\"JWT\"}", claims)},
        {"alg none unsigned", TokB64Encode(L"{\"alg\":\"none\",\"typ\":\"JWT\"}") + L"." + p[1] + L"."},
        {"signature upper-cased", p[0] + L"." + p[1] + L"." + upper},
        {"signature cut", p[0] + L"." + p[1] + L"." + p[2].substr(0, 63)},
        {"two pieces", p[0] + L"." + p[1]},
        {"expired (exp equals now)", sign(L"{\"alg\":\"HS256\",\"typ\":\"JWT\"}", expired)},
        {"no exp", sign(L"{\"alg\":\"HS256\",\"typ\":\"JWT\"}", L"{\"name\":\"x\",\"user_id\":1}")},
        {"claims not JSON", sign(L"{\"alg\":\"HS256\",\"typ\":\"JWT\"}", L"{\"exp\":")},
    };
    for (const auto& row : rows) {
        JwtAccessToken token(TokKey(), [] { return kTokNow; });
        // A marker that no row contains. If it is still 99 after the refusal, the claims were not
        // copied into the token before the checks had finished.
        token.UserId = 99;
        EXPECT_FALSE(token.FromString(row.text, kTokDec)) << row.what;
        EXPECT_EQ(token.UserId, 99u) << row.what;
    }
    // Another installation's key.
    JwtAccessToken foreign(TokKey("another-installation-key-0123456789abcdef"), [] { return kTokNow; });
    EXPECT_FALSE(foreign.FromString(good, kTokDec));
    // Rights that are not an array of strings raise the JSON layer's exception.
    JwtAccessToken token(TokKey(), [] { return kTokNow; });
    // Signature and expiry are good here, so reading gets as far as the rights. A caller of
    // FromString must therefore be ready for an exception as well as for false.
    EXPECT_THROW(token.FromString(sign(L"{\"alg\":\"HS256\",\"typ\":\"JWT\"}",
                                       L"{\"exp\":1800000060000,\"rights\":[1]}"),
                                  kTokDec),
                 JSON::Exception);
}

// Covers the two stored forms of a password: the pbkdf2 text that names its own iteration count,
// and the form made by EncodePwd, which needs a key to be checked.
TEST(DbPasswords, HashVerifyAndLegacyForm) {
    ErrInfo err(ERR_LOCATION);
    // Few iterations keep the test short; the count travels with the hash.
    const std::string a = HashPassword("s3cret pass", err, 1000);
    const std::string b = HashPassword("s3cret pass", err, 1000);
    ASSERT_TRUE(err.IsOk());
    // The same password hashed twice gives different texts, so stored hashes cannot be compared
    // with each other; VerifyPassword has to be used.
    EXPECT_NE(a, b);
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(a.rfind("pbkdf2-sha256$1000$", 0), 0u) << a;
    const PasswordCodeKey noKey;
    PasswordCheck check = VerifyPassword("s3cret pass", a, noKey, err);
    EXPECT_TRUE(check.Ok);
    EXPECT_TRUE(check.NeedsRehash);  // fewer iterations than today's
    EXPECT_FALSE(VerifyPassword("s3cret pasS", a, noKey, err).Ok);
    EXPECT_FALSE(VerifyPassword("", b, noKey, err).Ok);
    EXPECT_TRUE(err.IsOk());

    const std::string full = HashPassword("pw", err);
    // Without an explicit count 600000 iterations are used, and a hash made that way does not ask
    // for a rehash, unlike the one with 1000.
    EXPECT_EQ(full.rfind("pbkdf2-sha256$600000$", 0), 0u);
    check = VerifyPassword("pw", full, noKey, err);
    EXPECT_TRUE(check.Ok);
    EXPECT_FALSE(check.NeedsRehash);

    // The database service's form, with a test key: good, asks for a rehash; wrong; no key.
    PasswordCodeKey key;
    key.Key.assign(32, 0x33);
    key.Mask = 0x21;
    key.IsSet = true;
    const std::string legacy = EncodePwd("old password", key);
    check = VerifyPassword("old password", legacy, key, err);
    EXPECT_TRUE(check.Ok);
    EXPECT_TRUE(check.NeedsRehash);
    EXPECT_FALSE(VerifyPassword("old passwore", legacy, key, err).Ok);
    EXPECT_TRUE(err.IsOk());
    ErrInfo noKeyErr(ERR_LOCATION);
    check = VerifyPassword("old password", legacy, noKey, noKeyErr);
    EXPECT_FALSE(check.Ok);
    // KeyMissing separates "could not be checked" from "wrong password"; Ok alone is false in both
    // cases.
    EXPECT_TRUE(check.KeyMissing);
    EXPECT_NE(noKeyErr.GetErrorText().find(L"password key and mask byte are not configured"), std::wstring::npos);
    noKeyErr.Silent();

    // Stored texts that cannot be read: no known form, a count of zero, and a count far too large.
    // The password tried is also "plain", so a stored clear text equal to the password is still
    // refused.
    for (const std::string& bad : {std::string("plain"), std::string("pbkdf2-sha256$0$00$00"),
                                   std::string("pbkdf2-sha256$999999999999$00$") + std::string(64, '0')}) {
        ErrInfo badErr(ERR_LOCATION);
        const PasswordCheck badCheck = VerifyPassword("plain", bad, key, badErr);
        EXPECT_FALSE(badCheck.Ok) << bad;
        EXPECT_FALSE(badCheck.KeyMissing) << bad;
        EXPECT_FALSE(badErr.IsOk()) << bad;
        badErr.Silent();
    }
}

// Runs through the life of a key file: created at the first call, read back at the second, refused
// once its mode is too open, and refused when its content is too short.
TEST(DbSigningKey, MadeOnceReadBackAndRefusedWhenOthersCanRead) {
    // The process id in the name keeps test runs that overlap on one machine out of each other's
    // directory.
    const std::string dir = (std::filesystem::temp_directory_path() /
                             ("karbis-sigkey-" + std::to_string(::getpid())))
                                .string();
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/jwt.key";
    JwtSigningKey made;
    ASSERT_TRUE(LoadOrCreateSigningKey(path, made).IsOk());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->size(), kSigningKeyBytes);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type bits from st_mode and leaves the nine permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    JwtSigningKey again;
    ASSERT_TRUE(LoadOrCreateSigningKey(path, again).IsOk());
    // Compares the bytes and not the pointers, since the second call loads a key object of its
    // own.
    EXPECT_EQ(*again, *made);

    ::chmod(path.c_str(), 0644);
    JwtSigningKey refused;
    ErrInfo err = LoadOrCreateSigningKey(path, refused);
    EXPECT_FALSE(err.IsOk());
    // The output pointer started as null and must stay so, although the file still holds a usable
    // key.
    EXPECT_EQ(refused, nullptr);
    err.Silent();

    const std::string shortPath = dir + "/short.key";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the file is loaded. With mode 0600 set afterwards, the length is the only reason left to
    // refuse it.
    std::ofstream(shortPath) << "too short";
    ::chmod(shortPath.c_str(), 0600);
    ErrInfo shortErr = LoadOrCreateSigningKey(shortPath, refused);
    EXPECT_FALSE(shortErr.IsOk());
    shortErr.Silent();
    std::filesystem::remove_all(dir);
}

// Reading a record changes just the members that are present with a usable type; the others keep
// their values and the call still succeeds.
TEST(DbAuthRecords, RecordsKeepUnusableMembersAndTokensListOnlyGrantedRights) {
    EXPECT_EQ(RightsTypeToEnum(L"Admin_mode"), RightsType::undefined);
    EXPECT_EQ(RightsTypeToEnum(L"admin_mode"), RightsType::admin_mode);
    // A number without a right of its own gives an empty name, not an error.
    EXPECT_EQ(RightsTypeEnumToName(static_cast<RightsType>(1)), L"");

    AuthUser user;
    user.Id = 5;
    user.Login = L"op";
    // Id arrives as a string and is not converted, so 5 stays. Login, Disabled and Stamp have
    // fitting types and are taken over.
    ASSERT_TRUE(user.Deserialize(dbtest::Doc(R"({"Id":"7","Login":"new","Disabled":true,"Stamp":9})")).IsOk());
    EXPECT_EQ(user.Id, 5u);
    EXPECT_EQ(user.Login, L"new");
    EXPECT_TRUE(user.Disabled);
    EXPECT_EQ(user.Stamp, 9u);
    ASSERT_TRUE(user.Deserialize(dbtest::Doc("{}")).IsOk());
    EXPECT_EQ(user.Login, L"new");
    JSON::Value json;
    ASSERT_TRUE(user.Serialize(json).IsOk());
    // Keys come as a set, so the order of the members is left open, but an extra or a missing one
    // fails.
    EXPECT_EQ(dbtest::Keys(json), (std::set<std::wstring>{L"Id", L"Login", L"Password", L"FullName",
                                                           L"Description", L"Disabled", L"Stamp"}));

    AuthUserRight right;
    ASSERT_TRUE(right.Deserialize(dbtest::Doc(R"({"RightId":66,"Permission":1,"UserId":3})")).IsOk());
    EXPECT_EQ(right.GetRightType(), RightsType::admin_mode);
    JSON::Value rightJson;
    ASSERT_TRUE(right.Serialize(rightJson).IsOk());
    EXPECT_EQ(static_cast<unsigned int>(rightJson[L"RightId"]), 66u);

    JwtSession session;
    session.UserId = 9;
    // A user id alone does not make a session count as filled.
    EXPECT_TRUE(session.IsEmpty());
    EXPECT_TRUE(AuthUser().IsEmpty());
}

// Checks the error text for an absent payload member, then how partly filled payloads and repeated
// reads of one message object behave.
TEST(DbAuthMessages, MissingTextsNestedMembersAndListsReadTwice) {
    using namespace Network;
    // Each row has a factory because the message classes differ; the raw pointer it returns is
    // owned by the unique_ptr in the loop. The JSON is well formed and lacks only the member that
    // holds the payload.
    const struct {
        std::function<JsonMsgBase*()> make;
        const char* json;
        const wchar_t* error;
    } missing[] = {
        {[] { return new JsonMsgSelectAuthUsersResult; }, R"({"msg":"select_auth_users_result","msg_id":1})",
         L"Auth users not found"},
        {[] { return new JsonMsgSelectUserRights; }, R"({"msg":"select_auth_user_rights","msg_id":1})",
         L"Auth user not found"},
        {[] { return new JsonMsgSelectUserRightsResult; }, R"({"msg":"x","msg_id":1})",
         L"Auth user rights not found"},
        {[] { return new JsonMsgCreateJwtSession; }, R"({"msg":"x","msg_id":1})", L"JWT session not found"},
        {[] { return new JsonMsgCreateJwtSessionResult; }, R"({"msg":"x","msg_id":1})",
         L"Auth JWT session not found"},
        {[] { return new JsonMsgFindJwtSession; }, R"({"msg":"x","msg_id":1})",
         L"Auth JWT session refresh token not found"},
        {[] { return new JsonMsgFindJwtSessionResult; }, R"({"msg":"x","msg_id":1})", L"JWT session not found"},
        {[] { return new JsonMsgSelectJwtSessions; }, R"({"msg":"x","msg_id":1})", L"Auth user not found"},
        {[] { return new JsonMsgSelectJwtSessionsResult; }, R"({"msg":"x","msg_id":1})", L"JWT sessions not found"},
        {[] { return new JsonMsgDeleteJwtSession; }, R"({"msg":"x","msg_id":1})",
         L"Auth JWT session refresh token not found"},
    };
    for (const auto& row : missing) {
        std::unique_ptr<JsonMsgBase> msg(row.make());
        ErrInfo err = msg->Deserialize(dbtest::Doc(row.json));
        EXPECT_FALSE(err.IsOk()) << text::UTF16_UTF8(row.error);
        EXPECT_NE(err.GetErrorText().find(row.error), std::wstring::npos) << text::UTF16_UTF8(err.GetErrorText());
        err.Silent();
    }

    JsonMsgSelectUserRights rights;
    ASSERT_TRUE(rights.Deserialize(dbtest::Doc(R"({"msg":"x","msg_id":1,"user":{"user_id":"12"}})")).IsOk());
    // The member "user" is there, so reading succeeds, but its id is a string and is not
    // converted.
    EXPECT_EQ(rights.UserId, 0u);
    rights.UserId = 12;
    JSON::Value written;
    ASSERT_TRUE(rights.Serialize(written).IsOk());
    EXPECT_EQ(static_cast<unsigned int>(written[L"user"][L"user_id"]), 12u);

    JsonMsgDeleteJwtSession del;
    // An empty jwt_session object is accepted and leaves the token id empty. Only a missing object
    // gives the error tested above.
    ASSERT_TRUE(del.Deserialize(dbtest::Doc(R"({"msg":"x","msg_id":1,"jwt_session":{}})")).IsOk());
    EXPECT_EQ(del.RefreshTokenId, L"");

    JsonMsgSelectJwtSessionsResult sessions;
    ASSERT_TRUE(sessions
                    .Deserialize(dbtest::Doc(
                        R"({"msg":"x","msg_id":1,"client_id":"srv","jwt_sessions":[{"Id":1},{"Id":2},3]})"))
                    .IsOk());
    // The 3 in the array is no object, yet it keeps its place as an empty session. The count
    // matches the array, and users of the list have to expect empty entries.
    ASSERT_EQ(sessions.Sessions.size(), 3u);
    EXPECT_TRUE(sessions.Sessions[2].IsEmpty());
    EXPECT_EQ(sessions.ClientId, L"");
    ASSERT_TRUE(sessions.Deserialize(dbtest::Doc(R"({"msg":"x","msg_id":1,"jwt_sessions":[{"Id":4}]})")).IsOk());
    // The second read into the same object replaces the list; had it been appended, there would be
    // four sessions.
    ASSERT_EQ(sessions.Sessions.size(), 1u);
    EXPECT_EQ(sessions.Sessions[0].Id, 4u);
    EXPECT_THROW((void)sessions.Deserialize(dbtest::Doc(R"({"msg":"x","msg_id":1,"jwt_sessions":{}})")),
                 JSON::Exception);

    // Secrets stay out of log texts.
    JsonMsgFindJwtSession find;
    find.RefreshTokenId = L"refresh-guid-secret";
    EXPECT_EQ(find.ToLogString().find(L"refresh-guid-secret"), std::wstring::npos);
    JsonMsgSelectAuthUsersResult users;
    users.Users.resize(1);
    users.Users[0].Password = L"ABCDEF0123";
    EXPECT_EQ(users.ToLogString().find(L"ABCDEF0123"), std::wstring::npos);
    // ToString still has the password, as the receiver needs it. Log output therefore has to go
    // through ToLogString.
    EXPECT_NE(users.ToString().find(L"ABCDEF0123"), std::wstring::npos);
}
