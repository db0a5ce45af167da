#pragma once

// The pool of reactors behind INetManagerMulti (implementation header; owners use
// network/INetManagerMulti.h). It has no lock of its own: the reactor list is fixed from
// construction to destruction and every call goes to thread-safe reactor operations.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/INetManagerMulti.h"

class IDebugLog;

namespace Network {

class INetManagerImpl;

class NetManagerMulti : public INetManagerMulti {
public:
    NetManagerMulti(const wchar_t* name, bool start, unsigned int count, bool asyncPostProcessing);
    ~NetManagerMulti() override;
    NetManagerMulti(const NetManagerMulti&) = delete;
    NetManagerMulti& operator=(const NetManagerMulti&) = delete;

    bool Start() override;
    void Stop() override;
    bool IsStarted() const override { return _started; }
    std::shared_ptr<IUdpSock> CreateUdpSock() override;
    std::shared_ptr<ITcpSock> CreateTcpSock() override;
    std::shared_ptr<ITcpSock> CreateTcpSecureSock() override;
    std::shared_ptr<ITcpListenSock> CreateTcpListenSock() override;
    bool IsLogOn() const override { return _logOn; }
    uint64_t GetNumSockets() const override;
    uint64_t GetLoadFactor() const override;

    INetManager* GetLeastLoadedNetManager() override;
    std::vector<std::shared_ptr<IUdpSock>> CreateUdpSocks(unsigned long n) override;
    std::vector<std::shared_ptr<ITcpSock>> CreateTcpSocks(unsigned long n) override;
    std::vector<std::shared_ptr<ITcpSock>> CreateTcpSecureSocks(unsigned long n) override;
    std::vector<std::shared_ptr<ITcpListenSock>> CreateTcpListenSocks(unsigned long n) override;

    const std::wstring& Name() const { return _name; }
    // The pool's reactors, in placement order (for inspection).
    const std::vector<std::shared_ptr<INetManagerImpl>>& Slaves() const { return _slaves; }

private:
    std::shared_ptr<INetManagerImpl> _SelectSlave() const;
    void _Setup(bool start, unsigned int count, bool asyncPostProcessing);
    void _Cleanup();

    std::shared_ptr<IDebugLog> _log;
    bool _logOn = false;
    std::wstring _name;
    std::vector<std::shared_ptr<INetManagerImpl>> _slaves;
    bool _started = false;
};

}  // namespace Network
