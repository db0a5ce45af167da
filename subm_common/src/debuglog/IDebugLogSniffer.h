#pragma once

// Observers of the records a debug log handles. A sniffer sees each record's complete text
// (prefix and final "\r\n" included); a callback sniffer sees the record item before it is
// formatted. Both run on the log's writer thread (in direct mode on the logging thread) while
// the log's sniffer lock is held: they must return quickly and must not register or remove
// sniffers. The log does not own them.

#include <string>

#include "debuglog/IDebugLog.h"

class IDebugLogSniffer {
public:
    virtual ~IDebugLogSniffer() = default;
    virtual void OnLogRecord(const std::wstring& text) = 0;
};

class IDebugLogCallbackSniffer {
public:
    virtual ~IDebugLogCallbackSniffer() = default;
    virtual void OnLogRecord(const IDebugLog::LogItem& item) = 0;
};
