#pragma once

// The pools of audio and video buffers and the handle through which buffers are held. A pool
// keeps no objects: obtaining makes a new object and returning destroys it. Every pooled object
// holds the media library until it is given back (its deleter does), so the library's tables and
// pools outlive every buffer. The handles themselves do not count: copying, moving and dropping
// handles is what every node of the graph does on every pull, and a process-wide count touched
// by all of them would be a cache line every audio thread writes.

#include <cstddef>
#include <memory>
#include <utility>

namespace media {

template <class T>
class ObjectPool {
public:
    virtual ~ObjectPool() = default;
    // The size hint is not used.
    virtual T* ObtainObjectInstance(size_t sizeHint) {
        (void)sizeHint;
        return new T();
    }
    virtual void ReturnObjectInstance(T* object) { delete object; }
};

// A shared handle to a pooled object. Copies share the object; the last one gives it back to
// its pool. Made only by the pool's wrappers, whose deleter holds the library.
template <class T>
class pool_shared_ptr {
public:
    pool_shared_ptr() = default;
    explicit pool_shared_ptr(std::shared_ptr<T> object) : _object(std::move(object)) {}

    T* operator->() const { return _object.get(); }
    T& operator*() const { return *_object; }
    T* get() const { return _object.get(); }
    explicit operator bool() const { return _object != nullptr; }
    bool operator==(std::nullptr_t) const { return _object == nullptr; }
    void reset() { _object.reset(); }
    long use_count() const { return _object.use_count(); }
    const std::shared_ptr<T>& shared() const { return _object; }

private:
    std::shared_ptr<T> _object;
};

}  // namespace media
