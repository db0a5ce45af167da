#include "os/SingleInitAndSingleTerm.h"

#include "os/MyThread.h"
#include "os/SpinLock.h"

namespace os::sync {

void SingleInitAndSingleTerm::CallOnceFirstTime(const std::function<void()>& init) {
    const int64_t previousUsers = m_users.fetch_add(1);
    if (m_initialized.load() != 0) {
        return;
    }
    const bool waiter = previousUsers != 0;
    if (waiter) {
        m_waiters.fetch_add(1);
    }
    for (;;) {
        if (m_initialized.load() != 0) {
            if (!spinner::IsLocked(m_lock)) {
                break;
            }
        } else {
            int64_t expected = 0;
            if (m_lock.compare_exchange_strong(expected, 1)) {
                if (m_initialized.load() != 0) {
                    spinner::Release(m_lock);
                    break;
                }
                // This caller initialises: the first user, or a waiter whose first user failed.
                try {
                    init();
                } catch (...) {
                    spinner::Release(m_lock);
                    if (waiter) {
                        m_waiters.fetch_sub(1);
                    }
                    m_users.fetch_sub(1);
                    throw;
                }
                m_initialized.store(1);
                m_terminated.store(0);
                spinner::Release(m_lock);
                if (waiter) {
                    m_waiters.fetch_sub(1);
                }
                // Callers that came meanwhile are still waiting for the lock to go free.
                while (m_waiters.load() != 0) {
                    MyThread::Sleep(1);
                }
                return;
            }
        }
        MyThread::Sleep(1);
    }
    if (waiter) {
        m_waiters.fetch_sub(1);
    }
}

bool SingleInitAndSingleTerm::CallOnceLastTime(const std::function<void()>& term) {
    if (m_users.fetch_sub(1) > 1) {
        return false;
    }
    spinner::Lock(m_lock);
    bool terminated = false;
    if (m_initialized.load() != 0) {
        // The facility stops counting as initialised before `term` runs, so that a user
        // arriving now waits for the lock and initialises afresh. A user that came between
        // our count and this point saw it initialised and is using it: then it stays.
        m_initialized.store(0);
        if (m_users.load() != 0) {
            m_initialized.store(1);
            spinner::Release(m_lock);
            return false;
        }
        try {
            term();
        } catch (...) {
            m_initialized.store(1);
            spinner::Release(m_lock);
            throw;
        }
        m_terminated.store(1);
        terminated = true;
    }
    spinner::Release(m_lock);
    return terminated;
}

}  // namespace os::sync
