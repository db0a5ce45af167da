/*
 * Keeps a frequency, a quality record and an RDS record per tuner and copies them out to callers.
 * OnInit sizes the three lists, OnMsgReceived accepts reports whose main list has that same
 * length, and the handlers store values and message id under stateMutex. A getter asked to refresh
 * sends a request first and waits for that id to change; the setter does so after its own message.
 * Cleanup empties the lists again.
 */
#include "audiodevs/RovalinkDeviceQm320.h"

#include "json/JsonMsgAsioDriver.h"

namespace Rovalink {

namespace rovalink_qm320_detail {

constexpr uint32_t kPlaceholderFreq = 100500;  // 100.5 MHz until the device reports

// Entry i of a list the device may send shorter than the tuner count; what is missing reads as
// the empty value.
template <class T>
T EntryOrEmpty(const std::vector<T>& list, size_t i) {
    return i < list.size() ? list[i] : T();
}

}  // namespace rovalink_qm320_detail

using rovalink_qm320_detail::EntryOrEmpty;

ErrInfo DeviceQm320::SendMsgGetFmFreq(bool wait) {
    // Each kind of report has its own id, so an incoming quality or RDS report does not end a wait
    // for frequencies.
    return SendRequestAndAwaitReport(std::make_shared<Network::JsonMsgGetFmFreq>(), lastFmFreqMsgId, wait,
                                     "RovalinkDeviceQm320", "SendMsgGetFmFreq", L"fm_freq");
}

ErrInfo DeviceQm320::SendMsgGetFmQuality(bool wait) {
    return SendRequestAndAwaitReport(std::make_shared<Network::JsonMsgGetFmQuality>(), lastFmQualityMsgId, wait,
                                     "RovalinkDeviceQm320", "SendMsgGetFmQuality", L"fm_quality");
}

ErrInfo DeviceQm320::SendMsgGetRdsData(bool wait) {
    return SendRequestAndAwaitReport(std::make_shared<Network::JsonMsgGetRdsData>(), lastRdsMsgId, wait,
                                     "RovalinkDeviceQm320", "SendMsgGetRdsData", L"rds_data");
}

void DeviceQm320::OnInit() {
    {
        std::lock_guard lock(stateMutex);
        lastFmFreqMsgId = lastFmQualityMsgId = lastRdsMsgId = 0;
        const size_t n = deviceInfo.numInputs;
        // The lists get their length before the first request, because OnMsgReceived turns down a
        // report of another length.
        tunerFreqs.assign(n, rovalink_qm320_detail::kPlaceholderFreq);
        tunerQuality.assign(n, Qm320TunerQualityValues());
        tunerRds.assign(n, Qm320TunerRdsData());
    }
    // A failed first request only leaves the placeholders; the discarded errors log themselves.
    ErrInfo freq = SendMsgGetFmFreq(true);
    ErrInfo quality = SendMsgGetFmQuality(true);
    ErrInfo rds = SendMsgGetRdsData(true);
}

void DeviceQm320::Cleanup() {
    std::lock_guard lock(stateMutex);
    lastFmFreqMsgId = lastFmQualityMsgId = lastRdsMsgId = 0;
    tunerFreqs.clear();
    tunerQuality.clear();
    tunerRds.clear();
}

void DeviceQm320::OnMsgReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                                const Network::SockAddr& from) {
    size_t tuners;
    {
        std::lock_guard lock(stateMutex);
        // The handlers lock stateMutex themselves, so only the count is read here and the lock is
        // released before dispatch. The count is 0 before OnInit and after Cleanup, when a
        // non-empty report is turned down.
        tuners = tunerFreqs.size();
    }
    if (auto* f = dynamic_cast<Network::JsonMsgFmFreq*>(msg.get())) {
        // A report turned down here does not change lastFmFreqMsgId, so a waiting SendMsgGetFmFreq
        // times out.
        if (f->freqs.size() == tuners)
            OnFmFreq(*f);
        else
            Log(L"Freq list size is not correct");
    } else if (auto* q = dynamic_cast<Network::JsonMsgFmQuality*>(msg.get())) {
        if (q->rssi.size() == tuners)
            OnFmQuality(*q);
        else
            Log(L"Fm quality list size is not correct");
    } else if (auto* r = dynamic_cast<Network::JsonMsgRdsData*>(msg.get())) {
        if (r->text.size() == tuners)
            OnFmRdsData(*r);
        else
            Log(L"Fm RDS data list size is not correct");
    }
    DeviceBase::OnMsgReceived(manager, msg, from);
}

void DeviceQm320::OnFmFreq(const Network::JsonMsgFmFreq& msg) {
    std::lock_guard lock(stateMutex);
    // Both bounds are needed: the count was checked under an earlier lock, and Cleanup may have
    // emptied tunerFreqs since.
    for (size_t i = 0; i < tunerFreqs.size() && i < msg.freqs.size(); ++i)
        tunerFreqs[i] = uint32_t(msg.freqs[i]);
    lastFmFreqMsgId = msg.MsgId;
}

void DeviceQm320::OnFmQuality(const Network::JsonMsgFmQuality& msg) {
    std::lock_guard lock(stateMutex);
    // Only rssi had its length checked. With 4 tuners and 3 snr entries, the tuner at index 3 gets
    // an empty snr and keeps its other values as sent.
    for (size_t i = 0; i < tunerQuality.size(); ++i)
        tunerQuality[i] = {EntryOrEmpty(msg.rssi, i), EntryOrEmpty(msg.snr, i), EntryOrEmpty(msg.multipath, i),
                           EntryOrEmpty(msg.pilot, i), EntryOrEmpty(msg.valid, i)};
    lastFmQualityMsgId = msg.MsgId;
}

void DeviceQm320::OnFmRdsData(const Network::JsonMsgRdsData& msg) {
    std::lock_guard lock(stateMutex);
    // Of the three lists only text had its length checked; entries missing from psrv or time
    // become empty.
    for (size_t i = 0; i < tunerRds.size(); ++i)
        tunerRds[i] = {EntryOrEmpty(msg.psrv, i), EntryOrEmpty(msg.text, i), EntryOrEmpty(msg.time, i)};
    lastRdsMsgId = msg.MsgId;
}

bool DeviceQm320::SetUnitRadioFreqs(const uint32_t* freqs) {
    auto msg = std::make_shared<Network::JsonMsgSetFmFreq>();
    // The caller's array must hold this many entries, in kHz. GetNumRecordChannels takes
    // stateMutex itself, so it must be called without the lock.
    const uint32_t n = GetNumRecordChannels();
    for (uint32_t i = 0; i < n; ++i)
        msg->freqs.push_back(int32_t(freqs[i]));
    ErrInfo ei = SendMessageToDevice(msg, true);
    if (ei.IsOk())
        ei = SendMsgGetFmFreq(true);
    return ei.IsOk();
}

bool DeviceQm320::GetUnitRadioFreqs(uint32_t* freqs, bool refresh) {
    if (refresh && !SendMsgGetFmFreq(true).IsOk())
        return false;
    std::lock_guard lock(stateMutex);
    // No length is passed, so the caller's array needs room for one entry per tuner. Before the
    // first report these are the 100500 placeholders.
    std::copy(tunerFreqs.begin(), tunerFreqs.end(), freqs);
    return true;
}

bool DeviceQm320::GetUnitRadioQuality(Qm320TunerQualityValues* quality, bool refresh) {
    if (refresh && !SendMsgGetFmQuality(true).IsOk())
        return false;
    std::lock_guard lock(stateMutex);
    std::copy(tunerQuality.begin(), tunerQuality.end(), quality);
    return true;
}

bool DeviceQm320::GetUnitRdsData(Qm320TunerRdsData* rds, bool refresh) {
    if (refresh && !SendMsgGetRdsData(true).IsOk())
        return false;
    std::lock_guard lock(stateMutex);
    std::copy(tunerRds.begin(), tunerRds.end(), rds);
    return true;
}

}  // namespace Rovalink
