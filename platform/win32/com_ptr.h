// Owns one COM interface pointer, released when it goes.
#pragma once

#include <unknwn.h>

template <typename T>
struct ComPtr {
    T* p = nullptr;
    ComPtr() = default;
    // A copy would release the same reference twice.
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() { reset(); }
    void reset() {
        if (p) p->Release();
        p = nullptr;
    }
    // For calls that return an interface through a pointer; the old one is released first, so it
    // cannot leak.
    T** out() {
        reset();
        return &p;
    }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};
