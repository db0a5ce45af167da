#pragma once

// Recognises the second copy of a message that reaches the program twice (a server sends every
// message over two parallel links, each copy with the same "msg_id"). The first copy of an id
// is accepted, the second reported as a duplicate; ids are forgotten after a time window or
// when more than a given number of newer ids have been accepted. Any thread.

#include <cstdint>
#include <memory>

namespace Network {

class IJsonMessageFilter {
public:
    virtual ~IJsonMessageFilter() = default;
    // True when the id was accepted before and not yet matched or forgotten: the copy is a
    // duplicate (and the id is consumed, so a third copy is new again).
    virtual bool CheckMessageId(uint32_t id) = 0;
    // Forgets every id.
    virtual void ClearAll() = 0;
    // Forgets the ids that are a window old or beyond the count.
    virtual void IdleCycle() = 0;
};

std::shared_ptr<IJsonMessageFilter> CreateJsonMessageFilter(uint32_t windowMs, uint32_t maxCount);

}  // namespace Network
