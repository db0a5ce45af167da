#pragma once

// The factory of the database-service message kinds: a received message's "msg" text gives a
// new, empty object of its class, which then reads itself. Stateless: any thread may use it at
// any time, before the client starts and after it stops.

#include <string>

#include "json/JsonMsgCommonDefs.h"

namespace Network {

class JsonMsgFactory : public IJsonMsgFactory {
public:
    // Exact, case-sensitive match of the whole text; a new object owned by the caller, or
    // null (allocating nothing) for any other text.
    JsonMsg* CreateJsonMsg(const std::wstring& kind) override;
};

// The process's one instance, from static initialisation to exit.
extern JsonMsgFactory _globalJsonMsgFactory;

JsonMsgFactory* GetJsonBlockMsgFactory();

}  // namespace Network
