#include "mpx/mpx_encoder.h"

#include <stdexcept>

namespace mpx {

namespace mpx_encoder_impl {

void CheckCreationParams(const CreateMpxEncoderParamsBase& p) {
    if (p.InSampleFreq != 44100 && p.InSampleFreq != 48000)
        throw std::invalid_argument("wrong input sample frequency; only 44100 and 48000 supported");
    if (p.Multiple_19K == 0 || p.Multiple_19K % 2 != 0 || p.Multiple_19K % 3 != 0)
        throw std::invalid_argument("wrong 'Multiple_19K' factor, must be multiple of 2 and multple of 3");
    if (p.PreEmphType > kPreEmphasis75us)
        throw std::invalid_argument("wrong FM pre-emphasis filter type");
    const uint64_t work = 19000ull * p.Multiple_19K;
    if ((work != 228000 && work != 456000 && work != 684000 && work != 912000) || p.OutSampleFreq == 0)
        throw std::invalid_argument("wrong MPX work sample frequency; only 228/456/684/912 KHz supported");
}

template <class T>
class StandInMpxEncoder final : public IMpxEncoder<T> {
public:
    explicit StandInMpxEncoder(const CreateMpxEncoderParams<T>& p)
        : _params(p), _source(p.AudioSource), _inRate(p.InSampleFreq), _outRate(p.OutSampleFreq) {}

    unsigned long GetMpxOutputDataBuffer(T* out, unsigned long count) override {
        if (!out)
            return 0;
        unsigned long written = 0;
        while (written < count) {
            if (!_Refill())
                break;
            const T mono = (_input[2 * _next] + _input[2 * _next + 1]) / T(2);
            T value = mono;
            if (value > T(1)) {
                value = T(1);
                ++_clipped;
            } else if (value < T(-1)) {
                value = T(-1);
                ++_clipped;
            }
            out[written++] = value;
            // Each input frame is held for out/in output samples, exact over time.
            _phase += _inRate;
            while (_phase >= _outRate) {
                _phase -= _outRate;
                ++_next;
            }
        }
        return written;
    }
    uint64_t GetNumClipperTriggers() override { return std::exchange(_clipped, 0); }
    bool SetIoRatio(T ratio, unsigned long) override {
        _ioRatio = ratio;
        return true;
    }
    void SetParameters(const MpxEncoderParams& params) override { _params = params; }
    MpxEncoderParams GetParameters() const override { return _params; }

private:
    // Makes the next input frame available; frames skipped past the end of a block (an output
    // rate below the input rate) are skipped in the next block.
    bool _Refill() {
        while (_next >= _frames) {
            const unsigned long over = _next - _frames;
            auto [data, frames] = _source ? _source->GetAudioData() : std::pair<const T*, unsigned long>{};
            _input = data;
            _frames = data ? frames : 0;
            _next = over;
            if (_frames == 0)
                return false;
        }
        return true;
    }

    MpxEncoderParams _params;
    std::shared_ptr<IMpxEncoderAudioSource<T>> _source;
    const uint64_t _inRate;
    const uint64_t _outRate;
    const T* _input = nullptr;
    unsigned long _frames = 0;
    unsigned long _next = 0;
    uint64_t _phase = 0;
    uint64_t _clipped = 0;
    T _ioRatio = T(1);
};

}  // namespace mpx_encoder_impl

template <class T>
std::shared_ptr<IMpxEncoder<T>> CreateMpxEncoder(const CreateMpxEncoderParams<T>& params) {
    mpx_encoder_impl::CheckCreationParams(params);
    return std::make_shared<mpx_encoder_impl::StandInMpxEncoder<T>>(params);
}

template std::shared_ptr<IMpxEncoder<float>> CreateMpxEncoder<float>(const CreateMpxEncoderParams<float>&);
template std::shared_ptr<IMpxEncoder<double>> CreateMpxEncoder<double>(const CreateMpxEncoderParams<double>&);

}  // namespace mpx
