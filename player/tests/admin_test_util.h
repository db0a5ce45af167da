#pragma once

// Test support of the administration operations: a system root with stand-ins for the system
// tools the netplan and NTP managers call, and signed update packages made with tar, xz and
// openssl for a signing key installed under the working folder.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "env/Environment.h"
#include "text/text_conv.h"

namespace admin_test_util {

namespace stdfs = std::filesystem;

inline void RunTool(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A system root for the managers the API object makes: its netplan folder and chrony.conf, and
// stand-ins for netplan and systemctl first in PATH that record their arguments and succeed.
class SystemRoot {
public:
    SystemRoot() {
        std::string pattern = (stdfs::temp_directory_path() / "karbis_api_root_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        _root = pattern.c_str();
        stdfs::create_directories(_root / "etc/netplan");
        stdfs::create_directories(_root / "etc/chrony");
        stdfs::create_directories(_root / "bin");
        std::ofstream(_root / "etc/chrony/chrony.conf") << "pool 2.debian.pool.ntp.org iburst\nserver a.example iburst\n";
        for (const char* tool : {"netplan", "systemctl"}) {
            const stdfs::path script = _root / "bin" / tool;
            std::ofstream(script) << "#!/bin/sh\nprintf '" << tool << " %s\\n' \"$*\" >> '" << (_root / "calls").string()
                                  << "'\nexit 0\n";
            stdfs::permissions(script, stdfs::perms::owner_all);
        }
        if (const char* path = std::getenv("PATH"))
            _oldPath = path;
        ::setenv("PATH", ((_root / "bin").string() + ":" + _oldPath).c_str(), 1);
        ::setenv("KARBIS_SYSTEM_ROOT", _root.c_str(), 1);
    }
    ~SystemRoot() {
        ::setenv("PATH", _oldPath.c_str(), 1);
        ::unsetenv("KARBIS_SYSTEM_ROOT");
        std::error_code ec;
        stdfs::remove_all(_root, ec);
    }
    const stdfs::path& Path() const { return _root; }
    std::string Calls() const {
        std::ifstream in(_root / "calls");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    stdfs::path _root;
    std::string _oldPath;
};

// A signing key installed under the working folder for one test, and packages made with tar,
// xz and openssl; a stand-in systemd-run first in PATH records its arguments.
class UpdateBench {
public:
    UpdateBench() : _key(stdfs::path(text::UTF16_UTF8(Environment()->GetWorkingPath())) / "certs/update") {
        std::string pattern = (stdfs::temp_directory_path() / "karbis_api_update_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        _dir = pattern.c_str();
        stdfs::create_directories(_key);
        stdfs::create_directories(_dir / "bin");
        stdfs::create_directories(_dir / "unpack");
        const std::string d = _dir.string();
        RunTool("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + d + "/key.pem' 2>/dev/null");
        RunTool("openssl pkey -in '" + d + "/key.pem' -pubout -out '" + (_key / "public.pem").string() + "'");
        std::ofstream(_dir / "bin" / "systemd-run") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                                                    << d << "/systemd-run.args'\nexit 0\n";
        stdfs::permissions(_dir / "bin" / "systemd-run", stdfs::perms::owner_all);
        if (const char* path = std::getenv("PATH"))
            _oldPath = path;
        ::setenv("PATH", (d + "/bin:" + _oldPath).c_str(), 1);
    }
    ~UpdateBench() {
        ::setenv("PATH", _oldPath.c_str(), 1);
        std::error_code ec;
        stdfs::remove_all(_dir, ec);
        stdfs::remove_all(_key.parent_path(), ec);
    }
    const stdfs::path& Dir() const { return _dir; }
    // How a package is made: signed by the installed key or by another one, with its archive
    // only (no signature), or with a third member beside archive and signature.
    enum class Form { Signed, OtherKey, Unsigned, ThirdMember };

    // A signed package of an archive holding sysupdate/run.sh, which writes "ran" and its
    // arguments into the folder; `corrupt` gives an archive that xz cannot read (signed all the same).
    std::string Package(bool corrupt, Form form = Form::Signed) {
        const std::string d = _dir.string();
        std::error_code ec;
        stdfs::remove_all(_dir / "src", ec);
        stdfs::create_directories(_dir / "src" / "sysupdate");
        std::ofstream(_dir / "src" / "sysupdate" / "run.sh") << "#!/bin/sh\necho \"ran $*\" > '" << d << "/ran'\n";
        stdfs::permissions(_dir / "src" / "sysupdate" / "run.sh", stdfs::perms::owner_all);
        if (corrupt)
            RunTool("cd '" + d + "/src' && printf 'not an archive' > a.tar.xz");
        else
            RunTool("cd '" + d + "/src' && tar cJf a.tar.xz sysupdate");
        std::string key = d + "/key.pem";
        if (form == Form::OtherKey) {
            key = d + "/other-key.pem";
            RunTool("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + key + "' 2>/dev/null");
        }
        RunTool("cd '" + d + "/src' && openssl dgst -sha256 -sign '" + key + "' -out a.tar.xz.sig a.tar.xz");
        std::string members = "a.tar.xz a.tar.xz.sig";
        if (form == Form::Unsigned)
            members = "a.tar.xz";
        if (form == Form::ThirdMember) {
            RunTool("cd '" + d + "/src' && printf 'extra' > extra.txt");
            members += " extra.txt";
        }
        RunTool("cd '" + d + "/src' && tar cf '" + d + "/package.tar' " + members);
        std::ifstream in(_dir / "package.tar", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    stdfs::path _key;
    stdfs::path _dir;
    std::string _oldPath;
};

}  // namespace admin_test_util
