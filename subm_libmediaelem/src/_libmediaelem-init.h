#pragma once

// Lifetime of the media library's process-wide state (name tables, the PCM format table, buffer
// pools and the hooks of the modules built on top of it). Every object that uses that state holds
// the library: the first holder of the process initialises every module, the last one terminates
// them in reverse order. Each source file of the library keeps one static holder, so the library
// is ready before main() and stays ready while any format or buffer lives.

namespace media::impl {

class LibraryInitTerm {
public:
    LibraryInitTerm() { LibraryInit(); }
    LibraryInitTerm(const LibraryInitTerm&) { LibraryInit(); }
    // Both objects already hold the library; nothing changes.
    LibraryInitTerm& operator=(const LibraryInitTerm&) { return *this; }
    // A module that throws while terminating ends the process.
    ~LibraryInitTerm() { LibraryTerm(); }

    static void LibraryInit();
    static void LibraryTerm() noexcept;
    static bool IsLibraryInitialized();
};

}  // namespace media::impl
