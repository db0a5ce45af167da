/*
 * Puts a thread check in front of a wrapped storage. Each operation that the base class routes
 * through Forward first runs SelfCheck, which compares the caller's thread with the stored queue
 * thread id, and then goes on to the storage whatever the result.
 */
#include "storage/KeyStorageSelfCheck.h"

#include <string>
#include <string_view>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "text/text_conv.h"

namespace Storage {

namespace {

// This file's path from the project root, whatever folder it was compiled from.
std::wstring SelfCheckSourcePath() {
    const std::string_view path(__FILE__);
    // The last match counts: "/subm_common/x/subm_common/src/a.cpp" gives "subm_common/src/a.cpp".
    const size_t root = path.rfind("subm_common/");
    return text::UTF8_UTF16(root == std::string_view::npos ? path : path.substr(root));
}

}  // namespace

KeyStorageSelfCheck::KeyStorageSelfCheck() : ForwardingKeyStorage(CreateKeyStorage()) {}

std::shared_ptr<IKeyStorage> CreateKeyStorageSelfCheck() {
    return std::make_shared<KeyStorageSelfCheck>();
}

void KeyStorageSelfCheck::SelfCheck() const {
    const std::thread::id queueThread = _storageQueueThreadId.load();
    if (queueThread == std::thread::id())
        return;
    const std::thread::id cur_thread_id = std::this_thread::get_id();
    // Holds the number of the comparison below, so the two lines must stay adjacent.
    const int line = __LINE__ + 1;
    if (queueThread == cur_thread_id)
        return;
    Environment env;
    if (std::shared_ptr<IDebugLog> log = env->DebugLog())
        log->LogRecord(std::wstring(L"ASSERT(_storageQueueThreadId == cur_thread_id) Method=SelfCheck File='") +
                           SelfCheckSourcePath() + L"' Line=" + std::to_wstring(line),
                       0);
}

void KeyStorageSelfCheck::Forward(Call call) const {
    SelfCheck();
    call(*Inner());
}

}  // namespace Storage
