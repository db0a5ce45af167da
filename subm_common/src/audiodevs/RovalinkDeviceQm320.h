/*
 * Driver for the tuner model, built around three lists with one entry per tuner. The report
 * handlers fill the lists, the public getters copy from them, and the request methods tie the two
 * sides together through the last message ids. OnInit sizes the lists and OnDeinit clears them.
 */
#pragma once

#include "audiodevs/RovalinkDeviceBase.h"

namespace Network {
class JsonMsgFmFreq;
class JsonMsgFmQuality;
class JsonMsgRdsData;
}  // namespace Network

namespace Rovalink {

// FM tuners, one per device input: tuned frequency (kHz), reception quality and RDS texts. Asks
// once after the hand-shake and whenever a getter wants a refresh; takes unasked reports too.
class DeviceQm320 : public DeviceBase, public IDeviceQm320 {
public:
    DeviceQm320(Network::INetManager& jsonNet, Network::INetManager& rtpNet) : DeviceBase(jsonNet, rtpNet) {}
    // Deinit runs while the object is still a DeviceQm320; from ~DeviceBase a virtual call would
    // no longer reach the OnDeinit of this class.
    ~DeviceQm320() override { Deinit(); }

    operator IDeviceQm320*() override { return this; }
    DeviceType GetDeviceType() const override { return DeviceType::QM320; }
    uint32_t GetNumCycleSamples() const override { return 192; }

    bool GetUnitRadioFreqs(uint32_t* freqs, bool refresh) override;
    bool SetUnitRadioFreqs(const uint32_t* freqs) override;
    bool GetUnitRadioQuality(Qm320TunerQualityValues* quality, bool refresh) override;
    bool GetUnitRdsData(Qm320TunerRdsData* rds, bool refresh) override;

    void OnMsgReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                       const Network::SockAddr& from) override;

protected:
    void OnInit() override;
    void OnDeinit() override { Cleanup(); }
    void Cleanup();
    void OnFmFreq(const Network::JsonMsgFmFreq& msg);
    void OnFmQuality(const Network::JsonMsgFmQuality& msg);
    void OnFmRdsData(const Network::JsonMsgRdsData& msg);
    ErrInfo SendMsgGetFmFreq(bool wait);
    ErrInfo SendMsgGetFmQuality(bool wait);
    ErrInfo SendMsgGetRdsData(bool wait);

private:

    // stateMutex guards these lists and the ids below. The lists share one length: numInputs as it
    // stood at OnInit, or 0 before OnInit and after Cleanup.
    std::vector<uint32_t> tunerFreqs;
    std::vector<Qm320TunerQualityValues> tunerQuality;
    std::vector<Qm320TunerRdsData> tunerRds;
    uint32_t lastFmFreqMsgId = 0;
    uint32_t lastFmQualityMsgId = 0;
    uint32_t lastRdsMsgId = 0;
};

}  // namespace Rovalink
