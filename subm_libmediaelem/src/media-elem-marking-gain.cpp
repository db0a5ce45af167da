// The marking's gains on the output path: common gain, fade-in, fade-out and the gain envelope
// multiplied into one buffer of floating-point PCM in a single pass over its samples.
//
// The buffer is walked in chunks of frames. For each chunk the product of the four factors is
// built per frame in a small array on the stack (each factor a constant or a straight line in
// linear gain between frame positions), then every sample of the chunk is multiplied once. The
// envelope is found by one binary search per buffer and then walked point by point, so the cost
// does not depend on the number of points, and nothing is allocated.

#include <algorithm>
#include <optional>
#include <vector>

#include "audio-buffer-sides.h"
#include "audio-buffer.h"
#include "marks-sample-count.h"
#include "media-buffer.h"
#include "media-elem-marking-impl.h"
#include "rubber-gain-list.h"

namespace media {

namespace {

const impl::LibraryInitTerm media_elem_marking_gain_library_holder;

constexpr int64_t kMarkingGainChunkFrames = 256;

// A straight line of gain over the frames [start, end): g0 at start, g1 at end.
struct MarkingGainRamp {
    int64_t start = 0;
    int64_t end = 0;
    double g0 = 1.0;
    double g1 = 1.0;

    bool Empty() const { return end <= start; }

    // Multiplies gains[x - from] for the frames x of [from, to) that the ramp covers.
    void MultiplyInto(double* gains, int64_t from, int64_t to) const {
        const int64_t a = std::max(start, from);
        const int64_t b = std::min(end, to);
        if (a >= b)
            return;
        const double slope = (g1 - g0) / double(end - start);
        for (int64_t x = a; x < b; ++x)
            gains[x - from] *= g0 + slope * double(x - start);
    }
};

// The envelope as a function of the frame: the first point's gain before it, straight lines
// between points, the last point's gain after it.
class MarkingEnvelopeWalker {
public:
    MarkingEnvelopeWalker(const std::vector<GainPoint>& points, uint32_t rate, int64_t firstFrame)
        : _points(points), _rate(rate) {
        // The first point whose frame lies after the first frame of the buffer.
        auto it = std::partition_point(points.begin(), points.end(),
                                       [this, firstFrame](const GainPoint& p) { return _Frame(p) <= firstFrame; });
        _next = size_t(it - points.begin());
        _LoadNext();
    }

    // Multiplies gains[x - from] by the envelope for x in [from, to); chunks come in order.
    void MultiplyInto(double* gains, int64_t from, int64_t to) {
        int64_t x = from;
        while (x < to) {
            if (_next == 0) {
                // Before the first point.
                const int64_t end = std::min(_nextFrame, to);
                _Constant(gains, from, x, end, _points[0].gain);
                x = end;
            } else if (_next == _points.size()) {
                _Constant(gains, from, x, to, _points.back().gain);
                x = to;
            } else {
                const GainPoint& a = _points[_next - 1];
                const GainPoint& b = _points[_next];
                const int64_t end = std::min(_nextFrame, to);
                const double slope = (b.gain - a.gain) / double(_nextFrame - _prevFrame);
                for (int64_t k = x; k < end; ++k)
                    gains[k - from] *= a.gain + slope * double(k - _prevFrame);
                x = end;
            }
            // Past every point whose frame has been reached (points on one frame leave no line).
            while (_next < _points.size() && _nextFrame <= x) {
                _prevFrame = _nextFrame;
                ++_next;
                _LoadNext();
            }
        }
    }

private:
    int64_t _Frame(const GainPoint& p) const { return impl::MarkSecondsToSamples(p.position, _rate); }

    void _LoadNext() {
        if (_next > 0 && _next <= _points.size())
            _prevFrame = _Frame(_points[_next - 1]);
        if (_next < _points.size())
            _nextFrame = _Frame(_points[_next]);
    }

    static void _Constant(double* gains, int64_t from, int64_t a, int64_t b, double g) {
        for (int64_t k = a; k < b; ++k)
            gains[k - from] *= g;
    }

    const std::vector<GainPoint>& _points;
    uint32_t _rate;
    size_t _next = 0;
    int64_t _prevFrame = 0;
    int64_t _nextFrame = 0;
};

// Multiplies `frames` frames of `width` samples, `stride` samples apart, by one gain per frame.
// Samples are in the machine's order: an MSB-first buffer reaches the kernel through
// impl::RunInMachineOrder.
template <class T>
void MarkingMultiplyFrames(T* s, int64_t frames, uint32_t width, uint64_t stride, const double* gains) {
    if (width == 2 && stride == 2) {
        for (int64_t f = 0; f < frames; ++f) {
            s[2 * f] = T(s[2 * f] * gains[f]);
            s[2 * f + 1] = T(s[2 * f + 1] * gains[f]);
        }
        return;
    }
    for (int64_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < width; ++c)
            s[uint64_t(f) * stride + c] = T(s[uint64_t(f) * stride + c] * gains[f]);
}

// Frames [offset, offset + frames) of the buffer's memory, every channel.
template <class T>
void MarkingMultiplyWindow(uint8_t* memory, bool planar, uint32_t channels, int64_t held, int64_t offset,
                           int64_t frames, const double* gains) {
    T* samples = reinterpret_cast<T*>(memory);
    if (!planar) {
        MarkingMultiplyFrames(samples + uint64_t(offset) * channels, frames, channels, channels, gains);
        return;
    }
    for (uint32_t k = 0; k < channels; ++k)
        MarkingMultiplyFrames(samples + uint64_t(k) * uint64_t(held) + uint64_t(offset), frames, 1, 1, gains);
}

using MarkingWindowKernel = void (*)(uint8_t*, bool, uint32_t, int64_t, int64_t, int64_t, const double*);

}  // namespace

void MediaElemMarking::ApplyFadesRubberGain(MediaBuffer& buffer) const {
    if (buffer.audio)
        ApplyFadesRubberGain(*buffer.audio);
}

void MediaElemMarking::ApplyFadesRubberGain(AudioBuffer& buffer) const {
    const AudioFormatPtr& format = buffer.GetAudioFormatPtr();
    if (!format || !format->IsValidAudioFormat() || !format->IsPcmFloatAudioFormat())
        return;
    const uint32_t rate = buffer.GetSampleFrequency();
    const uint32_t channels = buffer.GetNumChannels();
    const int64_t held = buffer.GetNumPcmSamples();
    uint8_t* memory = buffer.GetMemoryPtr();
    if (rate == 0 || channels == 0 || held <= 0 || memory == nullptr)
        return;

    // The buffer's first frame in frames of its own rate.
    int64_t p0 = buffer.GetAudioPosition().GetCount();
    if (buffer.GetAudioPosition().IsValid() && buffer.GetAudioPosition().GetSampleRate() != rate) {
        AudioPosition own(0, rate);
        if (own.Set(buffer.GetAudioPosition()))
            p0 = own.GetCount();
    }
    const int64_t p1 = p0 + held;
    const auto frame = [rate](double seconds) { return impl::MarkSecondsToSamples(seconds, rate); };

    const double common = _commonGain;
    MarkingGainRamp fadeIn{frame(_t.rollIn), frame(_t.rollIn + _t.fadeIn), _fadesLeastGain, 1.0};
    const double fadeOutEnd = _sourceDuration - _t.rollOut;
    MarkingGainRamp fadeOut{frame(fadeOutEnd - _t.fadeOut), frame(fadeOutEnd), 1.0, _fadesLeastGain};
    const bool useFadeIn = !fadeIn.Empty() && fadeIn.start <= p1 && fadeIn.end > p0;
    const bool useFadeOut = !fadeOut.Empty() && fadeOut.end > p0 && fadeOut.start <= p1;
    const RubberGainList* list = _gainList.get();
    const bool useEnvelope = list != nullptr && list->GetNumPoints() > 0;
    if (common == 1.0 && !useFadeIn && !useFadeOut && !useEnvelope)
        return;

    const PcmFormatInfo& info = GetPcmFormatInfo(format->GetCodecType());
    MarkingWindowKernel kernel = nullptr;
    if (info.bitsPerSample == 32)
        kernel = &MarkingMultiplyWindow<float>;
    else if (info.bitsPerSample == 64)
        kernel = &MarkingMultiplyWindow<double>;
    else
        return;

    const impl::SampleSide samples = impl::BufferSamples(buffer);
    double gains[kMarkingGainChunkFrames];
    std::optional<MarkingEnvelopeWalker> walker;
    if (useEnvelope)
        walker.emplace(list->GetPoints(), rate, p0);
    for (int64_t from = p0; from < p1; from += kMarkingGainChunkFrames) {
        const int64_t to = std::min(from + kMarkingGainChunkFrames, p1);
        const int64_t n = to - from;
        std::fill(gains, gains + n, common);
        if (useFadeIn)
            fadeIn.MultiplyInto(gains, from, to);
        if (useFadeOut)
            fadeOut.MultiplyInto(gains, from, to);
        if (walker)
            walker->MultiplyInto(gains, from, to);
        auto multiply = [&](const impl::SampleSide& d, const impl::SampleSide&, const impl::SampleWindow& w) {
            kernel(d.block, d.planar, d.channels, d.capacity, w.dstOffset, w.frames, gains + w.done);
            return true;
        };
        (void)impl::RunInMachineOrder(samples, impl::SampleSide{}, impl::SampleWindow{from - p0, 0, n}, multiply);
    }
}

}  // namespace media
