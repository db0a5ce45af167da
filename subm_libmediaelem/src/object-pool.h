#pragma once

// The pools of audio and video buffers and the handle through which buffers are held. A pool
// keeps no objects: obtaining makes a new object and returning destroys it. Every handle that
// holds a buffer holds the media library, so the library's tables outlive every buffer.

#include <cstddef>
#include <memory>
#include <utility>

#include "_libmediaelem-init.h"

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
// its pool. A handle holds the media library while it holds an object (its pool lives in the
// library), so empty handles and moves cost no count of the library's users.
template <class T>
class pool_shared_ptr {
public:
    pool_shared_ptr() = default;
    explicit pool_shared_ptr(std::shared_ptr<T> object) : _object(Held(std::move(object))) {}
    pool_shared_ptr(const pool_shared_ptr& other) : _object(Held(other._object)) {}
    // The hold moves with the object.
    pool_shared_ptr(pool_shared_ptr&& other) noexcept : _object(std::move(other._object)) {}
    pool_shared_ptr& operator=(pool_shared_ptr other) noexcept {
        _object.swap(other._object);
        return *this;
    }
    ~pool_shared_ptr() { reset(); }

    T* operator->() const { return _object.get(); }
    T& operator*() const { return *_object; }
    T* get() const { return _object.get(); }
    explicit operator bool() const { return _object != nullptr; }
    bool operator==(std::nullptr_t) const { return _object == nullptr; }
    // The object goes back first, while the library still stands.
    void reset() noexcept {
        if (_object) {
            _object.reset();
            impl::LibraryInitTerm::LibraryTerm();
        }
    }
    long use_count() const { return _object.use_count(); }
    const std::shared_ptr<T>& shared() const { return _object; }

private:
    static std::shared_ptr<T> Held(std::shared_ptr<T> object) {
        if (object)
            impl::LibraryInitTerm::LibraryInit();
        return object;
    }

    std::shared_ptr<T> _object;
};

}  // namespace media
