// The netplan manager's calls to netplan's own D-Bus service.

#include <systemd/sd-bus.h>

#include <cstring>

#include "net_plan/NetplanManager.h"
#include "text/text_conv.h"

namespace Core {

namespace {

constexpr const char* kService = "io.netplan.Netplan";
constexpr const char* kObject = "/io/netplan/Netplan";
constexpr const char* kInterface = "io.netplan.Netplan";
constexpr const char* kConfigInterface = "io.netplan.Netplan.Config";

// Owns what one method call leaves behind.
struct BusCall {
    // Both members start in a state that the destructor accepts, so a call that fails before it
    // fills either one still cleans up correctly.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    BusCall() = default;
    // A copy would free the same error and drop the same reply reference twice.
    BusCall(const BusCall&) = delete;
    BusCall& operator=(const BusCall&) = delete;
    ~BusCall() {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }
    // The D-Bus error's message, or the system's text of the result code.
    std::wstring ErrorText(int result) const {
        // sd-bus fills the message when there is a D-Bus error to tell of; otherwise only the
        // result is left, a negated errno value, so -110 is looked up as error 110.
        if (error.message != nullptr)
            return text::UTF8_UTF16(error.message);
        return text::UTF8_UTF16(std::strerror(-result));
    }
};

}  // namespace

// The first step of the D-Bus sequence: the path returned here is the object that GetConfig,
// TryNewConfig and ApplyOrCancelNewConfig address. The call blocks until the reply or a timeout,
// and the connection must not be used by another thread meanwhile, since sd-bus connections are
// not thread-safe.
ErrInfo NetplanManager::GetConfigPath(sd_bus* bus, std::string& configPath) const {
    ErrInfo err(ERR_LOCATION);
    BusCall call;
    int r = sd_bus_call_method(bus, kService, kObject, kInterface, "Config", &call.error, &call.reply, "");
    if (r < 0) {
        std::wstring message = call.ErrorText(r);
        _Log(L"NetplanManager. GetConfigPath error: " + message);
        return err.StrError(std::move(message));
    }
    const char* path = nullptr;
    r = sd_bus_message_read(call.reply, "o", &path);
    // The pointer stays null unless a value was read, so null counts as a failure even when the
    // result is not negative.
    if (r < 0 || path == nullptr) {
        _Log(L"NetplanManager. GetConfigPath read path error: " + std::to_wstring(r));
        return err.StrError(L"Can`t read config path: " + std::to_wstring(r));
    }
    // The string read belongs to the reply, which BusCall releases on return, so it has to be
    // copied here. On the error paths above configPath keeps its old value.
    configPath = path;
    return err;
}

ErrInfo NetplanManager::GetConfig(sd_bus* bus, const std::string& configPath, std::string& yaml) const {
    ErrInfo err(ERR_LOCATION);
    BusCall call;
    int r = sd_bus_call_method(bus, kService, configPath.c_str(), kConfigInterface, "Get", &call.error, &call.reply,
                               "");
    if (r < 0) {
        std::wstring message = call.ErrorText(r);
        _Log(L"NetplanManager. GetConfig error: " + message);
        return err.StrError(std::move(message));
    }
    const char* value = nullptr;
    r = sd_bus_message_read(call.reply, "s", &value);
    if (r < 0 || value == nullptr) {
        _Log(L"NetplanManager. GetConfig read value error: " + std::to_wstring(r));
        return err.StrError(L"Can`t read netplan config: " + std::to_wstring(r));
    }
    // Copied for the same reason as the path: the text lives in the reply. The caller's yaml is
    // untouched on failure.
    yaml = value;
    return err;
}

ErrInfo NetplanManager::TryNewConfig(sd_bus* bus, const std::string& configPath, uint32_t timeoutSec,
                                     bool& started) const {
    ErrInfo err(ERR_LOCATION);
    // Cleared before the call, so an error return cannot leave a true from an earlier trial.
    started = false;
    BusCall call;
    // The arguments are variadic: "u" makes sd-bus take a 32-bit unsigned value, so the signature
    // and the type of timeoutSec must change together.
    int r = sd_bus_call_method(bus, kService, configPath.c_str(), kConfigInterface, "Try", &call.error, &call.reply,
                               "u", timeoutSec);
    if (r < 0) {
        std::wstring message = call.ErrorText(r);
        _Log(L"NetplanManager. TryNewConfig error: " + message);
        return err.StrError(std::move(message));
    }
    // sd-bus stores a D-Bus boolean as an int; the address of a C++ bool here would let it write
    // past the variable.
    int state = 0;
    r = sd_bus_message_read(call.reply, "b", &state);
    if (r < 0) {
        _Log(L"NetplanManager. TryNewConfig read state error: " + std::to_wstring(r));
        return err.StrError(L"Can`t try new config state: " + std::to_wstring(r));
    }
    // A refusal by netplan is no error here: the method succeeds with started false, so the caller
    // must look at both.
    started = state != 0;
    return err;
}

ErrInfo NetplanManager::ApplyOrCancelNewConfig(sd_bus* bus, const std::string& configPath, bool apply) const {
    ErrInfo err(ERR_LOCATION);
    BusCall call;
    // Both methods answer with one boolean, so one reading path serves the two cases.
    int r = sd_bus_call_method(bus, kService, configPath.c_str(), kConfigInterface, apply ? "Apply" : "Cancel",
                               &call.error, &call.reply, "");
    if (r < 0) {
        std::wstring message = call.ErrorText(r);
        _Log(L"NetplanManager. ApplyOrCancelNewConfig error: " + message);
        return err.StrError(std::move(message));
    }
    int state = 0;
    r = sd_bus_message_read(call.reply, "b", &state);
    if (r < 0) {
        _Log(L"NetplanManager. ApplyOrCancelNewConfig read state error: " + std::to_wstring(r));
        return err.StrError(L"Can`t read state: " + std::to_wstring(r));
    }
    // The call itself went through, but netplan answered false. Unlike TryNewConfig, this method
    // has no output for that answer, so it becomes an error, told apart by the requested action.
    if (state == 0)
        return err.StrError(apply ? L"Can`t apply after try new config" : L"Can`t cancel after try new config");
    return err;
}

}  // namespace Core
