/*
 * Builds the description the audio system is started with, from an optional JSON file and an
 * optional built-in router, and hands it to Init. PrepareAudioSystemStartup makes the decisions
 * and InitAudioSystem carries them out. JSON exceptions from parsing and reading become errors in
 * the result, so a bad file does not stop start-up.
 */
#include "AudioSystemStartup.h"

#include "_libmediaelem-init.h"
#include "audiodevs/audio-system.h"
#include "fs/FileSystem.h"
#include "fs/path_helpers.h"
#include "json/json_value.h"

namespace media {

namespace audio_system_startup {
const impl::LibraryInitTerm audio_system_startup_library_holder;
const fs::FsPointer audio_system_startup_fs_holder;

// The parser throws on a syntax error; that is a file that does not parse.
bool ParseFile(const std::wstring& path, JSON::Value& document) {
    try {
        return JSON::Value::ParseFile(path, document);
    } catch (const JSON::Exception&) {
        return false;
    }
}

// The reader looks at types before it reads, but a throw inside it is still a rejected file.
ErrInfo ReadInitInfo(const JSON::Value& document, IAudioSystem::InitInfo& info) {
    try {
        return info.FromJson(document);
    } catch (const JSON::Exception& e) {
        ErrInfo ei(ERR_LOCATION);
        return std::move(ei.StrError(std::string_view(e.what())));
    }
}
}  // namespace audio_system_startup

AudioRoutingDriverInfo I2sRouterInfo() {
    AudioRoutingDriverInfo info;
    info.DeviceType = AudioDeviceType::Playback;
    info.NumChannels = 32;
    info.SampleRate = 48000;
    // At 48000 Hz one period lasts 2048 / 48000 s, about 42.7 ms.
    info.PeriodSizeSamples = 2048;
    info.BufferSizeSamples = 0;
    // Both sides keep their defaults: bypass, mono and stereo devices, none named.
    info.TargetDeviceName = L"default";
    info.RoutingDeviceName = L"I2s";
    info.I2s8x32Mode = true;
    return info;
}

std::wstring AudioSystemConfigPath() {
    return fs::GetRunningModuleNameW(true, true, 0) + L".ausys_config.json";
}

AudioSystemStartup PrepareAudioSystemStartup(const std::wstring& configPath, bool i2s) {
    AudioSystemStartup startup;
    startup.Result = ErrInfo(ERR_LOCATION);
    IAudioSystem::InitInfo info;
    bool fromFile = false;
    // A missing file skips this whole block and adds no error message.
    if (fs::IsFileSystemPathExists(configPath)) {
        JSON::Value document;
        if (!audio_system_startup::ParseFile(configPath, document)) {
            startup.Result.StrError(L"Can not parse file: " + configPath);
        } else if (ErrInfo read = audio_system_startup::ReadInitInfo(document, info); !read.IsOk()) {
            read.AddError(L"Can not load from file: " + configPath);
            startup.Result = std::move(read);
            // The reader may have filled part of the description before it failed; without this
            // reset those leftovers would start together with the I2S router.
            info = IAudioSystem::InitInfo();
        } else {
            fromFile = true;
        }
    }
    // The I2S router comes after the routers read from the file.
    if (i2s)
        info.Routers.push_back(I2sRouterInfo());
    // With neither the flag nor an accepted file, Info stays empty, which tells InitAudioSystem
    // not to call Init.
    if (i2s || fromFile)
        startup.Info = std::move(info);
    return startup;
}

ErrInfo InitAudioSystem(bool i2s) {
    AudioSystemStartup startup = PrepareAudioSystemStartup(AudioSystemConfigPath(), i2s);
    if (startup.Info) {
        IAudioSystemPtr system;
        if (!system->Init(*startup.Info))
            startup.Result.AddError(L"AudioSystem init failed");
    }
    // An error here does not prove that Init failed: a rejected file with the I2S flag set reports
    // its error even when Init succeeds.
    return std::move(startup.Result);
}

}  // namespace media
