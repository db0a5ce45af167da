/*
 * Builds the encoder for the requested layer and opens its stream, handing it to the caller only
 * when InitStream returns 3.
 */
#include <memory>

#include "mpeg/encoder-impl.h"

namespace MPEG {

Encoder* Encoder::Create(const EncoderSettings& settings) {
    std::unique_ptr<Encoder> encoder;
    if (settings.layer == 2) {
        // CheckSampleFrequency also accepts 8000, 11025 and 12000 Hz, which Layer II does not
        // have.
        if (!settings.CheckSampleFrequency() || settings.sampleRate < 16000) {
            return nullptr;
        }
        encoder.reset(impl::NewLayer2Encoder(settings));
    } else if (settings.layer == 3) {
        encoder.reset(impl::NewLayer3Encoder(settings));
    }
    if (!encoder || encoder->InitStream() != 3) {
        return nullptr;
    }
    return encoder.release();
}

}  // namespace MPEG
