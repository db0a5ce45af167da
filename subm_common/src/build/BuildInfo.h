#pragma once

// Build information texts: module name, release number, build date and time, target system and
// compiler, as constant narrow and wide texts, and the one-line version text that heads every
// debug log file.

namespace build {

extern const char* const binmod_string;    // "karbis_processor"
extern const char* const release_string;   // four dot-separated numbers
extern const char* const build_timestamp;  // a blank, then the build date and time
extern const char* const target_os;        // "Linux"
extern const char* const compiler;         // compiler name and version

extern const wchar_t* const wbinmod_string;
extern const wchar_t* const wrelease_string;
extern const wchar_t* const wbuild_timestamp;
extern const wchar_t* const wtarget_os;
extern const wchar_t* const wcompiler;

// Program name, release, build date and time, target system and compiler on one line.
extern const wchar_t* const wversion_string;

}  // namespace build
