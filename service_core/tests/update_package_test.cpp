// Signed update packages made here with Debian's tar, xz and openssl: the one signed by the
// installed key verifies; unsigned, signed by another key, a flipped byte, a third member and a
// member that climbs out of the folder are refused with nothing left behind.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "UpdatePackage.h"
#include "text/text_conv.h"

namespace update_package_test {

namespace stdfs = std::filesystem;

// A failed ASSERT_EQ leaves only this function, so the caller goes on with the failure recorded.
// In SetUp, such a failure keeps gtest from running the test body.
void RunTool(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Each test gets its own folder: src holds the archive, its signature and whatever a case adds,
// out receives what Verify keeps. Sign comes before Package, which only collects files already in
// src.
class UpdatePackageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (stdfs::temp_directory_path() / "karbis_update_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // mkdtemp has replaced the six X's inside pattern itself, so the path is known only from
        // here on.
        _dir = pattern.c_str();
        stdfs::create_directories(_dir / "src" / "payload");
        stdfs::create_directories(_dir / "out");
        std::ofstream(_dir / "src" / "payload" / "run.sh") << "#!/bin/sh\necho updated\n";
        const std::string d = _dir.string();
        RunTool("cd '" + d + "/src' && tar cJf update.tar.xz payload");
        // Two keys of the same kind, but only the public half of "key" is exported below. A
        // signature by "other" is therefore well formed and still does not match public.pem.
        for (const char* key : {"key", "other"})
            RunTool("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + d + "/" + key +
                ".pem' 2>/dev/null");
        RunTool("openssl pkey -in '" + d + "/key.pem' -pubout -out '" + d + "/public.pem'");
    }
    void TearDown() override {
        std::error_code ec;
        stdfs::remove_all(_dir, ec);
    }
    // Signs the archive as it is at this moment and replaces an earlier signature; changing
    // update.tar.xz afterwards leaves the signature stale.
    void Sign(const std::string& key) {
        const std::string d = _dir.string();
        RunTool("openssl dgst -sha256 -sign '" + d + "/" + key + ".pem' -out '" + d + "/src/update.tar.xz.sig' '" + d +
            "/src/update.tar.xz'");
    }
    // The members go into the shell command unquoted: a blank-separated list of names relative to
    // src, packed in that order.
    std::string Package(const std::string& members) {
        const std::string d = _dir.string();
        RunTool("cd '" + d + "/src' && tar cf '" + d + "/package.tar' " + members);
        return d + "/package.tar";
    }
    ErrInfo Verify(const std::string& package, std::string& archive) {
        return Core::VerifyUpdatePackage(package, (_dir / "out").string(), (_dir / "public.pem").string(), archive);
    }
    size_t OutCount() const {
        return static_cast<size_t>(std::distance(stdfs::directory_iterator(_dir / "out"), stdfs::directory_iterator()));
    }

    stdfs::path _dir;
};

TEST_F(UpdatePackageFiles, ThePackageSignedByTheInstalledKeyVerifies) {
    Sign("key");
    std::string archive;
    ErrInfo err = Verify(Package("update.tar.xz update.tar.xz.sig"), archive);
    ASSERT_TRUE(err.IsOk()) << text::UTF16_UTF8(err.GetErrorText());
    EXPECT_EQ(archive, (_dir / "out" / "update.tar.xz").string());
    EXPECT_EQ(OutCount(), 1u);  // the signature is not kept
    // The verified archive is the one that was signed.
    RunTool("cmp -s '" + archive + "' '" + (_dir / "src" / "update.tar.xz").string() + "'");
}

TEST_F(UpdatePackageFiles, EveryOtherPackageIsRefusedAndLeavesNothing) {
    struct Row {
        const char* Why;
        const char* Key;
        const char* Members;
        const char* Prepare;
    };
    const std::string d = _dir.string();
    for (const Row& row : {
             Row{"unsigned", nullptr, "update.tar.xz", ""},
             Row{"signed by another key", "other", "update.tar.xz update.tar.xz.sig", ""},
             Row{"a flipped byte", "key", "update.tar.xz update.tar.xz.sig",
                 "printf 'X' | dd of=update.tar.xz bs=1 seek=20 conv=notrunc 2>/dev/null"},
             Row{"a third member", "key", "update.tar.xz update.tar.xz.sig extra", "echo x > extra"},
             Row{"a signature in place of the archive", "key", "update.tar.xz.sig update.tar.xz.sig.sig",
                 "cp update.tar.xz.sig update.tar.xz.sig.sig"},
         }) {
        // Each row starts from a fresh archive, since the flipped byte of an earlier row would
        // otherwise carry over, and without that row's signature or extra file.
        RunTool("cd '" + d + "/src' && rm -f update.tar.xz.sig extra && tar cJf update.tar.xz payload");
        if (row.Key != nullptr)
            Sign(row.Key);
        // Has to follow Sign: the byte at offset 20 must change under a finished signature, and
        // the last row copies the signature file.
        if (row.Prepare[0] != '\0')
            RunTool("cd '" + d + "/src' && " + row.Prepare);
        std::string archive;
        ErrInfo err = Verify(Package(row.Members), archive);
        EXPECT_EQ(err.GetErrorStr(), Core::kUpdateSignatureNotValid) << row.Why;
        EXPECT_EQ(archive, "") << row.Why;
        // The rows share out, so a file left by one would fail the later ones too.
        EXPECT_EQ(OutCount(), 0u) << row.Why;
    }
}

// Archive and signature match here, so only the member names differ from the package that
// verifies. Unpacked as written, ../update.tar.xz would land beside out, directly in _dir, where
// the last check looks.
TEST_F(UpdatePackageFiles, AMemberThatClimbsOutLandsNowhere) {
    Sign("key");
    const std::string d = _dir.string();
    // tar itself would strip "../"; Python's tarfile writes the names as given.
    RunTool("cd '" + d + "/src' && /usr/bin/python3 -c \"import tarfile; t = tarfile.open('" + d +
        "/package.tar', 'w'); t.add('update.tar.xz', arcname='../update.tar.xz'); "
        "t.add('update.tar.xz.sig', arcname='../update.tar.xz.sig'); t.close()\"");
    std::string archive;
    ErrInfo err = Verify(d + "/package.tar", archive);
    EXPECT_EQ(err.GetErrorStr(), Core::kUpdateSignatureNotValid);
    EXPECT_EQ(OutCount(), 0u);
    EXPECT_FALSE(stdfs::exists(_dir / "update.tar.xz"));
}

// The same package as in the test that verifies, with only the public key gone: a missing key
// gives the same error as a bad signature.
TEST_F(UpdatePackageFiles, WithoutTheKeyNothingVerifies) {
    Sign("key");
    stdfs::remove(_dir / "public.pem");
    std::string archive;
    EXPECT_EQ(Verify(Package("update.tar.xz update.tar.xz.sig"), archive).GetErrorStr(), Core::kUpdateSignatureNotValid);
    EXPECT_EQ(OutCount(), 0u);
}

}  // namespace update_package_test
