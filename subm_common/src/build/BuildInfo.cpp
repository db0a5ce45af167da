/*
 * Joins string literals during compilation, so the narrow and wide texts share one source and need
 * no conversion at run time.
 */
#include "build/BuildInfo.h"

// ## blocks expansion of its operand: used directly on KARBIS_RELEASE, this would give
// LKARBIS_RELEASE, hence the second macro.
#define KARBIS_WIDEN2(x) L##x
#define KARBIS_WIDEN(x) KARBIS_WIDEN2(x)

#define KARBIS_BINMOD "karbis_processor"
#define KARBIS_RELEASE "1.4.0.27"
// Date and time of this file's own compilation; an incremental build that skips it keeps the old
// stamp.
#define KARBIS_TIMESTAMP " " __DATE__ " " __TIME__
#define KARBIS_TARGET_OS "Linux"
#if defined(__clang__)
// Tested before __GNUC__, which clang defines too.
#define KARBIS_COMPILER "clang " __clang_version__
#elif defined(__GNUC__)
#define KARBIS_COMPILER "g++ " __VERSION__
#else
#define KARBIS_COMPILER "unknown compiler"
#endif

namespace build {

const char* const binmod_string = KARBIS_BINMOD;
const char* const release_string = KARBIS_RELEASE;
const char* const build_timestamp = KARBIS_TIMESTAMP;
const char* const target_os = KARBIS_TARGET_OS;
const char* const compiler = KARBIS_COMPILER;

const wchar_t* const wbinmod_string = KARBIS_WIDEN(KARBIS_BINMOD);
const wchar_t* const wrelease_string = KARBIS_WIDEN(KARBIS_RELEASE);
const wchar_t* const wbuild_timestamp = KARBIS_WIDEN(KARBIS_TIMESTAMP);
const wchar_t* const wtarget_os = KARBIS_WIDEN(KARBIS_TARGET_OS);
const wchar_t* const wcompiler = KARBIS_WIDEN(KARBIS_COMPILER);

// L lands on the first literal only; joining makes the unprefixed rest wide.
const wchar_t* const wversion_string = KARBIS_WIDEN(
    KARBIS_BINMOD " " KARBIS_RELEASE " -- build" KARBIS_TIMESTAMP " " KARBIS_TARGET_OS " " KARBIS_COMPILER);

}  // namespace build
